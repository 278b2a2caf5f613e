// The generation stream: one running generation per thread and a queue behind it. A run plays either a scripted
// fixture (tests/service/runs/<name>.json, rendered by script.mjs) or the built-in reply. Each accepted request
// opens a billing operation, appends the user entry, runs with a trace, and at its end leaves the assistant
// entry, the run state, the settled operation and the fixture's artifacts behind.
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { HttpError, Reply, Stream, optionalText, requireObject, requireText } from './http.mjs';
import { newId, nowIso } from './state.mjs';
import { findThread, findWorkspace } from './workspaces.mjs';
import { resolveDispatched } from './annotations.mjs';
import { FINAL_STATUSES, checkBudget, finishOperation, openOperation, round2, transition } from './billing.mjs';
import { finishStage, writeStageArtifact } from './stages.mjs';
import { applyKnobs, blockPieces, knobsOf, newTraceRun, renderActions, replyTextOf, resolveFixture, runStatusOf, sseBlock } from './script.mjs';

export { sseBlock };

const ENDPOINT = '/api/screenplay/generate/stream';
const KEEP_ALIVE_MS = 15_000;
const SCRIPT_PREFIX = '#run:';
const runsDir = fileURLToPath(new URL('../runs/', import.meta.url));

let fixtureCache = null;
/** Every fixture by name, read once. */
export function loadFixtures() {
  if (!fixtureCache) {
    fixtureCache = {};
    for (const file of readdirSync(runsDir).filter((f) => f.endsWith('.json'))) {
      const fixture = JSON.parse(readFileSync(runsDir + file, 'utf8'));
      fixtureCache[fixture.name] = fixture;
    }
  }
  return fixtureCache;
}

// Credits a reply costs: a base per run plus its length.
export const runCost = (reply) => round2(0.5 + [...reply].length * 0.01);

const defaultReply = (text) => `收到：${text}\n\n这是测试服务生成的回复。`;

function chunks(text, size = 8) {
  const chars = [...text];
  const out = [];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
  return out;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Per-state bookkeeping beside state.runs (thread -> active run): queued jobs, recorded run states, which
// fixture a trace plays (for a resume) and the next runs' settings. A reset replaces the state and all of it.
const queuesOf = (state) => (state.queues ??= new Map());
const runStatesOf = (state) => (state.runStates ??= new Map());
const traceScriptsOf = (state) => (state.traceScripts ??= new Map());
const controlsOf = (state) => (state.streamControls ??= []);

/** The next runs' settings for this thread (consumed one run at a time). */
function takeControl(state, threadId) {
  const controls = controlsOf(state);
  const at = controls.findIndex((c) => c.times > 0 && (!c.thread_id || c.thread_id === threadId));
  if (at < 0) return null;
  const control = controls[at];
  control.times -= 1;
  if (control.times <= 0) controls.splice(at, 1);
  return control;
}

function scriptNameOf(text) {
  if (!text.startsWith(SCRIPT_PREFIX)) return null;
  return text.slice(SCRIPT_PREFIX.length).split(/\s/, 1)[0];
}

function accept(state, user, body) {
  requireObject(body);
  const thread = findThread(user, requireText(body, 'thread_id'));
  const ws = findWorkspace(user, thread.workspace_id);
  const prompt = optionalText(body, 'prompt');
  const resume = optionalText(body, 'resume');
  const text = (prompt ?? resume ?? '').trim();
  if (!text) throw new HttpError(422, '缺少 prompt 或 resume');
  const messageId = requireText(body, 'message_id');
  if (!user.has_api_key) throw new HttpError(403, '账户未配置 API Key');

  const fixtures = loadFixtures();
  const resumedTrace = resume !== undefined ? optionalText(body, 'trace_id') : undefined;
  const resumedScript = resumedTrace ? traceScriptsOf(state).get(resumedTrace) : undefined;
  const control = takeControl(state, thread.thread_id);
  // A seed may script the first prompt of every thread of a book still at its theme (the demo's interview, whose
  // pipeline step marks the theme ready).
  const atTheme = !ws.pipeline || ws.pipeline.phase === 'theme';
  const firstScript = atTheme && user.conversations.get(thread.thread_id)?.length === 0 ? state.firstPromptScript : undefined;
  const name = resumedScript ?? scriptNameOf(text) ?? control?.script ?? firstScript ?? null;
  if (name !== null && !fixtures[name]) throw new HttpError(422, `未知的脚本 ${name}`);
  const fixture = name !== null ? resolveFixture(fixtures, name) : null;
  if (fixture?.http) return new Reply(fixture.http.body ?? {}, { status: fixture.http.status });

  const account = user.billing;
  if (account.enabled) checkBudget(account, body.billing_protocol, body.billing_budget);

  const traces = user.traces.get(thread.thread_id);
  const resumed = resumedScript ? traces.find((d) => d.run.trace_id === resumedTrace) : undefined;
  const traceId = resumed ? resumedTrace : newId('tr');
  const op = account.enabled
    ? openOperation(state, user, { budget: body.billing_budget, request_id: messageId, thread_id: thread.thread_id, trace_id: traceId })
    : null;
  const repair = body.character_repair === true;
  user.conversations.get(thread.thread_id).push({ role: 'user', id: messageId, content: text, trace_id: traceId, character_repair: repair });

  let detail = resumed;
  if (!detail) {
    const vars = { thread_id: thread.thread_id, workspace_id: ws.workspace_id, session_name: thread.session_name, workspace_path: thread.workspace_path, trace_id: traceId };
    detail = { run: { ...newTraceRun(vars), started_at: nowIso(state) }, events: [], nodes: [], context: [], todos: [] };
    traces.unshift(detail);
  }
  if (fixture) traceScriptsOf(state).set(traceId, fixture.name);
  const knobs = { ...(fixture ? knobsOf(fixture) : {}), ...(control?.knobs ?? {}) };
  const job = {
    user, thread, ws, text, messageId, repair, op, detail, fixture, knobs,
    part: resumed ? 'resume' : 'steps',
    stopConfirms: control?.stop_confirms !== false,
    cancelled: false,
    wakers: new Set(),
    released: false,
  };
  // Wakes every wait of the job (a pause, a hold, the queue) so it can look at its flags again.
  job.wake = () => {
    for (const wake of [...job.wakers]) wake();
  };
  job.cancel = () => {
    job.cancelled = true;
    job.wake();
  };
  job.release = () => {
    job.released = true;
    job.wake();
  };
  return job;
}

/** Waits ms (or until woken); resolves true when the wait ran its course. */
function pause(job, ms) {
  return new Promise((resolve) => {
    const done = (full) => {
      clearTimeout(timer);
      job.wakers.delete(wake);
      resolve(full);
    };
    const wake = () => done(false);
    const timer = setTimeout(() => done(true), ms);
    job.wakers.add(wake);
  });
}

/** Waits until a condition holds, re-checked whenever the job is woken. */
async function until(job, condition) {
  while (!condition()) await new Promise((resolve) => {
    const wake = () => {
      job.wakers.delete(wake);
      resolve();
    };
    job.wakers.add(wake);
  });
}

// The stream's billing event carries the operation's record, not its detail or bookkeeping.
const billingData = (op) => Object.fromEntries(Object.entries(op).filter(([key]) => !['calls', 'result', 'pending'].includes(key)));

function record(detail, event) {
  detail.events.push(event);
  detail.run.event_count = detail.events.length;
}

/** A trace event the service adds itself (a stop), numbered after the trace's last. */
function serviceTraceEvent(state, detail, type, extra = {}) {
  const sequence = detail.events.length + 1;
  const event = { event_id: `${detail.run.trace_id}-${sequence}`, sequence, type, trace_id: detail.run.trace_id, timestamp: nowIso(state), agent_name: 'main', ...extra };
  record(detail, event);
  return event;
}

function moveOperation(state, job, data) {
  const { op, user } = job;
  if (!op || FINAL_STATUSES.includes(op.status) || typeof data?.status !== 'string' || data.status === op.status) return;
  const consumed = typeof data.consumed === 'number' ? data.consumed : undefined;
  const charged = typeof data.charged === 'number' ? data.charged : undefined;
  settle(state, user, op, data.status, { consumed: consumed ?? charged, charged });
}

/** Moves an operation; a final status with a given charge settles at once, else as the account settles. */
function settle(state, user, op, status, { consumed, charged }) {
  if (!FINAL_STATUSES.includes(status)) return transition(state, user, op, status, { consumed });
  if (charged !== undefined) return transition(state, user, op, status, { consumed, charged });
  return finishOperation(state, user, op, status, consumed ?? op.consumed);
}

/** Plays the job's fixture on res; answers how the run ended: {status, events}. */
async function playScript(service, job, out) {
  const { state } = service;
  const { fixture, detail, op, knobs } = job;
  const vars = {
    thread_id: job.thread.thread_id,
    message_id: job.messageId,
    session_name: job.thread.session_name,
    workspace_id: job.ws.workspace_id,
    workspace_path: job.thread.workspace_path,
    trace_id: detail.run.trace_id,
    operation_id: op?.operation_id ?? '',
    budget: op?.budget ?? 0,
  };
  const scratch = { run: structuredClone(detail.run), events: detail.events.slice() };
  const actions = applyKnobs(renderActions(loadFixtures(), fixture, vars, scratch, job.part), knobs);
  const pace = typeof knobs.pace_ms === 'number' ? knobs.pace_ms : 0;
  const played = [];
  let died = false;
  for (const action of actions) {
    if (job.cancelled) break;
    if (action.kind === 'hold') {
      // A stream cut off before it leaves the task held all the same: it goes on in the background once released.
      await until(job, () => job.released || job.cancelled);
      job.released = false;
      continue;
    }
    if (action.kind === 'silence') {
      if (!out.sending) continue;
      out.silent = true;
      await pause(job, action.ms);
      out.silent = false;
      continue;
    }
    if (action.kind === 'artifact') {
      // The book's files change at this step, so content reads during the run see it.
      job.ws.files.set(action.rel, action.markdown);
      continue;
    }
    if (action.kind === 'cut') {
      out.cut(action.cut);
      if (action.task === 'dies') {
        died = true;
        break;
      }
      continue;
    }
    const wait = (action.event ? pace : 0) + action.delay_ms;
    if (out.sending && wait > 0) await pause(job, wait);
    if (job.cancelled) break;
    const event = action.event;
    if (event?.type === 'billing') {
      if (!op) continue;
      moveOperation(state, job, event.data);
      await out.send(sseBlock('billing', billingData(op)));
      played.push({ type: 'billing', data: billingData(op) });
      continue;
    }
    if (event?.type === 'trace_event') record(detail, event.data);
    if (event?.type === 'pipeline' && event.data && typeof event.data === 'object') job.ws.pipeline = structuredClone(event.data);
    if (event) played.push(event);
    await out.send(action.text, action.split);
  }
  const status = job.cancelled ? 'stopped' : died ? 'failed' : (fixture.after?.run_state?.status ?? runStatusOf(detail.events.slice(job.startEvents)));
  return { status, events: played };
}

/** The built-in reply: model text streamed in pieces, priced by its length and capped by the budget. */
async function playReply(service, job, out) {
  const { state } = service;
  const { user, detail, op, text } = job;
  const options = service.streamOptions;
  const reply = options.reply ?? defaultReply(text);
  const played = [];
  const send = async (type, data) => {
    if (options.delayMs > 0) await pause(job, options.delayMs);
    played.push({ type, data });
    await out.send(sseBlock(type, data));
  };
  const trace = (type, extra) => serviceTraceEvent(state, detail, type, extra);
  let streamed = '';
  let status = 'completed';
  const pieces = chunks(reply);
  await send('status', { status: 'started' });
  if (op) {
    transition(state, user, op, 'running');
    await send('billing', billingData(op));
  }
  await send('trace_event', trace('run_start', {
    status: 'running',
    input: { thread_id: job.thread.thread_id, workspace_id: job.ws.workspace_id, session_name: job.thread.session_name, workspace_path: job.thread.workspace_path, endpoint: ENDPOINT },
  }));
  await send('trace_event', trace('llm_start', { model_name: 'writer-large' }));
  for (const [at, fragment] of pieces.entries()) {
    // A five-stage book's stage artifact appears midway, while the run still streams.
    if (at === Math.floor(pieces.length / 2)) writeStageArtifact(job.ws, reply);
    if (job.cancelled) {
      status = 'stopped';
      break;
    }
    // The budget caps the run: stop streaming once the next fragment would cost more than it allows.
    if (op && runCost(streamed + fragment) > op.budget) {
      status = 'budget_exhausted';
      break;
    }
    streamed += fragment;
    await send('model_stream', { content: fragment });
  }
  const tokens = [...streamed].length * 2;
  const inputTokens = [...text].length * 2;
  await send('trace_event', trace('llm_end', { model_name: 'writer-large', usage: { input_tokens: inputTokens, output_tokens: tokens, total_tokens: tokens + inputTokens } }));
  await send('trace_event', trace(status === 'completed' ? 'run_end' : 'run_cancelled', { status: status === 'completed' ? 'completed' : 'interrupted' }));
  if (op) {
    op.calls = [{ model: 'writer-large', input_tokens: inputTokens, cached_tokens: 0, output_tokens: tokens, usage_known: true, billable: true }];
    op.result = { content: streamed };
    finishOperation(state, user, op, status, status === 'completed' ? runCost(reply) : Math.min(runCost(streamed), op.budget));
    await send('billing', billingData(op));
    if (status === 'budget_exhausted') await send('credit_exhausted', { message: '本次预算已用尽' });
  }
  closeTrace(state, detail, status === 'completed' ? 'completed' : 'interrupted');
  await send('trace_snapshot', detail);
  if (status === 'completed') finishStage(job.ws);
  await send('pipeline', job.ws.pipeline);
  if (status === 'completed') await send('final', { thread_id: job.thread.thread_id, session_name: job.thread.session_name, workspace_path: job.thread.workspace_path });
  return { status: status === 'budget_exhausted' ? 'stopped' : status, events: played, streamed };
}

function closeTrace(state, detail, status, error = null) {
  const ended = state.clock();
  detail.run.status = status;
  detail.run.ended_at = ended.toISOString();
  detail.run.duration_ms = ended.getTime() - Date.parse(detail.run.started_at);
  detail.run.error = error;
}

const ENTRY_STATUS = { completed: 'completed', failed: 'failed', stopped: 'stopped', interrupted: 'interrupted' };
const OPERATION_STATUS = { completed: 'completed', awaiting_input: 'completed', failed: 'failed', stopped: 'stopped', interrupted: 'stopped' };

/** What a run leaves in the service once it has ended. */
function finishRun(service, job, outcome) {
  const { state } = service;
  const { user, thread, ws, detail, op, fixture } = job;
  const after = fixture?.after ?? {};
  const { status } = outcome;
  const shown = outcome.events;

  if (fixture) {
    closeTrace(state, detail, status, status === 'failed' ? 'run failed' : null);
    detail.nodes = structuredClone(after.trace_nodes ?? []);
    for (const { rel, markdown } of after.artifacts ?? []) ws.files.set(rel, markdown);
    const pipeline = after.pipeline ?? outcome.events.findLast((e) => e.type === 'pipeline')?.data;
    if (pipeline) ws.pipeline = structuredClone(pipeline);
  }
  const runState = { trace_id: detail.run.trace_id, status };
  if (status === 'awaiting_input') {
    const asked = outcome.events.findLast((e) => e.type === 'interrupt')?.data ?? {};
    runState.awaiting = {
      kind: asked.kind ?? 'choice',
      review_kind: asked.review_kind ?? null,
      review_id: asked.review_id ?? null,
      question: asked.question ?? '',
      options: asked.options ?? null,
      multi_select: asked.multi_select ?? null,
      source: null,
      asked_at: nowIso(state),
    };
  }
  runStatesOf(state).set(thread.thread_id, { ...runState, ...(after.run_state ?? {}) });
  if (status === 'completed') resolveDispatched(ws, job.text);

  if (op && !FINAL_STATUSES.includes(op.status) && !(op.status === 'processing' && op.pending)) {
    const wanted = after.operation ?? {};
    const final = wanted.status ?? OPERATION_STATUS[status] ?? 'stopped';
    settle(state, user, op, final, { consumed: wanted.consumed, charged: typeof wanted.charged === 'number' ? wanted.charged : undefined });
  }
  if (op && fixture) op.result = { content: replyTextOf(shown) };

  const content = outcome.streamed ?? replyTextOf(shown);
  const entry = { role: 'assistant', id: job.messageId, content, trace_id: detail.run.trace_id, character_repair: job.repair };
  const entryStatus = ENTRY_STATUS[status];
  if (entryStatus) entry.status = entryStatus;
  user.conversations.get(thread.thread_id)?.push({ ...entry, ...(after.assistant_entry ?? {}) });
  thread.updated_at = nowIso(state);
}

/** The response side of a job: writes blocks (cut at the asked offsets), keep-alives, and the cut. */
function outputOf(res, keepAliveMs) {
  const out = {
    sending: true,
    silent: false,
    busy: false, // inside a block that goes out in pieces: no keep-alive between them
    write(bytes) {
      if (out.sending && !res.writableEnded && !res.destroyed) res.write(bytes);
    },
    async send(text, split = []) {
      if (!out.sending) return;
      const pieces = blockPieces(Buffer.from(text), split);
      out.busy = true;
      for (let i = 0; i < pieces.length; i++) {
        // Apart in time, so that each piece reaches the wire on its own.
        if (i > 0) await sleep(5);
        out.write(pieces[i]);
      }
      out.busy = false;
    },
    cut(how) {
      if (!out.sending) return;
      out.sending = false;
      if (how === 'destroy') res.destroy();
      else res.end();
    },
  };
  const keepAlive = setInterval(() => {
    if (!out.silent && !out.busy) out.write(': keep-alive\n\n');
  }, keepAliveMs);
  out.close = () => {
    clearInterval(keepAlive);
    if (out.sending) res.end();
    out.sending = false;
  };
  return out;
}

async function runJob(service, job, res) {
  const { state } = service;
  const threadId = job.thread.thread_id;
  res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-store' });
  res.socket?.setNoDelay(true);
  const keepAliveMs = typeof job.knobs.keepalive_ms === 'number' && job.knobs.keepalive_ms > 0 ? job.knobs.keepalive_ms : KEEP_ALIVE_MS;
  const out = outputOf(res, keepAliveMs);
  const queue = queuesOf(state);
  try {
    if (state.runs.has(threadId)) {
      // Behind another generation of the thread: say so, keep the connection alive, start on our turn.
      const waiting = queue.get(threadId) ?? [];
      queue.set(threadId, [...waiting, job]);
      await out.send(sseBlock('status', { status: 'queued' }));
      await until(job, () => job.cancelled || (!state.runs.has(threadId) && queue.get(threadId)?.[0] === job));
      queue.set(threadId, (queue.get(threadId) ?? []).filter((j) => j !== job));
      if (job.cancelled) {
        await out.send(sseBlock('status', { status: 'cancelled' }));
        if (job.op && !FINAL_STATUSES.includes(job.op.status)) finishOperation(state, job.user, job.op, 'stopped', 0);
        job.detail.run.status = 'stopped';
        return;
      }
    }
    state.runs.set(threadId, job);
    runStatesOf(state).delete(threadId);
    job.detail.run.status = 'running';
    job.startEvents = job.detail.events.length;
    let outcome;
    try {
      outcome = job.fixture ? await playScript(service, job, out) : await playReply(service, job, out);
    } catch (error) {
      console.error('stand-in: a generation run failed', error);
      out.write(sseBlock('billing_error', {}));
      outcome = { status: 'failed', events: [] };
    }
    if (job.cancelled && job.fixture) {
      // A confirmed stop: the trace says so, the operation stops, and no final follows.
      const cancelled = serviceTraceEvent(state, job.detail, 'run_cancelled', { status: 'stopped' });
      await out.send(sseBlock('trace_event', cancelled));
      outcome.events.push({ type: 'trace_event', data: cancelled });
      if (job.op && !FINAL_STATUSES.includes(job.op.status)) {
        finishOperation(state, job.user, job.op, 'stopped', job.op.consumed);
        await out.send(sseBlock('billing', billingData(job.op)));
      }
    }
    finishRun(service, job, outcome);
  } finally {
    out.close();
    if (state.runs.get(threadId) === job) state.runs.delete(threadId);
    for (const next of queue.get(threadId) ?? []) next.wake();
  }
}

/** Ends every run and queued request (a reset or the service closing). */
export function cancelAll(state) {
  for (const run of state?.runs.values() ?? []) run.cancel();
  for (const jobs of state?.queues?.values() ?? []) for (const job of jobs) job.cancel();
}

const KNOB_CHECKS = {
  pace_ms: (v) => typeof v === 'number' && v >= 0,
  keepalive_ms: (v) => typeof v === 'number' && v > 0,
  hold_after: (v) => typeof v === 'number' || typeof v === 'string',
  cut_after: (v) => typeof v === 'number' || typeof v === 'string',
  cut: (v) => v === 'end' || v === 'destroy',
  task: (v) => v === 'continues' || v === 'dies',
};

export function register(router, service) {
  router.add('POST', ENDPOINT, ({ state, user, body }) => {
    const job = accept(state, user, body);
    if (job instanceof Reply) return job;
    return new Stream((res) => runJob(service, job, res));
  });

  router.add('POST', '/api/screenplay/stop', ({ state, user, body }) => {
    findThread(user, requireText(body, 'thread_id'));
    const traceId = optionalText(body, 'trace_id') ?? '';
    const run = state.runs.get(body.thread_id);
    if (!run || (traceId && traceId !== run.detail.run.trace_id) || !run.stopConfirms) return { task_cancelled: false };
    run.cancel();
    for (const job of queuesOf(state).get(body.thread_id) ?? []) job.cancel();
    return { task_cancelled: true };
  });

  router.add('POST', '/api/screenplay/regenerate', ({ body }) => {
    requireText(body, 'trace_id');
    return { ok: true };
  });

  // The next runs: a script and its knobs (for one thread or any, `times` runs), and the built-in reply's
  // pace and text (delayMs, reply), which last until the next reset. A `fixture` given whole (made by a
  // benchmark at run time) joins the scripts under its name until the service ends.
  router.add('POST', '/__control/stream', ({ state, body }) => {
    requireObject(body);
    if (body.fixture !== undefined) {
      const fixture = body.fixture;
      if (!fixture || typeof fixture !== 'object' || typeof fixture.name !== 'string' || !Array.isArray(fixture.steps)) {
        throw new HttpError(422, 'fixture 必须有 name 和 steps');
      }
      loadFixtures()[fixture.name] = fixture;
    }
    if (body.delayMs !== undefined || body.reply !== undefined) {
      service.streamOptions = {
        delayMs: typeof body.delayMs === 'number' ? Math.max(0, body.delayMs) : 0,
        reply: typeof body.reply === 'string' ? body.reply : undefined,
      };
    }
    const script = optionalText(body, 'script');
    if (script !== undefined && !loadFixtures()[script]) throw new HttpError(422, `未知的脚本 ${script}`);
    const knobs = {};
    for (const [key, valid] of Object.entries(KNOB_CHECKS)) {
      if (body[key] === undefined) continue;
      if (!valid(body[key])) throw new HttpError(422, `${key} 的值无效`);
      knobs[key] = body[key];
    }
    const scripted = script !== undefined || Object.keys(knobs).length > 0 || body.stop_confirms !== undefined;
    if (scripted) {
      const times = typeof body.times === 'number' && body.times > 0 ? body.times : 1;
      controlsOf(state).push({ script, thread_id: optionalText(body, 'thread_id'), times, knobs, stop_confirms: body.stop_confirms !== false });
    }
    return { stream: service.streamOptions, next: controlsOf(state).map(({ script: s, thread_id, times, knobs: k, stop_confirms }) => ({ script: s ?? null, thread_id: thread_id ?? null, times, ...k, stop_confirms })) };
  });

  // Lets a held run of the thread go on.
  router.add('POST', '/__control/stream/release', ({ state, body }) => {
    const threadId = requireText(body, 'thread_id');
    const run = state.runs.get(threadId);
    if (!run) throw new HttpError(404, '该会话没有进行中的生成');
    run.release();
    return { ok: true };
  });
}

/**
 * Plays a fixture into a thread at once, as if a run had ended before the service started: the user entry, the
 * trace with its events, the reply, the run state and the artifacts. `after` overrides the fixture's own.
 */
export function seedRun(state, user, threadId, name, { prompt = `${SCRIPT_PREFIX}${name}`, after } = {}) {
  const fixtures = loadFixtures();
  const base = resolveFixture(fixtures, name);
  const fixture = after ? { ...base, after: { ...(base.after ?? {}), ...after } } : base;
  const thread = findThread(user, threadId);
  const ws = findWorkspace(user, thread.workspace_id);
  const traceId = newId('tr');
  const messageId = newId('msg');
  user.conversations.get(threadId).push({ role: 'user', id: messageId, content: prompt, trace_id: traceId, character_repair: false });
  const vars = { thread_id: threadId, message_id: messageId, session_name: thread.session_name, workspace_id: ws.workspace_id, workspace_path: thread.workspace_path, trace_id: traceId, operation_id: '', budget: 0 };
  const detail = { run: { ...newTraceRun(vars), started_at: nowIso(state) }, events: [], nodes: [], context: [], todos: [] };
  user.traces.get(threadId).unshift(detail);
  traceScriptsOf(state).set(traceId, fixture.name);
  const played = [];
  for (const action of renderActions(fixtures, fixture, vars, { run: structuredClone(detail.run), events: [] })) {
    if (action.kind === 'artifact') ws.files.set(action.rel, action.markdown);
    if (action.kind !== 'block' || !action.event || action.event.type === 'billing') continue;
    if (action.event.type === 'trace_event') record(detail, action.event.data);
    played.push(action.event);
  }
  const status = fixture.after?.run_state?.status ?? runStatusOf(detail.events);
  const job = { user, thread, ws, detail, op: null, fixture, messageId, repair: false };
  finishRun({ state }, job, { status, events: played });
  return detail.run.trace_id;
}
