// The one way the page says something in a toast. The account's turn is taken when the work is asked for: what
// that work says once its account has ended (signed out, or another user named) is never said, whoever is
// signed in by then.
import { toast } from 'sonner';
import { accountTurn } from './accountEvents';

export type ToastKind = 'error' | 'success' | 'info' | 'warning';
/** Each says its text, unless the account the work was asked for has ended; the answer tells whether it was said. */
export type Toasts = Readonly<Record<ToastKind, (text: string) => boolean>>;

function toasts(said: () => boolean): Toasts {
  const say = (kind: ToastKind) => (text: string) => {
    if (!said()) return false;
    toast[kind](text);
    return true;
  };
  return { error: say('error'), success: say('success'), info: say('info'), warning: say('warning') };
}

/** The toasts of work asked for now (or under `turn`): silent once that account has ended. */
export function accountToasts(turn: number = accountTurn()): Toasts {
  return toasts(() => accountTurn() === turn);
}

/** The toasts about no account's work (a sign-in form's own answer, the application's update): always said. */
export const pageToasts: Toasts = toasts(() => true);
