import { create } from 'zustand';
import type { Annotation } from './annotations';

// The annotations of one book and the flag by which a host pauses the live content polling. Loading and the
// service calls come with the annotation work; until then the list stays empty.
export interface AnnotationState {
  workspaceId: string | null;
  annotations: Annotation[];
  interacting: boolean;
  setInteracting: (flag: boolean) => void;
  /** A style was imported into the book: its pending "文风.md" annotations turn invalid, when this store holds it. */
  invalidatePendingStyleAnnotations: (workspaceId: string) => void;
}

export const useAnnotationStore = create<AnnotationState>()((set, get) => ({
  workspaceId: null,
  annotations: [],
  interacting: false,
  setInteracting: (flag) => set({ interacting: flag }),
  invalidatePendingStyleAnnotations: (workspaceId) => {
    if (get().workspaceId !== workspaceId) return;
    set({
      annotations: get().annotations.map((annotation) =>
        annotation.artifact_rel === '文风.md' && annotation.status === 'pending'
          ? { ...annotation, status: 'invalid' }
          : annotation,
      ),
    });
  },
}));
