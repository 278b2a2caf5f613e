import { useEffect, useRef } from 'react';
import { CONTENT_POLL_MS, CONTENT_RETRY_MS, isContentRefreshBusy, queueContentRefresh, type ContentSetters } from './contentRefresh';
import { useAnnotationStore } from './useAnnotationStore';

export interface ContentPollingOptions {
  activeWorkspaceId: string;
  loading: boolean;
  bootstrapping: boolean;
  setters: ContentSetters;
}

/**
 * Keeps the active book's content fresh while runs go on: a polite read at once and every 2 s during a run (skipped
 * while a book loads, a read runs or the user is annotating), one read when a run ends and, when that one found
 * nothing, one more 2.5 s later.
 */
export function useContentPolling({ activeWorkspaceId, loading, bootstrapping, setters }: ContentPollingOptions): void {
  const latest = useRef({ activeWorkspaceId, bootstrapping, setters });
  useEffect(() => {
    latest.current = { activeWorkspaceId, bootstrapping, setters };
  });

  useEffect(() => {
    if (!activeWorkspaceId || !loading) return;
    const polite = () => {
      if (latest.current.bootstrapping || isContentRefreshBusy() || useAnnotationStore.getState().interacting) return;
      void queueContentRefresh(activeWorkspaceId, latest.current.setters);
    };
    polite();
    const timer = setInterval(polite, CONTENT_POLL_MS);
    return () => clearInterval(timer);
  }, [activeWorkspaceId, loading]);

  const wasLoading = useRef(loading);
  useEffect(() => {
    const ended = wasLoading.current && !loading;
    wasLoading.current = loading;
    const { activeWorkspaceId: workspaceId, bootstrapping: loadingBook, setters: writers } = latest.current;
    if (!ended || !workspaceId || loadingBook) return;
    void queueContentRefresh(workspaceId, writers).then((found) => {
      if (found) return;
      // Not cancelled by a change of book: the read itself does nothing for a book that is no longer active.
      setTimeout(() => {
        if (latest.current.bootstrapping) return;
        void queueContentRefresh(workspaceId, latest.current.setters);
      }, CONTENT_RETRY_MS);
    });
  }, [loading]);
}
