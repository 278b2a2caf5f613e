import { useEffect, useState } from 'react';

/**
 * While `streaming`, the value as of the last animation frame: a run changes its messages hundreds of times a
 * second, and drawing each change would leave the page no time to paint. Otherwise the value itself. The sample
 * follows the value while idle, so the render on which streaming begins shows the newest value, never one left
 * over from an earlier run.
 */
export function useFrameSampled<T>(value: T, streaming: boolean): T {
  const [sampled, setSampled] = useState(value);
  const [sampling, setSampling] = useState(streaming);
  // Adjusted during render (not in an effect), so no frame draws the stale sample.
  if (sampling !== streaming) setSampling(streaming);
  const starting = streaming && !sampling;
  if ((!streaming || starting) && sampled !== value) setSampled(value);
  useEffect(() => {
    if (!streaming) return;
    const frame = requestAnimationFrame(() => setSampled(value));
    return () => cancelAnimationFrame(frame);
  }, [value, streaming]);
  return streaming && !starting ? sampled : value;
}
