import { afterEach, describe, expect, it, vi } from 'vitest';
import * as api from './api';
import { setUnauthorizedHandler } from './client';
import { httpAnswer, installFakeHost, type FakeHost } from './testing/serviceHost';

let host: FakeHost;
afterEach(() => {
  host?.uninstall();
  setUnauthorizedHandler(null);
});

const JSON_HEADERS = { 'Content-Type': 'application/json' };
const skill = { name: 'N', description: 'D', content: 'C', stage: 'text' };
const annotation = {
  artifact_rel: '正文/第1章.md',
  label: 'custom',
  note: 'n',
  quote: 'q',
  context_before: 'b',
  context_after: 'a',
};
const reanchor = { reanchor: { quote: 'q', context_before: 'b', context_after: 'a' } };

// [function, call, method, path, body sent (undefined: none)]
type Row = [string, () => Promise<unknown>, string, string, unknown];
const table: Row[] = [
  ['registerAccount', () => api.registerAccount('INV', 'amy', 'secret'), 'POST', '/api/auth/register', { code: 'INV', username: 'amy', password: 'secret' }],
  ['login', () => api.login('amy', 'secret'), 'POST', '/api/auth/login', { username: 'amy', password: 'secret' }],
  ['logout', () => api.logout(), 'POST', '/api/auth/logout', undefined],
  ['changePassword', () => api.changePassword('old', 'new'), 'POST', '/api/auth/change-password', { current_password: 'old', new_password: 'new' }],
  ['fetchBilling', () => api.fetchBilling(), 'GET', '/api/me/billing', undefined],
  ['fetchBillingOperation', () => api.fetchBillingOperation('op 1/é'), 'GET', '/api/me/billing/operations/op%201%2F%C3%A9', undefined],
  ['fetchInit', () => api.fetchInit(), 'GET', '/api/init', undefined],
  ['fetchWorkspaceBootstrap', () => api.fetchWorkspaceBootstrap('w1'), 'GET', '/api/workspaces/w1/bootstrap', undefined],
  ['createWorkspace', () => api.createWorkspace('书'), 'POST', '/api/workspaces', { title: '书' }],
  ['deleteWorkspace', () => api.deleteWorkspace('w1'), 'DELETE', '/api/workspaces/w1', undefined],
  ['createThread', () => api.createThread('w1', '会话'), 'POST', '/api/threads', { workspace_id: 'w1', session_name: '会话' }],
  ['renameThread', () => api.renameThread('t1', '新名'), 'PATCH', '/api/threads/t1', { session_name: '新名' }],
  ['deleteThread', () => api.deleteThread('t1'), 'DELETE', '/api/threads/t1', undefined],
  ['setWritingStage', () => api.setWritingStage('w1', 'outline'), 'PUT', '/api/workspaces/w1/writing/stage', { stage: 'outline' }],
  ['advanceWritingStage with a review', () => api.advanceWritingStage('w1', 'tr', 'rv'), 'POST', '/api/workspaces/w1/writing/stage/advance', { trace_id: 'tr', review_id: 'rv' }],
  ['advanceWritingStage without a review', () => api.advanceWritingStage('w1', 'tr'), 'POST', '/api/workspaces/w1/writing/stage/advance', { trace_id: 'tr' }],
  ['fetchWritingMode', () => api.fetchWritingMode('w1'), 'GET', '/api/workspaces/w1/writing/mode', undefined],
  ['setWritingMode without a batch size', () => api.setWritingMode('w1', 'text', 'auto'), 'PUT', '/api/workspaces/w1/writing/mode', { stage: 'text', mode: 'auto' }],
  ['setWritingMode with batch size 0', () => api.setWritingMode('w1', 'text', 'auto', 0), 'PUT', '/api/workspaces/w1/writing/mode', { stage: 'text', mode: 'auto', batch_size: 0 }],
  ['fetchStoryline', () => api.fetchStoryline('w1'), 'GET', '/api/workspaces/w1/storyline', undefined],
  ['fetchCharacters', () => api.fetchCharacters('w1'), 'GET', '/api/workspaces/w1/characters', undefined],
  ['fetchObjects', () => api.fetchObjects('w1'), 'GET', '/api/workspaces/w1/objects', undefined],
  ['fetchWorldview', () => api.fetchWorldview('w1'), 'GET', '/api/workspaces/w1/worldview', undefined],
  ['fetchOutline', () => api.fetchOutline('w1'), 'GET', '/api/workspaces/w1/outline', undefined],
  ['fetchTraceRuns', () => api.fetchTraceRuns('t1'), 'GET', '/api/threads/t1/traces', undefined],
  ['fetchTraceDetail', () => api.fetchTraceDetail('t1', 'tr1'), 'GET', '/api/threads/t1/traces/tr1', undefined],
  ['fetchRunState', () => api.fetchRunState('t1'), 'GET', '/api/threads/t1/run-state', undefined],
  ['fetchConversation', () => api.fetchConversation('t1'), 'GET', '/api/threads/t1/conversation', undefined],
  ['requestStop', () => api.requestStop('t1', 'tr1'), 'POST', '/api/screenplay/stop', { thread_id: 't1', trace_id: 'tr1' }],
  ['fetchAnnotations', () => api.fetchAnnotations('w1'), 'GET', '/api/workspaces/w1/annotations', undefined],
  ['createAnnotation', () => api.createAnnotation('w1', annotation), 'POST', '/api/workspaces/w1/annotations', annotation],
  ['updateAnnotation', () => api.updateAnnotation('w1', 'a1', reanchor), 'PUT', '/api/workspaces/w1/annotations/a1', reanchor],
  ['deleteAnnotation', () => api.deleteAnnotation('w1', 'a1'), 'DELETE', '/api/workspaces/w1/annotations/a1', undefined],
  ['clearAnnotations', () => api.clearAnnotations('w1', ['resolved', 'invalid']), 'POST', '/api/workspaces/w1/annotations/clear', { statuses: ['resolved', 'invalid'] }],
  ['dispatchAnnotations', () => api.dispatchAnnotations('w1'), 'POST', '/api/workspaces/w1/annotations/dispatch', undefined],
  ['deleteArtifact', () => api.deleteArtifact('w1', '卷纲/第1卷.md'), 'POST', '/api/workspaces/w1/artifact/delete', { rel: '卷纲/第1卷.md' }],
  ['deleteArtifactsBatch', () => api.deleteArtifactsBatch('w1', ['a.md', 'b.md']), 'POST', '/api/workspaces/w1/artifact/delete-batch', { rels: ['a.md', 'b.md'] }],
  ['fetchTrash', () => api.fetchTrash('w1'), 'GET', '/api/workspaces/w1/trash', undefined],
  ['restoreTrashItem', () => api.restoreTrashItem('w1', '.trash/x.md'), 'POST', '/api/workspaces/w1/trash/restore', { trash_rel: '.trash/x.md' }],
  ['fetchWritingStyles', () => api.fetchWritingStyles(), 'GET', '/api/writing-styles', undefined],
  ['renameWritingStyle', () => api.renameWritingStyle('s1', '冷峻'), 'PATCH', '/api/writing-styles/s1', { name: '冷峻' }],
  ['deleteWritingStyle', () => api.deleteWritingStyle('s1'), 'DELETE', '/api/writing-styles/s1', undefined],
  ['saveWritingStyle as a new style', () => api.saveWritingStyle('w1', '冷峻'), 'POST', '/api/workspaces/w1/writing-style/save', { name: '冷峻' }],
  ['saveWritingStyle over a style', () => api.saveWritingStyle('w1', '冷峻', 's1'), 'POST', '/api/workspaces/w1/writing-style/save', { name: '冷峻', target_style_id: 's1' }],
  ['importWritingStyle', () => api.importWritingStyle('w1', 's1'), 'POST', '/api/workspaces/w1/writing-style/import', { style_id: 's1' }],
  ['fetchWritingSkills', () => api.fetchWritingSkills(), 'GET', '/api/writing-skills', undefined],
  ['createWritingSkill', () => api.createWritingSkill(skill), 'POST', '/api/writing-skills', skill],
  ['updateWritingSkill', () => api.updateWritingSkill('k1', skill), 'PUT', '/api/writing-skills/k1', skill],
  ['deleteWritingSkill', () => api.deleteWritingSkill('k1'), 'DELETE', '/api/writing-skills/k1', undefined],
  ['fetchEnabledSkills', () => api.fetchEnabledSkills(), 'GET', '/api/writing-skills/enabled', undefined],
  ['saveEnabledSkills', () => api.saveEnabledSkills('text', ['k1', 'k2']), 'PUT', '/api/writing-skills/enabled', { stage: 'text', skill_ids: ['k1', 'k2'] }],
];

describe('table of service calls', () => {
  it.each(table)('%s', async (_name, call, method, path, body) => {
    host = installFakeHost(() => httpAnswer(200, { ok: true }));
    await call();
    expect(host.calls).toHaveLength(1);
    const request = host.calls[0].args.request as Record<string, unknown>;
    expect(request).toMatchObject({ method, path, stream: false });
    if (body === undefined) {
      expect(request.body).toBeNull();
      expect(request.headers).toBeNull();
    } else {
      expect(request.body).toStrictEqual(body);
      expect(request.headers).toEqual(JSON_HEADERS);
    }
  });

  it('covers every exported call', () => {
    const exported = Object.keys(api).filter((name) => !['servicePath', 'pathSegment', 'jsonRequest'].includes(name));
    const tested = new Set(table.map(([name]) => name.split(' ')[0]));
    ['fetchCurrentUser', 'askCurrentUser', 'requestRegenerate'].forEach((name) => tested.add(name));
    expect(exported.filter((name) => !tested.has(name))).toEqual([]);
    expect(exported).toHaveLength(51);
  });

  it('reads failures of the annotation and trash calls through the detail reader', async () => {
    host = installFakeHost(() => httpAnswer(400, { detail: ' 批注不存在 ' }));
    await expect(api.deleteAnnotation('w1', 'a1')).rejects.toThrow(new Error(' 批注不存在 '));
    await expect(api.deleteWritingSkill('k1')).rejects.toThrow(new Error('批注不存在'));
  });

  it('a DELETE answered 204 without a body fails', async () => {
    host = installFakeHost(() => httpAnswer(204, ''));
    await expect(api.deleteWorkspace('w1')).rejects.toBeInstanceOf(Error);
  });
});

describe('ids inserted into paths', () => {
  it.each([
    ['a slash', 'a/b', '/api/workspaces/a%2Fb/bootstrap'],
    ['a question mark', 'a?x=1', '/api/workspaces/a%3Fx%3D1/bootstrap'],
    ['a parent step', '..', '/api/workspaces/%2E%2E/bootstrap'],
    ['a current step', '.', '/api/workspaces/%2E/bootstrap'],
    ['dots inside a name', 'v1..2', '/api/workspaces/v1..2/bootstrap'],
    ['a space and Chinese', '我的 书', '/api/workspaces/%E6%88%91%E7%9A%84%20%E4%B9%A6/bootstrap'],
    ['an ordinary id', 'ws_1-A.b~', '/api/workspaces/ws_1-A.b~/bootstrap'],
  ])('an id holding %s stays one path segment', async (_name, id, path) => {
    host = installFakeHost(() => httpAnswer(200, {}));
    await api.fetchWorkspaceBootstrap(id);
    expect((host.calls[0].args.request as { path: string }).path).toBe(path);
  });

  it('a thread and a trace id are each encoded on their own', async () => {
    host = installFakeHost(() => httpAnswer(200, {}));
    await api.fetchTraceDetail('t/1', 'r#2');
    expect((host.calls[0].args.request as { path: string }).path).toBe('/api/threads/t%2F1/traces/r%232');
  });
});

describe('fetchCurrentUser', () => {
  const user = { username: 'amy', is_admin: false, has_api_key: true };

  it('yields the signed-in user', async () => {
    host = installFakeHost(() => httpAnswer(200, user));
    await expect(api.fetchCurrentUser()).resolves.toEqual(user);
    expect(host.calls[0].args.request).toMatchObject({ method: 'GET', path: '/api/auth/me' });
  });

  it.each([
    ['a 401', () => httpAnswer(401, { detail: 'Not authenticated' })],
    ['a 500', () => httpAnswer(500, '')],
    ['a 2xx body that is not JSON', () => httpAnswer(200, 'welcome')],
    [
      'a failed host command',
      () => {
        throw 'HTTP client 未初始化';
      },
    ],
  ])('yields null for %s', async (_name, answer) => {
    host = installFakeHost(answer);
    await expect(api.fetchCurrentUser()).resolves.toBeNull();
  });

  // The sign-in check tells a session that is gone from a failure to find out.
  it.each([
    ['a 401', () => httpAnswer(401, { detail: 'Not authenticated' }), null],
    ['a 403', () => httpAnswer(403, {}), null],
    ['a record without a user name', () => httpAnswer(200, { user: null }), null],
    ['an empty user name', () => httpAnswer(200, { username: '', is_admin: false, has_api_key: true }), null],
    ['a user name that is no text', () => httpAnswer(200, { username: 7 }), null],
    ['a list', () => httpAnswer(200, []), null],
    ['a JSON text', () => httpAnswer(200, '"x"'), null],
    ['a 502', () => httpAnswer(502, ''), 'rejects'],
    ['a 2xx body that is not JSON', () => httpAnswer(200, 'welcome'), 'rejects'],
    ['a failed host command', () => {
      throw '连接失败: reset';
    }, 'rejects'],
  ])('askCurrentUser answers %s with %s', async (_name, answer, outcome) => {
    host = installFakeHost(answer);
    if (outcome === null) await expect(api.askCurrentUser()).resolves.toBeNull();
    else await expect(api.askCurrentUser()).rejects.toBeDefined();
  });

  it('a 401 still reaches the unauthorized handler once', async () => {
    host = installFakeHost(() => httpAnswer(401, {}));
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    await api.fetchCurrentUser();
    expect(handler).toHaveBeenCalledTimes(1);
  });
});

describe('requestRegenerate', () => {
  it.each([[''], [null], [undefined]])('sends nothing without a trace id (%s)', async (traceId) => {
    host = installFakeHost();
    api.requestRegenerate(traceId);
    await Promise.resolve();
    expect(host.calls).toEqual([]);
  });

  it('sends the trace id with the preview cut to 200 UTF-16 units and ignores failures', async () => {
    host = installFakeHost(() => {
      throw 'no connection';
    });
    expect(api.requestRegenerate('tr1', '字'.repeat(250))).toBeUndefined();
    await vi.waitFor(() => expect(host.calls).toHaveLength(1));
    const request = host.calls[0].args.request as { path: string; body: { trace_id: string; content_preview: string } };
    expect(request.path).toBe('/api/screenplay/regenerate');
    expect(request.body.trace_id).toBe('tr1');
    expect(request.body.content_preview).toHaveLength(200);
  });

  it('sends an empty preview when none is given', async () => {
    host = installFakeHost();
    api.requestRegenerate('tr1');
    await vi.waitFor(() => expect(host.calls).toHaveLength(1));
    expect((host.calls[0].args.request as { body: unknown }).body).toEqual({ trace_id: 'tr1', content_preview: '' });
  });
});
