import { pollPipelineAfterDisconnect } from '../pipeline/contentRefresh';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';

// What the engine asks of the writing pipeline's stage work.
export interface BatchUsage {
  chapters: number;
  totalTokens: number;
}

export interface PipelineHooks {
  /** Binds a new thread to the workspace's current stage. */
  ensureThreadStageBinding: (workspaceId: string, threadId: string) => Promise<void>;
  /** The chapters per batch of the stage session. */
  batchSize: () => number;
  /** Records the usage shown on a batch review card. */
  setLastBatchUsage: (usage: BatchUsage) => void;
  /** Polls the pipeline after a connection was lost while the run may go on. */
  pollPipelineAfterDisconnect: (workspaceId: string) => void;
}

export const pipelineHooks: PipelineHooks = {
  ensureThreadStageBinding: (workspaceId, threadId) =>
    useStageSessionStore.getState().ensureThreadStageBinding(workspaceId, threadId),
  batchSize: () => useStageSessionStore.getState().batchSize,
  setLastBatchUsage: (usage) => useStageSessionStore.setState({ lastBatchUsage: usage }),
  pollPipelineAfterDisconnect: (workspaceId) => pollPipelineAfterDisconnect(workspaceId),
};
