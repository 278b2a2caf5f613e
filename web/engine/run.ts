// One generation: from the user's text to the end of its stream, the reply settled as completed, asking,
// detached, failed or stopped.
import { useBillingStore } from '../account/useBillingStore';
import { accountTurn, registerAccountState } from '../core/accountEvents';
import { createThread, renameThread, requestStop } from '../core/api';
import type { Thread } from '../core/types';
import { threadDeleted } from '../core/useWorkspaceStore';
import { appendNote, applyStreamEvent, BILLING_ERROR_NOTE, closeAll, thoughtsAndRows, withChargeNote, type GenerationContext } from './eventHandler';
import { supersedeThreadLoads, threadHistoryReady, threadLoaded } from './conversation';
import { getExecutionDeps, type ExecutionDeps } from './executionDeps';
import { RUNNING_PLACEHOLDER } from './executionPhase';
import { replyIndexOf, threadNameFromPrompt, updateAssistantMessage, ASSISTANT_MISSING } from './messageUpdates';
import {
  abortError,
  completionSentence,
  deletedEnding,
  disconnectEnding,
  failureEnding,
  HEARTBEAT_TIMEOUT,
  replyDetached,
  SilentEnd,
  stopEnding,
  StoppedBeforeOpen,
  TEXTS,
} from './runEndings';
import { beginLoading, endLoading, hasRealConversation, newMessageId, type ChatMessage } from './messages';
import { failureMessage, notifyError, notifyInfo } from './notify';
import { markAwaitingAnswered } from './phase';
import { pipelineHooks } from './pipelineHooks';
import { buildGenerateRequest, EventFramer, openGenerateStream } from './protocol';
import { persistThreadMessages } from './messageCache';
import { resendInterruptedMessages, withoutQueuedPair } from './retry';
import { enterThread, HEARTBEAT_TIMEOUT_MS, leaveThread, liveRuns, openStreamReaders, preparedSends, threadsWithRuns, type LiveRun, type PreparedSend } from './runRegistry';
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
  /** The user message of the queued-interrupted pair this run resends: replaced when the run appends its own. */
  resending?: ChatMessage;
  /** The reply whose question the text answers: it goes out only as that answer, and is dropped (`onPrepared`
   *  false) once the question no longer waits there, answered meanwhile by another send. */
  answers?: ChatMessage;
  /** Where the run was asked for (a retry or resend asked before its own waits); the shown thread when absent. */
  place?: SendPlace;
  /** Names the press (再试一次) that nothing else gives back when the writer leaves its place before the pair
   *  is appended: the writer is told it was not sent. A composer send keeps its text in the composer instead. */
  leftLabel?: string;
  /** Called exactly once, when the send is settled before its stream: with true once its pair is appended, with
   *  false when the send was dropped or refused (nothing of it shows anywhere); `deleted` when it was dropped
   *  because its thread or book was deleted. */
  onPrepared?: (sent: boolean, deleted?: boolean) => void;
}

/** The thread a send, retry or resend was made in, and the book that owns that thread. */
export interface SendPlace {
  workspaceId: string;
  threadId: string;
  /** The active book when the send was made: choosing another one before the pair shows drops the send. */
  activeWorkspaceId: string;
}

/**
 * The shown thread and its book. A list shown as a thread's names that thread's book: just after another book
 * was chosen its thread is still active, shown, under the old book, until the new book's thread list answers.
 */
export function shownPlace(get: ChatGetter): SendPlace {
  const deps = getExecutionDeps();
  const threadId = deps.getActiveThreadId();
  const activeWorkspaceId = deps.getActiveWorkspaceId();
  const owner = get().messagesOwner;
  const workspaceId = threadId && owner.threadId === threadId && owner.workspaceId ? owner.workspaceId : activeWorkspaceId;
  return { workspaceId, threadId, activeWorkspaceId };
}

/** The place is still the one the writer sees: no other thread or book chosen since, its list the one shown. */
export function placeShown(get: ChatGetter, place: SendPlace): boolean {
  const now = shownPlace(get);
  return now.threadId === place.threadId && now.workspaceId === place.workspaceId && now.activeWorkspaceId === place.activeWorkspaceId;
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

/** What one run shares between its phases, from the append of its messages to its end steps. */
interface Run {
  set: ChatSetter;
  get: ChatGetter;
  deps: ExecutionDeps;
  ctx: GenerationContext;
  options: GenerationOptions;
  trimmed: string;
  budget: number | null;
  live: LiveRun;
  /** The list the run appended its pair to. */
  appended: ChatMessage[];
  memory: Record<string, ChatMessage[]>;
  threadName: string;
  threadPath: string;
  reader: StreamReader | null;
  /** The thread the run counts itself in (a load of it waits for the run); null once it left. */
  entered: string | null;
  ownerChanged: () => boolean;
}

/** What the preparation settles before anything is shown. */
interface Prepared {
  trimmed: string;
  budget: number | null;
  billingOn: boolean;
  billingOwner: string;
  repair: boolean;
  answerMode: boolean;
  resumedTraceId: string;
  workspaceId: string;
  place: SendPlace;
}

/** Runs one generation; resolves when it has ended (see the module comment for when it rejects). */
export async function runGeneration(set: ChatSetter, get: ChatGetter, text: string, options: GenerationOptions = {}): Promise<void> {
  let run: Run | null = null;
  // Taken before any wait: whatever the writer opens meanwhile, the run goes to this thread or nowhere.
  const place = options.place ?? shownPlace(get);
  const send: PreparedSend = { workspaceId: place.workspaceId, threadId: place.threadId };
  preparedSends.add(send);
  try {
    const prepared = await prepareSubmission(set, get, text, options, place, send);
    if (prepared) run = appendPair(set, get, options, prepared, text);
  } finally {
    preparedSends.delete(send);
    options.onPrepared?.(run !== null, send.deleted === true);
  }
  if (!run) return;
  try {
    await settleThread(run);
    await openStream(run);
    await readStream(run);
    await endOfStream(run);
  } catch (error) {
    endWithFailure(run, error);
  } finally {
    endSteps(run);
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

/** The reply whose question a send made now in the shown thread would answer; undefined when none waits. */
export function waitingQuestion(get: ChatGetter): ChatMessage | undefined {
  const chat = get();
  const repair = chat.characterRepair && chat.characterRepairWorkspaceId === shownPlace(get).workspaceId;
  const reply = chat.messages[lastAssistantOf(chat.messages, repair)];
  return reply?.awaitingInput ? reply : undefined;
}

/** Both replies wait on the same question. A list read anew holds copies of its messages, with the service's time
 *  of asking in place of the one noted as it streamed in: the time is not compared. */
export function sameQuestion(a: ChatMessage | undefined, b: ChatMessage | undefined): boolean {
  const x = a?.awaitingInput;
  const y = b?.awaitingInput;
  if (!x || !y) return false;
  return a.traceId === b.traceId && x.kind === y.kind && x.question === y.question && x.review_id === y.review_id;
}

/**
 * Settles once the place's thread shows its own list with its history in it, or once the writer has left it;
 * rejects when that history cannot be read. Just after a book switch the thread can be active before the page
 * has begun its load: the list shown is still another thread's, and a pair appended to it would be replaced by
 * the thread's own list when its load comes.
 */
async function placeLoaded(get: ChatGetter, place: SendPlace): Promise<void> {
  const { threadId } = place;
  const active = () => getExecutionDeps().getActiveThreadId() === threadId;
  if (!threadId || !active()) return;
  if (get().messagesOwner.threadId !== threadId) await get().loadThreadMessages(threadId);
  await threadLoaded(threadId);
  // Left (or deleted) while its history was read: the send is dropped, whatever that read brought.
  if (!active()) return;
  await threadHistoryReady(threadId);
}

/** The send goes no further: its thread or book was deleted (the writer is told), or the writer left it. */
function dropped(get: ChatGetter, place: SendPlace, send: PreparedSend, turn: number, leftLabel?: string): boolean {
  if (send.deleted) {
    notifyInfo(TEXTS.deleted, turn);
    return true;
  }
  if (placeShown(get, place)) return false;
  if (leftLabel) notifyError(TEXTS.left(leftLabel), turn);
  return true;
}

/**
 * The budget, the resend of cut-off prompts, answer mode and the workspace; null when the run ends here. A send
 * whose thread the writer left during these waits is dropped: nothing is appended anywhere, and its text stays
 * in the composer.
 */
async function prepareSubmission(
  set: ChatSetter,
  get: ChatGetter,
  text: string,
  options: GenerationOptions,
  place: SendPlace,
  send: PreparedSend,
): Promise<Prepared | null> {
  const trimmed = text.trim();
  if (!trimmed) return null;
  const turn = accountTurn();
  // A send in a thread whose history is still loading goes after that history, never in place of it.
  await placeLoaded(get, place);
  if (send.deleted && dropped(get, place, send, turn)) return null;
  const chat = get();
  const repair = options.characterRepair ?? (chat.characterRepair && chat.characterRepairWorkspaceId === place.workspaceId);

  const billing = useBillingStore.getState();
  let budget: number | null;
  try {
    budget = await billing.submissionBudget(repair ? 'character' : billing.phase);
  } catch (error) {
    notifyError(failureMessage(error) || TEXTS.budgetFailure, turn);
    const last = get().messages[lastAssistantOf(get().messages)];
    if (last?.awaitingInput) throw error;
    return null;
  }
  const billingOn = useBillingStore.getState().account?.enabled === true;
  const billingOwner = useBillingStore.getState().owner;

  if (!options.isResend && !billingOn) await resendInterruptedMessages(place);
  // The page may have begun the thread's load while the budget was asked.
  await placeLoaded(get, place);
  if (dropped(get, place, send, turn, options.leftLabel)) return null;

  // An answer whose question another send answered meanwhile is no prompt of its own.
  if (options.answers && !sameQuestion(options.answers, get().messages[lastAssistantOf(get().messages, repair)])) {
    notifyError(TEXTS.answeredMeanwhile(trimmed), turn);
    return null;
  }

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

  // The run is its thread's book's, also when another book was chosen and its thread list has not answered.
  const workspaceId = place.workspaceId;
  if (!workspaceId) {
    notifyError(TEXTS.noWorkspace, turn);
    return null;
  }
  return { trimmed, budget, billingOn, billingOwner, repair, answerMode, resumedTraceId, workspaceId, place };
}

/**
 * Loading on, the live trace set, and the user message and the reply appended; null when the run ends here. The
 * composer empties only when it still holds the text sent: a draft (typed while the send was prepared, or there
 * before a retry or an answer) stays.
 */
function appendPair(set: ChatSetter, get: ChatGetter, options: GenerationOptions, p: Prepared, sent: string): Run | null {
  if (!placeShown(get, p.place)) return null;
  const deps = getExecutionDeps();
  const ownerChanged = () => p.billingOn && useBillingStore.getState().owner !== p.billingOwner;
  beginLoading(set);
  let startThread: string;
  let userMessageId: string;
  let live: LiveRun;
  let appended: ChatMessage[] = [];
  try {
    if (p.answerMode && p.resumedTraceId) {
      const resumed = p.resumedTraceId;
      deps.setLiveTraceId(resumed);
      const known = deps.getTraceRuns().find((r) => r.trace_id === resumed);
      deps.setTraceDetail((detail) => {
        if (detail?.run.trace_id === resumed) return detail;
        return known ? { run: known, events: [], nodes: [], context: [], todos: [] } : detail;
      });
    } else {
      deps.setLiveTraceId('');
      deps.setTraceDetail(null);
    }
    startThread = p.place.threadId;
    const before = options.resending ? withoutQueuedPair(get().messages, options.resending) : get().messages;
    const hasHistory = before.some((m) => m.role === 'user') && before.some((m) => m.role === 'assistant' && m.status !== undefined && SETTLED.has(m.status));
    const phase = pipelineHooks.pipelinePhase();
    const agent = typeof phase === 'string' && phase ? phase : undefined;
    if (ownerChanged()) {
      endLoading(set);
      return null;
    }
    userMessageId = options.messageId ?? newMessageId();
    const reply: ChatMessage = { role: 'assistant', content: RUNNING_PLACEHOLDER, contentFormat: 'markdown', tools: [], characterRepair: p.repair, billingManaged: p.billingOn };
    if (p.resumedTraceId) reply.traceId = p.resumedTraceId;
    if (agent) reply.agent = agent;
    const userMessage: ChatMessage = { role: 'user', content: p.trimmed, messageId: userMessageId, characterRepair: p.repair };
    const resending = options.resending;
    set((s) => {
      appended = [...(resending ? withoutQueuedPair(s.messages, resending) : s.messages), userMessage, reply];
      return { messages: appended, prompt: s.prompt === sent ? '' : s.prompt, hasHistory };
    });
    // The thread's memory holds the pair too: a load of the thread from it keeps the pair the run writes into.
    if (startThread) get().threadMessages[startThread] = appended;
    set({ streamReader: null });
    live = { userMessageId, workspaceId: p.workspaceId, threadId: startThread, billingOn: p.billingOn, reader: null, stopRequested: false };
    liveRuns.add(live);
  } catch (error) {
    endLoading(set);
    throw error;
  }

  // From here on the reply is addressed by its user message's id, in its own thread's list.
  const memory = get().threadMessages;
  const ctx = runContext(set, get, deps, memory, p, startThread, userMessageId);
  const run: Run = {
    set,
    get,
    deps,
    ctx,
    options,
    trimmed: p.trimmed,
    budget: p.budget,
    live,
    appended,
    memory,
    threadName: deps.getActiveThreadSessionName(),
    threadPath: deps.getActiveThreadWorkspacePath(),
    reader: null,
    entered: null,
    ownerChanged,
  };
  enterRunThread(run, startThread);
  return run;
}

/** The run's working state; its reply is written where its thread's list is, shown or kept in memory. */
function runContext(
  set: ChatSetter,
  get: ChatGetter,
  deps: ExecutionDeps,
  memory: Record<string, ChatMessage[]>,
  p: Prepared,
  threadId: string,
  userMessageId: string,
): GenerationContext {
  const shown = () => !ctx.threadId || deps.getActiveThreadId() === ctx.threadId;
  const listOf = (): ChatMessage[] | undefined => (shown() ? get().messages : memory[ctx.threadId]);
  const ctx: GenerationContext = {
    turn: accountTurn(),
    workspaceId: p.workspaceId,
    threadId,
    billingOn: p.billingOn,
    billingOwner: p.billingOwner,
    repair: p.repair,
    answerMode: p.answerMode,
    resumedTraceId: p.resumedTraceId,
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
    accepted: () => false,
    traceId: p.resumedTraceId,
    traceEnded: false,
    refunded: false,
    deps,
    reply: () => {
      const list = listOf();
      return list ? list[replyIndexOf(list, userMessageId)] : undefined;
    },
    updateReply: (updater) => {
      const onScreen = shown();
      const list = onScreen ? get().messages : memory[ctx.threadId];
      if (!list) throw new Error(ASSISTANT_MISSING);
      const next = updateAssistantMessage(list, replyIndexOf(list, userMessageId), updater);
      if (onScreen) set({ messages: next });
      else {
        memory[ctx.threadId] = next;
        persistThreadMessages(p.workspaceId, ctx.threadId, next, false);
      }
    },
  };
  return ctx;
}

/**
 * Counts the run in its thread (leaving the one it was counted in), where loads wait and 停止 shows. The run's
 * list is the thread's from now on: a read of it asked before applies nothing, also once the run has ended.
 */
function enterRunThread(run: Run, threadId: string | null): void {
  if (run.entered !== null) leaveThread(run.entered);
  run.entered = threadId;
  if (threadId) supersedeThreadLoads(threadId);
  if (threadId !== null) enterThread(threadId);
  run.set({ runThreadIds: threadsWithRuns() });
}

/** A thread being made for a first send: its book, and the user messages of the sends going on in it. */
interface Making {
  workspaceId: string;
  thread: Promise<Thread>;
  sends: Set<string>;
}

/** Threads being made for a first send. */
const threadsInMaking = new Set<Making>();
registerAccountState('threads being made', () => threadsInMaking.clear());

/** The thread being made whose list the run's pair was placed in, which the run joins; none when it was placed elsewhere. */
function makingOf(run: Run): Making | undefined {
  for (const making of threadsInMaking) {
    if (making.workspaceId !== run.ctx.workspaceId) continue;
    for (const id of making.sends) {
      if (replyIndexOf(run.appended, id) < 0) continue;
      making.sends.add(run.ctx.userMessageId);
      return making;
    }
  }
  return undefined;
}

/** Makes a thread for the run, which sends placed in the run's list join. */
function startMaking(run: Run, display: string): Making {
  const workspaceId = run.ctx.workspaceId;
  const thread = createThread(workspaceId, threadNameFromPrompt(display));
  const making: Making = { workspaceId, thread, sends: new Set([run.ctx.userMessageId]) };
  threadsInMaking.add(making);
  const made = () => void threadsInMaking.delete(making);
  making.thread.then(made, made);
  return making;
}

/** The list holds the pair of another run still making its thread that was placed after this thread's deletion. */
function placedAfterDeletion(run: Run, list: ChatMessage[], threadId: string): boolean {
  for (const other of liveRuns) {
    if (other === run.live || other.deleted || other.threadId || other.deletedWhileMaking?.has(threadId)) continue;
    if (replyIndexOf(list, other.userMessageId) >= 0) return true;
  }
  return false;
}

const runShown = (run: Run) => !run.ctx.threadId || run.deps.getActiveThreadId() === run.ctx.threadId;

/** The thread's list with the run's pair at its end; the run's own list in place of a list with nothing real in it. */
function withPair(list: ChatMessage[], run: Run): ChatMessage[] {
  if (replyIndexOf(list, run.ctx.userMessageId) >= 0) return list;
  return hasRealConversation(list) ? [...list, ...run.appended.slice(-2)] : run.appended;
}

/** Creates and binds the thread when the run has none; renames a thread still named "会话 …". */
async function settleThread(run: Run): Promise<void> {
  const { deps, ctx, memory, get, set } = run;
  const workspaceId = ctx.workspaceId;
  const display = run.options.userDisplay ?? run.trimmed;
  let renameDue = run.threadName.startsWith('会话 ');
  if (!ctx.threadId) {
    const turn = accountTurn();
    // A send placed in the list of another run that makes this book's thread joins that thread. One placed
    // elsewhere (the greeting shown once that thread was deleted from the book's list) is a send of its own.
    let joined = makingOf(run);
    let thread: Thread = await (joined ?? startMaking(run, display)).thread;
    if (run.ownerChanged()) throw new SilentEnd();
    // The joined thread was deleted before this send was placed: the send is no part of it, and looks again (a
    // thread another such send makes now, or one of its own).
    if (joined && threadDeleted(thread.thread_id) && !run.live.deletedWhileMaking?.has(thread.thread_id)) {
      joined = makingOf(run);
      thread = await (joined ?? startMaking(run, display)).thread;
      if (run.ownerChanged()) throw new SilentEnd();
    }
    // Ended while its thread was made (its account, or its book): it writes into no list, shown or kept, and
    // binds nothing; the same writer signed in again may have that thread open already.
    if (run.live.deleted) throw new StoppedBeforeOpen();
    // Listed before its creation answered and deleted by the writer from there (a run still making its thread does
    // not know it by id, so no deletion reached it): the run ends as deleted, and a pair still shown without a
    // thread goes with its conversation, or alone while a send placed after the deletion goes on in that list.
    if (threadDeleted(thread.thread_id)) {
      run.live.deleted = true;
      const shown = get().messages;
      const at = deps.getActiveThreadId() ? -1 : replyIndexOf(shown, ctx.userMessageId);
      if (at >= 0 && placedAfterDeletion(run, shown, thread.thread_id)) set({ messages: [...shown.slice(0, at - 1), ...shown.slice(at + 1)] });
      else if (at >= 0) get().resetMessages();
      throw new StoppedBeforeOpen();
    }
    renameDue = false;
    const ours = get().messages;
    const holdsReply = replyIndexOf(ours, ctx.userMessageId) >= 0;
    const newId = thread.thread_id;
    // The book's list can name the thread before its creation answers: opened meanwhile, its own list is shown (or
    // kept once left), and the pair goes on in that list.
    const opened = !holdsReply && deps.getActiveThreadId() === newId;
    if (opened) {
      const next = withPair(ours, run);
      set({ messages: next });
      memory[newId] = next;
    } else if (!holdsReply && Object.hasOwn(memory, newId)) memory[newId] = withPair(memory[newId], run);
    // A conversation without a thread is kept nowhere once the user chose another: it goes on in the new thread.
    else if (!joined || !Object.hasOwn(memory, newId)) memory[newId] = holdsReply ? ours : run.appended;
    // The thread list is the shown book's: a thread of a book the user has left is listed when it is opened again.
    const sameBook = deps.getActiveWorkspaceId() === workspaceId;
    if (sameBook) deps.setThreads((list) => [thread, ...list.filter((t) => t.thread_id !== thread.thread_id)]);
    // The new thread is shown only where the user still is: its workspace, no other thread chosen meanwhile.
    if (holdsReply && sameBook && !deps.getActiveThreadId()) {
      deps.setActiveThreadId(thread.thread_id);
      // The shown list is the new thread's from now on.
      if (get().messages === ours) set({ messagesOwner: { workspaceId, threadId: thread.thread_id } });
    }
    ctx.threadId = thread.thread_id;
    run.live.threadId = ctx.threadId;
    run.threadName = thread.session_name ?? '';
    run.threadPath = thread.workspace_path ?? '';
    enterRunThread(run, ctx.threadId);
    if (!joined) void pipelineHooks.ensureThreadStageBinding(workspaceId, ctx.threadId, turn).catch(() => undefined);
  }
  if (renameDue) {
    const renamedIn = accountTurn();
    renameThread(ctx.threadId, threadNameFromPrompt(display)).then(
      (thread) => deps.setThreads((list) => list.map((t) => (t.thread_id === thread.thread_id ? thread : t))),
      (error: unknown) => notifyError(failureMessage(error) || TEXTS.renameFailure, renamedIn),
    );
  }
}

/** Sends the generation request and keeps its reader where a stop finds it. */
async function openStream(run: Run): Promise<void> {
  const { ctx, live } = run;
  const request = buildGenerateRequest({
    threadId: ctx.threadId,
    messageId: ctx.userMessageId,
    text: run.trimmed,
    answer: ctx.answerMode,
    traceId: ctx.resumedTraceId || undefined,
    characterRepair: ctx.repair,
    budget: ctx.billingOn && run.budget !== null ? run.budget : undefined,
  });
  // A stop during the thread's creation: the thread is kept, nothing is sent.
  if (live.stopRequested || live.deleted) throw new StoppedBeforeOpen();
  const reader = await openGenerateStream(request);
  run.reader = reader;
  ctx.accepted = () => reader.accepted;
  openStreamReaders.add(reader);
  live.reader = reader;
  if (run.ownerChanged()) throw new SilentEnd();
  // Deleted while the stream was opening: it is read no further.
  if (live.deleted) void reader.cancel();
  run.set({ streamReader: reader });
  if (live.stopRequested) {
    // The stop came while the stream was opening: the service has the task by now, so it is asked again.
    requestStop(ctx.threadId, run.deps.getLiveTraceId()).catch(() => undefined);
    void reader.cancel();
  }
}

/**
 * Stream handled in one task at most: reads already waiting are otherwise all handled in one run of microtasks,
 * and a backlog of a large reply (a 10 MB event, a service that sends faster than the page draws) held the page
 * for seconds. Past either bound the loop waits for the next task, so the page draws and answers in between.
 */
export const readSlice = { bytes: 256 * 1024, ms: 40 };

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** The read loop: each read's events applied in order, then the reply updated once for the read. */
async function readStream(run: Run): Promise<void> {
  const { ctx } = run;
  const reader = run.reader!;
  const framer = new EventFramer();
  // The model's text only grows: its length with what was left out of it tells a change.
  const modelLength = () => ctx.modelText.length + (ctx.modelOmitted ?? 0);
  let flushedText = 0;
  const flush = () => {
    const textChanged = ctx.rowsMode ? ctx.rowsChanged : modelLength() !== flushedText;
    if (!ctx.thoughtsChanged && !ctx.rowsChanged && !textChanged) return;
    const thoughts = ctx.thoughtsChanged ? ctx.thoughts : undefined;
    const rows = ctx.rowsChanged ? ctx.rows : undefined;
    ctx.thoughtsChanged = false;
    ctx.rowsChanged = false;
    flushedText = modelLength();
    ctx.updateReply((m) => {
      const next: ChatMessage = { ...m };
      if (thoughts) next.thoughts = thoughts;
      if (rows) next.rows = rows;
      if (!m.awaitingInput && m.status !== 'failed' && m.status !== 'stopped') {
        const body = ctx.rowsMode ? joinTextRows(ctx.rows) : ctx.modelText;
        if (ctx.rowsMode || body) {
          next.content = withChargeNote(ctx, body);
          next.contentFormat = 'markdown';
          if (!ctx.rowsMode && ctx.modelOmitted) next.omitted = ctx.modelOmitted;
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

  let sliceBytes = 0;
  let sliceStart = performance.now();
  for (;;) {
    if (run.ownerChanged()) throw new SilentEnd();
    const result = await readWithHeartbeat(reader);
    if (run.ownerChanged()) throw new SilentEnd();
    if (result.done) {
      handle(framer.finish());
      flush();
      return;
    }
    const ended = handle(framer.push(result.value));
    flush();
    if (ended) return;
    sliceBytes += result.value.length;
    if (sliceBytes >= readSlice.bytes || performance.now() - sliceStart >= readSlice.ms) {
      await nextTask();
      sliceBytes = 0;
      sliceStart = performance.now();
    }
  }
}

/** The reply's ending once the stream is over: completed with final data, else stopped or disconnected. */
async function endOfStream(run: Run): Promise<void> {
  const { ctx, deps, live } = run;
  if (live.deleted) return deletedEnding(ctx, live.accountEnded);
  // The service closes the stream of a task it stops: the stop's answer says how this reply ends.
  if (!ctx.finalData && live.stopping) await live.stopping;
  if (live.deleted) return deletedEnding(ctx, live.accountEnded);
  const reply = ctx.reply();
  if (ctx.finalData) {
    const final = ctx.finalData;
    const finalThread = typeof final.thread_id === 'string' ? final.thread_id : ctx.threadId;
    const now = new Date().toISOString();
    deps.setThreads((list) => list.map((t) => (t.thread_id === finalThread ? { ...t, updated_at: now } : t)));
    closeAll(ctx, 'done', 'complete');
    // A reply gone from its thread's list has nothing left to settle: the thread's own list tells the run.
    if (!reply) return;
    // A reply the stream stopped (a credit stop) keeps its ending and its note; a refunded one completes, its
    // refund note kept after the text.
    const settled = reply.status === 'stopped' || (reply.status === 'failed' && !ctx.refunded);
    if (settled) {
      ctx.updateReply((m) => ({ ...m, ...thoughtsAndRows(ctx) }));
      return;
    }
    const body = ctx.rowsMode ? joinTextRows(ctx.rows) : ctx.modelText;
    const sessionName = typeof final.session_name === 'string' ? final.session_name : run.threadName;
    const workspacePath = typeof final.workspace_path === 'string' ? final.workspace_path : run.threadPath;
    const content = withChargeNote(ctx, body || completionSentence(sessionName, workspacePath));
    ctx.updateReply((m) => ({
      ...m,
      status: 'completed',
      ...thoughtsAndRows(ctx),
      content: ctx.refunded ? appendNote(content, BILLING_ERROR_NOTE) : content,
      contentFormat: 'markdown',
    }));
  } else if (!reply) {
    // Gone from its thread's list: a disconnect still shows its toast.
    if (!run.reader!.cancelled && !ctx.interruptSeen) disconnectEnding(ctx, undefined);
  } else if ((reply.status === undefined || reply.status === 'queued') && !reply.awaitingInput && !ctx.interruptSeen) {
    if (run.reader!.cancelled) {
      stopEnding(ctx);
      if (ctx.answerMode) throw abortError();
    } else {
      disconnectEnding(ctx, reply);
    }
  } else if (reply) {
    // Whoever settled the reply (a confirmed stop, the stream's own ending), its open rows and thoughts end here.
    closeAll(ctx, 'interrupted', 'interrupted');
    if (ctx.thoughtsChanged || ctx.rowsChanged) ctx.updateReply((m) => ({ ...m, ...thoughtsAndRows(ctx) }));
  }
}

/** A run that failed after its messages were appended: silent, stopped, or one of the failure endings. */
function endWithFailure(run: Run, error: unknown): void {
  const { ctx } = run;
  if (error instanceof SilentEnd || run.ownerChanged()) return;
  // Whatever a deleted run met on its way out (its list gone, the stream cancelled), it ends as deleted.
  if (run.live.deleted) return deletedEnding(ctx, run.live.accountEnded);
  if (error instanceof StoppedBeforeOpen) {
    stopEnding(ctx);
    if (ctx.answerMode) throw abortError();
    return;
  }
  if (error instanceof Error && error.name === 'AbortError') throw error;
  failureEnding(ctx, error);
}

/** On every way out: the reader released, loading counted down, the billing refreshed and, if needed, watched. */
function endSteps(run: Run): void {
  const { ctx, set, memory } = run;
  liveRuns.delete(run.live);
  if (run.reader) {
    openStreamReaders.delete(run.reader);
    void run.reader.cancel();
  }
  enterRunThread(run, null);
  // The run_end of a thread not shown was not applied: the live run ends with the run itself.
  const liveId = run.deps.getLiveTraceId();
  if (ctx.traceId && liveId === ctx.traceId && (ctx.traceEnded || !runShown(run))) run.deps.setLiveTraceId('');
  const deleted = run.live.deleted === true;
  // A deleted thread is remembered nowhere (a thread created as its book was deleted was put in memory).
  if (deleted && ctx.threadId) delete memory[ctx.threadId];
  // A reply that went on in a thread no longer shown reaches that thread's cache now.
  if (!deleted && ctx.threadId && !runShown(run) && memory[ctx.threadId]) persistThreadMessages(ctx.workspaceId, ctx.threadId, memory[ctx.threadId], true);
  endLoading(set, ctx.turn);
  set({ streamReader: null });
  if (ctx.billingOn && !run.ownerChanged()) {
    void useBillingStore.getState().refresh();
    if (!deleted && (replyDetached(ctx) || ctx.reconcileSeen)) {
      watchBillingOperation({ userMessageId: ctx.userMessageId, threadId: ctx.threadId, workspaceId: ctx.workspaceId, operationId: ctx.operationId || undefined });
    }
  }
}
