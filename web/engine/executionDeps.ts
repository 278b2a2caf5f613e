import type { Thread } from '../core/types';
import type { TraceDetail, TraceRun } from './traceGraph';

type Update<T> = T | ((current: T) => T);

/** How the engine reaches the active workspace, thread and trace without knowing the stores that hold them. */
export interface ExecutionDeps {
  getActiveThreadId: () => string;
  getActiveWorkspaceId: () => string;
  getActiveThreadSessionName: () => string;
  getActiveThreadWorkspacePath: () => string;
  setActiveThreadId: (threadId: string) => void;
  setThreads: (threads: Update<Thread[]>) => void;
  addThread: (thread: Thread) => void;
  getTraceRuns: () => TraceRun[];
  getActiveTraceId: () => string;
  getLiveTraceId: () => string;
  setTraceRuns: (runs: Update<TraceRun[]>) => void;
  setTraceDetail: (detail: Update<TraceDetail | null>) => void;
  setActiveTraceId: (traceId: string) => void;
  setLiveTraceId: (traceId: string) => void;
}

// Outlives the account: installed by the main page.
let installed: ExecutionDeps | null = null;

/** Installs the accessors; a later call replaces the earlier ones. */
export function setExecutionDeps(deps: ExecutionDeps): void {
  installed = deps;
}

export function getExecutionDeps(): ExecutionDeps {
  if (!installed) throw new Error('ExecutionDeps not injected. Call setExecutionDeps first.');
  return installed;
}

/** The active workspace through the accessors, or the empty text before they are installed. */
export function activeWorkspaceIdOrEmpty(): string {
  return installed ? installed.getActiveWorkspaceId() : '';
}

/** The active thread through the accessors; before they are installed, the given fallback. */
export function activeThreadIdOr(fallback: string): string {
  return installed ? installed.getActiveThreadId() : fallback;
}
