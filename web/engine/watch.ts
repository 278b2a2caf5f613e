// The billing watch: a run whose connection was lost while the service kept it (billing-detached) is checked
// every 5 s until its billing operation ends, and then its reply, and only it, is settled in its own thread. A
// thread read back from the cache takes up the watches of its detached replies: the page that began them is gone.
import { useBillingStore } from '../account/useBillingStore';
import { accountTurn, registerAccountState } from '../core/accountEvents';
import { fetchBillingOperation } from '../core/api';
import type { BillingOperation, BillingOperationDetail } from '../core/types';
import { historyFailed, loadConversationMessages, reconcileWithRunState, threadLoading } from './conversation';
import { getExecutionDeps } from './executionDeps';
import { executionPhaseOf } from './executionPhase';
import { persistThreadMessages, readStoredMessages, writeMessageCache } from './messageCache';
import { replyIndexOf } from './messageUpdates';
import type { ChatMessage } from './messages';
import { conversationReply, isFinalOperation, operationResultText, statusOfOperation } from './stop';
import { useChatStore } from './useChatStore';

export const WATCH_INTERVAL_MS = 5_000;
const MISSES_ALLOWED = 3;

export const WATCH_TEXTS = {
  missing: '未查到本次已接受的操作。请先核对账单，再决定是否重新发送。',
} as const;

export interface BillingWatch {
  /** The `messageId` of the run's user message: the billing operation's request id. */
  userMessageId: string;
  threadId: string;
  /** The run's workspace, for the cache of a thread no longer shown. */
  workspaceId?: string;
  operationId?: string;
}

type Operation = BillingOperation & Partial<BillingOperationDetail>;

interface Running {
  /** The pending check; null while a check runs. */
  timer: ReturnType<typeof setTimeout> | null;
}

// Request id to its watch; at most one watch per request. A check under way when its account ended finds its
// turn gone and ends, touching nothing, not even the entry of a watch the next account began for that request.
const watches = new Map<string, Running>();
registerAccountState('billing watches', () => {
  for (const running of watches.values()) if (running.timer !== null) clearTimeout(running.timer);
  watches.clear();
});

export function billingWatchCount(): number {
  return watches.size;
}

const withPhase = (m: ChatMessage): ChatMessage => ({ ...m, executionPhase: executionPhaseOf(m) });

/** What became of a change of the watched reply: made, not made for now, or the reply is nowhere to change. */
type ChangeOutcome = 'changed' | 'refused' | 'gone';

/**
 * Changes the watched reply where it lives: in the shown list when its thread is shown, else in the thread's
 * memory and its cache. The shown list is not changed while a run goes on or before the thread's history is in
 * it: that change is refused, to be tried again.
 */
async function changeReply(watch: BillingWatch, change: (reply: ChatMessage) => ChatMessage): Promise<ChangeOutcome> {
  const { threadId, userMessageId } = watch;
  const workspaceId = watch.workspaceId ?? '';
  const chat = useChatStore.getState();
  const shown = getExecutionDeps().getActiveThreadId() === threadId;
  if (shown) {
    const listed = chat.messagesOwner.threadId === threadId && !threadLoading(threadId) && !historyFailed(threadId);
    if (chat.loading || !listed) return 'refused';
    const at = replyIndexOf(chat.messages, userMessageId);
    if (at < 0) return 'gone';
    const messages = chat.messages.slice();
    messages[at] = withPhase(change(messages[at]));
    useChatStore.setState({ messages });
    return 'changed';
  }
  const memory = chat.threadMessages;
  if (Object.hasOwn(memory, threadId)) {
    const at = replyIndexOf(memory[threadId], userMessageId);
    if (at < 0) return 'gone';
    const messages = memory[threadId].slice();
    messages[at] = withPhase(change(messages[at]));
    memory[threadId] = messages;
    persistThreadMessages(workspaceId, threadId, messages, true);
    return 'changed';
  }
  if (!workspaceId) return 'gone';
  const stored = (await readStoredMessages(workspaceId, threadId)) as ChatMessage[] | null;
  if (!stored) return 'gone';
  const at = replyIndexOf(stored, userMessageId);
  if (at < 0) return 'gone';
  const messages = stored.slice();
  messages[at] = withPhase(change(messages[at]));
  await writeMessageCache({ workspaceId, threadId, messages });
  return 'changed';
}

/**
 * The reply as its ended operation leaves it: the conversation's record of it, else the operation's result. The
 * text rows the stream left end where it was cut: the service's text is shown in their place (a reply with a text
 * row shows its last one as the answer); the other rows stay as the run's timeline.
 */
function settledReply(reply: ChatMessage, recorded: ChatMessage | undefined, operation: Operation): ChatMessage {
  const next: ChatMessage = { ...reply, billingOperationId: operation.operation_id, billingManaged: true, billingDetached: false, queuedInterrupted: false };
  const serviceText = recorded?.content || operationResultText(operation);
  if (recorded) {
    if (recorded.status) next.status = recorded.status;
    else delete next.status;
    if (recorded.traceId) next.traceId = recorded.traceId;
    else delete next.traceId;
  } else {
    next.status = statusOfOperation(operation.status);
  }
  if (serviceText) {
    next.content = serviceText;
    if (reply.rows?.some((r) => r.kind === 'text')) next.rows = reply.rows.filter((r) => r.kind !== 'text');
  }
  return next;
}

async function settle(watch: BillingWatch, operation: Operation, ownerChanged: () => boolean): Promise<ChangeOutcome | null> {
  const conversation = await loadConversationMessages(watch.threadId);
  const recorded = conversationReply(conversation, watch.userMessageId);
  let full = operation;
  // Without the conversation's text the operation's saved result gives it.
  if (!recorded?.content && operation.result === undefined) {
    full = (await fetchBillingOperation(operation.operation_id).catch(() => null)) ?? operation;
  }
  if (ownerChanged()) return null;
  const outcome = await changeReply(watch, (reply) => settledReply(reply, recorded, full));
  if (outcome === 'changed' && getExecutionDeps().getActiveThreadId() === watch.threadId) await reconcileWithRunState(watch.threadId);
  return outcome;
}

/** Starts watching a detached or reconciling run's operation; returns at once. */
export function watchBillingOperation(watch: BillingWatch): void {
  const { threadId, userMessageId: requestId, operationId } = watch;
  if (!threadId || watches.has(requestId)) return;
  const running: Running = { timer: null };
  watches.set(requestId, running);
  const owner = useBillingStore.getState().owner;
  const turn = accountTurn();
  // Another account, or the same writer signed in again: the watch was the ended account's.
  const ownerChanged = () => useBillingStore.getState().owner !== owner || accountTurn() !== turn;
  let misses = 0;
  const end = () => {
    if (watches.get(requestId) === running) watches.delete(requestId);
  };
  const again = () => {
    if (watches.get(requestId) === running) running.timer = setTimeout(() => void check(), WATCH_INTERVAL_MS);
  };
  const threadShown = () => getExecutionDeps().getActiveThreadId() === threadId;

  async function check(): Promise<void> {
    running.timer = null;
    try {
      if (ownerChanged()) return end();
      const account = await useBillingStore.getState().refresh();
      if (ownerChanged()) return end();
      let operation: Operation | null = account?.operations.find((op) => op.request_id === requestId) ?? null;
      if (!operation && operationId) operation = await fetchBillingOperation(operationId).catch(() => null);
      if (operation && isFinalOperation(operation)) {
        if (threadShown() && useChatStore.getState().loading) return again();
        // A run or a load may have begun during the reads: the reply is settled at a later check.
        if ((await settle(watch, operation, ownerChanged)) === 'refused') return again();
        return end();
      }
      if (account && !operation) {
        misses += 1;
        if (misses >= MISSES_ALLOWED) {
          const outcome = await changeReply(watch, (reply) => ({
            ...reply,
            billingDetached: false,
            status: 'failed',
            content: reply.content ? `${reply.content}\n\n${WATCH_TEXTS.missing}` : WATCH_TEXTS.missing,
          }));
          if (outcome === 'refused') return again();
          return end();
        }
      }
      again();
    } catch {
      again();
    }
  }

  void check();
}

/**
 * The watches of a thread's list read back from the cache: one for each detached reply (a billed reply cut off,
 * as the page showed it or as the cache's read made it), by the user message just before it.
 */
export function cutOffWatches(messages: readonly ChatMessage[], workspaceId: string, threadId: string): BillingWatch[] {
  const found: BillingWatch[] = [];
  for (let i = 1; i < messages.length; i++) {
    const reply = messages[i];
    const user = messages[i - 1];
    if (reply.role !== 'assistant' || reply.billingDetached !== true || user.role !== 'user' || !user.messageId) continue;
    const watch: BillingWatch = { userMessageId: user.messageId, threadId, workspaceId };
    if (reply.billingOperationId) watch.operationId = reply.billingOperationId;
    found.push(watch);
  }
  return found;
}
