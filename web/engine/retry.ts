// Trying a run again: a detached run is refused, prompts cut off while queued are sent again (billing off),
// a failed answer is answered again, anything else reruns the last user message.
import { useBillingStore } from '../account/useBillingStore';
import { accountTurn } from '../core/accountEvents';
import { fetchRunState, requestRegenerate } from '../core/api';
import { getExecutionDeps } from './executionDeps';
import type { ChatMessage } from './messages';
import { notifyInfo } from './notify';
import { placeShown, runGeneration, shownPlace, type SendPlace } from './run';
import { TEXTS } from './runEndings';
import { preparedSends, threadHasRun, type PreparedSend } from './runRegistry';
import { holdSending, useChatStore, type ChatSetter } from './useChatStore';

export const RETRY_TEXTS = {
  detached: '原任务仍在后台运行，请查看任务结果或积分账单。',
  /** What the writer pressed, named when the retry went nowhere because they left its thread. */
  label: '再试一次',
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

/** The list without the queued-interrupted pair of this user message; the list itself when it holds none. */
export function withoutQueuedPair(messages: ChatMessage[], user: ChatMessage): ChatMessage[] {
  const at = messages.indexOf(user);
  const reply = messages[at + 1];
  if (at < 0 || reply?.role !== 'assistant' || reply.queuedInterrupted !== true) return messages;
  return [...messages.slice(0, at), ...messages.slice(at + 2)];
}

/**
 * Sends every prompt cut off while queued again, oldest first, each after the previous run ended; only while
 * the thread they were asked for in is still the one shown. `onPrepared` is told once: when the last resend's
 * pair is placed, or when the pass ends without it.
 */
export async function resendInterruptedMessages(place: SendPlace, onPrepared?: (sent: boolean) => void, leftLabel?: string): Promise<void> {
  const tried = new Set<string | undefined>();
  const untried = () => queuedInterruptedMessages(chatGet().messages).find((e) => !tried.has(e.messageId));
  let told = false;
  const tell = (sent: boolean) => {
    if (told) return;
    told = true;
    onPrepared?.(sent);
  };
  // A resend placed with none left after it was the last one: until then a press would resend a prompt again.
  const placed = (sent: boolean) => {
    if (sent && !untried()) tell(true);
  };
  try {
    await resendEach(place, tried, untried, placed, leftLabel);
  } finally {
    tell(false);
  }
}

async function resendEach(
  place: SendPlace,
  tried: Set<string | undefined>,
  untried: () => QueuedInterruptedEntry | undefined,
  onPrepared: (sent: boolean) => void,
  leftLabel?: string,
): Promise<void> {
  for (let resent = 0; ; resent++) {
    if (!placeShown(chatGet, place)) return;
    const entry = untried();
    if (!entry) return;
    tried.add(entry.messageId);
    // The run removes the pair in the update that appends its own, so a resend that cannot start keeps it.
    const resending = chatGet().messages[entry.userIndex];
    try {
      await runGeneration(chatSet, chatGet, entry.content, {
        messageId: entry.messageId,
        isResend: true,
        userDisplay: entry.content,
        characterRepair: entry.characterRepair,
        resending,
        place,
        onPrepared,
        // Only the first resend is the press's own: the writer leaving after it ended has the rest wait.
        ...(resent === 0 && leftLabel ? { leftLabel } : {}),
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
  // A send or another retry still being prepared has no pair shown yet: this press would run a second time.
  if (chat.sending) return;
  // Taken before the waits below: the retry goes to this thread or, once the writer left it, nowhere.
  const place = shownPlace(chatGet);
  const turn = accountTurn();
  // As 停止, the guard is the shown thread's: a run in another thread leaves this one's retry working.
  if (threadHasRun(place.threadId)) return;
  const messages = chat.messages;
  // The live trace may be another thread's (a question run stays live once its thread is left): only a run of
  // this thread's replies is told it is redone.
  const liveTraceId = getExecutionDeps().getLiveTraceId();
  if (liveTraceId && messages.some((m) => m.traceId === liveTraceId)) requestRegenerate(liveTraceId);
  if (messages.at(-1)?.billingDetached === true) {
    notifyInfo(RETRY_TEXTS.detached, turn);
    void useBillingStore.getState().refresh();
    return;
  }
  // From here until its pair shows (or it is dropped) the retry is a send in progress: 重试 and the composer wait.
  const release = holdSending(place);
  try {
    const userIndex = messages.findLastIndex((m) => m.role === 'user');
    const afterUser = messages[userIndex + 1];
    const billingOn = useBillingStore.getState().account?.enabled === true;
    if (userIndex >= 0 && afterUser?.role === 'assistant' && afterUser.queuedInterrupted === true && !billingOn) {
      await resendInterruptedMessages(place, release, RETRY_TEXTS.label);
      return;
    }
    const user = messages[userIndex];
    if (!user?.content) return;
    // A failed answer is answered again on its question's trace while the service still waits on it; once it no
    // longer does, the answer goes out as a new prompt.
    let resumeTraceId = answeredTrace(messages, userIndex);
    if (resumeTraceId && place.threadId) {
      // A send already while it asks: a deletion of its thread meanwhile drops it and says so.
      const send: PreparedSend = { workspaceId: place.workspaceId, threadId: place.threadId };
      preparedSends.add(send);
      let waits: boolean;
      try {
        waits = await serviceWaitsOn(place.threadId, resumeTraceId);
      } finally {
        preparedSends.delete(send);
      }
      if (send.deleted) {
        notifyInfo(TEXTS.deleted, turn);
        return;
      }
      if (!waits) resumeTraceId = undefined;
    }
    await runGeneration(chatSet, chatGet, user.content, {
      place,
      leftLabel: RETRY_TEXTS.label,
      characterRepair: user.characterRepair ?? false,
      ...(resumeTraceId ? { resumeTraceId } : {}),
      onPrepared: release,
    });
  } catch {
    // A failed answer has shown its ending on its reply; there is no card to unlock.
  } finally {
    release();
  }
}

/** The service's run state waits for an answer on this trace; an unreadable state counts as waiting. */
async function serviceWaitsOn(threadId: string, traceId: string): Promise<boolean> {
  try {
    const state = await fetchRunState(threadId);
    if (!state || typeof state !== 'object') return true;
    return state.status === 'awaiting_input' && state.trace_id === traceId;
  } catch {
    return true;
  }
}
