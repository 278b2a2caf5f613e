import { useState } from 'react';
import { deleteArtifact, deleteArtifactsBatch } from '../core/api';
import { failureText } from '../core/client';
import type { OutlineFile } from '../core/types';
import {
  artifactDisplayName,
  artifactKind,
  characterDisplayName,
  deleteRedoEligibility,
  isCharacterRel,
  normalizeStageName,
  type ArtifactKind,
  type RedoEligibility,
} from './artifactPaths';
import { refreshContent } from './contentRefresh';
import { accountToasts } from '../core/toasts';
import { recordsOf } from '../core/records';

/** The words the batch bar shows for a picked kind. */
export const KIND_LABELS: Record<ArtifactKind, string> = {
  theme: '主题',
  outline: '总纲',
  volume: '卷纲',
  chapter: '章纲',
  text: '正文',
  style: '文风',
  character: '人物',
};

/** What the single confirmation deletes: the book and path captured when it opened. */
export interface SingleTarget {
  workspaceId: string;
  rel: string;
}

export interface DeletionToolsInput {
  workspaceId: string;
  files: readonly OutlineFile[];
  shownRel: string | null;
  fiveMode: boolean;
}

export interface DeletionTools {
  /** The rules' answer for the shown file in five mode when it has a kind, else null. */
  eligibility: RedoEligibility | null;
  single: SingleTarget | null;
  singleRunning: boolean;
  batchMode: boolean;
  picked: string[];
  pickedKind: ArtifactKind | null;
  batchConfirmOpen: boolean;
  batchRunning: boolean;
  openSingle: () => void;
  cancelSingle: () => void;
  confirmSingle: () => Promise<void>;
  enterBatch: () => void;
  leaveBatch: () => void;
  togglePick: (rel: string) => void;
  openBatchConfirm: () => void;
  cancelBatch: () => void;
  confirmBatch: () => Promise<void>;
}

interface BookState {
  workspaceId: string;
  batchMode: boolean;
  picked: string[];
  single: SingleTarget | null;
  batchConfirmOpen: boolean;
}

const fresh = (workspaceId: string): BookState => ({
  workspaceId,
  batchMode: false,
  picked: [],
  single: null,
  batchConfirmOpen: false,
});

/**
 * Delete-and-redo of the shown file and batch deletion of files of one kind. Picks and open confirmations belong
 * to the book they were made in: a change of book leaves batch mode and closes both confirmations, so nothing
 * picked in one book is deleted in another.
 */
export function useDeletionTools({ workspaceId, files, shownRel, fiveMode }: DeletionToolsInput): DeletionTools {
  const [stored, setStored] = useState<BookState>(() => fresh(workspaceId));
  const [singleRunning, setSingleRunning] = useState(false);
  const [batchRunning, setBatchRunning] = useState(false);

  const book = stored.workspaceId === workspaceId ? stored : fresh(workspaceId);
  if (book !== stored) setStored(book);
  // Changes made after an answer apply only while that answer's book is still shown.
  const update = (forBook: string, change: Partial<BookState>) =>
    setStored((state) => (state.workspaceId === forBook ? { ...state, ...change } : state));

  const shownKind = shownRel === null ? null : artifactKind(shownRel);
  const eligibility = fiveMode && shownRel !== null && shownKind !== null ? deleteRedoEligibility(shownRel, files) : null;
  const pickedKind = book.picked.length ? artifactKind(book.picked[0]) : null;

  const confirmSingle = async () => {
    const target = book.single;
    if (!target) return;
    const said = accountToasts();
    setSingleRunning(true);
    try {
      const answer = await deleteArtifact(target.workspaceId, target.rel);
      // The service did delete: the path asked for stands in for one the answer does not name.
      const deleted = typeof answer?.deleted === 'string' && answer.deleted ? answer.deleted : target.rel;
      const stage = typeof answer?.stage_label === 'string' && answer.stage_label ? normalizeStageName(answer.stage_label) : '对应段';
      said.success(
        isCharacterRel(deleted)
          ? `已删除「${characterDisplayName(deleted)}」，请从侧栏「重做人物卡」进入对话。`
          : `已删除「${artifactDisplayName(deleted)}」，回到${stage}重做`,
      );
      setStored((state) => (state.single === target ? { ...state, single: null } : state));
      await refreshContent(target.workspaceId, true);
    } catch (failure) {
      said.error(failureText(failure, '删除失败，请重试'));
    } finally {
      setSingleRunning(false);
    }
  };

  const confirmBatch = async () => {
    const rels = book.picked;
    const forBook = book.workspaceId;
    if (!rels.length) return;
    const said = accountToasts();
    setBatchRunning(true);
    try {
      const answer = await deleteArtifactsBatch(forBook, rels);
      // The service did the work: a count it leaves out is taken from its results, or from the paths asked for.
      // A result that is no record says nothing of its item.
      const results = Array.isArray(answer?.results) ? recordsOf<{ status: string; reason?: string }>(answer.results) : null;
      const deletedCount =
        typeof answer?.deleted_count === 'number'
          ? answer.deleted_count
          : results
            ? results.filter((result) => result.status === 'ok').length
            : rels.length;
      if (deletedCount > 0) said.success(`已删除 ${deletedCount} 项，进入回收站`);
      const refused = (results ?? []).filter((result) => result.status !== 'ok');
      if (refused.length) {
        const more = refused.length > 1 ? `（等 ${refused.length} 项）` : '';
        const reason = typeof refused[0].reason === 'string' ? refused[0].reason : '';
        said.warning(`${refused.length} 项未删除：${reason}${more}`);
      }
      update(forBook, { batchConfirmOpen: false, batchMode: false, picked: [] });
      await refreshContent(forBook, true);
    } catch (failure) {
      said.error(failureText(failure, '批量删除失败，请重试'));
    } finally {
      setBatchRunning(false);
    }
  };

  const togglePick = (rel: string) => {
    const kind = artifactKind(rel);
    if (kind === null) return;
    setStored((state) => {
      if (state.workspaceId !== workspaceId || !state.batchMode) return state;
      if (state.picked.includes(rel)) return { ...state, picked: state.picked.filter((p) => p !== rel) };
      if (state.picked.length && artifactKind(state.picked[0]) !== kind) return state;
      return { ...state, picked: [...state.picked, rel] };
    });
  };

  return {
    eligibility,
    single: book.single,
    singleRunning,
    batchMode: book.batchMode,
    picked: book.picked,
    pickedKind,
    batchConfirmOpen: book.batchConfirmOpen,
    batchRunning,
    openSingle: () => {
      if (shownRel !== null) update(workspaceId, { single: { workspaceId, rel: shownRel } });
    },
    cancelSingle: () => update(workspaceId, { single: null }),
    confirmSingle,
    enterBatch: () => update(workspaceId, { batchMode: true, picked: [] }),
    leaveBatch: () => update(workspaceId, { batchMode: false, picked: [] }),
    togglePick,
    openBatchConfirm: () => update(workspaceId, { batchConfirmOpen: true }),
    cancelBatch: () => update(workspaceId, { batchConfirmOpen: false }),
    confirmBatch,
  };
}
