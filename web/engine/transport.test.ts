import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { openEventStream, READ_CHARS, type StreamReader } from './transport';
import { installStreamHost, type StreamHost, type StreamRequest } from './testing/streamHost';

let host: StreamHost;
beforeEach(() => {
  host = installStreamHost();
});
afterEach(() => host.uninstall());

const text = (bytes: Uint8Array | undefined) => new TextDecoder().decode(bytes);
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/** Opens a stream whose command answers null and lets the test send its events. */
async function manual(options = {}) {
  let request!: StreamRequest;
  host.answerNext((r) => {
    request = r;
    return null;
  });
  const reader = await openEventStream('/api/x', options);
  await flush();
  const id = reader.streamId;
  return {
    reader,
    request: () => request,
    chunk: (chunk: string) => host.emit('sse_chunk', { stream_id: id, chunk }),
    end: (payload: Record<string, unknown>) => host.emit('sse_end', { stream_id: id, ...payload }),
  };
}

async function drain(reader: StreamReader): Promise<string[]> {
  const out: string[] = [];
  for (;;) {
    try {
      const r = await reader.read();
      if (r.done) return [...out, 'done'];
      out.push(text(r.value));
    } catch (error) {
      return [...out, `error: ${(error as Error).message}`];
    }
  }
}

describe('stream transport', () => {
  it('subscribes to both events before it sends the command', async () => {
    let seen = -1;
    host.answerNext(() => {
      seen = host.listeners('sse_chunk') + host.listeners('sse_end');
      return null;
    });
    await openEventStream('/api/x');
    await flush();
    expect(seen).toBe(2);
  });

  it.each<[string, (id: string) => unknown, boolean]>([
    ['a 2xx answer with no byte yet: accepted', () => null, true],
    ['a refused request (its "HTTP nnn" end, then the answer): not accepted', (id) => {
      host.emit('sse_end', { stream_id: id, ok: false, error: 'HTTP 402: {}' });
      return null;
    }, false],
    ['a failed connection (the command rejects): not accepted', (id) => {
      host.emit('sse_end', { stream_id: id, ok: false, error: '连接失败: refused' });
      throw '流式请求连接失败: refused';
    }, false],
  ])('the command\'s answer tells an accepted stream: %s', async (_n, answer, accepted) => {
    host.answerNext((r) => answer(r.stream_id));
    const reader = await openEventStream('/api/x');
    expect(reader.accepted).toBe(false);
    await flush();
    expect(reader.accepted).toBe(accepted);
  });

  it('hands out chunks queued before a read in one read, oldest first, then the end', async () => {
    const s = await manual();
    s.chunk('一');
    s.chunk('二');
    s.end({ ok: true });
    expect(await drain(s.reader)).toEqual(['一二', 'done']);
  });

  it('a batch that comes while a read waits: its first chunk to that read, the rest in one read, none past the bound', async () => {
    const s = await manual();
    const waiting = s.reader.read();
    const big = 'x'.repeat(READ_CHARS - 1);
    for (const piece of ['a', 'b', 'c', big, 'd', 'y'.repeat(READ_CHARS + 1), 'e']) s.chunk(piece);
    s.end({ ok: true });
    expect(text((await waiting).value)).toBe('a');
    expect(await drain(s.reader)).toEqual(['bc', `${big}d`, 'y'.repeat(READ_CHARS + 1), 'e', 'done']);
  });

  it.each([
    [{ ok: false }, 'error: stream ended with error'],
    [{ ok: false, error: 'HTTP 402: {"detail":"x"}' }, 'error: HTTP 402: {"detail":"x"}'],
    [{ ok: true }, 'done'],
  ])('an end %j reads as %s after the queued data', async (payload, last) => {
    const s = await manual();
    s.chunk('a');
    s.end(payload);
    expect(await drain(s.reader)).toEqual(['a', last]);
  });

  it('a read waiting when the reader is cancelled reports the end; later reads too, and events stop', async () => {
    const s = await manual();
    const waiting = s.reader.read();
    await s.reader.cancel();
    expect(await waiting).toEqual({ done: true });
    expect(s.reader.cancelled).toBe(true);
    expect(host.listeners('sse_chunk') + host.listeners('sse_end')).toBe(0);
    await s.reader.cancel();
    expect(await s.reader.read()).toEqual({ done: true });
  });

  it('a waiting read gets the next chunk of its own stream only', async () => {
    const s = await manual();
    const waiting = s.reader.read();
    host.emit('sse_chunk', { stream_id: 'another', chunk: 'x' });
    host.emit('sse_end', { stream_id: 'another', ok: false, error: 'no' });
    s.chunk('mine');
    expect(text((await waiting).value)).toBe('mine');
  });

  it('a rejected command ends the reader with its text although no end event comes', async () => {
    host.answerNext(() => {
      throw 'HTTP client 未初始化';
    });
    const reader = await openEventStream('/api/x');
    expect(await drain(reader)).toEqual(['error: HTTP client 未初始化']);
  });

  it('a connect failure fails a waiting read with the end text and a later read with the rejection', async () => {
    host.failConnect('refused');
    const first = await openEventStream('/api/x');
    const waiting = first.read();
    await expect(waiting).rejects.toThrow(/^连接失败: refused$/);
    host.failConnect('refused');
    const second = await openEventStream('/api/x');
    await flush();
    await expect(second.read()).rejects.toThrow(/^流式请求连接失败: refused$/);
  });

  it.each([
    ['{"thread_id":"t"}', { thread_id: 't' }],
    ['not json', 'not json'],
    [{ a: 1 }, { a: 1 }],
    [undefined, null],
  ])('a body %j is sent as %j with the request fields', async (body, sent) => {
    const s = await manual({ body, headers: { 'Content-Type': 'application/json' } });
    expect(s.request()).toEqual({ path: '/api/x', method: 'POST', headers: { 'Content-Type': 'application/json' }, body: sent, stream_id: s.reader.streamId });
  });
});
