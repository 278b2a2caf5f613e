// Settling a loaded conversation's last reply against the service's run state, and marking answered questions.
import type { RunState } from '../core/types';
import { executionPhaseOf, RUNNING_PLACEHOLDER } from './executionPhase';
import { isGreeting, type AwaitingInput, type ChatMessage, type InterviewOption } from './messages';
import { appendAnsweredQuestionRow, joinTextRows } from './rows';

export { executionPhaseOf, RUNNING_PLACEHOLDER } from './executionPhase';

export const NO_RECORD_TEXT = '连接曾中断，本次任务未在服务器留下记录。';
const AWAITING_FALLBACK = '等待你的输入';

/** The given text when the content is empty or the placeholder; else the content. */
export function replacePlaceholder(content: string | undefined, text: string): string {
  return !content || content === RUNNING_PLACEHOLDER ? text : content;
}

/** Options as a question card can draw them: entries with a text label, or null. */
export function normalizeOptions(value: unknown): InterviewOption[] | null {
  if (!Array.isArray(value)) return null;
  const options: InterviewOption[] = [];
  for (const entry of value) {
    if (!entry || typeof entry !== 'object') continue;
    const { label, description } = entry as Record<string, unknown>;
    if (typeof label !== 'string') continue;
    options.push(typeof description === 'string' ? { label, description } : { label });
  }
  return options;
}

const withPhase = (message: ChatMessage): ChatMessage => ({ ...message, executionPhase: executionPhaseOf(message) });

type Change = { status?: ChatMessage['status']; text: string; awaiting?: AwaitingInput; traceId?: string };

function restoredAwaiting(awaiting: NonNullable<RunState['awaiting']>, time: string): AwaitingInput {
  const raw = awaiting as Record<string, unknown>;
  const kind = raw.kind === 'review' ? 'review' : 'choice';
  const restored: AwaitingInput = {
    kind,
    question: typeof raw.question === 'string' ? raw.question : '',
    options: normalizeOptions(raw.options),
    multi_select: typeof raw.multi_select === 'boolean' ? raw.multi_select : false,
    askedAt: typeof raw.asked_at === 'string' && raw.asked_at ? raw.asked_at : time,
  };
  if (typeof raw.review_kind === 'string') restored.review_kind = raw.review_kind as AwaitingInput['review_kind'];
  if (typeof raw.review_id === 'string') restored.review_id = raw.review_id;
  return restored;
}

function changeFor(state: RunState, time: string, traceKnownEarlier: boolean): Change | null {
  const traceId = typeof state.trace_id === 'string' ? state.trace_id : '';
  if (!traceId || state.status === 'idle') return { status: 'stopped', text: NO_RECORD_TEXT };
  switch (state.status) {
    case 'running':
      return null;
    case 'awaiting_input': {
      // A question of an earlier message's run is not this reply's.
      if (!state.awaiting || typeof state.awaiting !== 'object' || traceKnownEarlier) return null;
      const awaiting = restoredAwaiting(state.awaiting, time);
      return { text: awaiting.question || AWAITING_FALLBACK, awaiting, traceId };
    }
  }
  // The ending of an earlier message's run says nothing of a reply whose request never reached the service.
  if (traceKnownEarlier) return { status: 'stopped', text: NO_RECORD_TEXT };
  switch (state.status) {
    case 'completed':
      return { status: 'completed', text: '已完成（断线期间任务在服务器跑完），产物已写入工作区。' };
    case 'failed':
      return { status: 'failed', text: '⚠️ 任务失败（恢复会话时对账发现）。' };
    case 'interrupted':
      return { status: 'failed', text: '连接中断，已生成的内容已保存，可以重试。' };
    default:
      return { status: 'stopped', text: '任务已停止（恢复会话时对账发现）。' };
  }
}

/** The list with its last reply settled by the run state, or null when nothing changes. */
export function reconcileLastAssistant(
  messages: readonly ChatMessage[],
  state: RunState,
  time: string = new Date().toISOString(),
): ChatMessage[] | null {
  const last = messages[messages.length - 1];
  if (!last || last.role !== 'assistant' || last.status !== undefined || last.awaitingInput || last.billingDetached) return null;
  const stateTrace = typeof state.trace_id === 'string' ? state.trace_id : '';
  if (last.traceId && stateTrace && last.traceId !== stateTrace) return null;
  const knownEarlier = !last.traceId && stateTrace !== '' && messages.some((m) => m !== last && m.traceId === stateTrace);
  const change = changeFor(state, time, knownEarlier);
  if (!change) return null;
  const next: ChatMessage = { ...last, content: replacePlaceholder(last.content, change.text) };
  if (change.status) next.status = change.status;
  if (change.awaiting) next.awaitingInput = change.awaiting;
  if (change.traceId) next.traceId = change.traceId;
  // The service's thread no longer works: a reply before without a status asked and was answered.
  const answered = (m: ChatMessage) => m.role === 'assistant' && m.status === undefined && !m.awaitingInput && !m.billingDetached && !isGreeting(m);
  const earlier = messages.slice(0, -1).map((m) => (answered(m) ? withPhase({ ...m, status: 'answered' }) : m));
  return [...earlier, withPhase(next)];
}

/** The message with its question answered: a row for the question when it has rows, status "answered". */
export function markAwaitingAnswered(message: ChatMessage, now: number = Date.now()): ChatMessage {
  const awaiting = message.awaitingInput;
  if (!awaiting) return message;
  const next: ChatMessage = { ...message, status: 'answered' };
  if (message.rows && message.rows.length > 0 && awaiting.question) {
    next.rows = appendAnsweredQuestionRow(message.rows, awaiting.question, now);
    next.content = joinTextRows(next.rows);
  }
  delete next.awaitingInput;
  return withPhase(next);
}
