import { describe, expect, it } from 'vitest';
import type { ChatMessage } from './messages';
import { stageFlowsWithCache, type FlowCache } from './useStageFlows';
import type { TraceDetail } from './traceGraph';

const graph = (id: string): TraceDetail => ({ run: { trace_id: id, status: 'completed' }, events: [], nodes: [], context: [], todos: [] });
const reply = (traceId: string, tools = [] as ChatMessage['tools']): ChatMessage => ({ role: 'assistant', content: 'x', traceId, tools });

describe('stage flows', () => {
  it('a trace event recomputes only the live trace\'s flow, and nothing changed keeps the array', () => {
    const cache: FlowCache = [];
    const history = { 'tr-1': graph('tr-1') };
    const messages = [{ role: 'user', content: 'q' } as ChatMessage, reply('tr-1'), reply('tr-live')];
    const first = stageFlowsWithCache(cache, null, messages, graph('tr-live'), history);
    expect(first.map((f) => f !== null)).toEqual([false, true, true]);
    const again = stageFlowsWithCache(cache, first, messages, cache[2].graph!, history);
    expect(again).toBe(first);
    const next = stageFlowsWithCache(cache, first, messages, graph('tr-live'), history);
    expect(next).not.toBe(first);
    expect(next[1]).toBe(first[1]);
    expect(next[2]).not.toBe(first[2]);
  });

  it('the active flow uses the tools of the last reply of its trace', () => {
    const tools = [{ key: 'c', name: 'task', status: 'done' as const, subagentType: 'storybuilding' }];
    const messages = [reply('tr-1'), reply('tr-1', tools)];
    const flows = stageFlowsWithCache([], null, messages, graph('tr-1'), {});
    expect(flows[0]).toEqual(flows[1]);
  });
});
