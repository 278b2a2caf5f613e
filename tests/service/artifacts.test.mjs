import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withService } from './client.mjs';

const enc = encodeURIComponent;

async function artifactsBook(svc) {
  await svc.reset('artifacts');
  const c = await svc.client().login();
  const books = (await c.get('/api/init')).json.workspaces;
  assert.deepEqual(books.map((b) => b.title), ['雾岛归航', '空白的书']);
  const ws = books[0].workspace_id;
  const base = `/api/workspaces/${enc(ws)}`;
  const rels = async () => (await c.get(`${base}/outline`)).json.files.map((f) => f.rel);
  const phase = async () => (await c.get(`${base}/outline`)).json.pipeline.phase;
  return { c, ws, base, rels, phase };
}

// Each row: the files to remove first (behind the app's back), then the paths deleted one after another with what
// each answers. Batch rows send the same paths in one call and expect the same outcome per path.
const RULES = [
  ['主题 waits for 总纲', [], [['主题.md', '主题不是最下游：总纲已存在，先删除重做总纲']]],
  ['总纲 names every downstream kind present', [], [['总纲.md', '已有下游产物（卷纲、章纲、正文），总纲不是最下游，先处理下游才能删除重做']]],
  ['a volume is held by the chapter outlines in its range', [], [['卷纲/第2卷.md', '该卷范围内仍有章纲（第 4-4 章），先删除重做这些章纲']]],
  ['a chapter outline is held by its own text only', [], [['章纲/第1章.md', '第 1 章正文仍在，先删除重做该章正文'], ['章纲/第4章.md', null]]],
  ['deleting 章纲/第4章 first frees 卷纲/第2卷', [], [['章纲/第4章.md', null], ['卷纲/第2卷.md', null]]],
  ['a volume whose range cannot be read is held by any chapter outline', [['卷纲/第1卷.md', '# 第一卷\n\n没有章号范围']], [['卷纲/第1卷.md', '无法解析该卷的「本卷章号范围」，且章纲目录非空；要求章纲全空才可删除该卷']]],
  ['texts, cards and the style go at once', [], [['正文/第1章 雾起.md', null], ['人物/主角.md', null], ['文风.md', null]]],
  ['a file without a kind is refused', [['其他.md', '笔记']], [['其他.md', '不是可删除重做的产物']]],
];

test('artifact deletion', async (t) => {
  const svc = await withService(t);

  for (const mode of ['single', 'batch']) {
    for (const [name, setup, steps] of RULES) {
      await t.test(`${mode}: ${name}`, async () => {
        const book = await artifactsBook(svc);
        if (setup.length) await svc.control.post('/__control/workspace', { username: 'writer', workspace_id: book.ws, files: Object.fromEntries(setup) });
        if (mode === 'single') {
          for (const [rel, reason] of steps) {
            const res = await book.c.post(`${book.base}/artifact/delete`, { rel });
            if (reason) assert.deepEqual([res.status, res.json.detail], [409, reason], rel);
            else assert.equal(res.status, 200, rel);
          }
        } else {
          const res = await book.c.post(`${book.base}/artifact/delete-batch`, { rels: steps.map(([rel]) => rel) });
          assert.equal(res.status, 200);
          assert.deepEqual(
            res.json.results.map((r) => [r.status, r.reason || null]),
            steps.map(([, reason]) => (reason ? ['refused', reason] : ['ok', null])),
          );
          assert.equal(res.json.deleted_count, steps.filter(([, reason]) => !reason).length);
        }
        const left = await book.rels();
        for (const [rel, reason] of steps) assert.equal(left.includes(rel), !!reason, rel);
      });
    }
  }

  await t.test('a deletion names its stage, sends the pipeline back to it and leaves cards out of the phase', async () => {
    const book = await artifactsBook(svc);
    const res = await book.c.post(`${book.base}/artifact/delete`, { rel: '章纲/第4章.md' });
    assert.deepEqual(res.json, { deleted: '章纲/第4章.md', stage_label: '章纲' });
    assert.equal(await book.phase(), 'chapter');
    assert.equal((await book.c.post(`${book.base}/artifact/delete`, { rel: '人物/林秋.md' })).json.stage_label, '人物');
    assert.equal(await book.phase(), 'chapter');
  });

  await t.test('unknown paths, an empty batch and another user\'s book', async () => {
    const book = await artifactsBook(svc);
    assert.equal((await book.c.post(`${book.base}/artifact/delete`, { rel: '正文/第9章.md' })).status, 404);
    assert.equal((await book.c.post(`${book.base}/artifact/delete-batch`, { rels: [] })).status, 422);
    assert.equal((await book.c.post('/api/workspaces/ws-nobody/artifact/delete', { rel: '主题.md' })).status, 404);
  });
});

test('the trash', async (t) => {
  const svc = await withService(t);

  await t.test('a round trip: newest first, an occupied path refused, the phase left alone', async () => {
    const book = await artifactsBook(svc);
    await book.c.post(`${book.base}/artifact/delete`, { rel: '章纲/第4章.md' });
    const { items } = (await book.c.get(`${book.base}/trash`)).json;
    assert.deepEqual(items.map((i) => [i.original_rel, i.kind_label]), [['章纲/第4章.md', '章纲'], ['主题.md', '题材']]);
    for (const item of items) assert.deepEqual(Object.keys(item).sort(), ['deleted_at', 'kind_label', 'original_rel', 'trash_rel']);

    const taken = await book.c.post(`${book.base}/trash/restore`, { trash_rel: items[1].trash_rel });
    assert.deepEqual([taken.status, taken.json.detail], [409, '原位已有新文件，请先删除新文件再恢复']);
    await book.c.post(`${book.base}/artifact/delete`, { rel: '人物/阿澈.md' });
    const phase = await book.phase();

    const restored = await book.c.post(`${book.base}/trash/restore`, { trash_rel: items[0].trash_rel });
    assert.deepEqual(restored.json, { restored: '章纲/第4章.md' });
    assert.ok((await book.rels()).includes('章纲/第4章.md'));
    assert.equal(await book.phase(), phase);
    const after = (await book.c.get(`${book.base}/trash`)).json.items.map((i) => i.original_rel);
    assert.deepEqual(after, ['人物/阿澈.md', '主题.md']);
    assert.equal((await book.c.post(`${book.base}/trash/restore`, { trash_rel: items[0].trash_rel })).status, 404);
  });
});

test('manuscripts', async (t) => {
  const svc = await withService(t);

  await t.test('reads by chapter number: leading zeros, no text, a finalised chapter', async () => {
    const book = await artifactsBook(svc);
    const one = (await book.c.get(`${book.base}/manuscript/1`)).json;
    assert.equal(one.status, 'draft');
    assert.match(one.markdown, /^# 第1章 雾起/);
    assert.equal((await book.c.get(`${book.base}/manuscript/3`)).json.status, 'finalized');
    assert.deepEqual((await book.c.get(`${book.base}/manuscript/2`)).json, { exists: false, status: 'draft', markdown: '' });
    await svc.control.post('/__control/workspace', { username: 'writer', workspace_id: book.ws, files: { '正文/第07章.md': '# 七' } });
    assert.equal((await book.c.get(`${book.base}/manuscript/7`)).json.markdown, '# 七');
    assert.equal((await book.c.get('/api/workspaces/ws-nobody/manuscript/1')).status, 404);
  });

  await t.test('saves into the outline, finalises, then refuses; blank and missing texts are refused', async () => {
    const book = await artifactsBook(svc);
    const saved = await book.c.put(`${book.base}/manuscript/1`, { markdown: '# 第1章 雾起\n\n改过了。', finalize: false });
    assert.deepEqual(saved.json, { exists: true, status: 'draft', markdown: '# 第1章 雾起\n\n改过了。' });
    const outline = (await book.c.get(`${book.base}/outline`)).json.files;
    assert.equal(outline.find((f) => f.rel === '正文/第1章 雾起.md').markdown, '# 第1章 雾起\n\n改过了。');
    assert.equal((await book.c.put(`${book.base}/manuscript/1`, { markdown: ' \n ', finalize: false })).status, 422);
    assert.equal((await book.c.put(`${book.base}/manuscript/2`, { markdown: '新', finalize: false })).status, 404);

    assert.equal((await book.c.put(`${book.base}/manuscript/1`, { markdown: '定稿', finalize: true })).json.status, 'finalized');
    const again = await book.c.put(`${book.base}/manuscript/1`, { markdown: '再改', finalize: false });
    assert.equal(again.status, 409);
    assert.equal((await book.c.put(`${book.base}/manuscript/3`, { markdown: '改', finalize: false })).status, 409);
  });
});
