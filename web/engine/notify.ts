// The engine's toasts: through the shell's toaster, and kept in a short list that tests and the probe read.
import { toast } from 'sonner';

export interface EngineToast {
  kind: 'error' | 'info';
  text: string;
}

const KEPT = 50;
const shown: EngineToast[] = [];

function keep(entry: EngineToast) {
  shown.push(entry);
  if (shown.length > KEPT) shown.shift();
}

export function notifyError(text: string): void {
  keep({ kind: 'error', text });
  toast.error(text);
}

export function notifyInfo(text: string): void {
  keep({ kind: 'info', text });
  toast.info(text);
}

/** The toasts raised so far (the newest last). */
export function engineToasts(): readonly EngineToast[] {
  return shown;
}

export function clearEngineToasts(): void {
  shown.length = 0;
}

/**
 * The message an error object carries; empty for anything else. A host command fails with a plain text, which
 * is no message: the action's own fixed text is shown for it.
 */
export function failureMessage(error: unknown): string {
  return error instanceof Error ? error.message : '';
}
