// Trace graph speed: microseconds to add one event to a live graph of 1,000 to 8,000 events of long-20k's
// trace (its events repeated with later sequence numbers and fresh ids past its 2,002).
import { it } from 'vitest';
import { renderWhole } from '../../../tests/service/lib/script.mjs';
import { applyTraceEvent, type TraceDetail, type TraceEvent, type TraceRun } from '../traceGraph';
import { fixtures } from '../testing/fixtures';
import { report } from './benchBridge';

function events(count: number): { run: TraceRun; list: TraceEvent[] } {
  const { trace } = renderWhole(fixtures, 'long-20k');
  const base = trace.events as unknown as TraceEvent[];
  const list: TraceEvent[] = [];
  for (let round = 0; list.length < count; round++) {
    for (const event of base) {
      if (list.length >= count) break;
      const sequence = list.length + 1;
      const callId = typeof event.tool_call_id === 'string' ? `${event.tool_call_id}-r${round}` : undefined;
      list.push({ ...event, event_id: `e-${sequence}`, sequence, ...(callId ? { tool_call_id: callId } : {}) });
    }
  }
  return { run: trace.run as TraceRun, list };
}

it('trace graph', () => {
  const SIZES = [1000, 2000, 4000, 8000];
  const ADDED = 400;
  const perEvent = new Map<number, number>();
  const WINDOWS = 8;
  const { run: longRun, list: longList } = events(Math.max(...SIZES) + ADDED * WINDOWS);
  for (const size of SIZES) {
    let graph: TraceDetail | null = null;
    for (let i = 0; i < size; i++) graph = applyTraceEvent(graph, longList[i], longRun);
    // Several windows of events added one after another; the best one, so a collection of earlier garbage
    // that lands in a window does not count.
    let best = Infinity;
    for (let w = 0; w < WINDOWS; w++) {
      const from = size + w * ADDED;
      const started = performance.now();
      for (let i = from; i < from + ADDED; i++) graph = applyTraceEvent(graph, longList[i], longRun);
      best = Math.min(best, ((performance.now() - started) * 1000) / ADDED);
    }
    perEvent.set(size, best);
  }
  const lines = ['trace graph: µs to add one event to a graph of'];
  for (const size of SIZES) lines.push(`  ${String(size).padStart(5)} events: ${perEvent.get(size)!.toFixed(2)} µs`);
  const ratio = perEvent.get(8000)! / perEvent.get(1000)!;
  lines.push(`  target: at 8,000 at most 3× the figure at 1,000: ${ratio <= 3 ? 'met' : 'NOT met'} (ratio ${ratio.toFixed(2)})`);
  report(lines);
});
