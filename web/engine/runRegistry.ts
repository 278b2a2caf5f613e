// The runs in progress on this page: their readers (a stop cancels them all) and the threads they write into.
import type { StreamReader } from './transport';

export const HEARTBEAT_TIMEOUT_MS = 45_000;

export const openStreamReaders = new Set<StreamReader>();

const runsByThread = new Map<string, number>();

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
