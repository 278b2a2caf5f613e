// The graph of one generation run: its events in sequence order and the nodes derived from them. The engine
// reads two kinds of node: subagent dispatches ("task") and subagent instances ("agent").

export interface TraceRun {
  trace_id: string;
  status: string;
  [field: string]: unknown;
}

export interface TraceEvent {
  event_id: string;
  sequence: number;
  type: string;
  trace_id: string;
  status?: string;
  timestamp: string;
  agent_name?: string;
  tool_name?: string;
  tool_call_id?: string;
  duration_ms?: number;
  input?: unknown;
  usage?: { total_tokens?: number; [field: string]: unknown };
  [field: string]: unknown;
}

export interface TraceNode {
  node_id: string;
  kind: string;
  agent_name?: string;
  agent_role?: 'subagent' | 'main';
  started_at?: string;
  ended_at?: string;
  duration_ms?: number;
  [field: string]: unknown;
}

export interface TraceDetail {
  run: TraceRun;
  events: TraceEvent[];
  nodes: TraceNode[];
  context: unknown[];
  todos: unknown[];
}

const SUBAGENT_SUFFIX = '-subagent';
const INSTANCE_EVENTS: ReadonlySet<string> = new Set(['llm_start', 'llm_end', 'llm_error', 'tool_start', 'tool_end', 'tool_error']);
const TASK_EVENTS: ReadonlySet<string> = new Set(['tool_start', 'tool_end', 'tool_error']);

const callIdOf = (event: TraceEvent) => (typeof event.tool_call_id === 'string' && event.tool_call_id !== '' ? event.tool_call_id : null);

/** The one pass over a run's events, kept between events so that an event in sequence order extends it. */
class GraphPass {
  readonly ids = new Set<string>();
  private readonly stack: string[] = [];
  private readonly open = new Map<string, string>(); // call id -> start time, in order of start
  private readonly instances = new Map<string, number>();
  private readonly under = new Map<string, string | null>();
  private readonly closed: TraceNode[] = []; // ended dispatches and instances, in the order they were added

  constructor(readonly events: TraceEvent[]) {
    for (const event of events) this.take(event);
  }

  get lastSequence(): number {
    return this.events.length ? this.events[this.events.length - 1].sequence : -Infinity;
  }

  append(event: TraceEvent): void {
    this.events.push(event);
    this.take(event);
  }

  /** Closed nodes so far, and the dispatches open now, for a lazy listing made later (see graphOf). */
  get listingPoint(): { closed: number; open: Array<[string, string]> } {
    return { closed: this.closed.length, open: this.open.size ? [...this.open] : [] };
  }

  nodes(at: { closed: number; open: Array<[string, string]> }): TraceNode[] {
    const nodes = this.closed.slice(0, at.closed);
    for (const [callId, startedAt] of at.open) nodes.push({ node_id: `task:${callId}`, kind: 'task', started_at: startedAt });
    return nodes;
  }

  private take(event: TraceEvent): void {
    this.ids.add(event.event_id);
    if (event.tool_name === 'task' && TASK_EVENTS.has(event.type)) {
      const callId = callIdOf(event);
      if (event.type === 'tool_start') {
        if (callId !== null) {
          this.stack.push(callId);
          this.open.set(callId, event.timestamp);
        }
        return;
      }
      // An end removes the top of the stack whichever dispatch it ends: the service's own graphs do the same.
      this.stack.pop();
      const node: TraceNode = {
        node_id: `task:${callId ?? event.event_id}`,
        kind: 'task',
        started_at: (callId !== null ? this.open.get(callId) : undefined) ?? event.timestamp,
        ended_at: event.timestamp,
      };
      if (event.duration_ms !== undefined) node.duration_ms = event.duration_ms;
      if (callId !== null) this.open.delete(callId);
      this.closed.push(node);
      return;
    }
    const agent = event.agent_name;
    if (!INSTANCE_EVENTS.has(event.type) || typeof agent !== 'string' || !agent.endsWith(SUBAGENT_SUFFIX)) return;
    const dispatch = this.stack.length ? this.stack[this.stack.length - 1] : null;
    if (dispatch !== null && this.under.has(agent) && this.under.get(agent) === dispatch) return;
    const n = (this.instances.get(agent) ?? 0) + 1;
    this.instances.set(agent, n);
    this.under.set(agent, dispatch);
    this.closed.push({ node_id: `agent:${agent}:${n}`, kind: 'agent', agent_name: agent, agent_role: 'subagent', started_at: event.timestamp });
  }
}

// The pass behind each graph this module made, with the number of events it had then, kept on the graph under a
// symbol that copies and comparisons do not see. A graph whose events array has grown since (it was extended)
// no longer matches its pass and is rebuilt instead.
const PASS = Symbol('trace graph pass');
type Passed = TraceDetail & { [PASS]?: { pass: GraphPass; length: number } };

function graphOf(run: TraceRun, pass: GraphPass, carried?: TraceDetail): TraceDetail {
  const at = pass.listingPoint;
  let nodes: TraceNode[] | undefined;
  // The nodes are listed when first read: adding an event costs the same however long the run is.
  const graph: TraceDetail = {
    run,
    events: pass.events,
    get nodes() {
      return (nodes ??= pass.nodes(at));
    },
    set nodes(value: TraceNode[]) {
      nodes = value;
    },
    context: carried?.context ?? [],
    todos: carried?.todos ?? [],
  };
  Object.defineProperty(graph, PASS, { value: { pass, length: pass.events.length } });
  return graph;
}

/** The graph of a run from its events, taken in the order given. */
export function buildTraceGraph(run: TraceRun, events: readonly TraceEvent[]): TraceDetail {
  return graphOf(run, new GraphPass(events.slice()));
}

/**
 * Merges one event into the graph of its run. An event that comes after every earlier one (by sequence) and is
 * new extends the graph's pass; a repeated or out-of-order event rebuilds the graph from its sorted events. An
 * extension shares the events array with the graph it was made from, which the result supersedes.
 */
export function applyTraceEvent(graph: TraceDetail | null | undefined, event: TraceEvent, run: TraceRun): TraceDetail {
  const same = graph != null && graph.run.trace_id === event.trace_id ? graph : undefined;
  if (!same) return graphOf(run, new GraphPass([event]));
  const known = (same as Passed)[PASS];
  if (known && known.length === same.events.length && known.pass.events === same.events) {
    const { pass } = known;
    if (!pass.ids.has(event.event_id) && event.sequence >= pass.lastSequence) {
      pass.append(event);
      return graphOf(same.run, pass, same);
    }
  }
  const events = same.events.filter((e) => e.event_id !== event.event_id);
  events.push(event);
  events.sort((a, b) => a.sequence - b.sequence);
  return graphOf(same.run, new GraphPass(events), same);
}
