import { create } from 'zustand';
import type { TraceDetail, TraceRun } from './traceGraph';

type Update<T> = T | ((current: T) => T);

// The trace store's face towards the page. Loading runs and details comes with the engine's trace work; until
// then the loads keep nothing and clearTrace clears.
export interface TraceState {
  traceRuns: TraceRun[];
  activeTraceId: string;
  liveTraceId: string;
  traceDetail: TraceDetail | null;
  historyDetails: Record<string, TraceDetail>;

  loadTraceRuns: (threadId: string) => Promise<void>;
  loadTraceDetail: (threadId: string, traceId: string) => Promise<void>;
  loadHistoryDetails: (threadId: string, traceIds: string[]) => Promise<void>;
  clearTrace: () => void;
  setTraceRuns: (runs: Update<TraceRun[]>) => void;
  setTraceDetail: (detail: Update<TraceDetail | null>) => void;
  setActiveTraceId: (traceId: string) => void;
  setLiveTraceId: (traceId: string) => void;
}

const apply = <T>(update: Update<T>, current: T): T =>
  typeof update === 'function' ? (update as (value: T) => T)(current) : update;

export const useTraceStore = create<TraceState>()((set) => ({
  traceRuns: [],
  activeTraceId: '',
  liveTraceId: '',
  traceDetail: null,
  historyDetails: {},

  loadTraceRuns: async () => undefined,
  loadTraceDetail: async () => undefined,
  loadHistoryDetails: async () => undefined,
  clearTrace: () => set({ traceRuns: [], activeTraceId: '', liveTraceId: '', traceDetail: null }),
  setTraceRuns: (runs) => set((s) => ({ traceRuns: apply(runs, s.traceRuns) })),
  setTraceDetail: (detail) => set((s) => ({ traceDetail: apply(detail, s.traceDetail) })),
  setActiveTraceId: (traceId) => set({ activeTraceId: traceId }),
  setLiveTraceId: (traceId) => set({ liveTraceId: traceId }),
}));
