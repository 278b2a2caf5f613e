// Trying a run again: a detached run is refused, prompts cut off while queued are sent again (billing off),
// a failed answer is answered again, anything else reruns the last user message.
import { useBillingStore } from '../account/useBillingStore';
import { requestRegenerate } from '../core/api';
import { getExecutionDeps } from './executionDeps';
import type { ChatMessage } from './messages';
import { notifyInfo } from './notify';
import { runGeneration } from './run';
import { useChatStore, type ChatSetter } from './useChatStore';

export const RETRY_TEXTS = {
  detached: '原任务仍在后台运行，请查看任务结果或积分账单。',
} as const;

/** A user message whose reply was cut off while queued with billing off. */
export interface QueuedInterruptedEntry {
  userIndex: number;
  content: string;
  messageId?: string;
  characterRepair: boolean;
}

export function queuedInterruptedMessages(messages: readonly ChatMessage[]): QueuedInterruptedEntry[] {
  const entries: QueuedInterruptedEntry[] = [];
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i];
    const next = messages[i + 1];
    if (m.role !== 'user' || next?.role !== 'assistant' || next.queuedInterrupted !== true) continue;
    const entry: QueuedInterruptedEntry = { userIndex: i, content: m.content, characterRepair: m.characterRepair ?? false };
    if (m.messageId !== undefined) entry.messageId = m.messageId;
    entries.push(entry);
    i += 1;
  }
  return entries;
}

// Called lazily: the chat store's module loads this one.
const chatSet: ChatSetter = (partial) => useChatStore.setState(partial);
const chatGet = () => useChatStore.getState();

/** The list without the queued-interrupted pair of this entry (found by its message id). */
function withoutPair(messages: readonly ChatMessage[], entry: QueuedInterruptedEntry): ChatMessage[] {
  const at =
    entry.messageId !== undefined
      ? messages.findIndex((m, i) => m.role === 'user' && m.messageId === entry.messageId && messages[i + 1]?.queuedInterrupted === true)
      : entry.userIndex;
  if (at < 0 || messages[at + 1]?.role !== 'assistant') return messages.slice();
  return [...messages.slice(0, at), ...messages.slice(at + 2)];
}

/** Sends every prompt cut off while queued again, oldest first, each after the previous run ended. */
export async function resendInterruptedMessages(): Promise<void> {
  const deps = getExecutionDeps();
  const workspaceId = deps.getActiveWorkspaceId();
  const threadId = deps.getActiveThreadId();
  const tried = new Set<string | undefined>();
  for (;;) {
    if (deps.getActiveWorkspaceId() !== workspaceId || deps.getActiveThreadId() !== threadId) return;
    const entry = queuedInterruptedMessages(chatGet().messages).find((e) => !tried.has(e.messageId));
    if (!entry) return;
    tried.add(entry.messageId);
    chatSet((s) => ({ messages: withoutPair(s.messages, entry) }));
    try {
      await runGeneration(chatSet, chatGet, entry.content, {
        messageId: entry.messageId,
        isResend: true,
        userDisplay: entry.content,
        characterRepair: entry.characterRepair,
      });
    } catch {
      // The run has shown its ending; the next prompt is still sent.
    }
  }
}

/** The trace whose question the reply after this user message answered, when it was an answer. */
function answeredTrace(messages: readonly ChatMessage[], userIndex: number): string | undefined {
  const reply = messages[userIndex + 1];
  const traceId = reply?.role === 'assistant' ? reply.traceId : undefined;
  if (!traceId) return undefined;
  const asked = messages.slice(0, userIndex).some((m) => m.role === 'assistant' && m.status === 'answered' && m.traceId === traceId);
  return asked ? traceId : undefined;
}

export async function retryGeneration(): Promise<void> {
  const chat = chatGet();
  if (chat.loading) return;
  const liveTraceId = getExecutionDeps().getLiveTraceId();
  if (liveTraceId) requestRegenerate(liveTraceId);
  const messages = chat.messages;
  if (messages.at(-1)?.billingDetached === true) {
    notifyInfo(RETRY_TEXTS.detached);
    void useBillingStore.getState().refresh();
    return;
  }
  const userIndex = messages.findLastIndex((m) => m.role === 'user');
  const afterUser = messages[userIndex + 1];
  const billingOn = useBillingStore.getState().account?.enabled === true;
  if (userIndex >= 0 && afterUser?.role === 'assistant' && afterUser.queuedInterrupted === true && !billingOn) {
    await resendInterruptedMessages();
    return;
  }
  const user = messages[userIndex];
  if (!user?.content) return;
  // A failed answer is answered again on its question's trace, not sent as a new prompt.
  const resumeTraceId = answeredTrace(messages, userIndex);
  await runGeneration(chatSet, chatGet, user.content, {
    characterRepair: user.characterRepair ?? false,
    ...(resumeTraceId ? { resumeTraceId } : {}),
  });
}
