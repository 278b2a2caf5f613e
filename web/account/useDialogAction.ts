import { useEffect, useRef, useState } from 'react';
import { failureText } from '../core/client';

/**
 * One action at a time for an account dialog: `run` refuses a second action while one is under way, shows a
 * failure as the dialog's own error, and touches no state once the dialog has closed.
 */
export function useDialogAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // Held outside the rendering state, so a second action started before the next render is refused.
  const busyNow = useRef(false);
  const mounted = useRef(false);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const run = async (action: () => Promise<void>, fallback: string) => {
    if (busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    setError('');
    try {
      await action();
    } catch (failure) {
      if (mounted.current) setError(failureText(failure, fallback));
    } finally {
      busyNow.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  return {
    busy,
    error,
    setError,
    run,
    isBusy: () => busyNow.current,
    isMounted: () => mounted.current,
  };
}
