import { create } from 'zustand';
import { accountTurn, registerAccountState } from '../core/accountEvents';
import { fetchTraceDetail, fetchTraceRuns } from '../core/api';
import { activeThreadIdOr } from './executionDeps';
import { notifyError } from './notify';
import { applyTraceEvent, type TraceDetail, type TraceEvent, type TraceRun } from './traceGraph';

type Update<T> = T | ((current: T) => T);

// The runs of the active thread: the service's list, the active run's graph and every run's graph, and the run
// streaming into this page. Loads drop an answer whose thread is no longer the active one.
export interface TraceState {
  traceRuns: TraceRun[];
  /** The thread whose runs `traceRuns` holds, once its list has come. */
  runsThreadId: string;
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

const RUNS_FAILED = '无法加载 Trace 列表。';
const DETAIL_FAILED = '无法加载 Trace 详情。';

/** A failed service call carries its message; a host command's rejection is a bare text and gets ours. */
const loadFailureText = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

const isActive = (threadId: string) => activeThreadIdOr(threadId) === threadId;

export const useTraceStore = create<TraceState>()((set, get) => ({
  traceRuns: [],
  runsThreadId: '',
  activeTraceId: '',
  liveTraceId: '',
  traceDetail: null,
  historyDetails: {},

  loadTraceRuns: async (threadId) => {
    if (!threadId) {
      set({ traceRuns: [], runsThreadId: '', activeTraceId: '', liveTraceId: '', traceDetail: null });
      return;
    }
    let runs: TraceRun[] = [];
    // A failed load reads as an empty list, and then says so.
    let failure: { error: unknown } | null = null;
    const turn = accountTurn();
    try {
      const answer = await fetchTraceRuns(threadId);
      runs = Array.isArray(answer) ? (answer as unknown[]).filter((r): r is TraceRun => !!r && typeof (r as TraceRun).trace_id === 'string') : [];
    } catch (error) {
      failure = { error };
    }
    if (!isActive(threadId)) return;
    const { liveTraceId, traceRuns, traceDetail, activeTraceId } = get();
    // A run streaming into this thread stays first, keeps its graph and stays the active run.
    const live = liveTraceId ? traceRuns.find((r) => r.trace_id === liveTraceId) : undefined;
    if (live && (live.thread_id === undefined || live.thread_id === threadId)) {
      set({
        traceRuns: upsertRunFirst(runs, live),
        runsThreadId: threadId,
        activeTraceId: liveTraceId,
        traceDetail: traceDetail?.run.trace_id === liveTraceId ? traceDetail : null,
      });
    } else {
      const keep = runs.some((r) => r.trace_id === activeTraceId) ? activeTraceId : (runs[0]?.trace_id ?? '');
      set({ traceRuns: runs, runsThreadId: threadId, activeTraceId: keep, traceDetail: null });
    }
    if (failure) notifyError(loadFailureText(failure.error, RUNS_FAILED), turn);
  },

  loadTraceDetail: async (threadId, traceId) => {
    if (!threadId || !traceId) {
      set({ traceDetail: null });
      return;
    }
    const { liveTraceId, runsThreadId, traceRuns } = get();
    if (traceId === liveTraceId) return;
    // An id left from the previous thread is not asked for under the new one.
    if (runsThreadId !== threadId || !traceRuns.some((r) => r.trace_id === traceId)) return;
    const turn = accountTurn();
    try {
      const detail: unknown = await fetchTraceDetail(threadId, traceId);
      if (!isActive(threadId) || get().liveTraceId === traceId) return;
      // A graph the page cannot read counts as a failed load: the stage flows read its run and nodes.
      if (!isTraceSnapshot(detail)) throw new Error(DETAIL_FAILED);
      set({ traceDetail: detail });
    } catch (error) {
      if (!isActive(threadId)) return;
      set({ traceDetail: null });
      notifyError(loadFailureText(error, DETAIL_FAILED), turn);
    }
  },

  loadHistoryDetails: async (threadId, traceIds) => {
    if (!threadId || traceIds.length === 0) {
      set({ historyDetails: {} });
      return;
    }
    const loaded: Record<string, TraceDetail> = {};
    for (const traceId of traceIds) {
      try {
        const detail: unknown = await fetchTraceDetail(threadId, traceId);
        if (isTraceSnapshot(detail)) loaded[traceId] = detail;
      } catch {
        // A run whose graph cannot be had is left out.
      }
      if (!isActive(threadId)) return;
    }
    set({ historyDetails: loaded });
  },

  clearTrace: () => set({ traceRuns: [], runsThreadId: '', activeTraceId: '', liveTraceId: '', traceDetail: null }),
  setTraceRuns: (runs) => set((s) => ({ traceRuns: apply(runs, s.traceRuns) })),
  setTraceDetail: (detail) => set((s) => ({ traceDetail: apply(detail, s.traceDetail) })),
  // A stream sets both ids on every trace event; an unchanged id notifies nobody.
  setActiveTraceId: (traceId) => {
    if (get().activeTraceId !== traceId) set({ activeTraceId: traceId });
  },
  setLiveTraceId: (traceId) => {
    if (get().liveTraceId !== traceId) set({ liveTraceId: traceId });
  },
}));

export const RUN_START_WITHOUT_INPUT = 'Trace run_start event is missing input metadata.';

/** The run record of a run learned from its run_start event. */
export function runFromStartEvent(event: TraceEvent): TraceRun {
  const input = event.input;
  if (!input || typeof input !== 'object' || Array.isArray(input)) throw new Error(RUN_START_WITHOUT_INPUT);
  const meta = input as Record<string, unknown>;
  const run: TraceRun = { trace_id: event.trace_id, status: typeof event.status === 'string' ? event.status : 'running' };
  for (const key of ['workspace_id', 'thread_id', 'session_name', 'workspace_path', 'endpoint']) {
    if (typeof meta[key] === 'string') run[key] = meta[key];
  }
  run.started_at = event.timestamp;
  return run;
}

/** The run of a graph whose run nobody knows yet; it is not listed. */
export function placeholderRun(event: TraceEvent): TraceRun {
  return { trace_id: event.trace_id, status: typeof event.status === 'string' ? event.status : 'running' };
}

/** The run first, then the others in their order. */
export function upsertRunFirst(runs: readonly TraceRun[], run: TraceRun): TraceRun[] {
  return [run, ...runs.filter((r) => r.trace_id !== run.trace_id)];
}

/** The trace setters and getters the stream's updates go through. */
export interface TraceAccess {
  getTraceRuns: () => TraceRun[];
  setTraceRuns: (runs: Update<TraceRun[]>) => void;
  setTraceDetail: (detail: Update<TraceDetail | null>) => void;
  setActiveTraceId: (traceId: string) => void;
  setLiveTraceId: (traceId: string) => void;
}

/** One trace event of the stream: the run list, the graph, the active and the live run. */
export function applyLiveTraceEvent(access: TraceAccess, event: TraceEvent): void {
  if (event.type === 'run_start') {
    const run = runFromStartEvent(event);
    access.setTraceRuns((runs) => upsertRunFirst(runs, run));
  }
  access.setTraceDetail((detail) => {
    const run =
      detail && detail.run.trace_id === event.trace_id
        ? detail.run
        : (access.getTraceRuns().find((r) => r.trace_id === event.trace_id) ?? placeholderRun(event));
    return applyTraceEvent(detail, event, run);
  });
  access.setActiveTraceId(event.trace_id);
  access.setLiveTraceId(event.type === 'run_end' || event.type === 'run_error' ? '' : event.trace_id);
}

/** A whole graph sent by the stream. */
export function applyTraceSnapshot(access: TraceAccess, snapshot: TraceDetail): void {
  access.setTraceDetail(snapshot);
  access.setTraceRuns((runs) => upsertRunFirst(runs, snapshot.run));
  access.setActiveTraceId(snapshot.run.trace_id);
  access.setLiveTraceId(snapshot.run.status === 'running' ? snapshot.run.trace_id : '');
}

/** A graph the page can hold (a snapshot or a loaded one): its run has a text trace id and its lists are lists. */
export function isTraceSnapshot(value: unknown): value is TraceDetail {
  if (!value || typeof value !== 'object') return false;
  const d = value as Record<string, unknown>;
  const run = d.run as Record<string, unknown> | null | undefined;
  return !!run && typeof run === 'object' && typeof run.trace_id === 'string' && run.trace_id !== '' && Array.isArray(d.events) && Array.isArray(d.nodes);
}

// The runs shown belong to the account's thread.
registerAccountState('trace store', () => {
  useTraceStore.getState().clearTrace();
  useTraceStore.setState({ historyDetails: {} });
});
