import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';
import { clearEngineToasts, engineToasts } from './notify';
import { installWorkspaceRecord, thread, type WorkspaceRecord } from './testing/workspaceRecord';
import type { TraceDetail, TraceEvent, TraceRun } from './traceGraph';
import { applyLiveTraceEvent, applyTraceSnapshot, runFromStartEvent, upsertRunFirst, useTraceStore } from './useTraceStore';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), info: vi.fn() } }));

let host: FakeHost;
let record: WorkspaceRecord;
const traces = () => useTraceStore.getState();
const run = (id: string, status = 'completed'): TraceRun => ({ trace_id: id, status });
const detail = (id: string, status = 'completed'): TraceDetail => ({ run: run(id, status), events: [], nodes: [], context: [], todos: [] });
const event = (type: string, fields: Partial<TraceEvent> = {}): TraceEvent => ({ event_id: `${type}-${fields.sequence ?? 1}`, sequence: 1, type, trace_id: 'tr-live', timestamp: '2026-03-01T08:00:00.000Z', ...fields });

beforeEach(() => {
  host = installFakeHost();
  record = { workspaceId: 'ws-1', threadId: 'th-1', threads: [thread('th-1')] };
  installWorkspaceRecord(record);
  useTraceStore.setState({ traceRuns: [], runsThreadId: '', activeTraceId: '', liveTraceId: '', traceDetail: null, historyDetails: {} });
  clearEngineToasts();
});
afterEach(() => host.uninstall());

describe('loading', () => {
  it.each([
    ['keeps the active run the list holds', 'tr-2', [run('tr-1'), run('tr-2')], 'tr-2'],
    ['takes the first when the list lacks it', 'tr-9', [run('tr-1'), run('tr-2')], 'tr-1'],
    ['empties it for an empty list', 'tr-9', [], ''],
  ])('a list load %s, never touching the live id', async (_, active, list, expected) => {
    host.route('GET', '/api/threads/th-1/traces', json(200, list));
    useTraceStore.setState({ activeTraceId: active, liveTraceId: 'tr-elsewhere', traceDetail: detail(active) });
    await traces().loadTraceRuns('th-1');
    expect(traces()).toMatchObject({ traceRuns: list, activeTraceId: expected, liveTraceId: 'tr-elsewhere', traceDetail: null });
  });

  it.each([
    ['comes', json(200, [run('tr-old')]), ['tr-live', 'tr-old'], []],
    ['fails', json(500, { detail: '服务忙' }), ['tr-live'], [{ kind: 'error', text: '服务忙' }]],
  ])('keeps the live run first, with its graph and as the active run, when a list load %s mid-run', async (_, answer, ids, toasts) => {
    host.route('GET', '/api/threads/th-1/traces', answer);
    const live = detail('tr-live', 'running');
    useTraceStore.setState({ traceRuns: [{ ...run('tr-live', 'running'), thread_id: 'th-1' }], activeTraceId: 'tr-live', liveTraceId: 'tr-live', traceDetail: live });
    await traces().loadTraceRuns('th-1');
    expect(traces().traceRuns.map((r) => r.trace_id)).toEqual(ids);
    expect(traces()).toMatchObject({ activeTraceId: 'tr-live', liveTraceId: 'tr-live' });
    expect(traces().traceDetail).toBe(live);
    expect(engineToasts()).toEqual(toasts);
  });

  it.each([
    ['an error object', json(500, { detail: '服务忙' }), '服务忙'],
    ['a bare text', null, '无法加载 Trace 列表。'],
  ])('a failed list load with %s empties the list and says so', async (_, answer, text) => {
    if (answer) host.route('GET', '/api/threads/th-1/traces', answer);
    else host.failNext('http_request', 'socket closed');
    useTraceStore.setState({ traceRuns: [run('tr-1')], activeTraceId: 'tr-1' });
    await traces().loadTraceRuns('th-1');
    expect(traces()).toMatchObject({ traceRuns: [], activeTraceId: '' });
    expect(engineToasts()).toEqual([{ kind: 'error', text }]);
    expect(toast.error).toHaveBeenCalledWith(text);
  });

  it('asks nothing for the live run, nor for a run not in the current thread\'s list', async () => {
    useTraceStore.setState({ liveTraceId: 'tr-live', traceDetail: detail('tr-live', 'running'), traceRuns: [run('tr-prev')], runsThreadId: 'th-0' });
    await traces().loadTraceDetail('th-1', 'tr-live');
    await traces().loadTraceDetail('th-1', 'tr-prev');
    expect(host.requests).toEqual([]);
    expect(traces().traceDetail?.run.trace_id).toBe('tr-live');
  });

  it('loads the history one after another, leaving out a failing run without a message', async () => {
    host.route('GET', '/api/threads/th-1/traces/tr-1', json(200, detail('tr-1')));
    host.route('GET', '/api/threads/th-1/traces/tr-2', json(500, { detail: 'x' }));
    host.route('GET', '/api/threads/th-1/traces/tr-3', json(200, detail('tr-3')));
    await traces().loadHistoryDetails('th-1', ['tr-1', 'tr-2', 'tr-3']);
    expect(Object.keys(traces().historyDetails)).toEqual(['tr-1', 'tr-3']);
    expect(host.requests.map((r) => r.path.split('/').pop())).toEqual(['tr-1', 'tr-2', 'tr-3']);
    expect(engineToasts()).toEqual([]);
  });

  it.each([
    ['without a run', { events: [], nodes: [] }],
    ['without a node list', { run: run('tr-1'), events: [] }],
    ['that is a list', [detail('tr-1')]],
  ])('a graph answer %s is not held: the active graph is none, with the load\'s failure text, and history leaves it out', async (_, answer) => {
    host.route('GET', '/api/threads/th-1/traces/tr-1', json(200, answer));
    host.route('GET', '/api/threads/th-1/traces/tr-2', json(200, detail('tr-2')));
    useTraceStore.setState({ traceRuns: [run('tr-1'), run('tr-2')], runsThreadId: 'th-1', traceDetail: detail('tr-2') });
    await traces().loadTraceDetail('th-1', 'tr-1');
    expect(traces().traceDetail).toBeNull();
    expect(engineToasts()).toEqual([{ kind: 'error', text: '无法加载 Trace 详情。' }]);
    await traces().loadHistoryDetails('th-1', ['tr-1', 'tr-2']);
    expect(Object.keys(traces().historyDetails)).toEqual(['tr-2']);
  });

  it('drops a late answer for the previous thread', async () => {
    const answer = deferred<FakeAnswer>();
    host.route('GET', '/api/threads/th-1/traces', () => answer.promise);
    const load = traces().loadTraceRuns('th-1');
    await vi.waitFor(() => expect(host.requests).toHaveLength(1));
    record.threadId = 'th-2';
    answer.resolve(json(200, [run('tr-1')]));
    await load;
    expect(traces().traceRuns).toEqual([]);
  });

  it('clearTrace keeps the history', () => {
    const history = { 'tr-1': detail('tr-1') };
    useTraceStore.setState({ traceRuns: [run('tr-1')], activeTraceId: 'tr-1', liveTraceId: 'tr-1', historyDetails: history });
    traces().clearTrace();
    expect(traces()).toMatchObject({ traceRuns: [], activeTraceId: '', liveTraceId: '', traceDetail: null });
    expect(traces().historyDetails).toBe(history);
  });
});

describe('stream updates', () => {
  const deps = () => installWorkspaceRecord(record);

  it('upsertRunFirst moves the run to the front and keeps the others in order', () => {
    expect(upsertRunFirst([run('a'), run('b'), run('c')], run('b', 'running')).map((r) => `${r.trace_id}:${r.status}`)).toEqual(['b:running', 'a:completed', 'c:completed']);
  });

  it('a run_start lists the run first; run_end clears live, run_awaiting does not', () => {
    useTraceStore.setState({ traceRuns: [run('tr-old')] });
    applyLiveTraceEvent(deps(), event('run_start', { status: 'running', input: { thread_id: 'th-1' } }));
    expect(traces().traceRuns.map((r) => r.trace_id)).toEqual(['tr-live', 'tr-old']);
    expect(traces()).toMatchObject({ activeTraceId: 'tr-live', liveTraceId: 'tr-live' });
    applyLiveTraceEvent(deps(), event('run_awaiting', { sequence: 2 }));
    expect(traces().liveTraceId).toBe('tr-live');
    applyLiveTraceEvent(deps(), event('run_end', { sequence: 3 }));
    expect(traces()).toMatchObject({ activeTraceId: 'tr-live', liveTraceId: '' });
    expect(traces().traceDetail?.events).toHaveLength(3);
  });

  it('a run_start without input leaves the store as it was', () => {
    expect(() => runFromStartEvent(event('run_start'))).toThrow('Trace run_start event is missing input metadata.');
    const before = traces();
    expect(() => applyLiveTraceEvent(deps(), event('run_start'))).toThrow();
    expect(traces()).toBe(before);
  });

  it('a snapshot that is not running becomes active and ends the live run', () => {
    useTraceStore.setState({ liveTraceId: 'tr-live' });
    applyTraceSnapshot(deps(), detail('tr-snap', 'completed'));
    expect(traces()).toMatchObject({ activeTraceId: 'tr-snap', liveTraceId: '', traceRuns: [{ trace_id: 'tr-snap' }] });
  });
});
