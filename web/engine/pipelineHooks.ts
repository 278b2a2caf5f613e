import type { PipelineState } from '../core/types';

// The engine's port to the writing pipeline: the engine sits below the pipeline and never imports it; the
// pipeline fills these hooks and the app installs them at start-up.
export interface BatchUsage {
  chapters: number;
  totalTokens: number;
}

export interface PipelineHooks {
  /** Binds a new thread to the workspace's current stage; `asOf`: the account turn when the thread was asked for. */
  ensureThreadStageBinding: (workspaceId: string, threadId: string, asOf?: number) => Promise<void>;
  /** The chapters per batch of the stage session. */
  batchSize: () => number;
  /** Records the usage shown on a batch review card. */
  setLastBatchUsage: (usage: BatchUsage) => void;
  /** Polls the pipeline after a connection was lost while the run may go on. */
  pollPipelineAfterDisconnect: (workspaceId: string) => void;
  /** The phase of the open book's pipeline record, if it has one. */
  pipelinePhase: () => unknown;
  /** Writes the record of a `pipeline` event into the open book's content. */
  setOutlinePipeline: (pipeline: PipelineState) => void;
}

// Outlives the account: installed by the main page.
let installed: PipelineHooks | null = null;

/** Installs the pipeline's side; a later call replaces the earlier one. */
export function setPipelineHooks(hooks: PipelineHooks): void {
  installed = hooks;
}

function hooks(): PipelineHooks {
  if (!installed) throw new Error('pipelineHooks not installed. Call setPipelineHooks first.');
  return installed;
}

/** What the engine calls; each call goes to the hooks installed at that moment. */
export const pipelineHooks: PipelineHooks = {
  ensureThreadStageBinding: (workspaceId, threadId, asOf) => hooks().ensureThreadStageBinding(workspaceId, threadId, asOf),
  batchSize: () => hooks().batchSize(),
  setLastBatchUsage: (usage) => hooks().setLastBatchUsage(usage),
  pollPipelineAfterDisconnect: (workspaceId) => hooks().pollPipelineAfterDisconnect(workspaceId),
  pipelinePhase: () => hooks().pipelinePhase(),
  setOutlinePipeline: (pipeline) => hooks().setOutlinePipeline(pipeline),
};
