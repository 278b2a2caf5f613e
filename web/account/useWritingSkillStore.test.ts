import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { holdRoute, installFakeHost, json, type FakeHost } from '../core/testing/serviceHost';
import type { EnabledSkills, WritingSkill } from '../core/types';
import { useWritingSkillStore } from './useWritingSkillStore';

let host: FakeHost;
const store = () => useWritingSkillStore.getState();
const skill = (id: string, stage = 'chapter'): WritingSkill => ({ skill_id: id, name: id, description: 'd', content: 'c', stage });
const record = (ids: string[], over: Partial<EnabledSkills> = {}): EnabledSkills => ({
  enabled: ids.map((skill_id) => ({ skill_id, stage: 'chapter' })),
  pending_stages: [],
  candidates: [],
  ...over,
});

beforeEach(() => {
  host = installFakeHost();
  store().clear();
});
afterEach(() => host.uninstall());

const held = (method: string, path: string) => holdRoute(host, method, path);

describe('useWritingSkillStore', () => {
  it('a read of the enabled set overtaken by a save of it is dropped', async () => {
    const reads = held('GET', '/api/writing-skills/enabled');
    host.route('PUT', '/api/writing-skills/enabled', json(200, record(['s1'], { pending_stages: ['text'] })));
    const read = store().loadEnabled();
    await vi.waitFor(() => expect(reads).toHaveLength(1));
    await expect(store().saveEnabled('chapter', ['s1'])).resolves.toBe(true);
    expect(store()).toMatchObject({ enabledLoaded: true, enabledLoading: false, pendingStages: ['text'] });
    reads[0].resolve(json(200, record(['old-1', 'old-2'])));
    await read;
    expect(store().enabled).toEqual([{ skill_id: 's1', stage: 'chapter' }]);
    expect(host.requests.at(-1)!.body).toEqual({ stage: 'chapter', skill_ids: ['s1'] });
  });

  it('a failed save of the enabled set rejects and leaves the recorded state alone', async () => {
    useWritingSkillStore.setState({ enabled: [{ skill_id: 'a', stage: 'chapter' }], enabledError: '' });
    host.route('PUT', '/api/writing-skills/enabled', json(422, { detail: '最多五条' }));
    await expect(store().saveEnabled('chapter', ['a', 'b'])).rejects.toThrow('最多五条');
    expect(store()).toMatchObject({ enabled: [{ skill_id: 'a', stage: 'chapter' }], enabledError: '' });
  });

  it('removeSkill strips the skill from the skills, the enabled entries and the candidates', async () => {
    useWritingSkillStore.setState({
      skills: [skill('a'), skill('b')],
      enabled: [
        { skill_id: 'a', stage: 'chapter' },
        { skill_id: 'b', stage: 'chapter' },
        { skill_id: 'a', stage: 'text' },
      ],
      candidates: [skill('a'), skill('c')],
    });
    host.route('DELETE', '/api/writing-skills/a', json(200, { ok: true }));
    await expect(store().removeSkill('a')).resolves.toBe(true);
    expect(store().skills).toEqual([skill('b')]);
    expect(store().enabled).toEqual([{ skill_id: 'b', stage: 'chapter' }]);
    expect(store().candidates).toEqual([skill('c')]);
  });

  it('clear makes every request in flight stale', async () => {
    const skillReads = held('GET', '/api/writing-skills');
    const enabledReads = held('GET', '/api/writing-skills/enabled');
    const saves = held('PUT', '/api/writing-skills/enabled');
    const deletes = held('DELETE', '/api/writing-skills/a');
    const pending = [store().loadSkills(), store().loadEnabled(), store().saveEnabled('chapter', ['a']), store().removeSkill('a')];
    await vi.waitFor(() => expect(host.requests).toHaveLength(4));
    store().clear();
    skillReads[0].resolve(json(200, [skill('a')]));
    enabledReads[0].resolve(json(200, record(['a'])));
    saves[0].resolve(json(200, record(['a'])));
    deletes[0].resolve(json(200, { ok: true }));
    const results = await Promise.all(pending);
    expect(results.slice(2)).toEqual([false, false]);
    expect(store()).toMatchObject({ skills: [], enabled: [], enabledLoaded: false, skillsLoading: false, enabledLoading: false });
  });

  it.each([
    ['loadSkills', 'skillsError', '技能加载失败。'],
    ['loadEnabled', 'enabledError', '启用设置加载失败。'],
  ] as const)('%s records a plain-text failure as %s "%s" and rejects', async (action, field, text) => {
    host.failNext('http_request', 'HTTP client 未初始化');
    await expect(store()[action]()).rejects.toBe('HTTP client 未初始化');
    expect(store()[field]).toBe(text);
  });
});
