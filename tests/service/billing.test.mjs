import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseEvents, withService } from './client.mjs';
import { runCost } from './lib/generate.mjs';

const enc = encodeURIComponent;

async function firstThread(c) {
  const ws = (await c.get('/api/init')).json.workspaces[0].workspace_id;
  return (await c.get(`/api/workspaces/${enc(ws)}/bootstrap`)).json.threads[0].thread_id;
}

const generate = (c, thread, extra = {}) =>
  c.post('/api/screenplay/generate/stream', { thread_id: thread, prompt: '写开头', message_id: 'msg-1', billing_protocol: 2, ...extra });

test('billing account and operations', async (t) => {
  const svc = await withService(t);

  await t.test('the account is valid for the front end: numeric balance, default budgets, lists', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const account = (await c.get('/api/me/billing')).json;
    assert.equal(account.balance, 100);
    assert.equal(account.total_balance, 100);
    assert.equal(account.enabled, true);
    assert.equal(account.default_budgets.default, 5);
    assert.deepEqual(account.operations, []);
    assert.equal(account.transactions[0].balance_after, 100);
  });

  await t.test('each final status moves the balance by its rule and books the ledger', async () => {
    const cases = [
      // status, consumed, charged, balance after, ledger types (newest first)
      ['completed', 3.5, 3.5, 96.5, ['creation_consume']],
      ['stopped', 1.25, 1.25, 98.75, ['creation_consume']],
      ['budget_exhausted', 2, 10, 90, ['creation_consume']],
      ['failed', 4, 0, 100, ['creation_refund', 'creation_consume']],
      ['completed', 0, 0, 100, []],
    ];
    for (const [status, consumed, charged, balance, types] of cases) {
      await svc.reset();
      const c = await svc.client().login();
      const op = (await svc.control.post('/__control/billing/operations', { budget: 10, request_id: 'm', consumed })).json;
      let account = (await c.get('/api/me/billing')).json;
      assert.deepEqual([account.balance, account.reserved, account.total_balance], [90, 10, 100], 'reserved while open');
      assert.equal(account.operations[0].status, 'reserved');

      await svc.control.post(`/__control/billing/operations/${enc(op.operation_id)}`, { status });
      account = (await c.get('/api/me/billing')).json;
      assert.deepEqual([account.balance, account.reserved, account.operations[0].charged], [balance, 0, charged], status);
      assert.deepEqual(account.transactions.slice(0, -1).map((tx) => tx.type), types, status);
      if (types.length) assert.equal(account.transactions[0].balance_after, balance);
    }
  });

  await t.test('an operation in processing settles as completed on the next account read', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const op = (await svc.control.post('/__control/billing/operations', { budget: 5, status: 'processing', consumed: 2 })).json;
    assert.equal(op.status, 'processing');
    assert.equal((await c.get(`/api/me/billing/operations/${enc(op.operation_id)}`)).json.status, 'processing');
    const account = (await c.get('/api/me/billing')).json;
    assert.equal(account.operations[0].status, 'completed');
    assert.equal(account.balance, 98);
  });

  await t.test('a settled operation cannot move again; an unknown one answers 404', async () => {
    await svc.reset();
    await svc.client().login();
    const op = (await svc.control.post('/__control/billing/operations', { budget: 5, status: 'completed', consumed: 1 })).json;
    assert.equal((await svc.control.post(`/__control/billing/operations/${enc(op.operation_id)}`, { status: 'failed' })).status, 409);
    const c = await svc.client().login();
    assert.equal((await c.get('/api/me/billing/operations/nope')).status, 404);
  });

  await t.test('the detail carries the saved result and the model calls', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const calls = [{ model: 'm', input_tokens: null, cached_tokens: null, output_tokens: null, usage_known: false, billable: true }];
    const op = (await svc.control.post('/__control/billing/operations', { budget: 5, calls, result: { content: '', markdown: '# 稿' }, missing_usage: 1 })).json;
    const detail = (await c.get(`/api/me/billing/operations/${enc(op.operation_id)}`)).json;
    assert.deepEqual(detail.calls, calls);
    assert.deepEqual(detail.result, { content: '', markdown: '# 稿' });
    assert.equal(detail.missing_usage, 1);
  });

  await t.test('only the newest 50 operations are listed', async () => {
    await svc.reset();
    const c = await svc.client().login();
    for (let i = 0; i < 51; i++) await svc.control.post('/__control/billing/operations', { budget: 1, request_id: `r${i}`, status: 'completed' });
    const { operations } = (await c.get('/api/me/billing')).json;
    assert.equal(operations.length, 50);
    assert.equal(operations[0].request_id, 'r50');
  });
});

test('generation stream and billing', async (t) => {
  const svc = await withService(t);

  await t.test('a run streams framed events, settles its budget and records conversation and trace', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const thread = await firstThread(c);
    const res = await generate(c, thread, { billing_budget: 5 });
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /text\/event-stream/);
    assert.ok(res.text.endsWith('\n\n'));
    const events = parseEvents(res.text);
    const types = events.map((e) => e.type);
    assert.equal(types[0], 'status');
    assert.equal(types.at(-1), 'final');
    for (const type of ['billing', 'trace_event', 'model_stream', 'trace_snapshot', 'pipeline']) assert.ok(types.includes(type), type);
    const reply = events.filter((e) => e.type === 'model_stream').map((e) => e.data.content).join('');
    const billing = events.filter((e) => e.type === 'billing').map((e) => e.data);
    assert.deepEqual(billing.map((b) => b.status), ['running', 'completed']);
    assert.equal(billing[0].request_id, 'msg-1');

    const account = (await c.get('/api/me/billing')).json;
    assert.equal(account.operations[0].operation_id, billing[0].operation_id);
    assert.equal(account.balance, Math.round((100 - billing[1].charged) * 100) / 100);
    const conversation = (await c.get(`/api/threads/${enc(thread)}/conversation`)).json;
    assert.deepEqual(conversation.map((e) => [e.role, e.content]), [['user', '写开头'], ['assistant', reply]]);
    const runs = (await c.get(`/api/threads/${enc(thread)}/traces`)).json;
    assert.equal(runs[0].status, 'completed');
    const detail = (await c.get(`/api/threads/${enc(thread)}/traces/${enc(runs[0].trace_id)}`)).json;
    assert.equal(detail.events[0].type, 'run_start');
    assert.deepEqual((await c.get(`/api/threads/${enc(thread)}/run-state`)).json, { trace_id: runs[0].trace_id, status: 'completed' });
  });

  await t.test('refuses a run whose budget the service cannot accept, with a code the engine recognises', async () => {
    const cases = [
      [{ billing_protocol: 1, billing_budget: 5 }, 426, 'billing_upgrade_required'],
      [{}, 400, 'budget_required'],
      [{ billing_budget: 1.234 }, 422, 'billing_invalid'],
      [{ billing_budget: 0 }, 422, 'billing_invalid'],
      [{ billing_budget: 100.01 }, 402, 'insufficient_credits'],
    ];
    await svc.reset();
    const c = await svc.client().login();
    const thread = await firstThread(c);
    for (const [extra, status, code] of cases) {
      const res = await generate(c, thread, extra);
      assert.equal(res.status, status, JSON.stringify(extra));
      assert.equal(res.json.detail.code, code);
    }
    assert.deepEqual((await c.get('/api/me/billing')).json.operations, [], 'no reservation left behind');
  });

  await t.test('a budget too small for the reply stops the run, charges the budget and reports it', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const events = parseEvents((await generate(c, await firstThread(c), { billing_budget: 0.6 })).text);
    const last = events.filter((e) => e.type === 'billing').at(-1).data;
    assert.deepEqual([last.status, last.charged], ['budget_exhausted', 0.6]);
    assert.ok(events.some((e) => e.type === 'credit_exhausted'));
    assert.ok(!events.some((e) => e.type === 'final'));
    assert.equal((await c.get('/api/me/billing')).json.balance, 99.4);
  });

  await t.test('with billing off a run needs no budget and leaves the account alone', async () => {
    await svc.reset('billing-off');
    const c = await svc.client().login();
    const events = parseEvents((await generate(c, await firstThread(c), { billing_budget: 999 })).text);
    assert.ok(!events.some((e) => e.type.startsWith('billing')));
    const account = (await c.get('/api/me/billing')).json;
    assert.deepEqual([account.enabled, account.balance, account.operations.length], [false, 100, 0]);
    await svc.control.post('/__control/billing', { enabled: true });
    assert.equal((await generate(c, await firstThread(c))).status, 400, 'billing switched back on needs a budget');
  });

  await t.test('with deferred settlement the run ends in processing and completes on the next read', async () => {
    await svc.reset();
    const c = await svc.client().login();
    await svc.control.post('/__control/billing', { settle: 'deferred' });
    const events = parseEvents((await generate(c, await firstThread(c), { billing_budget: 5 })).text);
    assert.equal(events.filter((e) => e.type === 'billing').at(-1).data.status, 'processing');
    const op = (await c.get('/api/me/billing')).json.operations[0];
    assert.equal(op.status, 'completed');
    assert.ok(op.charged > 0);
  });

  await t.test('stop cancels a run in progress, which charges only what it streamed', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const thread = await firstThread(c);
    // Long enough that the stop lands mid-run even on a loaded machine; the charge is checked against what streamed.
    const reply = '长'.repeat(400);
    await svc.control.post('/__control/stream', { delayMs: 100, reply });
    const body = { thread_id: thread, prompt: '写开头', message_id: 'msg-1', billing_protocol: 2, billing_budget: 5 };
    const running = c.stream('/api/screenplay/generate/stream', body);
    await running.until('model_stream');
    assert.equal((await c.get(`/api/threads/${enc(thread)}/run-state`)).json.status, 'running');
    const queued = c.stream('/api/screenplay/generate/stream', { ...body, prompt: 'x', message_id: 'm2', billing_budget: 1 });
    await queued.until('queued');
    assert.deepEqual((await c.post('/api/screenplay/stop', { thread_id: thread, trace_id: '' })).json, { task_cancelled: true });
    // The stop also cancels the request queued behind the run.
    assert.deepEqual(parseEvents(await queued.done).map((e) => e.data.status), ['queued', 'cancelled']);
    const events = parseEvents(await running.done);
    const streamed = events.filter((e) => e.type === 'model_stream').map((e) => e.data.content).join('');
    assert.ok(streamed.length > 0 && streamed.length < reply.length);
    const last = events.filter((e) => e.type === 'billing').at(-1).data;
    assert.equal(last.status, 'stopped');
    assert.equal(last.charged, runCost(streamed));
    assert.deepEqual((await c.post('/api/screenplay/stop', { thread_id: thread, trace_id: '' })).json, { task_cancelled: false });
    const conversation = (await c.get(`/api/threads/${enc(thread)}/conversation`)).json;
    assert.equal(conversation.at(-1).status, 'stopped');
  });

  await t.test('a user without an API key cannot start a run', async () => {
    await svc.reset('no-api-key');
    const c = await svc.client().login();
    assert.equal((await generate(c, await firstThread(c), { billing_budget: 5 })).status, 403);
  });
});
