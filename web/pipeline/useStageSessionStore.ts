import { create } from 'zustand';
import type { PipelineState } from '../shell/types';

export interface StageHistoryView {
  stage: string;
  threadId: string;
}

/** What the last batch of the text stage cost: the batch size when its review arrived and the run's tokens. */
export interface LastBatchUsage {
  chapters: number;
  totalTokens: number;
}

// The stage-session store's face towards the page and the review card. Stage bindings, transitions, writing
// modes and the ready notification come with the pipeline's stage work; until then the actions keep nothing
// and a stage review is never advanced.
export interface StageSessionState {
  historyView: StageHistoryView | null;
  /** Chapters per batch in the automatic text mode. */
  batchSize: number;
  lastBatchUsage: LastBatchUsage | null;
  syncWithPipeline: (pipeline: PipelineState | null) => void;
  hydrateForWorkspace: (workspaceId: string) => void;
  hydrateModes: (workspaceId: string) => Promise<void>;
  /** True when the stage review's answer may be sent. */
  confirmStageReviewAdvance: (workspaceId: string, traceId: string, reviewId?: string) => Promise<boolean>;
}

export const useStageSessionStore = create<StageSessionState>()(() => ({
  historyView: null,
  batchSize: 5,
  lastBatchUsage: null,
  syncWithPipeline: () => undefined,
  hydrateForWorkspace: () => undefined,
  hydrateModes: async () => undefined,
  confirmStageReviewAdvance: async () => false,
}));
