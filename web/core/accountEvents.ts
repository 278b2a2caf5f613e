// The workspace store announces the life of the signed-in account; each store of a higher floor that holds
// something of the account listens, so this floor imports none of them. Listeners run in the announcing step,
// before the workspace store's own change is drawn.
export interface AccountListener {
  /** The service named the signed-in user. */
  signedIn?: (username: string) => void;
  /** The held account ended: signed out, or the service named another user. */
  ended?: () => void;
  /** The user signed out on this page (after `ended`). */
  signedOut?: () => void;
}

const listeners = new Set<AccountListener>();
// Counts the accounts that ended on this page: work asked for under one turn and finished under another belongs
// to an account that is gone, whoever is signed in by then.
let accountsEnded = 0;

/** The current turn; it changes as soon as the held account ends. */
export const accountTurn = (): number => accountsEnded;

/** Adds a listener; the answer removes it. */
export function listenToAccount(listener: AccountListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function announceSignedIn(username: string): void {
  for (const listener of listeners) listener.signedIn?.(username);
}

export function announceAccountEnded(): void {
  accountsEnded += 1;
  for (const listener of listeners) listener.ended?.();
}

export function announceSignedOut(): void {
  for (const listener of listeners) listener.signedOut?.();
}
