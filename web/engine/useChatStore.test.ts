import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';
import { configureSessionStore } from '../core/sessionStore';
import { loadConversationMessages } from './conversation';
import { executionPhaseOf } from './executionPhase';
import { resetMessagePersistenceForTests, startMessagePersistence } from './messageCache';
import { beginLoading, endLoading, type ChatMessage } from './messages';
import { enterThread, leaveThread } from './runRegistry';
import { installWorkspaceRecord, thread, type WorkspaceRecord } from './testing/workspaceRecord';
import { threadNameFromPrompt, updateAssistantMessage, useChatStore } from './useChatStore';

let host: FakeHost;
let record: WorkspaceRecord;
const chat = () => useChatStore.getState();
const entries = (...contents: string[]) =>
  contents.map((content, i) => (i % 2 === 0 ? { role: 'user', id: `u-${i}`, content, trace_id: 'tr-1', character_repair: false } : { role: 'assistant', content, trace_id: 'tr-1', character_repair: false }));
const settle = () => vi.waitFor(() => expect(host.requests.length).toBeGreaterThan(0));

beforeEach(() => {
  host = installFakeHost();
  record = { workspaceId: 'ws-1', threadId: '', threads: [thread('th-A'), thread('th-B')] };
  installWorkspaceRecord(record);
  useChatStore.setState({ messages: [], loading: false, characterRepair: false, characterRepairWorkspaceId: '', historyFailedThreadIds: [] });
  chat().clearThreadMessages();
});
afterEach(() => host.uninstall());

describe('accessors and small functions', () => {
  it('fails without installed accessors', async () => {
    vi.resetModules();
    const fresh = await import('./executionDeps');
    expect(() => fresh.getExecutionDeps()).toThrow('ExecutionDeps not injected. Call setExecutionDeps first.');
  });

  it('updates only an assistant message, recomputing its phase; a user index fails', () => {
    const list: ChatMessage[] = [{ role: 'user', content: 'x' }, { role: 'assistant', content: '正在执行...' }];
    const next = updateAssistantMessage(list, 1, (m) => ({ ...m, status: 'completed' }));
    expect(next[1]).toMatchObject({ status: 'completed', executionPhase: 'delivering' });
    expect(next[0]).toBe(list[0]);
    expect(list[1].status).toBeUndefined();
    expect(() => updateAssistantMessage(list, 0, (m) => m)).toThrow('Assistant message is missing.');
    expect(() => updateAssistantMessage(list, 5, (m) => m)).toThrow('Assistant message is missing.');
  });

  it.each([
    ['二十个汉字二十个汉字二十个汉字二十个汉字', '二十个汉字二十个汉字二十个汉字'],
    ['  前后空白  ', '前后空白'],
    ['😀'.repeat(16), '😀'.repeat(15)],
  ])('names a thread from %j', (prompt, name) => {
    expect(threadNameFromPrompt(prompt)).toBe(name);
  });
});

describe('threads and their messages', () => {
  it('A → B → A shows A from memory, unchanged, without a request', async () => {
    const listA: ChatMessage[] = [{ role: 'user', content: 'A' }, { role: 'assistant', content: '甲' }];
    record.threadId = 'th-A';
    useChatStore.setState({ messages: listA });
    chat().threadMessages['th-B'] = [{ role: 'assistant', content: '乙' }];
    chat().switchThread('th-B');
    expect(chat().messages[0].content).toBe('乙');
    chat().switchThread('th-A');
    await chat().loadThreadMessages('th-A');
    expect(chat().messages).toBe(listA);
    expect(host.requests).toEqual([]);
  });

  it.each([
    ['ws-1', '我们开始新的故事吧～'],
    ['', '先选择一个工作目录，再开启或恢复创作会话。'],
  ])('an empty thread id in workspace %j shows its greeting', async (workspaceId, text) => {
    record.workspaceId = workspaceId;
    await chat().loadThreadMessages('');
    expect(chat().messages).toEqual([{ role: 'assistant', content: text }]);
  });

  it('loads a conversation, then settles its unfinished reply by the run state', async () => {
    host.route('GET', '/api/threads/th-A/conversation', json(200, entries('写', '正在执行...')));
    host.route('GET', '/api/threads/th-A/run-state', json(200, { trace_id: 'tr-1', status: 'completed' }));
    record.threadId = 'th-A';
    await chat().loadThreadMessages('th-A');
    expect(host.requests.map((r) => r.path)).toEqual(['/api/threads/th-A/conversation', '/api/threads/th-A/run-state']);
    expect(chat().messages[1]).toMatchObject({ status: 'completed', content: '已完成（断线期间任务在服务器跑完），产物已写入工作区。' });
  });

  it('asks the cache first: a cached thread shows its repaired messages, owned by that thread, without a conversation read', async () => {
    configureSessionStore({ getUsername: () => 'writer' });
    host.files.set('sessions/writer.store', new Map([['msg:ws-1:th-A', { messages: [{ role: 'user', content: '写' }, { role: 'assistant', content: '排队', status: 'queued' }] }]]));
    record.threadId = 'th-A';
    await chat().loadThreadMessages('th-A');
    expect(chat().messages[1]).toMatchObject({ status: 'failed', queuedInterrupted: true });
    expect(chat().messagesOwner).toEqual({ workspaceId: 'ws-1', threadId: 'th-A' });
    expect(host.requests).toEqual([]);
    configureSessionStore({ getUsername: () => null });
  });

  it('an empty conversation shows the greeting and asks no run state', async () => {
    host.route('GET', '/api/threads/th-A/conversation', json(200, []));
    record.threadId = 'th-A';
    await chat().loadThreadMessages('th-A');
    expect(chat().messages).toEqual([{ role: 'assistant', content: '我们开始新的故事吧～' }]);
    expect(chat().historyFailedThreadIds).toEqual([]);
    expect(host.requests.map((r) => r.path)).toEqual(['/api/threads/th-A/conversation']);
  });

  it.each([
    ['a 502 answer', () => host.route('GET', '/api/threads/th-A/conversation', json(502, { detail: 'Bad Gateway' }))],
    ['a request the host gave up on', () => host.failNext('http_request', 'error sending request: operation timed out')],
  ])('a conversation read failing with %s is no empty thread: no greeting, marked failed until a read answers', async (_n, fail) => {
    fail();
    record.threadId = 'th-A';
    await chat().loadThreadMessages('th-A');
    expect(chat().messages).toEqual([]);
    expect(chat().historyFailedThreadIds).toEqual(['th-A']);
    // Shown again (its empty list kept in memory on the way), the thread is read again.
    chat().threadMessages['th-A'] = [];
    host.route('GET', '/api/threads/th-A/conversation', json(200, entries('写', '甲')));
    host.route('GET', '/api/threads/th-A/run-state', json(200, { status: 'idle' }));
    await chat().loadThreadMessages('th-A');
    expect(chat().messages.map((m) => m.content)).toEqual(['写', '甲']);
    expect(chat().historyFailedThreadIds).toEqual([]);
  });

  // A reply the run state could not settle is not left showing as running: the history counts as failed, so the
  // thread offers 重试 and, opened again, is read again.
  it.each([
    ['while it is shown', false],
    ['while it is away', true],
  ])('a run-state check that fails %s marks the history failed, and the next read settles the reply', async (_n, away) => {
    host.route('GET', '/api/threads/th-A/conversation', json(200, entries('写', '正在执行...')));
    const runState = deferred<FakeAnswer>();
    host.route('GET', '/api/threads/th-A/run-state', () => runState.promise);
    record.threadId = 'th-A';
    const opened = chat().loadThreadMessages('th-A');
    await vi.waitFor(() => expect(host.requests.map((r) => r.path)).toContain('/api/threads/th-A/run-state'));
    if (away) {
      chat().threadMessages['th-A'] = chat().messages;
      chat().threadMessages['th-B'] = [{ role: 'assistant', content: '乙' }];
      chat().switchThread('th-B');
    }
    runState.resolve(json(502, { detail: 'Bad Gateway' }));
    await opened;
    expect(chat().historyFailedThreadIds).toEqual(['th-A']);
    host.route('GET', '/api/threads/th-A/run-state', json(200, { trace_id: 'tr-1', status: 'completed' }));
    if (away) chat().switchThread('th-A');
    await chat().loadThreadMessages('th-A');
    expect(chat().historyFailedThreadIds).toEqual([]);
    expect(chat().messages[1]).toMatchObject({ status: 'completed' });
  });

  it('drops a conversation answer once another thread is active', async () => {
    const answer = deferred<FakeAnswer>();
    host.route('GET', '/api/threads/th-A/conversation', () => answer.promise);
    record.threadId = 'th-A';
    const load = chat().loadThreadMessages('th-A');
    await settle();
    record.threadId = 'th-B';
    useChatStore.setState({ messages: [{ role: 'assistant', content: '乙' }] });
    answer.resolve(json(200, entries('写', '甲')));
    await load;
    expect(chat().messages[0].content).toBe('乙');
    expect(host.requests).toHaveLength(1);
  });

  it('drops the answer while a run of that thread goes on, but not for a run of another thread', async () => {
    host.route('GET', '/api/threads/th-A/conversation', json(200, entries('写', '甲')));
    record.threadId = 'th-A';
    enterThread('th-A');
    await chat().loadThreadMessages('th-A');
    leaveThread('th-A');
    expect(chat().messages).toEqual([]);
    const set = (p: { loading: boolean }) => useChatStore.setState(p);
    beginLoading(set);
    enterThread('th-B');
    await chat().loadThreadMessages('th-A');
    leaveThread('th-B');
    endLoading(set);
    expect(chat().messages.map((m) => m.content)).toEqual(['写', '甲']);
  });

  // Opened, left and opened again: the second read has shown the history by the time the first one answers.
  it.each([
    ['fails (502): the thread is not shown as failed', () => json(502, { detail: 'Bad Gateway' })],
    ['answers an older history: it does not replace the one shown', () => json(200, entries('写'))],
  ])('a superseded read that %s', async (_n, firstAnswer) => {
    const first = deferred<FakeAnswer>();
    let reads = 0;
    host.route('GET', '/api/threads/th-A/conversation', () => (++reads === 1 ? first.promise : json(200, entries('写', '甲'))));
    host.route('GET', '/api/threads/th-A/run-state', json(200, { status: 'idle' }));
    record.threadId = 'th-A';
    const opened = chat().loadThreadMessages('th-A');
    await settle();
    record.threadId = 'th-B';
    record.threadId = 'th-A';
    await chat().loadThreadMessages('th-A');
    const shown = chat().messages;
    expect(shown.map((m) => m.content)).toEqual(['写', '甲']);
    first.resolve(firstAnswer());
    await opened;
    expect(reads).toBe(2);
    expect(chat().messages).toBe(shown);
    expect(chat().historyFailedThreadIds).toEqual([]);
  });

  // Left while the run-state check is out (the page keeps the real conversation left), then opened from memory.
  const histories: Array<[string, () => void]> = [
    ['a conversation read', () => host.route('GET', '/api/threads/th-A/conversation', json(200, entries('写', '正在执行...')))],
    [
      'the message cache',
      () => {
        configureSessionStore({ getUsername: () => 'writer' });
        host.files.set('sessions/writer.store', new Map([['msg:ws-1:th-A', { messages: [{ role: 'user', content: '写' }, { role: 'assistant', content: '正在执行...' }] }]]));
      },
    ],
  ];
  // th-A opened with its run-state check held, then left for th-B while the check is out.
  async function leaveWhileRunStateOut(source: () => void) {
    source();
    const runState = deferred<FakeAnswer>();
    host.route('GET', '/api/threads/th-A/run-state', () => runState.promise);
    record.threadId = 'th-A';
    const opened = chat().loadThreadMessages('th-A');
    await vi.waitFor(() => expect(host.requests.map((r) => r.path)).toContain('/api/threads/th-A/run-state'));
    chat().threadMessages['th-A'] = chat().messages;
    chat().threadMessages['th-B'] = [{ role: 'assistant', content: '乙' }];
    chat().switchThread('th-B');
    return { runState, opened };
  }

  it.each(histories)('a thread opened again from memory while its run-state check is out still settles its reply (history from %s)', async (_n, source) => {
    try {
      const { runState, opened } = await leaveWhileRunStateOut(source);
      chat().switchThread('th-A');
      await chat().loadThreadMessages('th-A');
      runState.resolve(json(200, { trace_id: 'tr-1', status: 'completed' }));
      await opened;
      expect(chat().messages[1]).toMatchObject({ status: 'completed' });
    } finally {
      configureSessionStore({ getUsername: () => null });
    }
  });

  it.each(histories)('a thread whose run-state check answers while it is away shows its reply settled when opened again (history from %s)', async (_n, source) => {
    try {
      const { runState, opened } = await leaveWhileRunStateOut(source);
      runState.resolve(json(200, { trace_id: 'tr-1', status: 'completed' }));
      await opened;
      expect(chat().messages).toEqual([{ role: 'assistant', content: '乙' }]);
      chat().switchThread('th-A');
      await chat().loadThreadMessages('th-A');
      expect(chat().messages[1]).toMatchObject({ status: 'completed' });
    } finally {
      configureSessionStore({ getUsername: () => null });
    }
  });

  it('重试 on a thread shown as failed keeps the list a run writes into', async () => {
    const list: ChatMessage[] = [{ role: 'user', content: '写' }, { role: 'assistant', content: '正在执行...' }];
    record.threadId = 'th-A';
    useChatStore.setState({ messages: list, messagesOwner: { workspaceId: 'ws-1', threadId: 'th-A' }, historyFailedThreadIds: ['th-A'] });
    chat().threadMessages['th-A'] = list;
    enterThread('th-A');
    try {
      await chat().loadThreadMessages('th-A');
    } finally {
      leaveThread('th-A');
    }
    expect(chat().messages).toBe(list);
    expect(chat().historyFailedThreadIds).toEqual([]);
    expect(host.requests).toEqual([]);
  });

  it('重试 while another book opens reads the thread under its own book and caches it there', async () => {
    configureSessionStore({ getUsername: () => 'writer' });
    startMessagePersistence();
    try {
      let reads = 0;
      host.route('GET', '/api/threads/th-A/conversation', () => (++reads === 1 ? json(502, { detail: 'Bad Gateway' }) : json(200, entries('写', '甲'))));
      host.route('GET', '/api/threads/th-A/run-state', json(200, { status: 'idle' }));
      record.threadId = 'th-A';
      await chat().loadThreadMessages('th-A');
      // Another book is chosen: until its thread list answers, th-A stays active, its failure shown.
      record.workspaceId = 'ws-2';
      await chat().loadThreadMessages('th-A');
      expect(chat().messages.map((m) => m.content)).toEqual(['写', '甲']);
      expect(chat().messagesOwner).toEqual({ workspaceId: 'ws-1', threadId: 'th-A' });
      const file = () => host.files.get('sessions/writer.store');
      await vi.waitFor(() => expect(file()?.has('msg:ws-1:th-A')).toBe(true));
      expect(file()?.has('msg:ws-2:th-A')).toBe(false);
    } finally {
      resetMessagePersistenceForTests();
      configureSessionStore({ getUsername: () => null });
    }
  });

  it('beginNewWorkspace clears the thread, the memory and the repair mode', () => {
    record.threadId = 'th-A';
    chat().threadMessages['th-A'] = [];
    useChatStore.setState({ characterRepair: true, characterRepairWorkspaceId: 'ws-1' });
    chat().beginNewWorkspace();
    expect(record.threadId).toBe('');
    expect(chat().threadMessages).toEqual({});
    expect(chat()).toMatchObject({ characterRepair: false, characterRepairWorkspaceId: '', messages: [{ content: '我们开始新的故事吧～' }] });
  });

  it('setCharacterRepair without a workspace records none', () => {
    record.workspaceId = '';
    chat().setCharacterRepair(true);
    expect(chat()).toMatchObject({ characterRepair: true, characterRepairWorkspaceId: '' });
  });
});

describe('loadConversationMessages', () => {
  const interrupted = (content: string) => [
    { role: 'user', id: 'u-1', content: '写', trace_id: null, character_repair: true },
    { role: 'assistant', content, trace_id: null, character_repair: false, status: 'interrupted' },
  ];

  it.each([
    [false, '', '⚠️ 连接中断（未收到完成信号），可以重试。'],
    [true, '', '⚠️ 连接中断（未收到完成信号）。'],
    [false, '半截', '半截\n\n⚠️ 连接中断，已生成的内容已保存，可以重试。'],
    [true, '半截', '半截\n\n⚠️ 连接中断，内容保存至此。'],
  ])('read-only %s, content %j: an interrupted reply fails with its note', async (readOnly, content, shown) => {
    host.route('GET', '/api/threads/th-A/conversation', json(200, interrupted(content)));
    const messages = await loadConversationMessages('th-A', { readOnly });
    expect(messages).toEqual([
      { role: 'user', content: '写', messageId: 'u-1', characterRepair: true },
      { role: 'assistant', content: shown, characterRepair: false, status: 'failed' },
    ]);
  });

  // The service keeps no status on a reply that asked and was answered: the writer's answer and the run it
  // resumed come after it. A later reply without a status can still be the thread's work going on.
  const answered = [
    { role: 'user', id: 'u-1', content: '写', trace_id: 'tr-1', character_repair: false },
    { role: 'assistant', content: '主角的性别？', trace_id: 'tr-1', character_repair: false },
    { role: 'user', id: 'u-2', content: '女', trace_id: 'tr-1', character_repair: false },
  ];
  it.each([
    ['completed', 'answered'],
    ['interrupted', 'answered'],
    [undefined, 'thinking'],
  ])('a question reply followed by a reply with status %s reads as %s', async (status, phase) => {
    const last = { role: 'assistant', content: '写好了', trace_id: 'tr-1', character_repair: false, ...(status ? { status } : {}) };
    host.route('GET', '/api/threads/th-A/conversation', json(200, [...answered, last]));
    const messages = (await loadConversationMessages('th-A'))!;
    expect(executionPhaseOf(messages[1])).toBe(phase);
    expect(messages[1].content).toBe('主角的性别？');
  });

  // Read back while the run the answer resumed asks again: the service's thread waits, so nothing before is working.
  it('a question reply before a reply the run state finds asking reads as answered', async () => {
    const last = { role: 'assistant', content: '正在执行...', trace_id: 'tr-1', character_repair: false };
    host.route('GET', '/api/threads/th-A/conversation', json(200, [...answered, last]));
    const awaiting = { kind: 'review', question: '请审阅', review_kind: 'batch', review_id: 'rv-2' };
    host.route('GET', '/api/threads/th-A/run-state', json(200, { trace_id: 'tr-1', status: 'awaiting_input', awaiting }));
    record.threadId = 'th-A';
    await chat().loadThreadMessages('th-A');
    expect(chat().messages.map((m) => (m.role === 'assistant' ? executionPhaseOf(m) : m.role))).toEqual(['user', 'answered', 'user', 'asking']);
  });
});
