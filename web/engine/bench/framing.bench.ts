// Framing speed: SSE rendered from the fixtures, cut into host chunks, through the transport's reader (encode,
// queue, read), the framer (decode, frame) and JSON.parse. Prints MB/s and events/s per chunk size, and the
// time of one 4 MB event against one 2 MB event.
import { expect, it } from 'vitest';
import { renderWhole } from '../../../tests/service/lib/script.mjs';
import { EventFramer } from '../protocol';
import { openEventStream } from '../transport';
import { characterCutter } from '../testing/streamHost';
import { fixtures } from '../testing/fixtures';
import { installBenchBridge, report } from './benchBridge';

const encoder = new TextEncoder();
const MB = 1024 * 1024;

function corpus(bytes: number): string {
  const names = ['long-20k', 'stage-rows', 'legacy-text', 'interview-choice', 'snapshot', 'auto-answer'];
  const texts = names.map((n) => renderWhole(fixtures, n).text);
  const parts: string[] = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const text = texts[i % texts.length];
    parts.push(text);
    size += encoder.encode(text).length;
  }
  return parts.join('');
}

/** The host's chunk texts: the bytes cut every `size` bytes, each cut moved to a character boundary. */
function hostChunks(text: string, size: number): string[] {
  const bytes = encoder.encode(text);
  const cut = characterCutter();
  const out: string[] = [];
  for (let at = 0; at < bytes.length; at += size) {
    const chunk = cut(bytes.subarray(at, at + size));
    if (chunk) out.push(chunk);
  }
  return out;
}

async function stream(chunks: string[]): Promise<{ ms: number; events: number }> {
  const bridge = installBenchBridge();
  const reader = await openEventStream('/api/screenplay/generate/stream', { body: {} });
  const framer = new EventFramer();
  let events = 0;
  const started = performance.now();
  const BATCH = 64;
  for (let i = 0; i < chunks.length; i += BATCH) {
    const end = Math.min(i + BATCH, chunks.length);
    for (let j = i; j < end; j++) bridge.chunk(chunks[j]);
    for (let j = i; j < end; j++) {
      const r = await reader.read();
      if (!r.done) events += framer.push(r.value).length;
    }
  }
  events += framer.finish().length;
  const ms = performance.now() - started;
  await reader.cancel();
  return { ms, events };
}

it('framing', async () => {
  const text = corpus(10 * MB);
  const size = encoder.encode(text).length;
  const lines: string[] = [`framing: ${(size / MB).toFixed(1)} MB of SSE from the fixtures`];
  let at4k = 0;
  for (const chunkSize of [16, 256, 4096]) {
    const chunks = hostChunks(text, chunkSize);
    await stream(chunks.slice(0, 2000)); // warm-up
    const { ms, events } = await stream(chunks);
    const mbps = size / MB / (ms / 1000);
    if (chunkSize === 4096) at4k = mbps;
    lines.push(`  ${String(chunkSize).padStart(4)} B chunks: ${mbps.toFixed(1)} MB/s, ${Math.round(events / (ms / 1000)).toLocaleString('en')} events/s (${events} events, ${ms.toFixed(0)} ms)`);
  }
  lines.push(`  target: at least 40 MB/s with 4 KB chunks: ${at4k >= 40 ? 'met' : 'NOT met'} (${at4k.toFixed(1)})`);

  const bigEvent = (mb: number) => {
    const unit = '雨夜里的编剧写下一行字，';
    const content = unit.repeat(Math.ceil((mb * MB) / encoder.encode(unit).length));
    return `event: model_stream\ndata: ${JSON.stringify({ content })}\n\n`;
  };
  const time = async (mb: number) => {
    const chunks = hostChunks(bigEvent(mb), 2048);
    let best = Infinity;
    for (let round = 0; round < 5; round++) {
      const { ms, events } = await stream(chunks);
      expect(events).toBe(1);
      best = Math.min(best, ms);
    }
    return best;
  };
  const two = await time(2);
  const four = await time(4);
  lines.push(`  one 2 MB event in 2 KB chunks: ${two.toFixed(1)} ms; one 4 MB event: ${four.toFixed(1)} ms; ratio ${(four / two).toFixed(2)}`);
  lines.push(`  target: the 4 MB event at most 2.5× the 2 MB one: ${four / two <= 2.5 ? 'met' : 'NOT met'}`);
  report(lines);
});
