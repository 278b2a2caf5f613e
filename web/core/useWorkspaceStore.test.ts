import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost } from './testing/serviceHost';
import { applyTheme, readStoredTheme } from './theme';
import type { Thread, Workspace } from './types';
import type { ChatMessage } from '../engine/messages';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), warning: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

type StoreModule = typeof import('./useWorkspaceStore');
let host: FakeHost;
let useWorkspaceStore: StoreModule['useWorkspaceStore'];
// The stores of higher floors that drop the account's data when this store announces its end.
let useBillingStore: typeof import('../account/useBillingStore')['useBillingStore'];
let useContentStore: typeof import('../pipeline/useContentStore')['useContentStore'];
let useChatStore: typeof import('../engine/useChatStore')['useChatStore'];
let useTraceStore: typeof import('../engine/useTraceStore')['useTraceStore'];
let useStageSessionStore: typeof import('../pipeline/useStageSessionStore')['useStageSessionStore'];
let useAnnotationStore: typeof import('../pipeline/useAnnotationStore')['useAnnotationStore'];

const ws = (id: string): Workspace => ({ workspace_id: id, title: `书 ${id}` });
const thread = (id: string, workspace: string): Thread => ({
  thread_id: id,
  session_name: id,
  workspace_id: workspace,
  workspace_path: `/w/${workspace}`,
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-01T00:00:00Z',
});
const me = (username: string) => json(200, { username, is_admin: false, has_api_key: true });
const state = () => useWorkspaceStore.getState();
const lastOf = (user: string) => host.files.get(`sessions/${user}.store`)?.get('__last__');
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A signed-in account with its workspaces and each workspace's threads. */
function serve(user: string, books: Record<string, string[]>) {
  host.route('GET', '/api/auth/me', me(user));
  host.route('GET', '/api/init', json(200, { workspaces: Object.keys(books).map(ws), user: { username: user } }));
  for (const [id, threads] of Object.entries(books)) {
    host.route('GET', `/api/workspaces/${id}/bootstrap`, json(200, { threads: threads.map((t) => thread(t, id)) }));
  }
}

beforeEach(async () => {
  vi.resetModules();
  toast.error.mockReset();
  toast.warning.mockReset();
  host = installFakeHost();
  ({ useWorkspaceStore } = await import('./useWorkspaceStore'));
  ({ useBillingStore } = await import('../account/useBillingStore'));
  ({ useContentStore } = await import('../pipeline/useContentStore'));
  ({ useChatStore } = await import('../engine/useChatStore'));
  ({ useTraceStore } = await import('../engine/useTraceStore'));
  ({ useStageSessionStore } = await import('../pipeline/useStageSessionStore'));
  ({ useAnnotationStore } = await import('../pipeline/useAnnotationStore'));
  localStorage.clear();
});
afterEach(() => host.uninstall());

describe('bootstrap', () => {
  it('restores the last selection when its workspace and thread still exist', async () => {
    serve('alice', { w1: ['a1'], w2: ['b1', 'b2'] });
    host.files.set('sessions/alice.store', new Map([['__last__', { workspaceId: 'w2', threadId: 'b2' }]]));
    const snapshot = await state().bootstrap();
    expect(snapshot?.workspaceId).toBe('w2');
    expect(state()).toMatchObject({ activeWorkspaceId: 'w2', activeThreadId: 'b2', bootstrapping: false });
    expect(state().authUser).toEqual({ username: 'alice' });
  });

  it('reads the last selection while the workspace list is on its way, and still restores it', async () => {
    serve('alice', { w1: ['a1'], w2: ['b1', 'b2'] });
    host.files.set('sessions/alice.store', new Map([['__last__', { workspaceId: 'w2', threadId: 'b2' }]]));
    const list = deferred<FakeAnswer>();
    host.route('GET', '/api/init', () => list.promise);
    const boot = state().bootstrap();
    await vi.waitFor(() => expect(host.commands).toContain('plugin:store|get'));
    expect(host.requests.map((r) => r.path)).toEqual(['/api/auth/me', '/api/init']);
    list.resolve(json(200, { workspaces: [ws('w1'), ws('w2')] }));
    expect((await boot)?.workspaceId).toBe('w2');
    expect(state()).toMatchObject({ activeWorkspaceId: 'w2', activeThreadId: 'b2' });
  });

  // The page draws a store change in a microtask queued by the change: a request the bootstrap sends only after
  // its own await waits behind that whole drawing.
  it('sends each next request before the page can draw the change that leads to it', async () => {
    serve('alice', { w1: ['a1'], w2: ['b1'] });
    host.files.set('sessions/alice.store', new Map([['__last__', { workspaceId: 'w2', threadId: 'b1' }]]));
    const seen: Array<{ change: string; requests: string[]; commands: string[] }> = [];
    useWorkspaceStore.subscribe((now, before) => {
      const change = now.authChecked !== before.authChecked ? 'account' : now.workspaces !== before.workspaces ? 'books' : '';
      if (!change) return;
      if (change === 'books') expect(now.activeWorkspaceId).toBe('w2');
      queueMicrotask(() =>
        seen.push({
          change,
          requests: host.calls.filter((c) => c.cmd === 'http_request').map((c) => (c.args.request as { path: string }).path),
          commands: [...host.commands],
        }),
      );
    });
    await state().bootstrap();
    expect(seen.map((s) => s.change)).toEqual(['account', 'books']);
    expect(seen[0].requests).toContain('/api/init');
    expect(seen[0].commands).toContain('plugin:store|load');
    expect(seen[1].requests).toContain('/api/workspaces/w2/bootstrap');
  });

  it('falls back to the first workspace and its first thread when the saved workspace is gone', async () => {
    serve('alice', { w1: ['a1', 'a2'] });
    host.files.set('sessions/alice.store', new Map([['__last__', { workspaceId: 'gone', threadId: 'a2x' }]]));
    await state().bootstrap();
    expect(state()).toMatchObject({ activeWorkspaceId: 'w1', activeThreadId: 'a1' });
    await settle();
    expect(lastOf('alice')).toEqual({ workspaceId: 'w1', threadId: 'a1' });
  });

  it('with no workspaces makes no workspace request and answers null', async () => {
    serve('alice', {});
    expect(await state().bootstrap()).toBeNull();
    expect(state().activeWorkspaceId).toBe('');
    expect(host.requests.map((r) => r.path)).toEqual(['/api/auth/me', '/api/init']);
  });

  it('a workspace without threads leaves the saved selection alone', async () => {
    serve('alice', { w1: [], w2: ['b1'] });
    host.files.set('sessions/alice.store', new Map([['__last__', { workspaceId: 'w1', threadId: 'old' }]]));
    await state().bootstrap();
    await settle();
    expect(state()).toMatchObject({ activeWorkspaceId: 'w1', activeThreadId: '' });
    expect(lastOf('alice')).toEqual({ workspaceId: 'w1', threadId: 'old' });
  });

  it('a book list with entries that are no books lists the books alone and restores the last selection', async () => {
    serve('alice', { w1: ['a1'], w2: ['b1'] });
    host.route('GET', '/api/init', json(200, { workspaces: [null, ws('w1'), { title: '无名' }, 'w3', ws('w2')] }));
    host.files.set('sessions/alice.store', new Map([['__last__', { workspaceId: 'w2', threadId: 'b1' }]]));
    expect((await state().bootstrap())?.workspaceId).toBe('w2');
    expect(state().workspaces).toEqual([ws('w1'), ws('w2')]);
    expect(state()).toMatchObject({ activeWorkspaceId: 'w2', activeThreadId: 'b1' });
    expect(toast.error).not.toHaveBeenCalled();
  });

  it('asks who is signed in itself, even after an earlier check found the account', async () => {
    serve('alice', { w1: [] });
    expect(await state().checkAuth()).toBe(true);
    await state().bootstrap();
    expect(host.requests.map((r) => r.path)).toEqual([
      '/api/auth/me',
      '/api/auth/me',
      '/api/init',
      '/api/workspaces/w1/bootstrap',
    ]);
  });

  // The main page starts its own sign-in check and the bootstrap together; the session may meanwhile belong to
  // another user than the one the page still holds.
  it.each([
    ['the same user', 'alice', 'page'],
    ['another user, the page check answering first', 'bob', 'page'],
    ['another user, the bootstrap check answering first', 'bob', 'bootstrap'],
  ])('a check and a bootstrap started together, %s, load that user\'s books', async (_name, user, first) => {
    serve('alice', { w1: ['a1'] });
    await state().bootstrap();
    serve(user, user === 'alice' ? { w1: ['a1'] } : { w8: ['x1'], w9: ['y1', 'y2'] });
    host.files.set(`sessions/${user}.store`, new Map([['__last__', { workspaceId: 'w1', threadId: 'a1' }]]));
    if (user === 'bob') host.files.get('sessions/bob.store')!.set('__last__', { workspaceId: 'w9', threadId: 'y2' });
    const answers = [deferred<FakeAnswer>(), deferred<FakeAnswer>()];
    let asked = 0;
    host.route('GET', '/api/auth/me', () => answers[asked++].promise);

    const check = state().checkAuth();
    const boot = state().bootstrap();
    await vi.waitFor(() => expect(asked).toBe(2));
    const order = first === 'page' ? [0, 1] : [1, 0];
    for (const i of order) {
      answers[i].resolve(me(user));
      await settle();
    }

    expect(await check).toBe(true);
    const snapshot = await boot;
    const expected = user === 'alice' ? ['w1', 'a1'] : ['w9', 'y2'];
    expect(snapshot?.workspaceId).toBe(expected[0]);
    expect(state()).toMatchObject({
      authUser: { username: user },
      activeWorkspaceId: expected[0],
      activeThreadId: expected[1],
      bootstrapping: false,
    });
    expect(state().workspaces.map((w) => w.workspace_id)).toEqual(user === 'alice' ? ['w1'] : ['w8', 'w9']);
    expect(toast.error).not.toHaveBeenCalled();
  });

  // The main page's check and the load's own run together; each may fail on its own (a 502, a dropped connection).
  const signedIn = () => me('alice');
  const badGateway = () => json(502, { detail: 'Bad Gateway' });
  const dropped = (): FakeAnswer => {
    throw '连接失败: connection reset';
  };
  const nobody = () => json(401, { detail: '未登录' });
  it.each([
    ['the load\'s check fails after the page\'s found the account', signedIn, badGateway, 'page', true],
    ['the load\'s check drops before the page\'s finds the account', signedIn, dropped, 'load', true],
    ['the page\'s check fails, the load\'s finds the account', badGateway, signedIn, 'page', true],
    ['both checks fail', dropped, badGateway, 'load', false],
    ['one check fails, the other finds nobody', badGateway, nobody, 'page', false],
  ])('%s', async (_name, pageAnswer, loadAnswer, first, found) => {
    serve('alice', { w1: ['a1'] });
    const answers = [deferred<void>(), deferred<void>()];
    const given = [pageAnswer, loadAnswer];
    let asked = 0;
    host.route('GET', '/api/auth/me', async () => {
      const i = asked++;
      await answers[i].promise;
      return given[i]();
    });

    const check = state().checkAuth();
    const boot = state().bootstrap();
    await vi.waitFor(() => expect(asked).toBe(2));
    for (const i of first === 'page' ? [0, 1] : [1, 0]) {
      answers[i].resolve();
      await settle();
    }

    expect(await check).toBe(found);
    const snapshot = await boot;
    expect(state().bootstrapping).toBe(false);
    if (found) {
      expect(snapshot?.workspaceId).toBe('w1');
      expect(state()).toMatchObject({ authUser: { username: 'alice' }, activeWorkspaceId: 'w1', activeThreadId: 'a1' });
      expect(toast.error).not.toHaveBeenCalled();
      return;
    }
    expect(snapshot).toBeNull();
    expect(host.requests.map((r) => r.path)).not.toContain('/api/init');
    // A failure is said, with the start-up load's own words; a session that is gone is the sign-in page's to say.
    if (loadAnswer === nobody) expect(toast.error).not.toHaveBeenCalled();
    else expect(toast.error).toHaveBeenCalledExactlyOnceWith('初始化加载失败。');
  });

  it('stops quietly when nobody is signed in, without asking for the workspaces', async () => {
    host.route('GET', '/api/auth/me', json(401, { detail: '未登录' }));
    expect(await state().bootstrap()).toBeNull();
    expect(host.requests.map((r) => r.path)).toEqual(['/api/auth/me']);
    expect(toast.error).not.toHaveBeenCalled();
    expect(state()).toMatchObject({ bootstrapping: false, authChecked: false });
  });

  it.each([
    ['the service detail', (h: FakeHost) => h.route('GET', '/api/init', json(500, { detail: '数据库不可用' })), '数据库不可用'],
    ['the fallback for a host rejection', (h: FakeHost) =>
      h.route('GET', '/api/init', () => {
        throw '请求失败: refused';
      }), '初始化加载失败。'],
  ])('a failing workspace list shows %s and keeps the list', async (_name, breakIt, message) => {
    serve('alice', { w1: ['a1'] });
    await state().bootstrap();
    breakIt(host);
    expect(await state().bootstrap()).toBeNull();
    expect(toast.error).toHaveBeenLastCalledWith(message);
    expect(state().workspaces.map((w) => w.workspace_id)).toEqual(['w1']);
    expect(state().bootstrapping).toBe(false);
  });
});

describe('workspace loads', () => {
  it('drops the answer of a workspace that is no longer active', async () => {
    serve('alice', { w1: ['a1'], w2: ['b1'] });
    await state().bootstrap();
    const slow = deferred<FakeAnswer>();
    host.route('GET', '/api/workspaces/w1/bootstrap', () => slow.promise);
    const first = state().switchWorkspace('w1');
    state().setActiveWorkspaceId('w2');
    const second = await state().switchWorkspace('w2');
    slow.resolve(json(200, { threads: [thread('late', 'w1')] }));
    expect(await first).toBeNull();
    expect(second?.workspaceId).toBe('w2');
    expect(state().threads.map((t) => t.thread_id)).toEqual(['b1']);
    expect(state().activeThreadId).toBe('b1');
  });

  it('a thread list with entries that are no threads lists the threads alone', async () => {
    serve('alice', { w1: ['a1'] });
    host.route('GET', '/api/workspaces/w1/bootstrap', json(200, { threads: [null, thread('a1', 'w1'), 'a2', { session_name: '无名' }] }));
    const onLoadError = vi.fn();
    expect((await state().bootstrap(onLoadError))?.workspaceId).toBe('w1');
    expect(state().threads).toEqual([thread('a1', 'w1')]);
    expect(state().activeThreadId).toBe('a1');
    expect(onLoadError).not.toHaveBeenCalled();
    expect(toast.error).not.toHaveBeenCalled();
  });

  it('keeps bootstrapping set until the latest of overlapping loads ends', async () => {
    serve('alice', { w1: ['a1'], w2: ['b1'] });
    await state().bootstrap();
    const older = deferred<FakeAnswer>();
    const newer = deferred<FakeAnswer>();
    host.route('GET', '/api/workspaces/w1/bootstrap', () => older.promise);
    host.route('GET', '/api/workspaces/w2/bootstrap', () => newer.promise);
    const a = state().switchWorkspace('w1');
    state().setActiveWorkspaceId('w2');
    const b = state().switchWorkspace('w2');
    older.resolve(json(200, { threads: [] }));
    await a;
    expect(state().bootstrapping).toBe(true);
    newer.resolve(json(200, { threads: [thread('b1', 'w2')] }));
    await b;
    expect(state().bootstrapping).toBe(false);
  });

  it('passes over the active thread of the workspace shown before', async () => {
    serve('alice', { w1: ['a1', 'a2'], w2: ['b1', 'b2'] });
    await state().bootstrap();
    state().setActiveThreadId('a2');
    state().setActiveWorkspaceId('w2');
    await state().switchWorkspace('w2');
    expect(state().activeThreadId).toBe('b1');
  });

  it('a failed load tells the callback while active, toasts and keeps the threads', async () => {
    serve('alice', { w1: ['a1'] });
    await state().bootstrap();
    host.route('GET', '/api/workspaces/w1/bootstrap', json(404, { detail: { message: ' 作品不存在 ' } }));
    const onLoadError = vi.fn();
    expect(await state().switchWorkspace('w1', onLoadError)).toBeNull();
    expect(onLoadError).toHaveBeenCalledWith('w1', '作品不存在');
    expect(toast.error).toHaveBeenCalledWith('作品不存在');
    expect(state()).toMatchObject({ activeThreadId: 'a1', bootstrapping: false });
  });
});

describe('creating and deleting', () => {
  beforeEach(async () => {
    serve('alice', { w1: ['a1', 'a2'], w2: ['b1'], w3: [] });
    await state().bootstrap();
  });

  it.each([
    ['   ', false, null],
    ['  新书  ', true, '新书'],
  ])('a name %j creates: %s', async (name, creates, title) => {
    host.route('POST', '/api/workspaces', (r) => json(200, ws((r.body as { title: string }).title)));
    useWorkspaceStore.setState({ newWorkspaceName: name, workspaceCreateOpen: true });
    await state().handleCreateWorkspace();
    const posted = host.requests.filter((r) => r.method === 'POST');
    expect(posted.map((r) => r.body)).toEqual(creates ? [{ title }] : []);
    if (creates) {
      expect(state().workspaces[0].workspace_id).toBe(title);
      expect(state()).toMatchObject({
        activeWorkspaceId: title,
        threads: [],
        activeThreadId: '',
        newWorkspaceName: '失忆编剧大纲',
        workspaceCreateOpen: false,
        creatingWorkspace: false,
      });
    }
  });

  it('a failed creation keeps the dialog and the typed name', async () => {
    host.route('POST', '/api/workspaces', json(400, { detail: '名称重复' }));
    useWorkspaceStore.setState({ newWorkspaceName: '重名', workspaceCreateOpen: true });
    await state().handleCreateWorkspace();
    expect(toast.error).toHaveBeenCalledWith('名称重复');
    expect(state()).toMatchObject({ newWorkspaceName: '重名', workspaceCreateOpen: true, creatingWorkspace: false });
  });

  // The service created the book but its answer does not name it: the book list read again tells which it is.
  describe('a creation answered without the new book', () => {
    const answers: Array<[string, unknown]> = [
      ['no book', null],
      ['a book without its id', { title: '新书' }],
      ['an id that is no text', { workspace_id: 7, title: '新书' }],
    ];
    const create = async (answer: unknown, list: FakeAnswer | (() => Promise<FakeAnswer>)) => {
      host.route('POST', '/api/workspaces', json(200, answer));
      host.route('GET', '/api/init', list);
      useWorkspaceStore.setState({ newWorkspaceName: '新书', workspaceCreateOpen: true });
      await state().handleCreateWorkspace();
    };
    const closed = { newWorkspaceName: '失忆编剧大纲', workspaceCreateOpen: false, creatingWorkspace: false };

    it.each(answers)('answered with %s, the one book the list gained opens as a created one', async (_case, answer) => {
      await create(answer, json(200, { workspaces: [ws('w1'), ws('w2'), ws('wn'), ws('w3')] }));
      expect(state().workspaces.map((w) => w.workspace_id)).toEqual(['wn', 'w1', 'w2', 'w3']);
      expect(state()).toMatchObject({ activeWorkspaceId: 'wn', threads: [], activeThreadId: '', ...closed });
      expect(host.requests.filter((r) => r.method === 'POST')).toHaveLength(1);
      expect(toast.error).not.toHaveBeenCalled();
      expect(toast.warning).not.toHaveBeenCalled();
    });

    it.each([
      ['a list that fails to come', json(500, { detail: '服务繁忙' }), ['w1', 'w2', 'w3']],
      ['a list without a new book', json(200, { workspaces: [ws('w1'), ws('w3')] }), ['w1', 'w3']],
      ['a list with two new books', json(200, { workspaces: [ws('wn'), ws('wm'), ws('w1')] }), ['wn', 'wm', 'w1']],
      ['an answer without a list', json(200, { user: { username: 'alice' } }), ['w1', 'w2', 'w3']],
    ])('then %s: the dialog closes, nothing opens, and one warning says so', async (_case, list, listed) => {
      await create(null, list);
      expect(state().workspaces.map((w) => w.workspace_id)).toEqual(listed);
      expect(state()).toMatchObject({ activeWorkspaceId: 'w1', activeThreadId: 'a1', ...closed });
      expect(toast.warning.mock.calls).toEqual([['工作目录已创建，但未能打开。']]);
      expect(toast.error).not.toHaveBeenCalled();
    });

    it('a list read again that answers after signing out changes nothing and says nothing', async () => {
      const list = deferred<FakeAnswer>();
      host.route('POST', '/api/auth/logout', json(200, { ok: true }));
      const creating = create(null, () => list.promise);
      await vi.waitFor(() => expect(host.requests.at(-1)?.path).toBe('/api/init'));
      await state().handleLogout(() => undefined);
      list.resolve(json(200, { workspaces: [ws('wn'), ws('w1')] }));
      await creating;
      expect(state()).toMatchObject({ workspaces: [], activeWorkspaceId: '', workspaceCreateOpen: false, creatingWorkspace: false });
      expect(toast.warning).not.toHaveBeenCalled();
      expect(toast.error).not.toHaveBeenCalled();
    });
  });

  it.each([
    ['the active one makes the first remaining active', 'w1', 'w2', ['w2', 'w3']],
    ['another one leaves the active alone', 'w2', 'w1', ['w1', 'w3']],
  ])('deleting %s', async (_name, target, active, remaining) => {
    host.route('DELETE', `/api/workspaces/${target}`, json(200, { ok: true }));
    host.files.get('sessions/alice.store')!.set(`msg:${target}:x`, {});
    useWorkspaceStore.setState({ pendingDeleteWorkspaceId: target, workspaceDeleteOpen: true });
    await state().handleDeleteWorkspace();
    await settle();
    expect(state().activeWorkspaceId).toBe(active);
    expect(state().workspaces.map((w) => w.workspace_id)).toEqual(remaining);
    expect(state()).toMatchObject({ workspaceDeleteOpen: false, pendingDeleteWorkspaceId: '', deletingWorkspace: false });
    expect(host.files.get('sessions/alice.store')!.has(`msg:${target}:x`)).toBe(false);
  });

  it('deleting the only workspace leaves none active', async () => {
    useWorkspaceStore.setState({ workspaces: [ws('w1')], pendingDeleteWorkspaceId: 'w1' });
    host.route('DELETE', '/api/workspaces/w1', json(200, { ok: true }));
    await state().handleDeleteWorkspace();
    expect(state().activeWorkspaceId).toBe('');
  });

  it('a failed deletion keeps the confirmation open on the same workspace', async () => {
    host.route('DELETE', '/api/workspaces/w2', () => {
      throw '连接失败: refused';
    });
    useWorkspaceStore.setState({ pendingDeleteWorkspaceId: 'w2', workspaceDeleteOpen: true });
    await state().handleDeleteWorkspace();
    expect(toast.error).toHaveBeenCalledWith('无法删除工作目录。');
    expect(state()).toMatchObject({ pendingDeleteWorkspaceId: 'w2', workspaceDeleteOpen: true, deletingWorkspace: false });
  });

  it('deleting the active thread empties the selection without saving it and drops its cache', async () => {
    host.route('DELETE', '/api/threads/a1', json(200, { ok: true }));
    const file = host.files.get('sessions/alice.store')!;
    file.set('msg:w1:a1', {}).set('stageMeta:w1:a1', {}).set('msg:w1:a2', {});
    await state().handleDeleteThread('a1');
    await settle();
    expect(state()).toMatchObject({ activeThreadId: '', deleting: false });
    expect(state().threads.map((t) => t.thread_id)).toEqual(['a2']);
    expect([...file.keys()].sort()).toEqual(['__last__', 'msg:w1:a2']);
    expect(lastOf('alice')).toEqual({ workspaceId: 'w1', threadId: 'a1' });
  });

  it('a listing read before a deletion answered does not bring the deleted thread back', async () => {
    const slow = deferred<FakeAnswer>();
    host.route('GET', '/api/workspaces/w1/bootstrap', () => slow.promise);
    host.route('DELETE', '/api/threads/a1', json(200, { ok: true }));
    const load = state().switchWorkspace('w1');
    await state().handleDeleteThread('a1');
    slow.resolve(json(200, { threads: [thread('a1', 'w1'), thread('a2', 'w1')] }));
    await load;
    expect(state().threads.map((t) => t.thread_id)).toEqual(['a2']);
    expect(state().activeThreadId).toBe('a2');
  });

  it('a second deletion is refused while one runs', async () => {
    const slow = deferred<FakeAnswer>();
    host.route('DELETE', '/api/threads/a1', () => slow.promise);
    const first = state().handleDeleteThread('a1');
    await state().handleDeleteThread('a2');
    slow.resolve(json(200, { ok: true }));
    await first;
    expect(host.requests.filter((r) => r.method === 'DELETE').map((r) => r.path)).toEqual(['/api/threads/a1']);
  });
});

describe('signing out', () => {
  it('ends the account: the next user sees and writes nothing of the previous one', async () => {
    serve('alice', { w1: ['a1'] });
    host.route('POST', '/api/auth/logout', json(200, { ok: true }));
    await state().bootstrap();
    useBillingStore.getState().setOwner('alice');
    useContentStore.getState().setOutline({ kind: 'five', pipeline: null, files: [{ rel: '主题.md', markdown: '# alice' }] }, 'w1');
    const navigate = vi.fn();
    await state().handleLogout(navigate);
    expect(navigate).toHaveBeenCalledWith('/login', { replace: true });
    expect(useContentStore.getState()).toMatchObject({ outlineFiles: [], outlineWorkspaceId: '' });
    expect(state()).toMatchObject({
      authChecked: false,
      authUser: null,
      hasApiKey: false,
      workspaces: [],
      activeWorkspaceId: '',
      threads: [],
      activeThreadId: '',
    });
    expect(useBillingStore.getState().owner).toBe('');

    // Nothing is written while signed out, and the next account gets its own file.
    state().setActiveThreadId('a1');
    serve('bob', { w9: ['z1'] });
    await state().bootstrap();
    await settle();
    expect(state().workspaces.map((w) => w.workspace_id)).toEqual(['w9']);
    expect(lastOf('bob')).toEqual({ workspaceId: 'w9', threadId: 'z1' });
    expect(lastOf('alice')).toEqual({ workspaceId: 'w1', threadId: 'a1' });
  });

  // The stores of the higher floors that hold something of the account put all of it back, however it ended.
  it.each([
    ['signing out', async () => {
      host.route('POST', '/api/auth/logout', json(200, { ok: true }));
      await state().handleLogout(() => undefined);
    }],
    ['a check that finds another user', async () => {
      serve('bob', { w9: [] });
      await state().checkAuth();
    }],
  ])('%s empties the conversation, its memory, the runs and the stage session', async (_name, endAccount) => {
    serve('alice', { w1: ['a1', 'a0'] });
    await state().bootstrap();
    const said: ChatMessage[] = [
      { role: 'user', content: 'alice 的问题' },
      { role: 'assistant', content: 'alice 的回答', status: 'completed' },
    ];
    useChatStore.setState({
      prompt: 'alice 没发出的话',
      messages: said,
      messagesOwner: { workspaceId: 'w1', threadId: 'a1' },
      hasHistory: true,
      characterRepair: true,
      characterRepairWorkspaceId: 'w1',
    });
    useChatStore.getState().threadMessages.a0 = said;
    useStageSessionStore.setState({
      threadStageMeta: { a0: { stage: 'theme', boundAt: '2026-01-01T00:00:00Z' } },
      pendingTransition: { fromStage: 'theme', toStage: 'outline' },
      historyView: { stage: 'theme', threadId: 'a0' },
      stageModes: { text: 'auto' },
      autoEligibleStages: ['text'],
      batchSize: 9,
      lastBatchUsage: { chapters: 3, totalTokens: 1200 },
    });
    useTraceStore.setState({
      traceRuns: [{ trace_id: 'tr-a' } as never],
      runsThreadId: 'a1',
      activeTraceId: 'tr-a',
      liveTraceId: 'tr-a',
      historyDetails: { 'tr-a': {} as never },
    });
    useAnnotationStore.setState({ workspaceId: 'w1', annotations: [{ id: 'n1' } as never] });

    await endAccount();

    const chat = useChatStore.getState();
    expect(chat).toMatchObject({
      prompt: '',
      messagesOwner: { workspaceId: '', threadId: '' },
      hasHistory: false,
      characterRepair: false,
      characterRepairWorkspaceId: '',
    });
    expect(chat.messages.map((m) => m.content).join()).not.toContain('alice');
    expect(chat.threadMessages).toEqual({});
    expect(useStageSessionStore.getState()).toMatchObject({
      threadStageMeta: {},
      pendingTransition: null,
      historyView: null,
      stageModes: null,
      autoEligibleStages: [],
      batchSize: 5,
      lastBatchUsage: null,
    });
    expect(useTraceStore.getState()).toMatchObject({ traceRuns: [], runsThreadId: '', activeTraceId: '', liveTraceId: '', historyDetails: {} });
    expect(useAnnotationStore.getState()).toMatchObject({ workspaceId: null, annotations: [] });
  });

  it('stored stage bindings read for the previous account never reach the next one', async () => {
    serve('alice', { w1: ['a1'] });
    await state().bootstrap();
    host.files.set('sessions/alice.store', new Map([['stageMeta:w1:a1', { stage: 'theme', boundAt: '2026-01-01T00:00:00Z' }]]));
    const hydrating = useStageSessionStore.getState().hydrateForWorkspace('w1');
    host.route('POST', '/api/auth/logout', json(200, { ok: true }));
    await state().handleLogout(() => undefined);
    await hydrating;
    expect(useStageSessionStore.getState().threadStageMeta).toEqual({});
  });

  it('drops a workspace answer that arrives after signing out', async () => {
    serve('alice', { w1: ['a1'] });
    await state().bootstrap();
    const slow = deferred<FakeAnswer>();
    host.route('GET', '/api/workspaces/w1/bootstrap', () => slow.promise);
    const load = state().switchWorkspace('w1');
    await state().handleLogout(() => undefined);
    useWorkspaceStore.setState({ activeWorkspaceId: 'w1' });
    slow.resolve(json(200, { threads: [thread('a1', 'w1')] }));
    expect(await load).toBeNull();
    expect(state().threads).toEqual([]);
  });

  it('a sign-in check that finds another account drops the held one and its late answers', async () => {
    serve('alice', { w1: ['a1'] });
    await state().bootstrap();
    const slow = deferred<FakeAnswer>();
    host.route('GET', '/api/workspaces/w1/bootstrap', () => slow.promise);
    const load = state().switchWorkspace('w1');
    host.route('GET', '/api/auth/me', me('bob'));
    expect(await state().checkAuth()).toBe(true);
    expect(state()).toMatchObject({ authUser: { username: 'bob' }, workspaces: [], activeWorkspaceId: '', threads: [] });
    useWorkspaceStore.setState({ activeWorkspaceId: 'w1' });
    slow.resolve(json(200, { threads: [thread('a1', 'w1')] }));
    expect(await load).toBeNull();
    expect(state().threads).toEqual([]);
  });

  it('a sign-in check that finds the same account keeps its lists', async () => {
    serve('alice', { w1: ['a1'] });
    await state().bootstrap();
    await state().checkAuth();
    expect(state().workspaces.map((w) => w.workspace_id)).toEqual(['w1']);
  });

  it.each([
    ['{"user": null}', { user: null }],
    ['an empty user name', { username: '', is_admin: false, has_api_key: true }],
    ['a list', []],
  ])('a sign-in check answered with %s finds nobody and leaves the held account as it was', async (_name, body) => {
    serve('alice', { w1: ['a1'] });
    await state().bootstrap();
    host.route('GET', '/api/auth/me', json(200, body));
    expect(await state().checkAuth()).toBe(false);
    expect(state()).toMatchObject({ authChecked: true, authUser: { username: 'alice' }, activeWorkspaceId: 'w1' });
    expect(useBillingStore.getState().owner).toBe('alice');
  });

  it.each([
    ['a refusal shows the service detail', (h: FakeHost) => h.route('POST', '/api/auth/logout', json(500, { detail: '会话存储不可用' })), '退出登录请求失败：会话存储不可用'],
    ['a host failure shows the built-in text', (h: FakeHost) => h.failCommand('http_request', '连接失败: refused'), '退出登录请求失败：无法连接服务'],
  ])('a failed sign-out ends the account here all the same, and says so: %s', async (_name, breakIt, message) => {
    serve('alice', { w1: ['a1'] });
    await state().bootstrap();
    breakIt(host);
    const navigate = vi.fn();
    await state().handleLogout(navigate);
    expect(navigate).toHaveBeenCalledWith('/login', { replace: true });
    expect(state()).toMatchObject({ authUser: null, workspaces: [], activeWorkspaceId: '' });
    expect(toast.error).toHaveBeenCalledExactlyOnceWith(message);
  });

  // A check asked for the account that ended: its answer is older than what the page knows now, whoever is held.
  it.each([
    ['nobody signs in meanwhile', null],
    ['another user signs in meanwhile', 'bob'],
  ])('a sign-in check still out when the user signs out does not sign the account back in: %s', async (_name, next) => {
    serve('alice', { w1: ['a1'] });
    await state().bootstrap();
    const slow = deferred<FakeAnswer>();
    host.route('GET', '/api/auth/me', () => slow.promise);
    host.route('POST', '/api/auth/logout', json(200, { ok: true }));
    const check = state().checkAuth();
    await state().handleLogout(() => undefined);
    if (next) {
      serve(next, { w9: ['z1'] });
      await state().bootstrap();
    }
    slow.resolve(me('alice'));
    expect(await check).toBe(false);
    expect(state()).toMatchObject(
      next
        ? { authUser: { username: next }, authChecked: true, activeWorkspaceId: 'w9', activeThreadId: 'z1' }
        : { authUser: null, authChecked: false },
    );
    expect(state().workspaces.map((w) => w.workspace_id)).toEqual(next ? ['w9'] : []);
    expect(useBillingStore.getState().owner).toBe(next ?? '');
  });

  // A start-up load whose check was asked before a sign-out belongs to the account that ended, even when the same
  // user is signed in again by the time its check answers.
  it('a start-up load asked before signing out neither restarts nor moves the next session out of its new book', async () => {
    serve('alice', { w1: ['a1'], w2: ['b1'] });
    host.files.set('sessions/alice.store', new Map([['__last__', { workspaceId: 'w1', threadId: 'a1' }]]));
    host.route('POST', '/api/auth/logout', json(200, { ok: true }));
    host.route('POST', '/api/workspaces', json(200, ws('w5')));
    const slow = deferred<FakeAnswer>();
    host.route('GET', '/api/auth/me', () => slow.promise);
    const stale = state().bootstrap();
    await vi.waitFor(() => expect(host.requests.map((r) => r.path)).toContain('/api/auth/me'));
    await state().handleLogout(() => undefined);

    host.route('GET', '/api/auth/me', me('alice'));
    await state().bootstrap();
    useWorkspaceStore.setState({ newWorkspaceName: '新书' });
    await state().handleCreateWorkspace();
    expect(state()).toMatchObject({ activeWorkspaceId: 'w5', activeThreadId: '' });
    const asked = host.requests.length;

    slow.resolve(me('alice'));
    expect(await stale).toBeNull();
    await settle();
    expect(state()).toMatchObject({ authUser: { username: 'alice' }, activeWorkspaceId: 'w5', activeThreadId: '', bootstrapping: false });
    expect(state().workspaces.map((w) => w.workspace_id)).toEqual(['w5', 'w1', 'w2']);
    expect(host.requests.slice(asked).map((r) => r.path)).toEqual([]);
    expect(toast.error).not.toHaveBeenCalled();
  });

  // A refusal answered for the session that ended says nothing about the next one's.
  it('a late refusal of a check asked before signing out does not silence the next start-up load\'s failure', async () => {
    serve('alice', { w1: ['a1'] });
    host.route('POST', '/api/auth/logout', json(200, { ok: true }));
    const answers = [deferred<FakeAnswer>(), deferred<FakeAnswer>()];
    let asked = 0;
    host.route('GET', '/api/auth/me', () => answers[asked++].promise);
    const stale = state().bootstrap();
    await vi.waitFor(() => expect(asked).toBe(1));
    await state().handleLogout(() => undefined);

    const next = state().bootstrap();
    await vi.waitFor(() => expect(asked).toBe(2));
    answers[1].resolve(json(502, { detail: 'Bad Gateway' }));
    await settle();
    answers[0].resolve(json(401, { detail: '未登录' }));
    expect(await next).toBeNull();
    expect(await stale).toBeNull();
    expect(toast.error).toHaveBeenCalledExactlyOnceWith('初始化加载失败。');
  });

  it('a check that finds another user hands the credits over in the same step as the account', async () => {
    serve('alice', { w1: ['a1'] });
    await state().checkAuth();
    useBillingStore.setState({ account: { balance: 9 } as never });
    const seen: Array<[string | null, string, boolean]> = [];
    const stop = useWorkspaceStore.subscribe((s) =>
      seen.push([s.authUser?.username ?? null, useBillingStore.getState().owner, !!useBillingStore.getState().account]),
    );
    serve('bob', { w9: [] });
    await state().checkAuth();
    stop();
    // Every state the page can draw after the change holds no credits of the previous account.
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.filter(([, owner, held]) => owner === 'alice' || held)).toEqual([]);
    expect(seen.at(-1)).toEqual(['bob', 'bob', false]);
  });
});

describe('theme', () => {
  it.each([
    ['dark', 'dark'],
    ['Dark', 'light'],
    ['DARK', 'light'],
    ['light', 'light'],
    ['blue', 'light'],
    [null, 'light'],
  ])('a stored %j reads as %s', (stored, theme) => {
    if (stored !== null) localStorage.setItem('writer-theme', stored);
    state().initTheme();
    expect(state()).toMatchObject({ theme, themeReady: true });
  });

  it('a local storage that refuses reads and writes still gives a theme and still switches it', () => {
    const refuse = () => {
      throw new DOMException('denied', 'SecurityError');
    };
    const read = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(refuse);
    const write = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(refuse);
    try {
      state().initTheme();
      expect(state()).toMatchObject({ theme: 'light', themeReady: true });
      expect(() => state().toggleTheme()).not.toThrow();
      expect(state().theme).toBe('dark');
      expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
      // The shell's own helpers, used before the store takes over, hold up the same way.
      expect(readStoredTheme()).toBe('light');
      expect(() => applyTheme('light')).not.toThrow();
      expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    } finally {
      read.mockRestore();
      write.mockRestore();
    }
  });

  it('toggling writes the attribute and the key', () => {
    state().toggleTheme();
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(localStorage.getItem('writer-theme')).toBe('dark');
    state().toggleTheme();
    expect(state().theme).toBe('light');
    expect(localStorage.getItem('writer-theme')).toBe('light');
  });
});
