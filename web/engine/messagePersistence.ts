import type { ChatMessage } from './messages';

let started = false;

/**
 * Starts saving the active thread's messages into the per-user store file, once per page. The message cache
 * comes with the engine's recovery work; until then the call only notes that it was made.
 */
export function startMessagePersistence(): void {
  if (started) return;
  started = true;
}

/** A thread's cached messages; the cache holds none yet. */
export async function loadCachedMessages(_workspaceId: string, _threadId: string): Promise<ChatMessage[] | null> {
  return null;
}
