let started = false;

/**
 * Starts saving the active thread's messages into the per-user store file, once per page. The message cache
 * comes with the engine; until then the call only notes that it was made.
 */
export function startMessagePersistence(): void {
  if (started) return;
  started = true;
}
