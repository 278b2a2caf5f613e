import { describe, expect, it } from 'vitest';
import { applyTraceEvent, buildTraceGraph, type TraceDetail, type TraceEvent, type TraceRun } from './traceGraph';
import { renderWhole } from '../../tests/service/lib/script.mjs';
import { fixtureNames, fixtures } from './testing/fixtures';

const run: TraceRun = { trace_id: 'tr', status: 'running' };
let n = 0;
const ev = (type: string, more: Partial<TraceEvent> = {}): TraceEvent => {
  n += 1;
  return { event_id: `e${n}`, sequence: n, type, trace_id: 'tr', timestamp: `T${String(n).padStart(3, '0')}`, ...more };
};
const start = (id?: string) => ev('tool_start', { tool_name: 'task', ...(id ? { tool_call_id: id } : {}) });
const end = (id?: string, more: Partial<TraceEvent> = {}) => ev('tool_end', { tool_name: 'task', ...(id ? { tool_call_id: id } : {}), ...more });
const sub = (name = 'storybuilding-subagent', type = 'llm_start') => ev(type, { agent_name: name });
const ids = (graph: TraceDetail) => graph.nodes.map((node) => `${node.node_id}@${node.started_at}${node.ended_at ? `-${node.ended_at}` : ''}`);

function build(events: () => TraceEvent[]) {
  n = 0;
  return buildTraceGraph(run, events());
}

describe('trace graph', () => {
  it.each<[string, () => TraceEvent[], string[]]>([
    ['a subagent inside one dispatch is one instance', () => [start('A'), sub(), sub(), end('A', { duration_ms: 5 })], ['agent:storybuilding-subagent:1@T002', 'task:A@T001-T004']],
    ['the same subagent in a second dispatch is instance 2', () => [start('A'), sub(), end('A'), start('B'), sub(), sub(), end('B')],
      ['agent:storybuilding-subagent:1@T002', 'task:A@T001-T003', 'agent:storybuilding-subagent:2@T005', 'task:B@T004-T007']],
    ['two subagent events with no dispatch open are two instances', () => [sub(), sub('storybuilding-subagent', 'tool_end')],
      ['agent:storybuilding-subagent:1@T001', 'agent:storybuilding-subagent:2@T002']],
    ['an end removes the top of the stack whatever its id', () => [start('A'), start('B'), end('A'), sub()],
      ['task:A@T001-T003', 'agent:storybuilding-subagent:1@T004', 'task:B@T002']],
    ['a start without call id opens nothing; its end names the event', () => [start(), end(undefined)], ['task:e2@T002-T002']],
    ['an open dispatch comes after the ended ones, without an end', () => [start('A'), start('B'), end('B')], ['task:B@T002-T003', 'task:A@T001']],
    ['main-agent and run events make no node', () => [ev('run_start'), ev('llm_start', { agent_name: 'main' }), ev('tool_start', { tool_name: 'write_file', agent_name: 'main' }), ev('run_end')], []],
  ])('%s', (_name, events, expected) => {
    expect(ids(build(events))).toEqual(expected);
  });

  it('keeps the duration of an ended dispatch', () => {
    expect(build(() => [start('A'), end('A', { duration_ms: 42 })]).nodes[0]).toEqual({ node_id: 'task:A', kind: 'task', started_at: 'T001', ended_at: 'T002', duration_ms: 42 });
  });

  it('replaces an event of the same id and sorts late events by sequence', () => {
    n = 0;
    const [a, b, c] = [start('A'), sub(), end('A')];
    let graph = applyTraceEvent(null, a, run);
    graph = applyTraceEvent(graph, c, run);
    graph = applyTraceEvent(graph, b, run);
    graph = applyTraceEvent(graph, { ...b, agent_name: 'general-subagent' }, run);
    expect(graph.events.map((e) => e.event_id)).toEqual(['e1', 'e2', 'e3']);
    expect(ids(graph)).toEqual(['agent:general-subagent:1@T002', 'task:A@T001-T003']);
  });

  it('starts afresh from an event of another run, with the run given', () => {
    n = 0;
    const graph = buildTraceGraph(run, [start('A')]);
    const other: TraceRun = { trace_id: 'tr-2', status: 'running' };
    const next = applyTraceEvent(graph, { ...sub(), trace_id: 'tr-2' }, other);
    expect(next.run).toBe(other);
    expect(next.events).toHaveLength(1);
  });

  it('extends a graph from the service the same as a rebuild', () => {
    n = 0;
    const events = [start('A'), sub(), end('A'), start('B'), sub()];
    const service: TraceDetail = { run, events: events.slice(0, 3), nodes: [{ node_id: 'run', kind: 'run' }], context: ['c'], todos: [] };
    let graph = service;
    for (const event of events.slice(3)) graph = applyTraceEvent(graph, event, run);
    expect(graph.nodes).toEqual(buildTraceGraph(run, events).nodes);
    expect(graph.context).toEqual(['c']);
    expect(service.events).toHaveLength(3);
  });
});

describe('the fixtures\' traces', () => {
  // A fixed disorder, so a failure replays: a full shuffle of a short trace; in a long one every 50th pair swapped
  // (each late event rebuilds the graph, so a full shuffle of 2,000 events would cost millions of steps).
  const shuffled = <T,>(list: T[]) => {
    if (list.length < 200) return list.map((v, i) => [(i * 7919) % 104729, v] as const).sort((a, b) => a[0] - b[0]).map(([, v]) => v);
    const out = list.slice();
    for (let i = 1; i < out.length; i += 50) [out[i - 1], out[i]] = [out[i], out[i - 1]];
    return out;
  };

  const rendered = new Map(fixtureNames.map((name) => [name, renderWhole(fixtures, name)]));
  it.each(fixtureNames.filter((name) => rendered.get(name)!.trace.events.length > 0))('%s: the nodes built from its events are its hand-written nodes, in order and out of order', (name) => {
    const { fixture, trace } = rendered.get(name)!;
    const events = trace.events as unknown as TraceEvent[];
    const expected = fixture.after?.trace_nodes ?? [];
    let graph: TraceDetail | null = null;
    for (const event of events) graph = applyTraceEvent(graph, event, trace.run as TraceRun);
    expect(graph!.nodes).toEqual(expected);
    let replayed: TraceDetail | null = null;
    for (const event of shuffled(events)) replayed = applyTraceEvent(replayed, event, trace.run as TraceRun);
    expect(replayed!.events).toEqual(events);
    expect(replayed!.nodes).toEqual(expected);
  }, 60_000);
});
