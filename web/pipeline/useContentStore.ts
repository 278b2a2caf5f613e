import { create } from 'zustand';
import { registerAccountState } from '../core/accountEvents';
import type { ContentSnapshot } from '../core/contentSnapshot';
import type { OutlineAnswer, OutlineFile, PipelineState } from '../core/types';

// The active workspace's writing content. It belongs to one workspace only (outlineWorkspaceId); the page
// empties it at every change of book and fills it from that book's bootstrap.

export interface ContentState {
  /** "pipeline" while nothing is loaded; else the outline's kind, "five" or "legacy". */
  outlineKind: string;
  outlinePipeline: PipelineState | null;
  outlineFiles: OutlineFile[];
  activeOutlineRel: string;
  outlineWorkspaceId: string;
  outlineError: string;
  storylineFormat: string;
  storylineRhythm: unknown;
  /** Counts the pipeline records applied from outside a content read (stage changes, stream events, bootstraps). */
  pipelineEpoch: number;

  /**
   * `since`: the epoch when the snapshot's request left. A pipeline of this book applied after it is newer than the
   * snapshot's and stays.
   */
  setContentData: (snapshot: ContentSnapshot, workspaceId?: string, since?: number) => void;
  clearContent: () => void;
  setOutline: (outline: OutlineAnswer, workspaceId?: string) => void;
  setOutlinePipeline: (pipeline: PipelineState) => void;
  setOutlineError: (text: string) => void;
  setActiveOutlineRel: (rel: string) => void;
}

const emptyContent = {
  outlineKind: 'pipeline',
  outlinePipeline: null,
  outlineFiles: [],
  activeOutlineRel: '',
  outlineWorkspaceId: '',
  outlineError: '',
  storylineFormat: 'v2',
  storylineRhythm: null,
} satisfies Partial<ContentState>;

// A clear in between leaves no pipeline (or one of the book opened since): the snapshot's is the newest then.
function keepsNewerPipeline(s: ContentState, workspaceId: string, since: number | undefined): boolean {
  if (since === undefined || s.pipelineEpoch === since || s.outlinePipeline === null) return false;
  return s.outlineWorkspaceId === workspaceId || s.outlineWorkspaceId === '';
}

export const useContentStore = create<ContentState>()((set) => ({
  ...emptyContent,
  pipelineEpoch: 0,

  setContentData: (snapshot, workspaceId = '', since) =>
    set((s) => ({
      pipelineEpoch: s.pipelineEpoch + 1,
      outlineWorkspaceId: workspaceId,
      outlineError: '',
      outlineKind: snapshot.outlineKind,
      outlinePipeline: keepsNewerPipeline(s, workspaceId, since) ? s.outlinePipeline : snapshot.outlinePipeline,
      outlineFiles: snapshot.outlineFiles,
      activeOutlineRel: snapshot.activeOutlineRel,
      storylineFormat: snapshot.storylineFormat,
      storylineRhythm: snapshot.storylineRhythm,
    })),

  // The epoch only grows, so a read that began before a clear never matches the epoch after it.
  clearContent: () => set((s) => ({ ...emptyContent, pipelineEpoch: s.pipelineEpoch + 1 })),

  setOutline: (outline, workspaceId) =>
    set((s) => {
      const files = Array.isArray(outline.files) ? outline.files : [];
      // Stored as listed: the views leave out entries that name no path.
      const kept = files.some((f) => f?.rel === s.activeOutlineRel);
      return {
        ...(workspaceId !== undefined ? { outlineWorkspaceId: workspaceId } : {}),
        outlineError: '',
        outlineKind: outline.kind,
        outlinePipeline: outline.pipeline ?? null,
        outlineFiles: files,
        activeOutlineRel: kept ? s.activeOutlineRel : (files[0]?.rel ?? ''),
      };
    }),

  setOutlinePipeline: (pipeline) => set((s) => ({ outlinePipeline: pipeline, pipelineEpoch: s.pipelineEpoch + 1 })),
  setOutlineError: (text) => set({ outlineError: text }),
  setActiveOutlineRel: (rel) => set({ activeOutlineRel: rel }),
}));

// The work rail reads this store unguarded: nothing of an account may show under the next.
registerAccountState('content store', () => useContentStore.getState().clearContent());
