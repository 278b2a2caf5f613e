import { describe, expect, it } from 'vitest';
import type { RunState } from '../core/types';
import type { ChatMessage } from './messages';
import { executionPhaseOf, markAwaitingAnswered, normalizeOptions, reconcileLastAssistant, replacePlaceholder, RUNNING_PLACEHOLDER } from './phase';
import type { MessageRow } from './rows';

const reply = (fields: Partial<ChatMessage> = {}): ChatMessage => ({ role: 'assistant', content: '正文', ...fields });
const asking = { kind: 'choice' as const, question: '主角的性别？', options: null, multi_select: false, askedAt: 'x' };
const running = [{ key: 'c1', name: 'task', status: 'running' as const }];

describe('executionPhaseOf', () => {
  it.each<[string, Partial<ChatMessage>, string]>([
    ['billing-detached wins, even over a question', { billingDetached: true, awaitingInput: asking }, 'idle'],
    ['a question wins over a final status', { awaitingInput: asking, status: 'completed' }, 'asking'],
    ['completed with a tool still running delivers', { status: 'completed', tools: running }, 'delivering'],
    ['failed', { status: 'failed' }, 'failed'],
    ['stopped', { status: 'stopped' }, 'stopped'],
    ['answered', { status: 'answered' }, 'answered'],
    ['a running tool thinks', { tools: running, content: RUNNING_PLACEHOLDER }, 'thinking'],
    ['a streaming thought thinks', { thoughts: [{ id: 1, text: 'x', status: 'streaming', startedAt: 0 }] }, 'thinking'],
    ['the placeholder boots', { content: RUNNING_PLACEHOLDER }, 'booting'],
    ['"正在生成..." boots', { content: '正在生成...' }, 'booting'],
    ['"正在优化..." boots', { content: '正在优化...' }, 'booting'],
    ['empty content boots', { content: '' }, 'booting'],
    ['a greeting is idle', { content: '我们开始新的故事吧～' }, 'idle'],
    ['a loaded text with a trace thinks', { traceId: 'tr-1' }, 'thinking'],
    ['a queued reply thinks', { status: 'queued', content: '排队中…' }, 'thinking'],
    ['rows count for nothing', { rows: [{ seq: 1, id: 'r', kind: 'text', status: 'streaming', startedAt: 0 }] }, 'idle'],
  ])('%s', (_, fields, phase) => {
    expect(executionPhaseOf(reply(fields))).toBe(phase);
  });
});

describe('replacePlaceholder and options', () => {
  it('replaces only an empty or placeholder content', () => {
    expect(replacePlaceholder('', 'a')).toBe('a');
    expect(replacePlaceholder(RUNNING_PLACEHOLDER, 'a')).toBe('a');
    expect(replacePlaceholder('已有', 'a')).toBe('已有');
  });

  it('keeps option entries with a text label and drops the rest; no list gives null', () => {
    expect(normalizeOptions([{ label: '男', description: '冷' }, { label: 3 }, null, 'x', { label: '女', description: 7 }])).toEqual([
      { label: '男', description: '冷' },
      { label: '女' },
    ]);
    expect(normalizeOptions({ label: '男' })).toBeNull();
    expect(normalizeOptions(undefined)).toBeNull();
  });
});

describe('reconcileLastAssistant', () => {
  const user: ChatMessage = { role: 'user', content: '写', messageId: 'u-1' };
  const at = '2026-03-01T09:00:00.000Z';
  const awaiting = { kind: 'review', review_kind: null, review_id: 'rv-1', question: '通过吗？', options: [{ label: '通过' }, { bad: 1 }], multi_select: null, source: null, asked_at: null };

  it.each<[string, RunState, Partial<ChatMessage> | null]>([
    ['no trace id: stopped, no record', { status: 'running' }, { status: 'stopped', content: '连接曾中断，本次任务未在服务器留下记录。' }],
    ['idle: stopped, no record', { trace_id: 'tr-1', status: 'idle' }, { status: 'stopped', content: '连接曾中断，本次任务未在服务器留下记录。' }],
    ['running: unchanged', { trace_id: 'tr-1', status: 'running' }, null],
    ['awaiting without the question: unchanged', { trace_id: 'tr-1', status: 'awaiting_input' }, null],
    ['completed', { trace_id: 'tr-1', status: 'completed' }, { status: 'completed', content: '已完成（断线期间任务在服务器跑完），产物已写入工作区。' }],
    ['failed', { trace_id: 'tr-1', status: 'failed' }, { status: 'failed', content: '⚠️ 任务失败（恢复会话时对账发现）。' }],
    ['interrupted', { trace_id: 'tr-1', status: 'interrupted' }, { status: 'failed', content: '连接中断，已生成的内容已保存，可以重试。' }],
    ['another status', { trace_id: 'tr-1', status: 'paused' }, { status: 'stopped', content: '任务已停止（恢复会话时对账发现）。' }],
  ])('on the placeholder, %s', (_, state, change) => {
    const list = [user, reply({ content: RUNNING_PLACEHOLDER })];
    const next = reconcileLastAssistant(list, state, at);
    if (change === null) expect(next).toBeNull();
    else expect(next?.[1]).toMatchObject({ ...change, executionPhase: change.status === 'completed' ? 'delivering' : change.status });
    expect(list[1].content).toBe(RUNNING_PLACEHOLDER);
  });

  it('keeps real text and only settles the status', () => {
    const next = reconcileLastAssistant([user, reply({ content: '半截正文', traceId: 'tr-1' })], { trace_id: 'tr-1', status: 'completed' }, at);
    expect(next?.[1]).toMatchObject({ content: '半截正文', status: 'completed', executionPhase: 'delivering' });
  });

  it('restores a waiting question with its kind, options and the reconciliation time', () => {
    const state = { trace_id: 'tr-2', status: 'awaiting_input', awaiting } as unknown as RunState;
    const next = reconcileLastAssistant([user, reply({ content: RUNNING_PLACEHOLDER })], state, at);
    expect(next?.[1]).toMatchObject({
      content: '通过吗？',
      traceId: 'tr-2',
      executionPhase: 'asking',
      awaitingInput: { kind: 'review', review_id: 'rv-1', question: '通过吗？', options: [{ label: '通过' }], multi_select: false, askedAt: at },
    });
    expect(next?.[1].status).toBeUndefined();
    expect(next?.[1].awaitingInput).not.toHaveProperty('review_kind');
  });

  it.each<[string, ChatMessage[]]>([
    ['an empty list', []],
    ['a last user message', [user]],
    ['a reply with a status', [user, reply({ status: 'failed' })]],
    ['a reply with a question', [user, reply({ awaitingInput: asking })]],
    ['a reply of another trace', [user, reply({ traceId: 'tr-A' })]],
    // Its billing watch settles it from the operation and the conversation; the run state alone left it detached.
    ['a detached reply', [user, reply({ billingDetached: true, billingManaged: true })]],
  ])('changes nothing for %s', (_, list) => {
    expect(reconcileLastAssistant(list, { trace_id: 'tr-B', status: 'completed' }, at)).toBeNull();
  });

  describe('a reply without trace id, the run state being that of an earlier message', () => {
    const list = [user, reply({ traceId: 'tr-1', status: 'completed' }), { ...user, messageId: 'u-2' }, reply({ content: RUNNING_PLACEHOLDER })];

    it.each(['completed', 'failed', 'interrupted', 'cancelled'])('an ended run (%s) is not its ending: no record', (status) => {
      const next = reconcileLastAssistant(list, { trace_id: 'tr-1', status }, at);
      expect(next?.[3]).toMatchObject({ status: 'stopped', content: '连接曾中断，本次任务未在服务器留下记录。' });
    });

    it.each<[string, RunState]>([
      ['running', { trace_id: 'tr-1', status: 'running' }],
      ['awaiting_input', { trace_id: 'tr-1', status: 'awaiting_input', awaiting: { kind: 'choice', question: '早先的问题', options: [], multi_select: false } }],
    ])('a run still going (%s) leaves it as it is', (_, state) => {
      expect(reconcileLastAssistant(list, state, at)).toBeNull();
    });
  });
});

describe('markAwaitingAnswered', () => {
  const row: MessageRow = { seq: 1, id: 'x', kind: 'text', text: '前文', status: 'complete', startedAt: 0 };

  it('with rows, adds the question as a row and rebuilds the content', () => {
    const next = markAwaitingAnswered(reply({ rows: [row], awaitingInput: asking, content: '前文' }), 5);
    expect(next.rows?.map((r) => r.text)).toEqual(['前文', '主角的性别？']);
    expect(next).toMatchObject({ status: 'answered', executionPhase: 'answered', content: '前文\n\n主角的性别？' });
    expect(next.awaitingInput).toBeUndefined();
  });

  it('without rows, only removes the question', () => {
    const next = markAwaitingAnswered(reply({ awaitingInput: asking, content: '主角的性别？' }));
    expect(next).toMatchObject({ status: 'answered', content: '主角的性别？', executionPhase: 'answered' });
    expect(next.rows).toBeUndefined();
  });

  it('returns a message without a question as it is', () => {
    const m = reply();
    expect(markAwaitingAnswered(m)).toBe(m);
  });
});
