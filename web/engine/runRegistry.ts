// The runs in progress on this page: their readers (a stop cancels them all), the threads they write into, and
// each run's entry from the moment its messages are appended, so that a stop can reach it before its stream opens.
import type { StreamReader } from './transport';

export const HEARTBEAT_TIMEOUT_MS = 45_000;

// Outlive the account until each run settles: the chat store's registered clear (`endRunsOfAccount`) ends the runs
// of an ended account.
export const openStreamReaders = new Set<StreamReader>();

/** A run in progress, from the append of its two messages to its end. */
export interface LiveRun {
  userMessageId: string;
  workspaceId: string;
  /** The run's thread; empty until it has one. */
  threadId: string;
  billingOn: boolean;
  /** Its stream's reader once the stream is open. */
  reader: StreamReader | null;
  /** A stop targeted it; checked after each wait up to the opening of its stream. */
  stopRequested: boolean;
  /** A billing stop of it is under way: a stream that closes meanwhile waits for its answer before it ends. */
  stopping?: Promise<void>;
  /** Its thread or its book was deleted, or its account ended: it ends without writing anything more. */
  deleted?: boolean;
  /** Its account ended: nobody is left to tell why it ended. */
  accountEnded?: boolean;
  /** Threads deleted while it had none yet: the thread it waits for may be one of them. */
  deletedWhileMaking?: Set<string>;
}

// Outlives the account until each run settles; `endRunsOfAccount` (the chat store's registered clear) ends them.
export const liveRuns = new Set<LiveRun>();

/** The run in progress whose reply follows the user message with this id. */
export function liveRunOf(userMessageId: string | undefined): LiveRun | undefined {
  if (!userMessageId) return undefined;
  for (const run of liveRuns) if (run.userMessageId === userMessageId) return run;
  return undefined;
}

/** The threads whose runs go on writing into them: their lists outlive a clearing of the threads' memory. */
export function threadsWrittenByRuns(): Set<string> {
  const threads = new Set<string>();
  for (const run of liveRuns) if (run.threadId && !run.deleted) threads.add(run.threadId);
  return threads;
}

/**
 * Ends the runs of a deleted book, or of one deleted thread of it: each is marked (it writes nothing more and
 * starts no watch) and its stream, if open, is cancelled.
 */
export function endRunsOfDeleted(deleted: { workspaceId: string } | { threadId: string }): void {
  const hit = (place: { workspaceId: string; threadId: string }) =>
    'threadId' in deleted ? place.threadId === deleted.threadId : place.workspaceId === deleted.workspaceId;
  for (const run of liveRuns) {
    if (hit(run)) endRun(run, false);
    // A run still making its thread does not know it by id: the deletion is noted, for when the thread is known.
    else if (!run.threadId && 'threadId' in deleted) (run.deletedWhileMaking ??= new Set()).add(deleted.threadId);
  }
  // A send still prepared there is dropped and says why, rather than fail on its thread's gone history.
  for (const send of preparedSends) if (hit(send)) send.deleted = true;
}

/** A send being prepared: where it goes, and whether that thread or its book was deleted meanwhile. */
export interface PreparedSend {
  workspaceId: string;
  threadId: string;
  deleted?: boolean;
}

/** The sends being prepared, from their start until their pair is appended or they are dropped. */
// Outlives the account until each send is appended or dropped; an ended account's send is dropped by its own check.
export const preparedSends = new Set<PreparedSend>();

/** Ends every run: they are the ended account's, and write nothing more into what the next account is shown. */
export function endRunsOfAccount(): void {
  for (const run of liveRuns) endRun(run, true);
}

function endRun(run: LiveRun, accountEnded: boolean): void {
  run.deleted = true;
  run.accountEnded = accountEnded;
  void run.reader?.cancel();
}

// Outlives the account until each run settles, as `liveRuns`.
const runsByThread = new Map<string, number>();

/** The runs still making this book's thread: they go on in the book's list of no thread. */
export function runsMakingThreadIn(workspaceId: string): LiveRun[] {
  return [...liveRuns].filter((run) => !run.threadId && run.workspaceId === workspaceId);
}

/** A run goes on in this book's list of no thread: it is still making the book's thread. */
export function makingThreadIn(workspaceId: string): boolean {
  return runsMakingThreadIn(workspaceId).length > 0;
}

/** The threads with a run in progress; the empty id for a run still creating its thread. */
export function threadsWithRuns(): string[] {
  return [...runsByThread.keys()];
}

export function threadHasRun(threadId: string): boolean {
  return (runsByThread.get(threadId) ?? 0) > 0;
}

export function enterThread(threadId: string): void {
  runsByThread.set(threadId, (runsByThread.get(threadId) ?? 0) + 1);
}

export function leaveThread(threadId: string): void {
  const left = (runsByThread.get(threadId) ?? 0) - 1;
  if (left > 0) runsByThread.set(threadId, left);
  else runsByThread.delete(threadId);
}
