// What one decoded stream event does to the run's working state, its reply and the stores.
import { useBillingStore } from '../account/useBillingStore';
import type { BillingOperation, PipelineState } from '../core/types';
import type { ExecutionDeps } from './executionDeps';
import { RUNNING_PLACEHOLDER } from './executionPhase';
import { failToolCall, finishToolCall, startToolCall, type AwaitingInput, type ChatMessage } from './messages';
import { notifyError, notifyInfo } from './notify';
import { normalizeOptions } from './phase';
import { pipelineHooks } from './pipelineHooks';
import type { StreamEvent } from './protocol';
import { appendThought, applyRowEvent, closeStreamingRows, closeThought, extendKept, joinTextRows, runningToolLabel, type MessageRow, type RowStatus, type ThoughtSegment } from './rows';
import type { TraceEvent } from './traceGraph';
import { applyLiveTraceEvent, applyTraceSnapshot, isTraceSnapshot } from './useTraceStore';

/** One run's working state, for its lifetime. */
export interface GenerationContext {
  /** The account turn the run began under: nothing it says once that account has ended is said. */
  turn: number;
  workspaceId: string;
  /** The run's thread; empty until it has one. */
  threadId: string;
  billingOn: boolean;
  billingOwner: string;
  repair: boolean;
  answerMode: boolean;
  resumedTraceId: string;
  userMessageId: string;
  modelText: string;
  /** Characters of the model's text left out past `modelText` (see KEPT_TEXT_CHARS). */
  modelOmitted?: number;
  thoughts: ThoughtSegment[];
  thoughtsChanged: boolean;
  rows: MessageRow[];
  rowsChanged: boolean;
  rowsMode: boolean;
  tokenTotal: number;
  interruptSeen: boolean;
  finalData: Record<string, unknown> | null;
  operationId: string;
  reconcileSeen: boolean;
  /** The charge note of an exhausted budget: it stays after the reply's text. */
  chargeNote: string;
  /** The service answered the request 2xx: it took the task, whether or not any byte followed. */
  accepted: () => boolean;
  /** The trace of this run, from its trace events; and whether its run_end or run_error came. */
  traceId: string;
  traceEnded: boolean;
  /** A billing_error refunded the run: its note stays in the reply, also once the final data settles it. */
  refunded: boolean;
  deps: ExecutionDeps;
  reply: () => ChatMessage | undefined;
  updateReply: (updater: (message: ChatMessage) => ChatMessage) => void;
}

export const QUEUED_TEXT = '排队中…前面的生成完成后自动开始';
export const QUEUED_INTERRUPTED_TEXT = '排队中连接中断，发送新消息时会自动补发。';
export const BILLING_ERROR_NOTE = '系统故障，本次操作按规则退分。最终退款状态请查看账单。';
export const AWAITING_FALLBACK = '等待你的输入';

type Data = Record<string, unknown>;
const dataOf = (value: unknown): Data => (value && typeof value === 'object' && !Array.isArray(value) ? (value as Data) : {});
const nowIso = () => new Date().toISOString();

/** The note as the content of an empty reply, else after a blank line. */
export function appendNote(content: string | undefined, note: string): string {
  return !content || content === RUNNING_PLACEHOLDER ? note : `${content}\n\n${note}`;
}

/** A reply marked for resend (queued, billing off) reads the queue notice; any other gets the ending's note. */
export function endingContent(ctx: GenerationContext, reply: ChatMessage, note: string): string {
  return reply.status === 'queued' && !ctx.billingOn ? QUEUED_INTERRUPTED_TEXT : appendNote(reply.content, note);
}

export function queuedMark(ctx: GenerationContext, reply: ChatMessage): Partial<ChatMessage> {
  return reply.status === 'queued' && !ctx.billingOn ? { queuedInterrupted: true } : {};
}

/** The reply's text with the charge note after it, once there is one. */
export function withChargeNote(ctx: GenerationContext, text: string): string {
  if (!ctx.chargeNote || text.includes(ctx.chargeNote)) return text;
  return text ? `${text}\n\n${ctx.chargeNote}` : ctx.chargeNote;
}

export function closeThoughts(ctx: GenerationContext, status: 'done' | 'interrupted'): void {
  const thoughts = closeThought(ctx.thoughts, status);
  if (thoughts !== ctx.thoughts) {
    ctx.thoughts = thoughts;
    ctx.thoughtsChanged = true;
  }
}

export function closeAll(ctx: GenerationContext, thought: 'done' | 'interrupted', rows: RowStatus): void {
  closeThoughts(ctx, thought);
  const next = closeStreamingRows(ctx.rows, rows);
  if (next !== ctx.rows) {
    ctx.rows = next;
    ctx.rowsChanged = true;
  }
}

/** The thought list, and the row list when it has rows, for an update that sets both. */
export function thoughtsAndRows(ctx: GenerationContext): Partial<ChatMessage> {
  return ctx.rows.length > 0 ? { thoughts: ctx.thoughts, rows: ctx.rows } : { thoughts: ctx.thoughts };
}

/** Clears the live trace where it is this run's: its thread shown, or the live run being its own. */
export function clearLiveTrace(ctx: GenerationContext): void {
  if (traceShown(ctx) || (ctx.traceId !== '' && ctx.deps.getLiveTraceId() === ctx.traceId)) ctx.deps.setLiveTraceId('');
}

/** Trace updates go to the store only while the run's thread is the one shown (or it has none yet). */
function traceShown(ctx: GenerationContext): boolean {
  return !ctx.threadId || ctx.deps.getActiveThreadId() === ctx.threadId;
}

function onBilling(ctx: GenerationContext, data: Data): void {
  if (typeof data.operation_id !== 'string') return;
  const operationId = data.operation_id;
  ctx.operationId = operationId;
  useBillingStore.getState().receiveOperation(data as unknown as BillingOperation);
  ctx.updateReply((m) => ({ ...m, billingOperationId: operationId }));
  if (data.status === 'budget_exhausted' && typeof data.charged === 'number' && Number.isFinite(data.charged)) {
    ctx.chargeNote = `本次已扣 ${data.charged.toFixed(2)} 分，未用预留已退回。`;
    ctx.updateReply((m) => (m.content.includes(ctx.chargeNote) ? m : { ...m, content: appendNote(m.content, ctx.chargeNote) }));
  }
}

function onStatus(ctx: GenerationContext, data: Data): boolean {
  const value = typeof data.status === 'string' ? data.status : String(data.status ?? '');
  switch (value) {
    case 'queued':
      ctx.updateReply((m) => ({ ...m, status: 'queued', content: QUEUED_TEXT }));
      return false;
    case 'started':
      ctx.updateReply((m) => {
        if (m.status !== 'queued') return m;
        const next = { ...m, content: RUNNING_PLACEHOLDER };
        delete next.status;
        return next;
      });
      return false;
    case 'history_truncated': {
      const dropped = typeof data.dropped_turns === 'number' ? data.dropped_turns : Number(data.dropped_turns ?? 0) || 0;
      notifyInfo(`对话历史过长：已把最早的 ${dropped} 轮移出上下文（聊天记录仍完整保留）`, ctx.turn);
      return false;
    }
    case 'cancelled':
      ctx.updateReply((m) => ({ ...m, status: 'stopped', content: '已停止（排队中，未开始生成）。' }));
      return true;
    case 'log_failed':
    case 'writing_style_failed': {
      const error = data.error === undefined || data.error === null ? '会话日志写入失败，本轮未发送' : String(data.error);
      const text = `⚠️ ${error}`;
      notifyError(text, ctx.turn);
      ctx.updateReply((m) => ({ ...m, status: 'failed', content: text }));
      return true;
    }
    default:
      return false;
  }
}

function onTraceEvent(ctx: GenerationContext, data: Data): void {
  const event = data as unknown as TraceEvent;
  const total = dataOf(event.usage).total_tokens;
  if (event.type === 'llm_end' && typeof total === 'number' && Number.isFinite(total) && total !== 0) ctx.tokenTotal += total;
  if (event.type === 'run_start' && typeof event.trace_id === 'string') {
    const traceId = event.trace_id;
    ctx.updateReply((m) => ({ ...m, traceId }));
  }
  if (typeof event.trace_id !== 'string') return;
  ctx.traceId = event.trace_id;
  if (event.type === 'run_end' || event.type === 'run_error') ctx.traceEnded = true;
  if (traceShown(ctx)) applyLiveTraceEvent(ctx.deps, event);
}

function onCreditExhausted(ctx: GenerationContext, data: Data): boolean {
  const message = typeof data.message === 'string' && data.message ? data.message : '积分耗尽';
  clearLiveTrace(ctx);
  closeAll(ctx, 'interrupted', 'interrupted');
  notifyInfo(message, ctx.turn);
  ctx.updateReply((m) => ({
    ...m,
    status: 'stopped',
    ...thoughtsAndRows(ctx),
    content: appendNote(flushedContent(ctx, m), `⚠️ ${message}\n\n已创作的内容已保存。调整预算或补充积分后，请主动继续。`),
    contentFormat: 'markdown',
  }));
  return !ctx.billingOn;
}

/**
 * The reply's content as the per-read update would have written it by now. An event that builds on the content
 * uses this, so its outcome does not depend on whether the text before it arrived in the same read.
 */
function flushedContent(ctx: GenerationContext, m: ChatMessage): string {
  if (m.awaitingInput || m.status === 'failed' || m.status === 'stopped') return m.content;
  const body = ctx.rowsMode ? joinTextRows(ctx.rows) : ctx.modelText;
  return ctx.rowsMode || body ? withChargeNote(ctx, body) : m.content;
}

function onInterrupt(ctx: GenerationContext, data: Data): void {
  ctx.interruptSeen = true;
  const kind = data.kind === 'review' ? 'review' : 'choice';
  if (kind === 'review') pipelineHooks.setLastBatchUsage({ chapters: pipelineHooks.batchSize(), totalTokens: ctx.tokenTotal });
  closeAll(ctx, 'interrupted', 'interrupted');
  const question = typeof data.question === 'string' ? data.question : '';
  const awaiting: AwaitingInput = {
    kind,
    question,
    options: normalizeOptions(data.options),
    multi_select: typeof data.multi_select === 'boolean' ? data.multi_select : false,
    askedAt: nowIso(),
  };
  if (kind === 'review') {
    awaiting.review_kind = (typeof data.review_kind === 'string' ? data.review_kind : 'stage') as AwaitingInput['review_kind'];
    if (typeof data.review_id === 'string') awaiting.review_id = data.review_id;
  }
  ctx.updateReply((m) => ({
    ...m,
    content: ctx.rowsMode ? flushedContent(ctx, m) : question || AWAITING_FALLBACK,
    ...thoughtsAndRows(ctx),
    awaitingInput: awaiting,
  }));
}

/** Applies one event; answers whether it ends the reading of the stream. */
export function applyStreamEvent(ctx: GenerationContext, event: StreamEvent): boolean {
  const data = dataOf(event.data);
  switch (event.type) {
    case 'billing':
      onBilling(ctx, data);
      return false;
    case 'billing_error':
      ctx.refunded = true;
      closeAll(ctx, 'interrupted', 'failed');
      ctx.updateReply((m) => ({ ...m, status: 'failed', content: endingContent(ctx, { ...m, content: flushedContent(ctx, m) }, BILLING_ERROR_NOTE), contentFormat: 'markdown' }));
      return false;
    case 'billing_reconcile':
      ctx.reconcileSeen = true;
      if (typeof data.operation_id === 'string') ctx.operationId = data.operation_id;
      void useBillingStore.getState().refresh();
      return false;
    case 'model_stream':
      if (!ctx.rowsMode && typeof data.content === 'string') {
        const grown = extendKept(ctx.modelText, ctx.modelOmitted ?? 0, data.content);
        ctx.modelText = grown.text;
        if (grown.omitted > 0) ctx.modelOmitted = grown.omitted;
      }
      return false;
    case 'reasoning_stream': {
      if (ctx.rowsMode || typeof data.content !== 'string') return false;
      const next = appendThought(ctx.thoughts, data.content, runningToolLabel(ctx.reply()?.tools));
      if (next !== ctx.thoughts) {
        ctx.thoughts = next;
        ctx.thoughtsChanged = true;
      }
      return false;
    }
    case 'row': {
      ctx.rowsMode = true;
      const next = applyRowEvent(ctx.rows, data);
      if (next !== ctx.rows) {
        ctx.rows = next;
        ctx.rowsChanged = true;
      }
      return false;
    }
    case 'trace_event':
      onTraceEvent(ctx, data);
      return false;
    case 'trace_snapshot':
      // A snapshot the page cannot hold is left out.
      if (isTraceSnapshot(event.data) && traceShown(ctx)) applyTraceSnapshot(ctx.deps, event.data);
      return false;
    case 'status':
      return onStatus(ctx, data);
    case 'tool_call':
    case 'tool_output':
    case 'tool_error': {
      const change = event.type === 'tool_call' ? startToolCall : event.type === 'tool_output' ? finishToolCall : failToolCall;
      ctx.updateReply((m) => ({ ...m, tools: change(m.tools, event) }));
      closeThoughts(ctx, 'done');
      return false;
    }
    case 'final':
      ctx.finalData = data;
      return false;
    case 'credit_exhausted':
      return onCreditExhausted(ctx, data);
    case 'pipeline':
      // Only the run's own book: another book's record would show its stage and offer its move here.
      if (typeof data.kind === 'string' && typeof data.phase === 'string' && ctx.deps.getActiveWorkspaceId() === ctx.workspaceId) {
        try {
          pipelineHooks.setOutlinePipeline(data as unknown as PipelineState);
        } catch {
          // The pipeline's own state is its business.
        }
      }
      return false;
    case 'auto_answer': {
      const entry = {
        question: data.question === undefined || data.question === null ? '' : String(data.question),
        answer: data.answer === undefined || data.answer === null ? '由你自行决定' : String(data.answer),
        at: nowIso(),
      };
      ctx.updateReply((m) => ({ ...m, autoAnswers: [...(m.autoAnswers ?? []), entry] }));
      return false;
    }
    case 'interrupt':
      onInterrupt(ctx, data);
      return false;
    default:
      return false;
  }
}
