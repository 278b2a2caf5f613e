import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withService } from './client.mjs';

const enc = encodeURIComponent;
const FILES = {
  '总纲.md': '# 总纲\n\n| 卷 | 主线 |\n| --- | --- |\n| 第一卷 | **雾起**：灯塔重新亮起 |\n\n沈潮回到雾岛，\n做回邮差。',
  '卷纲/第1卷.md': '# 第一卷\n\n灯塔重新亮起，雾退出港口。',
};

/** A signed-in client on the seed's first book, its files replaced by FILES. */
async function book(svc, seed = 'default') {
  await svc.reset(seed);
  const c = await svc.client().login();
  const ws = (await c.get('/api/init')).json.workspaces[0].workspace_id;
  await svc.control.post('/__control/workspace', { workspace_id: ws, files: FILES });
  const base = `/api/workspaces/${enc(ws)}/annotations`;
  return { c, ws, base };
}

const anchor = (quote) => ({ quote, context_before: '', context_after: '' });

test('annotations', async (t) => {
  const svc = await withService(t);

  await t.test('create answers the new record and refuses bad ones with a detail', async () => {
    const { c, base } = await book(svc);
    const made = await c.post(base, { artifact_rel: '总纲.md', label: 'abstract', ...anchor('灯塔重新亮起') });
    assert.equal(made.status, 200);
    assert.match(made.json.id, /^[A-Za-z0-9-]+$/);
    assert.equal(made.json.status, 'pending');
    assert.ok(!Number.isNaN(Date.parse(made.json.created_at)));
    assert.equal('note' in made.json, false);
    const custom = await c.post(base, { artifact_rel: '总纲.md', label: 'custom', note: '改', ...anchor('做回邮差') });
    assert.equal(custom.json.note, '改');
    assert.deepEqual((await c.get(base)).json.annotations.map((a) => a.id), [made.json.id, custom.json.id]);

    const refusals = [
      [404, '/api/workspaces/nope/annotations', { artifact_rel: '总纲.md', label: 'abstract', ...anchor('灯塔重新亮起') }],
      [404, base, { artifact_rel: '章纲/第9章.md', label: 'abstract', ...anchor('灯塔重新亮起') }],
      [422, base, { artifact_rel: '总纲.md', label: 'other', ...anchor('灯塔重新亮起') }],
      [422, base, { artifact_rel: '总纲.md', label: 'abstract', ...anchor(' \n\u3000') }],
      [422, base, { artifact_rel: '总纲.md', label: 'custom', ...anchor('灯塔重新亮起') }],
      [422, base, { artifact_rel: '总纲.md', label: 'custom', note: '  ', ...anchor('灯塔重新亮起') }],
    ];
    for (const [status, path, body] of refusals) {
      const res = await c.post(path, body);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.equal(typeof res.json.detail, 'string');
      assert.notEqual(res.json.detail, '');
    }
    assert.equal((await c.get(base)).json.annotations.length, 2);
  });

  await t.test('re-anchor, delete and clear', async () => {
    const { c, base } = await book(svc);
    const [a] = (await svc.control.post('/__control/annotations', {
      annotations: [
        { id: 'a-1', artifact_rel: '总纲.md', label: 'abstract', ...anchor('旧的'), status: 'invalid' },
        { id: 'a-2', artifact_rel: '总纲.md', label: 'abstract', ...anchor('灯塔'), status: 'resolved' },
        { id: 'a-3', artifact_rel: '总纲.md', label: 'abstract', ...anchor('雾起'), status: 'resolved' },
      ],
    })).json.annotations;
    const moved = await c.put(`${base}/${a.id}`, { reanchor: { quote: '沈潮回到雾岛', context_before: '前', context_after: '后' } });
    assert.equal(moved.json.status, 'pending');
    assert.deepEqual([moved.json.quote, moved.json.context_before, moved.json.context_after], ['沈潮回到雾岛', '前', '后']);
    assert.equal((await c.put(`${base}/a-1`, { reanchor: anchor('  ') })).status, 422);
    assert.equal((await c.put(`${base}/missing`, { reanchor: anchor('沈潮') })).status, 404);
    assert.equal((await c.post(`${base}/clear`, { statuses: ['resolved', 'odd'] })).status, 422);
    assert.deepEqual((await c.post(`${base}/clear`, { statuses: ['resolved'] })).json, { deleted: 2 });
    assert.deepEqual((await c.del(`${base}/a-1`)).json, { ok: true });
    assert.equal((await c.del(`${base}/a-1`)).status, 404);
    assert.deepEqual((await c.get(base)).json.annotations, []);
  });

  await t.test('dispatch invalidates changed quotes and gone files, and composes the task with the marker', async () => {
    const { c, ws, base } = await book(svc);
    assert.equal((await c.post(`${base}/dispatch`)).status, 409);
    await svc.control.post('/__control/annotations', {
      annotations: [
        // Whitespace and Markdown markers do not count: a table cell's bold text and a broken line still stand.
        { id: 'keep-1', artifact_rel: '总纲.md', label: 'abstract', ...anchor('雾起：灯塔重新亮起'), status: 'pending' },
        { id: 'keep-2', artifact_rel: '总纲.md', label: 'custom', note: ' 写细 ', ...anchor('回到雾岛， 做回邮差'), status: 'pending' },
        { id: 'gone-1', artifact_rel: '卷纲/第1卷.md', label: 'abstract', ...anchor('雾退出港口'), status: 'pending' },
        { id: 'gone-2', artifact_rel: '章纲/第9章.md', label: 'abstract', ...anchor('不存在的文件'), status: 'pending' },
        { id: 'done-1', artifact_rel: '总纲.md', label: 'abstract', ...anchor('沈潮'), status: 'resolved' },
      ],
    });
    await svc.control.post('/__control/workspace', { workspace_id: ws, files: { '卷纲/第1卷.md': '# 第一卷\n\n雾一直没有散。' } });
    const sent = await c.call('POST', `${base}/dispatch`);
    assert.equal(sent.status, 200);
    assert.equal(sent.json.invalidated, 2);
    assert.match(sent.json.message, /\n\n<!-- annotation-ids: keep-1,keep-2 -->$/);
    assert.match(sent.json.message, /意见：写细/);
    const statuses = Object.fromEntries((await c.get(base)).json.annotations.map((a) => [a.id, a.status]));
    assert.deepEqual(statuses, { 'keep-1': 'pending', 'keep-2': 'pending', 'gone-1': 'invalid', 'gone-2': 'invalid', 'done-1': 'resolved' });

    await svc.control.post('/__control/annotations/keep-1', { status: 'resolved' });
    await svc.control.post('/__control/annotations/keep-2', { status: 'invalid' });
    const none = await c.call('POST', `${base}/dispatch`);
    assert.equal(none.status, 409);
    assert.ok(none.json.detail);
  });

  await t.test('a completed run whose prompt ends in the marker resolves those annotations', async () => {
    const { c, ws, base } = await book(svc, 'billing-off');
    await svc.control.post('/__control/annotations', {
      annotations: [
        { id: 'x-1', artifact_rel: '总纲.md', label: 'abstract', ...anchor('灯塔重新亮起'), status: 'pending' },
        { id: 'x-2', artifact_rel: '总纲.md', label: 'abstract', ...anchor('做回邮差'), status: 'pending' },
      ],
    });
    const thread = (await c.get(`/api/workspaces/${enc(ws)}/bootstrap`)).json.threads[0].thread_id;
    const generate = (prompt, id) =>
      c.post('/api/screenplay/generate/stream', { thread_id: thread, prompt, message_id: id, billing_protocol: 2 });

    // The marker must end the prompt: with anything after it nothing is resolved.
    await generate('改一下\n\n<!-- annotation-ids: x-1 --> 谢谢', 'm-1');
    assert.deepEqual((await c.get(base)).json.annotations.map((a) => a.status), ['pending', 'pending']);
    const run = await generate('改一下\n\n<!-- annotation-ids: x-2 -->', 'm-2');
    assert.equal(run.status, 200);
    assert.match(run.text, /event: final/);
    assert.deepEqual((await c.get(base)).json.annotations.map((a) => a.status), ['pending', 'resolved']);
  });
});
