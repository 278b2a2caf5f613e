// A Vitest stand-in for the host's stream command, over the service host: stream_request plays a scripted run
// (a fixture of the stand-in service) as the real host delivers it: the command answers first, then
// "sse_chunk" texts cut only at character boundaries (zero-delay blocks in one batch), then one "sse_end"; a
// refused run ends with "HTTP {status}: {body}", a failed connection with the host's two texts. Pauses run on
// timers, so fake timers drive a run. Only tests import it.
import { installFakeHost, type FakeHost } from '../../core/testing/serviceHost';
import type { HostEvent, UnlistenFn } from '../../core/bridge';
import { applyKnobs, blockPieces, knobsOf, newTraceRun, renderActions, resolveFixture, sampleVars, type Knobs, type ScriptAction } from '../../../tests/service/lib/script.mjs';
import { fixtures } from './fixtures';

export interface StreamRequest {
  path: string;
  method: string;
  headers: Record<string, string> | null;
  body: unknown;
  stream_id: string;
}

export interface StreamRecord {
  request: StreamRequest;
  /** The fixture played, or null for a stream answered by `answerNext`. */
  script: string | null;
  held: boolean;
  ended: boolean;
}

export interface StreamHost {
  /** The service host beneath: routes, store files, the other commands. */
  host: FakeHost;
  /** Every stream_request, in order. */
  streams: StreamRecord[];
  /** Plays this fixture for the next streams whose prompt or answer does not name one ("#run:<name>"). */
  script(name: string, knobs?: Knobs): void;
  /** The next stream fails to connect with this cause. */
  failConnect(cause: string): void;
  /** The next stream_request is answered by this function instead (it may emit events and throw a text). */
  answerNext(answer: (request: StreamRequest) => unknown): void;
  /** Lets held streams (all, or the one with this id) go on. */
  release(streamId?: string): void;
  /** Sends a host event to every listener, as the host broadcasts them. */
  emit(event: string, payload: unknown): void;
  /** Listeners currently subscribed to an event. */
  listeners(event: string): number;
  uninstall(): void;
}

const KEEP_ALIVE_MS = 15_000;
const encoder = new TextEncoder();

/** How many bytes at the end of `bytes` begin a character that is not complete yet. */
function unfinishedTail(bytes: Uint8Array): number {
  for (let back = 1; back <= Math.min(3, bytes.length); back++) {
    const b = bytes[bytes.length - back];
    if ((b & 0xc0) === 0x80) continue; // a continuation byte: look further back
    const length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

/** Cuts byte pieces into texts at character boundaries, as the host does: a split character waits. */
export function characterCutter() {
  let pending = new Uint8Array(0);
  const decoder = new TextDecoder();
  return (piece: Uint8Array): string => {
    const bytes = pending.length ? new Uint8Array([...pending, ...piece]) : piece;
    const keep = unfinishedTail(bytes);
    pending = bytes.slice(bytes.length - keep);
    return decoder.decode(bytes.subarray(0, bytes.length - keep));
  };
}

export function installStreamHost(): StreamHost {
  const host = installFakeHost();
  const below = window.__QUELT_IPC__!;
  const handlers = new Map<string, Set<(event: HostEvent) => void>>();
  const streams: StreamRecord[] = [];
  const releases = new Set<() => void>();
  let nextScript: { name: string; knobs: Knobs } | null = null;
  let connectFailure: string | null = null;
  let nextAnswer: ((request: StreamRequest) => unknown) | null = null;
  let traces = 0;

  const emit = (event: string, payload: unknown) => {
    for (const handler of [...(handlers.get(event) ?? [])]) handler({ event, payload });
  };

  const scriptOf = (body: unknown): string | null => {
    const b = (body && typeof body === 'object' ? body : {}) as Record<string, unknown>;
    const text = typeof b.prompt === 'string' ? b.prompt : typeof b.resume === 'string' ? b.resume : '';
    return text.startsWith('#run:') ? text.slice(5).split(/\s/, 1)[0] : null;
  };

  async function play(record: StreamRecord, actions: ScriptAction[], keepAliveMs: number, paceMs: number) {
    const id = record.request.stream_id;
    const cut = characterCutter();
    let silent = false;
    const keepAlive = setInterval(() => {
      if (!silent) emit('sse_chunk', { stream_id: id, chunk: ': keep-alive\n\n' });
    }, keepAliveMs);
    const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
    try {
      for (const action of actions) {
        if (action.kind === 'block') {
          const pause = (action.event ? paceMs : 0) + action.delay_ms;
          if (pause > 0) await wait(pause);
          for (const piece of blockPieces(encoder.encode(action.text), action.split)) {
            const chunk = cut(piece);
            if (chunk) emit('sse_chunk', { stream_id: id, chunk });
          }
        } else if (action.kind === 'silence') {
          silent = true;
          await wait(action.ms);
          silent = false;
        } else if (action.kind === 'hold') {
          record.held = true;
          await new Promise<void>((resolve) => {
            const go = () => {
              releases.delete(go);
              resolve();
            };
            (go as { streamId?: string }).streamId = id;
            releases.add(go);
          });
          record.held = false;
        } else {
          emit('sse_end', action.cut === 'end' ? { stream_id: id, ok: true, error: null } : { stream_id: id, ok: false, error: '流读取错误: connection reset by peer' });
          return;
        }
      }
      emit('sse_end', { stream_id: id, ok: true, error: null });
    } finally {
      clearInterval(keepAlive);
      record.ended = true;
    }
  }

  host.command('stream_request', (args) => {
    const request = args.request as StreamRequest;
    const record: StreamRecord = { request, script: null, held: false, ended: false };
    streams.push(record);
    const id = request.stream_id;
    if (nextAnswer) {
      const answer = nextAnswer;
      nextAnswer = null;
      record.ended = true;
      return answer(request);
    }
    if (connectFailure !== null) {
      const cause = connectFailure;
      connectFailure = null;
      record.ended = true;
      emit('sse_end', { stream_id: id, ok: false, error: `连接失败: ${cause}` });
      throw `流式请求连接失败: ${cause}`;
    }
    const named = scriptOf(request.body);
    const chosen = named ?? nextScript?.name ?? null;
    if (chosen === null) throw 'streamHost: no script for this stream';
    const fixture = resolveFixture(fixtures, chosen);
    record.script = fixture.name;
    if (fixture.http) {
      record.ended = true;
      emit('sse_end', { stream_id: id, ok: false, error: `HTTP ${fixture.http.status}: ${JSON.stringify(fixture.http.body ?? {})}` });
      return null;
    }
    const body = (request.body ?? {}) as Record<string, unknown>;
    traces += 1;
    const vars = sampleVars({
      ...(typeof body.thread_id === 'string' ? { thread_id: body.thread_id } : {}),
      ...(typeof body.message_id === 'string' ? { message_id: body.message_id } : {}),
      trace_id: typeof body.trace_id === 'string' && body.resume !== undefined ? body.trace_id : `tr-script-${traces}`,
    });
    const knobs = { ...knobsOf(fixture), ...(named === null ? nextScript?.knobs : {}) };
    const actions = applyKnobs(renderActions(fixtures, fixture, vars, { run: newTraceRun(vars), events: [] }), knobs);
    // The host answers a 2xx at once; the body follows as events.
    setTimeout(() => void play(record, actions, knobs.keepalive_ms ?? KEEP_ALIVE_MS, knobs.pace_ms ?? 0), 0);
    return null;
  });

  Object.defineProperty(window, '__QUELT_IPC__', {
    configurable: true,
    value: {
      invoke: below.invoke,
      async listen(event: string, handler: (event: HostEvent) => void): Promise<UnlistenFn> {
        await Promise.resolve();
        if (!handlers.has(event)) handlers.set(event, new Set());
        const wrapped = (e: HostEvent) => handler(e);
        handlers.get(event)!.add(wrapped);
        return () => void handlers.get(event)?.delete(wrapped);
      },
    },
  });

  return {
    host,
    streams,
    script(name, knobs = {}) {
      nextScript = { name, knobs };
    },
    failConnect(cause) {
      connectFailure = cause;
    },
    answerNext(answer) {
      nextAnswer = answer;
    },
    release(streamId) {
      for (const go of [...releases]) if (!streamId || (go as { streamId?: string }).streamId === streamId) go();
    },
    emit,
    listeners: (event) => handlers.get(event)?.size ?? 0,
    uninstall() {
      Object.defineProperty(window, '__QUELT_IPC__', { configurable: true, value: below });
      host.uninstall();
    },
  };
}
