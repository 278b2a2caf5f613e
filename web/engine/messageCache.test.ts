import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { announceAccountEnded } from '../core/accountEvents';
import { configureSessionStore, deleteThreadCache, deleteWorkspaceCache } from '../core/sessionStore';
import {
  AWAITING_INPUT_MAX_AGE_MS,
  CACHE_SAVE_MAX_WAIT_MS,
  CACHED_TEXT_CHARS,
  cacheEntryParts,
  cacheEntryText,
  flushMessageCache,
  loadCachedMessages,
  resetMessagePersistenceForTests,
  sanitizeCachedMessages,
  SERIALISED_SLICE_CHARS,
  startMessagePersistence,
  writeMessageCache,
} from './messageCache';
import { greetingMessage, type ChatMessage } from './messages';
import { installRunHarness, type RunHarness } from './testing/runHarness';
import { thread } from './testing/workspaceRecord';
import { useChatStore } from './useChatStore';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), info: vi.fn() } }));

const NOW = Date.parse('2026-03-01T12:00:00.000Z');
const iso = (ms: number) => new Date(ms).toISOString();
const asking = (askedAt: unknown): ChatMessage =>
  ({ role: 'assistant', content: '问', awaitingInput: { kind: 'choice', question: '问', options: null, multi_select: false, askedAt } }) as ChatMessage;

describe('sanitizeCachedMessages', () => {
  const row = (status: string, extra = {}) => ({ seq: 1, id: 'r1', kind: 'text', status, text: '字', startedAt: 1, ...extra });
  it.each<[string, unknown, Partial<ChatMessage> | 'dropped-question']>([
    ['a queued reply comes back failed and marked for resend', { role: 'assistant', content: '排队中…', status: 'queued' }, { status: 'failed', queuedInterrupted: true, content: '排队中连接中断，发送新消息时会自动补发。' }],
    ['running tools end as done', { role: 'assistant', content: 'x', tools: [{ key: 'a', name: 'a', status: 'running' }, { key: 'b', name: 'b', status: 'failed' }] }, { tools: [{ key: 'a', name: 'a', status: 'done' }, { key: 'b', name: 'b', status: 'failed' }] }],
    ['streaming thoughts end as interrupted', { role: 'assistant', content: 'x', thoughts: [{ id: 1, text: 't', status: 'streaming', startedAt: 1 }] }, { thoughts: [{ id: 1, text: 't', status: 'interrupted', startedAt: 1 }] }],
    ['streaming rows end as interrupted at the load time', { role: 'assistant', content: 'x', rows: [row('streaming'), row('complete', { id: 'r2', endedAt: 2 })] }, { rows: [row('interrupted', { endedAt: NOW }), row('complete', { id: 'r2', endedAt: 2 })] as ChatMessage['rows'] }],
    ['rows that are no objects are dropped, the others kept', { role: 'assistant', content: 'x', rows: [null, row('complete', { endedAt: 2 }), '字', row('streaming', { id: 'r2' })] }, { rows: [row('complete', { endedAt: 2 }), row('interrupted', { id: 'r2', endedAt: NOW })] as ChatMessage['rows'] }],
    ['a question asked exactly two hours ago is kept', asking(iso(NOW - AWAITING_INPUT_MAX_AGE_MS)), { awaitingInput: asking(iso(NOW - AWAITING_INPUT_MAX_AGE_MS)).awaitingInput }],
    ['a question asked a millisecond earlier is dropped', asking(iso(NOW - AWAITING_INPUT_MAX_AGE_MS - 1)), 'dropped-question'],
    ['a question with an unreadable time is dropped', asking('gestern'), 'dropped-question'],
    ['a question without a time is dropped', asking(undefined), 'dropped-question'],
    [
      'a kept question\'s options are cleaned: entries without a text label dropped',
      { ...asking(iso(NOW)), awaitingInput: { ...asking(iso(NOW)).awaitingInput, options: [{ label: '男', description: '冷' }, null, { label: 3 }, { label: '女', description: 7 }] } },
      { awaitingInput: { ...asking(iso(NOW)).awaitingInput!, options: [{ label: '男', description: '冷' }, { label: '女' }] } },
    ],
    ['a kept question whose options are no list has none', { ...asking(iso(NOW)), awaitingInput: { ...asking(iso(NOW)).awaitingInput, options: { label: '男' } } }, { awaitingInput: asking(iso(NOW)).awaitingInput }],
  ])('%s', (_name, stored, expected) => {
    const [message] = sanitizeCachedMessages([stored], NOW);
    if (expected === 'dropped-question') expect(message.awaitingInput).toBeUndefined();
    else expect(message).toMatchObject(expected);
  });

  // With billing on the service goes on with a reply whose stream was cut: it comes back as the page shows such a
  // reply (detached, for the billing watch to settle), never promising the resend that billing on never makes.
  const DETACHED = '连接已断开，已接受的任务会在后台继续。正在重新查询结果，请勿重复发送。';
  it.each<[string, Record<string, unknown>, ChatMessage]>([
    [
      'a billed reply cut while queued comes back detached, not marked for a resend',
      { role: 'assistant', content: '排队中…前面的生成完成后自动开始', status: 'queued', billingManaged: true },
      { role: 'assistant', content: `排队中…前面的生成完成后自动开始\n\n${DETACHED}`, billingManaged: true, billingDetached: true, queuedInterrupted: false },
    ],
    [
      'a billed reply cut mid-stream comes back detached, its text kept',
      { role: 'assistant', content: '写到', traceId: 'tr', billingManaged: true, billingOperationId: 'op' },
      { role: 'assistant', content: `写到\n\n${DETACHED}`, traceId: 'tr', billingManaged: true, billingOperationId: 'op', billingDetached: true, queuedInterrupted: false },
    ],
    [
      'a billed reply cut before its first text reads the detached note alone',
      { role: 'assistant', content: '正在执行...', billingManaged: true },
      { role: 'assistant', content: DETACHED, billingManaged: true, billingDetached: true, queuedInterrupted: false },
    ],
    [
      'a billed reply an older page marked for a resend comes back detached',
      { role: 'assistant', content: '排队中连接中断，发送新消息时会自动补发。', status: 'failed', queuedInterrupted: true, billingManaged: true },
      { role: 'assistant', content: DETACHED, billingManaged: true, billingDetached: true, queuedInterrupted: false },
    ],
    [
      'a detached reply stays as stored',
      { role: 'assistant', content: DETACHED, billingManaged: true, billingDetached: true, queuedInterrupted: false },
      { role: 'assistant', content: DETACHED, billingManaged: true, billingDetached: true, queuedInterrupted: false },
    ],
    [
      'a billed reply the watch settled without a status (its question comes back from the run state) stays as stored',
      { role: 'assistant', content: '主角的性别？', billingManaged: true, billingDetached: false, billingOperationId: 'op' },
      { role: 'assistant', content: '主角的性别？', billingManaged: true, billingDetached: false, billingOperationId: 'op' },
    ],
    [
      'a billed reply whose question expired is not taken for cut',
      { ...asking(iso(NOW - AWAITING_INPUT_MAX_AGE_MS - 1)), billingManaged: true },
      { role: 'assistant', content: '问', billingManaged: true },
    ],
    [
      'a reply of a run without billing is no billed reply',
      { role: 'assistant', content: '写到', traceId: 'tr', billingManaged: false },
      { role: 'assistant', content: '写到', traceId: 'tr', billingManaged: false },
    ],
  ])('%s', (_name, stored, expected) => {
    expect(sanitizeCachedMessages([stored], NOW)).toEqual([expected]);
  });

  it('removes the stored phase and leaves every other field as stored', () => {
    const stored = { role: 'assistant', content: '完', status: 'completed', traceId: 'tr', executionPhase: 'delivering', billingOperationId: 'op' };
    expect(sanitizeCachedMessages([stored], NOW)).toEqual([{ role: 'assistant', content: '完', status: 'completed', traceId: 'tr', billingOperationId: 'op' }]);
  });

  it.each([null, 'x', { messages: [] }])('a value that is no list gives nothing: %j', (value) => {
    expect(sanitizeCachedMessages(value, NOW)).toEqual([]);
  });
});

let h: RunHarness;
let user: string | null;
const chat = () => useChatStore.getState();
const file = (name = 'writer') => h.stream.host.files.get(`sessions/${name}.store`);
const cached = (key: string, name = 'writer') => (file(name)?.get(key) as { messages: ChatMessage[]; savedAt: string } | undefined)?.messages;
let writesBefore = 0;
const allWrites = () => h.stream.host.calls.filter((c) => c.cmd === 'plugin:store|set' && String(c.args.key).startsWith('msg:'));
/** Cache writes since the last `show`. */
const cacheWrites = () => allWrites().slice(writesBefore);
const conversation = (text: string): ChatMessage[] => [
  { role: 'user', content: text, messageId: `u-${text}` },
  { role: 'assistant', content: `回复${text}`, status: 'completed' },
];
const show = async (threadId: string, messages: ChatMessage[], workspaceId = 'ws-1') => {
  h.record.workspaceId = workspaceId;
  h.record.threadId = threadId;
  useChatStore.setState({ messages, messagesOwner: { workspaceId, threadId } });
  await vi.advanceTimersByTimeAsync(0);
  writesBefore = allWrites().length;
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  h = installRunHarness({ billingOn: false });
  h.record.threads.push(thread('th-2'));
  user = 'writer';
  configureSessionStore({ getUsername: () => user });
  resetMessagePersistenceForTests();
});
afterEach(() => {
  resetMessagePersistenceForTests();
  h.uninstall();
  vi.useRealTimers();
});

describe('loadCachedMessages and writeMessageCache', () => {
  it('round-trips a list under the thread key with its time, sanitized on the way back', async () => {
    const list: ChatMessage[] = [{ role: 'user', content: '写' }, { role: 'assistant', content: '排队', status: 'queued' }];
    await writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-1', messages: list });
    expect(file()?.get('msg:ws-1:th-1')).toEqual({ messages: list, savedAt: iso(NOW) });
    expect(await loadCachedMessages('ws-1', 'th-1')).toMatchObject([{ role: 'user' }, { status: 'failed', queuedInterrupted: true }]);
  });

  it('keeps at most the first million characters of each text of a huge reply, counting the rest, and every other text whole', async () => {
    const huge = '雨'.repeat(CACHED_TEXT_CHARS + 5000);
    const row = { seq: 1, id: 'r1', kind: 'text' as const, status: 'complete' as const, text: huge, startedAt: 1 };
    const small = { ...row, id: 'r2', text: '尾' };
    // A row the page already kept in part (its count goes on), and a reply whose content is cut here.
    const kept = { ...row, id: 'r3', text: huge.slice(0, CACHED_TEXT_CHARS), omitted: 70 };
    const list: ChatMessage[] = [{ role: 'user', content: '写' }, { role: 'assistant', content: huge, status: 'completed', rows: [row, small, kept] }];
    // A long text is serialised a slice per task.
    const write = writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-1', messages: list });
    await vi.runAllTimersAsync();
    await write;
    const [user, reply] = (file()?.get('msg:ws-1:th-1') as { messages: ChatMessage[] }).messages;
    expect(user).toEqual(list[0]);
    expect(reply.content).toBe(huge.slice(0, CACHED_TEXT_CHARS));
    expect(reply.omitted).toBe(5000);
    expect(reply.rows?.map((r) => [r.text, r.omitted])).toEqual([
      [huge.slice(0, CACHED_TEXT_CHARS), 5000],
      ['尾', undefined],
      [huge.slice(0, CACHED_TEXT_CHARS), 70],
    ]);
    expect(reply.status).toBe('completed');
    // Read back, the counts stand, so the note on what is left out tells the same number as before.
    const [, back] = (await loadCachedMessages('ws-1', 'th-1'))!;
    expect([back.omitted, back.rows?.[0].omitted, back.rows?.[2].omitted]).toEqual([5000, 5000, 70]);
    // The list shown keeps its own texts.
    expect(list[1].content).toHaveLength(CACHED_TEXT_CHARS + 5000);
  });

  it.each([
    ['nothing stored', undefined],
    ['messages that are no list', { messages: 'x' }],
    ['an empty list', { messages: [] }],
    ['a value without messages', { savedAt: 'x' }],
  ])('%s reads as null', async (_name, value) => {
    h.stream.host.files.set('sessions/writer.store', new Map(value === undefined ? [] : [['msg:ws-1:th-1', value]]));
    expect(await loadCachedMessages('ws-1', 'th-1')).toBeNull();
  });

  it('without a user nothing is read or written, and no file is made', async () => {
    user = null;
    await writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-1', messages: conversation('a') });
    expect(await loadCachedMessages('ws-1', 'th-1')).toBeNull();
    expect(h.stream.host.files.size).toBe(0);
  });

  it('a failing write does not stop the next one', async () => {
    h.stream.host.failNext('plugin:store|set', 'disk full');
    const first = writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-1', messages: conversation('a') });
    const second = writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-2', messages: conversation('b') });
    await expect(first).resolves.toBeUndefined();
    await second;
    expect(cached('msg:ws-1:th-1')).toBeUndefined();
    expect(cached('msg:ws-1:th-2')).toEqual(conversation('b'));
  });
});

describe('the cache entry text', () => {
  const SAVED = iso(NOW);
  const huge = '长'.repeat(CACHED_TEXT_CHARS + 3);
  const reply = (content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ role: 'assistant', content, status: 'completed', ...extra });
  const rows: ChatMessage['rows'] = [
    { seq: 1, id: 'r1', kind: 'text', status: 'complete', text: '行\n"引"', startedAt: 1, endedAt: 2 },
    { seq: 2, id: 'r2', kind: 'tool', status: 'streaming', startedAt: 3 },
  ];
  it.each<[string, ChatMessage[], ChatMessage[]?]>([
    ['an empty list', []],
    ['a plain exchange', conversation('a')],
    [
      'texts JSON escapes: quotes, backslashes, controls, a lone surrogate, an emoji',
      [{ role: 'user', content: '"引" \\ \u0000\t\u2028 \ud800 😀 </script>' }, reply('a\r\nb')],
    ],
    [
      'nested rows, tools, thoughts and a question; fields left undefined',
      [
        reply('x', {
          rows,
          tools: [{ key: 'k', name: '查', status: 'done' }],
          thoughts: [{ id: 1, text: '想', status: 'interrupted', startedAt: 1 }],
          awaitingInput: { kind: 'choice', question: '问', options: [{ label: '男' }], multi_select: false, askedAt: SAVED },
          traceId: undefined,
        } as Partial<ChatMessage>),
      ],
    ],
    [
      'a reply longer than the cache keeps, in its content and a row',
      [conversation('a')[0], reply(huge, { rows: [{ ...rows[0], text: huge }] })],
      [conversation('a')[0], reply(huge.slice(0, CACHED_TEXT_CHARS), { rows: [{ ...rows[0], text: huge.slice(0, CACHED_TEXT_CHARS), omitted: 3 }], omitted: 3 })],
    ],
    ['a raw stored list with what is no message', [null, undefined, 'x', 3] as unknown as ChatMessage[]],
    [
      'long texts cut in slices where a character, an escape or a lone surrogate meets the cut',
      [
        reply(`${'a'.repeat(SERIALISED_SLICE_CHARS - 1)}😀${'\n"\\'.repeat(SERIALISED_SLICE_CHARS)}`, {
          rows: [{ ...rows[0], text: `${'b'.repeat(SERIALISED_SLICE_CHARS - 1)}\ud800${'字'.repeat(SERIALISED_SLICE_CHARS)}\udc00` }, rows[1]],
        }),
        reply(`${'c'.repeat(SERIALISED_SLICE_CHARS)}\u0000:0`),
      ],
    ],
  ])('%s: the same bytes as serialising the whole entry', async (_name, messages, kept = messages) => {
    // Serialised a slice per task, as a write does; then again from the kept texts.
    const parts = cacheEntryParts(messages, SAVED);
    await vi.runAllTimersAsync();
    const plain = JSON.stringify({ messages: kept, savedAt: SAVED });
    for (const text of [(await parts).join(''), cacheEntryText(messages, SAVED)]) {
      // Where the texts first differ, with what follows there (a megabyte-long text is not printed whole).
      let at = 0;
      while (at < Math.min(text.length, plain.length) && text[at] === plain[at]) at++;
      expect([text.slice(at, at + 80), text.length]).toEqual([plain.slice(at, at + 80), plain.length]);
    }
  });

  it('a long reply is escaped a slice per task: a timer due meanwhile runs before the write reaches the host', async () => {
    const long = reply('雨'.repeat(4 * SERIALISED_SLICE_CHARS));
    const setsAtTimer: number[] = [];
    const write = writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-1', messages: [...conversation('a'), long] });
    setTimeout(() => setsAtTimer.push(h.stream.host.calls.filter((c) => c.cmd === 'plugin:store|set').length), 0);
    await vi.runAllTimersAsync();
    await write;
    expect(setsAtTimer).toEqual([0]);
    expect(cached('msg:ws-1:th-1')?.at(-1)).toEqual(long);
  });

  it('a message replaced by a changed copy is written as changed, and only it is serialised again', async () => {
    const list = [...conversation('a'), ...conversation('b')];
    await writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-1', messages: list });
    const stringify = vi.spyOn(JSON, 'stringify');
    try {
      // The same reply (same trace, same length of text) with another text, as a streaming reply changes.
      const changed = [...list.slice(0, -1), { ...list[3], content: '回复c' }];
      await writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-1', messages: changed });
      expect(cached('msg:ws-1:th-1')).toEqual(changed);
      const serialised = stringify.mock.calls.map(([value]) => value).filter((value) => typeof value === 'object' && value !== null && 'role' in value);
      expect(serialised).toEqual([changed[3]]);
    } finally {
      stringify.mockRestore();
    }
    // The earlier list, written again, is written as it was.
    await writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-1', messages: list });
    expect(cached('msg:ws-1:th-1')).toEqual(list);
  });
});

describe('message persistence', () => {
  beforeEach(() => startMessagePersistence());

  it('five changes within a second while loading give one write 1,500 ms after the last; the end of loading writes at once', async () => {
    await show('th-1', conversation('a'));
    useChatStore.setState({ loading: true });
    for (let i = 0; i < 5; i++) {
      chat().setMessages((list) => [...list, { role: 'assistant', content: `第${i}段` }]);
      await vi.advanceTimersByTimeAsync(200);
    }
    await vi.advanceTimersByTimeAsync(1_299);
    expect(cacheWrites()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(cacheWrites()).toHaveLength(1);
    expect(cached('msg:ws-1:th-1')?.at(-1)?.content).toBe('第4段');

    chat().setMessages((list) => [...list, { role: 'assistant', content: '末段' }]);
    useChatStore.setState({ loading: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(cacheWrites()).toHaveLength(2);
    expect(cached('msg:ws-1:th-1')?.at(-1)?.content).toBe('末段');
  });

  it('the end of a run reaches the store while the disk is slow: a page loaded anew finds the final reply', async () => {
    // As the host takes them: one store call after another, a save of the file holding the calls behind it until
    // the disk has written it.
    let written = () => {};
    const disk = new Promise<void>((resolve) => (written = resolve));
    const host = window.__QUELT_IPC__!;
    let line: Promise<unknown> = Promise.resolve();
    Object.defineProperty(window, '__QUELT_IPC__', {
      configurable: true,
      value: {
        ...host,
        invoke(cmd: string, args?: Record<string, unknown>) {
          if (!cmd.startsWith('plugin:store|')) return host.invoke(cmd, args);
          const answer = line.then(async () => {
            if (cmd === 'plugin:store|save') await disk;
            return host.invoke(cmd, args);
          });
          line = answer.catch(() => undefined);
          return answer;
        },
      },
    });
    await show('th-1', conversation('a'));
    useChatStore.setState({ loading: true });
    chat().setMessages((list) => [...list, { role: 'user', content: '再写' }, { role: 'assistant', content: '写到一半' }]);
    await vi.advanceTimersByTimeAsync(1_500);
    const final: ChatMessage = { role: 'assistant', content: '写完了', status: 'completed' };
    chat().setMessages((list) => [...list.slice(0, -1), final]);
    useChatStore.setState({ loading: false });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(cached('msg:ws-1:th-1')?.at(-1)).toEqual(final);
    expect(await loadCachedMessages('ws-1', 'th-1')).toEqual([...conversation('a'), { role: 'user', content: '再写' }, final]);
    written();
  });

  it("the shown thread's run ends while another thread's run goes on: its finished reply is written at once", async () => {
    await show('th-2', conversation('b'));
    const other = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(100);
    chat().threadMessages['th-1'] = conversation('a');
    chat().switchThread('th-1');
    let ended = false;
    const run = chat()
      .submit('#run:stage-rows')
      .then(() => (ended = true));
    try {
      for (let i = 0; i < 2_000 && !ended; i++) await vi.advanceTimersByTimeAsync(20);
      expect(ended).toBe(true);
      expect(chat().loading).toBe(true);
      await vi.advanceTimersByTimeAsync(0);
      expect(cached('msg:ws-1:th-1')?.at(-1)).toMatchObject({ role: 'assistant', status: 'completed' });
    } finally {
      h.stream.release();
      await vi.advanceTimersByTimeAsync(120_000);
      await Promise.all([run, other]);
    }
  });

  it('a list showing only a greeting is never written', async () => {
    await show('th-1', [greetingMessage(true)]);
    chat().setMessages([greetingMessage(true)]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(cacheWrites()).toHaveLength(0);
  });

  it('a long run reaches the cache every 10 s while it streams, and pending writes go out on pagehide', async () => {
    await show('th-1', conversation('a'));
    useChatStore.setState({ loading: true });
    for (let t = 0; t < 25_000; t += 50) {
      chat().setMessages((list) => [...list.slice(0, -1), { role: 'assistant', content: `已写 ${t}` }]);
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(cacheWrites().length).toBe(2);
    expect(cached('msg:ws-1:th-1')?.at(-1)?.content).toBe('已写 19950');
    window.dispatchEvent(new Event('pagehide'));
    await vi.advanceTimersByTimeAsync(0);
    expect(cached('msg:ws-1:th-1')?.at(-1)?.content).toBe('已写 24950');
  });

  it('a pagehide that offers waitUntil (the host closing the window) is handed the pending writes, settled once they are written', async () => {
    await show('th-1', conversation('a'));
    useChatStore.setState({ loading: true });
    chat().setMessages((list) => [...list, { role: 'assistant', content: '关窗前' }]);
    const handed: Promise<unknown>[] = [];
    const event = Object.assign(new Event('pagehide'), { waitUntil: (done: Promise<unknown>) => handed.push(done) });
    window.dispatchEvent(event);
    expect(handed).toHaveLength(1);
    let settled = false;
    void handed[0].then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(true);
    expect(cached('msg:ws-1:th-1')?.at(-1)?.content).toBe('关窗前');
  });

  it('the switch gap: a change after the active thread moved is written under the thread the list belongs to', async () => {
    await show('th-1', conversation('a'));
    useChatStore.setState({ loading: true });
    h.record.threadId = 'th-2'; // the new thread is active, its messages not loaded yet
    chat().setMessages((list) => [...list, { role: 'assistant', content: '迟到的变化' }]);
    useChatStore.setState({ loading: false });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(cached('msg:ws-1:th-1')?.at(-1)?.content).toBe('迟到的变化');
    expect(file()?.has('msg:ws-1:th-2')).toBe(false);
  });

  it("a thread's pending write survives the next thread's flush", async () => {
    await show('th-1', conversation('a'));
    useChatStore.setState({ loading: true });
    chat().setMessages((list) => [...list, { role: 'assistant', content: '甲的最后一段' }]);
    await flushMessageCache(conversation('b'), 'ws-1', 'th-2');
    await vi.advanceTimersByTimeAsync(1_500);
    expect(cached('msg:ws-1:th-1')?.at(-1)?.content).toBe('甲的最后一段');
    expect(cached('msg:ws-1:th-2')).toEqual(conversation('b'));
  });

  // A settled reply written at once (a run's end in a thread no longer shown, a watch's settling) would otherwise be
  // overwritten by the partial list still waiting for its debounce.
  it("a thread's flush takes its own pending write: the older list never lands after the newer one", async () => {
    await show('th-1', conversation('a'));
    useChatStore.setState({ loading: true });
    chat().setMessages((list) => [...list, { role: 'user', content: '再写', messageId: 'u-2' }, { role: 'assistant', content: '写到一半' }]);
    const finished: ChatMessage[] = [...conversation('a'), { role: 'user', content: '再写', messageId: 'u-2' }, { role: 'assistant', content: '写完了', status: 'completed' }];
    await flushMessageCache(finished, 'ws-1', 'th-1');
    await vi.advanceTimersByTimeAsync(CACHE_SAVE_MAX_WAIT_MS);
    expect(cached('msg:ws-1:th-1')).toEqual(finished);
  });

  it.each([
    ['signs out', null],
    ['is replaced by another user', 'other'],
  ])("a pending write is dropped when the user %s, never written to the next user's file", async (_name, next) => {
    await show('th-1', conversation('a'));
    useChatStore.setState({ loading: true });
    chat().setMessages((list) => [...list, { role: 'assistant', content: '未写' }]);
    user = next;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(cached('msg:ws-1:th-1')).toEqual(conversation('a'));
    if (next) expect(file(next)?.has('msg:ws-1:th-1') ?? false).toBe(false);
  });

  it.each([
    ['signs out', null, 2_000],
    ['is replaced by another user', 'other', 2_000],
    ['signs out and back in before the write was due', null, 100],
  ])('a thread whose pending write was dropped when the user %s is not read from its older cache when they come back, until written again', async (_name, next, away) => {
    await writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-1', messages: conversation('a') });
    await show('th-1', conversation('a'));
    useChatStore.setState({ loading: true });
    chat().setMessages((list) => [...list, ...conversation('最后一问')]);
    announceAccountEnded();
    user = next;
    await vi.advanceTimersByTimeAsync(away);
    user = 'writer';
    await vi.advanceTimersByTimeAsync(2_000);
    // Its list went with the account: the older one is never written over what is read now.
    expect(cached('msg:ws-1:th-1')).toEqual(conversation('a'));
    // The older list lacks the last send: the thread is read from the service instead.
    expect(await loadCachedMessages('ws-1', 'th-1')).toBeNull();
    await writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-1', messages: conversation('b') });
    expect(await loadCachedMessages('ws-1', 'th-1')).toEqual(conversation('b'));
  });

  it.each([
    ['the thread', () => deleteThreadCache('ws-1', 'th-1')],
    ['the book', () => deleteWorkspaceCache('ws-1')],
  ])('deleting %s cancels its pending write, and its entry is never written again', async (_name, remove) => {
    await writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-1', messages: conversation('old') });
    await show('th-1', conversation('a'));
    useChatStore.setState({ loading: true });
    chat().setMessages((list) => [...list, { role: 'assistant', content: '删除前' }]);
    await remove();
    useChatStore.setState({ loading: false });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(file()?.has('msg:ws-1:th-1')).toBe(false);
  });

  it.each<[string, ChatMessage[], number]>([
    ['as it was stored, nothing is written back', conversation('a'), 0],
    ['with its phase dropped on the way, nothing is written back', conversation('a').map((m) => ({ ...m, executionPhase: 'delivering' as const })), 0],
    ['with finished rows, nothing is written back', [...conversation('a'), { role: 'assistant', content: '行', status: 'completed', rows: [{ seq: 1, id: 'r1', kind: 'text', status: 'complete', text: '行', startedAt: 1, endedAt: 2 }] }], 0],
    ['repaired on the way (a queued reply), the repair is written', [...conversation('a'), { role: 'assistant', content: '排队中…', status: 'queued' }], 1],
  ])('a thread opened from its cache %s', async (_name, stored, writes) => {
    await writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-2', messages: stored });
    h.record.workspaceId = 'ws-1';
    h.record.threadId = 'th-2';
    writesBefore = allWrites().length;
    await chat().loadThreadMessages('th-2');
    await vi.advanceTimersByTimeAsync(2_000);
    expect(chat().messages).toHaveLength(stored.length);
    expect(cacheWrites()).toHaveLength(writes);
    if (writes) expect(cached('msg:ws-1:th-2')?.at(-1)).toMatchObject({ status: 'failed', queuedInterrupted: true });
    // A later change of the opened list is written as always.
    chat().setMessages((list) => [...list, { role: 'assistant', content: '新的一段', status: 'completed' }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(cached('msg:ws-1:th-2')?.at(-1)?.content).toBe('新的一段');
  });

  it('a thread switch mid-run: the reply lands in its own thread, in memory and in the cache; the other thread is untouched', async () => {
    const other = conversation('b');
    await writeMessageCache({ workspaceId: 'ws-1', threadId: 'th-2', messages: other });
    await show('th-1', conversation('a'));
    const run = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(100);
    chat().threadMessages['th-2'] = other;
    chat().switchThread('th-2');
    h.stream.release();
    await vi.advanceTimersByTimeAsync(120_000);
    await run;
    expect(chat().messages).toBe(other);
    expect(chat().threadMessages['th-1'].at(-1)).toMatchObject({ status: 'completed' });
    expect(cached('msg:ws-1:th-1')?.at(-1)).toMatchObject({ status: 'completed', rows: expect.any(Array) });
    expect(cached('msg:ws-1:th-2')).toEqual(other);
  });

  it('a book switch mid-run: the reply lands in its own book\'s thread; the other book keeps its own cache', async () => {
    await show('th-1', conversation('a'));
    const run = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(100);
    // The page keeps the shown list under the thread it leaves, then shows the other book's.
    chat().threadMessages['th-1'] = chat().messages;
    const other = conversation('c');
    await show('th-9', other, 'ws-2');
    await vi.advanceTimersByTimeAsync(0);
    h.stream.release();
    await vi.advanceTimersByTimeAsync(120_000);
    await run;
    expect(cached('msg:ws-1:th-1')?.at(-1)).toMatchObject({ status: 'completed' });
    expect(cached('msg:ws-2:th-9')).toEqual(other);
    expect(file()?.has('msg:ws-2:th-1')).toBe(false);
  });
});
