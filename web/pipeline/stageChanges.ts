import { accountTurn } from '../core/accountEvents';
import { markAwaitingAnswered } from '../engine/phase';
import { useChatStore } from '../engine/useChatStore';
import { advanceWritingStage, createThread, fetchWritingMode, setWritingMode, setWritingStage } from '../core/api';
import { failureText } from '../core/client';
import type { PipelineState, Thread, WritingMode } from '../core/types';
import { threadDeleted, useWorkspaceStore } from '../core/useWorkspaceStore';
import { readyEdgeMemory } from './readyEdge';
import { isPipelineReady, stageIndexOf, stageLabel } from './stages';
import { useContentStore } from './useContentStore';
import type { StageSessionState } from './useStageSessionStore';
import { DEFAULT_BATCH_SIZE, stageThreadName } from './useStageSessionStore';
import { accountToasts } from '../core/toasts';

// The stage changes (confirming the offered transition, passing a stage review, jumping back, restarting) and the
// writing modes. A stage change tells the service, stores the pipeline it answers, opens a new thread named after
// the stage, binds it, shows it and puts it first. One runs at a time and none while a run is in progress; one
// whose book is left during its calls stops without touching the threads, and one that finds a run started
// meanwhile keeps its new thread listed but does not switch to it.

type Set = (partial: Partial<StageSessionState> | ((state: StageSessionState) => Partial<StageSessionState>)) => void;
type Get = () => StageSessionState;

export type StageChangeActions = Pick<
  StageSessionState,
  'hydrateModes' | 'toggleStageMode' | 'confirmStageReviewAdvance' | 'confirmTransition' | 'jumpToStage' | 'restartThread'
>;

const workspaces = () => useWorkspaceStore.getState();
const chat = () => useChatStore.getState();
const isStage = (stage: string | undefined): stage is string => stage !== undefined && stageIndexOf(stage) >= 0;
const activeIs = (workspaceId: string) => workspaces().activeWorkspaceId === workspaceId;

/** The service's pipeline goes to the content store; its ready flag is remembered so it never notifies. */
function storeAnswer(workspaceId: string, answer: PipelineState | null | undefined) {
  if (answer) useContentStore.getState().setOutlinePipeline(answer);
  readyEdgeMemory.set(workspaceId, isPipelineReady(answer));
}

function listFirst(thread: Thread) {
  workspaces().setThreads((list) => [thread, ...list.filter((t) => t.thread_id !== thread.thread_id)]);
}

/** Lists the new thread and shows it, unless a run started meanwhile: it writes into the thread shown. */
function showThread(thread: Thread): boolean {
  listFirst(thread);
  if (chat().loading) return false;
  chat().switchThread(thread.thread_id);
  return true;
}

function modesFrom(answer: WritingMode) {
  return {
    stageModes: answer?.stage_modes && typeof answer.stage_modes === 'object' ? answer.stage_modes : {},
    autoEligibleStages: Array.isArray(answer?.auto_eligible) ? answer.auto_eligible : [],
  };
}

export function stageChangeActions(set: Set, get: Get): StageChangeActions {
  const refused = () => get().transitioning || chat().loading;
  // Mode reads are numbered, and toggles counted: a read asked before a toggle answered may predate the toggle's
  // change, and one asked before another read was applied is older than it; either would show an old mode.
  let modeReadsAsked = 0;
  let modeReadApplied = 0;
  let togglesApplied = 0;

  /**
   * Creates the stage's thread and binds it (only to one of the five stages), unless the account it was asked for
   * ended meanwhile: the binding would go into the stage state and the store file of whoever is signed in now.
   * Null when the writer deleted the thread before its creation answered (the book's list can name it first): it
   * is neither bound, listed nor shown.
   */
  async function openStageThread(workspaceId: string, stage: string, sourceStage?: string): Promise<Thread | null> {
    const turn = accountTurn();
    const thread = await createThread(workspaceId, stageThreadName(stage));
    if (threadDeleted(thread.thread_id)) return null;
    if (isStage(stage) && turn === accountTurn()) get().bindThreadStage(workspaceId, thread.thread_id, stage, sourceStage);
    return thread;
  }

  /**
   * Runs a stage change with the shared flag; a failure shows the service's text or the action's own, unless the
   * account has ended meanwhile (nothing of it is said on the next one's pages).
   */
  async function transition<T>(fallback: string, failed: T, work: () => Promise<T>): Promise<T> {
    set({ transitioning: true });
    const turn = accountTurn();
    const said = accountToasts(turn);
    try {
      return await work();
    } catch (error) {
      said.error(failureText(error, fallback));
      return failed;
    } finally {
      // The flag is its account's: the account's end cleared it, and the next account's change may hold it now.
      if (accountTurn() === turn) set({ transitioning: false });
    }
  }

  return {
    hydrateModes: async (workspaceId) => {
      if (!workspaceId) return;
      const number = ++modeReadsAsked;
      const toggles = togglesApplied;
      // Another book's modes would show on the toggle and steer its next click.
      const current = () => activeIs(workspaceId) && number > modeReadApplied && toggles === togglesApplied;
      try {
        const answer = await fetchWritingMode(workspaceId);
        if (!current()) return;
        modeReadApplied = number;
        set({ ...modesFrom(answer), batchSize: typeof answer?.batch_size === 'number' ? answer.batch_size : DEFAULT_BATCH_SIZE });
      } catch {
        if (current()) set({ stageModes: null });
      }
    },

    toggleStageMode: async (workspaceId, stage) => {
      const current = get().stageModes?.[stage] ?? 'interactive';
      const mode = current === 'auto' ? 'interactive' : 'auto';
      const said = accountToasts();
      try {
        const answer = await setWritingMode(workspaceId, stage, mode);
        if (!activeIs(workspaceId)) return;
        togglesApplied += 1;
        set({
          ...modesFrom(answer),
          ...(stage === 'text' ? { batchSize: typeof answer?.batch_size === 'number' ? answer.batch_size : get().batchSize } : {}),
        });
      } catch (error) {
        said.error(failureText(error, '模式切换失败，请重试。'));
      }
    },

    confirmStageReviewAdvance: async (workspaceId, traceId, reviewId) => {
      const threadId = workspaces().activeThreadId;
      if (refused() || !activeIs(workspaceId) || !threadId) return false;
      const binding = get().threadStageMeta[threadId];
      const pipeline = useContentStore.getState().outlinePipeline;
      const phase = typeof pipeline?.phase === 'string' ? pipeline.phase : undefined;
      const stage = binding?.stage ?? (isStage(phase) ? phase : undefined);
      const stillHere = () => activeIs(workspaceId) && workspaces().activeThreadId === threadId;
      return transition('段间推进失败，请重试。', false, async () => {
        if (!binding && stage !== undefined) get().bindThreadStage(workspaceId, threadId, stage);
        const answer = await advanceWritingStage(workspaceId, traceId, reviewId);
        if (!stillHere()) return false;
        if (!answer || answer.kind !== 'five' || typeof answer.phase !== 'string' || !stageLabel(answer.phase)) {
          throw new Error('未收到有效的目标阶段，请重试。');
        }
        storeAnswer(workspaceId, answer);
        if (answer.phase === stage) return true;
        set({ pendingTransition: { fromStage: stage ?? '', toStage: answer.phase } });
        const thread = await openStageThread(workspaceId, answer.phase);
        if (!stillHere()) return false;
        chat().setMessages((messages) =>
          messages.map((message) => {
            const asked = message.awaitingInput;
            const passed =
              asked?.kind === 'review' &&
              asked.review_kind === 'stage' &&
              message.traceId === traceId &&
              (reviewId === undefined || asked.review_id === reviewId);
            return passed ? markAwaitingAnswered(message) : message;
          }),
        );
        if (!thread || !showThread(thread)) return false;
        set({ pendingTransition: null, historyView: null, lastBatchUsage: null });
        return true;
      });
    },

    confirmTransition: async () => {
      const pending = get().pendingTransition;
      if (!pending) return true;
      const workspaceId = workspaces().activeWorkspaceId;
      if (refused() || !workspaceId) return false;
      const left = workspaces().activeThreadId;
      const turn = accountTurn();
      return transition('无法开启新阶段对话。', false, async () => {
        const answer = await setWritingStage(workspaceId, pending.toStage);
        if (!activeIs(workspaceId)) return false;
        storeAnswer(workspaceId, answer);
        const thread = await openStageThread(workspaceId, pending.toStage, pending.sourceStage);
        // The thread left is filed under the stage it served.
        if (left && turn === accountTurn() && !get().threadStageMeta[left] && isStage(pending.fromStage)) {
          get().bindThreadStage(workspaceId, left, pending.fromStage);
        }
        if (!thread || !activeIs(workspaceId) || !showThread(thread)) return false;
        set({ pendingTransition: null });
        return true;
      });
    },

    jumpToStage: async (stage) => {
      const workspaceId = workspaces().activeWorkspaceId;
      if (!workspaceId || refused()) return;
      const pipeline = useContentStore.getState().outlinePipeline;
      const five = pipeline?.kind === 'five';
      const threadId = workspaces().activeThreadId;
      const binding = threadId ? get().threadStageMeta[threadId] : undefined;
      // Already there.
      if (five && pipeline.phase === stage && (!binding || binding.stage === stage)) return;
      await transition('无法切换阶段。', undefined, async () => {
        if (threadId && !binding && five && isStage(pipeline.phase)) get().bindThreadStage(workspaceId, threadId, pipeline.phase);
        const answer = await setWritingStage(workspaceId, stage);
        if (!activeIs(workspaceId)) return;
        storeAnswer(workspaceId, answer);
        const thread = await openStageThread(workspaceId, stage);
        if (!thread || !activeIs(workspaceId) || !showThread(thread)) return;
        set({ pendingTransition: null, historyView: null });
      });
    },

    restartThread: async () => {
      const workspaceId = workspaces().activeWorkspaceId;
      if (!workspaceId || refused()) return;
      const threadId = workspaces().activeThreadId;
      const pipeline = useContentStore.getState().outlinePipeline;
      const phase = pipeline?.kind === 'five' && typeof pipeline.phase === 'string' ? pipeline.phase : '';
      // Outside a five-stage book the new "创作对话" stays unbound: it shows among the early threads.
      const stage = (threadId ? get().threadStageMeta[threadId]?.stage : undefined) ?? phase;
      await transition('无法重新开始。', undefined, async () => {
        const thread = await openStageThread(workspaceId, stage);
        if (!thread || !activeIs(workspaceId) || !showThread(thread)) return;
        set({ historyView: null });
      });
    },
  };
}
