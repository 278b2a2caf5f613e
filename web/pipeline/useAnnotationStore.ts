import { create } from 'zustand';
import { registerAccountState } from '../core/accountEvents';
import {
  clearAnnotations,
  createAnnotation,
  deleteAnnotation,
  dispatchAnnotations,
  fetchAnnotations,
  updateAnnotation,
} from '../core/api';
import type { AnnotationReanchor, NewAnnotation } from '../core/types';
import type { Annotation, AnnotationStatus } from './annotations';
import { recordsOf } from '../core/records';

// The annotations of one book, mirroring the service's calls, and the flag by which an annotation host tells the
// live content polling that the user is in the middle of annotating.
export interface AnnotationState {
  /** The book the list belongs to; every call goes to it. Null until the first load. */
  workspaceId: string | null;
  annotations: Annotation[];
  /** True while any host shows its label bar, note card or detail card. */
  interacting: boolean;
  /** Raises or lowers one claim on `interacting`; each host claims with its own token. */
  setInteracting: (flag: boolean, token?: unknown) => void;
  load: (workspaceId: string) => Promise<void>;
  create: (body: NewAnnotation) => Promise<Annotation>;
  update: (id: string, body: AnnotationReanchor) => Promise<Annotation>;
  remove: (id: string) => Promise<void>;
  /** Resolves with the count the service reports. */
  clear: (statuses: AnnotationStatus[]) => Promise<number>;
  dispatch: () => Promise<{ message: string; invalidated: number }>;
  /** A style was imported into the book: its pending "文风.md" annotations turn invalid, when this store holds it. */
  invalidatePendingStyleAnnotations: (workspaceId: string) => void;
}

// Outlives the account: the hosts drawn claim it. A host's cleanup lowers only its own claim, so another host's open
// bar keeps the polling paused.
const claims = new Set<unknown>();
const ANONYMOUS = Symbol('anonymous claim');

// Outlive the account: numbers only grow. Loads are numbered: an answer older than one already applied would bring
// back a list that is out of date.
let loadsStarted = 0;
let loadApplied = 0;
// The held book's changes, each with the number of the last load asked before it was applied: a load asked at or
// before that number may have been read before the change, so its list gets the change again on top.
let changes: Array<{ after: number; change: (list: Annotation[]) => Annotation[] }> = [];

const sameAnchor = (a: Annotation, b: Annotation) =>
  a.artifact_rel === b.artifact_rel && a.quote === b.quote && a.context_before === b.context_before && a.context_after === b.context_after;

export const useAnnotationStore = create<AnnotationState>()((set, get) => {
  /** The book a call goes to; a call before any load has none. */
  const book = () => {
    const ws = get().workspaceId;
    if (!ws) throw new Error('标注尚未载入');
    return ws;
  };
  /** Applies a change to the list only while the store still holds the book the call was made for. */
  const forBook = (ws: string, change: (list: Annotation[]) => Annotation[]) => {
    if (get().workspaceId !== ws) return;
    changes.push({ after: loadsStarted, change });
    set({ annotations: change(get().annotations) });
  };

  return {
    workspaceId: null,
    annotations: [],
    interacting: false,
    setInteracting: (flag, token = ANONYMOUS) => {
      if (flag) claims.add(token);
      else claims.delete(token);
      if (get().interacting !== claims.size > 0) set({ interacting: claims.size > 0 });
    },
    load: async (ws) => {
      const number = ++loadsStarted;
      if (get().workspaceId !== ws) {
        changes = [];
        set({ workspaceId: ws, annotations: [] });
      }
      try {
        const answer = await fetchAnnotations(ws);
        if (get().workspaceId !== ws || number < loadApplied) return;
        loadApplied = number;
        // A change applied before this load was asked is in its list; only the later ones are kept to replay.
        changes = changes.filter((c) => c.after >= number);
        // An entry that is no record is no annotation: the views read every entry's fields.
        const read = recordsOf<Annotation>(answer?.annotations);
        set({ annotations: changes.reduce((list, c) => c.change(list), read) });
      } catch {
        // The list stays as it was; the next load tries again.
      }
    },
    create: async (body) => {
      const ws = book();
      const made = await createAnnotation(ws, body);
      // A load that answered first may already list it (and so may one replayed under this change): that list
      // was read after the creation, so its record is at least as new (the service may have resolved it since).
      forBook(ws, (list) => (list.some((a) => a.id === made.id) ? list : [...list, made]));
      return made;
    },
    update: async (id, body) => {
      const ws = book();
      const before = get().annotations.find((a) => a.id === id);
      const updated = await updateAnnotation(ws, id, body);
      // A listed record on the new anchor that is not the one re-anchored was read after the re-anchor: it is at
      // least as new. The one re-anchored may sit on that anchor too (the same passage framed again).
      const readAfter = (a: Annotation) =>
        sameAnchor(a, updated) && !(before && sameAnchor(a, before) && a.status === before.status);
      forBook(ws, (list) => list.map((a) => (a.id === updated.id && !readAfter(a) ? updated : a)));
      return updated;
    },
    remove: async (id) => {
      const ws = book();
      await deleteAnnotation(ws, id);
      forBook(ws, (list) => list.filter((a) => a.id !== id));
    },
    clear: async (statuses) => {
      const ws = book();
      const answer = await clearAnnotations(ws, statuses);
      const cleared = (a: Annotation) => (statuses as string[]).includes(a.status);
      // The service cleared them: without its count, the entries taken off the list stand in for it.
      const taken = get().workspaceId === ws ? get().annotations.filter(cleared).length : 0;
      forBook(ws, (list) => list.filter((a) => !cleared(a)));
      return typeof answer?.deleted === 'number' ? answer.deleted : taken;
    },
    dispatch: async () => dispatchAnnotations(book()),
    invalidatePendingStyleAnnotations: (ws) => {
      forBook(ws, (list) =>
        list.map((a) => (a.artifact_rel === '文风.md' && a.status === 'pending' ? { ...a, status: 'invalid' } : a)),
      );
    },
  };
});

// The marks belong to the account's book; a late answer for it finds no book and is dropped.
registerAccountState('annotation store: book, marks, changes', () => {
  changes = [];
  useAnnotationStore.setState({ workspaceId: null, annotations: [] });
});
