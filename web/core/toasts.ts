// The one way the page says something in a toast. The account's turn is taken when the work is asked for: what
// that work says once its account has ended (signed out, or another user named) is never said, whoever is
// signed in by then; what it said before is taken off the screen at that end.
import { toast } from 'sonner';
import { accountTurn, registerAccountState } from './accountEvents';

export type ToastKind = 'error' | 'success' | 'info' | 'warning';
/** Each says its text, unless the account the work was asked for has ended; the answer tells whether it was said. */
export type Toasts = Readonly<Record<ToastKind, (text: string) => boolean>>;

// The account's toasts that may still be on the screen, by the toast library's ids.
const accountShown = new Set<string | number>();
// Past this many, the ids of toasts already gone are dropped.
const SHOWN_KEPT = 20;

registerAccountState('toasts on the screen', () => {
  for (const id of accountShown) toast.dismiss(id);
  accountShown.clear();
});

function remember(id: string | number | undefined): void {
  // A stand-in for the toast library may answer no id.
  if (id === undefined) return;
  accountShown.add(id);
  if (accountShown.size <= SHOWN_KEPT) return;
  const onScreen = new Set(toast.getToasts().map((shown) => shown.id));
  for (const held of accountShown) if (!onScreen.has(held)) accountShown.delete(held);
}

function toasts(said: () => boolean, account: boolean): Toasts {
  const say = (kind: ToastKind) => (text: string) => {
    if (!said()) return false;
    const id = toast[kind](text);
    if (account) remember(id);
    return true;
  };
  return { error: say('error'), success: say('success'), info: say('info'), warning: say('warning') };
}

/** The toasts of work asked for now (or under `turn`): silent once that account has ended, and gone from the screen. */
export function accountToasts(turn: number = accountTurn()): Toasts {
  return toasts(() => accountTurn() === turn, true);
}

/** The toasts about no account's work (a sign-in form's own answer, the application's update): always said, and stay. */
export const pageToasts: Toasts = toasts(() => true, false);
