import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { parseEvents, withService } from './client.mjs';
import { loadFixtures } from './lib/generate.mjs';
import { renderWhole } from './lib/script.mjs';

const enc = encodeURIComponent;
const ENDPOINT = '/api/screenplay/generate/stream';
const KNOWN = new Set(['billing', 'billing_error', 'billing_reconcile', 'model_stream', 'reasoning_stream', 'row', 'trace_event', 'trace_snapshot', 'model_output', 'status', 'tool_call', 'tool_output', 'tool_error', 'final', 'credit_exhausted', 'pipeline', 'auto_answer', 'interrupt']);

/** The faults of a stream text: blocks that do not end in a blank line, odd lines, data that is not JSON, unknown types. */
function lint(text) {
  const faults = [];
  if (text && !text.endsWith('\n\n')) faults.push('the text does not end with a blank line');
  for (const block of text.split('\n\n').slice(0, -1)) {
    const lines = block.split('\n');
    if (lines.every((l) => l.startsWith(': '))) continue;
    if (lines.length !== 2 || !lines[0].startsWith('event: ') || !lines[1].startsWith('data: ')) {
      faults.push(`not an "event: " and a "data: " line: ${JSON.stringify(block.slice(0, 80))}`);
      continue;
    }
    if (!KNOWN.has(lines[0].slice(7))) faults.push(`unknown type ${lines[0]}`);
    try {
      JSON.parse(lines[1].slice(6));
    } catch {
      faults.push(`data is not JSON: ${lines[1].slice(0, 80)}`);
    }
  }
  return faults;
}

async function firstThread(c) {
  const ws = (await c.get('/api/init')).json.workspaces[0].workspace_id;
  return (await c.get(`/api/workspaces/${enc(ws)}/bootstrap`)).json.threads[0].thread_id;
}

/** A generation request read as it arrives: the raw pieces, the text so far, and waits on it. */
function openStream(svc, c, body) {
  const cookie = [...c.jar].map(([name, v]) => `${name}=${v.value}`).join('; ');
  const payload = JSON.stringify(body);
  const stream = { status: 0, pieces: [], text: '', ended: false, error: null };
  const decoder = new TextDecoder();
  const waiters = new Set();
  const poke = () => waiters.forEach((w) => w());
  const req = http.request(svc.url + ENDPOINT, { method: 'POST', headers: { 'content-type': 'application/json', cookie, 'content-length': Buffer.byteLength(payload) } }, (res) => {
    stream.status = res.statusCode;
    res.on('data', (piece) => {
      stream.pieces.push(piece);
      stream.text += decoder.decode(piece, { stream: true });
      poke();
    });
    res.on('end', () => ((stream.ended = true), poke()));
    res.on('error', (error) => ((stream.error = error), (stream.ended = true), poke()));
  });
  req.on('error', (error) => ((stream.error = error), (stream.ended = true), poke()));
  req.end(payload);
  stream.events = () => parseEvents(stream.text);
  stream.until = (check, what = 'the stream to reach a state', ms = 10_000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}: ${stream.text.slice(-300)}`)), ms);
      const look = () => {
        if (!check(stream)) return;
        clearTimeout(timer);
        waiters.delete(look);
        resolve(stream);
      };
      waiters.add(look);
      look();
    });
  stream.done = () => stream.until((s) => s.ended, 'the end of the stream');
  return stream;
}

const types = (events) => events.map((e) => (e.type === 'status' ? `status:${e.data.status}` : e.type));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(check, what, ms = 10_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

test('every streaming fixture but the malformed one renders to well-formed blocks of known types', () => {
  const fixtures = loadFixtures();
  const names = Object.keys(fixtures).filter((n) => n !== 'malformed' && !fixtures[n].http && n !== 'long-20k');
  assert.ok(names.length >= 18, names.join());
  for (const name of names) assert.deepEqual(lint(renderWhole(fixtures, name).text), [], name);
  // The big one is checked too, but only once and by its event count.
  const long = renderWhole(fixtures, 'long-20k');
  assert.deepEqual(lint(long.text), []);
  assert.equal(long.actions.filter((a) => a.event).length, 20_000);
  assert.deepEqual(lint(renderWhole(fixtures, 'malformed').text).length > 0, true);
});

test('scripted runs', async (t) => {
  const svc = await withService(t);
  const begin = async (seed = 'billing-off') => {
    await svc.reset(seed);
    const c = await svc.client().login();
    return { c, thread: await firstThread(c) };
  };
  const conversation = async (c, thread) => (await c.get(`/api/threads/${enc(thread)}/conversation`)).json;
  const runState = async (c, thread) => (await c.get(`/api/threads/${enc(thread)}/run-state`)).json;

  await t.test('a split inside a three-byte character reaches the wire as asked', async () => {
    const { c, thread } = await begin();
    const stream = await openStream(svc, c, { thread_id: thread, prompt: '#run:stage-rows', message_id: 'u-1', billing_protocol: 2 }).done();
    const whole = Buffer.concat(stream.pieces);
    const block = Buffer.from('event: row\ndata: {"op":"delta","id":"x-1","text":"故事1从');
    const start = whole.indexOf(block);
    assert.ok(start > 0);
    const boundaries = new Set();
    let at = 0;
    for (const piece of stream.pieces) boundaries.add((at += piece.length));
    assert.ok(boundaries.has(start + 51) && boundaries.has(start + 52), `no cut inside 故 at ${start + 51}`);
    assert.deepEqual(types(stream.events()).slice(0, 4), ['status:started', 'trace_event', 'trace_event', 'row']);
    assert.equal(stream.events().at(-1).type, 'final');
  });

  await t.test('the service records the run: user entry by message id, trace, run state, reply, artifact and pipeline', async () => {
    const { c, thread } = await begin('default');
    const stream = await openStream(svc, c, { thread_id: thread, prompt: '#run:stage-rows', message_id: 'u-main', billing_protocol: 2, billing_budget: 5 }).done();
    const events = stream.events();
    const billing = events.filter((e) => e.type === 'billing').map((e) => e.data);
    assert.deepEqual(billing.map((b) => b.status), ['reserved', 'running', 'completed']);
    assert.equal(billing[0].request_id, 'u-main');
    assert.equal(billing.at(-1).charged, 1.5);
    const account = (await c.get('/api/me/billing')).json;
    assert.equal(account.balance, 98.5);
    const entries = await conversation(c, thread);
    assert.deepEqual(entries.at(-2), { role: 'user', id: 'u-main', content: '#run:stage-rows', trace_id: billing[0].trace_id, character_repair: false });
    assert.equal(entries.at(-1).status, 'completed');
    assert.match(entries.at(-1).content, /^故事1从雨夜开始，故事2/);
    const traceId = billing[0].trace_id;
    assert.deepEqual(await runState(c, thread), { trace_id: traceId, status: 'completed' });
    const detail = (await c.get(`/api/threads/${enc(thread)}/traces/${enc(traceId)}`)).json;
    const sent = events.filter((e) => e.type === 'trace_event').map((e) => e.data);
    assert.deepEqual(detail.events, sent);
    assert.equal(detail.nodes.length, 2);
    const ws = (await c.get('/api/init')).json.workspaces[0].workspace_id;
    const outline = (await c.get(`/api/workspaces/${enc(ws)}/outline`)).json;
    assert.equal(outline.pipeline.ready.ready, true);
    assert.ok(outline.files.some((f) => f.rel === '主题.md' && f.markdown.includes('七天')));
  });

  await t.test('an exhausted budget charges what the script says and moves the balance by it', async () => {
    const { c, thread } = await begin('default');
    const events = (await openStream(svc, c, { thread_id: thread, prompt: '#run:credit-exhausted', message_id: 'u-1', billing_protocol: 2, billing_budget: 5 }).done()).events();
    assert.deepEqual(events.filter((e) => e.type === 'billing').map((e) => [e.data.status, e.data.charged]), [['reserved', 0], ['budget_exhausted', 3]]);
    assert.equal((await c.get('/api/me/billing')).json.balance, 97);
    assert.equal((await runState(c, thread)).status, 'stopped');
  });

  await t.test('a second request on a busy thread is queued, kept alive and started; a held run reads running until released', async () => {
    const { c, thread } = await begin();
    await svc.control.post('/__control/stream', { keepalive_ms: 40, times: 2 });
    const first = openStream(svc, c, { thread_id: thread, prompt: '#run:held-stage', message_id: 'u-1', billing_protocol: 2 });
    await first.until((s) => s.text.includes('"text":"故事1'), 'the first text delta');
    const second = openStream(svc, c, { thread_id: thread, prompt: '#run:stage-rows', message_id: 'u-2', billing_protocol: 2 });
    await second.until((s) => s.text.split(': keep-alive').length > 2, 'keep-alives of the queued request');
    assert.deepEqual(types(second.events()), ['status:queued']);
    await first.until((s) => s.text.split(': keep-alive').length > 2, 'keep-alives of the held run');
    assert.equal((await runState(c, thread)).status, 'running');
    assert.equal((await svc.control.post('/__control/stream/release', { thread_id: thread })).status, 200);
    await first.done();
    assert.equal(first.events().at(-1).type, 'final');
    await second.done();
    assert.deepEqual(types(second.events()).slice(0, 2), ['status:queued', 'status:started']);
    assert.equal(second.events().at(-1).type, 'final');
    assert.deepEqual((await conversation(c, thread)).map((e) => `${e.role}:${e.id}`).slice(-4), ['user:u-1', 'user:u-2', 'assistant:u-1', 'assistant:u-2']);
  });

  await t.test('a confirmed stop ends the stream with run_cancelled and a stopped operation, no final', async () => {
    const { c, thread } = await begin('default');
    const run = openStream(svc, c, { thread_id: thread, prompt: '#run:held-stage', message_id: 'u-stop', billing_protocol: 2, billing_budget: 5 });
    await run.until((s) => s.text.includes('"text":"故事1'), 'the hold');
    assert.deepEqual((await c.post('/api/screenplay/stop', { thread_id: thread, trace_id: '' })).json, { task_cancelled: true });
    const events = (await run.done()).events();
    assert.ok(!events.some((e) => e.type === 'final'));
    assert.equal(events.at(-2).data.type, 'run_cancelled');
    assert.equal(events.at(-1).data.status, 'stopped');
    assert.equal((await runState(c, thread)).status, 'stopped');
    assert.equal((await conversation(c, thread)).at(-1).status, 'stopped');
  });

  await t.test('an unconfirmed stop answers task_cancelled false and the run goes on', async () => {
    const { c, thread } = await begin();
    await svc.control.post('/__control/stream', { script: 'held-stage', stop_confirms: false });
    const run = openStream(svc, c, { thread_id: thread, prompt: '继续', message_id: 'u-1', billing_protocol: 2 });
    await run.until((s) => s.text.includes('"text":"故事1'), 'the hold');
    assert.deepEqual((await c.post('/api/screenplay/stop', { thread_id: thread, trace_id: '' })).json, { task_cancelled: false });
    await svc.control.post('/__control/stream/release', { thread_id: thread });
    assert.equal((await run.done()).events().at(-1).type, 'final');
  });

  await t.test('after a cut the task goes on: a completed run state and assistant entry', async () => {
    for (const name of ['clean-close', 'abrupt-close']) {
      const { c, thread } = await begin();
      const run = await openStream(svc, c, { thread_id: thread, prompt: `#run:${name}`, message_id: 'u-1', billing_protocol: 2 }).done();
      assert.ok(!run.events().some((e) => e.type === 'final'), name);
      assert.equal(run.error !== null, name === 'abrupt-close', `${name}: ${run.error}`);
      const state = await until(async () => {
        const s = await runState(c, thread);
        return s.status === 'running' ? null : s;
      }, 'the run to end');
      assert.equal(state.status, 'completed', name);
      const reply = (await conversation(c, thread)).at(-1);
      assert.equal(reply.status, 'completed');
      assert.equal(reply.content.split('，').length, 41, name);
    }
  });

  await t.test('a hold after the cut keeps the task and its operation running until released', async () => {
    const { c, thread } = await begin('default');
    await svc.control.post('/__control/stream', { script: 'stage-rows', cut_after: 'text-delta', cut: 'destroy', hold_after: 'text-end' });
    const run = await openStream(svc, c, { thread_id: thread, prompt: '写', message_id: 'u-held', billing_protocol: 2, billing_budget: 5 }).done();
    assert.ok(run.error !== null && !run.events().some((e) => e.type === 'final'));
    const operation = async () => (await c.get('/api/me/billing')).json.operations.find((op) => op.request_id === 'u-held');
    await sleep(100);
    assert.equal((await runState(c, thread)).status, 'running');
    assert.equal((await operation()).status, 'running');
    assert.equal((await svc.control.post('/__control/stream/release', { thread_id: thread })).status, 200);
    await until(async () => (await operation()).status === 'completed', 'the operation to settle');
    const reply = (await conversation(c, thread)).at(-1);
    assert.equal(reply.status, 'completed');
    assert.equal(reply.content.split('，').length, 41);
  });

  await t.test('an answer with the trace id resumes the same trace', async () => {
    const { c, thread } = await begin();
    const asked = (await openStream(svc, c, { thread_id: thread, prompt: '#run:interview-choice', message_id: 'u-1', billing_protocol: 2 }).done()).events();
    const traceId = asked.find((e) => e.type === 'trace_event').data.trace_id;
    const state = await runState(c, thread);
    assert.equal(state.status, 'awaiting_input');
    assert.equal(state.awaiting.question, '主角的性别？');
    assert.deepEqual(state.awaiting.options.map((o) => o.label), ['男', '女']);
    const answered = (await openStream(svc, c, { thread_id: thread, resume: '男', trace_id: traceId, message_id: 'u-2', billing_protocol: 2 }).done()).events();
    const resumedTrace = answered.filter((e) => e.type === 'trace_event').map((e) => e.data);
    assert.ok(resumedTrace.every((e) => e.trace_id === traceId));
    assert.equal(resumedTrace[0].sequence, asked.filter((e) => e.type === 'trace_event').length + 1);
    assert.equal(answered.at(-1).type, 'final');
    const runs = (await c.get(`/api/threads/${enc(thread)}/traces`)).json;
    assert.deepEqual(runs.map((r) => [r.trace_id, r.status]), [[traceId, 'completed']]);
    assert.deepEqual(await runState(c, thread), { trace_id: traceId, status: 'completed' });
  });

  await t.test('refusals come before any byte and record nothing', async () => {
    const { c, thread } = await begin('default');
    const body = { thread_id: thread, prompt: '写', message_id: 'u-x', billing_protocol: 2, billing_budget: 5 };
    const cases = [
      [{ billing_protocol: 1 }, 426, 'billing_upgrade_required'],
      [{ billing_budget: undefined }, 400, 'budget_required'],
      [{ billing_budget: 1000 }, 402, 'insufficient_credits'],
      [{ prompt: '#run:http-402' }, 402, 'insufficient_credits'],
      [{ prompt: '#run:http-426' }, 426, 'billing_upgrade_required'],
    ];
    for (const [change, status, code] of cases) {
      const res = await c.post(ENDPOINT, { ...body, ...change });
      assert.equal(res.status, status, JSON.stringify(change));
      assert.equal(res.json.detail.code, code);
    }
    assert.deepEqual(await conversation(c, thread), []);
    assert.deepEqual((await c.get('/api/me/billing')).json.operations, []);
    assert.equal((await c.post(ENDPOINT, { ...body, prompt: '#run:no-such-run' })).status, 422);
  });
});

test('the engine seed: a restored thread whose reply lacks a status, a waiting question, two finished runs', async (t) => {
  const svc = await withService(t);
  await svc.reset('engine');
  const c = await svc.client().login();
  const ws = (await c.get('/api/init')).json.workspaces[0].workspace_id;
  const threads = (await c.get(`/api/workspaces/${enc(ws)}/bootstrap`)).json.threads;
  assert.deepEqual(threads.map((th) => th.session_name), ['断线的对话', '等待回答', '两次运行']);
  const read = async (th) => ({
    entries: (await c.get(`/api/threads/${enc(th.thread_id)}/conversation`)).json,
    state: (await c.get(`/api/threads/${enc(th.thread_id)}/run-state`)).json,
    runs: (await c.get(`/api/threads/${enc(th.thread_id)}/traces`)).json,
  });
  const [cut, waiting, twice] = await Promise.all(threads.map(read));
  assert.equal(cut.entries.at(-1).status, undefined);
  assert.equal(cut.state.status, 'completed');
  assert.equal(cut.state.trace_id, cut.entries.at(-1).trace_id);
  assert.equal(waiting.state.status, 'awaiting_input');
  assert.equal(waiting.state.awaiting.question, '主角的性别？');
  assert.deepEqual(twice.entries.map((e) => e.status ?? null), [null, 'completed', null, 'completed']);
  assert.equal(twice.runs.length, 2);
});

test("the demo seed: a new thread's first prompt streams rows and asks a choice; the answer completes it; later prompts, and books past their theme, are plain", async (t) => {
  const svc = await withService(t);
  const { users } = await svc.reset('demo');
  const c = await svc.client().login(users[0].username, users[0].password);
  const ws = (await c.get('/api/init')).json.workspaces.find((w) => w.title === '示例作品').workspace_id;
  const thread = (await c.post('/api/threads', { workspace_id: ws, session_name: '新的对话' })).json.thread_id;
  const first = await openStream(svc, c, { thread_id: thread, prompt: '写一个失忆编剧的故事', message_id: 'u-1', billing_protocol: 2, billing_budget: 5 }).done();
  const events = first.events();
  assert.ok(events.some((e) => e.type === 'row' && e.data.kind === 'subagent'), 'the reply has its subagent row');
  const asked = events.find((e) => e.type === 'interrupt').data;
  assert.deepEqual([asked.question, asked.options.map((o) => o.label)], ['主角的性别？', ['男', '女']]);
  const traceId = events.find((e) => e.type === 'billing').data.trace_id;
  const answer = await openStream(svc, c, { thread_id: thread, resume: '女', trace_id: traceId, message_id: 'u-2', billing_protocol: 2, billing_budget: 5 }).done();
  assert.equal(answer.events().at(-1).type, 'final');
  assert.equal((await c.get(`/api/threads/${enc(thread)}/run-state`)).json.status, 'completed');
  const later = await openStream(svc, c, { thread_id: thread, prompt: '再来', message_id: 'u-3', billing_protocol: 2, billing_budget: 5 }).done();
  assert.ok(!later.events().some((e) => e.type === 'interrupt'));
  // A book past its theme is not sent back to it: the first prompt of its new thread is a plain run.
  const further = (await c.get('/api/init')).json.workspaces[0];
  const outline = async () => (await c.get(`/api/workspaces/${enc(further.workspace_id)}/outline`)).json.pipeline;
  const phase = (await outline()).phase;
  assert.equal(phase, 'text');
  const fresh = (await c.post('/api/threads', { workspace_id: further.workspace_id, session_name: '新的对话' })).json.thread_id;
  const plain = await openStream(svc, c, { thread_id: fresh, prompt: '继续写', message_id: 'u-4', billing_protocol: 2, billing_budget: 5 }).done();
  assert.ok(!plain.events().some((e) => e.type === 'interrupt'));
  assert.equal((await outline()).phase, phase);
});
