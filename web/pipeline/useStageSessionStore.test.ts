import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';
import type { PipelineState, Thread } from '../core/types';
import type { StageBinding } from './useStageSessionStore';

// The per-user store file is mocked here: its own tests cover it.
const sessions = vi.hoisted(() => ({
  saved: [] as Array<[string, string, unknown]>,
  stored: {} as Record<string, Record<string, unknown>>,
}));
vi.mock('../core/sessionStore', async (original) => ({
  ...(await original<object>()),
  saveStageBinding: async (workspaceId: string, threadId: string, binding: unknown) => {
    sessions.saved.push([workspaceId, threadId, binding]);
  },
  loadStageBindings: async (workspaceId: string) => sessions.stored[workspaceId] ?? {},
}));

type Modules = {
  store: typeof import('./useStageSessionStore');
  content: typeof import('./useContentStore')['useContentStore'];
  workspace: typeof import('../core/useWorkspaceStore')['useWorkspaceStore'];
  chat: typeof import('../engine/useChatStore')['useChatStore'];
  readyEdge: typeof import('./readyEdge');
};
let host: FakeHost;
let m: Modules;
const state = () => m.store.useStageSessionStore.getState();
const five = (phase: string, ready?: boolean, next = 'volume'): PipelineState => ({
  kind: 'five',
  phase,
  next_unit: '',
  ready: ready === undefined ? undefined : { ready, next },
});
const bind = (_thread: string, stage: string): StageBinding => ({ stage, boundAt: '2026-05-01T00:00:00.000Z' });
const thread = (id: string, createdAt: string): Thread => ({
  thread_id: id,
  session_name: id,
  workspace_id: 'w1',
  workspace_path: '/w',
  created_at: createdAt,
  updated_at: createdAt,
});

beforeEach(async () => {
  vi.resetModules();
  host = installFakeHost();
  sessions.saved = [];
  sessions.stored = {};
  m = {
    store: await import('./useStageSessionStore'),
    content: (await import('./useContentStore')).useContentStore,
    workspace: (await import('../core/useWorkspaceStore')).useWorkspaceStore,
    chat: (await import('../engine/useChatStore')).useChatStore,
    readyEdge: await import('./readyEdge'),
  };
  m.workspace.setState({ activeWorkspaceId: 'w1', activeThreadId: 't1', threads: [] });
  // The content store holds the open book's content, as after its load.
  m.content.setState({ outlineWorkspaceId: 'w1' });
});
afterEach(() => host.uninstall());

describe('syncWithPipeline', () => {
  const offer = (fromStage: string, toStage: string, sourceStage?: string) => ({ fromStage, toStage, ...(sourceStage ? { sourceStage } : {}) });
  const before = offer('theme', 'outline');
  it.each([
    // binding, pipeline, loading, expected pending (before: an offer made earlier)
    ['bound to the phase, ready with next', 'outline', five('outline', true), false, offer('outline', 'volume')],
    ['bound to the phase, not ready: cleared', 'outline', five('outline', false), false, null],
    ['bound to the phase, not ready, during a run: cleared', 'outline', five('outline', false), true, null],
    ['bound to the phase, ready during a run', 'outline', five('outline', true), true, offer('outline', 'volume')],
    ['bound to the phase, ready without next', 'outline', five('outline', true, ''), false, null],
    ['bound to a later stage: going back', 'chapter', five('volume'), false, offer('chapter', 'volume', 'chapter')],
    ['bound to an earlier stage', 'outline', five('volume'), false, offer('outline', 'volume')],
    ['bound elsewhere during a run: unchanged', 'chapter', five('volume'), true, before],
    ['bound to an earlier stage during a run: unchanged', 'outline', five('volume'), true, before],
    ['a phase outside the five counts as earliest', 'theme', five('image'), false, offer('theme', 'image', 'theme')],
    ['unbound, phase volume', undefined, five('volume'), false, offer('outline', 'volume')],
    ['unbound, phase theme: unchanged', undefined, five('theme'), false, before],
    ['unbound, a phase outside the five', undefined, five('image'), false, offer('theme', 'image')],
    ['a legacy pipeline clears', 'outline', { kind: 'legacy', phase: 'legacy' }, false, null],
    ['no pipeline clears', 'outline', null, false, null],
  ])('%s', (_name, stage, pipeline, loading, expected) => {
    m.store.useStageSessionStore.setState({ pendingTransition: before, threadStageMeta: stage ? { t1: bind('t1', stage) } : {} });
    m.chat.setState({ loading });
    state().syncWithPipeline(pipeline as PipelineState | null);
    expect(state().pendingTransition).toEqual(expected);
  });

  it('without an active thread only checks the edge and remediates', () => {
    m.workspace.setState({ activeThreadId: '' });
    m.store.useStageSessionStore.setState({ pendingTransition: before });
    state().syncWithPipeline(five('outline', true));
    expect(state().pendingTransition).toEqual(before);
    expect(m.readyEdge.readyEdgeMemory.get('w1')).toBe(true);
  });

  // The drawing in which another book became active still hands the book left's pipeline.
  it.each([
    ['another book', 'w9'],
    ['no book (cleared for the next one)', ''],
  ])('while the content store holds %s, no ready edge is judged or recorded for the open book', async (_name, holder) => {
    m.readyEdge.readyEdgeMemory.set('w1', false);
    m.content.setState({ outlineWorkspaceId: holder });
    state().syncWithPipeline(five('outline', true));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(m.readyEdge.readyEdgeMemory.get('w1')).toBe(false);
    expect(host.commands.filter((c) => c.startsWith('plugin:notification|'))).toEqual([]);
  });

  it('a legacy pipeline neither checks the ready edge nor remediates', () => {
    m.workspace.setState({ threads: [thread('a', '2026-05-01T00:00:00Z'), thread('b', '2026-05-02T00:00:00Z')] });
    m.store.useStageSessionStore.setState({ threadStageMeta: { b: bind('b', 'outline') } });
    state().syncWithPipeline({ kind: 'legacy', phase: 'legacy', ready: { ready: true, next: 'volume' } });
    expect(m.readyEdge.readyEdgeMemory.has('w1')).toBe(false);
    expect(state().threadStageMeta.a).toBeUndefined();
  });
});

describe('remediateUnboundThreads', () => {
  it('binds only the unbound threads older than the oldest bound one to the theme stage', () => {
    m.workspace.setState({
      threads: [thread('A', '2026-05-01T08:00:00Z'), thread('B', '2026-05-02T08:00:00Z'), thread('C', '2026-05-03T08:00:00Z'), thread('D', 'not a time')],
    });
    m.store.useStageSessionStore.setState({ threadStageMeta: { B: bind('B', 'outline') } });
    state().remediateUnboundThreads(five('outline'));
    expect(state().threadStageMeta.A).toEqual({ stage: 'theme', boundAt: '2026-05-01T08:00:00Z' });
    expect(state().threadStageMeta.C).toBeUndefined();
    expect(state().threadStageMeta.D).toBeUndefined();
    expect(sessions.saved).toEqual([['w1', 'A', { stage: 'theme', boundAt: '2026-05-01T08:00:00Z' }]]);
  });

  it('binds nothing while no thread is bound', () => {
    m.workspace.setState({ threads: [thread('A', '2026-05-01T08:00:00Z')] });
    state().remediateUnboundThreads(five('outline'));
    expect(state().threadStageMeta).toEqual({});
  });
});

describe('bindings', () => {
  it('stageThreadName names a stage\'s thread, and "创作对话" for none', () => {
    expect(m.store.stageThreadName('volume')).toBe('卷纲对话');
    expect(m.store.stageThreadName('image')).toBe('创作对话');
  });

  it('bindThreadStage keeps the binding in memory and saves it', () => {
    state().bindThreadStage('w1', 't9', 'volume', 'chapter');
    const binding = state().threadStageMeta.t9;
    expect(binding).toMatchObject({ stage: 'volume', sourceStage: 'chapter' });
    expect(new Date(binding.boundAt).toISOString()).toBe(binding.boundAt);
    expect(sessions.saved).toEqual([['w1', 't9', binding]]);
  });

  it('hydrate clears the views, forgets the ready state, merges stored bindings over memory and syncs', async () => {
    host.route('GET', '/api/workspaces/w1/writing/mode', json(200, { stage_modes: { text: 'auto' }, auto_eligible: ['text'], batch_size: 3 }));
    m.readyEdge.readyEdgeMemory.set('w1', false);
    m.store.useStageSessionStore.setState({
      historyView: { stage: 'theme', threadId: null },
      lastBatchUsage: { chapters: 3, totalTokens: 10 },
      threadStageMeta: { t1: bind('t1', 'theme'), other: bind('other', 'text') },
    });
    sessions.stored.w1 = { t1: bind('t1', 'outline') };
    m.content.setState({ outlinePipeline: five('outline', true) });
    await state().hydrateForWorkspace('w1');
    expect(state()).toMatchObject({ historyView: null, lastBatchUsage: null });
    expect(state().threadStageMeta).toEqual({ t1: bind('t1', 'outline'), other: bind('other', 'text') });
    // The sync after the merge offers the move; the first sighting of the ready book does not notify.
    expect(state().pendingTransition).toEqual({ fromStage: 'outline', toStage: 'volume' });
    expect(m.readyEdge.readyEdgeMemory.get('w1')).toBe(true);
    await vi.waitFor(() => expect(state().batchSize).toBe(3));
    // The book was not ready when last seen, but opening it forgets that: no stage-ready notification.
    expect(host.commands.filter((c) => c.startsWith('plugin:notification|'))).toEqual([]);
  });
  it("opening another book drops the previous book's auto-eligible stages at once", async () => {
    host.route('GET', '/api/workspaces/w2/writing/mode', json(500, { detail: '坏了' }));
    m.store.useStageSessionStore.setState({ stageModes: { text: 'auto' }, autoEligibleStages: ['text'] });
    m.workspace.setState({ activeWorkspaceId: 'w2' });
    const hydrating = state().hydrateForWorkspace('w2');
    expect(state()).toMatchObject({ stageModes: null, autoEligibleStages: [] });
    await hydrating;
    await vi.waitFor(() => expect(host.requests).toHaveLength(1));
    expect(state().autoEligibleStages).toEqual([]);
  });
});

describe('ensureThreadStageBinding', () => {
  it('binds to the store\'s pipeline when it is the thread\'s book', async () => {
    m.content.setState({ outlineWorkspaceId: 'w1', outlinePipeline: five('volume') });
    await state().ensureThreadStageBinding('w1', 'n1');
    expect(state().threadStageMeta.n1.stage).toBe('volume');
    expect(host.requests).toEqual([]);
  });

  it('reads the book\'s outline when the store holds another book\'s pipeline, and stores it only for the active book', async () => {
    m.content.setState({ outlineWorkspaceId: 'w2', outlinePipeline: five('text') });
    host.route('GET', '/api/workspaces/w1/outline', json(200, { kind: 'five', pipeline: five('theme'), files: [] }));
    await state().ensureThreadStageBinding('w1', 'n1');
    expect(state().threadStageMeta.n1.stage).toBe('theme');
    expect(m.content.getState().outlinePipeline).toEqual(five('theme'));

    m.workspace.setState({ activeWorkspaceId: 'w2' });
    m.content.setState({ outlineWorkspaceId: 'w2', outlinePipeline: five('text') });
    await state().ensureThreadStageBinding('w1', 'n2');
    expect(state().threadStageMeta.n2.stage).toBe('theme');
    expect(m.content.getState().outlinePipeline).toEqual(five('text'));
  });

  it.each([
    ['a record of the run or a stage change', () => m.content.getState().setOutlinePipeline(five('volume'))],
    ['a content read', () => m.content.getState().setOutline({ kind: 'five', pipeline: five('volume'), files: [] }, 'w1')],
  ])('a pipeline applied while the outline is read (%s) is newer: it stays, and the thread is bound to it', async (_name, apply) => {
    m.content.setState({ outlineWorkspaceId: 'w1', outlinePipeline: null });
    const read = deferred<FakeAnswer>();
    host.route('GET', '/api/workspaces/w1/outline', () => read.promise);
    const binding = state().ensureThreadStageBinding('w1', 'n1');
    await vi.waitFor(() => expect(host.requests).toHaveLength(1));
    apply();
    const epoch = m.content.getState().pipelineEpoch;
    read.resolve(json(200, { kind: 'five', pipeline: five('outline'), files: [] }));
    await binding;
    expect(m.content.getState()).toMatchObject({ outlinePipeline: five('volume'), pipelineEpoch: epoch });
    expect(state().threadStageMeta.n1.stage).toBe('volume');
  });

  // The thread was asked for (or its outline read) for an account that ended before the binding was made.
  it.each([
    ['before the call', 'store'],
    ['before the call', 'read'],
    ['during the outline read', 'read'],
  ])('an account ended %s binds nothing (pipeline from the %s)', async (when, source) => {
    const { announceAccountEnded, accountTurn } = await import('../core/accountEvents');
    m.content.setState(source === 'store' ? { outlineWorkspaceId: 'w1', outlinePipeline: five('volume') } : { outlineWorkspaceId: '', outlinePipeline: null });
    host.route('GET', '/api/workspaces/w1/outline', () => {
      if (when !== 'before the call') announceAccountEnded();
      return json(200, { kind: 'five', pipeline: five('theme'), files: [] });
    });
    const asked = accountTurn();
    if (when === 'before the call') announceAccountEnded();
    await state().ensureThreadStageBinding('w1', 'n1', asked);
    expect(state().threadStageMeta).toEqual({});
    expect(sessions.saved).toEqual([]);
    if (source === 'read') expect(m.content.getState().outlinePipeline).toBeNull();
  });

  it.each([
    ['a failing outline read', () => host.route('GET', '/api/workspaces/w1/outline', json(500, { detail: '坏了' }))],
    ['a legacy book', () => host.route('GET', '/api/workspaces/w1/outline', json(200, { kind: 'legacy', pipeline: { kind: 'legacy', phase: 'legacy' }, files: [] }))],
    ['a phase outside the five', () => host.route('GET', '/api/workspaces/w1/outline', json(200, { kind: 'five', pipeline: five('image'), files: [] }))],
  ])('leaves the thread unbound after %s, without failing', async (_name, arrange) => {
    arrange();
    await expect(state().ensureThreadStageBinding('w1', 'n1')).resolves.toBeUndefined();
    expect(state().threadStageMeta.n1).toBeUndefined();
  });
});
