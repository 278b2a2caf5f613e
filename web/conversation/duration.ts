// Durations and streamed lines as the conversation view shows them.

/** The clock the views read at each render (they keep no timer of their own). */
export const clockNow = (): number => Date.now();

/** "42 秒" below a minute, else "2 分 5 秒"; whole seconds, never below 0; nothing for no span. */
export function formatDuration(ms: number | undefined | null): string | undefined {
  if (ms === undefined || ms === null || Number.isNaN(ms)) return undefined;
  const seconds = Math.max(0, Math.round(ms / 1000));
  if (seconds < 60) return `${seconds} 秒`;
  return `${Math.floor(seconds / 60)} 分 ${seconds % 60} 秒`;
}

/** The text up to and including its last line feed: a half-written last line is held back. */
export function completeLines(text: string): string {
  const end = text.lastIndexOf('\n');
  return end < 0 ? '' : text.slice(0, end + 1);
}
