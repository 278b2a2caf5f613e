import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withService } from './client.mjs';

const enc = encodeURIComponent;

async function books(c) {
  const byTitle = {};
  for (const w of (await c.get('/api/init')).json.workspaces) byTitle[w.title] = w.workspace_id;
  return byTitle;
}

test('the writing-style library', async (t) => {
  const svc = await withService(t);

  await t.test('saving: new styles come first, a target is overwritten and moved first, errors carry a detail', async () => {
    await svc.reset('library');
    const c = await svc.client().login();
    const { 有文风的书: styled, 无文风的书: bare } = await books(c);
    const before = (await c.get('/api/writing-styles')).json;
    assert.deepEqual(before.map((s) => s.name), ['冷峻短句', '温润长句']);

    const made = await c.post(`/api/workspaces/${enc(styled)}/writing-style/save`, { name: '  我的文风 ' });
    assert.equal(made.status, 200);
    assert.equal(made.json.name, '我的文风');
    assert.match(made.json.content, /雾气与汽笛/);

    const older = before[1];
    const over = await c.post(`/api/workspaces/${enc(styled)}/writing-style/save`, { name: '覆盖', target_style_id: older.style_id });
    assert.deepEqual(over.json, { style_id: older.style_id, name: '覆盖', content: made.json.content });
    assert.deepEqual((await c.get('/api/writing-styles')).json.map((s) => s.name), ['覆盖', '我的文风', '冷峻短句']);

    for (const [ws, body, status] of [
      [bare, { name: '空' }, 409],
      [styled, { name: '   ' }, 422],
      [styled, { name: '无目标', target_style_id: 'missing' }, 404],
      ['missing', { name: '无书' }, 404],
    ]) {
      const res = await c.post(`/api/workspaces/${enc(ws)}/writing-style/save`, body);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.ok(typeof res.json.detail === 'string' && res.json.detail, 'a detail');
    }
  });

  await t.test('an import writes the book\'s card, shown by bootstrap and outline', async () => {
    await svc.reset('library');
    const c = await svc.client().login();
    const { 无文风的书: bare } = await books(c);
    const [style] = (await c.get('/api/writing-styles')).json;
    const res = await c.post(`/api/workspaces/${enc(bare)}/writing-style/import`, { style_id: style.style_id });
    assert.deepEqual(res.json, { content: style.content });
    const card = (answer) => answer.files.find((f) => f.rel === '文风.md')?.markdown;
    assert.equal(card((await c.get(`/api/workspaces/${enc(bare)}/outline`)).json), style.content);
    assert.equal(card((await c.get(`/api/workspaces/${enc(bare)}/bootstrap`)).json.outline), style.content);
    assert.equal((await c.post(`/api/workspaces/${enc(bare)}/writing-style/import`, { style_id: 'missing' })).status, 404);
  });

  await t.test('rename trims, refuses a blank name and an unknown id; delete keeps the books\' cards', async () => {
    await svc.reset('library');
    const c = await svc.client().login();
    const { 无文风的书: bare } = await books(c);
    const [style] = (await c.get('/api/writing-styles')).json;
    await c.post(`/api/workspaces/${enc(bare)}/writing-style/import`, { style_id: style.style_id });
    assert.equal((await c.patch(`/api/writing-styles/${enc(style.style_id)}`, { name: ' 新名 ' })).json.name, '新名');
    assert.equal((await c.patch(`/api/writing-styles/${enc(style.style_id)}`, { name: ' ' })).status, 422);
    assert.equal((await c.patch('/api/writing-styles/missing', { name: 'x' })).status, 404);
    assert.deepEqual((await c.del(`/api/writing-styles/${enc(style.style_id)}`)).json, { ok: true });
    assert.equal((await c.get('/api/writing-styles')).json.length, 1);
    const files = (await c.get(`/api/workspaces/${enc(bare)}/outline`)).json.files;
    assert.equal(files.find((f) => f.rel === '文风.md').markdown, style.content);
    assert.equal((await c.del(`/api/writing-styles/${enc(style.style_id)}`)).status, 404);
  });

  await t.test('each writer sees only their own styles', async () => {
    await svc.reset('library');
    const second = await svc.client().login('second', 'second-pass');
    const own = (await second.get('/api/writing-styles')).json;
    assert.deepEqual(own.map((s) => s.name), ['第二人的文风']);
    const first = await svc.client().login();
    const [foreign] = (await first.get('/api/writing-styles')).json;
    assert.equal((await second.patch(`/api/writing-styles/${enc(foreign.style_id)}`, { name: '偷改' })).status, 404);
  });
});
