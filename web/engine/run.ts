// One generation: from the user's text to the end of its stream, the reply settled as completed, asking,
// detached, failed or stopped.
import { useBillingStore } from '../account/useBillingStore';
import { createThread, renameThread, requestStop } from '../core/api';
import type { Thread } from '../core/types';
import {
  appendNote,
  applyStreamEvent,
  clearLiveTrace,
  closeAll,
  endingContent,
  queuedMark,
  thoughtsAndRows,
  withChargeNote,
  type GenerationContext,
} from './eventHandler';
import { getExecutionDeps } from './executionDeps';
import { RUNNING_PLACEHOLDER } from './executionPhase';
import { replyIndexOf, threadNameFromPrompt, updateAssistantMessage, ASSISTANT_MISSING } from './messageUpdates';
import { beginLoading, endLoading, newMessageId, type ChatMessage } from './messages';
import { failureMessage, notifyError, notifyInfo } from './notify';
import { markAwaitingAnswered } from './phase';
import { pipelineHooks } from './pipelineHooks';
import { buildGenerateRequest, EventFramer, openGenerateStream } from './protocol';
import { persistThreadMessages } from './messageCache';
import { resendInterruptedMessages } from './retry';
import { enterThread, HEARTBEAT_TIMEOUT_MS, leaveThread, liveRuns, openStreamReaders, type LiveRun } from './runRegistry';
import { watchBillingOperation } from './watch';
import { joinTextRows } from './rows';
import type { StreamReader, StreamReadResult } from './transport';
import type { ChatGetter, ChatSetter } from './useChatStore';

export { HEARTBEAT_TIMEOUT_MS, openStreamReaders } from './runRegistry';

export interface GenerationOptions {
  characterRepair?: boolean;
  isResend?: boolean;
  messageId?: string;
  userDisplay?: string;
  /** Sends the text as the answer of this trace's question (a failed answer tried again). */
  resumeTraceId?: string;
}

export const TEXTS = {
  budgetFailure: '请先确认本次预算',
  noWorkspace: '请先选择或创建一个工作目录。',
  renameFailure: '无法更新会话名称。',
  detached: '连接已断开，已接受的任务会在后台继续。正在重新查询结果，请勿重复发送。',
  disconnect: '⚠️ 连接中断（未收到完成信号），已生成的内容已保存，可以重试。',
  refusalReply: '操作未获接受，请检查积分与预算后再发送。',
  refusalToast: '请检查积分与预算',
  frozenToast: '积分余额不足，账户已冻结。请联系管理员补充积分。',
  frozenNote: '⚠️ 积分余额不足，无法开始创作。请联系管理员补充积分。',
  stop: '已手动停止。',
  heartbeat: `连接已断开（超过 ${Math.round(HEARTBEAT_TIMEOUT_MS / 1000)} 秒未收到数据），请重试。`,
  otherToast: 'Unexpected request failure.',
  otherNote: '请求失败了。检查后端是否启动后，可以在同一个会话里重试。',
} as const;

const HEARTBEAT_TIMEOUT = 'HEARTBEAT_TIMEOUT';

export const completionSentence = (sessionName: string, workspacePath: string) =>
  `已生成《${sessionName}》的故事材料，工作目录是 ${workspacePath}`;

/** The status and body of the host's "HTTP nnn: body" text; null for any other text. */
export function answerStatusOf(text: string): { status: number; body: string } | null {
  const match = /^HTTP (\d{3}): ?([\s\S]*)$/.exec(text);
  return match ? { status: Number(match[1]), body: match[2] } : null;
}

/** With billing on: the service refused the request (a 4xx answer). */
export function isRefusal(text: string): boolean {
  const answer = answerStatusOf(text);
  return answer !== null && answer.status >= 400 && answer.status < 500;
}

/** With billing off: the account is frozen (a 403, or a 4xx that names the credits). */
export function isFrozen(text: string): boolean {
  const answer = answerStatusOf(text);
  if (!answer || answer.status < 400 || answer.status >= 500) return false;
  return answer.status === 403 || /积分|冻结/.test(answer.body);
}

class SilentEnd extends Error {}
/** A stop reached the run before its stream opened: nothing is sent. */
class StoppedBeforeOpen extends Error {}

function abortError(): Error {
  const error = new Error(TEXTS.stop);
  error.name = 'AbortError';
  return error;
}

async function readWithHeartbeat(reader: StreamReader): Promise<StreamReadResult> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(HEARTBEAT_TIMEOUT)), HEARTBEAT_TIMEOUT_MS);
  });
  try {
    return await Promise.race([reader.read(), timeout]);
  } catch (error) {
    void reader.cancel();
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

function lastAssistantOf(messages: readonly ChatMessage[], repair?: boolean): number {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === 'assistant' && (repair === undefined || (m.characterRepair ?? false) === repair)) return i;
  }
  return -1;
}

const SETTLED: ReadonlySet<string> = new Set(['completed', 'failed', 'stopped']);

/** Runs one generation; resolves when it has ended (see the module comment for when it rejects). */
export async function runGeneration(set: ChatSetter, get: ChatGetter, text: string, options: GenerationOptions = {}): Promise<void> {
  const trimmed = text.trim();
  if (!trimmed) return;
  const deps = getExecutionDeps();
  const startWorkspace = deps.getActiveWorkspaceId();
  const chat = get();
  const repair = options.characterRepair ?? (chat.characterRepair && chat.characterRepairWorkspaceId === startWorkspace);

  const billing = useBillingStore.getState();
  let budget: number | null;
  try {
    budget = await billing.submissionBudget(repair ? 'character' : billing.phase);
  } catch (error) {
    notifyError(failureMessage(error) || TEXTS.budgetFailure);
    const last = get().messages[lastAssistantOf(get().messages)];
    if (last?.awaitingInput) throw error;
    return;
  }
  const billingOn = useBillingStore.getState().account?.enabled === true;
  const billingOwner = useBillingStore.getState().owner;
  const ownerChanged = () => billingOn && useBillingStore.getState().owner !== billingOwner;

  if (!options.isResend && !billingOn) await resendInterruptedMessages();
  if (deps.getActiveWorkspaceId() !== startWorkspace) return;

  let answerMode = options.resumeTraceId !== undefined;
  let resumedTraceId = options.resumeTraceId ?? '';
  if (!answerMode) {
    const messages = get().messages;
    const at = lastAssistantOf(messages, repair);
    if (at >= 0 && messages[at].awaitingInput) {
      answerMode = true;
      resumedTraceId = messages[at].traceId ?? '';
      const answered = markAwaitingAnswered(messages[at]);
      set((s) => {
        const still = s.messages[at];
        if (!still || still.role !== 'assistant' || !still.awaitingInput) return {};
        const next = s.messages.slice();
        next[at] = answered;
        return { messages: next };
      });
    }
  }

  const workspaceId = deps.getActiveWorkspaceId();
  if (!workspaceId) {
    notifyError(TEXTS.noWorkspace);
    return;
  }

  beginLoading(set);
  let startThread: string;
  let userMessageId: string;
  let live: LiveRun | undefined;
  let appended: ChatMessage[] = [];
  try {
    if (answerMode && resumedTraceId) {
      deps.setLiveTraceId(resumedTraceId);
      const known = deps.getTraceRuns().find((r) => r.trace_id === resumedTraceId);
      deps.setTraceDetail((detail) => {
        if (detail?.run.trace_id === resumedTraceId) return detail;
        return known ? { run: known, events: [], nodes: [], context: [], todos: [] } : detail;
      });
    } else {
      deps.setLiveTraceId('');
      deps.setTraceDetail(null);
    }
    startThread = deps.getActiveThreadId();
    if (startThread) get().threadMessages[startThread] = get().messages;
    const before = get().messages;
    const hasHistory = before.some((m) => m.role === 'user') && before.some((m) => m.role === 'assistant' && m.status !== undefined && SETTLED.has(m.status));
    const phase = pipelineHooks.pipelinePhase();
    const agent = typeof phase === 'string' && phase ? phase : undefined;
    if (ownerChanged()) {
      endLoading(set);
      return;
    }
    userMessageId = options.messageId ?? newMessageId();
    const reply: ChatMessage = { role: 'assistant', content: RUNNING_PLACEHOLDER, contentFormat: 'markdown', tools: [], characterRepair: repair, billingManaged: billingOn };
    if (resumedTraceId) reply.traceId = resumedTraceId;
    if (agent) reply.agent = agent;
    const userMessage: ChatMessage = { role: 'user', content: trimmed, messageId: userMessageId, characterRepair: repair };
    set((s) => {
      appended = [...s.messages, userMessage, reply];
      return { messages: appended, prompt: '', hasHistory };
    });
    set({ streamReader: null });
    live = { userMessageId, workspaceId, threadId: startThread, billingOn, reader: null, stopRequested: false };
    liveRuns.add(live);
  } catch (error) {
    endLoading(set);
    throw error;
  }

  // From here on the reply is addressed by its user message's id, in its own thread's list.
  const memory = get().threadMessages;
  let threadId = startThread;
  const shown = () => !threadId || deps.getActiveThreadId() === threadId;
  const listOf = (): ChatMessage[] | undefined => (shown() ? get().messages : memory[threadId]);
  const ctx: GenerationContext = {
    workspaceId,
    threadId,
    billingOn,
    billingOwner,
    repair,
    answerMode,
    resumedTraceId,
    userMessageId,
    modelText: '',
    thoughts: [],
    thoughtsChanged: false,
    rows: [],
    rowsChanged: false,
    rowsMode: false,
    tokenTotal: 0,
    interruptSeen: false,
    finalData: null,
    operationId: '',
    reconcileSeen: false,
    chargeNote: '',
    chunks: 0,
    deps,
    reply: () => {
      const list = listOf();
      return list ? list[replyIndexOf(list, userMessageId)] : undefined;
    },
    updateReply: (updater) => {
      const onScreen = shown();
      const list = onScreen ? get().messages : memory[threadId];
      if (!list) throw new Error(ASSISTANT_MISSING);
      const next = updateAssistantMessage(list, replyIndexOf(list, userMessageId), updater);
      if (onScreen) set({ messages: next });
      else {
        memory[threadId] = next;
        persistThreadMessages(workspaceId, threadId, next, false);
      }
    },
  };
  let threadName = deps.getActiveThreadSessionName();
  let threadPath = deps.getActiveThreadWorkspacePath();
  let reader: StreamReader | null = null;
  let entered = '';
  const enter = (id: string) => {
    entered = id;
    enterThread(id);
  };
  if (threadId) enter(threadId);

  try {
    const display = options.userDisplay ?? trimmed;
    let renameDue = threadName.startsWith('会话 ');
    if (!threadId) {
      const thread: Thread = await createThread(workspaceId, threadNameFromPrompt(display));
      if (ownerChanged()) throw new SilentEnd();
      renameDue = false;
      const ours = get().messages;
      const holdsReply = replyIndexOf(ours, userMessageId) >= 0;
      // A conversation without a thread is kept nowhere once the user chose another: it goes on in the new thread.
      memory[thread.thread_id] = holdsReply ? ours : appended;
      deps.setThreads((list) => [thread, ...list.filter((t) => t.thread_id !== thread.thread_id)]);
      // The new thread is shown only where the user still is: its workspace, no other thread chosen meanwhile.
      if (holdsReply && deps.getActiveWorkspaceId() === workspaceId && !deps.getActiveThreadId()) {
        deps.setActiveThreadId(thread.thread_id);
        // The shown list is the new thread's from now on.
        if (get().messages === ours) set({ messagesOwner: { workspaceId, threadId: thread.thread_id } });
      }
      threadId = thread.thread_id;
      ctx.threadId = threadId;
      if (live) live.threadId = threadId;
      threadName = thread.session_name ?? '';
      threadPath = thread.workspace_path ?? '';
      enter(threadId);
      void pipelineHooks.ensureThreadStageBinding(workspaceId, threadId).catch(() => undefined);
    }
    if (renameDue) {
      const renamed = threadId;
      renameThread(renamed, threadNameFromPrompt(display)).then(
        (thread) => deps.setThreads((list) => list.map((t) => (t.thread_id === thread.thread_id ? thread : t))),
        (error: unknown) => notifyError(failureMessage(error) || TEXTS.renameFailure),
      );
    }

    const request = buildGenerateRequest({
      threadId,
      messageId: userMessageId,
      text: trimmed,
      answer: answerMode,
      traceId: resumedTraceId || undefined,
      characterRepair: repair,
      budget: billingOn && budget !== null ? budget : undefined,
    });
    // A stop during the thread's creation: the thread is kept, nothing is sent.
    if (live?.stopRequested) throw new StoppedBeforeOpen();
    reader = await openGenerateStream(request);
    openStreamReaders.add(reader);
    if (live) live.reader = reader;
    if (ownerChanged()) throw new SilentEnd();
    set({ streamReader: reader });
    if (live?.stopRequested) {
      // The stop came while the stream was opening: the service has the task by now, so it is asked again.
      requestStop(threadId, deps.getLiveTraceId()).catch(() => undefined);
      void reader.cancel();
    }

    const framer = new EventFramer();
    let flushedText = 0;
    const flush = () => {
      const textChanged = ctx.rowsMode ? ctx.rowsChanged : ctx.modelText.length !== flushedText;
      if (!ctx.thoughtsChanged && !ctx.rowsChanged && !textChanged) return;
      const thoughts = ctx.thoughtsChanged ? ctx.thoughts : undefined;
      const rows = ctx.rowsChanged ? ctx.rows : undefined;
      ctx.thoughtsChanged = false;
      ctx.rowsChanged = false;
      flushedText = ctx.modelText.length;
      ctx.updateReply((m) => {
        const next: ChatMessage = { ...m };
        if (thoughts) next.thoughts = thoughts;
        if (rows) next.rows = rows;
        if (!m.awaitingInput && m.status !== 'failed' && m.status !== 'stopped') {
          const body = ctx.rowsMode ? joinTextRows(ctx.rows) : ctx.modelText;
          if (ctx.rowsMode || body) {
            next.content = withChargeNote(ctx, body);
            next.contentFormat = 'markdown';
          }
        }
        return next;
      });
    };
    const handle = (events: ReturnType<EventFramer['push']>): boolean => {
      for (const event of events) {
        try {
          if (applyStreamEvent(ctx, event)) return true;
        } catch {
          // An event that cannot be applied is left out; the run goes on.
        }
      }
      return false;
    };

    for (;;) {
      if (ownerChanged()) throw new SilentEnd();
      const result = await readWithHeartbeat(reader);
      if (ownerChanged()) throw new SilentEnd();
      if (result.done) {
        handle(framer.finish());
        flush();
        break;
      }
      ctx.chunks += 1;
      const ended = handle(framer.push(result.value));
      flush();
      if (ended) break;
    }

    // The service closes the stream of a task it stops: the stop's answer says how this reply ends.
    if (!ctx.finalData && live?.stopping) await live.stopping;
    const reply = ctx.reply();
    if (ctx.finalData) {
      const final = ctx.finalData;
      const finalThread = typeof final.thread_id === 'string' ? final.thread_id : threadId;
      const now = new Date().toISOString();
      deps.setThreads((list) => list.map((t) => (t.thread_id === finalThread ? { ...t, updated_at: now } : t)));
      closeAll(ctx, 'done', 'complete');
      // A reply the stream already failed or stopped (a refund, a credit stop) keeps its ending and its note.
      const settled = reply?.status === 'failed' || reply?.status === 'stopped';
      if (settled) ctx.updateReply((m) => ({ ...m, ...thoughtsAndRows(ctx) }));
      const body = ctx.rowsMode ? joinTextRows(ctx.rows) : ctx.modelText;
      const sessionName = typeof final.session_name === 'string' ? final.session_name : threadName;
      const workspacePath = typeof final.workspace_path === 'string' ? final.workspace_path : threadPath;
      if (!settled) ctx.updateReply((m) => ({
        ...m,
        status: 'completed',
        ...thoughtsAndRows(ctx),
        content: withChargeNote(ctx, body || completionSentence(sessionName, workspacePath)),
        contentFormat: 'markdown',
      }));
    } else if (reply && (reply.status === undefined || reply.status === 'queued') && !reply.awaitingInput && !ctx.interruptSeen) {
      if (reader.cancelled) {
        stopEnding(ctx);
        if (answerMode) throw abortError();
      } else {
        disconnectEnding(ctx, reply);
      }
    }
  } catch (error) {
    if (error instanceof SilentEnd || ownerChanged()) return;
    if (error instanceof StoppedBeforeOpen) {
      stopEnding(ctx);
      if (answerMode) throw abortError();
      return;
    }
    if (error instanceof Error && error.name === 'AbortError') throw error;
    failureEnding(ctx, error);
  } finally {
    if (live) liveRuns.delete(live);
    if (reader) {
      openStreamReaders.delete(reader);
      void reader.cancel();
    }
    if (entered) leaveThread(entered);
    // A reply that went on in a thread no longer shown reaches that thread's cache now.
    if (threadId && !shown() && memory[threadId]) persistThreadMessages(workspaceId, threadId, memory[threadId], true);
    endLoading(set);
    set({ streamReader: null });
    if (billingOn && !ownerChanged()) {
      void useBillingStore.getState().refresh();
      if (replyDetached(ctx) || ctx.reconcileSeen) {
        watchBillingOperation({ userMessageId, threadId: ctx.threadId, workspaceId, operationId: ctx.operationId || undefined });
      }
    }
  }
}

function replyDetached(ctx: GenerationContext): boolean {
  try {
    return ctx.reply()?.billingDetached === true;
  } catch {
    return false;
  }
}

function stopEnding(ctx: GenerationContext): void {
  clearLiveTrace(ctx);
  closeAll(ctx, 'interrupted', 'interrupted');
  // A confirmed billing stop has settled the reply's status and text already.
  if (ctx.reply()?.status === 'stopped') ctx.updateReply((m) => ({ ...m, ...thoughtsAndRows(ctx) }));
  else ctx.updateReply((m) => ({ ...m, status: 'stopped', ...thoughtsAndRows(ctx), content: appendNote(m.content, TEXTS.stop), contentFormat: 'markdown' }));
}

function detachedEnding(ctx: GenerationContext): void {
  closeAll(ctx, 'interrupted', 'interrupted');
  ctx.updateReply((m) => {
    const next: ChatMessage = { ...m, billingDetached: true, queuedInterrupted: false, ...thoughtsAndRows(ctx), content: endingContent(ctx, m, TEXTS.detached), contentFormat: 'markdown' };
    delete next.status;
    return next;
  });
  notifyInfo(TEXTS.detached);
  pipelineHooks.pollPipelineAfterDisconnect(ctx.workspaceId);
}

/** A stream that closed without its final: the service may go on (billing on, once it accepted), else failed. */
function disconnectEnding(ctx: GenerationContext, reply: ChatMessage): void {
  clearLiveTrace(ctx);
  if (ctx.billingOn && ctx.chunks > 0) {
    detachedEnding(ctx);
    return;
  }
  closeAll(ctx, 'interrupted', 'interrupted');
  notifyError(TEXTS.disconnect);
  pipelineHooks.pollPipelineAfterDisconnect(ctx.workspaceId);
  const mark = queuedMark(ctx, reply);
  ctx.updateReply((m) => ({
    ...m,
    status: 'failed',
    billingDetached: false,
    ...mark,
    ...thoughtsAndRows(ctx),
    content: endingContent(ctx, m, TEXTS.disconnect),
    contentFormat: 'markdown',
  }));
}

function failureEnding(ctx: GenerationContext, error: unknown): void {
  const message = failureMessage(error);
  const reply = ctx.reply();
  if (!reply) throw error instanceof Error ? error : new Error(ASSISTANT_MISSING);
  const answerFails = () => {
    if (ctx.answerMode) throw error instanceof Error ? error : new Error(message || TEXTS.otherToast);
  };
  const refused = isRefusal(message);
  // Detached needs a stream the service accepted and then lost.
  if (ctx.billingOn && ctx.chunks > 0 && !refused && reply.status !== 'stopped') {
    detachedEnding(ctx);
    return;
  }
  if (ctx.billingOn && refused) {
    closeAll(ctx, 'interrupted', 'interrupted');
    ctx.updateReply((m) => ({ ...m, status: 'failed', ...thoughtsAndRows(ctx), content: message || TEXTS.refusalReply, contentFormat: 'text' }));
    notifyError(message || TEXTS.refusalToast);
    return;
  }
  if (!ctx.billingOn && isFrozen(message)) {
    clearLiveTrace(ctx);
    closeAll(ctx, 'interrupted', 'interrupted');
    ctx.updateReply((m) => ({ ...m, status: 'failed', ...thoughtsAndRows(ctx), content: appendNote(m.content, TEXTS.frozenNote), contentFormat: 'markdown' }));
    notifyError(TEXTS.frozenToast);
    answerFails();
    return;
  }
  if (message === HEARTBEAT_TIMEOUT) {
    clearLiveTrace(ctx);
    closeAll(ctx, 'interrupted', 'interrupted');
    const mark = queuedMark(ctx, reply);
    ctx.updateReply((m) => ({ ...m, status: 'failed', ...mark, ...thoughtsAndRows(ctx), content: endingContent(ctx, m, `⚠️ ${TEXTS.heartbeat}`), contentFormat: 'markdown' }));
    notifyError(TEXTS.heartbeat);
    pipelineHooks.pollPipelineAfterDisconnect(ctx.workspaceId);
    answerFails();
    return;
  }
  closeAll(ctx, 'interrupted', 'interrupted');
  const mark = queuedMark(ctx, reply);
  ctx.updateReply((m) => ({ ...m, status: 'failed', ...mark, ...thoughtsAndRows(ctx), content: endingContent(ctx, m, message || TEXTS.otherNote), contentFormat: 'markdown' }));
  notifyError(message || TEXTS.otherToast);
  answerFails();
}
