// A thread's conversation as the service keeps it, turned into messages, and the run-state check that settles
// its last reply.
import { accountTurn, registerAccountState } from '../core/accountEvents';
import { fetchConversation, fetchRunState } from '../core/api';
import type { ConversationEntry } from '../core/types';
import { getExecutionDeps } from './executionDeps';
import { notifyError } from './notify';
import type { ChatMessage } from './messages';
import { reconcileLastAssistant } from './phase';
import { threadHasRun } from './runRegistry';
import { useChatStore } from './useChatStore';

function interruptedContent(content: string, readOnly: boolean): string {
  if (content) return `${content}\n\n⚠️ 连接中断，${readOnly ? '内容保存至此。' : '已生成的内容已保存，可以重试。'}`;
  return `⚠️ 连接中断（未收到完成信号）${readOnly ? '。' : '，可以重试。'}`;
}

function messageOf(entry: ConversationEntry, readOnly: boolean): ChatMessage {
  const characterRepair = entry.character_repair === true;
  const content = typeof entry.content === 'string' ? entry.content : '';
  if (entry.role === 'user') {
    const user: ChatMessage = { role: 'user', content, characterRepair };
    if (typeof entry.id === 'string') user.messageId = entry.id;
    return user;
  }
  const reply: ChatMessage = { role: 'assistant', content, characterRepair };
  if (typeof entry.trace_id === 'string' && entry.trace_id) reply.traceId = entry.trace_id;
  switch (entry.status) {
    case 'interrupted':
      reply.status = 'failed';
      reply.content = interruptedContent(content, readOnly);
      break;
    case 'completed':
    case 'failed':
    case 'stopped':
      reply.status = entry.status;
      break;
  }
  return reply;
}

/** The thread's conversation as messages; null for an empty conversation. A failed read rejects. */
export async function readConversationMessages(threadId: string, options: { readOnly?: boolean } = {}): Promise<ChatMessage[] | null> {
  const entries = await fetchConversation(threadId);
  if (!Array.isArray(entries) || entries.length === 0) return null;
  const messages = entries.filter((e) => e && typeof e === 'object').map((e) => messageOf(e, options.readOnly === true));
  // The service runs a thread's work in order and keeps no status on a reply that asked and was answered: a reply
  // without one before a settled reply was answered, not still working.
  let settledAfter = false;
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== 'assistant') continue;
    if (m.status !== undefined) settledAfter = true;
    else if (settledAfter) messages[i] = { ...m, status: 'answered' };
  }
  return messages;
}

/** The thread's conversation as messages; null for a failed load or an empty conversation. */
export function loadConversationMessages(threadId: string, options: { readOnly?: boolean } = {}): Promise<ChatMessage[] | null> {
  return readConversationMessages(threadId, options).catch(() => null);
}

export const HISTORY_TEXTS = {
  failed: '对话记录读取失败。',
  sendRefused: '对话记录读取失败，请重试后发送。',
} as const;

/** The thread's history could not be read and has not loaded since: its list stays empty, and nothing is sent there. */
export function historyFailed(threadId: string): boolean {
  return useChatStore.getState().historyFailedThreadIds.includes(threadId);
}

// The loads of threads' messages under way: a send in such a thread waits for its history, so the run's pair
// is appended after it (a late history is otherwise dropped while the run goes on).
const pendingLoads = new Map<string, Promise<void>>();

/** Keeps the load of a thread's messages as the one a send waits for until it settles. */
export function trackThreadLoad(threadId: string, load: Promise<void>): Promise<void> {
  pendingLoads.set(threadId, load);
  const forget = () => {
    if (pendingLoads.get(threadId) === load) pendingLoads.delete(threadId);
  };
  return load.finally(forget);
}

/**
 * Settles once no load of the thread's messages is under way: a load begun while an older one was awaited (the
 * thread left and opened again) is awaited too, since only its answer is shown.
 */
export async function threadLoaded(threadId: string): Promise<void> {
  let awaited: Promise<void> | undefined;
  for (let load = pendingLoads.get(threadId); load && load !== awaited; load = pendingLoads.get(threadId)) {
    awaited = load;
    await load;
  }
}

// The newest load of each thread. Opened, left and opened again, a thread has two reads out: the older one's
// answer, whatever it brings (a failure, an older history), is not the thread's any more.
const newestLoads = new Map<string, object>();
// The ended account's loads are no thread's: none is waited for, and none is the newest of its thread any more.
registerAccountState('thread history loads', () => {
  pendingLoads.clear();
  newestLoads.clear();
});

/** Marks a load of the thread as its newest; the answer tells whether it still is. */
export function beginThreadLoad(threadId: string): () => boolean {
  const mark = {};
  newestLoads.set(threadId, mark);
  return () => newestLoads.get(threadId) === mark;
}

/**
 * A run took the thread's list over (a thread it made, opened from the book's list while it was being made): a
 * read asked before applies nothing, and the list is the thread's history, not one still loading.
 */
export function supersedeThreadLoads(threadId: string): void {
  beginThreadLoad(threadId);
  pendingLoads.delete(threadId);
}

/** The thread's history has loaded: no read of it is under way, and the last one did not fail. */
export function historyLoaded(threadId: string): boolean {
  return !threadLoading(threadId) && !historyFailed(threadId);
}

/** A load of the thread's messages is under way. */
export function threadLoading(threadId: string): boolean {
  return pendingLoads.has(threadId);
}

/**
 * Settles once the thread's history is shown, reading it again when the last read failed: a prompt sent there
 * goes after that history. Rejects, with a toast, when the history still cannot be read.
 */
export async function threadHistoryReady(threadId: string): Promise<void> {
  const turn = accountTurn();
  await threadLoaded(threadId);
  if (!threadId || !historyFailed(threadId)) return;
  if (getExecutionDeps().getActiveThreadId() === threadId) await useChatStore.getState().loadThreadMessages(threadId);
  if (!historyFailed(threadId)) return;
  notifyError(HISTORY_TEXTS.sendRefused, turn);
  throw new Error(HISTORY_TEXTS.sendRefused);
}

/** An answer for this thread may still be shown: the thread is active and none of its runs is going on. */
export function threadLoadApplies(threadId: string): boolean {
  return getExecutionDeps().getActiveThreadId() === threadId && !threadHasRun(threadId);
}

/**
 * Asks the service how the thread's last run ended and settles the last reply by it; never fails (a failed check
 * marks the history failed). The answer is
 * dropped when `stillApplies` says no (the load that asked was superseded). A thread left meanwhile has its list
 * kept in memory: the reply is settled there, so the thread opened again from memory does not show it running.
 */
export async function reconcileWithRunState(threadId: string, stillApplies: () => boolean = () => true): Promise<void> {
  const last = useChatStore.getState().messages.at(-1);
  // A detached reply is its billing watch's: settled from the operation and the conversation, then reconciled.
  if (!last || last.role !== 'assistant' || last.status !== undefined || last.awaitingInput || last.billingDetached) return;
  try {
    const state = await fetchRunState(threadId);
    if (!state || typeof state !== 'object' || threadHasRun(threadId) || !stillApplies()) return;
    if (!threadLoadApplies(threadId)) {
      const memory = useChatStore.getState().threadMessages;
      const kept = Object.hasOwn(memory, threadId) ? reconcileLastAssistant(memory[threadId], state) : null;
      if (kept) memory[threadId] = kept;
      return;
    }
    const next = reconcileLastAssistant(useChatStore.getState().messages, state);
    if (next) useChatStore.setState({ messages: next });
  } catch {
    // The reply cannot be settled: rather than show it running for good, the history counts as failed (重试 reads
    // it again, and so does opening the thread again or a send there).
    if (!stillApplies() || threadHasRun(threadId)) return;
    useChatStore.setState((s) => (s.historyFailedThreadIds.includes(threadId) ? {} : { historyFailedThreadIds: [...s.historyFailedThreadIds, threadId] }));
  }
}
