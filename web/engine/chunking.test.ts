// The whole run, not only the framer, is blind to how the host cuts a stream: however a fixture's bytes arrive,
// the reply and the trace store end the same.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderWhole } from '../../tests/service/lib/script.mjs';
import { useContentStore } from '../pipeline/useContentStore';
import { fixtureNames, fixtures } from './testing/fixtures';
import { installRunHarness, type RunHarness } from './testing/runHarness';
import { characterCutter } from './testing/streamHost';
import { useChatStore } from './useChatStore';
import { useTraceStore } from './useTraceStore';
// Seeded (mulberry32), so a failing split can be replayed from its seed.
import { seededRandom as random } from '../../tests/fixtures/long-chapter.mjs';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), info: vi.fn() } }));

const CHUNKINGS = 50;
const NOW = Date.parse('2026-03-01T12:00:00.000Z');
// Times the page takes from its own clock say nothing about the chunking.
const CLOCK_KEYS = new Set(['startedAt', 'endedAt', 'at', 'askedAt', 'updated_at']);

/** The bytes cut at random places, then as the host sends them: texts cut only at character boundaries. */
function chunked(bytes: Uint8Array, seed: number): string[] {
  const next = random(seed);
  const cuts = [...new Set(Array.from({ length: 1 + Math.floor(next() * 60) }, () => 1 + Math.floor(next() * (bytes.length - 1))))].sort((a, b) => a - b);
  const cut = characterCutter();
  const texts: string[] = [];
  let from = 0;
  for (const at of [...cuts, bytes.length]) {
    const text = cut(bytes.subarray(from, at));
    if (text) texts.push(text);
    from = at;
  }
  return texts;
}

const normalized = (value: unknown) => JSON.parse(JSON.stringify(value, (key, v) => (CLOCK_KEYS.has(key) ? undefined : v)));

let h: RunHarness;
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  h?.uninstall();
  vi.useRealTimers();
});

async function play(chunks: string[]) {
  h = installRunHarness();
  // The agent of a reply comes from the pipeline an earlier run announced.
  useContentStore.setState({ outlinePipeline: null });
  vi.setSystemTime(NOW);
  h.stream.answerNext((request) => {
    setTimeout(() => {
      for (const chunk of chunks) h.stream.emit('sse_chunk', { stream_id: request.stream_id, chunk });
      h.stream.emit('sse_end', { stream_id: request.stream_id, ok: true, error: null });
    }, 0);
    return null;
  });
  await h.settle(() => useChatStore.getState().submit('写'));
  const traces = useTraceStore.getState();
  const outcome = normalized({
    reply: h.reply(),
    traces: { runs: traces.traceRuns, active: traces.activeTraceId, live: traces.liveTraceId, detail: traces.traceDetail },
  });
  h.uninstall();
  return outcome;
}

describe('chunking invariance of a whole run', () => {
  const names = fixtureNames.filter((n) => n !== 'long-20k' && renderWhole(fixtures, n).text !== '');

  it.each(names)('%s: 50 seeded chunkings end in the same reply and trace store', async (name) => {
    const text = renderWhole(fixtures, name).text;
    const bytes = new TextEncoder().encode(text);
    const expected = await play([text]);
    for (let i = 0; i < CHUNKINGS; i++) {
      const seed = names.indexOf(name) * 1000 + i;
      expect(await play(chunked(bytes, seed)), `${name}, seed ${seed}`).toEqual(expected);
    }
  }, 120_000);
});
