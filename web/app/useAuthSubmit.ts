import { useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { toast } from 'sonner';
import { failureText } from '../core/client';
import { signOutSettled } from '../core/useWorkspaceStore';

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
    if (refused) {
      toast.error(refused);
      return;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      await signOutSettled();
      await send();
      navigate('/', { replace: true });
    } catch (error) {
      toast.error(failureText(error, fallback));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  return { busy, submit };
}
