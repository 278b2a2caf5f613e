import { create } from 'zustand';
import { accountTurn, registerAccountState } from '../core/accountEvents';
import { useChatStore } from '../engine/useChatStore';
import { fetchOutline } from '../core/api';
import { loadStageBindings, saveStageBinding, type StageBinding } from '../core/sessionStore';
import type { PipelineState } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { checkReadyEdge, readyEdgeMemory } from './readyEdge';
import { stageChangeActions } from './stageChanges';
import { stageIndexOf, stageLabel, writingStages } from './stages';
import { useContentStore } from './useContentStore';

export type { StageBinding };

/** Chapters per batch in the automatic text mode until the service says otherwise. */
export const DEFAULT_BATCH_SIZE = 5;

/** The stage change offered to the user. */
export interface PendingTransition {
  fromStage: string;
  toStage: string;
  sourceStage?: string;
}

export interface StageHistoryView {
  stage: string;
  threadId: string | null;
}

/** What the last batch of the text stage cost: the batch size when its review arrived and the run's tokens. */
export interface LastBatchUsage {
  chapters: number;
  totalTokens: number;
}

// In a five-stage book every thread belongs to one stage. This store binds threads to stages (kept per user),
// offers the stage change that the active thread and the service's pipeline call for, holds the stage history's
// view and the book's writing modes; the stage changes themselves live in stageChanges.ts.
export interface StageSessionState {
  threadStageMeta: Record<string, StageBinding>;
  pendingTransition: PendingTransition | null;
  /** A stage change is under way. */
  transitioning: boolean;
  historyView: StageHistoryView | null;
  /** Writing mode per stage, or null when not loaded. */
  stageModes: Record<string, string> | null;
  autoEligibleStages: string[];
  /** Chapters per batch in the automatic text mode. */
  batchSize: number;
  lastBatchUsage: LastBatchUsage | null;
  syncWithPipeline: (pipeline: PipelineState | null) => void;
  /** Resolves once the book's stored bindings are merged and the offer recomputed. */
  hydrateForWorkspace: (workspaceId: string) => Promise<void>;
  bindThreadStage: (workspaceId: string, threadId: string, stage: string, sourceStage?: string) => void;
  /**
   * Binds a thread just created for a first prompt to its book's current stage; never fails. `asOf`: the account
   * turn when the thread was asked for; nothing is bound once that account has ended.
   */
  ensureThreadStageBinding: (workspaceId: string, threadId: string, asOf?: number) => Promise<void>;
  remediateUnboundThreads: (pipeline: PipelineState | null) => void;
  openStageHistory: (stage: string) => void;
  openHistoryThread: (threadId: string) => void;
  closeHistory: () => void;
  hydrateModes: (workspaceId: string) => Promise<void>;
  toggleStageMode: (workspaceId: string, stage: string) => Promise<void>;
  /** True when the stage review's answer may be sent. */
  confirmStageReviewAdvance: (workspaceId: string, traceId: string, reviewId?: string) => Promise<boolean>;
  /** True when done or when nothing was pending. */
  confirmTransition: () => Promise<boolean>;
  jumpToStage: (stage: string) => Promise<void>;
  restartThread: () => Promise<void>;
  /** Forgets everything of the account that ended: bindings, the offer, the history's view, modes and usage. */
  forgetAccount: () => void;
}

/** The name of a new thread for a stage: "主题对话", "卷纲对话", or "创作对话" for no stage. */
export function stageThreadName(stage: string): string {
  const label = stageLabel(stage);
  return label ? `${label}对话` : '创作对话';
}

const workspaces = () => useWorkspaceStore.getState();

const parsedTime = (text: unknown) => (typeof text === 'string' ? Date.parse(text) : NaN);

// What the store holds of an account: bindings, the offer, the history's view, modes and usage.
const accountFields = {
  threadStageMeta: {},
  pendingTransition: null,
  historyView: null,
  stageModes: null,
  autoEligibleStages: [],
  batchSize: DEFAULT_BATCH_SIZE,
  lastBatchUsage: null,
  // A stage change of an ended account holds nothing of the next one's.
  transitioning: false,
} satisfies Partial<StageSessionState>;

export const useStageSessionStore = create<StageSessionState>()((set, get) => ({
  ...accountFields,

  syncWithPipeline: (pipeline) => {
    if (!pipeline || pipeline.kind !== 'five') {
      if (get().pendingTransition) set({ pendingTransition: null });
      return;
    }
    const { activeWorkspaceId, activeThreadId } = workspaces();
    // Only while the content store holds the open book's content: a pipeline of the book left (the page's
    // drawing in which another book became active) would file that book's flag under this one.
    if (activeWorkspaceId && useContentStore.getState().outlineWorkspaceId === activeWorkspaceId) checkReadyEdge(pipeline, activeWorkspaceId);
    get().remediateUnboundThreads(pipeline);
    if (!activeThreadId) return;
    const phase = typeof pipeline.phase === 'string' ? pipeline.phase : '';
    const bound = get().threadStageMeta[activeThreadId]?.stage;
    if (bound === phase) {
      const next = pipeline.ready && typeof pipeline.ready === 'object' ? pipeline.ready.next : undefined;
      const offered = pipeline.ready?.ready === true && typeof next === 'string' && next !== '';
      set({ pendingTransition: offered ? { fromStage: phase, toStage: next } : null });
      return;
    }
    // A run writes into the thread shown: the offer waits for its end.
    if (useChatStore.getState().loading) return;
    if (bound !== undefined) {
      // A phase before the bound stage means the later stage asked to go back.
      const back = stageIndexOf(phase) < stageIndexOf(bound);
      set({ pendingTransition: back ? { fromStage: bound, toStage: phase, sourceStage: bound } : { fromStage: bound, toStage: phase } });
      return;
    }
    if (phase === 'theme') return;
    const before = Math.max(0, stageIndexOf(phase) - 1);
    set({ pendingTransition: { fromStage: writingStages[before].phase, toStage: phase } });
  },

  hydrateForWorkspace: async (workspaceId) => {
    if (!workspaceId) return;
    // The previous book's eligible stages would offer its automatic mode on this book's toggle until the modes load.
    set({ historyView: null, pendingTransition: null, stageModes: null, autoEligibleStages: [], lastBatchUsage: null });
    readyEdgeMemory.delete(workspaceId);
    void get().hydrateModes(workspaceId);
    // Stored bindings read for an account that has ended since are not merged.
    const turn = accountTurn();
    const stored = await loadStageBindings(workspaceId);
    if (turn !== accountTurn()) return;
    // Bindings are keyed by thread: the merge stands even when another book is open by now.
    set((s) => ({ threadStageMeta: { ...s.threadStageMeta, ...stored } }));
    get().syncWithPipeline(useContentStore.getState().outlinePipeline);
  },

  bindThreadStage: (workspaceId, threadId, stage, sourceStage) => {
    const binding: StageBinding = { stage, boundAt: new Date().toISOString() };
    if (sourceStage !== undefined) binding.sourceStage = sourceStage;
    set((s) => ({ threadStageMeta: { ...s.threadStageMeta, [threadId]: binding } }));
    void saveStageBinding(workspaceId, threadId, binding).catch(() => undefined);
  },

  ensureThreadStageBinding: async (workspaceId, threadId, asOf = accountTurn()) => {
    if (asOf !== accountTurn()) return;
    try {
      // The store's pipeline counts only when it is this book's; another book's would file the thread wrongly.
      const content = useContentStore.getState();
      let pipeline = content.outlineWorkspaceId === workspaceId ? content.outlinePipeline : null;
      if (!pipeline) {
        const epoch = content.pipelineEpoch;
        const read = (await fetchOutline(workspaceId))?.pipeline ?? null;
        if (asOf !== accountTurn()) return;
        const now = useContentStore.getState();
        const moved =
          now.pipelineEpoch !== epoch || now.outlinePipeline !== content.outlinePipeline || now.outlineWorkspaceId !== content.outlineWorkspaceId;
        if (moved) {
          // A record applied meanwhile (the run's own, a stage change, a content read) is at least as new as the
          // read; storing the read would also bump the epoch and make in-flight content reads keep it.
          pipeline = now.outlineWorkspaceId === workspaceId && now.outlinePipeline ? now.outlinePipeline : read;
        } else {
          pipeline = read;
          if (pipeline && workspaces().activeWorkspaceId === workspaceId) now.setOutlinePipeline(pipeline);
        }
      }
      const phase = pipeline?.kind === 'five' && typeof pipeline.phase === 'string' ? pipeline.phase : '';
      if (stageIndexOf(phase) >= 0) get().bindThreadStage(workspaceId, threadId, phase);
    } catch {
      // The thread stays unbound; the next sync treats it so.
    }
  },

  remediateUnboundThreads: (pipeline) => {
    const workspaceId = workspaces().activeWorkspaceId;
    if (pipeline?.kind !== 'five' || !workspaceId) return;
    const meta = get().threadStageMeta;
    const threads = workspaces().threads;
    let oldest = Infinity;
    for (const thread of threads) {
      const at = parsedTime(thread.created_at);
      if (meta[thread.thread_id] && !Number.isNaN(at)) oldest = Math.min(oldest, at);
    }
    if (oldest === Infinity) return;
    // Threads from before bindings existed belong to the theme stage.
    const added: Record<string, StageBinding> = {};
    for (const thread of threads) {
      const at = parsedTime(thread.created_at);
      if (meta[thread.thread_id] || Number.isNaN(at) || at >= oldest) continue;
      added[thread.thread_id] = { stage: 'theme', boundAt: thread.created_at };
    }
    if (Object.keys(added).length === 0) return;
    set((s) => ({ threadStageMeta: { ...s.threadStageMeta, ...added } }));
    for (const [threadId, binding] of Object.entries(added)) void saveStageBinding(workspaceId, threadId, binding).catch(() => undefined);
  },
  openStageHistory: (stage) => set({ historyView: { stage, threadId: null } }),
  openHistoryThread: (threadId) => set((s) => (s.historyView ? { historyView: { ...s.historyView, threadId } } : {})),
  closeHistory: () => set({ historyView: null }),
  forgetAccount: () => set(accountFields),
  ...stageChangeActions(set, get),
}));

// An archived thread of the previous account must not stay open in the history, nor its bindings and modes.
registerAccountState('stage session store', () => useStageSessionStore.getState().forgetAccount());
