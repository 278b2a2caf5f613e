import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { EventFramer, STREAM_EVENT_TYPES, buildGenerateRequest, isKnownStreamEvent, parseEventBlock, type StreamEvent } from './protocol';
import { renderWhole } from '../../tests/service/lib/script.mjs';
import { fixtureNames, fixtures } from './testing/fixtures';
// Seeded (mulberry32), so a failing split can be replayed from its seed.
import { seededRandom as random } from '../../tests/fixtures/long-chapter.mjs';

const bytes = (text: string) => new TextEncoder().encode(text);

function frame(chunks: Array<string | Uint8Array>): StreamEvent[] {
  const framer = new EventFramer();
  const events: StreamEvent[] = [];
  for (const chunk of chunks) events.push(...framer.push(typeof chunk === 'string' ? bytes(chunk) : chunk));
  return [...events, ...framer.finish()];
}

/** The framing as first written: split the whole text at every blank line, drop the unfinished rest. */
function frameWhole(text: string): StreamEvent[] {
  return text
    .split('\n\n')
    .slice(0, -1)
    .map(parseEventBlock)
    .filter((e): e is StreamEvent => e !== null);
}

describe('framing', () => {
  const split = bytes('event: model_stream\ndata: {"content":"故事"}\n\n');
  const at = split.indexOf(0xe6) + 1; // inside 故

  it.each<[string, Array<string | Uint8Array>, StreamEvent[]]>([
    ['a character split across chunks', [split.slice(0, at), split.slice(at)], [{ type: 'model_stream', data: { content: '故事' } }]],
    ['two data lines joined with nothing', ['event: final\ndata: {"a":\ndata: 1}\n\n'], [{ type: 'final', data: { a: 1 } }]],
    ['"\\r\\n\\r\\n" alone is no separator', ['event: status\r\ndata: {"s":1}\r\n\r\n'], []],
    ['a "\\r\\n" block ends at the next "\\n\\n"', ['event: status\r\ndata: {"s":1}\r\n\r\n', '\n\n'], [{ type: 'status', data: { s: 1 } }]],
    ['"event:" without the space', ['event:row\ndata: {}\n\n'], []],
    ['"data:" without the space', ['event: row\ndata:{}\n\n'], []],
    ['a comment-only block', [': keep-alive\n\n'], []],
    ['a block without data', ['event: final\n\n'], []],
    ['invalid JSON drops that block only', ['event: a\ndata: {x\n\nevent: b\ndata: 1\n\n'], [{ type: 'b', data: 1 }]],
    ['a trailing block without its blank line is lost', ['event: final\ndata: {}\n'], []],
    ['id and retry lines are ignored; a later event line wins', ['id: 7\nretry: 10\nevent: a\nevent: b \ndata: true\n\n'], [{ type: 'b', data: true }]],
    ['a separator across two chunks', ['event: a\ndata: 1\n', '\nevent: b\ndata: 2\n', '\n'], [{ type: 'a', data: 1 }, { type: 'b', data: 2 }]],
    ['three line feeds', ['event: a\ndata: 1\n\n\nevent: b\ndata: 2\n\n'], [{ type: 'a', data: 1 }, { type: 'b', data: 2 }]],
  ])('%s', (_name, chunks, expected) => {
    expect(frame(chunks)).toEqual(expected);
  });

  it('frames an unknown type, which the guard then refuses', () => {
    const [event] = frame(['event: mystery\ndata: {}\n\n']);
    expect(event).toEqual({ type: 'mystery', data: {} });
    expect(isKnownStreamEvent(event)).toBe(false);
    expect(STREAM_EVENT_TYPES).toHaveLength(18);
    expect(STREAM_EVENT_TYPES.every((type) => isKnownStreamEvent({ type, data: null }))).toBe(true);
  });
});

describe('chunking invariance', () => {
  const names = fixtureNames.filter((n) => n !== 'long-20k' && renderWhole(fixtures, n).text !== '');
  const SPLITS = 5200;
  const seed = Number(process.env.QUELT_FRAMING_SEED) || Math.floor(Math.random() * 2 ** 32);

  it(`cutting a stream anywhere gives the events of the whole stream (seed ${seed})`, () => {
    const next = random(seed);
    const perFixture = Math.ceil(SPLITS / names.length);
    let splits = 0;
    for (const name of names) {
      const text = renderWhole(fixtures, name).text;
      const whole = bytes(text);
      const expected = frameWhole(text);
      expect(frame([whole]), `${name}: the framer against the whole-text split`).toEqual(expected);
      // Places worth cutting: inside a character, and between the two line feeds of a separator.
      const inside: number[] = [];
      const between: number[] = [];
      for (let i = 1; i < whole.length; i++) {
        if ((whole[i] & 0xc0) === 0x80) inside.push(i);
        if (whole[i - 1] === 10 && whole[i] === 10) between.push(i);
      }
      const pick = (list: number[]) => list[Math.floor(next() * list.length)];
      for (let n = 0; n < perFixture; n++) {
        const count = 1 + Math.floor(next() * 50);
        const cuts = new Set<number>();
        for (let c = 0; c < count; c++) {
          const roll = next();
          const at = roll < 0.3 && inside.length ? pick(inside) : roll < 0.5 && between.length ? pick(between) : 1 + Math.floor(next() * (whole.length - 1));
          cuts.add(at);
        }
        const sorted = [...cuts].sort((a, b) => a - b);
        const chunks: Uint8Array[] = [];
        let from = 0;
        for (const at of sorted) {
          chunks.push(whole.subarray(from, at));
          from = at;
        }
        chunks.push(whole.subarray(from));
        const got = frame(chunks);
        if (JSON.stringify(got) !== JSON.stringify(expected)) {
          throw new Error(`framing differs for ${name} with seed ${seed}, split ${n}, cuts [${sorted.join(', ')}]`);
        }
        splits += 1;
      }
    }
    expect(splits).toBeGreaterThanOrEqual(5000);
  }, 60_000);
});

describe('framing of any bytes (property)', () => {
  // Pieces that make and break blocks, and raw bytes that may be half a character or no character at all.
  const piece = fc.oneof(
    fc.constantFrom('event: a\n', 'event: model_stream \n', 'data: 1\n', 'data: {"k":"故事"}\n', 'data: {"k":\n', 'data: 2}\n', '\n', '\n\n', '\r\n', ': keep-alive\n', 'id: 7\n').map(bytes),
    fc.uint8Array({ maxLength: 4 }),
  );
  const stream = fc.array(piece, { maxLength: 40 }).map((pieces) => {
    const whole = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of pieces) whole.set(p, (at += p.length) - p.length);
    return whole;
  });

  it('cut anywhere, even inside a character or between the two line feeds, gives the events of the whole text', () => {
    fc.assert(
      fc.property(stream, fc.array(fc.nat(), { maxLength: 12 }), (whole, cutPoints) => {
        const cuts = [...new Set(cutPoints.map((c) => c % (whole.length + 1)))].sort((a, b) => a - b);
        const chunks = [...cuts, whole.length].map((to, i) => whole.subarray(i === 0 ? 0 : cuts[i - 1], to));
        expect(frame(chunks)).toEqual(frameWhole(new TextDecoder().decode(whole)));
      }),
      { numRuns: 2000 },
    );
  });

  it('pieces of text pushed as text frame like the bytes of the same text', () => {
    fc.assert(
      fc.property(stream, fc.array(fc.nat(), { maxLength: 12 }), (whole, cutPoints) => {
        const text = new TextDecoder().decode(whole);
        const cuts = [...new Set(cutPoints.map((c) => c % (text.length + 1)))].sort((a, b) => a - b);
        const framer = new EventFramer();
        const events = [...cuts, text.length].flatMap((to, i) => framer.pushText(text.slice(i === 0 ? 0 : cuts[i - 1], to)));
        expect([...events, ...framer.finish()]).toEqual(frameWhole(text));
      }),
      { numRuns: 2000 },
    );
  });
});

describe('generate request', () => {
  it.each([
    ['a prompt', { threadId: 't', messageId: 'u-1', text: ' 写开头 ' }, { thread_id: 't', message_id: 'u-1', prompt: '写开头', billing_protocol: 2 }],
    [
      'an answer with its trace, in repair mode, with a budget',
      { threadId: 't', messageId: 'u-2', text: ' 男 ', answer: true, traceId: 'tr-1', characterRepair: true, budget: 2.5 },
      { thread_id: 't', message_id: 'u-2', resume: '男', trace_id: 'tr-1', character_repair: true, billing_protocol: 2, billing_budget: 2.5 },
    ],
    ['an answer whose reply has no trace', { threadId: 't', messageId: 'u-3', text: '好', answer: true }, { thread_id: 't', message_id: 'u-3', resume: '好', billing_protocol: 2 }],
  ])('%s', (_name, input, expected) => {
    expect(buildGenerateRequest(input)).toEqual(expected);
  });
});
