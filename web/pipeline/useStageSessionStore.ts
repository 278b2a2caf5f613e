import { create } from 'zustand';
import type { PipelineState } from '../shell/types';

export interface StageHistoryView {
  stage: string;
  threadId: string;
}

// The stage-session store's face towards the page. Stage bindings, transitions and the ready notification come
// with the pipeline's stage work; until then the two actions keep nothing.
export interface StageSessionState {
  historyView: StageHistoryView | null;
  syncWithPipeline: (pipeline: PipelineState | null) => void;
  hydrateForWorkspace: (workspaceId: string) => void;
}

export const useStageSessionStore = create<StageSessionState>()(() => ({
  historyView: null,
  syncWithPipeline: () => undefined,
  hydrateForWorkspace: () => undefined,
}));
