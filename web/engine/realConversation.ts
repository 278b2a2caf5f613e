import type { ChatMessage } from './useChatStore';

export const GREETING_WITH_WORKSPACE = '我们开始新的故事吧～';
export const GREETING_WITHOUT_WORKSPACE = '先选择一个工作目录，再开启或恢复创作会话。';

const greetings = new Set([GREETING_WITH_WORKSPACE, GREETING_WITHOUT_WORKSPACE]);

/** Whether the list holds anything the user said or the assistant wrote beyond a greeting. */
export function hasRealConversation(messages: readonly ChatMessage[] | null | undefined): boolean {
  if (!messages || messages.length === 0) return false;
  return messages.some((m) => m.role === 'user' || (m.role === 'assistant' && !greetings.has(m.content)));
}
