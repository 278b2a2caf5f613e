import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withService } from './client.mjs';

const enc = encodeURIComponent;
const skill = (over = {}) => ({ name: '新技能', description: '一句话', content: '指令', stage: 'volume', ...over });
const idsOf = (record, stage) => record.enabled.filter((e) => e.stage === stage).map((e) => e.skill_id);

test('writing skills', async (t) => {
  const svc = await withService(t);

  await t.test('create trims every member; blank members, unknown stages and long content are refused', async () => {
    await svc.reset('library');
    const c = await svc.client().login();
    const made = await c.post('/api/writing-skills', skill({ name: ' 卷末钩子 ', content: `${'字'.repeat(20000)}  ` }));
    assert.equal(made.status, 200);
    assert.equal(made.json.name, '卷末钩子');
    assert.equal(made.json.content.length, 20000);
    assert.notEqual(made.json.skill_id, 'enabled');
    assert.ok((await c.get('/api/writing-skills')).json.some((s) => s.skill_id === made.json.skill_id));

    for (const body of [
      skill({ name: '   ' }),
      skill({ description: '' }),
      skill({ stage: 'theme' }),
      skill({ content: '字'.repeat(20001) }),
      skill({ content: '😀'.repeat(10001) }), // 20,002 UTF-16 units
    ]) {
      const res = await c.post('/api/writing-skills', body);
      assert.equal(res.status, 422, JSON.stringify(body).slice(0, 80));
      assert.ok(res.json.detail);
    }
    const updated = await c.put(`/api/writing-skills/${enc(made.json.skill_id)}`, skill({ content: '字'.repeat(20001) }));
    assert.equal(updated.status, 422);
  });

  await t.test('PUT /enabled replaces one stage, refuses a sixth id, unknown ids and stages, and never reaches /{skill}', async () => {
    await svc.reset('library');
    const c = await svc.client().login();
    const record = (await c.get('/api/writing-skills/enabled')).json;
    assert.equal(idsOf(record, 'chapter').length, 5);
    const saved = await c.put('/api/writing-skills/enabled', { stage: 'volume', skill_ids: ['skill-volume-1'] });
    assert.equal(saved.status, 200);
    assert.deepEqual(idsOf(saved.json, 'volume'), ['skill-volume-1']);
    assert.equal(idsOf(saved.json, 'chapter').length, 5);
    const chapter = [1, 2, 3, 4, 5, 6].map((n) => `skill-chapter-${n}`);
    for (const body of [
      { stage: 'chapter', skill_ids: chapter },
      { stage: 'chapter', skill_ids: ['missing'] },
      { stage: 'theme', skill_ids: [] },
    ]) {
      const res = await c.put('/api/writing-skills/enabled', body);
      assert.equal(res.status, 422, JSON.stringify(body));
      assert.ok(res.json.detail);
    }
    assert.equal(idsOf((await c.get('/api/writing-skills/enabled')).json, 'chapter').length, 5);
    // The skill list is untouched: no skill called "enabled" was written.
    assert.equal((await c.get('/api/writing-skills')).json.length, 10);
  });

  await t.test('deleting a skill drops its enabled entries; a candidate\'s id is taken like an own one', async () => {
    await svc.reset('skills-pending');
    const c = await svc.client().login();
    const before = (await c.get('/api/writing-skills/enabled')).json;
    assert.deepEqual(before.pending_stages, ['chapter']);
    assert.equal(idsOf(before, 'chapter').length, 7);
    assert.equal(before.candidates.length, 2);

    assert.deepEqual((await c.del('/api/writing-skills/skill-chapter-2')).json, { ok: true });
    const after = (await c.get('/api/writing-skills/enabled')).json;
    assert.ok(!idsOf(after, 'chapter').includes('skill-chapter-2'));
    assert.ok(!(await c.get('/api/writing-skills')).json.some((s) => s.skill_id === 'skill-chapter-2'));

    assert.equal((await c.put('/api/writing-skills/cand-chapter-new', skill({ stage: 'chapter', name: '改过' }))).status, 200);
    assert.equal((await c.get('/api/writing-skills/enabled')).json.candidates.find((s) => s.skill_id === 'cand-chapter-new').name, '改过');
    assert.deepEqual((await c.del('/api/writing-skills/cand-chapter-new')).json, { ok: true });
    const last = (await c.get('/api/writing-skills/enabled')).json;
    assert.ok(!last.candidates.some((s) => s.skill_id === 'cand-chapter-new'));
    assert.ok(!idsOf(last, 'chapter').includes('cand-chapter-new'));
    assert.equal((await c.del('/api/writing-skills/missing')).status, 404);
  });

  await t.test('saving a pending stage\'s choice ends its wait; the control sets the merge state', async () => {
    await svc.reset('skills-pending');
    const c = await svc.client().login();
    const saved = (await c.put('/api/writing-skills/enabled', { stage: 'chapter', skill_ids: ['skill-chapter-1', 'cand-chapter-new'] })).json;
    assert.deepEqual(saved.pending_stages, []);
    assert.deepEqual(idsOf(saved, 'chapter'), ['skill-chapter-1', 'cand-chapter-new']);

    const set = await svc.control.post('/__control/skills', { username: 'writer', pending_stages: ['text'], enabled: [], candidates: [] });
    assert.equal(set.status, 200);
    assert.deepEqual((await c.get('/api/writing-skills/enabled')).json, { enabled: [], pending_stages: ['text'], candidates: [] });
    assert.equal((await svc.control.post('/__control/skills', { pending_stages: ['theme'] })).status, 422);
  });
});
