// The workspace store announces the life of the signed-in account. What a module holds of the account is
// registered where it is declared and cleared here at the account's end (signed out, or the service named another
// user), so this floor imports none of them; a store of a higher floor that follows the account's name listens.
// Both run in the announcing step, before the workspace store's own change is drawn.
export interface AccountListener {
  /** The service named the signed-in user. */
  signedIn?: (username: string) => void;
}

// Outlives the account: who listens to the account's life.
const listeners = new Set<AccountListener>();
// Outlives the account: what each account's end clears, by name.
const accountState = new Map<string, () => void>();
// Outlives the account: counts the accounts that ended on this page; work asked for under one turn and finished
// under another belongs to an account that is gone, whoever is signed in by then.
let accountsEnded = 0;

/** The current turn; it changes as soon as the held account ends. */
export const accountTurn = (): number => accountsEnded;

/**
 * Registers module-level state of the signed-in account (a flag, a hold, a saved text, a store's counters or its
 * fields), where it is declared: `clear` puts it back as a new account finds it, at every account's end, before
 * anything else hears of that end. State that outlives the account says so where it is declared instead.
 */
export function registerAccountState(name: string, clear: () => void): void {
  accountState.set(name, clear);
}

/** The names of the registered state, in the order their clears run. */
export const registeredAccountState = (): string[] => [...accountState.keys()];

/** Adds a listener; the answer removes it. */
export function listenToAccount(listener: AccountListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function announceSignedIn(username: string): void {
  for (const listener of listeners) listener.signedIn?.(username);
}

/** The held account ended: signed out, or the service named another user. */
export function announceAccountEnded(): void {
  accountsEnded += 1;
  for (const clear of accountState.values()) clear();
}
