// A thread's conversation as the service keeps it, turned into messages, and the run-state check that settles
// its last reply.
import { fetchConversation, fetchRunState } from '../core/api';
import type { ConversationEntry } from '../core/types';
import { getExecutionDeps } from './executionDeps';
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

/** The thread's conversation as messages; null for a failed load or an empty conversation. */
export async function loadConversationMessages(threadId: string, options: { readOnly?: boolean } = {}): Promise<ChatMessage[] | null> {
  try {
    const entries = await fetchConversation(threadId);
    if (!Array.isArray(entries) || entries.length === 0) return null;
    return entries.filter((e) => e && typeof e === 'object').map((e) => messageOf(e, options.readOnly === true));
  } catch {
    return null;
  }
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

/** Settles once the thread's messages load, if one is under way, has answered. */
export function threadLoaded(threadId: string): Promise<void> {
  return pendingLoads.get(threadId) ?? Promise.resolve();
}

/** A load of the thread's messages is under way. */
export function threadLoading(threadId: string): boolean {
  return pendingLoads.has(threadId);
}

/** An answer for this thread may still be shown: the thread is active and none of its runs is going on. */
export function threadLoadApplies(threadId: string): boolean {
  return getExecutionDeps().getActiveThreadId() === threadId && !threadHasRun(threadId);
}

/** Asks the service how the thread's last run ended and settles the last reply by it; never fails. */
export async function reconcileWithRunState(threadId: string): Promise<void> {
  const last = useChatStore.getState().messages.at(-1);
  if (!last || last.role !== 'assistant' || last.status !== undefined || last.awaitingInput) return;
  try {
    const state = await fetchRunState(threadId);
    if (!state || typeof state !== 'object' || !threadLoadApplies(threadId)) return;
    const next = reconcileLastAssistant(useChatStore.getState().messages, state);
    if (next) useChatStore.setState({ messages: next });
  } catch {
    // The reply stays as it was loaded.
  }
}
