// The two small functions every change of a conversation goes through.
import { executionPhaseOf } from './executionPhase';
import type { ChatMessage } from './messages';

export const ASSISTANT_MISSING = 'Assistant message is missing.';

/** A new list whose assistant message at `index` is the updater's result, its phase recomputed. */
export function updateAssistantMessage(
  messages: readonly ChatMessage[],
  index: number,
  updater: (message: ChatMessage) => ChatMessage,
): ChatMessage[] {
  const old = messages[index];
  if (!old || old.role !== 'assistant') throw new Error(ASSISTANT_MISSING);
  const updated = updater(old);
  const next = messages.slice();
  next[index] = { ...updated, executionPhase: executionPhaseOf(updated) };
  return next;
}

/** The assistant reply that follows the user message with this id, searched from the end; -1 when gone. */
export function replyIndexOf(messages: readonly ChatMessage[], userMessageId: string): number {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === 'user' && m.messageId === userMessageId) return messages[i + 1]?.role === 'assistant' ? i + 1 : -1;
  }
  return -1;
}

const NAME_LENGTH = 15;

/** A thread's name from its first prompt: trimmed, then its first 15 code points. */
export function threadNameFromPrompt(text: string): string {
  return Array.from(text.trim()).slice(0, NAME_LENGTH).join('');
}
