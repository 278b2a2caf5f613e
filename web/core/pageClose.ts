// The page's close: before the window closes the host ends the page itself and waits for what each `pagehide`
// listener hands its event (`waitUntil`), so a write given here is on disk before the process ends.
type HandOver = PageTransitionEvent & { waitUntil?: (written: Promise<void>) => void };

// Outlives the account: the page's close is bound once per write.
const bound = new Set<() => Promise<void>>();

/** Runs `write` at the page's close and hands its promise to the host; binding the same write again does nothing. */
export function writeAtPageClose(write: () => Promise<void>): void {
  if (bound.has(write) || typeof window === 'undefined' || typeof window.addEventListener !== 'function') return;
  bound.add(write);
  window.addEventListener('pagehide', (event) => {
    // Written whether or not the host waits for it.
    const written = write();
    (event as HandOver).waitUntil?.(written);
  });
}
