// The engine's accessors over a small workspace record of their own and the real trace store, and the real
// pipeline's hooks: for the Vitest suites and the window probe, where no main page installs them.
import type { Thread } from '../../core/types';
import { pipelineEngineHooks } from '../../pipeline/engineHooks';
import { setExecutionDeps, type ExecutionDeps } from '../executionDeps';
import { setPipelineHooks } from '../pipelineHooks';
import { traceStoreDeps } from '../traceStoreDeps';

export interface WorkspaceRecord {
  workspaceId: string;
  threadId: string;
  threads: Thread[];
}

export function installWorkspaceRecord(record: WorkspaceRecord): ExecutionDeps {
  const active = () => record.threads.find((t) => t.thread_id === record.threadId);
  const deps: ExecutionDeps = {
    getActiveThreadId: () => record.threadId,
    getActiveWorkspaceId: () => record.workspaceId,
    getActiveThreadSessionName: () => active()?.session_name ?? '',
    getActiveThreadWorkspacePath: () => active()?.workspace_path ?? '',
    setActiveThreadId: (threadId) => {
      record.threadId = threadId;
    },
    setThreads: (threads) => {
      record.threads = typeof threads === 'function' ? threads(record.threads) : threads;
    },
    addThread: (thread) => {
      record.threads = [thread, ...record.threads.filter((t) => t.thread_id !== thread.thread_id)];
    },
    ...traceStoreDeps(),
  };
  setExecutionDeps(deps);
  setPipelineHooks(pipelineEngineHooks);
  return deps;
}

export const thread = (id: string, name = `会话 ${id}`, workspaceId = 'ws-1'): Thread => ({
  thread_id: id,
  session_name: name,
  workspace_id: workspaceId,
  workspace_path: `/books/${workspaceId}`,
  created_at: '2026-03-01T08:00:00.000Z',
  updated_at: '2026-03-01T08:00:00.000Z',
});
