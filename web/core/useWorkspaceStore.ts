import { create } from 'zustand';
import { announceAccountEnded, announceSignedIn, registerAccountState } from './accountEvents';
import {
  createWorkspace,
  deleteThread,
  deleteWorkspace,
  askCurrentUser,
  fetchInit,
  fetchWorkspaceBootstrap,
  logout,
} from './api';
import { failureText } from './client';
import { accountToasts, pageToasts } from './toasts';
import { buildContentSnapshot, type ContentSnapshot } from './contentSnapshot';
import {
  configureSessionStore,
  deleteThreadCache,
  deleteWorkspaceCache,
  keepMessageCacheReadAheadOf,
  loadLastSelection,
  readMessageCacheAhead,
  saveLastSelection,
  type LastSelection,
} from './sessionStore';
import { THEME_KEY, type Theme } from './theme';
import type { Thread, Workspace } from './types';

export { THEME_KEY };
export type { ContentSnapshot };

export const DEFAULT_WORKSPACE_NAME = '失忆编剧大纲';
// What a failed sign-out names when the host, not the service, failed (its own text is not for the user).
const LOGOUT_UNREACHABLE = '无法连接服务';

export type LoadErrorCallback = (workspaceId: string, error: string) => void;
export type NavigateFn = (to: string, options?: { replace?: boolean }) => void;

export interface WorkspaceState {
  authChecked: boolean;
  authUser: { username: string } | null;
  hasApiKey: boolean;
  theme: Theme;
  themeReady: boolean;
  activePanel: string;
  workspaces: Workspace[];
  activeWorkspaceId: string;
  bootstrapping: boolean;
  creatingWorkspace: boolean;
  deletingWorkspace: boolean;
  threads: Thread[];
  activeThreadId: string;
  deleting: boolean;
  workspaceCreateOpen: boolean;
  newWorkspaceName: string;
  workspaceDeleteOpen: boolean;
  pendingDeleteWorkspaceId: string;

  checkAuth: () => Promise<boolean>;
  bootstrap: (onLoadError?: LoadErrorCallback) => Promise<ContentSnapshot | null>;
  switchWorkspace: (workspaceId: string, onLoadError?: LoadErrorCallback) => Promise<ContentSnapshot | null>;
  handleCreateWorkspace: () => Promise<void>;
  handleDeleteWorkspace: () => Promise<void>;
  handleDeleteThread: (threadId: string) => Promise<void>;
  setActiveThreadId: (threadId: string) => void;
  setActiveWorkspaceId: (workspaceId: string) => void;
  setThreads: (threads: Thread[] | ((current: Thread[]) => Thread[])) => void;
  handleLogout: (navigate: NavigateFn) => Promise<void>;
  initTheme: () => void;
  toggleTheme: () => void;
}

// What belongs to the signed-in account; signing out puts all of it back.
const accountFields = {
  authChecked: false,
  authUser: null,
  hasApiKey: false,
  activePanel: 'chat',
  workspaces: [],
  activeWorkspaceId: '',
  bootstrapping: false,
  creatingWorkspace: false,
  deletingWorkspace: false,
  threads: [],
  activeThreadId: '',
  deleting: false,
  workspaceCreateOpen: false,
  newWorkspaceName: DEFAULT_WORKSPACE_NAME,
  workspaceDeleteOpen: false,
  pendingDeleteWorkspaceId: '',
} satisfies Partial<WorkspaceState>;

// Grows at every account's end: an answer requested for the previous account is dropped, never applied to the next.
let accountEpoch = 0;
// Outlives the account: grows at every sign-out only. A start-up load asked before one belongs to a session that is
// over, even when the same user has signed in again since (a check finding another user also grows the epoch, and
// its load goes on).
let signOuts = 0;
// Outlives the account: the sign-out request still out. Its answer expires the session cookie, so a sign-in waits
// for it rather than have the new session's cookie expired after it was set.
let signingOut: Promise<void> | null = null;

/** Settles once the last sign-out request has ended, however it ended. */
export const signOutSettled = (): Promise<void> => signingOut ?? Promise.resolve();

/** A sign-out request is still out: the session it ends must not count as signed in meanwhile. */
export const isSigningOut = (): boolean => signingOut !== null;

// Outlives the account: told once, synchronously, when the next sign-in check has found an account and set it in
// the store.
const whenConfirmed = new Set<() => void>();

// What one sign-in check came to: its own answer applied ('dropped': asked for an account that has ended since).
type CheckOutcome = 'found' | 'nobody' | 'failed' | 'dropped';
// Outlives the account: the checks whose answers are still out (the main page's and the start-up load's run
// together).
const checksOut = new Set<Promise<CheckOutcome>>();
// Outlive the account: count the checks that found the account or found nobody, and the epoch the last finding
// one was asked in.
let confirmations = 0;
let refusals = 0;
let lastConfirmedAskedIn = -1;

// Only the latest load may clear `bootstrapping`; an older one finishing later leaves it set.
let latestLoad = 0;

// Threads deleted on this page: a book's listing read before a deletion answered still lists the thread.
const deletedThreads = new Set<string>();
// Answers still out for the ended account are dropped, and its loads no longer clear `bootstrapping`.
registerAccountState('workspace store: account epoch, loads, deleted threads', () => {
  accountEpoch += 1;
  latestLoad += 1;
  deletedThreads.clear();
});

// What the page can open from a list the service sent: an entry with its id.
function hasId(entry: unknown, key: 'workspace_id' | 'thread_id'): boolean {
  const id = (entry as Record<string, unknown> | null)?.[key];
  return typeof id === 'string' && id !== '';
}
const namesBook = (book: unknown): book is Workspace => hasId(book, 'workspace_id');
const namesThread = (thread: unknown): thread is Thread => hasId(thread, 'thread_id');

/** The service answered the thread's deletion from this page, in this account. */
export function threadDeleted(threadId: string): boolean {
  return deletedThreads.has(threadId);
}

export const useWorkspaceStore = create<WorkspaceState>()((set, get) => {
  const beginLoad = () => {
    set({ bootstrapping: true });
    return ++latestLoad;
  };
  const endLoad = (load: number) => {
    if (load === latestLoad) set({ bootstrapping: false });
  };
  // Ends the held account on this page: its lists and its credits go, and answers still out for it are dropped.
  const endAccount = () => {
    announceAccountEnded();
    set({ ...accountFields });
  };

  async function loadWorkspaceBootstrap(
    workspaceId: string,
    requestedThreadId: string | null,
    onLoadError?: LoadErrorCallback,
  ): Promise<ContentSnapshot | null> {
    const load = beginLoad();
    const epoch = accountEpoch;
    const said = accountToasts();
    const shownAtRequest = get().activeThreadId;
    try {
      const answer = await fetchWorkspaceBootstrap(workspaceId);
      if (epoch !== accountEpoch || get().activeWorkspaceId !== workspaceId) return null;
      const answered: Thread[] = Array.isArray(answer?.threads)
        ? answer.threads.filter((t) => namesThread(t) && !deletedThreads.has(t.thread_id))
        : [];
      // A thread of this book opened while the answer was out (a stage change, a first prompt) is newer than the
      // one asked for, and the answer may have been read before it existed.
      const current = get().activeThreadId;
      const opened = current !== shownAtRequest ? get().threads.find((t) => t.thread_id === current && t.workspace_id === workspaceId) : undefined;
      const threads = opened && !answered.some((t) => t.thread_id === current) ? [opened, ...answered] : answered;
      const listed = new Set(threads.map((thread) => thread.thread_id));
      const candidates = [opened?.thread_id, requestedThreadId, current, threads[0]?.thread_id];
      const chosen = candidates.find((id): id is string => !!id && listed.has(id)) ?? '';
      // Built before anything is applied, so a malformed answer leaves the threads as they were.
      const snapshot = buildContentSnapshot(workspaceId, answer);
      keepMessageCacheReadAheadOf(workspaceId, chosen);
      set({ threads, activeThreadId: chosen });
      if (chosen) void saveLastSelection(workspaceId, chosen);
      return snapshot;
    } catch (failure) {
      if (epoch === accountEpoch) {
        const text = failureText(failure, '无法加载工作区数据。');
        if (get().activeWorkspaceId === workspaceId) onLoadError?.(workspaceId, text);
        said.error(text);
      }
      return null;
    } finally {
      endLoad(load);
    }
  }

  // One request to the service and its answer applied.
  async function askAndApply(epoch: number): Promise<CheckOutcome> {
    let user: Awaited<ReturnType<typeof askCurrentUser>>;
    try {
      user = await askCurrentUser();
    } catch {
      return 'failed';
    }
    if (!user) {
      // A session found gone that has ended since says nothing about the session held now.
      if (epoch === accountEpoch) refusals += 1;
      return 'nobody';
    }
    // Asked for an account that has ended since (signed out, or another user found): the answer is older than
    // what the page knows now, whoever is held. It changes nothing, and finds only the account held now.
    if (epoch !== accountEpoch) return get().authUser?.username === user.username ? 'found' : 'dropped';
    const held = get().authUser;
    // Another account than the one held (a session that ended without signing out): start from nothing.
    if (held && held.username !== user.username) endAccount();
    // The credits change hands in the same step, so no frame shows the new name with the old balance.
    announceSignedIn(user.username);
    set({ authUser: { username: user.username }, hasApiKey: user.has_api_key === true, authChecked: true });
    confirmations += 1;
    lastConfirmedAskedIn = epoch;
    // Before the page draws the account: the store's change only queued that drawing.
    for (const confirmed of whenConfirmed) confirmed();
    whenConfirmed.clear();
    return 'found';
  }

  // A check whose own request failed waits for the checks asked beside it: an account found by one of them is
  // found, and a session one of them found gone is gone; only when none could tell is it a failure.
  async function checkAccount(): Promise<CheckOutcome> {
    const epoch = accountEpoch;
    const seen = { confirmations, refusals };
    const own = askAndApply(epoch);
    checksOut.add(own);
    let outcome: CheckOutcome;
    try {
      outcome = await own;
    } finally {
      checksOut.delete(own);
    }
    if (outcome !== 'failed') return outcome;
    await Promise.all(checksOut);
    if (epoch !== accountEpoch && lastConfirmedAskedIn !== epoch) return 'dropped';
    if (confirmations !== seen.confirmations && lastConfirmedAskedIn === epoch && get().authUser) return 'found';
    return refusals !== seen.refusals ? 'nobody' : 'failed';
  }

  return {
    ...accountFields,
    theme: 'light',
    themeReady: false,

    checkAuth: async () => (await checkAccount()) === 'found',

    bootstrap: async (onLoadError) => {
      let load = beginLoad();
      const asked = accountEpoch;
      const session = signOuts;
      let epoch: number;
      let said = accountToasts();
      try {
        // Its own check: the main page's runs at the same time and may not have answered yet, and the session
        // may belong to another user than the one held. Whichever check sees the change ends the held account,
        // so the counter read after this one is the account this bootstrap belongs to.
        // The stored choice and the list are asked for as soon as a check (this one or the main page's) has
        // found the account, before the page draws it: that first drawing would otherwise hold them back.
        const early: { list?: ReturnType<typeof fetchInit>; stored?: Promise<LastSelection | null>; epoch?: number } = {};
        const begin = () => {
          if (session !== signOuts) return;
          early.epoch = accountEpoch;
          configureSessionStore({ getUsername: () => get().authUser?.username ?? null });
          // With no thread open yet, the thread chosen last is read while the list and its book are on their way.
          const opening = !get().activeThreadId;
          early.stored = loadLastSelection().then((last) => {
            if (last && opening) readMessageCacheAhead(last.workspaceId, last.threadId);
            return last;
          });
          early.list = fetchInit();
          early.list.catch(() => undefined);
        };
        whenConfirmed.add(begin);
        let outcome: CheckOutcome;
        try {
          outcome = await checkAccount();
        } finally {
          whenConfirmed.delete(begin);
        }
        // Asked before a sign-out: whoever is signed in now has a load of their own.
        if (session !== signOuts) return null;
        if (outcome !== 'found') {
          // Nobody signed in is the sign-in page's to say; a check that could not tell leaves nothing to load.
          if (outcome === 'failed') said.error('初始化加载失败。');
          return null;
        }
        epoch = accountEpoch;
        said = accountToasts();
        // An account ended during the check took the load mark with it.
        if (epoch !== asked) load = beginLoad();
        // Asked for another account than the one this check found: asked again.
        if (early.epoch !== epoch) begin();
        const init = await early.list;
        if (epoch !== accountEpoch) return null;
        const workspaces: Workspace[] = Array.isArray(init?.workspaces) ? init.workspaces.filter(namesBook) : [];
        // The list and the choice are set together, and the book's request leaves before the page draws them.
        const last = await early.stored;
        if (epoch !== accountEpoch) return null;
        const remembered = last && workspaces.some((w) => w.workspace_id === last.workspaceId);
        const target = remembered ? last.workspaceId : (workspaces[0]?.workspace_id ?? '');
        set({ workspaces, activeWorkspaceId: target });
        if (!target) return null;
        return await loadWorkspaceBootstrap(target, last?.threadId ?? null, onLoadError);
      } catch (failure) {
        said.error(failureText(failure, '初始化加载失败。'));
        return null;
      } finally {
        endLoad(load);
      }
    },

    switchWorkspace: (workspaceId, onLoadError) => loadWorkspaceBootstrap(workspaceId, null, onLoadError),

    handleCreateWorkspace: async () => {
      const name = get().newWorkspaceName.trim();
      if (!name || get().creatingWorkspace) return;
      const epoch = accountEpoch;
      const said = accountToasts();
      set({ creatingWorkspace: true });
      try {
        const created = await createWorkspace(name);
        if (epoch !== accountEpoch) return;
        let book = namesBook(created) ? created : undefined;
        let listed: Workspace[] | null = null;
        if (!book) {
          // Created, but the answer does not name it: the list read again holds it as the one book it gained.
          const held = new Set(get().workspaces.map((w) => w?.workspace_id));
          try {
            const init = await fetchInit();
            if (Array.isArray(init?.workspaces)) listed = init.workspaces.filter(namesBook);
          } catch {
            // Told below, with the book that could not be opened.
          }
          if (epoch !== accountEpoch) return;
          const gained = (listed ?? []).filter((w) => !held.has(w.workspace_id));
          book = gained.length === 1 ? gained[0] : undefined;
        }
        if (!book) {
          set((s) => ({ workspaces: listed ?? s.workspaces, newWorkspaceName: DEFAULT_WORKSPACE_NAME, workspaceCreateOpen: false }));
          said.warning('工作目录已创建，但未能打开。');
          return;
        }
        const opened = book;
        set((s) => ({
          workspaces: [opened, ...(listed ? listed.filter((w) => w !== opened) : s.workspaces)],
          activeWorkspaceId: opened.workspace_id,
          threads: [],
          activeThreadId: '',
          newWorkspaceName: DEFAULT_WORKSPACE_NAME,
          workspaceCreateOpen: false,
        }));
      } catch (failure) {
        said.error(failureText(failure, '无法创建工作目录。'));
      } finally {
        if (epoch === accountEpoch) set({ creatingWorkspace: false });
      }
    },

    handleDeleteWorkspace: async () => {
      const workspaceId = get().pendingDeleteWorkspaceId;
      if (!workspaceId || get().deletingWorkspace) return;
      const epoch = accountEpoch;
      const said = accountToasts();
      set({ deletingWorkspace: true });
      try {
        await deleteWorkspace(workspaceId);
        if (epoch !== accountEpoch) return;
        void deleteWorkspaceCache(workspaceId);
        const remaining = get().workspaces.filter((w) => w.workspace_id !== workspaceId);
        if (get().activeWorkspaceId === workspaceId) {
          set({ activeWorkspaceId: remaining[0]?.workspace_id ?? '' });
        }
        // Its threads go with it, also while they are still listed because the book opened has not answered.
        const gone = new Set(get().threads.filter((t) => t.workspace_id === workspaceId).map((t) => t.thread_id));
        set((s) => ({
          workspaces: remaining,
          workspaceDeleteOpen: false,
          pendingDeleteWorkspaceId: '',
          threads: s.threads.filter((t) => !gone.has(t.thread_id)),
          activeThreadId: gone.has(s.activeThreadId) ? '' : s.activeThreadId,
        }));
      } catch (failure) {
        said.error(failureText(failure, '无法删除工作目录。'));
      } finally {
        if (epoch === accountEpoch) set({ deletingWorkspace: false });
      }
    },

    handleDeleteThread: async (threadId) => {
      if (!threadId || get().deleting) return;
      const epoch = accountEpoch;
      const said = accountToasts();
      set({ deleting: true });
      try {
        await deleteThread(threadId);
        if (epoch !== accountEpoch) return;
        deletedThreads.add(threadId);
        const workspaceId = get().threads.find((t) => t.thread_id === threadId)?.workspace_id;
        set((s) => ({
          threads: s.threads.filter((t) => t.thread_id !== threadId),
          activeThreadId: s.activeThreadId === threadId ? '' : s.activeThreadId,
        }));
        if (workspaceId) void deleteThreadCache(workspaceId, threadId);
      } catch (failure) {
        said.error(failureText(failure, '删除失败。'));
      } finally {
        if (epoch === accountEpoch) set({ deleting: false });
      }
    },

    setActiveThreadId: (threadId) => {
      set({ activeThreadId: threadId });
      const workspaceId = get().activeWorkspaceId;
      if (threadId && workspaceId) void saveLastSelection(workspaceId, threadId);
    },

    setActiveWorkspaceId: (workspaceId) => set({ activeWorkspaceId: workspaceId }),

    setThreads: (threads) => set((s) => ({ threads: typeof threads === 'function' ? threads(s.threads) : threads })),

    handleLogout: async (navigate) => {
      // The account ends on this page before the service hears of it, so nothing of it reaches the next one.
      signOuts += 1;
      endAccount();
      // The sign-in page shows at once; the request, which a stalled service may hold for minutes, ends behind it.
      const request = logout()
        .then(
          () => undefined,
          (failure: unknown) => {
            // Signing out locally stands, but the service may keep the session and the host its cookie: the next
            // start would sign the same user in without a word, so the user is told, after the account's end.
            pageToasts.error(`退出登录请求失败：${failureText(failure, LOGOUT_UNREACHABLE)}`);
          },
        )
        .finally(() => {
          if (signingOut === request) signingOut = null;
        });
      signingOut = request;
      navigate('/login', { replace: true });
      await request;
    },

    initTheme: () => {
      let stored: string | null;
      try {
        stored = localStorage.getItem(THEME_KEY);
      } catch {
        stored = null;
      }
      set({ theme: stored === 'dark' ? 'dark' : 'light', themeReady: true });
    },

    toggleTheme: () => {
      const next: Theme = get().theme === 'dark' ? 'light' : 'dark';
      document.documentElement.setAttribute('data-theme', next);
      try {
        localStorage.setItem(THEME_KEY, next);
      } catch {
        // The attribute and the store still switch; only the next start forgets the choice.
      }
      set({ theme: next });
    },
  };
});
