// The records of a writing conversation and the small operations the engine shares on them: greetings, user
// message ids, the page-wide loading count and a reply's list of tool calls.
import { accountTurn, registerAccountState } from '../core/accountEvents';
import type { MessageRow, ThoughtSegment } from './rows';
import type { StreamEvent } from './protocol';

export type ExecutionPhase = 'idle' | 'asking' | 'delivering' | 'failed' | 'stopped' | 'answered' | 'thinking' | 'booting';

export type MessageStatus = 'queued' | 'answered' | 'completed' | 'failed' | 'stopped';

export interface InterviewOption {
  label: string;
  description?: string;
}

export interface AwaitingInput {
  kind: 'choice' | 'review';
  question: string;
  options: InterviewOption[] | null;
  multi_select: boolean;
  review_kind?: 'batch' | 'style' | 'stage';
  review_id?: string;
  askedAt: string;
}

export interface AutoAnswer {
  question: string;
  answer: string;
  at: string;
}

export type ToolStatus = 'running' | 'done' | 'failed';

export interface ToolCallEntry {
  key: string;
  name: string;
  status: ToolStatus;
  subagentName?: string;
  subagentType?: string;
  iteration?: number | null;
  startedAt?: number;
  endedAt?: number;
}

export interface ChatMessage {
  role: 'user' | 'assistant';
  content: string;
  /** Characters of the reply's text past `content` that were left out (see KEPT_TEXT_CHARS); absent when none were. */
  omitted?: number;
  contentFormat?: 'markdown' | 'text';
  messageId?: string;
  characterRepair?: boolean;
  traceId?: string;
  agent?: string;
  billingManaged?: boolean;
  billingOperationId?: string;
  billingDetached?: boolean;
  status?: MessageStatus;
  queuedInterrupted?: boolean;
  tools?: ToolCallEntry[];
  thoughts?: ThoughtSegment[];
  rows?: MessageRow[];
  awaitingInput?: AwaitingInput;
  autoAnswers?: AutoAnswer[];
  executionPhase?: ExecutionPhase;
}

export const WORKSPACE_GREETING = '我们开始新的故事吧～';
export const NO_WORKSPACE_GREETING = '先选择一个工作目录，再开启或恢复创作会话。';
const GREETINGS: readonly string[] = [WORKSPACE_GREETING, NO_WORKSPACE_GREETING];

export function greetingMessage(hasWorkspace: boolean): ChatMessage {
  return { role: 'assistant', content: hasWorkspace ? WORKSPACE_GREETING : NO_WORKSPACE_GREETING };
}

export function isGreeting(message: ChatMessage): boolean {
  return message.role === 'assistant' && GREETINGS.includes(message.content);
}

/** A list that holds more than a greeting: a user message, or a reply that is not one of the greetings. */
export function hasRealConversation(messages: readonly ChatMessage[] | null | undefined): boolean {
  if (!messages || messages.length === 0) return false;
  return messages.some((m) => m.role === 'user' || !GREETINGS.includes(m.content));
}

// Outlives the account: ids only grow.
let messageIdCounter = 0;

export function newMessageId(): string {
  const uuid = globalThis.crypto?.randomUUID?.bind(globalThis.crypto);
  if (uuid) return `u-${uuid()}`;
  messageIdCounter += 1;
  return `u-${Date.now()}-${messageIdCounter}`;
}

/** The chat store's setter, as far as the loading count needs it. */
export type LoadingSetter = (partial: { loading: boolean }) => void;

// Counts the signed-in account's runs: the account's end starts it again, and a run of the ended account that
// settles later (one still making its thread) counts nothing of the next account's down.
let loadingCount = 0;
registerAccountState('runs counted as loading', () => {
  loadingCount = 0;
});

export function currentLoadingCount(): number {
  return loadingCount;
}

export function beginLoading(set: LoadingSetter): void {
  loadingCount += 1;
  set({ loading: true });
}

/** Counts a run down; `turn` is the account turn it was counted up in. */
export function endLoading(set: LoadingSetter, turn = accountTurn()): void {
  if (turn !== accountTurn()) return;
  loadingCount = Math.max(0, loadingCount - 1);
  if (loadingCount === 0) set({ loading: false });
}

export interface ToolEventFields {
  name: string;
  callId: string;
  subagentName?: string;
  subagentType?: string;
  iteration: number | null;
  now: number;
}

const asTrimmedText = (value: unknown): string => (value === undefined || value === null ? '' : String(value).trim());

function iterationOf(value: unknown): number | null {
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isNaN(n) ? null : n;
  }
  return null;
}

export function toolEventFields(event: StreamEvent): ToolEventFields {
  const data = (event.data && typeof event.data === 'object' ? event.data : {}) as Record<string, unknown>;
  const subagentName = asTrimmedText(data.subagent_name);
  return {
    name: asTrimmedText(data.tool) || '未知工具',
    callId: asTrimmedText(data.call_id),
    subagentName: subagentName || undefined,
    subagentType: typeof data.subagent_type === 'string' ? data.subagent_type : undefined,
    iteration: iterationOf(data.iteration),
    now: Date.now(),
  };
}

const fallbackToolKey = (name: string, tools: readonly ToolCallEntry[]) => `${name}-${tools.length + 1}`;

function withOptional(entry: ToolCallEntry, f: ToolEventFields): ToolCallEntry {
  const next = { ...entry, iteration: f.iteration };
  if (f.subagentType === undefined) delete next.subagentType;
  else next.subagentType = f.subagentType;
  return next;
}

export function startToolCall(tools: readonly ToolCallEntry[] | undefined, event: StreamEvent): ToolCallEntry[] {
  const list = tools ?? [];
  const f = toolEventFields(event);
  if (f.callId) {
    const at = list.findIndex((t) => t.key === f.callId);
    if (at >= 0) {
      const old = list[at];
      const updated = withOptional({ ...old, name: f.name, status: 'running', startedAt: old.startedAt ?? f.now }, f);
      return list.map((t, i) => (i === at ? updated : t));
    }
  }
  const entry: ToolCallEntry = { key: f.callId || fallbackToolKey(f.name, list), name: f.name, status: 'running' };
  if (f.subagentName !== undefined) entry.subagentName = f.subagentName;
  entry.startedAt = f.now;
  return [...list, withOptional(entry, f)];
}

function endToolCall(tools: readonly ToolCallEntry[] | undefined, event: StreamEvent, status: 'done' | 'failed'): ToolCallEntry[] {
  const list = tools ?? [];
  const f = toolEventFields(event);
  let at = f.callId ? list.findIndex((t) => t.key === f.callId && t.status === 'running') : -1;
  if (at < 0) at = list.findLastIndex((t) => t.status === 'running' && t.name === f.name);
  if (at < 0) at = list.findLastIndex((t) => t.name === f.name);
  if (at < 0) {
    return [...list, { key: fallbackToolKey(f.name, list), name: f.name, status, startedAt: f.now, endedAt: f.now }];
  }
  return list.map((t, i) => (i === at ? { ...t, status, endedAt: f.now } : t));
}

export function finishToolCall(tools: readonly ToolCallEntry[] | undefined, event: StreamEvent): ToolCallEntry[] {
  return endToolCall(tools, event, 'done');
}

export function failToolCall(tools: readonly ToolCallEntry[] | undefined, event: StreamEvent): ToolCallEntry[] {
  return endToolCall(tools, event, 'failed');
}
