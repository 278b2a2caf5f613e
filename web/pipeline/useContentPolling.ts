import type { ContentSetters } from './contentRefresh';

export interface ContentPollingOptions {
  activeWorkspaceId: string;
  loading: boolean;
  bootstrapping: boolean;
  setters: ContentSetters;
}

/** Keeps the active workspace's content fresh while runs go on. Polling comes with the pipeline's refresh. */
export function useContentPolling(_options: ContentPollingOptions): void {}
