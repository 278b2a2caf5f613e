import { useMemo, useState } from 'react';
import type { ChatMessage, ToolCallEntry } from './messages';
import { buildStageFlow, type StageFlow } from './stageFlow';
import type { TraceDetail } from './traceGraph';

interface FlowEntry {
  traceId: string | undefined;
  graph: TraceDetail | undefined;
  tools: readonly ToolCallEntry[] | undefined;
  flow: StageFlow | null;
}

export type FlowCache = FlowEntry[];

/**
 * One flow per message: the active trace's graph (with the tools of the last reply of that trace), or the
 * message's history graph, or none. A flow is rebuilt only when its trace id, graph object or tools list
 * changed; with no change at all the previous array comes back.
 */
export function stageFlowsWithCache(
  cache: FlowCache,
  previous: Array<StageFlow | null> | null,
  messages: readonly ChatMessage[],
  traceDetail: TraceDetail | null,
  historyDetails: Record<string, TraceDetail>,
): Array<StageFlow | null> {
  const activeTrace = traceDetail?.run?.trace_id;
  let ownerTools: ToolCallEntry[] | undefined;
  if (traceDetail) {
    for (let i = messages.length - 1; i >= 0; i--) {
      const m = messages[i];
      if (m.role === 'assistant' && m.traceId === activeTrace) {
        ownerTools = m.tools ?? [];
        break;
      }
    }
  }
  let changed = previous === null || previous.length !== messages.length;
  const flows = messages.map((message, i) => {
    const traceId = message.traceId;
    let graph: TraceDetail | undefined;
    let tools: readonly ToolCallEntry[] | undefined;
    if (traceId && traceDetail && traceId === activeTrace) {
      graph = traceDetail;
      tools = ownerTools;
    } else if (traceId && Object.hasOwn(historyDetails, traceId)) {
      graph = historyDetails[traceId];
      tools = message.tools;
    }
    const held = cache[i];
    if (held && held.traceId === traceId && held.graph === graph && held.tools === tools) return held.flow;
    const flow = graph ? buildStageFlow(graph, tools ?? []) : null;
    cache[i] = { traceId, graph, tools, flow };
    changed = true;
    return flow;
  });
  cache.length = messages.length;
  return changed || !previous ? flows : previous;
}

/** Keeps one conversation's flows between renders. */
class FlowMemo {
  private readonly cache: FlowCache = [];
  private last: Array<StageFlow | null> | null = null;

  flows(messages: readonly ChatMessage[], traceDetail: TraceDetail | null, historyDetails: Record<string, TraceDetail>) {
    this.last = stageFlowsWithCache(this.cache, this.last, messages, traceDetail, historyDetails);
    return this.last;
  }
}

/** The stage flows of a conversation's messages, memoised per message. */
export function useStageFlows(
  messages: readonly ChatMessage[],
  traceDetail: TraceDetail | null,
  historyDetails: Record<string, TraceDetail>,
): Array<StageFlow | null> {
  const [memo] = useState(() => new FlowMemo());
  return useMemo(() => memo.flows(messages, traceDetail, historyDetails), [memo, messages, traceDetail, historyDetails]);
}
