// The service of the race test: two accounts with their books and threads, behind the fake host, every answer
// (and every stream's start and each piece of its body) held by fast-check's scheduler until it releases it.
// Every id, title and text of an account carries its user name, and every entry, reply, run and error carries the
// thread (or book) it is about, so a leftover of an ended account, or another thread's entry in a list, is found by
// a plain search.
import type { Scheduler } from 'fast-check';
import { installFakeHost, type FakeHost, type FakeRequest } from '../../core/testing/serviceHost';
import type { ConversationEntry } from '../../core/types';
import { sseBlock } from '../../../tests/service/lib/script.mjs';

export const USERS = ['amy', 'bob'] as const;
export type User = (typeof USERS)[number];

/** Thread ids as the service makes them: a seeded `amy-w1-t2`, a created `amy-new3`. */
export const THREAD_ID = /\b(?:amy|bob)-(?:w\d+-t\d+|new\d+)\b/g;

interface Book {
  owner: User;
  title: string;
  threads: string[];
  phase: string;
}

interface Run {
  trace_id: string;
  status: string;
}

interface ThreadRecord {
  workspaceId: string;
  name: string;
  entries: ConversationEntry[];
  status: string;
  trace: string;
  asks: Outcome;
  runs: Run[];
  /** The stream of the run going on, closed by a stop. */
  open: { stopped: boolean } | null;
}

/** A stream the service was asked for: who asked, where, and the text it carried. */
export interface StreamCall {
  user: User | null;
  threadId: string;
  workspaceId: string;
  text: string;
  /** The question a resume answers (its trace), or empty for a prompt. */
  answers: string;
  /** The page had heard its thread (or book) deleted when it asked. */
  afterTold: boolean;
  outcome: Outcome;
  /** The page's account turn when it was asked for, and whether it has ended at the service. */
  turn: number;
  ended: boolean;
}

/**
 * How a run ends: done; failed (the run's error, the stream ends without a final); asking for a review (继续写 on a
 * batch, 确认通过 on a stage, 确认通过 on a style draft) or an interview choice; refused with a 500; or cut part-way
 * by the connection while the task goes on.
 */
export type Outcome = 'done' | 'fail' | 'batch' | 'stage' | 'style' | 'ask' | 'http500' | 'cut';
export const OUTCOMES: readonly Outcome[] = ['done', 'fail', 'batch', 'stage', 'style', 'ask', 'http500', 'cut'];
const NEXT_STAGE: Record<string, string> = { theme: 'outline', outline: 'text', text: 'text' };

export interface RaceService {
  host: FakeHost;
  streams: StreamCall[];
  /** Each request as it reached the service, with the account signed in then and the page's account turn. */
  requests: Array<{ user: User | null; method: string; path: string; turn: number; answered: boolean; tag: string }>;
  /** The page's account turn (sign-outs so far), as the world counts it: each request and stream is stamped with it. */
  turn: () => number;
  /** Streams still going at the service (started, not ended), with the turn they were asked for in. */
  open: () => Array<{ threadId: string; turn: number }>;
  /** Stops the service was asked for: the thread, the account, and the page's turn. */
  stops: Array<{ threadId: string; user: User | null; turn: number }>;
  user: () => User | null;
  /** The thread is still the service's (neither it nor its book deleted). */
  hasThread: (threadId: string) => boolean;
  /** The thread's conversation as the service keeps it (none once deleted). */
  entriesOf: (threadId: string) => ConversationEntry[];
  /** Every entry of every thread the service still keeps. */
  allEntries: () => ConversationEntry[];
  /** The threads a book still has (none once it is deleted). */
  threadsOf: (workspaceId: string) => string[];
  /** The books that still have a thread. */
  booksWithThreads: () => Set<string>;
  /** The book a thread was made in, also after either was deleted. */
  bookOf: (threadId: string) => string | undefined;
  ownerOf: (workspaceId: string) => User | undefined;
  /** Books and threads whose deletion the page has heard answered. */
  toldDeleted: Set<string>;
  /** Called with each such id as the page hears it, before the page acts on it. */
  onTold: (id: string) => void;
  /** The request or stream a failure's text names (its tag, as "(r12)" or "(s3)"), and its turn. */
  tagged: (text: string) => { tag: string; kind: 'r' | 's'; at: number; turn: number; what: string } | null;
  /** Annotation hand-overs the service made a package for. */
  dispatches: Array<{ user: User; workspaceId: string; message: string }>;
  /** Writing modes set with a batch size (继续写 N 章 sets N), and stage advances with the review's trace. */
  modeSets: Array<{ workspaceId: string; count: number }>;
  /** Every writing mode set and every stage set, by book, as the service took them. */
  modeChanges: Array<{ workspaceId: string; stage: string; mode: string }>;
  stageSets: Array<{ workspaceId: string; stage: string }>;
  /** The request or stream whose answer (or piece) the scheduler released last, while the page takes it in. */
  delivering: { turn: number; what: string } | null;
  advances: Array<{ workspaceId: string; trace: string }>;
  /** Paths the model has no answer for, to keep the model whole. */
  unknown: string[];
  /**
   * The answer to the next request of this method and path is held out of the scheduler's reach (the service has
   * acted on it) until the returned release is called: the writer's steps meanwhile all come before it.
   */
  holdNext: (method: string, path: string) => () => void;
  uninstall: () => void;
}

const pipeline = (phase: string) => ({ kind: 'five', phase, next_unit: '' });
const BILLING = { balance: 100, reserved: 0, total_balance: 100, enabled: false, default_budgets: { default: 5 }, operations: [], transactions: [] };
// Paths whose failure the page cannot tell from nobody being signed in, or that start the page: they always answer.
const NEVER_FAILS = /^\/api\/(auth\/|init$|me\/billing$)/;
/** One request in five, by its place in the run's order. */
const slowAnswer = (n: number) => (n * 7) % 5 === 3;
const CHOICE = { kind: 'choice', question: '主角的性别？', options: [{ label: '男' }, { label: '女' }], multi_select: false };
// An interview asks one question after another, often with the same options.
const QUESTIONS = ['配角的性别？', '主角的性别？', '反派的性别？'];

/**
 * Installs the service; `outcomes` says, stream by stream and round again, how each run ends; `faults`, request by
 * request and round again, which requests fail with a 500 (a 0 fails; the start-up and sign-in paths never do).
 */
export function installRaceService(s: Scheduler, outcomes: Outcome[], faults: number[] = []): RaceService {
  const host = installFakeHost();
  const below = window.__QUELT_IPC__!;
  const books = new Map<string, Book>();
  const threads = new Map<string, ThreadRecord>();
  const streams: StreamCall[] = [];
  const requests: RaceService['requests'] = [];
  const stops: RaceService['stops'] = [];
  // The world's count of sign-outs, once it is there.
  let turn = () => 0;
  const unknown: string[] = [];
  const dispatches: RaceService['dispatches'] = [];
  const modeSets: RaceService['modeSets'] = [];
  const advances: RaceService['advances'] = [];
  const modeChanges: RaceService['modeChanges'] = [];
  const stageSets: RaceService['stageSets'] = [];
  const toldDeleted = new Set<string>();
  // A thread's book, kept after either is deleted: a refused stream still says where it was sent.
  const bookOf = new Map<string, string>();
  const ownerOf = new Map<string, User>();
  let user: User | null = 'amy';
  let made = 0;
  let asked = 0;

  const addThread = (workspaceId: string, id: string, name: string, entries: ConversationEntry[], status = 'completed', trace = '') => {
    books.get(workspaceId)!.threads.unshift(id);
    threads.set(id, { workspaceId, name, entries, status, trace, asks: 'done', runs: trace ? [{ trace_id: trace, status }] : [], open: null });
    bookOf.set(id, workspaceId);
  };
  for (const owner of USERS) {
    for (const n of [1, 2, 3]) {
      const id = `${owner}-w${n}`;
      books.set(id, { owner, title: `书${id}`, threads: [], phase: 'theme' });
      ownerOf.set(id, owner);
      // The third book has no thread yet. Listed first: t2, then t3, then t1 (done). In the first book t2 waits on
      // an interview choice and t3 ends in a failed reply (再试一次); in the second, t2 failed and t3 waits on a
      // batch review. Every last reply was still running when the page last saw it: the run-state check
      // settles it.
      if (n === 3) continue;
      for (const t of [1, 3, 2]) {
        const tid = `${id}-t${t}`;
        const asks: Outcome = t === 1 ? 'done' : (t === 2) === (n === 1) ? (n === 1 ? 'ask' : 'batch') : 'fail';
        const status = asks === 'done' ? 'completed' : asks === 'fail' ? 'failed' : 'awaiting_input';
        addThread(id, tid, `对话${tid}`, [
          { role: 'user', id: `u-${tid}`, content: `${tid} 旧问`, trace_id: `tr-${tid}`, character_repair: false },
          { role: 'assistant', id: `a-${tid}`, content: `${tid} 旧答`, trace_id: `tr-${tid}`, character_repair: false },
        ], status, `tr-${tid}`);
        threads.get(tid)!.asks = asks;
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
  const runJson = (threadId: string, t: ThreadRecord, run: Run) => ({
    trace_id: run.trace_id,
    status: run.status,
    workspace_id: t.workspaceId,
    thread_id: threadId,
    session_name: t.name,
    workspace_path: `/w/${t.workspaceId}`,
    endpoint: 'generate',
    started_at: '2026-03-01T08:00:00Z',
    ended_at: null,
    duration_ms: null,
  });
  const settle = (t: ThreadRecord, traceId: string, status: string) => {
    t.status = status;
    for (const run of t.runs) if (run.trace_id === traceId) run.status = status;
  };

  function answer(method: string, path: string, body: Record<string, unknown>): { status: number; body: unknown } {
    const ok = (value: unknown) => ({ status: 200, body: value });
    // A real service names what it did not find; here that name carries its account.
    const missing = (what: string) => ({ status: 404, body: { detail: `Not Found: ${what}` } });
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
    if (!NEVER_FAILS.test(path) && faults.length > 0 && faults[asked++ % faults.length] === 0) {
      const about = /^\/api\/(?:workspaces|threads)\/([^/]+)/.exec(path)?.[1] ?? String(body.workspace_id ?? user);
      return { status: 500, body: { detail: `Internal Server Error: ${about}` } };
    }
    if (path === '/api/auth/me') return ok({ username: user, is_admin: false, has_api_key: true });
    if (path === '/api/init') return ok({ workspaces: [...books].filter(([, b]) => b.owner === user).map(([id, b]) => ({ workspace_id: id, title: b.title })) });
    if (path === '/api/me/billing') return ok(BILLING);
    let m = /^\/api\/workspaces\/([^/]+)(\/.*)?$/.exec(path);
    if (m) {
      const book = ownBook(m[1]);
      if (!book) return missing(m[1]);
      const rest = m[2] ?? '';
      if (method === 'DELETE' && rest === '') {
        books.delete(m[1]);
        return ok({});
      }
      if (rest === '/bootstrap') return ok({ threads: book.threads.map(threadJson), outline: { kind: 'five', pipeline: pipeline(book.phase), files: [] } });
      if (rest === '/writing/mode') {
        if (method === 'PUT' && typeof body.batch_size === 'number') modeSets.push({ workspaceId: m[1], count: body.batch_size });
        if (method === 'PUT') modeChanges.push({ workspaceId: m[1], stage: String(body.stage), mode: String(body.mode) });
        // Every stage may switch to auto, so the composer's mode toggle is offered at any stage.
        return ok({ stage_modes: method === 'PUT' ? { [String(body.stage)]: String(body.mode) } : {}, auto_eligible: ['theme', 'outline', 'text'] });
      }
      if (rest === '/writing/stage/advance') {
        advances.push({ workspaceId: m[1], trace: String(body.trace_id ?? '') });
        book.phase = NEXT_STAGE[book.phase];
        return ok(pipeline(book.phase));
      }
      if (rest === '/writing/stage' && method === 'PUT') {
        book.phase = String(body.stage);
        stageSets.push({ workspaceId: m[1], stage: book.phase });
        return ok(pipeline(book.phase));
      }
      // One pending mark per book, so 把标注交给陪练 is offered.
      if (rest === '/annotations') {
        const mark = { id: `an-${m[1]}`, artifact_rel: '正文.md', label: 'logic', quote: `${m[1]} 一段`, context_before: '', context_after: '', status: 'pending', created_at: '2026-03-01T08:00:00Z' };
        return ok({ annotations: [mark] });
      }
      if (rest === '/annotations/dispatch' && method === 'POST') {
        dispatches.push({ user, workspaceId: m[1], message: `标注任务包 ${m[1]} #${dispatches.length + 1}` });
        return ok({ message: dispatches.at(-1)!.message, invalidated: 0 });
      }
      if (method === 'GET') return ok({});
      unknown.push(`${method} ${path}`);
      return missing(m[1]);
    }
    if (method === 'POST' && path === '/api/threads') {
      const workspaceId = body.workspace_id as string;
      if (!ownBook(workspaceId)) return missing(workspaceId);
      const id = `${user}-new${++made}`;
      addThread(workspaceId, id, String(body.session_name), []);
      return ok(threadJson(id));
    }
    m = /^\/api\/threads\/([^/]+)(\/.*)?$/.exec(path);
    if (m) {
      const id = m[1];
      const t = ownThread(id);
      if (!t) return missing(id);
      const rest = m[2] ?? '';
      if (method === 'DELETE' && rest === '') {
        threads.delete(id);
        const book = books.get(t.workspaceId)!;
        book.threads = book.threads.filter((x) => x !== id);
        return ok({});
      }
      if (method === 'PATCH' && rest === '') {
        t.name = String(body.session_name);
        return ok(threadJson(id));
      }
      if (rest === '/conversation') return ok(t.entries);
      if (rest === '/traces') return ok(t.runs.map((run) => runJson(id, t, run)));
      if (rest === '/run-state') {
        const awaiting = t.asks === 'ask' ? CHOICE : { kind: 'review', question: `${id} 请审阅。`, options: [], multi_select: false, review_kind: t.asks };
        return ok({ status: t.status, ...(t.trace ? { trace_id: t.trace } : {}), ...(t.status === 'awaiting_input' ? { awaiting } : {}) });
      }
      if (rest.startsWith('/traces/')) {
        const traceId = rest.slice('/traces/'.length);
        const run = t.runs.find((r) => r.trace_id === traceId);
        if (!run) return missing(traceId);
        return ok({ run: runJson(id, t, run), events: [], nodes: [], context: null, todos: null });
      }
    }
    if (path === '/api/screenplay/stop') {
      // The service stops the thread's task and closes its stream.
      stops.push({ threadId: String(body.thread_id ?? ''), user, turn: turn() });
      const t = ownThread(String(body.thread_id ?? ''));
      if (!t?.open) return ok({ task_cancelled: false });
      t.open.stopped = true;
      settle(t, t.trace, 'stopped');
      return ok({ task_cancelled: true });
    }
    if (path === '/api/screenplay/regenerate') return ok({});
    unknown.push(`${method} ${path}`);
    return missing(user);
  }

  /**
   * The stream's start: the service records the run (or refuses it). Its body comes in three scheduled pieces: the
   * run's start and a first text, then its end, then the connection's close; a cut stream's connection drops after
   * the first.
   */
  function startStream(request: FakeRequest & { stream_id: string }): () => void {
    const body = (request.body ?? {}) as Record<string, unknown>;
    const threadId = typeof body.thread_id === 'string' ? body.thread_id : '';
    const text = typeof body.prompt === 'string' ? body.prompt : typeof body.resume === 'string' ? body.resume : '';
    const t = ownThread(threadId);
    const outcome = outcomes[streams.length % Math.max(1, outcomes.length)] ?? 'done';
    const answers = typeof body.resume === 'string' && typeof body.trace_id === 'string' ? body.trace_id : '';
    const afterTold = toldDeleted.has(threadId) || toldDeleted.has(bookOf.get(threadId) ?? '');
    const call: StreamCall = { user, threadId, workspaceId: bookOf.get(threadId) ?? '', text, answers, outcome, afterTold, turn: turn(), ended: false };
    streams.push(call);
    // Every failure of the stream names it, so a toast that tells it is known to be of its account's turn.
    const tag = `(s${streams.length})`;
    const id = request.stream_id;
    const end = (ok: boolean, error: string | null = null) => {
      call.ended = true;
      host.emit('sse_end', { stream_id: id, ok, error });
    };
    if (!t) return () => end(false, `HTTP 404: ${JSON.stringify({ detail: `Not Found: ${threadId || user} ${tag}` })}`);
    if (outcome === 'http500') return () => end(false, `HTTP 500: ${JSON.stringify({ detail: `生成服务暂时不可用 ${threadId} ${tag}` })}`);
    const traceId = `tr-${threadId}-${streams.length}`;
    const open = { stopped: false };
    t.status = 'running';
    t.trace = traceId;
    t.asks = outcome;
    t.open = open;
    t.runs = [{ trace_id: traceId, status: 'running' }, ...t.runs];
    const userEntry: ConversationEntry = { role: 'user', id: String(body.message_id ?? `u-${streams.length}`), content: text, trace_id: traceId, character_repair: false };
    // Kept as the service's record while the run goes on: its reply has no status yet.
    const reply = (content: string, status?: string): ConversationEntry => ({ role: 'assistant', id: `a-${traceId}`, content, trace_id: traceId, character_repair: false, ...(status ? { status } : {}) });
    t.entries = [...t.entries, userEntry, reply(`${threadId} 写作中`)];
    const record = (content: string, status: string) => {
      settle(t, traceId, status);
      if (t.open === open) t.open = null;
      t.entries = [...t.entries.filter((e) => e.id !== `a-${traceId}`), reply(content, status === 'awaiting_input' ? undefined : status)];
    };
    let sequence = 0;
    const trace = (type: string, extra: Record<string, unknown> = {}) =>
      sseBlock('trace_event', { type, agent_name: 'main', event_id: `${traceId}-${++sequence}`, sequence, trace_id: traceId, timestamp: '2026-03-01T08:00:00.000Z', ...extra });
    const first =
      sseBlock('status', { status: 'started' }) +
      trace('run_start', { status: 'running', input: { workspace_id: t.workspaceId, thread_id: threadId, session_name: t.name, endpoint: 'generate' } }) +
      sseBlock('row', { op: 'open', seq: 1, id: 'x-1', kind: 'text', text: `${threadId} 写好了` });
    const asking = outcome === 'batch' || outcome === 'stage' || outcome === 'style' || outcome === 'ask';
    const question =
      outcome === 'ask'
        ? { ...CHOICE, question: QUESTIONS[streams.length % QUESTIONS.length] }
        : { kind: 'review', question: `${threadId} 请审阅。`, review_kind: outcome, review_id: `rv-${traceId}` };
    const rest = () => {
      if (open.stopped) return '';
      if (outcome === 'fail') return trace('run_error', { status: 'failed', error: `模型服务超时 ${threadId} ${tag}` });
      const head = sseBlock('row', { op: 'end', id: 'x-1', state: 'complete' });
      if (asking) return head + trace('run_awaiting', { status: 'awaiting_input' }) + sseBlock('interrupt', question);
      return head + trace('run_end', { status: 'completed' }) + sseBlock('final', { thread_id: threadId, session_name: t.name, workspace_path: `/w/${t.workspaceId}` });
    };
    const piece = (name: string) =>
      s.schedule(Promise.resolve(), `stream ${name} ${threadId} (${outcome})`).then(() => void (service.delivering = { turn: call.turn, what: `the stream of ${threadId} ${tag}` }));
    return () =>
      void piece('body').then(() => {
        host.emit('sse_chunk', { stream_id: id, chunk: first });
        return piece('end').then(() => {
          if (open.stopped) {
            if (t.open === open) t.open = null;
            return end(true);
          }
          // A cut connection: the page hears a failure; the task goes on and ends at the service.
          if (outcome === 'cut') {
            record(`${threadId} 写好了（连接断开后写完）`, 'completed');
            return end(false, `error decoding response body ${tag}`);
          }
          const chunk = rest();
          record(outcome === 'fail' ? `${threadId} 请求失败了。` : `${threadId} 写好了`, outcome === 'fail' ? 'failed' : asking ? 'awaiting_input' : 'completed');
          host.emit('sse_chunk', { stream_id: id, chunk });
          // The connection closes apart from the last piece: the page reads the run's end (a question drawn) while
          // the stream is still open.
          return piece('close').then(() => end(true));
        });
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
          const entry = { user, method: request.method, path, turn: turn(), answered: false, tag: `(r${requests.length + 1})` };
          requests.push(entry);
          const answered = answer(request.method, path, body);
          const held = holds.findIndex((h) => h.method === request.method && h.path === path);
          if (held >= 0) await holds.splice(held, 1)[0].gate;
          // Some answers are slow: they take two of the scheduler's releases, so answers to requests made later (a
          // deletion, a later send's own calls) come before them more often.
          for (let hop = slowAnswer(requests.length) ? 2 : 1; hop > 0; hop--) await s.schedule(Promise.resolve(), `${request.method} ${path}`);
          entry.answered = true;
          service.delivering = { turn: entry.turn, what: `${request.method} ${path} ${entry.tag}` };
          // Every other request still out when its account signed out is refused as the session ends (what it did
          // stands): the page hears a failure of an account that ended.
          const refused = entry.turn < turn() && requests.indexOf(entry) % 2 === 0 && !NEVER_FAILS.test(path);
          const { status, body: out } = refused ? { status: 401, body: { detail: 'Not authenticated' } } : answered;
          // Every failure names its request, so a toast that tells it is known to be of its account's turn.
          if (status >= 400 && out && typeof (out as { detail?: unknown }).detail === 'string') (out as { detail: string }).detail += ` ${entry.tag}`;
          const deleted = /^\/api\/(?:workspaces|threads)\/([^/]+)$/.exec(path);
          if (request.method === 'DELETE' && status === 200 && deleted) {
            toldDeleted.add(deleted[1]);
            service.onTold(deleted[1]);
          }
          return { status, headers: { 'content-type': 'application/json' }, body: JSON.stringify(out) };
        }
        if (cmd === 'stream_request') {
          const request = args.request as FakeRequest & { stream_id: string };
          const body = startStream(request);
          const n = streams.length;
          await s.schedule(Promise.resolve(), `stream start ${(request.body as { thread_id?: string })?.thread_id ?? ''}`);
          service.delivering = { turn: streams[n - 1].turn, what: `the start of the stream of ${streams[n - 1].threadId} (s${n})` };
          body();
          return null;
        }
        return below.invoke(cmd, args);
      },
    },
  });

  const holds: Array<{ method: string; path: string; gate: Promise<void> }> = [];
  const service: RaceService = {
    holdNext: (method, path) => {
      let release!: () => void;
      const hold = { method, path, gate: new Promise<void>((resolve) => (release = resolve)) };
      holds.push(hold);
      return () => {
        const at = holds.indexOf(hold);
        if (at >= 0) holds.splice(at, 1);
        release();
      };
    },
    host,
    streams,
    requests,
    stops,
    get turn() {
      return turn;
    },
    set turn(count: () => number) {
      turn = count;
    },
    open: () => streams.filter((c) => !c.ended).map((c) => ({ threadId: c.threadId, turn: c.turn })),
    tagged: (text: string) => {
      const m = /\((r|s)(\d+)\)/.exec(text);
      if (!m) return null;
      const n = Number(m[2]) - 1;
      const of = m[1] === 'r' ? requests[n] : streams[n];
      const what = m[1] === 'r' ? `${requests[n]?.method} ${requests[n]?.path}` : `the stream of ${streams[n]?.threadId}`;
      return of ? { tag: m[0], kind: m[1] as 'r' | 's', at: n, turn: of.turn, what } : null;
    },
    dispatches,
    modeSets,
    advances,
    modeChanges,
    stageSets,
    delivering: null,
    toldDeleted,
    onTold: () => undefined,
    user: () => user,
    hasThread: (threadId: string) => threads.has(threadId) && books.has(threads.get(threadId)!.workspaceId),
    bookOf: (threadId: string) => bookOf.get(threadId),
    threadsOf: (workspaceId: string) => [...(books.get(workspaceId)?.threads ?? [])],
    booksWithThreads: () => new Set([...books].filter(([, b]) => b.threads.length > 0).map(([id]) => id)),
    entriesOf: (threadId: string) => threads.get(threadId)?.entries ?? [],
    allEntries: () => [...threads.values()].flatMap((t) => t.entries),
    ownerOf: (workspaceId: string) => ownerOf.get(workspaceId),
    unknown,
    uninstall: () => host.uninstall(),
  };
  return service;
}
