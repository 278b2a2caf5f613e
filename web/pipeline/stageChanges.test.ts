import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage } from '../engine/messages';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost, type FakeRequest } from '../core/testing/serviceHost';
import type { PipelineState, Thread } from '../core/types';
import type { PendingTransition, StageBinding } from './useStageSessionStore';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn() }));
vi.mock('sonner', () => ({ toast }));
const saved = vi.hoisted(() => [] as string[]);
vi.mock('../core/sessionStore', async (original) => ({
  ...(await original<object>()),
  saveStageBinding: async (_workspaceId: string, threadId: string) => {
    saved.push(threadId);
  },
  loadStageBindings: async () => ({}),
}));

let host: FakeHost;
let store: typeof import('./useStageSessionStore')['useStageSessionStore'];
let content: typeof import('./useContentStore')['useContentStore'];
let workspace: typeof import('../core/useWorkspaceStore')['useWorkspaceStore'];
let chat: typeof import('../engine/useChatStore')['useChatStore'];
let readyEdgeMemory: Map<string, boolean>;

const s = () => store.getState();
const five = (phase: string, ready = false, next = 'volume'): PipelineState => ({ kind: 'five', phase, next_unit: '', awaiting: {}, ready: { ready, next } });
const thread = (id: string, name = id): Thread => ({
  thread_id: id,
  session_name: name,
  workspace_id: 'w1',
  workspace_path: '/w',
  created_at: '2026-05-01T00:00:00.000Z',
  updated_at: '2026-05-01T00:00:00.000Z',
});
const binding = (stage: string): StageBinding => ({ stage, boundAt: '2026-05-01T00:00:00.000Z' });
const calls = () => host.requests.map((r) => `${r.method} ${r.path}`);
const ids = () => workspace.getState().threads.map((t) => t.thread_id);
const active = () => workspace.getState().activeThreadId;

/** The service's stage calls; POST /api/threads answers a new thread named as asked. */
function serve(stageAnswer: FakeAnswer | ((r: FakeRequest) => FakeAnswer | Promise<FakeAnswer>) = json(200, five('volume'))) {
  host.route('PUT', '/api/workspaces/w1/writing/stage', stageAnswer);
  host.route('POST', '/api/workspaces/w1/writing/stage/advance', json(200, five('outline')));
  host.route('POST', '/api/threads', (r) => json(200, thread('new', (r.body as { session_name: string }).session_name)));
}

beforeEach(async () => {
  vi.resetModules();
  toast.error.mockReset();
  saved.length = 0;
  host = installFakeHost();
  ({ useStageSessionStore: store } = await import('./useStageSessionStore'));
  ({ useContentStore: content } = await import('./useContentStore'));
  ({ useWorkspaceStore: workspace } = await import('../core/useWorkspaceStore'));
  ({ useChatStore: chat } = await import('../engine/useChatStore'));
  ({ readyEdgeMemory } = await import('./readyEdge'));
  const { setExecutionDeps } = await import('../engine/executionDeps');
  setExecutionDeps({
    getActiveThreadId: () => workspace.getState().activeThreadId,
    getActiveWorkspaceId: () => workspace.getState().activeWorkspaceId,
    setActiveThreadId: (id: string) => workspace.setState({ activeThreadId: id }),
  } as unknown as Parameters<typeof setExecutionDeps>[0]);
  workspace.setState({ activeWorkspaceId: 'w1', activeThreadId: 'old', threads: [thread('old'), thread('other')] });
  content.setState({ outlineWorkspaceId: 'w1', outlinePipeline: five('chapter') });
});
afterEach(() => host.uninstall());

/** Leaves the book when the named call is answered. */
function switchBookOn(method: string, path: string, answer: FakeAnswer) {
  host.route(method, path, () => {
    workspace.setState({ activeWorkspaceId: 'w2' });
    return answer;
  });
}

describe('confirmTransition', () => {
  const back: PendingTransition = { fromStage: 'chapter', toStage: 'volume', sourceStage: 'chapter' };

  it.each([
    ['nothing pending answers true', () => store.setState({ pendingTransition: null }), true],
    ['a stage change under way', () => store.setState({ pendingTransition: back, transitioning: true }), false],
    ['a run in progress', () => (store.setState({ pendingTransition: back }), chat.setState({ loading: true })), false],
    ['no active book', () => (store.setState({ pendingTransition: back }), workspace.setState({ activeWorkspaceId: '' })), false],
  ])('guard: %s, no call', async (_name, arrange, result) => {
    serve();
    arrange();
    expect(await s().confirmTransition()).toBe(result);
    expect(host.requests).toEqual([]);
  });

  it('sets the stage, opens the stage thread with its source, files the thread left and shows the new one first', async () => {
    serve(json(200, five('volume', true)));
    readyEdgeMemory.set('w1', false);
    store.setState({ pendingTransition: back });
    expect(await s().confirmTransition()).toBe(true);
    expect(calls()).toEqual(['PUT /api/workspaces/w1/writing/stage', 'POST /api/threads']);
    expect(host.requests[0].body).toEqual({ stage: 'volume' });
    expect(host.requests[1].body).toEqual({ workspace_id: 'w1', session_name: '卷纲对话' });
    expect(ids()).toEqual(['new', 'old', 'other']);
    expect(active()).toBe('new');
    expect(s().threadStageMeta.new).toMatchObject({ stage: 'volume', sourceStage: 'chapter' });
    expect(s().threadStageMeta.old).toMatchObject({ stage: 'chapter' });
    expect(s().pendingTransition).toBeNull();
    expect(s().transitioning).toBe(false);
    expect(content.getState().outlinePipeline).toEqual(five('volume', true));
    // A ready state the user caused is remembered, so it never notifies.
    expect(readyEdgeMemory.get('w1')).toBe(true);
  });

  it('binds the thread left only to a stage', async () => {
    serve();
    store.setState({ pendingTransition: { fromStage: '', toStage: 'outline' } });
    expect(await s().confirmTransition()).toBe(true);
    expect(s().threadStageMeta.old).toBeUndefined();
  });

  it('a non-error rejection shows the fixed text and keeps the offer', async () => {
    serve();
    store.setState({ pendingTransition: back });
    host.failNext('http_request', 'error sending request');
    expect(await s().confirmTransition()).toBe(false);
    expect(toast.error).toHaveBeenCalledWith('无法开启新阶段对话。');
    expect(s().pendingTransition).toEqual(back);
    expect(s().transitioning).toBe(false);
  });

  it('a failing thread creation after the stage call keeps the stored pipeline', async () => {
    serve();
    host.route('POST', '/api/threads', json(500, { detail: '会话创建失败' }));
    store.setState({ pendingTransition: back });
    expect(await s().confirmTransition()).toBe(false);
    expect(toast.error).toHaveBeenCalledWith('会话创建失败');
    expect(content.getState().outlinePipeline).toEqual(five('volume'));
    expect(active()).toBe('old');
  });

  it.each([
    ['the stage call', 'PUT', '/api/workspaces/w1/writing/stage', json(200, five('volume'))],
    ['the thread creation', 'POST', '/api/threads', json(200, thread('new'))],
  ])('a book switch during %s changes no list, thread or offer', async (_name, method, path, answer) => {
    serve();
    switchBookOn(method, path, answer);
    store.setState({ pendingTransition: back });
    expect(await s().confirmTransition()).toBe(false);
    expect(ids()).toEqual(['old', 'other']);
    expect(active()).toBe('old');
    expect(s().pendingTransition).toEqual(back);
  });

  it('a run that started during the calls keeps the thread shown; the new one is listed', async () => {
    serve(() => {
      chat.setState({ loading: true });
      return json(200, five('volume'));
    });
    store.setState({ pendingTransition: back });
    expect(await s().confirmTransition()).toBe(false);
    expect(ids()).toEqual(['new', 'old', 'other']);
    expect(active()).toBe('old');
    expect(s().threadStageMeta.new.stage).toBe('volume');
  });
});

describe('jumpToStage', () => {
  it.each([
    ['no active book', () => workspace.setState({ activeWorkspaceId: '' })],
    ['a run in progress', () => chat.setState({ loading: true })],
    ['a stage change under way', () => store.setState({ transitioning: true })],
    ['already there, unbound', () => undefined],
    ['already there, bound to it', () => store.setState({ threadStageMeta: { old: binding('chapter') } })],
  ])('guard: %s, no call', async (_name, arrange) => {
    serve();
    arrange();
    await s().jumpToStage('chapter');
    expect(host.requests).toEqual([]);
  });

  it('from a thread bound elsewhere: sets the stage, opens its thread, clears offer and history', async () => {
    serve();
    store.setState({
      threadStageMeta: { old: binding('text') },
      pendingTransition: { fromStage: 'text', toStage: 'chapter' },
      historyView: { stage: 'theme', threadId: null },
    });
    await s().jumpToStage('chapter');
    expect(calls()).toEqual(['PUT /api/workspaces/w1/writing/stage', 'POST /api/threads']);
    expect(host.requests[1].body).toMatchObject({ session_name: '章纲对话' });
    expect(active()).toBe('new');
    expect(s().threadStageMeta.new.stage).toBe('chapter');
    expect(s()).toMatchObject({ pendingTransition: null, historyView: null, transitioning: false });
  });

  it('an unbound thread is filed under the current phase first', async () => {
    serve();
    await s().jumpToStage('volume');
    expect(s().threadStageMeta.old.stage).toBe('chapter');
    expect(s().threadStageMeta.new.stage).toBe('volume');
  });

  it('a non-error rejection shows the fixed text', async () => {
    serve();
    host.failNext('http_request', 'error sending request');
    await s().jumpToStage('volume');
    expect(toast.error).toHaveBeenCalledWith('无法切换阶段。');
    expect(active()).toBe('old');
  });

  it.each([
    ['the stage call', 'PUT', '/api/workspaces/w1/writing/stage', json(200, five('volume')), ['PUT /api/workspaces/w1/writing/stage']],
    ['the thread creation', 'POST', '/api/threads', json(200, thread('new')), ['PUT /api/workspaces/w1/writing/stage', 'POST /api/threads']],
  ])('a book switch during %s changes no list or thread', async (_name, method, path, answer, made) => {
    serve();
    switchBookOn(method, path, answer);
    await s().jumpToStage('volume');
    expect(calls()).toEqual(made);
    expect(ids()).toEqual(['old', 'other']);
    expect(active()).toBe('old');
  });
});

describe('restartThread', () => {
  it('opens a thread of the bound stage without a stage call, clears the history and leaves the offer', async () => {
    serve();
    const offer = { fromStage: 'outline', toStage: 'volume' };
    store.setState({ threadStageMeta: { old: binding('outline') }, historyView: { stage: 'theme', threadId: 'x' }, pendingTransition: offer });
    await s().restartThread();
    expect(calls()).toEqual(['POST /api/threads']);
    expect(host.requests[0].body).toMatchObject({ session_name: '总纲对话' });
    expect(active()).toBe('new');
    expect(s().threadStageMeta.new.stage).toBe('outline');
    expect(s().historyView).toBeNull();
    expect(s().pendingTransition).toEqual(offer);
  });

  it.each([
    ['five-stage: the phase', five('volume'), '卷纲对话', 'volume'],
    ['legacy: "创作对话", unbound', { kind: 'legacy', phase: 'legacy' }, '创作对话', undefined],
    ['no pipeline: "创作对话", unbound', null, '创作对话', undefined],
  ])('an unbound thread in a %s book', async (_name, pipeline, name, stage) => {
    serve();
    content.setState({ outlinePipeline: pipeline as PipelineState | null });
    await s().restartThread();
    expect(host.requests[0].body).toMatchObject({ session_name: name });
    expect(s().threadStageMeta.new?.stage).toBe(stage);
  });

  it.each([
    ['a run in progress', () => chat.setState({ loading: true })],
    ['a stage change under way', () => store.setState({ transitioning: true })],
  ])('guard: %s', async (_name, arrange) => {
    serve();
    arrange();
    await s().restartThread();
    expect(host.requests).toEqual([]);
  });

  it('a non-error rejection shows the fixed text', async () => {
    serve();
    host.failNext('http_request', 'error sending request');
    await s().restartThread();
    expect(toast.error).toHaveBeenCalledWith('无法重新开始。');
  });

  it('a book switch during the creation changes no list or thread', async () => {
    switchBookOn('POST', '/api/threads', json(200, thread('new')));
    await s().restartThread();
    expect(ids()).toEqual(['old', 'other']);
    expect(active()).toBe('old');
  });
});

describe('a stage change while the history of the thread left is read', () => {
  const history = [
    { role: 'user', id: 'u-0', content: '第一章' },
    { role: 'assistant', content: '写好了第一章', status: 'completed' },
  ];

  it.each([
    ['restartThread', () => s().restartThread()],
    ['jumpToStage', () => s().jumpToStage('volume')],
  ])('%s keeps no empty list for it: opened again, the thread reads and shows its history', async (_name, change) => {
    serve();
    const held = deferred<FakeAnswer>();
    let reads = 0;
    host.route('GET', '/api/threads/old/conversation', () => (++reads === 1 ? held.promise : json(200, history)));
    const opening = chat.getState().loadThreadMessages('old');
    await vi.waitFor(() => expect(reads).toBe(1));
    await change();
    expect(active()).toBe('new');

    workspace.setState({ activeThreadId: 'old' });
    await chat.getState().loadThreadMessages('old');
    expect(reads).toBe(2);
    expect(chat.getState().messages.map((m) => m.content)).toEqual(['第一章', '写好了第一章']);
    held.resolve(json(200, history));
    await opening;
  });
});

// The account ends while the new thread is being created (signed out; the same user may be back in the same book):
// neither the new thread nor the one left is bound in what the store now holds, nor in the next account's file.
/** The stage changes that open a new thread, each from where it starts. */
const changesOpeningAThread: Array<[string, () => Promise<unknown>]> = [
  ['confirmTransition', () => {
    store.setState({ pendingTransition: { fromStage: 'outline', toStage: 'volume' } });
    return s().confirmTransition();
  }],
  ['jumpToStage', () => s().jumpToStage('volume')],
  ['restartThread', () => s().restartThread()],
  ['confirmStageReviewAdvance', () => {
    store.setState({ threadStageMeta: { old: binding('chapter') } });
    return s().confirmStageReviewAdvance('w1', 'tr-1');
  }],
];

describe('a thread created for an account that has ended since', () => {
  it.each(changesOpeningAThread)('%s binds nothing', async (_name, act) => {
    serve();
    const { announceAccountEnded } = await import('../core/accountEvents');
    let savedBefore = -1;
    host.route('POST', '/api/threads', () => {
      announceAccountEnded();
      savedBefore = saved.length;
      return json(200, thread('new', '卷纲对话'));
    });
    await act();
    expect(s().threadStageMeta).toEqual({});
    expect(saved.slice(savedBefore)).toEqual([]);
  });
});

describe('a stage thread the writer deleted before its creation answered', () => {
  // The book's list can name the new thread before its creation answers; deleted from there, it is neither listed,
  // bound nor shown when the answer comes.
  it.each(changesOpeningAThread)('%s leaves it gone', async (_name, act) => {
    serve();
    host.route('DELETE', '/api/threads/new', json(200, { ok: true }));
    host.route('POST', '/api/threads', async () => {
      workspace.setState({ threads: [thread('new'), ...workspace.getState().threads] });
      await workspace.getState().handleDeleteThread('new');
      return json(200, thread('new', '卷纲对话'));
    });
    await act();
    expect(ids()).not.toContain('new');
    expect(active()).toBe('old');
    expect(chat.getState().messagesOwner.threadId).not.toBe('new');
    expect(s().threadStageMeta.new).toBeUndefined();
    expect(saved).not.toContain('new');
    expect(s().transitioning).toBe(false);
  });
});

describe('a stage change refused after its account ended', () => {
  // The service's refusal names the book of the account that ended: the next account's pages say nothing of it.
  it.each([
    ['confirmTransition', 'PUT', '/api/workspaces/w1/writing/stage', () => {
      store.setState({ pendingTransition: { fromStage: 'outline', toStage: 'volume' } });
      return s().confirmTransition();
    }],
    ['jumpToStage', 'PUT', '/api/workspaces/w1/writing/stage', () => s().jumpToStage('volume')],
    ['restartThread', 'POST', '/api/threads', () => s().restartThread()],
    ['confirmStageReviewAdvance', 'POST', '/api/workspaces/w1/writing/stage/advance', () => s().confirmStageReviewAdvance('w1', 'tr-1')],
    ['toggleStageMode', 'PUT', '/api/workspaces/w1/writing/mode', () => s().toggleStageMode('w1', 'outline')],
  ])('%s shows no toast', async (_name, method, path, act) => {
    serve();
    const { announceAccountEnded } = await import('../core/accountEvents');
    host.route(method, path, () => {
      announceAccountEnded();
      return json(404, { detail: 'Not Found: w1' });
    });
    await act();
    expect(calls()).toContain(`${method} ${path}`);
    expect(toast.error).not.toHaveBeenCalled();
    expect(s().transitioning).toBe(false);
  });
});

describe('a stage change still out at its account\'s end', () => {
  // Its busy flag is its account's: the next account's cards, retries and stage changes are free at once, and the
  // late answer frees nothing of the next account's own change.
  it.each([
    ['jumpToStage', 'PUT', '/api/workspaces/w1/writing/stage', () => s().jumpToStage('volume')],
    ['restartThread', 'POST', '/api/threads', () => s().restartThread()],
    ['confirmStageReviewAdvance', 'POST', '/api/workspaces/w1/writing/stage/advance', () => s().confirmStageReviewAdvance('w1', 'tr-1')],
  ])('%s leaves the next account free', async (_name, method, path, act) => {
    serve();
    const { announceAccountEnded } = await import('../core/accountEvents');
    const answers = [deferred<FakeAnswer>(), deferred<FakeAnswer>()];
    let asked = 0;
    host.route(method, path, () => answers[asked++].promise);
    const first = act();
    await vi.waitFor(() => expect(asked).toBe(1));
    expect(s().transitioning).toBe(true);
    announceAccountEnded();
    expect(s().transitioning).toBe(false);
    const second = act();
    await vi.waitFor(() => expect(asked).toBe(2));
    answers[0].resolve(json(500, { detail: 'late' }));
    await first;
    expect(s().transitioning).toBe(true);
    answers[1].resolve(json(500, { detail: 'refused' }));
    await second;
    expect(s().transitioning).toBe(false);
  });
});

describe('confirmStageReviewAdvance', () => {
  const review = (traceId: string, reviewId: string, kind: 'stage' | 'batch' = 'stage'): ChatMessage => ({
    role: 'assistant',
    content: '题材阶段已完成，是否进入总纲？',
    traceId,
    awaitingInput: { kind: 'review', question: '进入总纲？', options: null, multi_select: false, review_kind: kind, review_id: reviewId, askedAt: '' },
  });

  beforeEach(() => {
    content.setState({ outlinePipeline: five('theme') });
    chat.setState({ messages: [review('tr-1', 'rv-1'), review('tr-1', 'rv-2'), review('tr-2', 'rv-1'), review('tr-1', 'rv-1', 'batch')] });
  });

  it.each([
    ['a stage change under way', () => store.setState({ transitioning: true })],
    ['a run in progress', () => chat.setState({ loading: true })],
    ['another book', () => workspace.setState({ activeWorkspaceId: 'w2' })],
    ['no thread', () => workspace.setState({ activeThreadId: '' })],
  ])('guard: %s answers false with no call', async (_name, arrange) => {
    serve();
    arrange();
    expect(await s().confirmStageReviewAdvance('w1', 'tr-1', 'rv-1')).toBe(false);
    expect(host.requests).toEqual([]);
  });

  it('a new phase: advance, the next stage\'s thread, the review marked answered, everything cleared', async () => {
    serve();
    store.setState({ lastBatchUsage: { chapters: 3, totalTokens: 9 }, historyView: { stage: 'theme', threadId: null } });
    expect(await s().confirmStageReviewAdvance('w1', 'tr-1', 'rv-1')).toBe(true);
    expect(calls()).toEqual(['POST /api/workspaces/w1/writing/stage/advance', 'POST /api/threads']);
    expect(host.requests[0].body).toEqual({ trace_id: 'tr-1', review_id: 'rv-1' });
    expect(host.requests[1].body).toMatchObject({ session_name: '总纲对话' });
    expect(s().threadStageMeta.old.stage).toBe('theme');
    expect(s().threadStageMeta.new.stage).toBe('outline');
    expect(active()).toBe('new');
    expect(ids()[0]).toBe('new');
    expect(s()).toMatchObject({ pendingTransition: null, historyView: null, lastBatchUsage: null });
    const left = chat.getState().threadMessages.old;
    expect(left.map((m) => m.status === 'answered')).toEqual([true, false, false, false]);
  });

  it('the same phase answers true without a thread', async () => {
    serve();
    host.route('POST', '/api/workspaces/w1/writing/stage/advance', json(200, five('theme')));
    expect(await s().confirmStageReviewAdvance('w1', 'tr-1')).toBe(true);
    expect(calls()).toEqual(['POST /api/workspaces/w1/writing/stage/advance']);
    expect(active()).toBe('old');
  });

  it.each([
    ['a legacy answer', { kind: 'legacy', phase: 'legacy' }],
    ['a phase outside the five', { kind: 'five', phase: 'image' }],
  ])('%s: "未收到有效的目标阶段，请重试。"', async (_name, answer) => {
    serve();
    host.route('POST', '/api/workspaces/w1/writing/stage/advance', json(200, answer));
    expect(await s().confirmStageReviewAdvance('w1', 'tr-1')).toBe(false);
    expect(toast.error).toHaveBeenCalledWith('未收到有效的目标阶段，请重试。');
    expect(calls()).not.toContain('POST /api/threads');
  });

  it('a non-error rejection shows the fixed text', async () => {
    serve();
    host.failNext('http_request', 'error sending request');
    expect(await s().confirmStageReviewAdvance('w1', 'tr-1')).toBe(false);
    expect(toast.error).toHaveBeenCalledWith('段间推进失败，请重试。');
  });

  it('a book switch during the advance answers false and changes nothing shown', async () => {
    serve();
    switchBookOn('POST', '/api/workspaces/w1/writing/stage/advance', json(200, five('outline')));
    expect(await s().confirmStageReviewAdvance('w1', 'tr-1')).toBe(false);
    expect(calls()).toEqual(['POST /api/workspaces/w1/writing/stage/advance']);
    expect(content.getState().outlinePipeline).toEqual(five('theme'));
    expect(ids()).toEqual(['old', 'other']);
  });
});

describe('writing modes', () => {
  it('hydrateModes takes the answer, with defaults; a failure leaves no modes', async () => {
    host.route('GET', '/api/workspaces/w1/writing/mode', json(200, { stage_modes: { outline: 'auto' } }));
    store.setState({ batchSize: 9, autoEligibleStages: ['x'] });
    await s().hydrateModes('w1');
    expect(s()).toMatchObject({ stageModes: { outline: 'auto' }, autoEligibleStages: [], batchSize: 5 });
    host.route('GET', '/api/workspaces/w1/writing/mode', json(500, { detail: '坏了' }));
    await s().hydrateModes('w1');
    expect(s().stageModes).toBeNull();
    expect(toast.error).not.toHaveBeenCalled();
  });

  it.each([
    ['text', 'auto', 3],
    ['outline', 'interactive', 7],
  ])('toggling %s sends the flipped mode; only the text stage takes the batch size', async (stage, current, batchSize) => {
    host.route('PUT', '/api/workspaces/w1/writing/mode', (r) =>
      json(200, { stage_modes: { [stage]: (r.body as { mode: string }).mode }, auto_eligible: ['outline', 'text'], batch_size: 3 }),
    );
    store.setState({ stageModes: { [stage]: current }, batchSize: 7 });
    await s().toggleStageMode('w1', stage);
    expect(host.requests[0].body).toEqual({ stage, mode: current === 'auto' ? 'interactive' : 'auto' });
    expect(s().stageModes?.[stage]).toBe(current === 'auto' ? 'interactive' : 'auto');
    expect(s().autoEligibleStages).toEqual(['outline', 'text']);
    expect(s().batchSize).toBe(batchSize);
  });

  it('a failed toggle shows its text and keeps the modes', async () => {
    host.failNext('http_request', 'error sending request');
    store.setState({ stageModes: { outline: 'auto' } });
    await s().toggleStageMode('w1', 'outline');
    expect(toast.error).toHaveBeenCalledWith('模式切换失败，请重试。');
    expect(s().stageModes).toEqual({ outline: 'auto' });
  });

  it('a mode read asked before a toggle answered does not bring the old mode back', async () => {
    const gate = deferred<void>();
    host.route('GET', '/api/workspaces/w1/writing/mode', async () => {
      await gate.promise;
      return json(200, { stage_modes: { text: 'interactive' }, auto_eligible: ['text'], batch_size: 5 });
    });
    host.route('PUT', '/api/workspaces/w1/writing/mode', json(200, { stage_modes: { text: 'auto' }, auto_eligible: ['text'], batch_size: 5 }));
    store.setState({ stageModes: { text: 'interactive' } });
    const hydrating = s().hydrateModes('w1');
    await s().toggleStageMode('w1', 'text');
    gate.resolve();
    await hydrating;
    expect(s().stageModes).toEqual({ text: 'auto' });
    // A read asked after the toggle answered is newer, and is taken.
    host.route('GET', '/api/workspaces/w1/writing/mode', json(200, { stage_modes: { text: 'interactive' }, auto_eligible: ['text'] }));
    await s().hydrateModes('w1');
    expect(s().stageModes).toEqual({ text: 'interactive' });
  });

  it('answers for a book left meanwhile are dropped', async () => {
    const gate = deferred<void>();
    host.route('GET', '/api/workspaces/w1/writing/mode', async () => {
      await gate.promise;
      return json(200, { stage_modes: { outline: 'auto' }, auto_eligible: ['outline'], batch_size: 9 });
    });
    host.route('PUT', '/api/workspaces/w1/writing/mode', () => {
      workspace.setState({ activeWorkspaceId: 'w2' });
      return json(200, { stage_modes: { text: 'auto' }, batch_size: 9 });
    });
    const hydrating = s().hydrateModes('w1');
    await s().toggleStageMode('w1', 'text');
    gate.resolve();
    await hydrating;
    expect(s()).toMatchObject({ stageModes: null, autoEligibleStages: [], batchSize: 5 });
  });
});
