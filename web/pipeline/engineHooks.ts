import type { PipelineHooks } from '../engine/pipelineHooks';
import { pollPipelineAfterDisconnect } from './contentRefresh';
import { useContentStore } from './useContentStore';
import { useStageSessionStore } from './useStageSessionStore';

/** The pipeline's side of the engine's hooks, over the stage-session and content stores. */
export const pipelineEngineHooks: PipelineHooks = {
  ensureThreadStageBinding: (workspaceId, threadId, asOf) =>
    useStageSessionStore.getState().ensureThreadStageBinding(workspaceId, threadId, asOf),
  batchSize: () => useStageSessionStore.getState().batchSize,
  setLastBatchUsage: (usage) => useStageSessionStore.setState({ lastBatchUsage: usage }),
  pollPipelineAfterDisconnect: (workspaceId) => pollPipelineAfterDisconnect(workspaceId),
  pipelinePhase: () => useContentStore.getState().outlinePipeline?.phase,
  setOutlinePipeline: (pipeline) => useContentStore.getState().setOutlinePipeline(pipeline),
};
