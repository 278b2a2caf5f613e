import { describe, expect, it } from 'vitest';
import { buildStageFlow } from './stageFlow';
import type { TraceDetail, TraceNode } from './traceGraph';
import type { ToolCallEntry } from './messages';

const task = (id: string, started: string, ended?: string, duration?: number): TraceNode => ({
  node_id: `task:${id}`,
  kind: 'task',
  started_at: started,
  ...(ended ? { ended_at: ended } : {}),
  ...(duration !== undefined ? { duration_ms: duration } : {}),
});
const agent = (name: string, started: string, n = 1): TraceNode => ({ node_id: `agent:${name}:${n}`, kind: 'agent', agent_name: name, agent_role: 'subagent', started_at: started });
const graph = (...nodes: TraceNode[]): TraceDetail => ({ run: { trace_id: 'tr', status: 'completed' }, events: [], nodes, context: [], todos: [] });
const tool = (key: string, subagentType?: string): ToolCallEntry => ({ key, name: 'task', status: 'done', ...(subagentType !== undefined ? { subagentType } : {}) });
const summary = (flow: ReturnType<typeof buildStageFlow>) => flow.stages.map((s) => `${s.type}:${s.subSteps.map((x) => x.nodeId.slice(5)).join(',')}`);

describe('stage flow', () => {
  it.each<[string, TraceDetail | null, ToolCallEntry[], string[]]>([
    ['no graph', null, [], []],
    ['a graph without nodes', graph(), [], []],
    ['nodes but no dispatch', graph(agent('storybuilding-subagent', '1')), [], []],
    ['a review call leaves the instance in its span for the next dispatch', graph(task('A', '1', '5'), task('B', '1', '5'), agent('storybuilding-subagent', '2')), [tool('A', 'review')], ['review:A', 'storybuilding:B']],
    ['a subagent type that is none of the kinds does not count', graph(task('A', '1', '5'), agent('general-subagent', '3')), [tool('A', 'storybuilding-subagent')], ['general:A']],
    ['an instance named …-review-subagent is a review', graph(task('A', '1', '5'), agent('outline-review-subagent', '3')), [], ['review:A']],
    ['instances without a kind are passed over, not taken', graph(task('A', '1', '9'), agent('evaluation-subagent', '2'), agent('detail-outline-subagent', '3'), agent('storybuilding-subagent', '4')), [], ['storybuilding:A']],
    ['two dispatches over one instance: the first takes it', graph(task('A', '1', '9'), task('B', '1', '9'), agent('storybuilding-subagent', '5')), [], ['storybuilding:A', 'general:B']],
    ['the second takes the next free instance in its span', graph(task('A', '1', '9'), task('B', '1', '9'), agent('review-subagent', '6'), agent('storybuilding-subagent', '5')), [], ['storybuilding:A', 'review:B']],
    ['an open dispatch spans only its start', graph(task('A', '3'), agent('storybuilding-subagent', '4'), task('B', '4'), agent('general-subagent', '4', 2)), [], ['general:A', 'storybuilding:B']],
    ['kinds review, storybuilding, review make two stages', graph(task('A', '1', '2'), task('B', '3', '4'), task('C', '5', '6')), [tool('A', 'review'), tool('B', 'storybuilding'), tool('C', 'review')], ['review:A,C', 'storybuilding:B']],
    ['of two calls with one key the later counts', graph(task('A', '1', '2')), [tool('A', 'review'), tool('A', 'general')], ['general:A']],
    ['a node id without "task:" has no call', graph({ ...task('A', '1', '2'), node_id: 'A' }), [tool('A', 'review')], ['general:']],
  ])('%s', (_name, detail, tools, expected) => {
    expect(summary(buildStageFlow(detail, tools))).toEqual(expected);
  });

  it.each<[Array<number | undefined>, number | undefined]>([
    [[1200, undefined, 800], 2000],
    [[undefined], undefined],
    [[0], 0],
  ])('durations %j total %j', (durations, total) => {
    const flow = buildStageFlow(graph(...durations.map((d, i) => task(`D${i}`, '1', '2', d))), []);
    expect(flow.totalDurationMs).toBe(total);
    expect('totalDurationMs' in flow).toBe(total !== undefined);
  });
});
