// The summary of a run's subagent dispatches for display: which kinds it dispatched, how often, how long.
import type { ToolCallEntry } from './messages';
import type { TraceDetail, TraceNode } from './traceGraph';

export type FlowStageType = 'storybuilding' | 'review' | 'general';

export interface FlowSubStep {
  /** The dispatch's task node. */
  nodeId: string;
}

export interface FlowStage {
  type: FlowStageType;
  subSteps: FlowSubStep[];
}

export interface StageFlow {
  stages: FlowStage[];
  totalDurationMs?: number;
}

const KINDS: readonly string[] = ['storybuilding', 'review', 'general'];

function instanceKind(agentName: unknown): FlowStageType | null {
  if (typeof agentName !== 'string') return null;
  const rest = agentName.endsWith('-subagent') ? agentName.slice(0, -'-subagent'.length) : agentName;
  if (rest.endsWith('-review')) return 'review';
  return KINDS.includes(rest) ? (rest as FlowStageType) : null;
}

const timeOf = (value: unknown) => (typeof value === 'string' ? value : '');

export function buildStageFlow(graph: TraceDetail | null | undefined, tools: readonly ToolCallEntry[] | undefined): StageFlow {
  if (!graph || graph.nodes.length === 0) return { stages: [] };
  const dispatches = graph.nodes.filter((n) => n.kind === 'task');
  const instances = graph.nodes
    .filter((n) => n.kind === 'agent' && n.agent_role === 'subagent')
    .map((node, order) => ({ node, order, start: timeOf(node.started_at), kind: instanceKind(node.agent_name), taken: false }))
    .sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : a.order - b.order));
  const byKey = new Map<string, ToolCallEntry>();
  for (const tool of tools ?? []) if (tool.key) byKey.set(tool.key, tool);

  const kindOf = (dispatch: TraceNode): FlowStageType => {
    const callId = dispatch.node_id.startsWith('task:') ? dispatch.node_id.slice(5) : null;
    const declared = callId !== null ? byKey.get(callId)?.subagentType : undefined;
    if (declared !== undefined && KINDS.includes(declared)) return declared as FlowStageType;
    const from = timeOf(dispatch.started_at);
    const to = typeof dispatch.ended_at === 'string' ? dispatch.ended_at : from;
    for (const instance of instances) {
      if (instance.taken || instance.kind === null || instance.start < from || instance.start > to) continue;
      instance.taken = true;
      return instance.kind;
    }
    return 'general';
  };

  const stages: FlowStage[] = [];
  let total: number | undefined;
  for (const dispatch of dispatches) {
    const type = kindOf(dispatch);
    let stage = stages.find((s) => s.type === type);
    if (!stage) stages.push((stage = { type, subSteps: [] }));
    stage.subSteps.push({ nodeId: dispatch.node_id });
    if (typeof dispatch.duration_ms === 'number') total = (total ?? 0) + dispatch.duration_ms;
  }
  return total === undefined ? { stages } : { stages, totalDurationMs: total };
}
