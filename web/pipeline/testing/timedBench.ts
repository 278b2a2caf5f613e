/**
 * A bench task that times each call of fn itself and, when the measured loop (after the warm-up) ends, reports
 * the median of those times and how many there were.
 */
export function timedBench(name: string, time: number, fn: () => void, report: (median: number, runs: number) => void) {
  let samples: number[] = [];
  const options = {
    time,
    warmupTime: 500,
    setup: () => {
      samples = [];
    },
    teardown: (_task: unknown, mode?: 'warmup' | 'run') => {
      if (mode !== 'run') return;
      samples.sort((a, b) => a - b);
      report(samples[Math.floor(samples.length / 2)], samples.length);
    },
  };
  const timed = () => {
    const started = performance.now();
    fn();
    samples.push(performance.now() - started);
  };
  return [name, timed, options] as const;
}
