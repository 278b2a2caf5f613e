import { registerAccountState } from '../core/accountEvents';
import { fetchCharacters, fetchObjects, fetchOutline, fetchStoryline, fetchWorldview } from '../core/api';
import type { OutlineAnswer, OutlineFile, PipelineState } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { useContentStore } from './useContentStore';
import { useWorkRailStore } from './useWorkRailStore';

// Reads of the active book's content. Every read goes through one queue, so at most one runs at any moment and
// none overtakes another; each stops as soon as its book is no longer the active one.

/** Polling while a run is in progress. */
export const CONTENT_POLL_MS = 2_000;
/** The second refresh after a run that found nothing. */
export const CONTENT_RETRY_MS = 2_500;
export const DISCONNECT_POLL_MS = 5_000;
/** The disconnect poller ends at this tick, so it refreshes at most one time fewer. */
export const DISCONNECT_POLL_TICKS = 24;

/** The content store's setters that a content refresh writes through. */
export interface ContentSetters {
  setOutline: (outline: OutlineAnswer, workspaceId?: string) => void;
}

/** Writes to the content store's actions as they are when called. */
export const contentSetters: ContentSetters = {
  setOutline: (outline, workspaceId) => useContentStore.getState().setOutline(outline, workspaceId),
};

// Outlive the account: the refreshes run one at a time, whoever asked for them.
let queueTail: Promise<unknown> = Promise.resolve();
let busy = false;
// One disconnect poller per book: a run of a book not shown that loses its connection must not end the poller of
// the book on screen. Ends with the account: `endDisconnectPolling`, registered below, ends them all.
const disconnectPollers = new Map<string, ReturnType<typeof setInterval>>();

/** A refresh is between its start and its end. */
export function isContentRefreshBusy(): boolean {
  return busy;
}

const isActive = (workspaceId: string) => useWorkspaceStore.getState().activeWorkspaceId === workspaceId;

const hasText = (value: unknown) => typeof value === 'string' && value.trim() !== '';
const hasItems = (value: unknown) => Array.isArray(value) && value.length > 0;

function sameValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.hasOwn(b, k) && sameValue((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

function sameFiles(a: readonly OutlineFile[], b: readonly OutlineFile[]): boolean {
  // An entry may be empty: the listing is the service's.
  return a.length === b.length && a.every((file, i) => file?.rel === b[i]?.rel && file?.markdown === b[i]?.markdown);
}

/**
 * The outline with the held file list and pipeline in place of equal ones, so readers that select them see the
 * same objects and do not draw again when a refresh brought nothing new.
 */
export function keepUnchanged(outline: OutlineAnswer, workspaceId: string): OutlineAnswer {
  const held = useContentStore.getState();
  if (held.outlineWorkspaceId !== workspaceId) return outline;
  const files = Array.isArray(outline.files) && sameFiles(outline.files, held.outlineFiles) ? held.outlineFiles : outline.files;
  const pipeline: PipelineState | null = sameValue(outline.pipeline ?? null, held.outlinePipeline) ? held.outlinePipeline : outline.pipeline;
  if (files === outline.files && pipeline === outline.pipeline) return outline;
  return { ...outline, files, pipeline };
}

/**
 * The outline with the held pipeline in place of its own when a stage change, stream event or bootstrap applied a
 * record while the outline was being read: the read's record is older than that one and would bring a left stage back.
 */
function keepNewerPipeline(outline: OutlineAnswer, epoch: number): OutlineAnswer {
  const held = useContentStore.getState();
  if (held.pipelineEpoch === epoch || outline == null) return outline;
  return { ...outline, pipeline: held.outlinePipeline };
}

/** One read of the book's content (five calls, one after another); true when any of them holds content. */
export async function refreshWorkspaceContent(workspaceId: string, setters: ContentSetters): Promise<boolean> {
  if (!isActive(workspaceId)) return false;
  const storyline = await fetchStoryline(workspaceId);
  if (!isActive(workspaceId)) return false;
  let found = hasText(storyline?.index_markdown) || hasItems(storyline?.entries);
  const characters = await fetchCharacters(workspaceId);
  if (!isActive(workspaceId)) return false;
  found = hasItems(characters?.characters) || found;
  const objects = await fetchObjects(workspaceId);
  if (!isActive(workspaceId)) return false;
  found = hasItems(objects?.objects) || found;
  const worldview = await fetchWorldview(workspaceId);
  if (!isActive(workspaceId)) return false;
  found = hasText(worldview?.markdown) || found;
  const epoch = useContentStore.getState().pipelineEpoch;
  const outline = await fetchOutline(workspaceId);
  if (!isActive(workspaceId)) return false;
  setters.setOutline(keepUnchanged(keepNewerPipeline(outline, epoch), workspaceId), workspaceId);
  return hasItems(outline?.files) || found;
}

/** A read that reports its outcome to the rail and the content error; never fails. */
export async function refreshContentSafely(workspaceId: string, setters: ContentSetters): Promise<boolean> {
  try {
    const found = await refreshWorkspaceContent(workspaceId, setters);
    if (!isActive(workspaceId)) return false;
    useWorkRailStore.getState().markPollOk(true);
    if (useContentStore.getState().outlineError !== '') useContentStore.getState().setOutlineError('');
    return found;
  } catch (error) {
    if (isActive(workspaceId)) {
      useWorkRailStore.getState().markPollOk(false);
      useContentStore
        .getState()
        .setOutlineError(error instanceof Error ? `人物卡加载失败：${error.message}` : '人物卡加载失败，请重试。');
    }
    return false;
  }
}

/** Runs a read behind every read queued before it. */
export function queueContentRefresh(workspaceId: string, setters: ContentSetters): Promise<boolean> {
  const step = queueTail.then(async () => {
    busy = true;
    try {
      return await refreshContentSafely(workspaceId, setters);
    } finally {
      busy = false;
    }
  });
  queueTail = step.catch(() => undefined);
  return step;
}

/** The on-demand read; unforced it gives way to a read in progress and answers false. */
export function refreshContent(workspaceId: string, force = false): Promise<boolean> {
  if (busy && !force) return Promise.resolve(false);
  return queueContentRefresh(workspaceId, contentSetters);
}

/** The phase of the book's pipeline as the content store holds it; null while the store holds another book. */
const phaseOf = (workspaceId: string): string | null => {
  const held = useContentStore.getState();
  if (!isActive(workspaceId) || held.outlineWorkspaceId !== workspaceId) return null;
  const phase = held.outlinePipeline?.phase;
  return typeof phase === 'string' ? phase : '';
};

/**
 * After a lost connection: reads the book every 5 s until its phase changes or 23 reads were made; one poller per
 * book. While another book is shown its reads do nothing and its phase is not known; it is taken when the book is
 * shown again, if it was not known at the start.
 */
export function pollPipelineAfterDisconnect(workspaceId: string): void {
  const running = disconnectPollers.get(workspaceId);
  if (running !== undefined) clearInterval(running);
  let started = phaseOf(workspaceId);
  let ticks = 0;
  const timer = setInterval(() => {
    ticks += 1;
    const phase = phaseOf(workspaceId);
    started ??= phase;
    if ((phase !== null && phase !== started) || ticks >= DISCONNECT_POLL_TICKS) {
      clearInterval(timer);
      if (disconnectPollers.get(workspaceId) === timer) disconnectPollers.delete(workspaceId);
      return;
    }
    void queueContentRefresh(workspaceId, contentSetters);
  }, DISCONNECT_POLL_MS);
  disconnectPollers.set(workspaceId, timer);
}

/** Ends the deleted book's disconnect poller, or, without a book, every one. */
export function endDisconnectPolling(workspaceId?: string): void {
  for (const [book, timer] of disconnectPollers) {
    if (workspaceId !== undefined && book !== workspaceId) continue;
    clearInterval(timer);
    disconnectPollers.delete(book);
  }
}

// The pollers are the ended account's: signed in again with the same book shown, they would read on for it.
registerAccountState('disconnect pollers', () => endDisconnectPolling());
