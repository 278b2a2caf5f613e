import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { deferred, json, type FakeAnswer } from '../core/testing/serviceHost';
import type { BillingOperation } from '../core/types';
import { greetingMessage, type ChatMessage } from './messages';
import * as protocol from './protocol';
import * as billingWatch from './watch';
import { openStreamReaders } from './runRegistry';
import { STOP_TEXTS, stopTargets } from './stop';
import { installRunHarness, type RunHarness } from './testing/runHarness';
import { thread } from './testing/workspaceRecord';
import { useTraceStore } from './useTraceStore';
import { useChatStore } from './useChatStore';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), info: vi.fn() } }));

let h: RunHarness;
const billingOperation = (extra: Partial<BillingOperation>): BillingOperation => ({
  operation_id: 'op-1', request_id: 'u-1', status: 'processing', budget: 5, charged: 0, consumed: 0, missing_usage: 0, thread_id: 'th-1', trace_id: 'tr-9', created_at: '', ...extra,
});
const chat = () => useChatStore.getState();
const STOP = '/api/screenplay/stop';
const stopCalls = () => h.stream.host.requests.filter((r) => r.path === STOP);
const waitingRepair: ChatMessage = {
  role: 'assistant',
  content: '修哪个角色？',
  characterRepair: true,
  awaitingInput: { kind: 'choice', question: '修哪个角色？', options: null, multi_select: false, askedAt: '2026-03-01T08:00:00.000Z' },
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  h?.uninstall();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** Starts a run that holds after its first text rows; answers the run's promise (wrapped, so it is not awaited). */
async function heldRun(): Promise<{ done: Promise<void> }> {
  // Without billing the service sends no billing events: a fixture without them stands for that run.
  const billingOn = useBillingStore.getState().account?.enabled === true;
  if (!billingOn) h.stream.script('review-stage', { hold_after: 4 });
  const done = chat().submit(billingOn ? '#run:held-stage' : '写吧').catch(() => undefined);
  await vi.advanceTimersByTimeAsync(200);
  expect(h.stream.streams[0].held).toBe(true);
  return { done };
}

/** Holds the opening of the generation streams until the answered gate is resolved. */
function gateStreamOpening() {
  const open = protocol.openGenerateStream;
  const gate = deferred<void>();
  vi.spyOn(protocol, 'openGenerateStream').mockImplementation(async (request) => {
    await gate.promise;
    return open(request);
  });
  return gate;
}

async function finish({ done: run }: { done: Promise<void> }) {
  h.stream.release();
  await vi.advanceTimersByTimeAsync(60_000);
  await run;
}

describe('stop with billing on', () => {
  it('confirmed: the reply reads its text, a blank line and the note, its stream is cancelled; a waiting question is untouched', async () => {
    h = installRunHarness();
    useChatStore.setState({ messages: [{ role: 'user', content: '修', messageId: 'u-r' }, waitingRepair] });
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: true }));
    const run = await heldRun();
    const before = h.reply().content;
    expect(before).not.toBe('');
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(stopCalls()[0].body).toEqual({ thread_id: 'th-1', trace_id: expect.stringMatching(/^tr-/) });
    expect(h.reply()).toMatchObject({ status: 'stopped', content: `${before}\n\n${STOP_TEXTS.billingNote}`, executionPhase: 'stopped' });
    expect(chat().messages[1]).toBe(waitingRepair);
    expect(openStreamReaders.size).toBe(0);
    expect(h.billing.refresh).toHaveBeenCalled();
    await finish(run);
    expect(h.reply()).toMatchObject({ status: 'stopped', content: `${before}\n\n${STOP_TEXTS.billingNote}` });
    // The run's end closes what was still open, though the stop had settled the reply.
    expect(h.reply().rows?.length).toBeGreaterThan(0);
    expect(h.reply().rows?.filter((r) => r.status === 'streaming')).toEqual([]);
    expect(h.toasts()).toEqual([]);
  });

  const readBack = (conversation: unknown[], operation: Record<string, unknown>, runState: Record<string, unknown>) => {
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: false }));
    h.stream.host.route('GET', '/api/threads/th-1/conversation', json(200, conversation));
    h.stream.host.route('GET', '/api/threads/th-1/run-state', json(200, runState));
    h.stream.host.route('GET', '/api/me/billing/operations/op-1', json(200, { operation_id: 'op-1', request_id: 'u-1', trace_id: 'tr-9', ...operation }));
    useChatStore.setState({
      messages: [
        { role: 'user', content: '写', messageId: 'u-1' },
        { role: 'assistant', content: '写到一半', billingManaged: true, billingOperationId: 'op-1', traceId: 'tr-old' },
      ],
    });
  };

  it.each([
    [
      'the content of the conversation',
      [{ role: 'user', id: 'u-1', content: '写' }, { role: 'assistant', content: '服务端的全文', trace_id: 'tr-9', status: 'stopped' }],
      { status: 'stopped', content: '服务端的全文', traceId: 'tr-9' },
    ],
    ['the result of the operation', [], { status: 'stopped', content: '结果正文', traceId: 'tr-old' }],
  ])('unconfirmed, budget exhausted: the reply is stopped with %s', async (_name, conversation, expected) => {
    h = installRunHarness();
    readBack(conversation, { status: 'budget_exhausted', result: { content: '', markdown: '结果正文' } }, { status: 'stopped', trace_id: 'tr-9' });
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reply()).toMatchObject({ ...expected, billingOperationId: 'op-1', billingManaged: true, billingDetached: false });
    expect(h.toasts()).toEqual([{ kind: 'info', text: STOP_TEXTS.unconfirmed }]);
  });

  it('unconfirmed, a reply without operation id: its operation is found in the account by its request id', async () => {
    h = installRunHarness();
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: false }));
    h.stream.host.route('GET', '/api/threads/th-1/conversation', json(200, []));
    h.stream.host.route('GET', '/api/threads/th-1/run-state', json(200, { status: 'stopped', trace_id: 'tr-9' }));
    const fetched = vi.fn(() => json(200, { operation_id: 'op-7', request_id: 'u-1', trace_id: 'tr-9', status: 'stopped', result: { content: '停在这里' } }));
    h.stream.host.route('GET', '/api/me/billing/operations/op-7', fetched);
    useBillingStore.setState((s) => ({ account: { ...s.account!, operations: [billingOperation({ operation_id: 'op-other', request_id: 'u-0' }), billingOperation({ operation_id: 'op-7', request_id: 'u-1' })] } }));
    useChatStore.setState({ messages: [{ role: 'user', content: '写', messageId: 'u-1' }, { role: 'assistant', content: '写到一半', billingManaged: true }] });
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(fetched).toHaveBeenCalledTimes(1);
    expect(h.reply()).toMatchObject({ status: 'stopped', billingOperationId: 'op-7', content: '停在这里' });
  });

  it('unconfirmed while the service waits for an answer: no status, the question restored', async () => {
    h = installRunHarness();
    readBack(
      [{ role: 'user', id: 'u-1', content: '写' }, { role: 'assistant', content: '主角的性别？', trace_id: 'tr-9' }],
      { status: 'completed' },
      { status: 'awaiting_input', trace_id: 'tr-9', awaiting: { kind: 'choice', question: '主角的性别？', options: [{ label: '女' }], asked_at: '2026-03-01T09:00:00.000Z' } },
    );
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reply().status).toBeUndefined();
    expect(h.reply()).toMatchObject({ executionPhase: 'asking', awaitingInput: { question: '主角的性别？', options: [{ label: '女' }] } });
  });

  it('a thread switched before the answer: nothing is marked and the readers stay open', async () => {
    h = installRunHarness();
    const answer = deferred<FakeAnswer>();
    h.stream.host.route('POST', STOP, () => answer.promise);
    const run = await heldRun();
    const before = h.reply();
    chat().stop();
    h.record.threadId = 'th-2';
    answer.resolve(json(200, { task_cancelled: true }));
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reply()).toBe(before);
    expect(openStreamReaders.size).toBe(1);
    expect([...openStreamReaders][0].cancelled).toBe(false);
    h.record.threadId = 'th-1';
    await finish(run);
  });

  it('a stream the service closes before the stop is answered waits for the answer: stopped with the note, not detached', async () => {
    h = installRunHarness();
    const watch = vi.spyOn(billingWatch, 'watchBillingOperation');
    const answer = deferred<FakeAnswer>();
    h.stream.host.route('POST', STOP, () => answer.promise);
    h.stream.script('clean-close', { hold_after: 'text-delta' });
    const run = chat().submit('写吧');
    await vi.advanceTimersByTimeAsync(200);
    chat().stop();
    h.stream.release();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.stream.streams[0].ended).toBe(true);
    expect(chat().loading).toBe(true);
    answer.resolve(json(200, { task_cancelled: true }));
    await vi.advanceTimersByTimeAsync(0);
    await run;
    expect(chat().loading).toBe(false);
    expect(h.reply()).toMatchObject({ status: 'stopped', content: expect.stringMatching(/已请求停止，已发生的用量按账单结算。$/) });
    expect(h.reply().billingDetached).toBeFalsy();
    expect(watch).not.toHaveBeenCalled();
    expect(h.toasts()).toEqual([]);
  });

  it('the billing owner changed before the answer: nothing is marked, nothing is said', async () => {
    h = installRunHarness();
    const answer = deferred<FakeAnswer>();
    h.stream.host.route('POST', STOP, () => answer.promise);
    useChatStore.setState({ messages: [{ role: 'user', content: '写', messageId: 'u-1' }, { role: 'assistant', content: '写到一半', billingManaged: true }] });
    chat().stop();
    useBillingStore.setState({ owner: 'someone-else' });
    answer.resolve(json(200, { task_cancelled: true }));
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reply()).toEqual({ role: 'assistant', content: '写到一半', billingManaged: true });
    expect(h.toasts()).toEqual([]);
  });

  it.each([
    ['a non-2xx answer', () => json(500, { detail: 'boom' }), STOP_TEXTS.refused],
    ['a request the host fails (a plain text)', () => Promise.reject('连接失败: refused'), STOP_TEXTS.failed],
    ['an unreadable answer', () => ({ status: 200, body: '' }), '服务返回的内容无法读取（HTTP 200）'],
  ])('%s: an error toast, and the run goes on', async (_name, answer, toast) => {
    h = installRunHarness();
    h.stream.host.route('POST', STOP, answer as () => FakeAnswer);
    const run = await heldRun();
    const before = h.reply();
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.toasts()).toEqual([{ kind: 'error', text: expect.stringContaining(toast) }]);
    expect(h.reply()).toBe(before);
    expect([...openStreamReaders][0].cancelled).toBe(false);
    await finish(run);
    expect(h.reply().status).toBe('completed');
  });
});

describe('a stop pressed while the stream opens, billing on', () => {
  async function openingRun() {
    h.stream.script('stage-rows');
    const gate = gateStreamOpening();
    const done = chat().submit('写一个故事').catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(0);
    return { done, gate };
  }

  it('unconfirmed: the run goes on and is followed to its end', async () => {
    h = installRunHarness();
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: false }));
    h.stream.host.route('GET', '/api/threads/th-1/run-state', json(200, { status: 'running', trace_id: 'tr-x' }));
    const { done, gate } = await openingRun();
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    gate.resolve();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(await done).toBeUndefined();
    expect(h.reply()).toMatchObject({ status: 'completed' });
    expect(h.toasts()).toEqual([{ kind: 'info', text: STOP_TEXTS.unconfirmed }]);
  });

  it('refused: the run goes on, and the toast says so', async () => {
    h = installRunHarness();
    h.stream.host.route('POST', STOP, json(500, { detail: 'boom' }));
    const { done, gate } = await openingRun();
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    gate.resolve();
    await vi.advanceTimersByTimeAsync(60_000);
    await done;
    expect(h.reply()).toMatchObject({ status: 'completed' });
    expect(h.toasts()).toEqual([{ kind: 'error', text: STOP_TEXTS.refused }]);
  });

  it('confirmed: the run stops once its stream opens', async () => {
    h = installRunHarness();
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: true }));
    const { done, gate } = await openingRun();
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    gate.resolve();
    await vi.advanceTimersByTimeAsync(60_000);
    await done;
    expect(h.reply()).toMatchObject({ status: 'stopped', content: STOP_TEXTS.billingNote });
    expect(openStreamReaders.size).toBe(0);
  });
});

describe('a stop reaches only the shown thread', () => {
  it.each([true, false])('billing on %s: the other thread\'s run goes on; the request names the shown thread and its own trace', async (billingOn) => {
    h = installRunHarness({ billingOn });
    h.record.threads.push(thread('th-2'));
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: true }));
    const other = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(200);
    const otherTrace = useTraceStore.getState().liveTraceId;
    expect(otherTrace).not.toBe('');
    chat().threadMessages['th-2'] = [];
    chat().switchThread('th-2');
    const shown = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(200);
    const shownTrace = h.reply().traceId;
    expect(shownTrace).toBeDefined();
    expect(shownTrace).not.toBe(otherTrace);
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(stopCalls().map((c) => c.body)).toEqual([{ thread_id: 'th-2', trace_id: shownTrace }]);
    h.stream.release();
    await vi.advanceTimersByTimeAsync(60_000);
    await Promise.all([other, shown]);
    expect(h.reply().status).toBe('stopped');
    expect(chat().threadMessages['th-1'].at(-1)).toMatchObject({ status: 'completed' });
  });

  it('a stop in a thread whose run has ended leaves the shown live trace of another thread out of the request', async () => {
    h = installRunHarness({ billingOn: false });
    h.record.threads.push(thread('th-2'));
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: false }));
    const other = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(200);
    chat().threadMessages['th-2'] = [{ role: 'user', content: '断了', messageId: 'u-9' }, { role: 'assistant', content: '断线的回复' }];
    chat().switchThread('th-2');
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(stopCalls().map((c) => c.body)).toEqual([{ thread_id: 'th-2', trace_id: '' }]);
    expect([...openStreamReaders].every((r) => !r.cancelled)).toBe(true);
    h.stream.release();
    await vi.advanceTimersByTimeAsync(60_000);
    await other;
    expect(chat().threadMessages['th-1'].at(-1)).toMatchObject({ status: 'completed' });
  });
});

describe('which path a stop takes', () => {
  it.each([
    ['an unfinished operation of the thread: the billing path', 'processing', 'th-1', true],
    ['a finished operation of the thread: the local path', 'completed', 'th-1', false],
    ['an unfinished operation of another thread: the local path', 'processing', 'th-2', false],
  ])('a reply the page did not bill, the account listing %s', async (_n, status, threadId, billed) => {
    h = installRunHarness();
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: true }));
    useBillingStore.setState((s) => ({ account: { ...s.account!, operations: [billingOperation({ status, thread_id: threadId })] } }));
    useChatStore.setState({ messages: [{ role: 'user', content: '写', messageId: 'u-1' }, { role: 'assistant', content: '断线前的文字' }] });
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(stopCalls()).toHaveLength(1);
    expect(h.reply().content).toBe(billed ? `断线前的文字\n\n${STOP_TEXTS.billingNote}` : '断线前的文字');
  });
});

describe('stop without billing', () => {
  it('a queued reply reads "已停止（排队中，未开始生成）。", with no toast', async () => {
    h = installRunHarness({ billingOn: false });
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: true }));
    useChatStore.setState({ messages: [{ role: 'user', content: '写', messageId: 'u-1' }, { role: 'assistant', content: '排队中…前面的生成完成后自动开始', status: 'queued' }] });
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reply()).toMatchObject({ status: 'stopped', content: STOP_TEXTS.queued, executionPhase: 'stopped' });
    expect(stopCalls()).toHaveLength(1);
    expect(h.toasts()).toEqual([]);
  });

  it('a running reply ends as a manual stop', async () => {
    h = installRunHarness({ billingOn: false });
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: true }));
    const run = await heldRun();
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    await finish(run);
    expect(h.reply()).toMatchObject({ status: 'stopped', content: expect.stringMatching(/已手动停止。$/) });
    expect(h.toasts()).toEqual([]);
  });

  it.each([
    ['refused while its stream was open', () => json(200, { task_cancelled: false })],
    ['answered non-2xx', () => json(503, {})],
    ['failed', () => Promise.reject('连接失败: refused')],
  ])('a stop request %s says the task may still run', async (_name, answer) => {
    h = installRunHarness({ billingOn: false });
    h.stream.host.route('POST', STOP, answer as () => FakeAnswer);
    const run = await heldRun();
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    await finish(run);
    expect(h.reply().status).toBe('stopped');
    expect(h.toasts()).toEqual([{ kind: 'error', text: STOP_TEXTS.refused }]);
  });
});

describe('what a stop marks', () => {
  it('only what can still be running: never the greeting or an older reply without status', async () => {
    h = installRunHarness();
    const greeting = greetingMessage(true);
    const older: ChatMessage = { role: 'assistant', content: '很早以前的回复' };
    useChatStore.setState({ messages: [greeting, { role: 'user', content: '旧', messageId: 'u-0' }, older] });
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: true }));
    const run = await heldRun();
    expect(stopTargets(chat().messages).map((t) => t.message)).toEqual([h.reply()]);
    chat().stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(chat().messages[0]).toBe(greeting);
    expect(chat().messages[2]).toBe(older);
    expect(h.reply().status).toBe('stopped');
    await finish(run);
  });

  it.each([
    ['the last reply without status', [{ role: 'user', content: 'a', messageId: 'u-1' }, { role: 'assistant', content: '断线的回复' }], [1]],
    ['a queued reply anywhere', [{ role: 'user', content: 'a' }, { role: 'assistant', content: 'q', status: 'queued' }, { role: 'user', content: 'b' }, { role: 'assistant', content: '完', status: 'completed' }], [1]],
    ['nothing: a last reply with a question, a greeting', [greetingMessage(true), { role: 'user', content: 'a' }, waitingRepair], []],
    ['nothing: the greeting alone', [greetingMessage(false)], []],
  ] as Array<[string, ChatMessage[], number[]]>)('targets %s', (_name, messages, indices) => {
    h = installRunHarness();
    expect(stopTargets(messages).map((t) => messages.indexOf(t.message))).toEqual(indices);
  });
});

describe('a stop before the stream opens stops the run', () => {
  it('during the thread creation: nothing is sent and the reply ends as a manual stop', async () => {
    h = installRunHarness({ threadId: '', billingOn: false });
    const created = deferred<FakeAnswer>();
    h.stream.host.route('POST', '/api/threads', () => created.promise);
    const run = chat().submit('写一个故事');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reply().content).toBe('正在执行...');
    chat().stop();
    created.resolve(json(200, { thread_id: 'th-new', session_name: '写一个故事', workspace_id: 'ws-1', workspace_path: '/b', created_at: '', updated_at: '' }));
    await vi.advanceTimersByTimeAsync(1_000);
    await run;
    expect(h.stream.streams).toHaveLength(0);
    expect(h.record).toMatchObject({ threadId: 'th-new', threads: [{ thread_id: 'th-new' }] });
    expect(h.reply()).toMatchObject({ status: 'stopped', content: '已手动停止。' });
    expect(chat().loading).toBe(false);
  });

  const asking: ChatMessage = { role: 'assistant', content: '性别？', traceId: 'tr-asked', awaitingInput: { kind: 'choice', question: '性别？', options: null, multi_select: false, askedAt: 'x' } };
  it.each([
    ['a prompt', [], ''],
    ['an answer', [{ role: 'user', content: '写', messageId: 'u-0' }, asking], 'tr-asked'],
  ] as Array<[string, ChatMessage[], string]>)('during the opening of %s: the stream is cancelled as soon as it opens, and the service is asked to stop again for the live trace', async (_name, earlier, traceId) => {
    h = installRunHarness({ billingOn: false });
    if (earlier.length) useChatStore.setState({ messages: earlier });
    h.stream.host.route('POST', STOP, json(200, { task_cancelled: false }));
    h.stream.script('review-stage');
    const gate = gateStreamOpening();
    const run = chat().submit('写一个故事').catch(() => undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reply().content).toBe('正在执行...');
    chat().stop();
    gate.resolve();
    await vi.advanceTimersByTimeAsync(1_000);
    await run;
    expect(h.reply()).toMatchObject({ status: 'stopped', content: '已手动停止。' });
    expect(stopCalls().map((c) => c.body)).toEqual([
      { thread_id: 'th-1', trace_id: traceId },
      { thread_id: 'th-1', trace_id: traceId },
    ]);
    expect(openStreamReaders.size).toBe(0);
  });
});
