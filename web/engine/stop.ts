// Stopping the runs of the shown conversation. With billing on the service's billing operation is the record
// that counts: a stop it does not confirm is settled by reading the operation, the conversation and the run
// state back. Without billing the stop is local, and the service is told in passing.
import { useBillingStore } from '../account/useBillingStore';
import { accountTurn } from '../core/accountEvents';
import { fetchBillingOperation, fetchRunState, requestStop } from '../core/api';
import type { BillingOperation, BillingOperationDetail, RunState } from '../core/types';
import { loadConversationMessages } from './conversation';
import { getExecutionDeps } from './executionDeps';
import { executionPhaseOf, RUNNING_PLACEHOLDER } from './executionPhase';
import { isGreeting, type ChatMessage } from './messages';
import { failureMessage, notifyError, notifyInfo } from './notify';
import { reconcileLastAssistant } from './phase';
import { liveRunOf, liveRuns, runsMakingThreadIn, type LiveRun } from './runRegistry';
import type { StreamReader } from './transport';
import { useChatStore } from './useChatStore';

export const STOP_TEXTS = {
  billingNote: '已请求停止，已发生的用量按账单结算。',
  refused: '停止请求未成功，任务仍可能在后台运行，请重试停止。',
  failed: '无法停止任务，请重试',
  unconfirmed: '停止未获确认，已重新查询原任务。请以任务和账单状态为准。',
  queued: '已停止（排队中，未开始生成）。',
} as const;

const FINAL_OPERATION_STATUSES: ReadonlySet<string> = new Set(['completed', 'stopped', 'failed', 'budget_exhausted']);

export function isFinalOperation(operation: Pick<BillingOperation, 'status'> | null | undefined): boolean {
  return !!operation && FINAL_OPERATION_STATUSES.has(operation.status);
}

/** The first non-empty text of an operation's saved result. */
export function operationResultText(operation: Partial<BillingOperationDetail>): string {
  const result = operation.result;
  if (!result || typeof result !== 'object') return '';
  for (const text of [result.content, result.markdown, result.optimized, result.question]) {
    if (typeof text === 'string' && text) return text;
  }
  return '';
}

/** The reply's status once its operation ended: stopped for an exhausted budget, else the operation's own. */
export function statusOfOperation(status: string): ChatMessage['status'] {
  return (status === 'budget_exhausted' ? 'stopped' : status) as ChatMessage['status'];
}

export interface StopTarget {
  message: ChatMessage;
  /** The `messageId` of the message just before it. */
  requestId?: string;
  operationId?: string;
  /** The page's run that writes this reply, when one is in progress. */
  run?: LiveRun;
}

const stillOpen = (m: ChatMessage) => m.role === 'assistant' && !m.awaitingInput && (m.status === undefined || m.status === 'queued');

/**
 * What a stop may mark: the replies of this page's runs in progress, queued replies, and the last assistant
 * message while it has no status and no question. A greeting or an older loaded reply is never one.
 */
export function stopTargets(messages: readonly ChatMessage[]): StopTarget[] {
  const lastAssistant = messages.findLastIndex((m) => m.role === 'assistant');
  const targets: StopTarget[] = [];
  messages.forEach((m, i) => {
    if (!stillOpen(m) || isGreeting(m)) return;
    const requestId = messages[i - 1]?.messageId;
    const run = messages[i - 1]?.role === 'user' ? liveRunOf(requestId) : undefined;
    if (!run && m.status !== 'queued' && i !== lastAssistant) return;
    const target: StopTarget = { message: m };
    if (requestId) target.requestId = requestId;
    if (m.billingOperationId) target.operationId = m.billingOperationId;
    if (run) target.run = run;
    targets.push(target);
  });
  return targets;
}

function matchingTarget(messages: readonly ChatMessage[], index: number, targets: readonly StopTarget[]): number {
  const m = messages[index];
  return targets.findIndex((t) => {
    if (t.requestId) return messages[index - 1]?.messageId === t.requestId;
    if (t.operationId) return m.billingOperationId === t.operationId;
    return m === t.message;
  });
}

const withPhase = (m: ChatMessage): ChatMessage => ({ ...m, executionPhase: executionPhaseOf(m) });

function cancelAll(readers: Iterable<StreamReader>): void {
  for (const reader of readers) reader.cancel().catch(() => undefined);
}

/** The live trace when it is the run of a reply the stop targets (the shown thread's); else empty. */
function shownLiveTrace(targets: readonly StopTarget[]): string {
  const traceId = getExecutionDeps().getLiveTraceId();
  return traceId && targets.some((t) => t.message.traceId === traceId) ? traceId : '';
}

/** The readers of the shown thread's runs: the targets' and every run of this thread and book. */
function shownReaders(threadId: string, targets: readonly StopTarget[]): Set<StreamReader> {
  const workspaceId = getExecutionDeps().getActiveWorkspaceId();
  const readers = new Set<StreamReader>();
  for (const t of targets) if (t.run?.reader) readers.add(t.run.reader);
  for (const run of liveRuns) {
    if (run.reader && run.threadId === threadId && run.workspaceId === workspaceId) readers.add(run.reader);
  }
  return readers;
}

/**
 * Stops what runs in the shown conversation, and only that: runs of other threads go on. Returns at once (the
 * billing path goes on by itself).
 */
export function stopGeneration(): void {
  const deps = getExecutionDeps();
  const threadId = deps.getActiveThreadId();
  const targets = stopTargets(useChatStore.getState().messages);
  const traceId = shownLiveTrace(targets);

  const account = useBillingStore.getState().account;
  const runningOperation = account?.operations.some(
    (op) => op.thread_id === threadId && !isFinalOperation(op) && (!traceId || op.trace_id === traceId),
  );
  const billed = targets.some((t) => t.message.billingManaged || t.operationId) || runningOperation === true;
  if (threadId && billed) {
    // A run whose stream is still opening is stopped only once the service confirms; until then it goes on.
    const stopping = billingStop(threadId, traceId, targets);
    for (const t of targets) if (t.run) t.run.stopping = stopping;
  } else {
    // Without billing a targeted run whose stream is not open yet stops at its next step.
    for (const t of targets) if (t.run && !t.run.reader) t.run.stopRequested = true;
    // In a list of no thread 停止 is offered for the runs making the book's thread: they stop before their
    // stream, also when the list shown is not the one their pairs went into (the book left and opened again).
    if (!threadId) for (const run of runsMakingThreadIn(deps.getActiveWorkspaceId())) run.stopRequested = true;
    localStop(threadId, traceId, targets);
  }
}

function localStop(threadId: string, traceId: string, targets: StopTarget[]): void {
  if (targets.some((t) => t.message.status === 'queued')) {
    useChatStore.setState((s) => ({
      messages: s.messages.map((m, i) =>
        m.status === 'queued' && stillOpen(m) && matchingTarget(s.messages, i, targets) >= 0
          ? withPhase({ ...m, status: 'stopped', content: STOP_TEXTS.queued })
          : m,
      ),
    }));
  }
  if (threadId) {
    const streaming = [...liveRuns].some((run) => run.threadId === threadId && run.reader !== null && !run.reader.cancelled);
    const turn = accountTurn();
    // Without billing the stop is not settled by the service; a refusal is still worth saying.
    requestStop(threadId, traceId).then(
      async (response) => {
        if (!response.ok) return notifyError(STOP_TEXTS.refused, turn);
        const answer = await response.json<{ task_cancelled?: unknown }>().catch(() => null);
        if (streaming && answer?.task_cancelled === false) notifyError(STOP_TEXTS.refused, turn);
      },
      () => notifyError(STOP_TEXTS.refused, turn),
    );
  }
  cancelAll(shownReaders(threadId, targets));
}

async function billingStop(threadId: string, traceId: string, targets: StopTarget[]): Promise<void> {
  const owner = useBillingStore.getState().owner;
  const ownerChanged = () => useBillingStore.getState().owner !== owner;
  const turn = accountTurn();
  // Only what runs now: a run started while the request is under way is not stopped by it.
  const readers = shownReaders(threadId, targets);
  try {
    const response = await requestStop(threadId, traceId);
    if (!response.ok) throw new Error(STOP_TEXTS.refused);
    const answer = await response.json<{ task_cancelled?: unknown } | null>();
    if (ownerChanged()) return;
    if (answer?.task_cancelled === true) confirmStop(threadId, targets, readers);
    else await readBack(threadId, targets, ownerChanged, turn);
  } catch (error) {
    notifyError(failureMessage(error) || STOP_TEXTS.failed, turn);
  }
}

function confirmStop(threadId: string, targets: StopTarget[], readers: Set<StreamReader>): void {
  if (getExecutionDeps().getActiveThreadId() !== threadId) return;
  useChatStore.setState((s) => ({
    messages: s.messages.map((m, i) => {
      if (!stillOpen(m) || matchingTarget(s.messages, i, targets) < 0) return m;
      const content = !m.content || m.content === RUNNING_PLACEHOLDER ? STOP_TEXTS.billingNote : `${m.content}\n\n${STOP_TEXTS.billingNote}`;
      return withPhase({ ...m, status: 'stopped', queuedInterrupted: false, billingDetached: false, content });
    }),
  }));
  for (const t of targets) {
    if (!t.run) continue;
    t.run.stopRequested = true;
    if (t.run.reader) readers.add(t.run.reader);
  }
  cancelAll(readers);
  void useBillingStore.getState().refresh();
}

/** The operation of a target: its own id, else the account's operation for its request. */
function operationIdOf(target: StopTarget): string | undefined {
  if (target.operationId) return target.operationId;
  if (!target.requestId) return undefined;
  return useBillingStore.getState().account?.operations.find((op) => op.request_id === target.requestId)?.operation_id;
}

/** The conversation's reply to the user entry with this id, if the conversation holds one. */
export function conversationReply(conversation: readonly ChatMessage[] | null, requestId: string | undefined): ChatMessage | undefined {
  if (!conversation || !requestId) return undefined;
  const at = conversation.findIndex((m) => m.role === 'user' && m.messageId === requestId);
  const next = at >= 0 ? conversation[at + 1] : undefined;
  return next?.role === 'assistant' ? next : undefined;
}

/** A reply settled by its ended operation, with the conversation's record of it when there is one. */
export function settleByOperation(
  message: ChatMessage,
  operation: BillingOperation & Partial<BillingOperationDetail>,
  recorded: ChatMessage | undefined,
  runState: RunState | null,
): ChatMessage {
  const next: ChatMessage = { ...message, ...(recorded ?? {}) };
  if (recorded && !recorded.traceId) delete next.traceId;
  next.billingOperationId = operation.operation_id;
  next.billingManaged = true;
  next.billingDetached = false;
  const waiting = operation.status === 'completed' && runState?.status === 'awaiting_input' && runState.trace_id === operation.trace_id;
  if (waiting) delete next.status;
  else next.status = statusOfOperation(operation.status);
  next.content = recorded?.content || operationResultText(operation) || message.content;
  return withPhase(next);
}

async function readBack(threadId: string, targets: StopTarget[], ownerChanged: () => boolean, turn: number): Promise<void> {
  await useBillingStore.getState().refresh();
  const [conversation, runState, operations] = await Promise.all([
    loadConversationMessages(threadId),
    fetchRunState(threadId).catch(() => null),
    Promise.all(
      targets.map((t) => {
        const id = operationIdOf(t);
        return id ? fetchBillingOperation(id).catch(() => null) : Promise.resolve(null);
      }),
    ),
  ]);
  if (ownerChanged() || getExecutionDeps().getActiveThreadId() !== threadId) return;
  const state = runState && typeof runState === 'object' ? runState : null;
  let next = useChatStore.getState().messages.map((m, i, list) => {
    if (m.role !== 'assistant') return m;
    const k = matchingTarget(list, i, targets);
    const operation = k >= 0 ? operations[k] : null;
    if (!operation || !isFinalOperation(operation)) return m;
    return settleByOperation(m, operation, conversationReply(conversation, targets[k].requestId), state);
  });
  if (state?.status === 'awaiting_input' && operations.some((op) => op?.status === 'completed' && op.trace_id === state.trace_id)) {
    next = reconcileLastAssistant(next, state) ?? next;
  }
  useChatStore.setState({ messages: next });
  notifyInfo(STOP_TEXTS.unconfirmed, turn);
}
