// What the engine asks of the writing pipeline's stage work. Filled in by the pipeline when it is built; until
// then every hook does nothing.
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
  ensureThreadStageBinding: async () => undefined,
  batchSize: () => 0,
  setLastBatchUsage: () => undefined,
  pollPipelineAfterDisconnect: () => undefined,
};
