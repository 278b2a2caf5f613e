import { useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { failureText } from '../core/client';
import { pageToasts } from '../core/toasts';
import { signOutSettled, useWorkspaceStore } from '../core/useWorkspaceStore';

/**
 * The submit of the sign-in and registration forms: one call at a time, the main page on success, an error
 * toast otherwise (the service's message, or the page's own text for a host failure). `refusal` may stop the
 * submit before the call with a text to show.
 */
export function useAuthSubmit(fallback: string, send: () => Promise<unknown>, refusal?: () => string) {
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  // The state alone lags one render behind a quick second Enter.
  const busyRef = useRef(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busyRef.current) return;
    const refused = refusal?.() ?? '';
    // The form's own answers come before any account: said whoever is held.
    if (refused) {
      pageToasts.error(refused);
      return;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      await signOutSettled();
      await send();
      // The account held may be another one (a session that ended without signing out): the main page draws
      // only after its own check has seen who signed in, never from the held account's lists.
      useWorkspaceStore.setState({ authChecked: false });
      navigate('/', { replace: true });
    } catch (error) {
      pageToasts.error(failureText(error, fallback));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  return { busy, submit };
}
