import { useEffect, useState } from 'react';

/**
 * While `streaming`, the value as of the last animation frame: a run changes its messages hundreds of times a
 * second, and drawing each change would leave the page no time to paint. Otherwise the value itself.
 */
export function useFrameSampled<T>(value: T, streaming: boolean): T {
  const [sampled, setSampled] = useState(value);
  useEffect(() => {
    if (!streaming) return;
    const frame = requestAnimationFrame(() => setSampled(value));
    return () => cancelAnimationFrame(frame);
  }, [value, streaming]);
  return streaming ? sampled : value;
}
