import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { accountTurn } from '../core/accountEvents';
import { useContentStore } from '../pipeline/useContentStore';
import { applyStreamEvent, type GenerationContext } from './eventHandler';
import type { ChatMessage } from './messages';
import { KEPT_TEXT_CHARS } from './rows';
import { clearEngineToasts, engineToasts } from './notify';
import { pipelineHooks } from './pipelineHooks';
import { installWorkspaceRecord, thread } from './testing/workspaceRecord';
import { useTraceStore } from './useTraceStore';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), info: vi.fn() } }));

const receiveOperation = vi.fn();
const refresh = vi.fn(async () => null);

function context(fields: Partial<GenerationContext> = {}, reply: Partial<ChatMessage> = {}) {
  let message: ChatMessage = { role: 'assistant', content: '正在执行...', tools: [], ...reply };
  const deps = installWorkspaceRecord({ workspaceId: 'ws-1', threadId: 'th-1', threads: [thread('th-1')] });
  const ctx: GenerationContext = {
    turn: accountTurn(),
    workspaceId: 'ws-1', threadId: 'th-1', billingOn: true, billingOwner: 'writer', repair: false, answerMode: false, resumedTraceId: '',
    userMessageId: 'u-1', modelText: '', thoughts: [], thoughtsChanged: false, rows: [], rowsChanged: false, rowsMode: false, tokenTotal: 0,
    interruptSeen: false, finalData: null, operationId: '', reconcileSeen: false, chargeNote: '', accepted: () => true, traceId: '', traceEnded: false, refunded: false, deps,
    reply: () => message,
    updateReply: (updater) => {
      message = updater(message);
    },
    ...fields,
  };
  return { ctx, reply: () => message };
}

beforeEach(() => {
  useBillingStore.setState({ receiveOperation, refresh });
  useTraceStore.setState({ traceRuns: [], activeTraceId: '', liveTraceId: 'tr-x', traceDetail: null });
  useContentStore.setState({ outlinePipeline: null });
  clearEngineToasts();
});
afterEach(() => vi.clearAllMocks());

const streaming = [{ id: 1, text: '想', status: 'streaming' as const, startedAt: 0 }];

type Row = [string, string, unknown, Partial<GenerationContext>, Partial<ChatMessage>, boolean, (c: GenerationContext, r: ChatMessage) => void];
const rows: Row[] = [
  ['billing with an operation', 'billing', { operation_id: 'op-1', status: 'running' }, {}, {}, false, (c, r) => {
    expect(c.operationId).toBe('op-1');
    expect(r.billingOperationId).toBe('op-1');
    expect(receiveOperation).toHaveBeenCalledOnce();
  }],
  ['billing without a text operation id', 'billing', { operation_id: 7, status: 'budget_exhausted', charged: 1 }, {}, {}, false, (c, r) => {
    expect(c.operationId).toBe('');
    expect(r.billingOperationId).toBeUndefined();
    expect(receiveOperation).not.toHaveBeenCalled();
  }],
  ['budget_exhausted with a charge that is no number', 'billing', { operation_id: 'op-1', status: 'budget_exhausted', charged: '1' }, {}, { content: '正文' }, false, (_, r) => {
    expect(receiveOperation).toHaveBeenCalledOnce();
    expect(r.content).toBe('正文');
  }],
  ['billing_error', 'billing_error', {}, { thoughts: streaming }, { content: '半截' }, false, (c, r) => {
    expect(r).toMatchObject({ status: 'failed', content: '半截\n\n系统故障，本次操作按规则退分。最终退款状态请查看账单。', contentFormat: 'markdown' });
    expect(c.thoughts[0].status).toBe('interrupted');
  }],
  ['billing_reconcile', 'billing_reconcile', { operation_id: 'op-2' }, {}, {}, false, (c) => {
    expect(c).toMatchObject({ reconcileSeen: true, operationId: 'op-2' });
    expect(refresh).toHaveBeenCalledOnce();
  }],
  ['model_stream', 'model_stream', { content: '字' }, { modelText: '文' }, {}, false, (c) => expect(c.modelText).toBe('文字')],
  // Past the kept length only the count grows: the text stays the start of the whole.
  ['model_stream past the kept length', 'model_stream', { content: '尾声' }, { modelText: 'x'.repeat(KEPT_TEXT_CHARS - 1) }, {}, false, (c) => {
    expect([c.modelText.length, c.modelText.at(-1), c.modelOmitted]).toEqual([KEPT_TEXT_CHARS, '尾', 1]);
  }],
  ['model_stream to a text already full', 'model_stream', { content: '尾声' }, { modelText: 'x'.repeat(KEPT_TEXT_CHARS), modelOmitted: 5 }, {}, false, (c) => {
    expect([c.modelText.length, c.modelOmitted]).toEqual([KEPT_TEXT_CHARS, 7]);
  }],
  ['model_stream in rows mode', 'model_stream', { content: '字' }, { rowsMode: true }, {}, false, (c) => expect(c.modelText).toBe('')],
  ['reasoning_stream labelled by the running tool', 'reasoning_stream', { content: '想' }, {}, { tools: [{ key: 'k', name: 'task', status: 'running', subagentType: 'writing' }] }, false, (c) => {
    expect(c.thoughts).toMatchObject([{ text: '想', label: '正文写作', status: 'streaming' }]);
    expect(c.thoughtsChanged).toBe(true);
  }],
  ['reasoning_stream in rows mode', 'reasoning_stream', { content: '想' }, { rowsMode: true }, {}, false, (c) => expect(c.thoughts).toEqual([])],
  ['row', 'row', { op: 'open', seq: 1, id: 'x', kind: 'text' }, {}, {}, false, (c) => expect(c).toMatchObject({ rowsMode: true, rowsChanged: true, rows: [{ id: 'x' }] })],
  ['trace_event run_start', 'trace_event', { type: 'run_start', trace_id: 'tr-1', event_id: 'e1', sequence: 1, timestamp: 't', input: { thread_id: 'th-1' } }, {}, {}, false, (_, r) => {
    expect(r.traceId).toBe('tr-1');
    expect(useTraceStore.getState()).toMatchObject({ activeTraceId: 'tr-1', liveTraceId: 'tr-1', traceRuns: [{ trace_id: 'tr-1', thread_id: 'th-1' }] });
  }],
  ['trace_event llm_end adds its tokens', 'trace_event', { type: 'llm_end', trace_id: 'tr-1', event_id: 'e2', sequence: 2, timestamp: 't', usage: { total_tokens: 40 } }, { tokenTotal: 2 }, {}, false, (c) => expect(c.tokenTotal).toBe(42)],
  ['trace_event llm_end with tokens that are no number', 'trace_event', { type: 'llm_end', trace_id: 'tr-1', event_id: 'e2', sequence: 2, timestamp: 't', usage: { total_tokens: '40' } }, { tokenTotal: 2 }, {}, false, (c) => expect(c.tokenTotal).toBe(2)],
  ['trace_snapshot running', 'trace_snapshot', { run: { trace_id: 'tr-s', status: 'running' }, events: [], nodes: [], context: [], todos: [] }, {}, {}, false, () => {
    expect(useTraceStore.getState()).toMatchObject({ activeTraceId: 'tr-s', liveTraceId: 'tr-s' });
  }],
  ['trace_snapshot without a text trace id is ignored', 'trace_snapshot', { run: { trace_id: 5 }, events: [], nodes: [] }, {}, {}, false, () => {
    expect(useTraceStore.getState()).toMatchObject({ traceDetail: null, liveTraceId: 'tr-x' });
  }],
  ['model_output', 'model_output', { content: 'x' }, {}, {}, false, (c, r) => expect([c.modelText, r.content]).toEqual(['', '正在执行...'])],
  ['status queued', 'status', { status: 'queued' }, {}, {}, false, (_, r) => expect(r).toMatchObject({ status: 'queued', content: '排队中…前面的生成完成后自动开始' })],
  ['status started after queued', 'status', { status: 'started' }, {}, { status: 'queued', content: '排队中' }, false, (_, r) => {
    expect(r.status).toBeUndefined();
    expect(r.content).toBe('正在执行...');
  }],
  ['status started without queued', 'status', { status: 'started' }, {}, { content: '正文' }, false, (_, r) => expect(r.content).toBe('正文')],
  ['status history_truncated', 'status', { status: 'history_truncated', dropped_turns: 3 }, {}, {}, false, () => {
    expect(engineToasts()).toEqual([{ kind: 'info', text: '对话历史过长：已把最早的 3 轮移出上下文（聊天记录仍完整保留）' }]);
  }],
  ['status cancelled', 'status', { status: 'cancelled' }, {}, {}, true, (_, r) => expect(r).toMatchObject({ status: 'stopped', content: '已停止（排队中，未开始生成）。' })],
  ['status log_failed', 'status', { status: 'log_failed', error: '磁盘满' }, {}, {}, true, (_, r) => {
    expect(r).toMatchObject({ status: 'failed', content: '⚠️ 磁盘满' });
    expect(engineToasts()).toEqual([{ kind: 'error', text: '⚠️ 磁盘满' }]);
  }],
  // A run of an account that has ended since says nothing on the next one's pages; its reply still ends.
  ['status log_failed of an ended account', 'status', { status: 'log_failed', error: '磁盘满' }, { turn: -1 }, {}, true, (_, r) => {
    expect(r).toMatchObject({ status: 'failed', content: '⚠️ 磁盘满' });
    expect(engineToasts()).toEqual([]);
  }],
  ['status writing_style_failed without error', 'status', { status: 'writing_style_failed' }, {}, {}, true, (_, r) => expect(r.content).toBe('⚠️ 会话日志写入失败，本轮未发送')],
  ['status of another value', 'status', { status: 'warming' }, {}, {}, false, (_, r) => expect(r.status).toBeUndefined()],
  ['tool_call', 'tool_call', { tool: 'write_file', call_id: 'c1' }, { thoughts: streaming }, {}, false, (c, r) => {
    expect(r.tools).toMatchObject([{ key: 'c1', status: 'running' }]);
    expect(c.thoughts[0].status).toBe('done');
  }],
  ['tool_output without a match still closes the thought', 'tool_output', { tool: 'x', call_id: 'nope' }, { thoughts: streaming }, {}, false, (c, r) => {
    expect(r.tools).toMatchObject([{ name: 'x', status: 'done' }]);
    expect(c.thoughts[0].status).toBe('done');
  }],
  ['tool_error', 'tool_error', { tool: 'write_file', call_id: 'c1' }, {}, { tools: [{ key: 'c1', name: 'write_file', status: 'running' }] }, false, (_, r) => {
    expect(r.tools).toMatchObject([{ key: 'c1', status: 'failed' }]);
  }],
  ['final', 'final', { thread_id: 'th-1' }, {}, {}, false, (c) => expect(c.finalData).toEqual({ thread_id: 'th-1' })],
  ['credit_exhausted with billing on keeps reading', 'credit_exhausted', { message: '预算用尽' }, {}, { content: '半截' }, false, (_, r) => {
    expect(r).toMatchObject({ status: 'stopped', content: '半截\n\n⚠️ 预算用尽\n\n已创作的内容已保存。调整预算或补充积分后，请主动继续。' });
    expect(useTraceStore.getState().liveTraceId).toBe('');
    expect(engineToasts()).toEqual([{ kind: 'info', text: '预算用尽' }]);
  }],
  ['credit_exhausted with billing off ends the reading', 'credit_exhausted', {}, { billingOn: false }, {}, true, (_, r) => expect(r.content).toContain('⚠️ 积分耗尽')],
  ['pipeline', 'pipeline', { kind: 'five', phase: 'outline' }, {}, {}, false, () => expect(useContentStore.getState().outlinePipeline).toMatchObject({ phase: 'outline' })],
  ['pipeline without a phase', 'pipeline', { kind: 'five' }, {}, {}, false, () => expect(useContentStore.getState().outlinePipeline).toBeNull()],
  // Another book is shown: its stage, offers and ready edge must not follow this run's record.
  ['pipeline of a run whose book is no longer shown', 'pipeline', { kind: 'five', phase: 'outline' }, { workspaceId: 'ws-left' }, {}, false, () => expect(useContentStore.getState().outlinePipeline).toBeNull()],
  ['auto_answer without answer', 'auto_answer', { question: '视角？' }, {}, {}, false, (_, r) => expect(r.autoAnswers).toMatchObject([{ question: '视角？', answer: '由你自行决定' }])],
  ['interrupt choice', 'interrupt', { question: '性别？', options: [{ label: '男' }, { nope: 1 }] }, { thoughts: streaming }, {}, false, (c, r) => {
    expect(c.interruptSeen).toBe(true);
    expect(r.content).toBe('性别？');
    expect(r.awaitingInput).toMatchObject({ kind: 'choice', question: '性别？', options: [{ label: '男' }], multi_select: false });
    expect(r.thoughts?.[0].status).toBe('interrupted');
  }],
  // The rows' text arrived in the same read as the question: the reply reads it, not the placeholder.
  ['interrupt review without review_kind, in rows mode', 'interrupt', { kind: 'review', question: '' }, { rowsMode: true, tokenTotal: 900, rows: [{ seq: 1, id: 't', kind: 'text', status: 'streaming', text: '行文', startedAt: 1 }] }, {}, false, (_, r) => {
    expect(r.content).toBe('行文');
    expect(r.awaitingInput).toMatchObject({ kind: 'review', review_kind: 'stage', question: '' });
  }],
  ['an unknown type', 'mystery', {}, {}, {}, false, (_, r) => expect(r.content).toBe('正在执行...')],
];

describe('applyStreamEvent', () => {
  it.each(rows)('%s', (_, type, data, fields, reply, ends, check) => {
    const t = context(fields, reply);
    expect(applyStreamEvent(t.ctx, { type, data })).toBe(ends);
    check(t.ctx, t.reply());
  });

  it('adds the charge note once, also after a billing-on credit stop', () => {
    const t = context({}, { content: '正文' });
    const exhausted = { type: 'billing', data: { operation_id: 'op-1', status: 'budget_exhausted', charged: 1.5 } };
    applyStreamEvent(t.ctx, { type: 'credit_exhausted', data: {} });
    applyStreamEvent(t.ctx, exhausted);
    applyStreamEvent(t.ctx, exhausted);
    expect(t.reply().content.match(/本次已扣 1\.50 分，未用预留已退回。/g)).toHaveLength(1);
  });

  it('a run_start without input still sets the trace id, then fails before the trace store', () => {
    const t = context();
    expect(() => applyStreamEvent(t.ctx, { type: 'trace_event', data: { type: 'run_start', trace_id: 'tr-1', event_id: 'e1', sequence: 1, timestamp: 't' } })).toThrow();
    expect(t.reply().traceId).toBe('tr-1');
    expect(useTraceStore.getState()).toMatchObject({ traceRuns: [], liveTraceId: 'tr-x', traceDetail: null });
  });

  it('records the batch usage of a review', () => {
    const setLastBatchUsage = vi.spyOn(pipelineHooks, 'setLastBatchUsage');
    vi.spyOn(pipelineHooks, 'batchSize').mockReturnValue(3);
    const t = context({ tokenTotal: 900 });
    applyStreamEvent(t.ctx, { type: 'interrupt', data: { kind: 'review' } });
    expect(setLastBatchUsage).toHaveBeenCalledWith({ chapters: 3, totalTokens: 900 });
  });
});
