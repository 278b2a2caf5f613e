// The page's timers with a delay (cache write debounces, polls, the heartbeat) and Date.now on a clock of the race
// test's own. It moves only when the test lets the page idle, so a run plays the same whatever the machine's load,
// and a run's timers never fire into the next run: each run starts a fresh clock. Timers of no delay stay real.

type Handle = ReturnType<typeof setTimeout>;
interface Timer {
  due: number;
  run: () => void;
  every: number;
}

const real = {
  setTimeout: globalThis.setTimeout,
  clearTimeout: globalThis.clearTimeout,
  setInterval: globalThis.setInterval,
  clearInterval: globalThis.clearInterval,
  now: Date.now,
};

let now = 0;
let base = 0;
let next = 1;
const timers = new Map<number, Timer>();

function add(run: () => void, delay: number, every: number): Handle {
  const id = next++;
  timers.set(id, { due: now + delay, run, every });
  return id as unknown as Handle;
}

function clear(handle: Handle | undefined, realClear: (handle: Handle | undefined) => void) {
  if (typeof handle === 'number' && timers.delete(handle)) return;
  realClear(handle);
}

/** Puts the page's delayed timers and Date.now on the test's clock, from zero. */
export function installRaceClock(): void {
  now = 0;
  base = real.now();
  timers.clear();
  const later = (callback: (...args: unknown[]) => void, args: unknown[]) => () => callback(...args);
  globalThis.setTimeout = ((callback: (...args: unknown[]) => void, delay?: number, ...args: unknown[]) =>
    delay && delay > 0 ? add(later(callback, args), delay, 0) : real.setTimeout(callback, delay, ...args)) as typeof setTimeout;
  globalThis.setInterval = ((callback: (...args: unknown[]) => void, delay?: number, ...args: unknown[]) =>
    add(later(callback, args), Math.max(1, delay ?? 0), Math.max(1, delay ?? 0))) as typeof setInterval;
  globalThis.clearTimeout = ((handle?: Handle) => clear(handle, real.clearTimeout)) as typeof clearTimeout;
  globalThis.clearInterval = ((handle?: Handle) => clear(handle, real.clearInterval)) as typeof clearInterval;
  Date.now = () => base + now;
}

/** Back to the real timers; what was pending on the test's clock never fires. */
export function uninstallRaceClock(): void {
  timers.clear();
  Object.assign(globalThis, { setTimeout: real.setTimeout, clearTimeout: real.clearTimeout, setInterval: real.setInterval, clearInterval: real.clearInterval });
  Date.now = real.now;
}

/** Moves the clock on by `ms`, running each timer due on the way in the order of its time, then of its making. */
export function advanceRaceClock(ms: number): void {
  const end = now + ms;
  for (;;) {
    let first: [number, Timer] | undefined;
    for (const entry of timers) if (entry[1].due <= end && (!first || entry[1].due < first[1].due)) first = entry;
    if (!first) break;
    const [id, timer] = first;
    now = timer.due;
    if (timer.every > 0) timer.due += timer.every;
    else timers.delete(id);
    timer.run();
  }
  now = end;
}
