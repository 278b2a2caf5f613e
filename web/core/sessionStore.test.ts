import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from './testing/serviceHost';

type SessionStore = typeof import('./sessionStore');
let host: FakeHost;
let session: SessionStore;
let username: string | null;

beforeEach(async () => {
  vi.resetModules();
  host = installFakeHost();
  session = await import('./sessionStore');
  username = 'alice';
  session.configureSessionStore({ getUsername: () => username });
});
afterEach(() => host.uninstall());

const file = (path: string) => host.files.get(path);

describe('the per-user file name', () => {
  it.each([
    ['alice', 'sessions/alice.store'],
    ['张 三', 'sessions/%E5%BC%A0%20%E4%B8%89.store'],
    ['a/b?c', 'sessions/a%2Fb%3Fc.store'],
    ["x-_.!~*'()", "sessions/x-_.!~*'().store"],
  ])('%j lives in %s', (name, path) => {
    username = name;
    expect(session.sessionStorePath()).toBe(path);
  });

  it('follows the accessor at every use, so a new sign-in writes to the new user', async () => {
    await session.saveLastSelection('w1', 't1');
    username = 'bob';
    await session.saveLastSelection('w2', 't2');
    expect(file('sessions/alice.store')?.get('__last__')).toEqual({ workspaceId: 'w1', threadId: 't1' });
    expect(file('sessions/bob.store')?.get('__last__')).toEqual({ workspaceId: 'w2', threadId: 't2' });
  });
});

describe('without a user', () => {
  it.each([null, ''])('user %j: reads answer null and writes create no file', async (name) => {
    username = name;
    await session.saveLastSelection('w', 't');
    await session.deleteThreadCache('w', 't');
    await session.deleteWorkspaceCache('w');
    expect(await session.loadLastSelection()).toBeNull();
    expect(host.files.size).toBe(0);
    expect(host.commands).toEqual([]);
  });
});

describe('the last selection', () => {
  it('round-trips and is saved to disk each time', async () => {
    await session.saveLastSelection('w1', 't1');
    expect(await session.loadLastSelection()).toEqual({ workspaceId: 'w1', threadId: 't1' });
    expect(host.commands.filter((c) => c === 'plugin:store|save')).toHaveLength(1);
    expect(host.commands.filter((c) => c === 'plugin:store|load')).toHaveLength(1);
  });

  it.each([
    ['an empty thread', { workspaceId: 'w1', threadId: '' }],
    ['a missing workspace', { threadId: 't1' }],
    ['a number for an id', { workspaceId: 3, threadId: 't1' }],
    ['not an object', 'w1:t1'],
  ])('reads as null with %s', async (_name, stored) => {
    host.files.set('sessions/alice.store', new Map([['__last__', stored]]));
    expect(await session.loadLastSelection()).toBeNull();
  });

  it('a store that cannot be opened reads as null and swallows writes', async () => {
    host.failCommand('plugin:store|load', '打开 store 失败: denied');
    await expect(session.saveLastSelection('w', 't')).resolves.toBeUndefined();
    await expect(session.loadLastSelection()).resolves.toBeNull();
  });

  it('opens again after a failed open, so one brief failure costs one save', async () => {
    host.failNext('plugin:store|load', '打开 store 失败: busy');
    await session.saveLastSelection('w1', 't1');
    await session.saveLastSelection('w2', 't2');
    expect(file('sessions/alice.store')?.get('__last__')).toEqual({ workspaceId: 'w2', threadId: 't2' });
    expect(await session.loadLastSelection()).toEqual({ workspaceId: 'w2', threadId: 't2' });
    expect(host.commands.filter((c) => c === 'plugin:store|load')).toHaveLength(2);
  });
});

describe('stage bindings', () => {
  it('are saved under the thread and read back per workspace, by thread id', async () => {
    await session.saveStageBinding('w1', 't1', { stage: 'outline', sourceStage: 'theme', boundAt: '2026-01-01T00:00:00.000Z' });
    await session.saveStageBinding('w1', 't2', { stage: 'theme', boundAt: '2026-01-02T00:00:00.000Z' });
    await session.saveStageBinding('w10', 't3', { stage: 'text', boundAt: '2026-01-03T00:00:00.000Z' });
    expect(file('sessions/alice.store')?.get('stageMeta:w1:t1')).toEqual({
      stage: 'outline',
      sourceStage: 'theme',
      boundAt: '2026-01-01T00:00:00.000Z',
    });
    expect(await session.loadStageBindings('w1')).toEqual({
      t1: { stage: 'outline', sourceStage: 'theme', boundAt: '2026-01-01T00:00:00.000Z' },
      t2: { stage: 'theme', boundAt: '2026-01-02T00:00:00.000Z' },
    });
    expect(host.commands.filter((c) => c === 'plugin:store|save')).toHaveLength(3);
  });

  it('keep only values with text `stage` and `boundAt`', async () => {
    host.files.set(
      'sessions/alice.store',
      new Map<string, unknown>([
        ['stageMeta:w1:good', { stage: 'theme', boundAt: 'x', extra: 1 }],
        ['stageMeta:w1:noBoundAt', { stage: 'theme' }],
        ['stageMeta:w1:numberStage', { stage: 3, boundAt: 'x' }],
        ['stageMeta:w1:text', 'theme'],
        ['stageMeta:w1:null', null],
        ['msg:w1:good', { stage: 'theme', boundAt: 'x' }],
      ]),
    );
    expect(await session.loadStageBindings('w1')).toEqual({ good: { stage: 'theme', boundAt: 'x' } });
  });

  it("read only the workspace's bindings: no cached thread is handed to the page on the way", async () => {
    const thread = { messages: [{ role: 'assistant', content: '雨'.repeat(100_000) }] };
    host.files.set(
      'sessions/alice.store',
      new Map<string, unknown>([
        ['msg:w1:t1', thread],
        ['stageMeta:w1:t1', { stage: 'theme', boundAt: 'x' }],
        ['msg:w2:t2', thread],
        ['stageMeta:w2:t2', { stage: 'text', boundAt: 'y' }],
      ]),
    );
    expect(await session.loadStageBindings('w1')).toEqual({ t1: { stage: 'theme', boundAt: 'x' } });
    const read = host.calls.filter((c) => c.cmd === 'plugin:store|entries' || (c.cmd === 'plugin:store|get' && !String(c.args.key).startsWith('stageMeta:w1:')));
    expect(read).toEqual([]);
  });

  it('read as nothing without a user or when the store fails', async () => {
    username = null;
    expect(await session.loadStageBindings('w1')).toEqual({});
    username = 'alice';
    host.failCommand('plugin:store|keys', 'boom');
    expect(await session.loadStageBindings('w1')).toEqual({});
    await expect(session.saveStageBinding('w1', 't1', { stage: 'theme', boundAt: 'x' })).resolves.toBeUndefined();
  });
});

describe('cache deletions', () => {
  const seeded = () =>
    new Map<string, unknown>([
      ['msg:w1:t1', { messages: [] }],
      ['stageMeta:w1:t1', { stage: 'theme' }],
      ['msg:w1:t2', { messages: [] }],
      ['msg:w10:t1', { messages: [] }],
      ['stageMeta:w10:t1', { stage: 'theme' }],
      ['__last__', { workspaceId: 'w1', threadId: 't1' }],
    ]);

  it('deleting a thread removes its two keys only', async () => {
    host.files.set('sessions/alice.store', seeded());
    await session.deleteThreadCache('w1', 't1');
    expect([...file('sessions/alice.store')!.keys()]).toEqual(['msg:w1:t2', 'msg:w10:t1', 'stageMeta:w10:t1', '__last__']);
  });

  it('deleting a workspace keeps workspaces whose id merely begins the same, and the last selection', async () => {
    host.files.set('sessions/alice.store', seeded());
    await session.deleteWorkspaceCache('w1');
    expect([...file('sessions/alice.store')!.keys()]).toEqual(['msg:w10:t1', 'stageMeta:w10:t1', '__last__']);
    expect(host.commands.at(-1)).toBe('plugin:store|save');
  });

  it('a failing deletion is dropped silently', async () => {
    host.files.set('sessions/alice.store', seeded());
    host.failCommand('plugin:store|keys', 'boom');
    await expect(session.deleteWorkspaceCache('w1')).resolves.toBeUndefined();
  });
});

describe('chapter drafts', () => {
  it('round-trip per book and chapter, saved to disk each time', async () => {
    await session.saveDraft('w1', 3, '第三章的改稿', '底稿');
    await session.saveDraft('w1', 4, '第四章', '底稿');
    await session.saveDraft('w2', 3, '另一本书', '底稿');
    expect((await session.loadDraft('w1', 3))?.markdown).toBe('第三章的改稿');
    expect((await session.loadDraft('w2', 3))?.markdown).toBe('另一本书');
    expect(await session.loadDraft('w1', 5)).toBeNull();
    expect(await session.loadDraft('w1', 3)).toMatchObject({ markdown: '第三章的改稿', base: '底稿' });
    expect(file('sessions/alice.store')?.get('draft:w1:3')).toMatchObject({ markdown: '第三章的改稿', base: '底稿' });
    expect(host.commands.filter((c) => c === 'plugin:store|save')).toHaveLength(3);
  });

  it('a conditional removal keeps a draft that changed meanwhile; a plain one removes it', async () => {
    await session.saveDraft('w1', 3, '新写的', '底稿');
    await session.deleteDraft('w1', 3, '保存时的文本');
    expect((await session.loadDraft('w1', 3))?.markdown).toBe('新写的');
    await session.deleteDraft('w1', 3, '新写的');
    expect(await session.loadDraft('w1', 3)).toBeNull();
    await session.saveDraft('w1', 3, '再写', '底稿');
    await session.deleteDraft('w1', 3);
    expect(await session.loadDraft('w1', 3)).toBeNull();
  });

  it('operations keep their order: a removal started after a write is not overtaken by it', async () => {
    const write = session.saveDraft('w1', 3, '旧', '底稿');
    const removal = session.deleteDraft('w1', 3);
    const read = session.loadDraft('w1', 3);
    await Promise.all([write, removal]);
    expect(await read).toBeNull();
  });

  it('go with their book; a book whose id merely begins the same keeps its drafts', async () => {
    await session.saveDraft('w1', 3, '甲', '底稿');
    await session.saveDraft('w10', 3, '乙', '底稿');
    await session.deleteWorkspaceCache('w1');
    expect(await session.loadDraft('w1', 3)).toBeNull();
    expect((await session.loadDraft('w10', 3))?.markdown).toBe('乙');
  });

  it.each([
    ['not an object', '文本'],
    ['no text', { savedAt: 'x' }],
  ])('a stored value with %s reads as no draft', async (_name, stored) => {
    host.files.set('sessions/alice.store', new Map([['draft:w1:3', stored]]));
    expect(await session.loadDraft('w1', 3)).toBeNull();
  });

  it('a draft kept before its base was recorded reads with no base, so it is never taken as current', async () => {
    host.files.set('sessions/alice.store', new Map([['draft:w1:3', { markdown: '旧稿', savedAt: 'x' }]]));
    expect(await session.loadDraft('w1', 3)).toEqual({ markdown: '旧稿', base: null, savedAt: 'x' });
  });

  it('without a user nothing is written; a failing store reads as none and swallows writes', async () => {
    username = null;
    await session.saveDraft('w1', 3, '甲', '底稿');
    expect(host.files.size).toBe(0);
    username = 'alice';
    host.failCommand('plugin:store|load', 'denied');
    await expect(session.saveDraft('w1', 3, '甲', '底稿')).resolves.toBeUndefined();
    await expect(session.loadDraft('w1', 3)).resolves.toBeNull();
  });
});

describe('a thread read ahead', () => {
  const key = 'msg:w1:t1';
  const stored = (value: unknown) => host.files.set('sessions/alice.store', new Map([[key, value]]));
  const reads = () => host.calls.filter((c) => c.cmd === 'plugin:store|get' && c.args.key === key).length;
  const readEntry = async () => (await session.openSessionStore()!).getList(key, 'messages');

  it('is taken by the next read of that entry, which asks the host nothing more', async () => {
    stored({ messages: ['旧'] });
    session.readMessageCacheAhead('w1', 't1');
    expect(await readEntry()).toEqual({ messages: ['旧'] });
    expect(reads()).toBe(1);
    // Taken once: the read after it asks again.
    await readEntry();
    expect(reads()).toBe(2);
  });

  it.each([
    ['a write of the entry', async () => (await session.openSessionStore()!).setJson(key, '{"messages":["新"]}')],
    ['its deletion', () => session.deleteThreadCache('w1', 't1')],
    ['a choice of another thread', () => session.keepMessageCacheReadAheadOf('w1', 't2')],
    ['another sign-in', () => session.configureSessionStore({ getUsername: () => username })],
  ])('is dropped by %s: the read asks the host again', async (_name, change) => {
    stored({ messages: ['旧'] });
    session.readMessageCacheAhead('w1', 't1');
    await change();
    const value = await readEntry();
    expect(reads()).toBe(2);
    expect(value).toEqual(file('sessions/alice.store')?.get(key));
  });

  it('of another user is not read for this one', async () => {
    stored({ messages: ['旧'] });
    session.readMessageCacheAhead('w1', 't1');
    username = 'bob';
    host.files.set('sessions/bob.store', new Map([[key, { messages: ['bob'] }]]));
    expect(await readEntry()).toEqual({ messages: ['bob'] });
  });
});
