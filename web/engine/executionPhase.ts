// Which card an assistant message shows: a pure reading of its fields.
import type { ChatMessage, ExecutionPhase } from './messages';

export type { ExecutionPhase } from './messages';

/** The content of a new reply until the run writes something. */
export const RUNNING_PLACEHOLDER = '正在执行...';

const BOOTING_TEXTS: readonly string[] = ['', RUNNING_PLACEHOLDER, '正在生成...', '正在优化...'];

/** The first rule that holds decides; rows play no part. */
export function executionPhaseOf(message: ChatMessage): ExecutionPhase {
  if (message.billingDetached === true) return 'idle';
  if (message.awaitingInput) return 'asking';
  switch (message.status) {
    case 'completed':
      return 'delivering';
    case 'failed':
      return 'failed';
    case 'stopped':
      return 'stopped';
    case 'answered':
      return 'answered';
  }
  if (message.tools?.some((t) => t.status === 'running') || message.thoughts?.some((t) => t.status === 'streaming')) return 'thinking';
  if (BOOTING_TEXTS.includes(message.content ?? '')) return 'booting';
  if ((message.tools === undefined || message.tools.length === 0) && !message.traceId && message.status === undefined) return 'idle';
  return 'thinking';
}
