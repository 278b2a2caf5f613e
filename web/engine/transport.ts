// One pull reader per streamed service call. The host performs the call (stream_request) and broadcasts the body
// as "sse_chunk" texts and one "sse_end" to every page; the reader keeps the events of its own stream id.
import { invoke, listen, type UnlistenFn } from '../core/bridge';

export type StreamReadResult = { done: false; value: Uint8Array } | { done: true; value?: undefined };

export interface StreamReader {
  readonly streamId: string;
  /** True once `cancel` was called: tells a stop from the stream's own end. */
  readonly cancelled: boolean;
  /** The service answered 2xx: it took the request, whether or not any byte followed. */
  readonly accepted: boolean;
  read(): Promise<StreamReadResult>;
  cancel(): Promise<void>;
}

export interface OpenStreamOptions {
  method?: string;
  headers?: Record<string, string> | null;
  /** A JSON value; a text that parses as JSON is sent parsed. */
  body?: unknown;
}

interface ChunkPayload {
  stream_id?: unknown;
  chunk?: unknown;
}

interface EndPayload {
  stream_id?: unknown;
  ok?: unknown;
  error?: unknown;
}

export const STREAM_ENDED_WITH_ERROR = 'stream ended with error';

/** The most text one read joins from the chunks queued meanwhile; a larger chunk still goes alone. */
export const READ_CHARS = 64 * 1024;

function prepareBody(body: unknown): unknown {
  if (typeof body !== 'string') return body ?? null;
  try {
    return JSON.parse(body);
  } catch {
    return body;
  }
}

const rejectionText = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

export async function openEventStream(path: string, options: OpenStreamOptions = {}): Promise<StreamReader> {
  const streamId = crypto.randomUUID();
  const body = prepareBody(options.body);
  const encoder = new TextEncoder();
  // Oldest first; `head` moves instead of shifting, and the array is dropped once drained.
  let queue: string[] = [];
  let head = 0;
  let ended = false;
  let cancelled = false;
  let endError: string | null = null;
  let waiting: { resolve: (r: StreamReadResult) => void; reject: (e: Error) => void } | null = null;
  const unlisten: UnlistenFn[] = [];

  const settleWaitingAsEnd = () => {
    const w = waiting;
    if (!w) return;
    waiting = null;
    if (endError !== null) w.reject(new Error(endError));
    else w.resolve({ done: true });
  };

  unlisten.push(
    await listen<ChunkPayload>('sse_chunk', ({ payload }) => {
      if (payload?.stream_id !== streamId || typeof payload.chunk !== 'string') return;
      if (waiting && head === queue.length) {
        const w = waiting;
        waiting = null;
        w.resolve({ done: false, value: encoder.encode(payload.chunk) });
        return;
      }
      queue.push(payload.chunk);
    }),
  );
  try {
    unlisten.push(
      await listen<EndPayload>('sse_end', ({ payload }) => {
        if (payload?.stream_id !== streamId) return;
        if (payload.ok !== true) endError = typeof payload.error === 'string' && payload.error ? payload.error : STREAM_ENDED_WITH_ERROR;
        ended = true;
        settleWaitingAsEnd();
      }),
    );
  } catch (error) {
    unlisten[0]();
    throw error;
  }

  // The command answers at a 2xx head; a refused request answers too, after its "HTTP nnn: body" end.
  let answered = false;
  invoke('stream_request', {
    request: { path, method: options.method ?? 'POST', headers: options.headers ?? null, body, stream_id: streamId },
  }).then(() => {
    answered = true;
  }, (reason: unknown) => {
    endError = rejectionText(reason);
    ended = true;
    settleWaitingAsEnd();
  });

  return {
    streamId,
    get cancelled() {
      return cancelled;
    },
    get accepted() {
      return answered && !endError?.startsWith('HTTP ');
    },
    read() {
      if (head < queue.length) {
        // What came meanwhile leaves in one read (up to READ_CHARS): a batch of events costs one read, not one each.
        let next = queue[head++];
        while (head < queue.length && next.length + queue[head].length <= READ_CHARS) next += queue[head++];
        if (head === queue.length) {
          queue = [];
          head = 0;
        }
        return Promise.resolve({ done: false, value: encoder.encode(next) });
      }
      if (ended) return endError !== null ? Promise.reject(new Error(endError)) : Promise.resolve({ done: true });
      return new Promise<StreamReadResult>((resolve, reject) => {
        waiting = { resolve, reject };
      });
    },
    async cancel() {
      for (const stop of unlisten.splice(0)) stop();
      ended = true;
      cancelled = true;
      settleWaitingAsEnd();
    },
  };
}
