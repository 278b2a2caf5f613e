import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { announceAccountEnded } from '../core/accountEvents';
import { configureSessionStore } from '../core/sessionStore';
import { deferred, json, type FakeAnswer } from '../core/testing/serviceHost';
import { trackThreadLoad } from './conversation';
import type { BillingAccount, BillingOperation } from '../core/types';
import { resetMessagePersistenceForTests, startMessagePersistence } from './messageCache';
import { QUEUED_INTERRUPTED_TEXT, QUEUED_TEXT } from './eventHandler';
import { executionPhaseOf } from './executionPhase';
import type { ChatMessage } from './messages';
import { RETRY_TEXTS } from './retry';
import { installRunHarness, type RunHarness } from './testing/runHarness';
import { useChatStore } from './useChatStore';
import { billingWatchCount, WATCH_INTERVAL_MS, WATCH_TEXTS, watchBillingOperation } from './watch';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), info: vi.fn() } }));

let h: RunHarness;
const chat = () => useChatStore.getState();
const DETACHED = '连接已断开，已接受的任务会在后台继续。正在重新查询结果，请勿重复发送。';

const operation = (status: string, extra: Partial<BillingOperation> = {}): BillingOperation => ({
  operation_id: 'op-1', request_id: 'u-1', status, budget: 5, charged: 1, consumed: 1, missing_usage: 0, thread_id: 'th-1', trace_id: 'tr-9', created_at: '', ...extra,
});
const account = (operations: BillingOperation[]): BillingAccount => ({
  balance: 90, reserved: 0, total_balance: 90, enabled: true, default_budgets: { default: 5 }, operations, transactions: [],
});

/** A thread whose earlier reply carries its rows and tools, and whose last reply is detached. */
function detachedThread(): ChatMessage[] {
  return [
    { role: 'user', content: '先', messageId: 'u-0' },
    { role: 'assistant', content: '早先的回复', status: 'completed', traceId: 'tr-0', tools: [{ key: 'k', name: 'task', status: 'done' }], rows: [{ seq: 1, id: 'r', kind: 'text', status: 'complete', text: '早先的回复', startedAt: 1 }], billingOperationId: 'op-0' },
    { role: 'user', content: '写', messageId: 'u-1' },
    {
      role: 'assistant', content: DETACHED, billingDetached: true, billingManaged: true,
      rows: [{ seq: 1, id: 'r1', kind: 'reasoning', status: 'complete', text: '想', startedAt: 2, endedAt: 3 }, { seq: 2, id: 'r2', kind: 'text', status: 'interrupted', text: '写到', startedAt: 3 }],
    },
  ];
}

const conversationRoute = () =>
  h.stream.host.route('GET', '/api/threads/th-1/conversation', json(200, [
    { role: 'user', id: 'u-0', content: '先' },
    { role: 'assistant', content: '早先的回复', trace_id: 'tr-0', status: 'completed' },
    { role: 'user', id: 'u-1', content: '写' },
    { role: 'assistant', content: '服务端写完的全文', trace_id: 'tr-9', status: 'completed' },
  ]));

beforeEach(() => {
  vi.useFakeTimers();
  h = installRunHarness();
  h.stream.host.route('GET', '/api/threads/th-1/run-state', json(200, { status: 'completed', trace_id: 'tr-9' }));
});
afterEach(async () => {
  // Let any watch of the test see the owner change and end.
  useBillingStore.setState({ owner: 'gone' });
  await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS * 2);
  resetMessagePersistenceForTests();
  h.uninstall();
  vi.useRealTimers();
});

describe('the billing watch', () => {
  it('three successful reads without the operation mark the reply failed with its note; the first read is at once', async () => {
    h.billing.refresh.mockImplementation(async () => account([]));
    useChatStore.setState({ messages: detachedThread() });
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.billing.refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
    expect(h.reply().billingDetached).toBe(true);
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
    expect(h.billing.refresh).toHaveBeenCalledTimes(3);
    expect(h.reply()).toMatchObject({ status: 'failed', billingDetached: false, content: `${DETACHED}\n\n${WATCH_TEXTS.missing}`, executionPhase: 'failed' });
    expect(billingWatchCount()).toBe(0);
  });

  it('failing reads never count as misses', async () => {
    h.billing.refresh.mockImplementation(async () => null);
    useChatStore.setState({ messages: detachedThread() });
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1' });
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS * 10);
    expect(h.billing.refresh).toHaveBeenCalledTimes(11);
    expect(h.reply().billingDetached).toBe(true);
    expect(billingWatchCount()).toBe(1);
  });

  it('keeps one watch per request id; a later run of the request may watch again once it ended', async () => {
    h.billing.refresh.mockImplementation(async () => account([operation('running')]));
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1' });
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1' });
    watchBillingOperation({ userMessageId: 'u-2', threadId: '' });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.billing.refresh).toHaveBeenCalledTimes(1);
    expect(billingWatchCount()).toBe(1);
  });

  it('while its thread is shown and a run loads, a final operation is checked again later', async () => {
    h.billing.refresh.mockImplementation(async () => account([operation('completed')]));
    conversationRoute();
    useChatStore.setState({ messages: detachedThread(), loading: true });
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1' });
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
    expect(h.reply().billingDetached).toBe(true);
    useChatStore.setState({ loading: false });
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
    expect(h.reply()).toMatchObject({ status: 'completed', content: '服务端写完的全文' });
  });

  // The conversation read is answered only when the test says, so that something can change meanwhile.
  const heldConversation = () => {
    const answer = deferred<FakeAnswer>();
    h.stream.host.route('GET', '/api/threads/th-1/conversation', () => answer.promise);
    return () => {
      conversationRoute();
      answer.resolve(json(200, []));
    };
  };

  it.each([
    [
      'a run starts during the conversation read',
      () => {
        const answer = heldConversation();
        useChatStore.setState({ messages: detachedThread() });
        return {
          during: () => {
            useChatStore.setState({ loading: true });
            answer();
          },
          after: () => useChatStore.setState({ loading: false }),
        };
      },
    ],
    [
      'the thread\'s list is still loading',
      () => {
        const load = deferred<void>();
        conversationRoute();
        useChatStore.setState({ messages: [] });
        void trackThreadLoad('th-1', load.promise);
        return {
          during: () => undefined,
          after: () => {
            useChatStore.setState({ messages: detachedThread() });
            load.resolve();
          },
        };
      },
    ],
    [
      'the thread\'s history read failed',
      () => {
        conversationRoute();
        useChatStore.setState({ messages: [], historyFailedThreadIds: ['th-1'] });
        return {
          during: () => undefined,
          after: () => useChatStore.setState({ messages: detachedThread(), historyFailedThreadIds: [] }),
        };
      },
    ],
  ])('a reply that cannot be settled because %s is settled at a later check', async (_case, arrange) => {
    h.billing.refresh.mockImplementation(async () => account([operation('completed')]));
    const { during, after } = arrange();
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1', workspaceId: 'ws-1' });
    await vi.advanceTimersByTimeAsync(0);
    during();
    await vi.advanceTimersByTimeAsync(0);
    expect(billingWatchCount()).toBe(1);
    after();
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
    expect(h.reply()).toMatchObject({ status: 'completed', content: '服务端写完的全文', billingDetached: false });
    expect(billingWatchCount()).toBe(0);
  });

  it('a shown thread whose loaded list no longer holds the reply ends the watch', async () => {
    h.billing.refresh.mockImplementation(async () => account([operation('completed')]));
    conversationRoute();
    const other: ChatMessage[] = [{ role: 'user', content: '另起', messageId: 'u-7' }, { role: 'assistant', content: '别的', status: 'completed' }];
    useChatStore.setState({ messages: other });
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1', workspaceId: 'ws-1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(billingWatchCount()).toBe(0);
    expect(chat().messages).toBe(other);
  });

  // A reply with a text row shows its last one as the answer: the row cut off with the stream gives way to the
  // service's text, the run's other rows stay as its timeline.
  it('a final operation settles its reply only, from the conversation, its cut-off text row gone; the other messages keep rows, tools and billing marks', async () => {
    h.billing.refresh.mockImplementation(async () => account([operation('completed')]));
    conversationRoute();
    const before = detachedThread();
    useChatStore.setState({ messages: before });
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1', workspaceId: 'ws-1' });
    await vi.advanceTimersByTimeAsync(0);
    const after = chat().messages;
    expect(after.slice(0, 3)).toEqual(before.slice(0, 3));
    expect(after[1]).toBe(before[1]);
    expect(after[3]).toMatchObject({
      status: 'completed', content: '服务端写完的全文', traceId: 'tr-9', billingDetached: false, billingOperationId: 'op-1', rows: before[3].rows!.slice(0, 1), executionPhase: 'delivering',
    });
  });

  it('a reply the service left waiting for an answer is then reconciled: its question comes back', async () => {
    h.billing.refresh.mockImplementation(async () => account([operation('completed')]));
    h.stream.host.route('GET', '/api/threads/th-1/conversation', json(200, [{ role: 'user', id: 'u-1', content: '写' }, { role: 'assistant', content: '主角的性别？', trace_id: 'tr-9' }]));
    h.stream.host.route('GET', '/api/threads/th-1/run-state', json(200, { status: 'awaiting_input', trace_id: 'tr-9', awaiting: { kind: 'choice', question: '主角的性别？', options: null, asked_at: '2026-03-01T09:00:00.000Z' } }));
    useChatStore.setState({ messages: detachedThread() });
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1', workspaceId: 'ws-1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reply()).toMatchObject({ content: '主角的性别？', executionPhase: 'asking', awaitingInput: { question: '主角的性别？' } });
  });

  it('an empty entry in the conversation does not empty the reply: the operation\'s result, else its own text, stays', async () => {
    h.billing.refresh.mockImplementation(async () => account([operation('stopped')]));
    h.stream.host.route('GET', '/api/threads/th-1/conversation', json(200, [{ role: 'user', id: 'u-1', content: '写' }, { role: 'assistant', content: '', status: 'stopped' }]));
    h.stream.host.route('GET', '/api/me/billing/operations/op-1', json(200, { ...operation('stopped'), result: null, calls: [] }));
    useChatStore.setState({ messages: detachedThread() });
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1', workspaceId: 'ws-1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reply()).toMatchObject({ status: 'stopped', content: DETACHED, billingDetached: false });
  });

  it('without the conversation, the reply is settled from the operation as the stop reads it back', async () => {
    h.billing.refresh.mockImplementation(async () => account([operation('budget_exhausted')]));
    h.stream.host.route('GET', '/api/threads/th-1/conversation', json(500, {}));
    h.stream.host.route('GET', '/api/me/billing/operations/op-1', json(200, { ...operation('budget_exhausted'), result: { content: '操作保存的结果' }, calls: [] }));
    useChatStore.setState({ messages: detachedThread() });
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1', workspaceId: 'ws-1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.reply()).toMatchObject({ status: 'stopped', content: '操作保存的结果', billingDetached: false });
  });

  it('an operation the account does not list is fetched by the announced id; without an id it is a miss', async () => {
    h.billing.refresh.mockImplementation(async () => account([]));
    conversationRoute();
    const fetched = vi.fn(() => json(200, { ...operation('completed'), result: {}, calls: [] }));
    h.stream.host.route('GET', '/api/me/billing/operations/op-announced', fetched);
    useChatStore.setState({ messages: detachedThread() });
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1', workspaceId: 'ws-1', operationId: 'op-announced' });
    await vi.advanceTimersByTimeAsync(0);
    expect(fetched).toHaveBeenCalledTimes(1);
    expect(h.reply()).toMatchObject({ status: 'completed', content: '服务端写完的全文' });
    expect(billingWatchCount()).toBe(0);
  });

  it.each([
    ['before a check', 0],
    ['during the account read', 1],
  ])('a change of billing owner %s ends the watch without touching the reply', async (_n, at) => {
    let reads = 0;
    h.billing.refresh.mockImplementation(async () => {
      reads += 1;
      if (reads > at) useBillingStore.setState({ owner: 'someone-else' });
      return account([]);
    });
    useChatStore.setState({ messages: detachedThread() });
    const before = chat().messages;
    watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1', workspaceId: 'ws-1' });
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS * 5);
    expect(billingWatchCount()).toBe(0);
    expect(chat().messages).toBe(before);
    expect(reads).toBe(at + 1);
  });

  describe('in a thread not shown', () => {
    beforeEach(() => {
      configureSessionStore({ getUsername: () => 'writer' });
      startMessagePersistence();
      h.billing.refresh.mockImplementation(async () => account([operation('completed')]));
      conversationRoute();
      h.record.threadId = 'th-2';
      useChatStore.setState({ messages: [{ role: 'assistant', content: '别的会话' }] });
    });
    const cachedReply = () => (h.stream.host.files.get('sessions/writer.store')?.get('msg:ws-1:th-1') as { messages: ChatMessage[] } | undefined)?.messages.at(-1);

    it('settles the reply in the thread\'s memory and its cache', async () => {
      chat().threadMessages['th-1'] = detachedThread();
      watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1', workspaceId: 'ws-1' });
      await vi.advanceTimersByTimeAsync(0);
      expect(chat().threadMessages['th-1'].at(-1)).toMatchObject({ status: 'completed', content: '服务端写完的全文' });
      expect(cachedReply()).toMatchObject({ status: 'completed', content: '服务端写完的全文' });
      expect(chat().messages).toEqual([{ role: 'assistant', content: '别的会话' }]);
    });

    it('settles the reply in the cache when the thread is not in memory', async () => {
      h.stream.host.files.set('sessions/writer.store', new Map([['msg:ws-1:th-1', { messages: detachedThread(), savedAt: 'x' }]]));
      watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1', workspaceId: 'ws-1' });
      await vi.advanceTimersByTimeAsync(0);
      expect(cachedReply()).toMatchObject({ status: 'completed', content: '服务端写完的全文', billingDetached: false });
    });
  });
});

// The watch lives in the page: a thread opened from the cache after a restart takes it up for a billed reply whose
// stream was cut (shown detached, or cached mid-run as the window closed), and settles it as the page would have.
describe('a thread opened from the cache with a billed reply cut off', () => {
  const earlier: ChatMessage[] = detachedThread().slice(0, 3);
  const cutReplies: Array<[string, ChatMessage]> = [
    ['cut while streaming, shown detached', detachedThread()[3]],
    ['cut while streaming as the window closed', { role: 'assistant', content: '写到', billingManaged: true, traceId: 'tr-9', billingOperationId: 'op-1', rows: [{ seq: 1, id: 'r2', kind: 'text', status: 'streaming', text: '写到', startedAt: 2 }] }],
    ['cut while queued as the window closed', { role: 'assistant', content: QUEUED_TEXT, status: 'queued', billingManaged: true }],
    ['cut while queued, as an older page repaired it', { role: 'assistant', content: QUEUED_INTERRUPTED_TEXT, status: 'failed', queuedInterrupted: true, billingManaged: true }],
  ];
  const file = () => h.stream.host.files.get('sessions/writer.store');
  const open = async (reply: ChatMessage) => {
    file()!.set('msg:ws-1:th-1', { messages: [...earlier, reply], savedAt: '2026-03-01T08:00:00.000Z' });
    await chat().loadThreadMessages('th-1');
    await vi.advanceTimersByTimeAsync(0);
  };
  const detachedNow = () => {
    expect(h.reply().billingDetached).toBe(true);
    expect(h.reply().queuedInterrupted).not.toBe(true);
    expect(h.reply().status).toBeUndefined();
    expect(executionPhaseOf(h.reply())).toBe('idle');
    expect(h.reply().content).toContain(DETACHED);
    expect(h.reply().content).not.toContain('自动补发');
  };
  const settled = () => {
    expect(h.reply()).toMatchObject({ status: 'completed', content: '服务端写完的全文', billingDetached: false, executionPhase: 'delivering' });
    // A text row would be shown as the answer in place of the service's text.
    expect(h.reply().rows?.some((r) => r.kind === 'text') ?? false).toBe(false);
  };

  beforeEach(() => {
    configureSessionStore({ getUsername: () => 'writer' });
    h.stream.host.files.set('sessions/writer.store', new Map());
    conversationRoute();
  });
  afterEach(() => configureSessionStore({ getUsername: () => null }));

  describe.each(cutReplies)('%s', (_name, reply) => {
    it('shows the service\'s reply once its operation ended: no longer detached, 重试 no longer refused', async () => {
      h.billing.refresh.mockImplementation(async () => account([operation('completed')]));
      await open(reply);
      settled();
      expect(chat().messages.slice(0, 3)).toEqual(earlier);
      expect(billingWatchCount()).toBe(0);
      h.stream.script('stage-rows');
      await h.settle(() => chat().retry());
      expect(h.toasts().map((t) => t.text)).not.toContain(RETRY_TEXTS.detached);
      expect(h.stream.streams).toHaveLength(1);
    });

    it('while its operation runs it shows detached and goes on being watched, then settles', async () => {
      let status = 'running';
      h.billing.refresh.mockImplementation(async () => account([operation(status)]));
      await open(reply);
      detachedNow();
      expect(billingWatchCount()).toBe(1);
      await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
      detachedNow();
      status = 'completed';
      await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
      settled();
      expect(billingWatchCount()).toBe(0);
    });

    it('a read that fails leaves it as it was, its history not marked failed, and the watch goes on', async () => {
      h.billing.refresh.mockImplementation(async () => null);
      h.stream.host.route('GET', '/api/threads/th-1/run-state', json(500, {}));
      await open(reply);
      const shown = h.reply();
      detachedNow();
      await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS * 3);
      expect(h.reply()).toEqual(shown);
      expect(chat().historyFailedThreadIds).toEqual([]);
      expect(billingWatchCount()).toBe(1);
    });
  });

  it('a billed reply that ended, and one whose question waits, take up no watch and ask nothing of the account', async () => {
    const asked = new Date(Date.now() - 60_000).toISOString();
    for (const ended of [
      { role: 'assistant', content: '写完了', status: 'completed', billingManaged: true },
      { role: 'assistant', content: '主角的性别？', billingManaged: true, traceId: 'tr-9', awaitingInput: { kind: 'choice', question: '主角的性别？', options: null, multi_select: false, askedAt: asked } },
    ] as ChatMessage[]) {
      await open(ended);
      expect(h.reply().content).toBe(ended.content);
      expect(h.reply().status).toBe(ended.status);
      expect(h.reply().billingDetached).toBeUndefined();
    }
    expect(h.billing.refresh).not.toHaveBeenCalled();
    expect(billingWatchCount()).toBe(0);
  });

  // The load is over only once the run-state check of the list's last reply (an unbilled one left without its
  // ending) answers; the account ends while that check is out.
  it('a load from the cache that ends after its account ended takes up no watch for the next account', async () => {
    const check = deferred<FakeAnswer>();
    h.stream.host.route('GET', '/api/threads/th-1/run-state', () => check.promise);
    const unbilled: ChatMessage[] = [{ role: 'user', content: '再写', messageId: 'u-2' }, { role: 'assistant', content: '写到一半' }];
    file()!.set('msg:ws-1:th-1', { messages: [...earlier, cutReplies[0][1], ...unbilled], savedAt: '2026-03-01T08:00:00.000Z' });
    const load = chat().loadThreadMessages('th-1');
    await vi.advanceTimersByTimeAsync(0);
    expect(chat().messages).toHaveLength(6);
    announceAccountEnded();
    // The same writer at once, as in a quick sign-out and sign-in.
    useBillingStore.setState({ owner: 'writer' });
    check.resolve(json(200, { status: 'completed', trace_id: 'tr-10' }));
    await load;
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
    expect(billingWatchCount()).toBe(0);
    expect(h.billing.refresh).not.toHaveBeenCalled();
  });

  it('the watch ends with its account: nothing is settled for it, and the same writer signed in again takes it up afresh', async () => {
    const answer = deferred<BillingAccount | null>();
    h.billing.refresh.mockImplementation(() => answer.promise);
    await open(cutReplies[0][1]);
    expect(billingWatchCount()).toBe(1);
    announceAccountEnded();
    expect(billingWatchCount()).toBe(0);
    // The same writer again, at once: the ended session's answer comes late.
    useBillingStore.setState({ owner: 'writer' });
    useChatStore.setState({ messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' } });
    h.billing.refresh.mockImplementation(async () => account([operation('running')]));
    await open(cutReplies[0][1]);
    expect(billingWatchCount()).toBe(1);
    answer.resolve(account([operation('completed')]));
    await vi.advanceTimersByTimeAsync(0);
    detachedNow();
    expect(billingWatchCount()).toBe(1);
    h.billing.refresh.mockImplementation(async () => account([operation('completed')]));
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
    settled();
  });
});
