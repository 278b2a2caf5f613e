import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  beginLoading,
  currentLoadingCount,
  endLoading,
  failToolCall,
  finishToolCall,
  greetingMessage,
  hasRealConversation,
  newMessageId,
  startToolCall,
  toolEventFields,
  type ChatMessage,
  type ToolCallEntry,
} from './messages';

const call = (data: Record<string, unknown>) => ({ type: 'tool_call', data });
const output = (data: Record<string, unknown>) => ({ type: 'tool_output', data });
const error = (data: Record<string, unknown>) => ({ type: 'tool_error', data });
const entry = (key: string, name: string, status: ToolCallEntry['status'], more: Partial<ToolCallEntry> = {}): ToolCallEntry => ({
  key,
  name,
  status,
  startedAt: 100,
  ...more,
});

describe('tool calls', () => {
  const NOW = 5000;
  afterEach(() => vi.useRealTimers());

  type Op = typeof startToolCall;
  const cases: Array<[string, Op, ToolCallEntry[] | undefined, ReturnType<typeof call>, Array<Partial<ToolCallEntry>>]> = [
    ['two calls without id get the keys "-1" and "-2"', startToolCall, [entry('write_file-1', 'write_file', 'running')], call({ tool: 'write_file' }),
      [{ key: 'write_file-1' }, { key: 'write_file-2', name: 'write_file', status: 'running', startedAt: NOW, iteration: null }]],
    ['a call without a name is an unknown tool', startToolCall, undefined, call({ tool: '  ' }), [{ key: '未知工具-1', name: '未知工具' }]],
    ['a repeated call id runs again, keeping its start and name of subagent, replacing type and iteration', startToolCall,
      [entry('c1', 'task', 'done', { subagentName: 'a', subagentType: 'storybuilding', iteration: 2, endedAt: 200 })], call({ tool: 'task', call_id: 'c1' }),
      [{ key: 'c1', status: 'running', startedAt: 100, subagentName: 'a', subagentType: undefined, iteration: null, endedAt: 200 }]],
    ['end rule 1: the first running entry with the call id', finishToolCall,
      [entry('c1', 'x', 'running'), entry('c1', 'x', 'running')], output({ tool: 'x', call_id: 'c1' }),
      [{ status: 'done', endedAt: NOW }, { status: 'running' }]],
    ['end rule 2: without id, the last running entry of the name', finishToolCall,
      [entry('a', 'x', 'running'), entry('b', 'x', 'running'), entry('c', 'x', 'done')], output({ tool: 'x' }),
      [{ status: 'running' }, { status: 'done', endedAt: NOW }, { status: 'done' }]],
    ['end rule 3: none running, the last entry of the name is overwritten', failToolCall,
      [entry('a', 'x', 'done'), entry('b', 'x', 'done', { endedAt: 1 })], error({ tool: 'x' }),
      [{ status: 'done' }, { status: 'failed', endedAt: NOW }]],
    ['end rule 4: no entry of the name, a finished one is appended', finishToolCall, [], output({ tool: 'x' }),
      [{ key: 'x-1', name: 'x', status: 'done', startedAt: NOW, endedAt: NOW }]],
    ['a tool_error whose call id names a done entry fails the running one of the name', failToolCall,
      [entry('c1', 'x', 'done'), entry('c2', 'x', 'running')], error({ tool: 'x', call_id: 'c1' }),
      [{ key: 'c1', status: 'done' }, { key: 'c2', status: 'failed', endedAt: NOW }]],
  ];

  it.each(cases)('%s', (_name, op, tools, event, expected) => {
    vi.useFakeTimers({ now: NOW });
    const before = structuredClone(tools);
    const result = op(tools, event);
    expect(result).toHaveLength(expected.length);
    expected.forEach((fields, i) => {
      for (const [key, value] of Object.entries(fields)) expect(result[i][key as keyof ToolCallEntry], `${i}.${key}`).toEqual(value);
    });
    expect(tools).toEqual(before);
  });

  it.each([
    [3, 3],
    ['3', 3],
    [' 4 ', 4],
    ['', null],
    ['x', null],
    [undefined, null],
  ])('iteration %j is read as %j', (iteration, expected) => {
    expect(toolEventFields(call({ iteration })).iteration).toBe(expected);
  });

  it('reads names trimmed and a subagent type only when it is text', () => {
    const fields = toolEventFields(call({ tool: ' task ', call_id: ' c9 ', subagent_name: ' ', subagent_type: 7 }));
    expect(fields).toMatchObject({ name: 'task', callId: 'c9', subagentName: undefined, subagentType: undefined });
    expect(toolEventFields(call({ subagent_type: '' })).subagentType).toBe('');
    expect(startToolCall([], call({ tool: 'task', subagent_type: 7 }))[0]).not.toHaveProperty('subagentType');
  });
});

describe('conversation', () => {
  const user: ChatMessage = { role: 'user', content: '写', messageId: 'u-1' };
  it.each<[string, ChatMessage[] | undefined, boolean]>([
    ['no list', undefined, false],
    ['an empty list', [], false],
    ['the workspace greeting', [greetingMessage(true)], false],
    ['the other greeting', [greetingMessage(false)], false],
    ['a user message', [user], true],
    ['a greeting text after a user message', [user, greetingMessage(true)], true],
    ['a reply that is no greeting', [{ role: 'assistant', content: '好的' }], true],
  ])('hasRealConversation of %s is %s', (_name, list, expected) => {
    expect(hasRealConversation(list)).toBe(expected);
  });

  it('greetings carry only role and content', () => {
    expect(greetingMessage(true)).toEqual({ role: 'assistant', content: '我们开始新的故事吧～' });
    expect(greetingMessage(false)).toEqual({ role: 'assistant', content: '先选择一个工作目录，再开启或恢复创作会话。' });
  });
});

describe('loading count', () => {
  it('stays at zero and clears loading when ended too often; overlapping runs keep it until the last ends', () => {
    const set = vi.fn();
    while (currentLoadingCount() > 0) endLoading(set);
    endLoading(set);
    expect(currentLoadingCount()).toBe(0);
    expect(set).toHaveBeenLastCalledWith({ loading: false });
    beginLoading(set);
    beginLoading(set);
    set.mockClear();
    endLoading(set);
    expect(set).not.toHaveBeenCalled();
    endLoading(set);
    expect(set).toHaveBeenLastCalledWith({ loading: false });
  });
});

describe('message ids', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('are "u-" and a UUID, or the time and a page counter without one', () => {
    expect(newMessageId()).toMatch(/^u-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    vi.stubGlobal('crypto', {});
    const [a, b] = [newMessageId(), newMessageId()];
    expect(a).toMatch(/^u-\d+-\d+$/);
    expect(Number(b.split('-')[2])).toBe(Number(a.split('-')[2]) + 1);
  });
});
