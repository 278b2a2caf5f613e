import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EventFramer, buildGenerateRequest, openGenerateStream, type StreamEvent } from '../protocol';
import type { StreamReader } from '../transport';
import { listen } from '../../core/bridge';
import { renderWhole, sampleVars } from '../../../tests/service/lib/script.mjs';
import { fixtures } from './fixtures';
import { installStreamHost, type StreamHost } from './streamHost';

let host: StreamHost;
beforeEach(() => {
  vi.useFakeTimers();
  host = installStreamHost();
});
afterEach(() => {
  host.uninstall();
  vi.useRealTimers();
});

const request = (text: string) => buildGenerateRequest({ threadId: 'th-1', messageId: 'u-1', text });

/** Reads everything that has arrived; stops at the end or when a read would wait. */
async function readAvailable(reader: StreamReader, framer: EventFramer, chunks: string[]) {
  const events: StreamEvent[] = [];
  for (;;) {
    let settled = false;
    const read = reader.read().then((r) => ((settled = true), r));
    await vi.advanceTimersByTimeAsync(0);
    if (!settled) return { events, pending: read };
    const r = await read;
    if (r.done) return { events: [...events, ...framer.finish()], pending: null };
    chunks.push(new TextDecoder().decode(r.value));
    events.push(...framer.push(r.value));
  }
}

describe('stream host', () => {
  it('plays a fixture as the host delivers it: whole characters per chunk, the events of the script, then the end', async () => {
    // The host's pieces as they come (a read may join several).
    const pieces: string[] = [];
    await listen<{ chunk?: unknown }>('sse_chunk', ({ payload }) => {
      if (typeof payload?.chunk === 'string') pieces.push(payload.chunk);
    });
    const reader = await openGenerateStream(request('#run:stage-rows'));
    const framer = new EventFramer();
    const chunks: string[] = [];
    const events: StreamEvent[] = [];
    for (;;) {
      const read = reader.read();
      await vi.runAllTimersAsync();
      const r = await read;
      if (r.done) break;
      chunks.push(new TextDecoder().decode(r.value));
      events.push(...framer.push(r.value));
    }
    const expected = renderWhole(fixtures, 'stage-rows', sampleVars({ thread_id: 'th-1', message_id: 'u-1', trace_id: 'tr-script-1' }));
    expect(events).toEqual(expected.actions.flatMap((a) => (a.kind === 'block' && a.event ? [a.event] : [])));
    expect(chunks.join('')).toBe(expected.text);
    expect(pieces.join('')).toBe(expected.text);
    expect(pieces.some((c) => c.includes('\uFFFD'))).toBe(false);
    // The split delta comes in pieces cut at the character: "故" opens the second piece.
    expect(pieces.some((c) => c.startsWith('故事1从'))).toBe(true);
    expect(host.streams[0]).toMatchObject({ script: 'stage-rows', ended: true, request: { path: '/api/screenplay/generate/stream', body: { prompt: '#run:stage-rows' } } });
  });

  it('holds a run, keeps it alive every 15 s meanwhile, and goes on when released', async () => {
    const reader = await openGenerateStream(request('#run:held-stage'));
    const framer = new EventFramer();
    const chunks: string[] = [];
    const first = await readAvailable(reader, framer, chunks);
    expect(first.pending).not.toBeNull();
    expect(host.streams[0].held).toBe(true);
    const deltas = first.events.filter((e) => e.type === 'row' && (e.data as { op: string }).op === 'delta');
    expect(deltas.map((e) => (e.data as { id: string }).id)).toEqual([...Array(10).fill('r-1'), 'x-1']);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(new TextDecoder().decode((await first.pending!).value)).toBe(': keep-alive\n\n');
    host.release();
    const rest = await readAvailable(reader, framer, chunks);
    expect(rest.pending).toBeNull();
    expect(rest.events.at(-1)?.type).toBe('final');
  });

  it('keeps a silence without a byte, keep-alives included', async () => {
    const reader = await openGenerateStream(request('#run:silence'));
    const framer = new EventFramer();
    const chunks: string[] = [];
    const before = await readAvailable(reader, framer, chunks);
    expect(before.events.map((e) => e.type)).toEqual(['status', 'trace_event']);
    let arrived = false;
    void before.pending!.then(() => (arrived = true));
    await vi.advanceTimersByTimeAsync(45_999);
    expect(arrived).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(arrived).toBe(true);
  });

  it.each([
    ['#run:http-402', /^HTTP 402: \{"detail":\{"code":"insufficient_credits"/],
    ['#run:abrupt-close', /^流读取错误: /],
  ])('%s ends the read with the host\'s text', async (prompt, text) => {
    const reader = await openGenerateStream(request(prompt));
    const read = (async () => {
      for (;;) if ((await reader.read()).done) return 'done';
    })();
    const outcome = read.catch((error: Error) => error.message);
    await vi.runAllTimersAsync();
    expect(await outcome).toMatch(text);
  });
});
