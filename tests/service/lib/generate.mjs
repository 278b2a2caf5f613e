// A small but real generation run: a server-sent event stream that streams a reply, records a trace and
// a conversation, and reserves and settles a billing operation. Later work extends the event set.
import { HttpError, Stream, optionalText, requireObject, requireText } from './http.mjs';
import { newId, nowIso } from './state.mjs';
import { findThread, findWorkspace } from './workspaces.mjs';
import { checkBudget, finishOperation, openOperation, round2, transition } from './billing.mjs';

const ENDPOINT = '/api/screenplay/generate/stream';
const KEEP_ALIVE_MS = 15_000;

export const sseBlock = (type, data) => `event: ${type}\ndata: ${JSON.stringify(data)}\n\n`;

// Credits a reply costs: a base per run plus its length.
export const runCost = (reply) => round2(0.5 + [...reply].length * 0.01);

function defaultReply(text) {
  return `收到：${text}\n\n这是测试服务生成的回复。`;
}

function chunks(text, size = 8) {
  const chars = [...text];
  const out = [];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
  return out;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function startRun(state, user, body) {
  requireObject(body);
  const thread = findThread(user, requireText(body, 'thread_id'));
  const ws = findWorkspace(user, thread.workspace_id);
  const prompt = optionalText(body, 'prompt');
  const resume = optionalText(body, 'resume');
  const text = (prompt ?? resume ?? '').trim();
  if (!text) throw new HttpError(422, '缺少 prompt 或 resume');
  const messageId = requireText(body, 'message_id');
  if (!user.has_api_key) throw new HttpError(403, '账户未配置 API Key');
  if (state.runs.has(thread.thread_id)) throw new HttpError(409, '该会话已有生成在进行');

  const account = user.billing;
  if (account.enabled) checkBudget(account, body.billing_protocol, body.billing_budget);
  const traceId = newId('tr');
  const op = account.enabled
    ? openOperation(state, user, { budget: body.billing_budget, request_id: messageId, thread_id: thread.thread_id, trace_id: traceId })
    : null;

  const repair = body.character_repair === true;
  user.conversations.get(thread.thread_id).push({ role: 'user', id: messageId, content: text, trace_id: traceId, character_repair: repair });
  const startedAt = nowIso(state);
  const detail = {
    run: {
      trace_id: traceId,
      status: 'running',
      workspace_id: ws.workspace_id,
      thread_id: thread.thread_id,
      session_name: thread.session_name,
      workspace_path: thread.workspace_path,
      endpoint: ENDPOINT,
      started_at: startedAt,
      ended_at: null,
      duration_ms: null,
      event_count: 0,
      path: `traces/${traceId}.jsonl`,
      error: null,
    },
    events: [],
    nodes: [],
    context: [],
    todos: [],
  };
  user.traces.get(thread.thread_id).unshift(detail);
  const run = { traceId, cancelled: false, cancel: () => (run.cancelled = true) };
  state.runs.set(thread.thread_id, run);
  return { thread, ws, text, messageId, repair, op, detail, run };
}

function traceEvent(state, detail, type, extra = {}) {
  const event = {
    event_id: `${detail.run.trace_id}-${detail.events.length + 1}`,
    sequence: detail.events.length + 1,
    type,
    trace_id: detail.run.trace_id,
    timestamp: nowIso(state),
    agent_name: 'main',
    ...extra,
  };
  detail.events.push(event);
  detail.run.event_count = detail.events.length;
  return event;
}

async function runStream(service, user, job, res) {
  const { state } = service;
  const { thread, ws, text, messageId, repair, op, detail, run } = job;
  const pace = service.streamOptions;
  const reply = pace.reply ?? defaultReply(text);
  const write = (chunk) => {
    if (!res.writableEnded && !res.destroyed) res.write(chunk);
  };
  const send = async (type, data) => {
    if (pace.delayMs > 0) await sleep(pace.delayMs);
    write(sseBlock(type, data));
  };
  const keepAlive = setInterval(() => write(': keep-alive\n\n'), KEEP_ALIVE_MS);

  res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-store' });
  let streamed = '';
  let status = 'completed';
  try {
    await send('status', { status: 'started' });
    if (op) {
      transition(state, user, op, 'running');
      await send('billing', billingData(op));
    }
    await send('trace_event', traceEvent(state, detail, 'run_start', {
      status: 'running',
      input: { thread_id: thread.thread_id, workspace_id: ws.workspace_id, session_name: thread.session_name, workspace_path: thread.workspace_path, endpoint: ENDPOINT },
    }));
    await send('trace_event', traceEvent(state, detail, 'llm_start', { model_name: 'writer-large' }));
    const cost = runCost(reply);
    for (const fragment of chunks(reply)) {
      if (run.cancelled) {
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
    await send('trace_event', traceEvent(state, detail, 'llm_end', { model_name: 'writer-large', usage: { input_tokens: [...text].length * 2, output_tokens: tokens, total_tokens: tokens + [...text].length * 2 } }));
    const runEnd = status === 'completed' ? 'run_end' : 'run_cancelled';
    await send('trace_event', traceEvent(state, detail, runEnd, { status: status === 'completed' ? 'completed' : 'interrupted' }));
    if (op) {
      op.calls = [{ model: 'writer-large', input_tokens: [...text].length * 2, cached_tokens: 0, output_tokens: tokens, usage_known: true, billable: true }];
      op.result = { content: streamed };
      const consumed = status === 'completed' ? cost : Math.min(runCost(streamed), op.budget);
      finishOperation(state, user, op, status, consumed);
      await send('billing', billingData(op));
      if (status === 'budget_exhausted') await send('credit_exhausted', { message: '本次预算已用尽' });
    }
    closeTrace(state, detail, status === 'completed' ? 'completed' : 'interrupted');
    await send('trace_snapshot', detail);
    await send('pipeline', ws.pipeline);
    if (status === 'completed') {
      await send('final', { thread_id: thread.thread_id, session_name: thread.session_name, workspace_path: thread.workspace_path });
    }
  } catch (error) {
    status = 'failed';
    closeTrace(state, detail, 'failed', String(error?.message ?? error));
    if (op && op.status !== 'failed') transition(state, user, op, 'failed');
    write(sseBlock('billing_error', {}));
  } finally {
    clearInterval(keepAlive);
    if (state.runs.get(thread.thread_id) === run) state.runs.delete(thread.thread_id);
    const conversation = user.conversations.get(thread.thread_id);
    conversation?.push({ role: 'assistant', id: messageId, content: streamed, trace_id: detail.run.trace_id, character_repair: repair, status: status === 'budget_exhausted' ? 'stopped' : status });
    thread.updated_at = nowIso(state);
    if (!res.writableEnded) res.end();
  }
}

// The stream's billing event carries the operation's record, not its detail or bookkeeping.
const billingData = (op) => Object.fromEntries(Object.entries(op).filter(([key]) => !['calls', 'result', 'pending'].includes(key)));

function closeTrace(state, detail, status, error = null) {
  const ended = state.clock();
  detail.run.status = status;
  detail.run.ended_at = ended.toISOString();
  detail.run.duration_ms = ended.getTime() - Date.parse(detail.run.started_at);
  detail.run.error = error;
}

export function register(router, service) {
  router.add('POST', ENDPOINT, ({ state, user, body }) => {
    const job = startRun(state, user, body);
    return new Stream((res) => runStream(service, user, job, res));
  });

  router.add('POST', '/api/screenplay/stop', ({ state, user, body }) => {
    findThread(user, requireText(body, 'thread_id'));
    const traceId = optionalText(body, 'trace_id') ?? '';
    const run = state.runs.get(body.thread_id);
    if (!run || (traceId && traceId !== run.traceId)) return { task_cancelled: false };
    run.cancel();
    return { task_cancelled: true };
  });

  router.add('POST', '/api/screenplay/regenerate', ({ body }) => {
    requireText(body, 'trace_id');
    return { ok: true };
  });

  // Pace and content of the next streams, so tests can watch a run in progress or stop it.
  router.add('POST', '/__control/stream', ({ body }) => {
    requireObject(body);
    service.streamOptions = {
      delayMs: typeof body.delayMs === 'number' ? Math.max(0, body.delayMs) : 0,
      reply: typeof body.reply === 'string' ? body.reply : undefined,
    };
    return service.streamOptions;
  });
}
