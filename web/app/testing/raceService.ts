// The service of the race test: two accounts with their books and threads, behind the fake host, every answer
// (and every stream's start and body) held by fast-check's scheduler until it releases it. Every id, title and
// text of an account carries its user name, so a leftover of an ended account is found by a plain search.
import type { Scheduler } from 'fast-check';
import { installFakeHost, type FakeHost, type FakeRequest } from '../../core/testing/serviceHost';
import type { ConversationEntry } from '../../core/types';
import { fixtures } from '../../engine/testing/fixtures';
import { renderWhole, sampleVars } from '../../../tests/service/lib/script.mjs';

export const USERS = ['amy', 'bob'] as const;
export type User = (typeof USERS)[number];

interface Book {
  title: string;
  threads: string[];
  phase: string;
}

interface ThreadRecord {
  workspaceId: string;
  name: string;
  entries: ConversationEntry[];
  status: string;
  trace: string;
  asks: Outcome;
}

/** A stream the service was asked for: who asked, where, and the text it carried. */
export interface StreamCall {
  user: User | null;
  threadId: string;
  workspaceId: string;
  text: string;
  /** The question a resume answers (its trace), or empty for a prompt. */
  answers: string;
  outcome: Outcome;
}

/** How a run ends: done, failed, or asking for a review (继续写 on a batch, 确认通过 on a stage). */
export type Outcome = 'done' | 'fail' | 'batch' | 'stage';
const FIXTURE: Record<Outcome, string> = { done: 'stage-rows', fail: 'run-error', batch: 'review-batch', stage: 'review-stage' };
const NEXT_STAGE: Record<string, string> = { theme: 'outline', outline: 'text', text: 'text' };

export interface RaceService {
  host: FakeHost;
  streams: StreamCall[];
  /** Each request as it reached the service, with the account signed in then. */
  requests: Array<{ user: User | null; method: string; path: string }>;
  user: () => User | null;
  /** The thread is still the service's (neither it nor its book deleted). */
  hasThread: (threadId: string) => boolean;
  /** Annotation hand-overs the service made a package for. */
  dispatches: Array<{ user: User; workspaceId: string; message: string }>;
  /** Paths the model has no answer for, to keep the model whole. */
  unknown: string[];
  uninstall: () => void;
}

const pipeline = (phase: string) => ({ kind: 'five', phase, next_unit: '' });
const BILLING = { balance: 100, reserved: 0, total_balance: 100, enabled: false, default_budgets: { default: 5 }, operations: [], transactions: [] };

/** Installs the service; `outcomes` says, stream by stream and round again, how each run ends. */
export function installRaceService(s: Scheduler, outcomes: Outcome[]): RaceService {
  const host = installFakeHost();
  const below = window.__QUELT_IPC__!;
  const books = new Map<string, Book & { owner: User }>();
  const threads = new Map<string, ThreadRecord>();
  const streams: StreamCall[] = [];
  const requests: RaceService['requests'] = [];
  const unknown: string[] = [];
  const dispatches: RaceService['dispatches'] = [];
  // A thread's book, kept after either is deleted: a refused stream still says where it was sent.
  const bookOf = new Map<string, string>();
  let user: User | null = 'amy';
  let made = 0;

  const addThread = (owner: User, workspaceId: string, id: string, name: string, entries: ConversationEntry[], status = 'completed') => {
    books.get(workspaceId)!.threads.unshift(id);
    threads.set(id, { workspaceId, name, entries, status, trace: '', asks: 'done' });
    bookOf.set(id, workspaceId);
    return { owner };
  };
  for (const owner of USERS) {
    for (const n of [1, 2]) {
      const id = `${owner}-w${n}`;
      books.set(id, { owner, title: `书${id}`, threads: [], phase: 'theme' });
      // The thread listed first ends in a failed reply, so 再试一次 is offered from the start.
      for (const t of [1, 2]) {
        const tid = `${id}-t${t}`;
        const status = t === 2 ? 'failed' : 'completed';
        addThread(owner, id, tid, `对话${tid}`, [
          { role: 'user', id: `u-${tid}`, content: `${tid} 旧问`, trace_id: `tr-${tid}`, character_repair: false },
          { role: 'assistant', id: `a-${tid}`, content: `${tid} 旧答`, trace_id: `tr-${tid}`, character_repair: false, status },
        ], status);
      }
    }
  }
  const threadJson = (id: string) => {
    const t = threads.get(id)!;
    return { thread_id: id, session_name: t.name, workspace_id: t.workspaceId, workspace_path: `/w/${t.workspaceId}`, created_at: '2026-03-01T08:00:00Z', updated_at: '2026-03-01T08:00:00Z' };
  };
  const ownBook = (id: string) => (books.get(id)?.owner === user && user ? books.get(id)! : null);
  const ownThread = (id: string) => {
    const t = threads.get(id);
    return t && ownBook(t.workspaceId) ? t : null;
  };

  function answer(method: string, path: string, body: Record<string, unknown>): { status: number; body: unknown } {
    const ok = (value: unknown) => ({ status: 200, body: value });
    const missing = { status: 404, body: { detail: 'Not Found' } };
    if (method === 'POST' && path === '/api/auth/login') {
      const name = body.username as User;
      if (!USERS.includes(name)) return { status: 401, body: { detail: '用户名或密码错误' } };
      user = name;
      return ok({ username: name });
    }
    if (method === 'POST' && path === '/api/auth/logout') {
      user = null;
      return ok({});
    }
    if (!user) return { status: 401, body: { detail: 'Not authenticated' } };
    if (path === '/api/auth/me') return ok({ username: user, is_admin: false, has_api_key: true });
    if (path === '/api/init') return ok({ workspaces: [...books].filter(([, b]) => b.owner === user).map(([id, b]) => ({ workspace_id: id, title: b.title })) });
    if (path === '/api/me/billing') return ok(BILLING);
    let m = /^\/api\/workspaces\/([^/]+)(\/.*)?$/.exec(path);
    if (m) {
      const book = ownBook(m[1]);
      if (!book) return missing;
      const rest = m[2] ?? '';
      if (method === 'DELETE' && rest === '') {
        books.delete(m[1]);
        return ok({});
      }
      if (rest === '/bootstrap') return ok({ threads: book.threads.map(threadJson), outline: { kind: 'five', pipeline: pipeline(book.phase), files: [] } });
      if (rest === '/writing/mode') return ok({ stage_modes: method === 'PUT' ? { [String(body.stage)]: String(body.mode) } : {}, auto_eligible: ['text'] });
      if (rest === '/writing/stage/advance') {
        book.phase = NEXT_STAGE[book.phase];
        return ok(pipeline(book.phase));
      }
      if (rest === '/writing/stage' && method === 'PUT') {
        book.phase = String(body.stage);
        return ok(pipeline(book.phase));
      }
      if (rest === '/annotations') return ok([]);
      if (rest === '/annotations/dispatch' && method === 'POST') {
        dispatches.push({ user, workspaceId: m[1], message: `标注任务包 ${m[1]} #${dispatches.length + 1}` });
        return ok({ message: dispatches.at(-1)!.message, invalidated: 0 });
      }
      if (method === 'GET') return ok({});
      unknown.push(`${method} ${path}`);
      return missing;
    }
    if (method === 'POST' && path === '/api/threads') {
      const workspaceId = body.workspace_id as string;
      if (!ownBook(workspaceId)) return missing;
      const id = `${user}-new${++made}`;
      addThread(user, workspaceId, id, String(body.session_name), []);
      return ok(threadJson(id));
    }
    m = /^\/api\/threads\/([^/]+)(\/.*)?$/.exec(path);
    if (m) {
      const t = ownThread(m[1]);
      if (!t) return missing;
      const rest = m[2] ?? '';
      if (method === 'DELETE' && rest === '') {
        threads.delete(m[1]);
        const book = books.get(t.workspaceId)!;
        book.threads = book.threads.filter((id) => id !== m![1]);
        return ok({});
      }
      if (method === 'PATCH' && rest === '') {
        t.name = String(body.session_name);
        return ok(threadJson(m[1]));
      }
      if (rest === '/conversation') return ok(t.entries);
      if (rest === '/traces') return ok([]);
      if (rest === '/run-state') {
        const awaiting = { kind: 'review', question: '请审阅。', options: [], multi_select: false, review_kind: t.asks };
        return ok({ status: t.status, ...(t.trace ? { trace_id: t.trace } : {}), ...(t.status === 'awaiting_input' ? { awaiting } : {}) });
      }
      if (rest.startsWith('/traces/')) {
        const traceId = rest.slice('/traces/'.length);
        const run = { trace_id: traceId, status: t.status, workspace_id: t.workspaceId, thread_id: m[1], session_name: t.name, workspace_path: `/w/${t.workspaceId}`, endpoint: 'generate', started_at: '2026-03-01T08:00:00Z', ended_at: null, duration_ms: null };
        return ok({ run, events: [], nodes: [], context: null, todos: null });
      }
    }
    if (path === '/api/screenplay/stop' || path === '/api/screenplay/regenerate') return ok({});
    unknown.push(`${method} ${path}`);
    return missing;
  }

  /** The stream's start: the service records the run; its body (a whole run) is one more scheduled answer. */
  function startStream(request: FakeRequest & { stream_id: string }): () => void {
    const body = (request.body ?? {}) as Record<string, unknown>;
    const threadId = typeof body.thread_id === 'string' ? body.thread_id : '';
    const text = typeof body.prompt === 'string' ? body.prompt : typeof body.resume === 'string' ? body.resume : '';
    const t = ownThread(threadId);
    const outcome = outcomes[streams.length % Math.max(1, outcomes.length)] ?? 'done';
    const failed = outcome === 'fail';
    const answers = typeof body.resume === 'string' && typeof body.trace_id === 'string' ? body.trace_id : '';
    streams.push({ user, threadId, workspaceId: bookOf.get(threadId) ?? '', text, answers, outcome });
    if (!t) return () => host.emit('sse_end', { stream_id: request.stream_id, ok: false, error: 'HTTP 404: {"detail":"Not Found"}' });
    const traceId = `tr-${threadId}-${streams.length}`;
    t.status = 'running';
    t.trace = traceId;
    t.asks = outcome;
    t.entries = [...t.entries, { role: 'user', id: String(body.message_id ?? `u-${streams.length}`), content: text, trace_id: traceId, character_repair: false }];
    const run = renderWhole(fixtures, FIXTURE[outcome], sampleVars({ thread_id: threadId, trace_id: traceId, workspace_id: t.workspaceId }));
    // The body follows the start's answer, as the host delivers it.
    return () =>
      void s.schedule(Promise.resolve(), `stream body ${threadId} (${outcome})`).then(() => {
        t.status = failed ? 'failed' : outcome === 'done' ? 'completed' : 'awaiting_input';
        t.entries = [...t.entries, { role: 'assistant', id: `a-${traceId}`, content: failed ? '请求失败了。' : '写好了', trace_id: traceId, character_repair: false, status: t.status }];
        host.emit('sse_chunk', { stream_id: request.stream_id, chunk: run.text });
        host.emit('sse_end', { stream_id: request.stream_id, ok: true, error: null });
      });
  }

  Object.defineProperty(window, '__QUELT_IPC__', {
    configurable: true,
    value: {
      listen: below.listen,
      async invoke(cmd: string, args: Record<string, unknown> = {}) {
        if (cmd === 'http_request') {
          const request = args.request as FakeRequest;
          const path = request.path.split('?')[0];
          const body = (typeof request.body === 'string' ? JSON.parse(request.body || '{}') : (request.body ?? {})) as Record<string, unknown>;
          // The service acts when the request reaches it; the page hears of it when the scheduler says.
          requests.push({ user, method: request.method, path });
          const { status, body: out } = answer(request.method, path, body);
          await s.schedule(Promise.resolve(), `${request.method} ${path}`);
          return { status, headers: { 'content-type': 'application/json' }, body: JSON.stringify(out) };
        }
        if (cmd === 'stream_request') {
          const request = args.request as FakeRequest & { stream_id: string };
          const body = startStream(request);
          await s.schedule(Promise.resolve(), `stream start ${(request.body as { thread_id?: string })?.thread_id ?? ''}`);
          body();
          return null;
        }
        return below.invoke(cmd, args);
      },
    },
  });

  return {
    host,
    streams,
    requests,
    dispatches,
    user: () => user,
    hasThread: (threadId: string) => threads.has(threadId) && books.has(threads.get(threadId)!.workspaceId),
    unknown,
    uninstall: () => host.uninstall(),
  };
}
