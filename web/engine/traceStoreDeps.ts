import type { ExecutionDeps } from './executionDeps';
import { useTraceStore } from './useTraceStore';

type TraceDeps = Pick<
  ExecutionDeps,
  'getTraceRuns' | 'getActiveTraceId' | 'getLiveTraceId' | 'setTraceRuns' | 'setTraceDetail' | 'setActiveTraceId' | 'setLiveTraceId'
>;

/** The engine's trace accessors over the trace store, the same wherever the accessors are installed. */
export function traceStoreDeps(): TraceDeps {
  const traces = () => useTraceStore.getState();
  return {
    getTraceRuns: () => traces().traceRuns,
    getActiveTraceId: () => traces().activeTraceId,
    getLiveTraceId: () => traces().liveTraceId,
    setTraceRuns: (runs) => traces().setTraceRuns(runs),
    setTraceDetail: (detail) => traces().setTraceDetail(detail),
    setActiveTraceId: (traceId) => traces().setActiveTraceId(traceId),
    setLiveTraceId: (traceId) => traces().setLiveTraceId(traceId),
  };
}
