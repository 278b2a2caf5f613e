import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withService } from './client.mjs';

const enc = encodeURIComponent;

test('workspaces and threads', async (t) => {
  const svc = await withService(t);

  await t.test('a created workspace comes first in init and deleting it removes it and its threads', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const created = await c.post('/api/workspaces', { title: '  新书  ' });
    assert.equal(created.status, 200);
    assert.equal(created.json.title, '新书');
    const { workspaces } = (await c.get('/api/init')).json;
    assert.deepEqual(workspaces[0], created.json);
    assert.equal(workspaces.length, 2);

    const ws = created.json.workspace_id;
    const thread = (await c.post('/api/threads', { workspace_id: ws, session_name: '构思' })).json;
    const del = await c.del(`/api/workspaces/${enc(ws)}`);
    assert.equal(del.status, 200);
    assert.deepEqual(del.json, { ok: true });
    assert.equal((await c.get('/api/init')).json.workspaces.length, 1);
    assert.equal((await c.get(`/api/workspaces/${enc(ws)}/bootstrap`)).status, 404);
    assert.equal((await c.get(`/api/threads/${enc(thread.thread_id)}/conversation`)).status, 404);
  });

  await t.test('a blank title is refused with a detail', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const res = await c.post('/api/workspaces', { title: '   ' });
    assert.equal(res.status, 422);
    assert.ok(res.json.detail);
  });

  await t.test('threads: create, rename and delete show in the bootstrap record', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const ws = (await c.get('/api/init')).json.workspaces[0].workspace_id;
    const boot = (await c.get(`/api/workspaces/${enc(ws)}/bootstrap`)).json;
    assert.equal(boot.threads.length, 1);
    for (const key of ['storyline', 'worldview', 'characters', 'objects', 'outline']) assert.ok(boot[key], key);
    assert.equal(boot.outline.files[0].rel, '主题.md');

    const made = (await c.post('/api/threads', { workspace_id: ws, session_name: '第二次' })).json;
    assert.equal(made.workspace_id, ws);
    assert.ok(made.workspace_path && made.created_at && made.updated_at);
    const renamed = await c.patch(`/api/threads/${enc(made.thread_id)}`, { session_name: '改名了' });
    assert.equal(renamed.json.session_name, '改名了');
    let threads = (await c.get(`/api/workspaces/${enc(ws)}/bootstrap`)).json.threads;
    assert.deepEqual(threads.map((th) => th.session_name).sort(), ['改名了', '第一次对话']);

    assert.deepEqual((await c.del(`/api/threads/${enc(made.thread_id)}`)).json, { ok: true });
    threads = (await c.get(`/api/workspaces/${enc(ws)}/bootstrap`)).json.threads;
    assert.deepEqual(threads.map((th) => th.thread_id), [boot.threads[0].thread_id]);
    assert.equal((await c.post('/api/threads', { workspace_id: 'missing', session_name: 'x' })).status, 404);
  });

  await t.test("another user's workspace and thread answer 404", async () => {
    await svc.reset();
    const owner = await svc.client().login();
    const ws = (await owner.get('/api/init')).json.workspaces[0].workspace_id;
    const thread = (await owner.get(`/api/workspaces/${enc(ws)}/bootstrap`)).json.threads[0].thread_id;
    await svc.control.post('/__control/invitations', { code: 'SECOND' });
    const intruder = svc.client();
    await intruder.post('/api/auth/register', { code: 'SECOND', username: 'intruder', password: 'secret1' });
    for (const [method, path] of [
      ['GET', `/api/workspaces/${enc(ws)}/bootstrap`],
      ['DELETE', `/api/workspaces/${enc(ws)}`],
      ['DELETE', `/api/threads/${enc(thread)}`],
    ]) {
      assert.equal((await intruder.call(method, path)).status, 404, `${method} ${path}`);
    }
    assert.equal((await owner.get(`/api/workspaces/${enc(ws)}/bootstrap`)).status, 200);
  });

  await t.test('ids are percent-decoded from one path segment; an unencoded id does not reach it', async () => {
    await svc.reset('odd-ids');
    const c = await svc.client().login();
    const [{ workspace_id: ws }] = (await c.get('/api/init')).json.workspaces;
    assert.equal(ws, 'ws/../a b?c#d%e 作品');
    const boot = await c.get(`/api/workspaces/${enc(ws)}/bootstrap`);
    assert.equal(boot.status, 200);
    const thread = boot.json.threads[0].thread_id;
    assert.equal((await c.get(`/api/threads/${enc(thread)}/conversation`)).status, 200);
    assert.equal((await c.get(`/api/threads/${thread}/conversation`)).status, 404);
    const op = (await c.get('/api/me/billing')).json.operations[0].operation_id;
    assert.equal((await c.get(`/api/me/billing/operations/${enc(op)}`)).json.operation_id, op);
    assert.equal((await c.get('/api/workspaces/%E0%A4%A/bootstrap')).status, 400);
  });
  await t.test('the shelf: seven books, the first with every sidebar case and two threads at distinct times', async () => {
    await svc.reset('shelf');
    const c = await svc.client().login();
    const books = (await c.get('/api/init')).json.workspaces;
    assert.equal(books.length, 7);
    const [first, second] = await Promise.all(books.slice(0, 2).map(async (b) => (await c.get(`/api/workspaces/${enc(b.workspace_id)}/bootstrap`)).json));
    assert.ok(first.outline.files.some((f) => f.rel === '正文/卷一/第1章.md'));
    assert.equal(first.outline.files.length, 14);
    assert.equal(first.threads.length, 2);
    assert.notEqual(first.threads[0].updated_at, first.threads[1].updated_at);
    assert.ok(first.threads[0].updated_at > first.threads[1].updated_at, 'newest first');
    assert.deepEqual(second.outline.files.map((f) => f.rel), ['主题.md']);
    assert.equal(second.threads.length, 1);
  });

  await t.test('a new book names its next unit in words', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const made = (await c.post('/api/workspaces', { title: '新书' })).json;
    const outline = (await c.get(`/api/workspaces/${enc(made.workspace_id)}/outline`)).json;
    assert.equal(outline.pipeline.next_unit, '题材');
  });

  await t.test('the workspace control sets and removes files and replaces the pipeline', async () => {
    await svc.reset();
    const c = await svc.client().login();
    const ws = (await c.get('/api/init')).json.workspaces[0].workspace_id;
    const pipeline = { kind: 'five', phase: 'outline', next_unit: '总纲' };
    const res = await svc.control.post('/__control/workspace', { workspace_id: ws, files: { '文风.md': '# 文风', '主题.md': null }, pipeline });
    assert.equal(res.status, 200);
    const outline = (await c.get(`/api/workspaces/${enc(ws)}/outline`)).json;
    assert.deepEqual(outline.files, [{ rel: '文风.md', markdown: '# 文风' }]);
    assert.deepEqual(outline.pipeline, pipeline);
    for (const [body, status] of [
      [{ workspace_id: 'missing' }, 404],
      [{ workspace_id: ws, username: 'nobody' }, 404],
      [{ workspace_id: ws, files: { 'a.md': 3 } }, 422],
      [{ workspace_id: ws, files: ['a.md'] }, 422],
    ]) {
      assert.equal((await svc.control.post('/__control/workspace', body)).status, status, JSON.stringify(body));
    }
  });
});
