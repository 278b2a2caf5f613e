import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { accountTurn, announceAccountEnded } from '../core/accountEvents';
import { configureSessionStore } from '../core/sessionStore';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { deferred, json, type FakeAnswer } from '../core/testing/serviceHost';
import { resetMessagePersistenceForTests, startMessagePersistence } from './messageCache';
import { isGreeting, type ChatMessage } from './messages';
import { pipelineHooks } from './pipelineHooks';
import * as billingWatch from './watch';
import { openStreamReaders } from './run';
import { endRunsOfDeleted } from './runRegistry';
import { TEXTS } from './runEndings';
import { fixtures } from './testing/fixtures';
import { installRunHarness, type RunHarness } from './testing/runHarness';
import { thread } from './testing/workspaceRecord';
import { useChatStore } from './useChatStore';
import { useTraceStore } from './useTraceStore';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), info: vi.fn() } }));

let h: RunHarness;
const chat = () => useChatStore.getState();
const bodyOf = (i = 0) => h.stream.streams[i].request.body as Record<string, unknown>;
const submit = (text: string) => h.settle(() => chat().submit(text));
const asking: ChatMessage = {
  role: 'assistant',
  content: '主角的性别？',
  traceId: 'tr-asked',
  awaitingInput: { kind: 'choice', question: '主角的性别？', options: null, multi_select: false, askedAt: 'x' },
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  h?.uninstall();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

interface Expected {
  reply: Partial<ChatMessage>;
  content_ends?: string;
  toasts: unknown[];
}

const golden = Object.values(fixtures)
  .filter((f) => f.expect)
  .flatMap((f) => (['billing_on', 'billing_off'] as const).map((mode) => [f.name, mode, (f.expect as Record<string, Expected>)[mode]] as const));

describe('golden replay', () => {
  it.each(golden)('%s with %s', async (name, mode, expected) => {
    h = installRunHarness({ billingOn: mode === 'billing_on' });
    await submit(`#run:${name}`);
    expect(h.reply()).toMatchObject(expected.reply);
    if (expected.content_ends) expect(h.reply().content.endsWith(expected.content_ends)).toBe(true);
    expect(h.toasts()).toEqual(expected.toasts);
    expect(chat()).toMatchObject({ loading: false, streamReader: null });
    expect(openStreamReaders.size).toBe(0);
  });
});

describe('the request and the thread', () => {
  it('sends nothing for a blank prompt', async () => {
    h = installRunHarness();
    await submit('   ');
    expect(h.stream.streams).toEqual([]);
    expect(chat().messages).toEqual([]);
  });

  it.each([
    [true, { billing_protocol: 2, billing_budget: 5 }],
    [false, { billing_protocol: 2 }],
  ])('billing on %s: prompt, message id and the budget only with billing on', async (billingOn, fields) => {
    h = installRunHarness({ billingOn });
    await submit('  #run:stage-rows  ');
    const body = bodyOf();
    expect(body).toEqual({ thread_id: 'th-1', prompt: '#run:stage-rows', message_id: chat().messages[0].messageId, ...fields });
    expect(chat().messages[0]).toMatchObject({ role: 'user', content: '#run:stage-rows' });
    expect(h.reply()).toMatchObject({ traceId: 'tr-script-1', billingManaged: billingOn, rows: expect.any(Array), tools: [{ status: 'done' }, { status: 'done' }] });
    expect(useTraceStore.getState()).toMatchObject({ liveTraceId: '', activeTraceId: 'tr-script-1' });
  });

  it('answers the waiting question of its repair mode: resume with the trace id, the question marked answered', async () => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    useChatStore.setState({ messages: [{ role: 'user', content: '写' }, asking] });
    await h.settle(() => chat().resume('女'));
    expect(bodyOf()).toMatchObject({ resume: '女', trace_id: 'tr-asked' });
    expect(bodyOf()).not.toHaveProperty('prompt');
    expect(chat().messages[1]).toMatchObject({ status: 'answered', executionPhase: 'answered' });
  });

  // An answer is its question's: a prompt sent first answers that question, and the answer then has none. The same
  // question read anew from the service (its time of asking taken from there) is still the one it answers.
  it.each([
    ['given while nothing waits (a stage confirmed into its new thread) goes out as a prompt', 'nothing', [{ prompt: '确认通过' }]],
    ['whose question a prompt answered meanwhile is dropped', 'prompt', [{ resume: '新的请求' }]],
    ['whose question was read anew meanwhile goes out as its answer', 'readAnew', [{ resume: '确认通过' }]],
  ] as const)('an answer %s', async (_n, meanwhile, bodies) => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    useChatStore.setState({ messages: meanwhile === 'nothing' ? [] : [{ role: 'user', content: '写' }, asking] });
    const budget = deferred<number>();
    let budgets = 0;
    useBillingStore.setState({ submissionBudget: () => (budgets++ === 0 ? budget.promise : Promise.resolve(5)) });
    const onPrepared = vi.fn();
    const answer = chat().resume('确认通过', onPrepared);
    await vi.advanceTimersByTimeAsync(0);
    if (meanwhile === 'prompt') await submit('新的请求');
    if (meanwhile === 'readAnew') {
      const copy = { ...asking, awaitingInput: { ...asking.awaitingInput!, askedAt: '2026-03-01T08:00:00Z' } };
      useChatStore.setState({ messages: [{ role: 'user', content: '写' }, copy] });
    }
    budget.resolve(5);
    await h.settle(() => answer);
    expect(h.stream.streams.map((s) => s.request.body)).toEqual(bodies.map((b) => expect.objectContaining(b)));
    expect(onPrepared).toHaveBeenCalledWith(meanwhile !== 'prompt', false);
    expect(h.toasts()).toEqual(meanwhile === 'prompt' ? [{ kind: 'error', text: '问题已由刚发出的消息回答，「确认通过」未发出。' }] : []);
  });

  it('a question of the other repair mode does not count', async () => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    useChatStore.setState({ messages: [{ ...asking, characterRepair: true }] });
    await submit('新的请求');
    expect(bodyOf()).toMatchObject({ prompt: '新的请求' });
    expect(chat().messages[0].awaitingInput).toBeDefined();
  });

  it('sends character_repair in repair mode', async () => {
    h = installRunHarness();
    useChatStore.setState({ characterRepair: true, characterRepairWorkspaceId: 'ws-1' });
    await submit('#run:stage-rows');
    expect(bodyOf().character_repair).toBe(true);
  });

  it('creates and names a thread when none is active, and makes it active', async () => {
    h = installRunHarness({ threadId: '' });
    const bind = vi.spyOn(pipelineHooks, 'ensureThreadStageBinding');
    h.stream.script('stage-rows');
    await submit('  二十个汉字二十个汉字二十个汉字二十个汉字');
    const created = h.stream.host.requests.find((r) => r.path === '/api/threads');
    expect(created?.body).toEqual({ workspace_id: 'ws-1', session_name: '二十个汉字二十个汉字二十个汉字' });
    expect(h.record).toMatchObject({ threadId: 'th-new', threads: [{ thread_id: 'th-new' }] });
    expect(bodyOf().thread_id).toBe('th-new');
    expect(chat().threadMessages['th-new']).toBeDefined();
    expect(bind).toHaveBeenCalledWith('ws-1', 'th-new', accountTurn());
  });

  it('a thread created after its account ended is bound for nobody: the run ends there, sending nothing', async () => {
    h = installRunHarness({ threadId: '', billingOn: false });
    const bind = vi.spyOn(pipelineHooks, 'ensureThreadStageBinding').mockResolvedValue(undefined);
    const asked = accountTurn();
    h.stream.host.route('POST', '/api/threads', (request) => {
      announceAccountEnded();
      return json(200, thread('th-new', (request.body as { session_name: string }).session_name, 'ws-1'));
    });
    h.stream.script('stage-rows');
    await submit('写第一章');
    expect(bind).not.toHaveBeenCalled();
    expect(h.stream.streams).toEqual([]);
    expect(accountTurn()).not.toBe(asked);
  });

  it.each([
    ['会话 3', true],
    ['我的故事', false],
  ])('a thread named %j is renamed: %s', async (name, renamed) => {
    h = installRunHarness({ threadName: name });
    await submit('#run:stage-rows');
    expect(h.stream.host.requests.some((r) => r.method === 'PATCH')).toBe(renamed);
    if (renamed) expect(h.record.threads[0].session_name).toBe('#run:stage-rows');
  });

  it('a final without names takes them from the thread for the completion sentence', async () => {
    h = installRunHarness({ threadName: '雨夜' });
    h.stream.answerNext((request) => {
      setTimeout(() => {
        h.stream.emit('sse_chunk', { stream_id: request.stream_id, chunk: 'event: final\ndata: {"thread_id":"th-1"}\n\n' });
        h.stream.emit('sse_end', { stream_id: request.stream_id, ok: true });
      }, 0);
      return null;
    });
    await submit('写吧');
    expect(h.reply()).toMatchObject({ status: 'completed', content: '已生成《雨夜》的故事材料，工作目录是 /books/ws-1' });
  });
});

describe("the composer's text", () => {
  // The composer holds `draft` when the run starts; `typed` is what the user has typed by the time the pair shows.
  it.each<[string, string, () => Promise<void>, string, string]>([
    ['a send from the composer empties it', '写吧', () => chat().submit('写吧'), '写吧', ''],
    ['text typed while the send is prepared stays', '写吧', () => chat().submit('写吧'), '下一句草稿', '下一句草稿'],
    ['a retry keeps the draft', '我的草稿', () => chat().retry(), '我的草稿', '我的草稿'],
    ['another sender (an answer, an annotation) keeps the draft', '我的草稿', () => chat().submit('选 A'), '我的草稿', '我的草稿'],
  ])('%s', async (_name, draft, start, typed, expected) => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    const budget = deferred<number>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    useChatStore.setState({ prompt: draft, messages: [{ role: 'user', content: '先前', messageId: 'u-0' }, { role: 'assistant', content: '败', status: 'failed' }] });
    const run = h.settle(start);
    await vi.advanceTimersByTimeAsync(0);
    chat().setPrompt(typed);
    budget.resolve(5);
    await run;
    expect(h.stream.streams).toHaveLength(1);
    expect(chat().prompt).toBe(expected);
  });
});

describe('endings', () => {
  it('a failure before the service accepted anything is not shown as accepted (billing on)', async () => {
    h = installRunHarness();
    const watch = vi.spyOn(billingWatch, 'watchBillingOperation');
    // A port such as 4030 in the cause is not a 403.
    h.stream.failConnect('127.0.0.1:4030 refused');
    await submit('写吧');
    expect(h.reply()).toMatchObject({ status: 'failed', content: '连接失败: 127.0.0.1:4030 refused', contentFormat: 'markdown' });
    expect(h.reply().billingDetached).toBeUndefined();
    expect(watch).not.toHaveBeenCalled();
  });

  it.each([
    ['the service\'s error: its own text', () => ({ status: 500, body: { detail: '建会话失败' } }), '建会话失败', '建会话失败'],
    [
      'the host command\'s plain text: the fixed texts',
      () => {
        throw '请求失败: connection refused';
      },
      '请求失败了。检查后端是否启动后，可以在同一个会话里重试。',
      'Unexpected request failure.',
    ],
  ])('a failed thread creation takes the failure ending: %s', async (_name, answer, content, toast) => {
    h = installRunHarness({ threadId: '' });
    h.stream.host.route('POST', '/api/threads', answer as () => { status: number; body: unknown });
    await submit('写吧');
    expect(h.reply()).toMatchObject({ status: 'failed', content });
    expect(h.toasts()).toEqual([{ kind: 'error', text: toast }]);
  });

  it('a rename that the host fails shows the fixed text', async () => {
    h = installRunHarness({ threadName: '会话 3' });
    h.stream.host.route('PATCH', '/api/threads/th-1', () => {
      throw '请求失败: connection refused';
    });
    await submit('#run:stage-rows');
    expect(h.reply().status).toBe('completed');
    expect(h.toasts()).toEqual([{ kind: 'error', text: '无法更新会话名称。' }]);
  });

  it('a detached reply asks for the billing watch; a refusal does not poll', async () => {
    h = installRunHarness();
    const watch = vi.spyOn(billingWatch, 'watchBillingOperation');
    const poll = vi.spyOn(pipelineHooks, 'pollPipelineAfterDisconnect');
    await submit('#run:clean-close');
    expect(watch).toHaveBeenCalledWith({ userMessageId: chat().messages[0].messageId, threadId: 'th-1', workspaceId: 'ws-1', operationId: 'op-script' });
    expect(poll).toHaveBeenCalledWith('ws-1');
    poll.mockClear();
    await submit('#run:http-402');
    expect(poll).not.toHaveBeenCalled();
    expect(h.billing.refresh).toHaveBeenCalled();
  });

  const FROZEN = '⚠️ 积分余额不足，无法开始创作。请联系管理员补充积分。';
  // format "text" marks the refusal ending; the frozen and other endings write Markdown.
  it.each([
    ['HTTP 500: {"detail":"积分 服务 403"}', true, 'HTTP 500: {"detail":"积分 服务 403"}', 'text'],
    ['HTTP 500: {"detail":"insufficient_credits"}', true, 'HTTP 500: {"detail":"insufficient_credits"}', 'text'],
    ['HTTP 426: {}', true, 'HTTP 426: {}', 'text'],
    ['HTTP 500: {"detail":"预算超出"}', true, 'HTTP 500: {"detail":"预算超出"}', 'text'],
    ['HTTP 500: {"detail":"服务忙"}', true, 'HTTP 500: {"detail":"服务忙"}', 'markdown'],
    ['连接失败: 127.0.0.1:4030 refused', false, '连接失败: 127.0.0.1:4030 refused', 'markdown'],
    ['HTTP 409: {"detail":"积分已冻结"}', false, FROZEN, 'markdown'],
    ['HTTP 403: {}', false, FROZEN, 'markdown'],
    ['HTTP 500: {"detail":"账户 403"}', false, FROZEN, 'markdown'],
  ])('%s with billing on %s: refusal pattern anywhere, the frozen rule, never a transport text', async (error, billingOn, content, format) => {
    h = installRunHarness({ billingOn });
    h.stream.answerNext((request) => {
      setTimeout(() => h.stream.emit('sse_end', { stream_id: request.stream_id, ok: false, error }), 0);
      return null;
    });
    await submit('写吧');
    expect(h.reply()).toMatchObject({ status: 'failed', content, contentFormat: format });
  });

  it.each([
    [true, '积分不足', 'failed', '积分不足', 'text', [{ kind: 'error', text: '积分不足' }]],
    [false, '积分不足', 'failed', FROZEN, 'markdown', [{ kind: 'error', text: '积分余额不足，账户已冻结。请联系管理员补充积分。' }]],
  ])('a thread creation refused with "积分不足" (billing on %s) takes the refusal or frozen ending', async (billingOn, detail, status, content, contentFormat, toasts) => {
    h = installRunHarness({ billingOn, threadId: '' });
    h.stream.host.route('POST', '/api/threads', () => ({ status: 402, body: { detail } }));
    await submit('写吧');
    expect(h.reply()).toMatchObject({ status, content, contentFormat });
    expect(h.toasts()).toEqual(toasts);
  });

  it.each([
    ['ends at once', (id: string) => h.stream.emit('sse_end', { stream_id: id, ok: true })],
    ['breaks off', (id: string) => h.stream.emit('sse_end', { stream_id: id, ok: false, error: '流读取错误: reset' })],
    ['stays silent past the heartbeat', () => undefined],
  ])('billing on: a 2xx stream that %s before its first chunk is detached and watched', async (_n, end) => {
    h = installRunHarness();
    const watch = vi.spyOn(billingWatch, 'watchBillingOperation');
    h.stream.answerNext((request) => {
      setTimeout(() => end(request.stream_id), 0);
      return null;
    });
    await submit('写吧');
    expect(h.reply()).toMatchObject({ billingDetached: true, content: '连接已断开，已接受的任务会在后台继续。正在重新查询结果，请勿重复发送。' });
    expect(h.reply().status).toBeUndefined();
    expect(watch).toHaveBeenCalledTimes(1);
  });

  // The thread's list was replaced while the stream opened (a reload without the pair): the ending still shows.
  const failWith = (error: string) => (id: string) => h.stream.emit('sse_end', { stream_id: id, ok: false, error });
  // A failure still fails the send towards its caller; a stream that only closed, or completed, ends it.
  it.each<[string, boolean, ((id: string) => void) | null, unknown[], boolean]>([
    ['a service error', false, failWith('HTTP 500: {"detail":"服务忙"}'), [{ kind: 'error', text: 'HTTP 500: {"detail":"服务忙"}' }], true],
    ['a frozen account', false, failWith('HTTP 403: {}'), [{ kind: 'error', text: '积分余额不足，账户已冻结。请联系管理员补充积分。' }], true],
    ['a refusal (billing on)', true, failWith('HTTP 426: {}'), [{ kind: 'error', text: 'HTTP 426: {}' }], true],
    ['a silence past the heartbeat', false, null, [{ kind: 'error', text: TEXTS.heartbeat }], true],
    ['a lost connection the service had accepted (billing on)', true, failWith('流读取错误: reset'), [{ kind: 'info', text: TEXTS.detached }], true],
    [
      'a row with nowhere to go',
      false,
      (id) => {
        const row = (data: object) => `event: row\ndata: ${JSON.stringify(data)}\n\n`;
        h.stream.emit('sse_chunk', { stream_id: id, chunk: row({ op: 'open', seq: 1, id: 'r', kind: 'text' }) + row({ op: 'delta', id: 'r', text: '雨' }) });
        h.stream.emit('sse_end', { stream_id: id, ok: true });
      },
      [{ kind: 'error', text: 'Assistant message is missing.' }],
      true,
    ],
    ['a stream closed without its final', false, (id) => h.stream.emit('sse_end', { stream_id: id, ok: true }), [{ kind: 'error', text: TEXTS.disconnect }], false],
    [
      'a completed stream',
      false,
      (id) => {
        h.stream.emit('sse_chunk', { stream_id: id, chunk: 'event: final\ndata: {"thread_id":"th-1"}\n\n' });
        h.stream.emit('sse_end', { stream_id: id, ok: true });
      },
      [],
      false,
    ],
  ])('a reply gone from the list: %s shows the toast of its ending', async (_n, billingOn, end, toasts, fails) => {
    h = installRunHarness({ billingOn });
    h.stream.answerNext((request) => {
      useChatStore.setState({ messages: [] });
      if (end) setTimeout(() => end(request.stream_id), 0);
      return null;
    });
    const outcome = await submit('写吧');
    expect(outcome !== undefined).toBe(fails);
    expect(chat().messages).toEqual([]);
    expect(h.toasts()).toEqual(toasts);
    expect(chat().loading).toBe(false);
  });

  it('a queued reply cut off with billing off is marked for resend', async () => {
    h = installRunHarness({ billingOn: false });
    h.stream.answerNext((request) => {
      setTimeout(() => {
        h.stream.emit('sse_chunk', { stream_id: request.stream_id, chunk: 'event: status\ndata: {"status":"queued"}\n\n' });
        h.stream.emit('sse_end', { stream_id: request.stream_id, ok: true });
      }, 0);
      return null;
    });
    await submit('写吧');
    expect(h.reply()).toMatchObject({ status: 'failed', queuedInterrupted: true, content: '排队中连接中断，发送新消息时会自动补发。' });
  });

  it('a cancelled reader stops the reply without a toast', async () => {
    h = installRunHarness({ billingOn: false });
    const run = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(100);
    for (const reader of openStreamReaders) void reader.cancel();
    await vi.advanceTimersByTimeAsync(100);
    await run;
    expect(h.reply()).toMatchObject({ status: 'stopped', executionPhase: 'stopped' });
    expect(h.reply().content.endsWith('已手动停止。')).toBe(true);
    expect(h.toasts()).toEqual([]);
    h.stream.release();
  });

  it('an owner change ends the run silently', async () => {
    h = installRunHarness();
    const run = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(100);
    useBillingStore.setState({ owner: 'someone-else' });
    h.stream.release();
    await vi.advanceTimersByTimeAsync(60_000);
    await run;
    expect(h.reply().status).toBeUndefined();
    expect(h.toasts()).toEqual([]);
    expect(chat().loading).toBe(false);
  });

  it('a budget failure while a question waits rejects; without one it only toasts', async () => {
    h = installRunHarness();
    useBillingStore.setState({ submissionBudget: async () => Promise.reject(new Error('请确认预算')) });
    useChatStore.setState({ messages: [asking] });
    await expect(chat().resume('女')).rejects.toThrow('请确认预算');
    useChatStore.setState({ messages: [] });
    await expect(chat().submit('写')).resolves.toBeUndefined();
    expect(h.toasts()).toEqual([{ kind: 'error', text: '请确认预算' }, { kind: 'error', text: '请确认预算' }]);
    expect(h.stream.streams).toEqual([]);
  });

  const endWith = (error: string | null) => () =>
    h.stream.answerNext((request) => {
      setTimeout(() => h.stream.emit('sse_end', { stream_id: request.stream_id, ok: error === null, ...(error ? { error } : {}) }), 0);
      return null;
    });
  it.each<[string, boolean, () => void, string | null]>([
    ['another failure', false, () => h.stream.failConnect('refused'), '连接失败: refused'],
    ['the frozen account', false, endWith('HTTP 403: {}'), 'HTTP 403: {}'],
    ['the heartbeat', false, () => h.stream.answerNext(() => null), 'HEARTBEAT_TIMEOUT'],
    ['a refusal (billing on)', true, endWith('HTTP 402: {}'), null],
    ['a detached stream (billing on)', true, endWith(null), null],
  ])('an answer ending in %s: the caller sees the failure only where the card must unlock', async (_n, billingOn, arrange, rejection) => {
    h = installRunHarness({ billingOn });
    useChatStore.setState({ messages: [{ role: 'user', content: '写', messageId: 'u-0' }, asking] });
    arrange();
    const outcome = await h.settle(() => chat().resume('女'));
    expect(outcome === undefined ? null : (outcome as Error).message).toBe(rejection);
    expect(h.reply().status === 'failed' || h.reply().billingDetached === true).toBe(true);
  });

  it('an answer stopped by the user rejects with an abort', async () => {
    h = installRunHarness({ billingOn: false });
    h.stream.script('held-stage');
    useChatStore.setState({ messages: [{ role: 'user', content: '写', messageId: 'u-0' }, asking] });
    const run = chat().resume('女').catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(100);
    for (const reader of openStreamReaders) void reader.cancel();
    await vi.advanceTimersByTimeAsync(100);
    expect(await run).toMatchObject({ name: 'AbortError' });
    expect(h.reply().status).toBe('stopped');
    h.stream.release();
  });

  it('a book switch while the budget is being fixed sends nothing and shows nothing', async () => {
    h = installRunHarness();
    const budget = deferred<number>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    useChatStore.setState({ messages: [{ role: 'assistant', content: '旧' }] });
    const run = chat().submit('写吧');
    await vi.advanceTimersByTimeAsync(0);
    h.record.workspaceId = 'ws-2';
    budget.resolve(5);
    await vi.advanceTimersByTimeAsync(1000);
    await run;
    expect(h.stream.streams).toEqual([]);
    expect(chat().messages).toEqual([{ role: 'assistant', content: '旧' }]);
    expect(chat()).toMatchObject({ loading: false });
    expect(h.toasts()).toEqual([]);
  });

  // A card's answer has no composer to come back to: its caller learns it was not placed.
  it.each([
    ['another thread', () => chat().switchThread('th-2')],
    ['another book', () => void (h.record.workspaceId = 'ws-2')],
  ])('an answer whose writer opens %s while its budget is fixed tells its caller it was not sent', async (_n, leave) => {
    h = installRunHarness();
    h.record.threads.push(thread('th-2'));
    const budget = deferred<number>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    useChatStore.setState({ messages: [{ role: 'user', content: '写', messageId: 'u-0' }, asking] });
    const onPrepared = vi.fn();
    const run = chat().resume('继续写 5 章', onPrepared);
    await vi.advanceTimersByTimeAsync(0);
    leave();
    budget.resolve(5);
    await vi.advanceTimersByTimeAsync(1000);
    await run;
    expect(onPrepared).toHaveBeenCalledWith(false, false);
    expect(h.stream.streams).toEqual([]);
    expect(h.toasts()).toEqual([]);
  });

  it('two runs on one thread keep loading until both end', async () => {
    h = installRunHarness();
    const first = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(100);
    const second = chat().submit('#run:stage-rows');
    await vi.advanceTimersByTimeAsync(100);
    await second;
    expect(chat().loading).toBe(true);
    h.stream.release();
    await vi.advanceTimersByTimeAsync(120_000);
    await first;
    expect(chat().loading).toBe(false);
    expect(chat().messages.filter((m) => m.role === 'assistant').map((m) => m.status)).toEqual(['completed', 'completed']);
  });
});

describe('a send while the thread\'s history loads', () => {
  // The page begins the thread's read before the send, or while the send asks for its budget (the thread's own
  // list shown already, read anew as when the writer comes back from another book).
  it.each([
    ['the conversation read', 'conversation', 'before'],
    ['the run-state check after it', 'run-state', 'before'],
    ['a read the page begins while the send asks for its budget', 'conversation', 'budget'],
  ])('waits for %s and appends after the history: nothing is sent before it, nothing of it is lost', async (_n, slow, begun) => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    const history = [
      { role: 'user', id: 'u-0', content: '第一章' },
      { role: 'assistant', content: '写好了第一章', trace_id: 'tr-0', status: slow === 'run-state' ? undefined : 'completed' },
    ];
    const gate = deferred<FakeAnswer>();
    h.stream.host.route('GET', '/api/threads/th-1/conversation', () => (slow === 'conversation' ? gate.promise : json(200, history)));
    h.stream.host.route('GET', '/api/threads/th-1/run-state', () => (slow === 'run-state' ? gate.promise : json(200, { status: 'idle' })));
    const budget = deferred<number>();
    if (begun === 'budget') {
      useBillingStore.setState({ submissionBudget: () => budget.promise });
      useChatStore.setState({ messages: [{ role: 'user', content: '第一章', messageId: 'u-0' }, { role: 'assistant', content: '写好了第一章', traceId: 'tr-0', status: 'completed' }] });
    }
    let load = begun === 'before' ? chat().loadThreadMessages('th-1') : Promise.resolve();
    const run = chat().submit('第二章');
    if (begun === 'budget') {
      await vi.advanceTimersByTimeAsync(0);
      load = chat().loadThreadMessages('th-1');
      budget.resolve(5);
    }
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.stream.streams).toEqual([]);
    gate.resolve(json(200, slow === 'conversation' ? history : { status: 'completed', trace_id: 'tr-0' }));
    await vi.advanceTimersByTimeAsync(60_000);
    await Promise.all([load, run]);
    expect(chat().messages.map((m) => [m.role, m.content.slice(0, 6)])).toEqual([
      ['user', '第一章'],
      ['assistant', '写好了第一章'],
      ['user', '第二章'],
      ['assistant', expect.any(String)],
    ]);
    expect(h.reply().status).toBe('completed');
  });
});

describe('a send in a thread whose history read failed', () => {
  const history = [
    { role: 'user', id: 'u-0', content: '第一章' },
    { role: 'assistant', content: '写好了第一章', trace_id: 'tr-0', status: 'completed' },
  ];
  const cached = () => h.stream.host.files.get('sessions/writer.store')?.get('msg:ws-1:th-1');
  afterEach(() => {
    resetMessagePersistenceForTests();
    configureSessionStore({ getUsername: () => null });
  });

  // The first read fails before the send or while the send waits for it; the send reads the history again.
  it.each([
    ['before the send; the read again answers', 'before', true],
    ['while the send waits; the read again answers', 'waiting', true],
    ['before the send; the read again fails too', 'before', false],
    ['while the send waits; the read again fails too', 'waiting', false],
  ])('the first read fails %s', async (_n, when, answersAgain) => {
    h = installRunHarness();
    configureSessionStore({ getUsername: () => 'writer' });
    startMessagePersistence();
    h.stream.script('stage-rows');
    const first = deferred<FakeAnswer>();
    let reads = 0;
    h.stream.host.route('GET', '/api/threads/th-1/conversation', () => {
      reads += 1;
      if (reads === 1) return first.promise;
      return answersAgain ? json(200, history) : json(502, { detail: 'Bad Gateway' });
    });
    h.stream.host.route('GET', '/api/threads/th-1/run-state', json(200, { status: 'idle' }));
    const load = chat().loadThreadMessages('th-1');
    if (when === 'before') {
      first.resolve(json(502, { detail: 'Bad Gateway' }));
      await load;
      expect(chat().messages).toEqual([]);
    }
    chat().setPrompt('第二章');
    const outcome = h.settle(() => chat().submit(chat().prompt));
    if (when === 'waiting') first.resolve(json(502, { detail: 'Bad Gateway' }));
    const failure = await outcome;
    expect(reads).toBe(2);
    if (answersAgain) {
      expect(failure).toBeUndefined();
      expect(chat().messages.map((m) => [m.role, m.content.slice(0, 6)])).toEqual([
        ['user', '第一章'],
        ['assistant', '写好了第一章'],
        ['user', '第二章'],
        ['assistant', expect.any(String)],
      ]);
      return;
    }
    expect(failure).toBeInstanceOf(Error);
    expect(h.stream.streams).toEqual([]);
    expect(chat().messages).toEqual([]);
    expect(chat().prompt).toBe('第二章');
    expect(h.toasts()).toEqual([{ kind: 'error', text: '对话记录读取失败，请重试后发送。' }]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(cached()).toBeUndefined();
  });
});

describe('a send refused while the thread\'s history loads, after a book switch and back', () => {
  const history = [
    { role: 'user', id: 'u-0', content: '第一章' },
    { role: 'assistant', content: '写好了第一章', trace_id: 'tr-0', status: 'completed' },
  ];
  const otherBook: ChatMessage[] = [{ role: 'user', content: '别的书' }, { role: 'assistant', content: '别的书的回复', status: 'completed' }];
  const refuse = () =>
    h.stream.answerNext((request) => {
      setTimeout(() => h.stream.emit('sse_end', { stream_id: request.stream_id, ok: false, error: 'HTTP 503: {"detail":"服务暂不可用"}' }), 0);
      return null;
    });

  // When the page begins the thread's load, measured from the send: before it, while the send asks for its
  // budget, or once the pair is appended (the page's effect comes late); the thread's list of an earlier visit
  // in memory or not.
  it.each([
    ['before the send', 'before', false],
    ['while the send asks for its budget', 'budget', false],
    ['once the pair is appended', 'appended', false],
    ['once the pair is appended, the list of an earlier visit in memory', 'appended', true],
  ])('the page begins the load %s: the prompt and its failed reply stay after the history', async (_n, when, remembered) => {
    h = installRunHarness();
    // Back from the other book: this book's thread is active again, the other book's list is still shown.
    h.record.threadId = 'th-1';
    useChatStore.setState({ messages: otherBook, messagesOwner: { workspaceId: 'ws-1', threadId: 'th-9' } });
    if (remembered) {
      chat().threadMessages['th-1'] = [
        { role: 'user', content: '第一章', messageId: 'u-0' },
        { role: 'assistant', content: '写好了第一章', traceId: 'tr-0', status: 'completed' },
      ];
    }
    const gate = deferred<FakeAnswer>();
    h.stream.host.route('GET', '/api/threads/th-1/conversation', () => gate.promise);
    h.stream.host.route('GET', '/api/threads/th-1/run-state', () => json(200, { status: 'completed', trace_id: 'tr-0' }));
    const budget = deferred<number>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    refuse();
    let load: Promise<void> = Promise.resolve();
    const pageLoad = () => (load = chat().loadThreadMessages('th-1'));
    if (when === 'before') pageLoad();
    const run = chat().submit('第二章');
    await vi.advanceTimersByTimeAsync(0);
    if (when === 'budget') pageLoad();
    budget.resolve(5);
    await vi.advanceTimersByTimeAsync(1000);
    gate.resolve(json(200, history));
    for (let i = 0; i < 50 && !chat().messages.some((m) => m.content === '第二章'); i++) await vi.advanceTimersByTimeAsync(0);
    if (when === 'appended') pageLoad();
    await vi.advanceTimersByTimeAsync(60_000);
    await Promise.all([load, run]);
    expect(h.stream.streams).toHaveLength(1);
    expect(chat().messages.map((m) => [m.role, m.content.slice(0, 6), m.status])).toEqual([
      ['user', '第一章', undefined],
      ['assistant', '写好了第一章', 'completed'],
      ['user', '第二章', undefined],
      ['assistant', 'HTTP 5', 'failed'],
    ]);
    expect(chat().messages[2].messageId).toBe(bodyOf().message_id);
    expect(chat().messagesOwner).toEqual({ workspaceId: 'ws-1', threadId: 'th-1' });
  });
  it('a book switch while the send is on its way: back in the thread, the prompt and its failed reply are there', async () => {
    h = installRunHarness();
    const earlier: ChatMessage[] = [
      { role: 'user', content: '第一章', messageId: 'u-0' },
      { role: 'assistant', content: '写好了第一章', traceId: 'tr-0', status: 'completed' },
    ];
    useChatStore.setState({ messages: earlier, messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' } });
    let streamId = '';
    h.stream.answerNext((request) => {
      streamId = request.stream_id;
      return null;
    });
    h.stream.host.route('GET', '/api/threads/th-9/conversation', () => json(200, [{ role: 'user', content: '别的书' }]));
    const run = chat().submit('第二章');
    await vi.advanceTimersByTimeAsync(100);
    expect(streamId).not.toBe('');
    h.record.workspaceId = 'ws-2';
    h.record.threadId = 'th-9';
    await chat().loadThreadMessages('th-9');
    h.stream.emit('sse_end', { stream_id: streamId, ok: false, error: 'HTTP 503: {"detail":"服务暂不可用"}' });
    await vi.advanceTimersByTimeAsync(1000);
    await run;
    h.record.workspaceId = 'ws-1';
    h.record.threadId = 'th-1';
    await chat().loadThreadMessages('th-1');
    expect(chat().messages.map((m) => [m.role, m.content.slice(0, 6), m.status])).toEqual([
      ['user', '第一章', undefined],
      ['assistant', '写好了第一章', 'completed'],
      ['user', '第二章', undefined],
      ['assistant', 'HTTP 5', 'failed'],
    ]);
  });
});

describe('the live trace and the thread list belong to their own run and book', () => {
  it('a run that ends while its thread is not shown leaves no live trace behind', async () => {
    h = installRunHarness();
    h.record.threads.push(thread('th-2'));
    const run = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(100);
    expect(useTraceStore.getState().liveTraceId).not.toBe('');
    chat().switchThread('th-2');
    h.stream.release();
    await vi.advanceTimersByTimeAsync(120_000);
    await run;
    expect(useTraceStore.getState().liveTraceId).toBe('');
    chat().switchThread('th-1');
    expect(h.reply()).toMatchObject({ status: 'completed' });
  });

  it('a thread created for a book the user has left does not join the other book\'s list', async () => {
    h = installRunHarness({ threadId: '' });
    const created = deferred<FakeAnswer>();
    h.stream.host.route('POST', '/api/threads', () => created.promise);
    h.stream.script('stage-rows');
    const run = chat().submit('写一个故事');
    await vi.advanceTimersByTimeAsync(0);
    h.record.workspaceId = 'ws-2';
    h.record.threads = [thread('th-9', '别的书', 'ws-2')];
    useChatStore.setState({ messages: [] });
    created.resolve(json(200, thread('th-new', '写一个故事')));
    await vi.advanceTimersByTimeAsync(120_000);
    await run;
    expect(h.record.threads.map((t) => t.thread_id)).toEqual(['th-9']);
    expect(h.record.threadId).toBe('');
    expect(chat().threadMessages['th-new'].at(-1)).toMatchObject({ status: 'completed' });
  });
});

describe('render identity', () => {
  it('every update of the run keeps the objects of the other messages', async () => {
    h = installRunHarness();
    const earlier: ChatMessage[] = [{ role: 'user', content: '早先' }, { role: 'assistant', content: '早先的回复', status: 'completed' }];
    useChatStore.setState({ messages: earlier });
    const changed: number[] = [];
    const stop = useChatStore.subscribe((now, before) => {
      if (now.messages === before.messages) return;
      changed.push(now.messages.filter((m, i) => m !== before.messages[i]).length);
      expect(now.messages[0]).toBe(earlier[0]);
      expect(now.messages[1]).toBe(earlier[1]);
    });
    await submit('#run:stage-rows');
    stop();
    // The append brings two new messages; every later update changes the reply alone.
    expect(changed[0]).toBe(2);
    expect(changed.slice(1).every((n) => n === 1)).toBe(true);
  });
});

describe('a backlog of stream text', () => {
  it('is handled over several tasks, so the page draws in between, and the reply still ends whole', async () => {
    h = installRunHarness({ billingOn: false });
    const piece = '雨'.repeat(4096); // 12 KB in UTF-8
    const pieces = 200;
    const sse = (event: string, data: unknown) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
    const textNow = () => chat().messages.at(-1)?.rows?.[0]?.text?.length ?? 0;
    let atNextTask = -1;
    h.stream.answerNext((request) => {
      const send = (chunk: string) => h.stream.emit('sse_chunk', { stream_id: request.stream_id, chunk });
      setTimeout(() => {
        // Everything arrives in one task, as when the host hands over what piled up while the page was busy.
        send(sse('row', { op: 'open', seq: 1, id: 'r', kind: 'text' }));
        for (let i = 0; i < pieces; i++) send(sse('row', { op: 'delta', id: 'r', text: piece }));
        send(sse('row', { op: 'end', id: 'r', state: 'complete' }));
        send('event: final\ndata: {"thread_id":"th-1"}\n\n');
        h.stream.emit('sse_end', { stream_id: request.stream_id, ok: true });
        setTimeout(() => {
          atNextTask = textNow();
        }, 0);
      }, 0);
      return null;
    });
    await submit('写吧');
    expect(atNextTask).toBeGreaterThan(0);
    expect(atNextTask).toBeLessThan((pieces * piece.length) / 4);
    expect(h.reply()).toMatchObject({ status: 'completed' });
    expect(textNow()).toBe(pieces * piece.length);
  });
});

describe('the reply is addressed in its own thread', () => {
  it('a thread switch mid-run writes the reply into the run\'s thread, not the shown one', async () => {
    h = installRunHarness();
    h.record.threads.push(thread('th-2'));
    const run = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(100);
    const other: ChatMessage[] = [{ role: 'user', content: '别处' }, { role: 'assistant', content: '别处的回复', status: 'completed' }];
    chat().threadMessages['th-2'] = other;
    chat().switchThread('th-2');
    h.stream.release();
    await vi.advanceTimersByTimeAsync(120_000);
    await run;
    expect(chat().messages).toBe(other);
    expect(chat().threadMessages['th-1'].at(-1)).toMatchObject({ status: 'completed' });
    chat().switchThread('th-1');
    expect(h.reply()).toMatchObject({ status: 'completed' });
  });

  it('a thread chosen while the run creates its own: the reply goes on in the new thread, not shown', async () => {
    h = installRunHarness({ threadId: '' });
    h.record.threads.push(thread('th-2'));
    const created = deferred<FakeAnswer>();
    h.stream.host.route('POST', '/api/threads', () => created.promise);
    h.stream.script('stage-rows');
    const run = chat().submit('写一个故事').catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(0);
    const other: ChatMessage[] = [{ role: 'user', content: '别处' }, { role: 'assistant', content: '别处的回复', status: 'completed' }];
    chat().threadMessages['th-2'] = other;
    chat().switchThread('th-2');
    created.resolve(json(200, thread('th-new', '写一个故事')));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(await run).toBeUndefined();
    expect(chat().messages).toBe(other);
    expect(h.record.threadId).toBe('th-2');
    expect(chat().threadMessages['th-new'].at(-1)).toMatchObject({ role: 'assistant', status: 'completed' });
  });

  // The book's list can name the new thread before its creation answers (the service made it as the request came
  // in): the writer opens it, and its own list is shown, or kept in memory once left, without the run's pair.
  const earlier: ChatMessage[] = [
    { role: 'user', content: '另一段', messageId: 'u-other' },
    { role: 'assistant', content: '另一段的回复', status: 'completed' },
  ];
  /** A send in a book with no thread, its thread's creation held: the answer to give and the send's end. */
  async function sendWhileCreationHeld() {
    h = installRunHarness({ threadId: '', billingOn: false });
    const created = deferred<FakeAnswer>();
    h.stream.host.route('POST', '/api/threads', () => created.promise);
    h.stream.script('stage-rows');
    const run = chat().submit('写一个故事').catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(0);
    return { created, run };
  }

  it.each<[string, ChatMessage[] | null, boolean]>([
    ['shown, its history empty', null, true],
    ['shown, another send already in it', earlier, true],
    ['opened and left, another send kept in memory', earlier, false],
  ])('the new thread opened while its creation is out (%s): the pair goes on in the thread\'s own list', async (_, own, shown) => {
    const { created, run } = await sendWhileCreationHeld();
    h.record.threads.push(thread('th-new', '写一个故事'));
    chat().switchThread('th-new');
    if (own) useChatStore.setState({ messages: own });
    if (!shown) {
      h.record.threads.push(thread('th-2'));
      chat().threadMessages['th-new'] = chat().messages;
      chat().switchThread('th-2');
    }
    created.resolve(json(200, thread('th-new', '写一个故事')));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(await run).toBeUndefined();
    expect(h.toasts()).toEqual([]);
    const list = shown ? chat().messages : chat().threadMessages['th-new'];
    expect(list.filter((m) => m.role === 'user').map((m) => m.content)).toEqual([...(own ? ['另一段'] : []), '写一个故事']);
    expect(list.at(-1)).toMatchObject({ role: 'assistant', status: 'completed' });
  });

  // The writer opens the new thread from the book's list while its creation is out: the page reads its
  // conversation, which the service answers empty (the prompt has not reached it). That read, asked before the run
  // took the thread's list over, must not replace the run's list once the run has ended.
  // The account ends while the thread is being made and the same writer signs in again; the book's list names the
  // new thread and the next session opens it. The ended account's send shows nothing there, streams nothing.
  it('a send whose account ended while its thread was made writes nothing into the next session once it is made', async () => {
    const { created, run } = await sendWhileCreationHeld();
    announceAccountEnded();
    h.record.threadId = '';
    h.record.threads = [thread('th-new', '写一个故事')];
    chat().switchThread('th-new');
    created.resolve(json(200, thread('th-new', '写一个故事')));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(await run).toBeUndefined();
    expect(h.stream.streams).toEqual([]);
    expect(chat().messages.filter((m) => !isGreeting(m))).toEqual([]);
    expect(chat().threadMessages['th-new']).toBeUndefined();
    expect(h.toasts()).toEqual([]);
  });

  it.each([
    ['shown until the read answers', false],
    ['left and opened again from memory before the read answers', true],
  ])('a read of the new thread asked before the run took it over applies nothing after the run (%s)', async (_, reopened) => {
    const { created, run } = await sendWhileCreationHeld();
    const read = deferred<FakeAnswer>();
    h.stream.host.route('GET', '/api/threads/th-new/conversation', () => read.promise);
    h.record.threads.push(thread('th-new', '写一个故事'));
    chat().switchThread('th-new');
    const load = chat().loadThreadMessages('th-new');
    await vi.advanceTimersByTimeAsync(0);
    created.resolve(json(200, thread('th-new', '写一个故事')));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(await run).toBeUndefined();
    if (reopened) {
      h.record.threads.push(thread('th-2'));
      chat().switchThread('th-2');
      chat().switchThread('th-new');
      await chat().loadThreadMessages('th-new');
    }
    read.resolve(json(200, []));
    await vi.advanceTimersByTimeAsync(0);
    await load;
    const kept = () => chat().messages.filter((m) => !isGreeting(m)).map((m) => [m.role, m.role === 'user' ? m.content : m.status]);
    expect(kept()).toEqual([['user', '写一个故事'], ['assistant', 'completed']]);
    chat().switchThread('th-2');
    chat().switchThread('th-new');
    expect(kept()).toEqual([['user', '写一个故事'], ['assistant', 'completed']]);
  });

  // The book's list names the new thread before its creation answers, and the writer deletes it from there (shown
  // or not): the send is told deleted, nothing is streamed into the gone thread, no reply is left running.
  it.each([
    ['deleted from the list', false],
    ['opened, then deleted', true],
  ])('the new thread %s while its creation is out: nothing goes to it', async (_, opened) => {
    const { created, run } = await sendWhileCreationHeld();
    if (opened) {
      h.record.threads.push(thread('th-gone', '写一个故事'));
      chat().switchThread('th-gone');
    }
    h.record.threads = [];
    h.record.threadId = '';
    h.stream.host.route('DELETE', '/api/threads/th-gone', json(200, { ok: true }));
    await useWorkspaceStore.getState().handleDeleteThread('th-gone');
    endRunsOfDeleted({ threadId: 'th-gone' });
    delete chat().threadMessages['th-gone'];
    created.resolve(json(200, thread('th-gone', '写一个故事')));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(await run).toBeUndefined();
    expect(h.stream.streams).toEqual([]);
    expect(h.toasts()).toEqual([{ kind: 'info', text: TEXTS.deleted }]);
    expect(h.record.threadId).toBe('');
    expect(h.record.threads).toEqual([]);
    expect(chat().threadMessages['th-gone']).toBeUndefined();
    expect(chat().messages.filter((m) => m.role === 'assistant' && m.status === undefined && !m.awaitingInput && !isGreeting(m))).toEqual([]);
  });

  // The book's list names the new thread and the writer deletes it before its creation answers; then a second
  // send is placed: from the greeting (the thread was opened, then deleted), or into the first send's list still
  // shown (deleted from the list, then the annotations handed over). Placed after the deletion, it is a send of its
  // own: it makes and streams into a thread of its own, and only the first send is told deleted.
  it.each([
    ['opened and deleted, a send from the greeting whose own creation answers first', true, true],
    ['opened and deleted, a send from the greeting whose own creation answers after the first', true, false],
    ['deleted from the list, a send into the first send\'s list', false, false],
  ])('a send after the new thread was deleted is a send of its own (%s)', async (_, opened, ownFirst) => {
    const { created, run } = await sendWhileCreationHeld();
    const own = deferred<FakeAnswer>();
    let creations = 0;
    h.stream.host.route('POST', '/api/threads', () => (++creations === 1 ? own.promise : created.promise));
    if (opened) {
      h.record.threads.push(thread('th-gone', '写一个故事'));
      chat().switchThread('th-gone');
    }
    h.record.threads = [];
    h.record.threadId = '';
    h.stream.host.route('DELETE', '/api/threads/th-gone', json(200, { ok: true }));
    await useWorkspaceStore.getState().handleDeleteThread('th-gone');
    endRunsOfDeleted({ threadId: 'th-gone' });
    delete chat().threadMessages['th-gone'];
    if (opened) chat().resetMessages();
    useChatStore.setState({ prompt: '换个开头' });
    const second = chat().submit('换个开头', opened ? {} : { characterRepair: false }).catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(0);
    const answers = [() => own.resolve(json(200, thread('th-own', '换个开头'))), () => created.resolve(json(200, thread('th-gone', '写一个故事')))];
    for (const answer of ownFirst ? answers : answers.reverse()) {
      answer();
      await vi.advanceTimersByTimeAsync(0);
    }
    await vi.advanceTimersByTimeAsync(120_000);
    expect(await run).toBeUndefined();
    expect(await second).toBeUndefined();
    expect(h.toasts()).toEqual([{ kind: 'info', text: TEXTS.deleted }]);
    expect(h.stream.streams.map((s) => s.request.body)).toEqual([expect.objectContaining({ thread_id: 'th-own', prompt: '换个开头' })]);
    expect(h.record.threadId).toBe('th-own');
    expect(h.record.threads.map((t) => t.thread_id)).toEqual(['th-own']);
    expect(chat().messages.filter((m) => !isGreeting(m)).map((m) => [m.role, m.content, m.status])).toEqual([
      ['user', '换个开头', undefined],
      ['assistant', expect.any(String), 'completed'],
    ]);
    expect(chat().prompt).toBe('');
  });

  it('a book switch mid-run leaves the other book\'s conversation alone', async () => {
    h = installRunHarness();
    const run = chat().submit('#run:held-stage');
    await vi.advanceTimersByTimeAsync(100);
    // The page keeps the shown list under the thread it leaves, then shows the other book's.
    chat().threadMessages['th-1'] = chat().messages;
    h.record.workspaceId = 'ws-2';
    h.record.threadId = 'th-9';
    const other: ChatMessage[] = [{ role: 'assistant', content: '另一本书' }];
    useChatStore.setState({ messages: other });
    h.stream.release();
    await vi.advanceTimersByTimeAsync(120_000);
    await run;
    expect(chat().messages).toBe(other);
    expect(chat().threadMessages['th-1'].at(-1)).toMatchObject({ status: 'completed' });
  });
});

describe('a new book while a run streams', () => {
  const fullText = Array.from({ length: 40 }, (_, i) => `故事${i + 1}从雨夜开始，`).join('');
  it.each<[string, boolean, Record<string, unknown>, Partial<ChatMessage>, unknown[], boolean]>([
    ['the stream ends with its final: the whole reply completes in its thread', false, {}, { status: 'completed' }, [], false],
    [
      'billing on, the stream breaks: detached in its thread, and watched',
      true,
      { cut_after: 'text-end', cut: 'destroy' },
      { billingDetached: true },
      [{ kind: 'info', text: TEXTS.detached }],
      true,
    ],
  ])('%s', async (_, billingOn, knobs, reply, toasts, watched) => {
    h = installRunHarness({ billingOn });
    const watch = vi.spyOn(billingWatch, 'watchBillingOperation').mockImplementation(() => undefined);
    h.stream.script('stage-rows', { hold_after: 'text-delta', ...knobs });
    const run = chat().submit('写吧');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.stream.streams[0].held).toBe(true);
    // What the page does: the thread left keeps its list, then the new book starts with no thread.
    chat().threadMessages['th-1'] = chat().messages;
    h.record.workspaceId = 'ws-2';
    chat().beginNewWorkspace();
    h.stream.release();
    await vi.advanceTimersByTimeAsync(120_000);
    await expect(run).resolves.toBeUndefined();
    const kept = chat().threadMessages['th-1'].at(-1)!;
    expect(kept).toMatchObject(reply);
    expect(kept.content).toContain(fullText);
    expect(h.toasts()).toEqual(toasts);
    expect(watch).toHaveBeenCalledTimes(watched ? 1 : 0);
    if (watched) expect(watch).toHaveBeenCalledWith(expect.objectContaining({ threadId: 'th-1', workspaceId: 'ws-1' }));
    expect(chat().messages).toEqual([expect.objectContaining({ content: '我们开始新的故事吧～' })]);
  });
});

describe('a send belongs to the thread and book it was made in', () => {
  /** Every thread creation waits for the test, in the order asked. */
  function holdThreadCreations() {
    const creations: Array<ReturnType<typeof deferred<FakeAnswer>>> = [];
    h.stream.host.route('POST', '/api/threads', () => {
      const wait = deferred<FakeAnswer>();
      creations.push(wait);
      return wait.promise;
    });
    return creations;
  }

  const earlier: ChatMessage[] = [{ role: 'user', content: '第一章', messageId: 'u-0' }, { role: 'assistant', content: '写好了第一章', status: 'completed' }];
  const other: ChatMessage[] = [{ role: 'user', content: '别处', messageId: 'u-9' }, { role: 'assistant', content: '别处的回复', status: 'completed' }];

  // What the send waits for while the writer opens thread th-2: its thread's history, or its budget.
  it.each([
    ['its thread\'s history read', 'history'],
    ['its budget', 'budget'],
  ])('the writer opens another thread while the send waits for %s: nothing lands there, the text stays in the composer', async (_n, wait) => {
    h = installRunHarness();
    h.record.threads.push(thread('th-2'));
    h.stream.script('stage-rows');
    const gate = deferred<FakeAnswer>();
    h.stream.host.route('GET', '/api/threads/th-1/conversation', () => gate.promise);
    h.stream.host.route('GET', '/api/threads/th-1/run-state', () => json(200, { status: 'completed' }));
    const budget = deferred<number>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    useChatStore.setState({ prompt: '第二章' });
    if (wait === 'history') void chat().loadThreadMessages('th-1');
    else useChatStore.setState({ messages: earlier });
    const run = chat().submit('第二章');
    await vi.advanceTimersByTimeAsync(0);
    chat().threadMessages['th-2'] = other;
    chat().switchThread('th-2');
    gate.resolve(json(200, [{ role: 'user', id: 'u-0', content: '第一章' }]));
    budget.resolve(5);
    await vi.advanceTimersByTimeAsync(60_000);
    await run;
    expect(h.stream.streams).toEqual([]);
    expect(chat().messages).toBe(other);
    expect(chat().threadMessages['th-2']).toBe(other);
    expect(chat().threadMessages['th-1']?.some((m) => m.content === '第二章') ?? false).toBe(false);
    expect(chat()).toMatchObject({ prompt: '第二章', loading: false, sending: false });
  });

  // The page's deletion: the thread leaves the list (and the screen), its runs end, its memory goes.
  it.each<[string, FakeAnswer]>([
    ['fails (the thread is gone)', json(404, { detail: '会话不存在' })],
    ['answers (read before the deletion)', json(200, [{ role: 'user', id: 'u-0', content: '第一章' }])],
  ])('a send waiting on a history read that %s after its thread was deleted is told deleted, nothing sent', async (_n, answer) => {
    h = installRunHarness();
    const gate = deferred<FakeAnswer>();
    h.stream.host.route('GET', '/api/threads/th-1/conversation', () => gate.promise);
    useChatStore.setState({ prompt: '第二章' });
    void chat().loadThreadMessages('th-1');
    const run = chat().submit('第二章');
    await vi.advanceTimersByTimeAsync(0);
    h.record.threads = [];
    h.record.threadId = '';
    endRunsOfDeleted({ threadId: 'th-1' });
    delete chat().threadMessages['th-1'];
    gate.resolve(answer);
    await expect(h.settle(() => run)).resolves.toBeUndefined();
    expect(h.stream.streams).toEqual([]);
    expect(h.toasts()).toEqual([{ kind: 'info', text: TEXTS.deleted }]);
    expect(chat()).toMatchObject({ prompt: '第二章', sending: false });
  });

  it('a send shows as prepared until its pair is there; two at once (a send and an annotation dispatch) both go out', async () => {
    h = installRunHarness();
    h.stream.script('stage-rows');
    const budget = deferred<number>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    useChatStore.setState({ prompt: '第二章', messages: earlier });
    const first = chat().submit('第二章');
    const second = chat().submit('处理标注', { characterRepair: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(chat().sending).toBe(true);
    budget.resolve(5);
    await h.settle(() => Promise.all([first, second]).then(() => undefined));
    expect(h.stream.streams.map((s) => (s.request.body as { prompt: string }).prompt).sort()).toEqual(['第二章', '处理标注'].sort());
    expect(chat().sending).toBe(false);
  });

  // The writer sends in a book with no thread and hands the annotations over while the first send's thread is
  // being made: both pairs are in one list, which becomes that thread's.
  it('a second send placed while the first creates its thread goes on in that thread; neither reply is left running', async () => {
    h = installRunHarness({ threadId: '' });
    h.stream.script('stage-rows');
    let made = 0;
    const creations = holdThreadCreations();
    const first = chat().submit('写第一章');
    await vi.advanceTimersByTimeAsync(0);
    const second = chat().submit('处理标注', { characterRepair: false });
    await vi.advanceTimersByTimeAsync(0);
    for (const wait of creations) wait.resolve(json(200, thread(`th-made-${++made}`, '写第一章')));
    await vi.advanceTimersByTimeAsync(0);
    for (const wait of creations.slice(made)) wait.resolve(json(200, thread(`th-made-${++made}`, '处理标注')));
    await h.settle(() => Promise.all([first, second]).then(() => undefined));
    expect(h.stream.streams.map((s) => (s.request.body as { thread_id: string }).thread_id)).toEqual(['th-made-1', 'th-made-1']);
    expect(h.record.threadId).toBe('th-made-1');
    expect(chat().messages.filter((m) => m.role === 'assistant').map((m) => m.status)).toEqual(['completed', 'completed']);
  });

  // The writer sends in a book with no thread, goes to another book and back while that thread is being made, and
  // sends again from the book's greeting: the first send's pair is in no list shown there.
  it('a send from the greeting while another send of the book makes its thread makes a thread of its own', async () => {
    h = installRunHarness({ threadId: '' });
    h.stream.script('stage-rows');
    const creations = holdThreadCreations();
    const first = chat().submit('写第一章');
    await vi.advanceTimersByTimeAsync(0);
    h.record.workspaceId = 'ws-2';
    chat().resetMessages();
    h.record.workspaceId = 'ws-1';
    chat().resetMessages();
    const second = chat().submit('换个开头');
    await vi.advanceTimersByTimeAsync(0);
    creations.forEach((wait, i) => wait.resolve(json(200, thread(`th-made-${i + 1}`, i === 0 ? '写第一章' : '换个开头'))));
    await h.settle(() => Promise.all([first, second]).then(() => undefined));
    const bodies = h.stream.streams.map((s) => s.request.body as { thread_id: string; prompt: string });
    expect(bodies.map((b) => [b.thread_id, b.prompt])).toEqual([
      ['th-made-1', '写第一章'],
      ['th-made-2', '换个开头'],
    ]);
    expect(h.record.threadId).toBe('th-made-2');
    expect(chat().messages.filter((m) => m.role === 'user').map((m) => m.content)).toEqual(['换个开头']);
    expect(chat().threadMessages['th-made-1'].filter((m) => m.role === 'user').map((m) => m.content)).toEqual(['写第一章']);
  });

  it('a send right after another book was chosen, its thread still shown: the run is the thread\'s book\'s', async () => {
    h = installRunHarness();
    const applied = vi.spyOn(pipelineHooks, 'setOutlinePipeline');
    const watch = vi.spyOn(billingWatch, 'watchBillingOperation');
    useChatStore.setState({ messages: earlier, messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' } });
    // The other book is active; its thread list has not answered, so th-1 is still the active thread.
    h.record.workspaceId = 'ws-2';
    // stage-rows brings a pipeline record; clean-close ends detached, which the billing watch takes over.
    await submit('#run:stage-rows');
    await submit('#run:clean-close');
    expect([bodyOf(0).thread_id, bodyOf(1).thread_id]).toEqual(['th-1', 'th-1']);
    expect(applied).not.toHaveBeenCalled();
    expect(watch).toHaveBeenCalledWith(expect.objectContaining({ threadId: 'th-1', workspaceId: 'ws-1' }));
  });

  it('such a run that goes on once the other book\'s thread shows is cached under its own book', async () => {
    h = installRunHarness();
    configureSessionStore({ getUsername: () => 'writer' });
    resetMessagePersistenceForTests();
    startMessagePersistence();
    try {
      useChatStore.setState({ messages: earlier, messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' } });
      h.record.workspaceId = 'ws-2';
      const run = chat().submit('#run:held-stage');
      await vi.advanceTimersByTimeAsync(100);
      // The other book's thread list answers: the page keeps the shown list under th-1 and shows th-9.
      chat().threadMessages['th-1'] = chat().messages;
      h.record.threadId = 'th-9';
      useChatStore.setState({ messages: other, messagesOwner: { workspaceId: 'ws-2', threadId: 'th-9' } });
      h.stream.release();
      await vi.advanceTimersByTimeAsync(120_000);
      await run;
      const keys = h.stream.host.calls.filter((c) => c.cmd === 'plugin:store|set' && String(c.args.key).startsWith('msg:')).map((c) => String(c.args.key));
      expect(keys).toContain('msg:ws-1:th-1');
      expect(keys.filter((k) => k.endsWith(':th-1'))).toEqual(keys.filter((k) => k === 'msg:ws-1:th-1'));
    } finally {
      resetMessagePersistenceForTests();
    }
  });
});

describe('the account ends while a run streams', () => {
  it('a send still waiting on its thread\'s history read leaves the next account\'s composer free', async () => {
    h = installRunHarness();
    const gate = deferred<FakeAnswer>();
    h.stream.host.route('GET', '/api/threads/th-1/conversation', () => gate.promise);
    void chat().loadThreadMessages('th-1');
    const run = chat().submit('第二章');
    await vi.advanceTimersByTimeAsync(0);
    expect(chat().sending).toBe(true);
    announceAccountEnded();
    expect(chat().sending).toBe(false);
    // The next account sends while the old read is still out; the old send's end leaves its busy flag alone.
    h.record.threadId = '';
    const budget = deferred<number>();
    useBillingStore.setState({ submissionBudget: () => budget.promise });
    const next = chat().submit('新账号');
    await vi.advanceTimersByTimeAsync(0);
    gate.resolve(json(502, { detail: 'Bad Gateway' }));
    await vi.advanceTimersByTimeAsync(100);
    expect(chat().sending).toBe(true);
    budget.resolve(5);
    h.stream.script('stage-rows');
    await h.settle(() => Promise.all([run, next]).then(() => undefined));
    expect(h.stream.streams.map((s) => (s.request.body as { prompt: string }).prompt)).toEqual(['新账号']);
    expect(chat().sending).toBe(false);
  });

  it('the run ends silently, its stream released, and leaves nothing of its thread for the next account', async () => {
    h = installRunHarness();
    const watch = vi.spyOn(billingWatch, 'watchBillingOperation').mockImplementation(() => undefined);
    h.stream.script('stage-rows', { hold_after: 'text-delta' });
    const run = chat().submit('写吧');
    await vi.advanceTimersByTimeAsync(100);
    expect(h.stream.streams[0].held).toBe(true);
    chat().threadMessages['th-1'] = chat().messages;
    announceAccountEnded();
    h.stream.release();
    await vi.advanceTimersByTimeAsync(120_000);
    await expect(run).resolves.toBeUndefined();
    expect(openStreamReaders.size).toBe(0);
    expect(h.toasts()).toEqual([]);
    expect(watch).not.toHaveBeenCalled();
    expect(chat().threadMessages).toEqual({});
    expect(chat()).toMatchObject({ loading: false, prompt: '', messagesOwner: { workspaceId: '', threadId: '' } });
    expect(chat().messages).toHaveLength(1);
    expect(chat().messages[0].content).not.toContain('故事');
  });
});
