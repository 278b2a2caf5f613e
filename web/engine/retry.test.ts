import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import type { ChatMessage } from './messages';
import { queuedInterruptedMessages, RETRY_TEXTS } from './retry';
import { json, type FakeAnswer } from '../core/testing/serviceHost';
import { installRunHarness, type RunHarness } from './testing/runHarness';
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
  it('does nothing while a run is loading', async () => {
    h = installRunHarness();
    useChatStore.setState({ loading: true, messages: [{ role: 'user', content: '写' }, { role: 'assistant', content: '败', status: 'failed' }] });
    await chat().retry();
    expect(h.stream.streams).toEqual([]);
    expect(h.stream.host.requests).toEqual([]);
  });

  it('refuses a detached run with its toast and refreshes the billing account', async () => {
    h = installRunHarness();
    useChatStore.setState({ messages: [{ role: 'user', content: '写' }, { role: 'assistant', content: '断了', billingDetached: true }] });
    await chat().retry();
    expect(h.toasts()).toEqual([{ kind: 'info', text: RETRY_TEXTS.detached }]);
    expect(h.billing.refresh).toHaveBeenCalled();
    expect(h.stream.streams).toEqual([]);
  });

  it('reruns the last user message with its repair flag, and tells the service the live trace is redone', async () => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    useTraceStore.setState({ liveTraceId: 'tr-live' });
    useChatStore.setState({ messages: [{ role: 'user', content: '修人物', messageId: 'u-1', characterRepair: true }, { role: 'assistant', content: '败', status: 'failed' }] });
    await h.settle(() => chat().retry());
    expect(bodyOf(0)).toMatchObject({ prompt: '修人物', character_repair: true });
    expect(h.stream.host.requests.find((r) => r.path === '/api/screenplay/regenerate')?.body).toEqual({ trace_id: 'tr-live', content_preview: '' });
    expect(chat().messages.map((m) => m.content).slice(0, 3)).toEqual(['修人物', '败', '修人物']);
  });

  const failedAnswer: ChatMessage[] = [
    { role: 'user', content: '写', messageId: 'u-0' },
    { role: 'assistant', content: '主角的性别？', traceId: 'tr-q', status: 'answered' },
    { role: 'user', content: '女', messageId: 'u-1' },
    { role: 'assistant', content: '请求失败了。', traceId: 'tr-q', status: 'failed' },
  ];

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
