// The engine's toasts: through the page's toasts (silent once the account the work was asked for has ended), and
// kept in a short list that tests and the probe read.
import { accountToasts } from '../core/toasts';

export interface EngineToast {
  kind: 'error' | 'info';
  text: string;
}

const KEPT = 50;
// Outlives the account: what was said on this page, for tests and the probe.
const shown: EngineToast[] = [];

function keep(entry: EngineToast) {
  shown.push(entry);
  if (shown.length > KEPT) shown.shift();
}

/** Says a failure of work asked for under `turn` (`accountTurn()` when it was asked for). */
export function notifyError(text: string, turn: number): void {
  if (accountToasts(turn).error(text)) keep({ kind: 'error', text });
}

export function notifyInfo(text: string, turn: number): void {
  if (accountToasts(turn).info(text)) keep({ kind: 'info', text });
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
