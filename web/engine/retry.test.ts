import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import type { ChatMessage } from './messages';
import { queuedInterruptedMessages, RETRY_TEXTS } from './retry';
import { TEXTS } from './runEndings';
import { endRunsOfDeleted } from './runRegistry';
import { deferred, json, type FakeAnswer } from '../core/testing/serviceHost';
import { installRunHarness, type RunHarness } from './testing/runHarness';
import { thread } from './testing/workspaceRecord';
import { useChatStore } from './useChatStore';
import { useTraceStore } from './useTraceStore';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), info: vi.fn() } }));

let h: RunHarness;
const chat = () => useChatStore.getState();
const bodyOf = (i: number) => h.stream.streams[i].request.body as Record<string, unknown>;
const cutOff = (id: string, content: string, characterRepair = false): ChatMessage[] => [
  { role: 'user', content, messageId: id, characterRepair },
  { role: 'assistant', content: '排队中连接中断，发送新消息时会自动补发。', status: 'failed', queuedInterrupted: true },
];

const failedAnswer: ChatMessage[] = [
  { role: 'user', content: '写', messageId: 'u-0' },
  { role: 'assistant', content: '主角的性别？', traceId: 'tr-q', status: 'answered' },
  { role: 'user', content: '女', messageId: 'u-1' },
  { role: 'assistant', content: '请求失败了。', traceId: 'tr-q', status: 'failed' },
];

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  h?.uninstall();
  vi.useRealTimers();
});

describe('queuedInterruptedMessages', () => {
  it('lists each user message followed by a queued-interrupted reply, in order', () => {
    const list: ChatMessage[] = [
      { role: 'user', content: '甲', messageId: 'u-1' },
      { role: 'assistant', content: '完', status: 'completed' },
      ...cutOff('u-2', '乙', true),
      { role: 'user', content: '丙' },
      { role: 'assistant', content: 'x', queuedInterrupted: true },
    ];
    expect(queuedInterruptedMessages(list)).toEqual([
      { userIndex: 2, content: '乙', messageId: 'u-2', characterRepair: true },
      { userIndex: 4, content: '丙', characterRepair: false },
    ]);
  });
});

describe('retry', () => {
  // The guard is the shown thread's: a run in another thread leaves 再试一次 here working, as 停止 is offered here.
  it.each([
    ['the shown thread', 'th-1', 0],
    ['another thread', 'th-2', 1],
  ])('a run going on in %s: the retry of the shown thread\'s failed reply is refused only when it is this thread\'s', async (_n, runThread, sent) => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    h.record.threads.push(thread('th-2'));
    h.record.threadId = runThread;
    useChatStore.setState({ messagesOwner: { workspaceId: 'ws-1', threadId: runThread } });
    const running = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(100);
    chat().threadMessages['th-1'] = [{ role: 'user', content: '写' }, { role: 'assistant', content: '败', status: 'failed' }];
    if (runThread !== 'th-1') chat().switchThread('th-1');
    const requests = h.stream.host.requests.length;
    const retried = chat().retry();
    await vi.advanceTimersByTimeAsync(100);
    expect(h.stream.streams.length - 1).toBe(sent);
    if (sent === 0) expect(h.stream.host.requests).toHaveLength(requests);
    else expect(bodyOf(1)).toMatchObject({ thread_id: 'th-1', prompt: '写' });
    h.stream.release();
    await vi.advanceTimersByTimeAsync(120_000);
    await Promise.all([running, retried]);
  });

  it('refuses a detached run with its toast and refreshes the billing account', async () => {
    h = installRunHarness();
    useChatStore.setState({ messages: [{ role: 'user', content: '写' }, { role: 'assistant', content: '断了', billingDetached: true }] });
    await chat().retry();
    expect(h.toasts()).toEqual([{ kind: 'info', text: RETRY_TEXTS.detached }]);
    expect(h.billing.refresh).toHaveBeenCalled();
    expect(h.stream.streams).toEqual([]);
  });

  // The live trace is named only when it is a run of the shown thread: a question run of another thread stays
  // live after its thread was left, and is no business of this retry.
  it.each([
    ['a reply of the shown thread', 'tr-live', { trace_id: 'tr-live', content_preview: '' }],
    ['no reply of the shown thread (another thread\'s question run)', 'tr-own', undefined],
  ])('reruns the last user message with its repair flag; a live trace of %s is told redone', async (_n, replyTrace, regenerate) => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    useTraceStore.setState({ liveTraceId: 'tr-live' });
    useChatStore.setState({ messages: [{ role: 'user', content: '修人物', messageId: 'u-1', characterRepair: true }, { role: 'assistant', content: '败', status: 'failed', traceId: replyTrace }] });
    await h.settle(() => chat().retry());
    expect(bodyOf(0)).toMatchObject({ prompt: '修人物', character_repair: true });
    expect(h.stream.host.requests.find((r) => r.path === '/api/screenplay/regenerate')?.body).toEqual(regenerate);
    expect(chat().messages.map((m) => m.content).slice(0, 3)).toEqual(['修人物', '败', '修人物']);
  });


  it.each<[string, FakeAnswer, Record<string, unknown>]>([
    ['still waits on its trace: answered again', json(200, { status: 'awaiting_input', trace_id: 'tr-q', awaiting: { kind: 'choice', question: '主角的性别？' } }), { resume: '女', trace_id: 'tr-q' }],
    ['cannot be read: answered again', json(500, { detail: 'boom' }), { resume: '女', trace_id: 'tr-q' }],
    ['no longer waits (its run ended): sent as a new prompt', json(200, { status: 'completed', trace_id: 'tr-q' }), { prompt: '女' }],
    ['waits on another trace: sent as a new prompt', json(200, { status: 'awaiting_input', trace_id: 'tr-other' }), { prompt: '女' }],
  ])('a failed answer whose service run state %s', async (_n, runState, body) => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    h.stream.host.route('GET', '/api/threads/th-1/run-state', runState);
    useChatStore.setState({ messages: failedAnswer });
    await h.settle(() => chat().retry());
    expect(bodyOf(0)).toEqual(expect.objectContaining(body));
    expect('prompt' in bodyOf(0)).toBe('prompt' in body);
  });

  it('a failed answer that fails again resolves: its ending is on its reply, nothing rejects', async () => {
    h = installRunHarness({ billingOn: false });
    h.stream.failConnect('refused');
    useChatStore.setState({ messages: failedAnswer });
    await expect(h.settle(() => chat().retry())).resolves.toBeUndefined();
    expect(h.reply()).toMatchObject({ status: 'failed' });
  });

  it('a failed prompt whose trace no answered message shares is sent as a prompt', async () => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    useChatStore.setState({
      messages: [
        { role: 'user', content: '写', messageId: 'u-0' },
        { role: 'assistant', content: '完', traceId: 'tr-a', status: 'completed' },
        { role: 'user', content: '再写', messageId: 'u-1' },
        { role: 'assistant', content: '败', traceId: 'tr-b', status: 'failed' },
      ],
    });
    await h.settle(() => chat().retry());
    expect(bodyOf(0)).toMatchObject({ prompt: '再写' });
  });
});

describe('a retry being prepared is a send in progress', () => {
  // The budget is held; the second press comes while the first retry (or a composer send) is still prepared.
  it.each<[string, () => Promise<unknown>]>([
    ['重试 pressed twice', () => chat().retry()],
    ['a composer send, then 重试', () => chat().submit('写')],
  ])('%s: one run only, and the composer shows busy until its pair is there', async (_n, first) => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    const budget = deferred<number>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    useChatStore.setState({ messages: [{ role: 'user', content: '写', messageId: 'u-1' }, { role: 'assistant', content: '败', status: 'failed' }] });
    const started = first();
    await vi.advanceTimersByTimeAsync(0);
    expect(chat().sending).toBe(true);
    const again = chat().retry();
    await vi.advanceTimersByTimeAsync(0);
    budget.resolve(5);
    await h.settle(() => Promise.all([started, again]).then(() => undefined));
    expect(h.stream.streams).toHaveLength(1);
    expect(chat().messages.filter((m) => m.role === 'user')).toHaveLength(2);
    expect(chat().sending).toBe(false);
  });
});

describe('a send\'s hold belongs to its thread', () => {
  it('a send whose thread was left while it waits for its budget leaves 重试 working in the thread opened', async () => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    h.record.threads.push(thread('th-2'));
    const budget = deferred<number>();
    let asked = 0;
    useBillingStore.setState({ submissionBudget: () => (++asked === 1 ? budget.promise : Promise.resolve(5)) });
    useChatStore.setState({ messages: [{ role: 'user', content: '写', messageId: 'u-1' }, { role: 'assistant', content: '完', status: 'completed' }], prompt: '第二章' });
    const sent = chat().submit('第二章');
    await vi.advanceTimersByTimeAsync(0);
    expect(chat().sending).toBe(true);
    chat().threadMessages['th-2'] = [{ role: 'user', content: '别处', messageId: 'u-9' }, { role: 'assistant', content: '败', status: 'failed' }];
    chat().switchThread('th-2');
    expect(chat().sending).toBe(false);
    await h.settle(() => chat().retry());
    expect(h.stream.streams.map((_, i) => bodyOf(i))).toEqual([expect.objectContaining({ thread_id: 'th-2', prompt: '别处' })]);
    budget.resolve(5);
    await h.settle(() => sent);
    expect(h.stream.streams).toHaveLength(1);
    expect(chat()).toMatchObject({ prompt: '第二章', sending: false });
  });
});

describe('resending prompts cut off while queued (billing off)', () => {
  it('sends both, oldest first, one after another, under their own ids; each pair comes back at the end', async () => {
    h = installRunHarness({ billingOn: false });
    h.stream.script('review-stage', { hold_after: 2 });
    useChatStore.setState({ messages: [{ role: 'user', content: '先', messageId: 'u-0' }, { role: 'assistant', content: '完', status: 'completed' }, ...cutOff('u-1', '第一条'), ...cutOff('u-2', '第二条', true)] });
    const retry = chat().retry();
    await vi.advanceTimersByTimeAsync(100);
    expect(h.stream.streams).toHaveLength(1);
    expect(bodyOf(0)).toMatchObject({ prompt: '第一条', message_id: 'u-1' });
    h.stream.release();
    await vi.advanceTimersByTimeAsync(100);
    expect(h.stream.streams).toHaveLength(2);
    expect(h.stream.streams[0].ended).toBe(true);
    expect(bodyOf(1)).toMatchObject({ prompt: '第二条', message_id: 'u-2', character_repair: true });
    h.stream.release();
    await vi.advanceTimersByTimeAsync(60_000);
    await retry;
    const users = chat().messages.filter((m) => m.role === 'user');
    expect(users.map((m) => [m.content, m.messageId])).toEqual([['先', 'u-0'], ['第一条', 'u-1'], ['第二条', 'u-2']]);
    expect(chat().messages.some((m) => m.queuedInterrupted)).toBe(false);
  });

  it.each([
    ['the budget cannot be fixed', () => useBillingStore.setState({ submissionBudget: async () => Promise.reject(new Error('预算未确认')) })],
    ['the book changed before the send', () => useBillingStore.setState({ submissionBudget: async () => {
      h.record.workspaceId = 'ws-2';
      return null;
    } })],
  ])('a resend that cannot start keeps every cut-off prompt (%s)', async (_n, arrange) => {
    h = installRunHarness({ billingOn: false });
    const list = [...cutOff('u-1', '第一条'), ...cutOff('u-2', '第二条')];
    useChatStore.setState({ messages: list });
    arrange();
    await h.settle(() => chat().retry());
    expect(h.stream.streams).toEqual([]);
    expect(chat().messages).toEqual(list);
  });

  // The second resend waits on its budget after the first run ended: the retry is still being prepared.
  it('holds the composer and 重试 until its last resend is placed: a press meanwhile sends nothing twice', async () => {
    h = installRunHarness({ billingOn: false });
    h.stream.script('stage-rows');
    const second = deferred<null>();
    let asked = 0;
    useBillingStore.setState({ submissionBudget: () => (++asked === 2 ? second.promise : Promise.resolve(null)) });
    useChatStore.setState({ messages: [...cutOff('u-1', '第一条'), ...cutOff('u-2', '第二条')] });
    const retry = chat().retry();
    await vi.waitFor(async () => {
      await vi.advanceTimersByTimeAsync(100);
      expect(asked).toBe(2);
    });
    expect(chat().sending).toBe(true);
    const again = chat().retry();
    second.resolve(null);
    await h.settle(() => Promise.all([retry, again]).then(() => undefined));
    expect(h.stream.streams.map((_, i) => bodyOf(i).message_id)).toEqual(['u-1', 'u-2']);
    expect(chat().sending).toBe(false);
  });

  it('stops when the user changes thread', async () => {
    h = installRunHarness({ billingOn: false });
    h.stream.script('review-stage', { hold_after: 2 });
    useChatStore.setState({ messages: [...cutOff('u-1', '第一条'), ...cutOff('u-2', '第二条')] });
    const retry = chat().retry();
    await vi.advanceTimersByTimeAsync(100);
    h.record.threadId = 'th-2';
    h.stream.release();
    await vi.advanceTimersByTimeAsync(60_000);
    await retry;
    expect(h.stream.streams).toHaveLength(1);
  });

  it('a new prompt with billing off resends the cut-off prompt first', async () => {
    h = installRunHarness({ billingOn: false });
    h.stream.script('stage-rows');
    useChatStore.setState({ messages: cutOff('u-1', '第一条') });
    await h.settle(() => chat().submit('新的'));
    expect([bodyOf(0).prompt, bodyOf(1).prompt]).toEqual(['第一条', '新的']);
  });
});

describe('a retry stays in the thread it was asked in', () => {
  // The writer opens th-2 while the retry waits: for the run state of a failed answer, or, resending, for the
  // budget of the resent prompt. Nothing goes into th-2, nothing is sent.
  it.each([
    ['the run state of its failed answer', true],
    ['the budget of a resent prompt', false],
  ])('a retry whose thread was left while it waited for %s sends nothing, leaves the other thread alone and says so', async (_n, billingOn) => {
    h = installRunHarness({ billingOn });
    h.stream.script('stage-rows');
    h.record.threads.push(thread('th-2'));
    const gate = deferred<FakeAnswer>();
    h.stream.host.route('GET', '/api/threads/th-1/run-state', () => gate.promise);
    const budget = deferred<number | null>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    useChatStore.setState({ messages: billingOn ? failedAnswer : cutOff('u-1', '第一条') });
    const retry = chat().retry();
    await vi.advanceTimersByTimeAsync(0);
    const other: ChatMessage[] = [{ role: 'user', content: '别处', messageId: 'u-9' }, { role: 'assistant', content: '别处的回复', status: 'completed' }];
    chat().threadMessages['th-2'] = other;
    chat().switchThread('th-2');
    gate.resolve(json(200, { status: 'awaiting_input', trace_id: 'tr-q' }));
    budget.resolve(billingOn ? 5 : null);
    await vi.advanceTimersByTimeAsync(60_000);
    await retry;
    expect(h.stream.streams).toEqual([]);
    expect(chat().messages).toBe(other);
    // Nothing gives the press back: the writer is told it was not sent.
    expect(h.toasts()).toEqual([{ kind: 'error', text: TEXTS.left('再试一次') }]);
    expect(chat().sending).toBe(false);
  });
});

describe('a retry whose thread is deleted while it waits', () => {
  it('on the run state of its failed answer: sends nothing and says the conversation was deleted', async () => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    const gate = deferred<FakeAnswer>();
    h.stream.host.route('GET', '/api/threads/th-1/run-state', () => gate.promise);
    useChatStore.setState({ messages: failedAnswer });
    const retry = chat().retry();
    await vi.advanceTimersByTimeAsync(0);
    // The page's deletion: the thread leaves the list and the screen, its runs and sends end.
    h.record.threads = [];
    h.record.threadId = '';
    endRunsOfDeleted({ threadId: 'th-1' });
    gate.resolve(json(200, { status: 'awaiting_input', trace_id: 'tr-q' }));
    await h.settle(() => retry);
    expect(h.stream.streams).toEqual([]);
    expect(h.toasts()).toEqual([{ kind: 'info', text: TEXTS.deleted }]);
    expect(chat().sending).toBe(false);
  });
});
