import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseEvents, withService } from './client.mjs';
import { STAGE_BOOKS } from './lib/seeds.mjs';

const enc = encodeURIComponent;
const ENDPOINT = '/api/screenplay/generate/stream';

async function books(c) {
  const { workspaces } = (await c.get('/api/init')).json;
  return Object.fromEntries(Object.entries(STAGE_BOOKS).map(([key, title]) => [key, workspaces.find((w) => w.title === title).workspace_id]));
}

const outlineOf = async (c, ws) => (await c.get(`/api/workspaces/${enc(ws)}/outline`)).json;

async function run(c, ws, text, threadName = '对话') {
  const thread = (await c.post('/api/threads', { workspace_id: ws, session_name: threadName })).json;
  const res = await c.post(ENDPOINT, { thread_id: thread.thread_id, prompt: text, message_id: `m-${Math.random()}`, billing_protocol: 2, billing_budget: 5 });
  return { thread, events: parseEvents(res.text) };
}

test('stage calls, advance checks and writing modes', async (t) => {
  const svc = await withService(t);

  await t.test('the stages seed holds the four cases', async () => {
    await svc.reset('stages');
    const c = await svc.client().login();
    const ids = await books(c);
    const theme = await c.get(`/api/workspaces/${enc(ids.theme)}/bootstrap`);
    assert.deepEqual(theme.json.threads, []);
    assert.deepEqual(theme.json.outline.files, []);
    assert.deepEqual(theme.json.outline.pipeline, { kind: 'five', phase: 'theme', next_unit: '题材', awaiting: {}, ready: { ready: false, next: 'outline' } });
    const outline = await c.get(`/api/workspaces/${enc(ids.outline)}/bootstrap`);
    assert.equal(outline.json.threads.length, 1);
    assert.deepEqual(outline.json.outline.files.map((f) => f.rel), ['主题.md']);
    assert.equal(outline.json.outline.pipeline.phase, 'outline');
    assert.equal(outline.json.outline.pipeline.ready.ready, false);
    assert.equal((await outlineOf(c, ids.legacy)).kind, 'legacy');
    assert.equal((await outlineOf(c, ids.none)).pipeline, null);
    assert.deepEqual((await c.get(`/api/workspaces/${enc(ids.theme)}/writing/mode`)).json, { stage_modes: {}, auto_eligible: ['outline', 'volume', 'text'], batch_size: 5 });
  });

  await t.test('PUT writing/stage: the stage keys only, a five-stage book only, ready from the files', async () => {
    await svc.reset('stages');
    const c = await svc.client().login();
    const ids = await books(c);
    const cases = [
      [ids.outline, { stage: 'theme' }, 200, { kind: 'five', phase: 'theme', next_unit: '题材', awaiting: {}, ready: { ready: true, next: 'outline' } }],
      [ids.outline, { stage: 'volume' }, 200, { kind: 'five', phase: 'volume', next_unit: '第1卷卷纲', awaiting: {}, ready: { ready: false, next: 'chapter' } }],
      [ids.outline, { stage: 'image' }, 422, null],
      [ids.outline, {}, 422, null],
      [ids.legacy, { stage: 'outline' }, 409, null],
      [ids.none, { stage: 'outline' }, 409, null],
    ];
    for (const [ws, body, status, answer] of cases) {
      const res = await c.put(`/api/workspaces/${enc(ws)}/writing/stage`, body);
      assert.equal(res.status, status, JSON.stringify(body));
      if (answer) assert.deepEqual(res.json, answer);
      else assert.equal(typeof res.json.detail, 'string');
    }
    assert.equal((await outlineOf(c, ids.outline)).pipeline.phase, 'volume');
  });

  await t.test('writing modes: auto only where eligible, a batch size 1–100 only for the text stage', async () => {
    await svc.reset('stages');
    const c = await svc.client().login();
    const { theme } = await books(c);
    const path = `/api/workspaces/${enc(theme)}/writing/mode`;
    const cases = [
      [{ stage: 'outline', mode: 'auto' }, 200],
      [{ stage: 'theme', mode: 'auto' }, 422],
      [{ stage: 'theme', mode: 'interactive' }, 200],
      [{ stage: 'outline', mode: 'fast' }, 422],
      [{ stage: 'image', mode: 'interactive' }, 422],
      [{ stage: 'text', mode: 'auto', batch_size: 3 }, 200],
      [{ stage: 'text', mode: 'auto', batch_size: 0 }, 422],
      [{ stage: 'text', mode: 'auto', batch_size: 101 }, 422],
      [{ stage: 'text', mode: 'auto', batch_size: 2.5 }, 422],
      [{ stage: 'volume', mode: 'auto', batch_size: 3 }, 422],
    ];
    for (const [body, status] of cases) assert.equal((await c.put(path, body)).status, status, JSON.stringify(body));
    assert.deepEqual((await c.get(path)).json, {
      stage_modes: { outline: 'auto', theme: 'interactive', text: 'auto' },
      auto_eligible: ['outline', 'volume', 'text'],
      batch_size: 3,
    });

    const control = await svc.control.post('/__control/workspace', { workspace_id: theme, modes: { auto_eligible: ['text'], batch_size: 8 } });
    assert.equal(control.status, 200);
    assert.equal((await c.put(path, { stage: 'outline', mode: 'auto' })).status, 422);
    assert.equal((await c.get(path)).json.batch_size, 8);
    assert.equal((await svc.control.post('/__control/workspace', { workspace_id: theme, modes: { batch_size: 0 } })).status, 422);
  });

  await t.test('a run writes the stage artifact midway and ends ready for the next stage', async () => {
    await svc.reset('stages');
    const c = await svc.client().login();
    const { theme } = await books(c);
    const first = await run(c, theme, '写主题');
    const pipelines = first.events.filter((e) => e.type === 'pipeline').map((e) => e.data);
    assert.deepEqual(pipelines, [{ kind: 'five', phase: 'theme', next_unit: '总纲', awaiting: {}, ready: { ready: true, next: 'outline' } }]);
    assert.deepEqual((await outlineOf(c, theme)).files.map((f) => f.rel), ['主题.md']);

    // Numbered stages count on from the highest file; 正文 stays not ready.
    await svc.control.post('/__control/workspace', { workspace_id: theme, files: { '正文/第2章 雨夜.md': '# 第2章' } });
    assert.equal((await c.put(`/api/workspaces/${enc(theme)}/writing/stage`, { stage: 'text' })).json.next_unit, '第3章正文');
    const text = await run(c, theme, '写正文');
    const last = text.events.findLast((e) => e.type === 'pipeline').data;
    assert.equal(last.phase, 'text');
    assert.equal(last.ready.ready, false);
    assert.equal(last.next_unit, '第4章正文');
    assert.ok((await outlineOf(c, theme)).files.some((f) => f.rel === '正文/第3章.md'));
  });

  await t.test('the artifact is there for a content read while the run still streams', async () => {
    await svc.reset('stages');
    const c = await svc.client().login();
    const { theme } = await books(c);
    await svc.control.post('/__control/stream', { delayMs: 150 });
    const thread = (await c.post('/api/threads', { workspace_id: theme, session_name: '对话' })).json;
    const pending = c.post(ENDPOINT, { thread_id: thread.thread_id, prompt: '慢慢写主题', message_id: 'm-slow', billing_protocol: 2, billing_budget: 5 });
    let seen = false;
    for (let i = 0; i < 60 && !seen; i++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      seen = (await outlineOf(c, theme)).files.length > 0;
      if (seen) assert.equal((await outlineOf(c, theme)).pipeline.ready.ready, false);
    }
    assert.ok(seen, 'the file appeared during the run');
    await pending;
    assert.equal((await outlineOf(c, theme)).pipeline.ready.ready, true);
  });

  await t.test('advance needs this book\'s run waiting on a stage review, then moves on one stage', async () => {
    await svc.reset('stages');
    const c = await svc.client().login();
    const ids = await books(c);
    const { events } = await run(c, ids.theme, '#run:review-stage');
    const traceId = events.find((e) => e.type === 'trace_event').data.trace_id;
    const path = (ws) => `/api/workspaces/${enc(ws)}/writing/stage/advance`;
    const refused = [
      [ids.theme, { trace_id: 'tr-none' }],
      [ids.theme, { trace_id: traceId, review_id: 'rv-other' }],
      [ids.outline, { trace_id: traceId }],
      [ids.theme, {}],
    ];
    for (const [ws, body] of refused) assert.ok([409, 422].includes((await c.post(path(ws), body)).status), JSON.stringify(body));
    const passed = await c.post(path(ids.theme), { trace_id: traceId, review_id: 'rv-1' });
    assert.equal(passed.status, 200);
    assert.equal(passed.json.phase, 'outline');
    assert.deepEqual(passed.json.awaiting, {});
    // The review is closed: a second advance finds nothing waiting.
    assert.equal((await c.post(path(ids.theme), { trace_id: traceId })).status, 409);
  });

  await t.test('a scripted run\'s pipeline and artifact steps take effect at their step', async () => {
    await svc.reset('stages');
    const c = await svc.client().login();
    const { theme } = await books(c);
    await svc.control.post('/__control/stream', { script: 'stage-rows', hold_after: 'text-delta' });
    const thread = (await c.post('/api/threads', { workspace_id: theme, session_name: '对话' })).json;
    const pending = c.post(ENDPOINT, { thread_id: thread.thread_id, prompt: '定题材', message_id: 'm-held', billing_protocol: 2, billing_budget: 5 });
    let pipeline = null;
    for (let i = 0; i < 50 && pipeline?.ready?.ready !== true; i++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      pipeline = (await outlineOf(c, theme)).pipeline;
    }
    assert.equal(pipeline.ready.ready, true, 'the pipeline step applied before the run ended');
    await svc.control.post('/__control/stream/release', { thread_id: thread.thread_id });
    await pending;
  });
});
