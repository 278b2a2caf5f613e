import { create } from 'zustand';
import { accountTurn, registerAccountState } from '../core/accountEvents';
import { beginThreadLoad, historyLoaded, readConversationMessages, reconcileWithRunState, threadLoadApplies, trackThreadLoad } from './conversation';
import { activeWorkspaceIdOrEmpty, getExecutionDeps } from './executionDeps';
import { loadCachedMessages } from './messageCache';
import { greetingMessage, type ChatMessage } from './messages';
import { retryGeneration } from './retry';
import { runGeneration, shownPlace, waitingQuestion, type GenerationOptions } from './run';
import { endRunsOfAccount, threadHasRun, threadsWrittenByRuns } from './runRegistry';
import { stopGeneration } from './stop';
import type { StreamReader } from './transport';
import { cutOffWatches, watchBillingOperation, type BillingWatch } from './watch';

export { threadNameFromPrompt, updateAssistantMessage } from './messageUpdates';
export { getExecutionDeps, setExecutionDeps } from './executionDeps';

type Update<T> = T | ((current: T) => T);

/** The workspace and thread a message list belongs to; the thread is empty for a list not yet in one. */
export interface MessagesOwner {
  workspaceId: string;
  threadId: string;
}

// The conversation the chat panel shows, the memory of threads shown earlier, and the engine's entry points.
export interface ChatState {
  messages: ChatMessage[];
  /** Whose conversation `messages` is; set in the same update as the list whenever it becomes another's. */
  messagesOwner: MessagesOwner;
  prompt: string;
  loading: boolean;
  /** The threads a run is going on in (the empty id for a run creating its thread): where 停止 is offered. */
  runThreadIds: string[];
  /** A send is being prepared (its thread's history, its budget): its pair is not shown yet, its text is still in
   *  the composer, and the composer sends nothing more meanwhile. */
  sending: boolean;
  hasHistory: boolean;
  characterRepair: boolean;
  characterRepairWorkspaceId: string;
  streamReader: StreamReader | null;
  /** Thread id to the messages last shown for it; one object changed in place, which notifies nobody. */
  threadMessages: Record<string, ChatMessage[]>;
  /** Threads whose history read failed and has not loaded since: shown as a failure; a send there reads it again. */
  historyFailedThreadIds: string[];

  setPrompt: (prompt: string) => void;
  setCharacterRepair: (on: boolean) => void;
  setMessages: (messages: Update<ChatMessage[]>) => void;
  switchThread: (threadId: string) => void;
  loadThreadMessages: (threadId: string) => Promise<void>;
  resetMessages: () => void;
  clearThreadMessages: () => void;
  beginNewWorkspace: () => void;
  /** Forgets everything of the account that ended: the shown conversation, the memory of its threads, the draft. */
  forgetAccount: () => void;
  submit: (prompt: string, options?: GenerationOptions) => Promise<void>;
  /** Answers the thread's pending question; `onPrepared` as a send's (an answer has no composer to come back to). */
  resume: (answer: string, onPrepared?: GenerationOptions['onPrepared']) => Promise<void>;
  stop: () => void;
  retry: () => Promise<void>;
}

export type ChatSetter = (partial: Partial<ChatState> | ((state: ChatState) => Partial<ChatState>)) => void;
export type ChatGetter = () => ChatState;

/** Sends being prepared (a composer send, a retry and an annotation dispatch may overlap), one token each, with
 *  the place each was made in. Ends with the account: `forgetAccount`, registered below, clears it. */
const preparing = new Map<symbol, string>();
const placeKey = (place: MessagesOwner) => `${place.workspaceId}\u0000${place.threadId}`;

/** `sending` is the shown thread's: a send prepared in a thread the writer left holds nothing where they went. */
function syncSending(): void {
  const shown = preparing.size > 0 ? placeKey(shownPlace(useChatStore.getState)) : null;
  const sending = shown !== null && [...preparing.values()].includes(shown);
  if (useChatStore.getState().sending !== sending) useChatStore.setState({ sending });
}

/**
 * Counts a send made in this place (a thread and its book) as being prepared until the returned release is
 * called (once or more). The account's end forgets them all: a send of that account still waiting leaves the
 * next account's composer free.
 */
export function holdSending(place: MessagesOwner): () => void {
  const token = Symbol('send');
  preparing.set(token, placeKey(place));
  syncSending();
  return () => {
    if (preparing.delete(token)) syncSending();
  };
}

const greeting = (): ChatMessage[] => [greetingMessage(activeWorkspaceIdOrEmpty() !== '')];
const ownerOf = (threadId: string): MessagesOwner => ({ workspaceId: activeWorkspaceIdOrEmpty(), threadId });

export const useChatStore = create<ChatState>()((set, get) => ({
  messages: greeting(),
  messagesOwner: { workspaceId: '', threadId: '' },
  prompt: '',
  loading: false,
  runThreadIds: [],
  sending: false,
  hasHistory: false,
  characterRepair: false,
  characterRepairWorkspaceId: '',
  streamReader: null,
  threadMessages: {},
  historyFailedThreadIds: [],

  setPrompt: (prompt) => set({ prompt }),

  setCharacterRepair: (on) =>
    set({ characterRepair: on, characterRepairWorkspaceId: on ? getExecutionDeps().getActiveWorkspaceId() : '' }),

  setMessages: (messages) => set((s) => ({ messages: typeof messages === 'function' ? messages(s.messages) : messages })),

  switchThread: (threadId) => {
    const deps = getExecutionDeps();
    const current = deps.getActiveThreadId();
    const memory = get().threadMessages;
    // Only a loaded history is kept: the empty list of a read still out (or failed), kept, would show the thread
    // empty when it opens again, and a prompt sent there would be cached as its whole history.
    if (current && current !== threadId && historyLoaded(current)) memory[current] = get().messages;
    deps.setActiveThreadId(threadId);
    set({ messages: Object.hasOwn(memory, threadId) ? memory[threadId] : greeting(), messagesOwner: ownerOf(threadId) });
  },

  loadThreadMessages: async (threadId) => {
    if (!threadId) {
      set({ messages: greeting(), messagesOwner: ownerOf(threadId) });
      return;
    }
    // A list shown as this thread's names its book: just after another book was chosen the thread is still
    // active, under its own book, until the new book's thread list answers (a 重试 then is read and cached there).
    const shown = get().messagesOwner;
    const owner = shown.threadId === threadId && shown.workspaceId ? { ...shown } : ownerOf(threadId);
    const memory = get().threadMessages;
    const failed = get().historyFailedThreadIds.includes(threadId);
    const failedWithout = () => get().historyFailedThreadIds.filter((id) => id !== threadId);
    // A thread whose history never loaded has nothing kept worth showing: it is read again. A list a run writes
    // into is kept all the same: emptied, the run's reply would have nowhere to go.
    if (Object.hasOwn(memory, threadId) && (!failed || threadHasRun(threadId))) {
      // A list shown as this thread's already is newer than its copy in memory (a run appends to the shown list).
      if (shown.threadId === threadId) memory[threadId] = get().messages;
      set({ messages: memory[threadId], messagesOwner: owner, ...(failed ? { historyFailedThreadIds: failedWithout() } : {}) });
      return;
    }
    // Whatever an earlier load of the thread answers from now on is not shown. A list from memory above reads
    // nothing: a load still out (its run-state check) is still the one that settles that list's reply.
    const newest = beginThreadLoad(threadId);
    const applies = () => newest() && threadLoadApplies(threadId);
    const turn = accountTurn();
    let cutOff: BillingWatch[] = [];
    set({ messages: [], messagesOwner: owner, ...(failed ? { historyFailedThreadIds: failedWithout() } : {}) });
    const load = async () => {
      const cached = await loadCachedMessages(owner.workspaceId, threadId).catch(() => null);
      if (!applies()) return;
      if (cached && cached.length > 0) {
        set({ messages: cached });
        // The page that watched its cut-off billed replies is gone: this one takes their watches up.
        cutOff = cutOffWatches(cached, owner.workspaceId, threadId);
        await reconcileWithRunState(threadId, newest);
        return;
      }
      let loaded: ChatMessage[] | null;
      try {
        loaded = await readConversationMessages(threadId);
      } catch {
        // Not an empty thread: the greeting would invite a first prompt, and its pair would be cached as the
        // thread's whole history. Only the thread's newest load tells: an older one failing says nothing of
        // the history shown since.
        if (applies()) set({ historyFailedThreadIds: [...failedWithout(), threadId] });
        return;
      }
      if (!applies()) return;
      set({ messages: loaded ?? greeting() });
      if (loaded) await reconcileWithRunState(threadId, newest);
    };
    await trackThreadLoad(threadId, load());
    // Once the load is over: a reply is settled only once its thread's history is in the list.
    if (turn === accountTurn()) for (const watch of cutOff) watchBillingOperation(watch);
  },

  resetMessages: () =>
    set({ messages: greeting(), messagesOwner: ownerOf(''), characterRepair: false, characterRepairWorkspaceId: '' }),

  clearThreadMessages: () => {
    const memory = get().threadMessages;
    // A thread whose run goes on keeps its list: the run writes its reply there until it ends.
    const written = threadsWrittenByRuns();
    for (const key of Object.keys(memory)) if (!written.has(key)) delete memory[key];
  },

  beginNewWorkspace: () => {
    getExecutionDeps().setActiveThreadId('');
    get().resetMessages();
    get().clearThreadMessages();
  },

  forgetAccount: () => {
    // Its runs end first, so none keeps a list of its threads or writes one after the next account signs in.
    endRunsOfAccount();
    get().clearThreadMessages();
    preparing.clear();
    // No book is open once the account has ended: the greeting is the one for none.
    set({
      sending: false,
      loading: false,
      messages: [greetingMessage(false)],
      messagesOwner: { workspaceId: '', threadId: '' },
      prompt: '',
      historyFailedThreadIds: [],
      hasHistory: false,
      characterRepair: false,
      characterRepairWorkspaceId: '',
    });
  },

  submit: async (prompt, options) => {
    // While a send is prepared its text is still in the composer: the composer sends nothing more until then.
    const place = options?.place ?? shownPlace(get);
    const release = holdSending(place);
    const prepared = (sent: boolean, deleted?: boolean) => {
      release();
      options?.onPrepared?.(sent, deleted);
    };
    await runGeneration(set, get, prompt, { ...options, place, onPrepared: prepared });
  },
  // The question waiting as the answer is given is the one it answers; with none (a stage's 确认通过 after its
  // advance) it goes out as a prompt.
  resume: (answer, onPrepared) => runGeneration(set, get, answer, { onPrepared, answers: waitingQuestion(get) }),
  stop: () => void stopGeneration(),
  retry: () => retryGeneration(),
}));

// The next account on this page must find nothing of the previous one: no draft to send, no conversation to show.
registerAccountState('chat store: runs, prompt, threads, sends prepared', () => useChatStore.getState().forgetAccount());
// Another thread shown: its own sends, and only those, show as being prepared.
useChatStore.subscribe((state, previous) => {
  if (state.messagesOwner !== previous.messagesOwner) syncSending();
});
