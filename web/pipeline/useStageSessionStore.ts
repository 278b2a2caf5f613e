import { create } from 'zustand';
import type { PipelineState } from '../shell/types';

/** The stage a thread belongs to; stored per user under "stageMeta:<workspace>:<thread>". */
export interface StageBinding {
  stage: string;
  sourceStage?: string;
  boundAt: string;
}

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

// The stage-session store's face towards the page, the conversation and the artifacts panel. Stage bindings,
// transitions, writing modes and the ready notification come with the pipeline's stage work; until then the
// actions keep nothing, a stage review is never advanced and no stage change is made.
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
  hydrateForWorkspace: (workspaceId: string) => void;
  bindThreadStage: (workspaceId: string, threadId: string, stage: string, sourceStage?: string) => void;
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
}

export const useStageSessionStore = create<StageSessionState>()((set) => ({
  threadStageMeta: {},
  pendingTransition: null,
  transitioning: false,
  historyView: null,
  stageModes: null,
  autoEligibleStages: [],
  batchSize: 5,
  lastBatchUsage: null,
  syncWithPipeline: () => undefined,
  hydrateForWorkspace: () => undefined,
  bindThreadStage: () => undefined,
  remediateUnboundThreads: () => undefined,
  openStageHistory: (stage) => set({ historyView: { stage, threadId: null } }),
  openHistoryThread: (threadId) => set((s) => (s.historyView ? { historyView: { ...s.historyView, threadId } } : {})),
  closeHistory: () => set({ historyView: null }),
  hydrateModes: async () => undefined,
  toggleStageMode: async () => undefined,
  confirmStageReviewAdvance: async () => false,
  confirmTransition: async () => false,
  jumpToStage: async () => undefined,
  restartThread: async () => undefined,
}));
