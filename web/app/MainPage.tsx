import { useEffect, useLayoutEffect, useMemo, useRef, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { ChatPanel } from '../conversation/ChatPanel';
import type { AnswerPrepared } from '../conversation/QuestionCards';
import { useFrameSampled } from '../conversation/useFrameSampled';
import { setExecutionDeps } from '../engine/executionDeps';
import { startMessagePersistence } from '../engine/messageCache';
import { setPipelineHooks } from '../engine/pipelineHooks';
import { hasRealConversation } from '../engine/messages';
import { endRunsOfDeleted, makingThreadIn } from '../engine/runRegistry';
import { traceStoreDeps } from '../engine/traceStoreDeps';
import { useChatStore } from '../engine/useChatStore';
import { useStageFlows } from '../engine/useStageFlows';
import { useTraceStore } from '../engine/useTraceStore';
import { ArtifactsPanel } from '../pipeline/ArtifactsPanel';
import { contentSetters, endDisconnectPolling, refreshContent } from '../pipeline/contentRefresh';
import { pipelineEngineHooks } from '../pipeline/engineHooks';
import { Sidebar } from '../pipeline/Sidebar';
import { useContentPolling } from '../pipeline/useContentPolling';
import { useContentStore } from '../pipeline/useContentStore';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';
import { useWorkRailStore } from '../pipeline/useWorkRailStore';
import { WorkRail } from '../pipeline/WorkRail';
import { ConfirmDialog } from '../core/ConfirmDialog';
import { CreateWorkspaceDialog } from './CreateWorkspaceDialog';
import { DashboardLayout, TopBar } from './DashboardLayout';
import { THEME_KEY } from '../core/theme';
import type { OutlineFile } from '../core/types';
import { applyUiFontSize, readUiFontSize } from './uiFontSize';
import { UserMenu } from './UserMenu';
import { threadDeleted, useWorkspaceStore } from '../core/useWorkspaceStore';
import { accountToasts } from '../core/toasts';

export const NO_API_KEY = '请先在设置页填写你的 API Key，才能使用 AI 生成。';
// Outlives the account: one empty list, never changed, so the panels' inputs keep their identity.
const NO_FILES: OutlineFile[] = [];

const workspaces = () => useWorkspaceStore.getState();
const chat = () => useChatStore.getState();
const content = () => useContentStore.getState();
const traces = () => useTraceStore.getState();

function installExecutionDeps() {
  setExecutionDeps({
    getActiveThreadId: () => workspaces().activeThreadId,
    getActiveWorkspaceId: () => workspaces().activeWorkspaceId,
    getActiveThreadSessionName: () => activeThread()?.session_name ?? '',
    getActiveThreadWorkspacePath: () => activeThread()?.workspace_path ?? '',
    setActiveThreadId: (threadId) => workspaces().setActiveThreadId(threadId),
    setThreads: (threads) => workspaces().setThreads(threads),
    addThread: (thread) => workspaces().setThreads((list) => [thread, ...list.filter((t) => t.thread_id !== thread.thread_id)]),
    ...traceStoreDeps(),
  });
}

function activeThread() {
  const { threads, activeThreadId } = workspaces();
  return threads.find((t) => t.thread_id === activeThreadId);
}

// A failed poll of the previous workspace must not show for the next one.
function resetDeliveryHighlight() {
  useWorkRailStore.setState({ pollError: false });
}

function reportWorkspaceLoadError(workspaceId: string, error: string) {
  if (workspaces().activeWorkspaceId === workspaceId) content().setOutlineError(`人物卡加载失败：${error}`);
}

function refuseWithoutKey(): boolean {
  if (workspaces().hasApiKey) return false;
  accountToasts().error(NO_API_KEY);
  return true;
}

// The chat panel's handlers live outside the page so they keep their identity: its articles are memoised.

// Sending empties the prompt itself; a draft typed while the run goes on stays.
async function submitPrompt(event: FormEvent<HTMLFormElement>) {
  event.preventDefault();
  // The text of a send still being prepared is in the composer: sending it again would run it twice.
  if (chat().sending) return;
  if (refuseWithoutKey()) return;
  try {
    await chat().submit(chat().prompt);
  } catch {
    // The engine has reported the failure.
  }
}

const submit = (event: FormEvent<HTMLFormElement>) => void submitPrompt(event);

// A refused answer rejects, so the question card that sent it unlocks again.
async function answer(text: string, onPrepared?: AnswerPrepared) {
  if (refuseWithoutKey()) throw new Error(NO_API_KEY);
  await chat().resume(text, onPrepared);
}

async function deleteThread(threadId: string) {
  const wasActive = workspaces().activeThreadId === threadId;
  await workspaces().handleDeleteThread(threadId);
  // A refused deletion leaves the thread and what it shows as they were, whichever book is shown by then.
  if (!threadDeleted(threadId)) return;
  // A run in it ends before its list goes, so it stops writing instead of missing its reply.
  endRunsOfDeleted({ threadId });
  delete chat().threadMessages[threadId];
  if (wasActive) traces().clearTrace();
}

const chatHandlers = {
  onPromptChange: (text: string) => chat().setPrompt(text),
  onSubmit: submit,
  onResumeSubmit: answer,
  onStop: () => chat().stop(),
  // The engine shows a failed retry on its reply; nothing is left to report here.
  onRetry: () => void chat().retry().catch(() => undefined),
  onDeleteThread: (threadId: string) => void deleteThread(threadId),
  onExitCharacterRepair: () => chat().setCharacterRepair(false),
  onReloadHistory: () => void chat().loadThreadMessages(workspaces().activeThreadId),
};

/**
 * The chat panel with what streams into it: a run's reads redraw this section, not the page around it, and
 * while a run goes on its messages and live trace are drawn once per animation frame.
 */
function ChatSection({ activeThreadId, activeWorkspaceId }: { activeThreadId: string; activeWorkspaceId: string }) {
  const loading = useChatStore((s) => s.loading);
  const latest = useChatStore((s) => s.messages);
  // The thread is sampled with its messages: drawn a frame ahead of them, a switch would open the list on the
  // thread left (keyed by the new thread, so it would keep that list's scroll position and entry animations).
  const current = useMemo(() => ({ threadId: activeThreadId, messages: latest }), [activeThreadId, latest]);
  const { threadId: shownThreadId, messages } = useFrameSampled(current, loading);
  // The panel's run state is the shown thread's: a run in another thread offers no 停止 here, and a list of no
  // thread is its book's (a run making another book's thread is not this list's).
  const threadLoading = useChatStore(
    (s) => s.loading && s.runThreadIds.includes(shownThreadId) && (shownThreadId !== '' || makingThreadIn(activeWorkspaceId)),
  );
  const prompt = useChatStore((s) => s.prompt);
  const sending = useChatStore((s) => s.sending);
  const characterRepair = useChatStore((s) => s.characterRepair);
  const characterRepairWorkspaceId = useChatStore((s) => s.characterRepairWorkspaceId);
  const historyFailed = useChatStore((s) => !!activeThreadId && s.historyFailedThreadIds.includes(activeThreadId));
  const traceDetail = useFrameSampled(useTraceStore((s) => s.traceDetail), loading);
  const historyDetails = useTraceStore((s) => s.historyDetails);
  const stageFlows = useStageFlows(messages, traceDetail, historyDetails);
  return (
    <ChatPanel
      messages={messages}
      prompt={prompt}
      loading={threadLoading}
      activeThreadId={shownThreadId}
      hasActiveWorkspace={!!activeWorkspaceId}
      stageFlows={stageFlows}
      characterRepair={characterRepair && characterRepairWorkspaceId === activeWorkspaceId}
      historyFailed={historyFailed}
      sending={sending}
      {...chatHandlers}
    />
  );
}

/** The writing workspace at "/": the frame, and where the stores are wired together. */
export function MainPage() {
  const navigate = useNavigate();
  const authUser = useWorkspaceStore((s) => s.authUser);
  const theme = useWorkspaceStore((s) => s.theme);
  const themeReady = useWorkspaceStore((s) => s.themeReady);
  const activePanel = useWorkspaceStore((s) => s.activePanel);
  const workspaceList = useWorkspaceStore((s) => s.workspaces);
  const activeWorkspaceId = useWorkspaceStore((s) => s.activeWorkspaceId);
  const activeThreadId = useWorkspaceStore((s) => s.activeThreadId);
  const bootstrapping = useWorkspaceStore((s) => s.bootstrapping);
  const creatingWorkspace = useWorkspaceStore((s) => s.creatingWorkspace);
  const deletingWorkspace = useWorkspaceStore((s) => s.deletingWorkspace);
  const workspaceCreateOpen = useWorkspaceStore((s) => s.workspaceCreateOpen);
  const newWorkspaceName = useWorkspaceStore((s) => s.newWorkspaceName);
  const workspaceDeleteOpen = useWorkspaceStore((s) => s.workspaceDeleteOpen);
  const pendingDeleteWorkspaceId = useWorkspaceStore((s) => s.pendingDeleteWorkspaceId);

  const loading = useChatStore((s) => s.loading);
  const messagesOwner = useChatStore((s) => s.messagesOwner);

  const traceRuns = useTraceStore((s) => s.traceRuns);
  const activeTraceId = useTraceStore((s) => s.activeTraceId);
  const liveTraceId = useTraceStore((s) => s.liveTraceId);

  const outlineKind = useContentStore((s) => s.outlineKind);
  const outlinePipeline = useContentStore((s) => s.outlinePipeline);
  const outlineFiles = useContentStore((s) => s.outlineFiles);
  const outlineWorkspaceId = useContentStore((s) => s.outlineWorkspaceId);
  const activeOutlineRel = useContentStore((s) => s.activeOutlineRel);
  const outlineError = useContentStore((s) => s.outlineError);

  // A signed-in account's page draws at once from the store (coming back from the settings page); its own
  // sign-in check runs behind it. On a fresh start nothing is drawn before a check has found an account.
  const authChecked = useWorkspaceStore((s) => s.authChecked);
  const installed = useRef(false);
  const firstWorkspaceSeen = useRef(false);
  const justCreated = useRef(false);
  const previousThread = useRef(activeThreadId);

  // Steps 1 to 7 run as the page is committed, in this order, not after the window has drawn it: the sign-in
  // check and the start-up load leave a frame earlier.
  // 1. The engine's accessors and pipeline hooks, before anything that uses the engine is drawn.
  useLayoutEffect(() => {
    if (installed.current) return;
    installed.current = true;
    installExecutionDeps();
    setPipelineHooks(pipelineEngineHooks);
    startMessagePersistence();
  }, []);

  // 2. A real conversation of the thread left is kept in the per-thread memory.
  useLayoutEffect(
    () =>
      useWorkspaceStore.subscribe((state, previous) => {
        const left = previous.activeThreadId;
        if (state.activeThreadId === left || !left) return;
        const shown = chat().messages;
        if (hasRealConversation(shown)) chat().threadMessages[left] = shown;
      }),
    [],
  );

  // 3, 4. The stored theme and interface font size.
  useLayoutEffect(() => {
    workspaces().initTheme();
    applyUiFontSize(readUiFontSize());
  }, []);

  // 5. The root element follows the store's theme; once read, it is written back.
  useLayoutEffect(() => {
    document.documentElement.setAttribute('data-theme', theme);
    if (!themeReady) return;
    try {
      localStorage.setItem(THEME_KEY, theme);
    } catch {
      // The attribute alone holds the theme for this page.
    }
  }, [theme, themeReady]);

  // 6. The sign-in check.
  useLayoutEffect(() => {
    let live = true;
    void workspaces()
      .checkAuth()
      .then((signedIn) => {
        if (live && !signedIn) navigate('/login', { replace: true });
      });
    return () => {
      live = false;
    };
  }, [navigate]);

  // 7. The start-up load: the workspace list, the chosen workspace's bootstrap.
  useLayoutEffect(() => {
    let live = true;
    resetDeliveryHighlight();
    // Coming back from the settings page the book is drawn at once: a stage changed before the answer stays.
    const since = content().pipelineEpoch;
    void workspaces()
      .bootstrap(reportWorkspaceLoadError)
      .then((snapshot) => {
        const active = workspaces().activeWorkspaceId;
        if (live && snapshot && snapshot.workspaceId === active) content().setContentData(snapshot, active, since);
      });
    return () => {
      live = false;
    };
  }, []);

  // 8. Every later change of the active workspace loads it.
  useEffect(() => {
    chat().setCharacterRepair(false);
    if (!activeWorkspaceId) return;
    // A book opened without a thread greets as one: the greeting shown before was for no book, and a list of
    // another book without a thread is that book's (a send there makes its thread in that book).
    const shownHere = chat().messagesOwner.workspaceId === activeWorkspaceId;
    if (!workspaces().activeThreadId && (!hasRealConversation(chat().messages) || !shownHere)) chat().resetMessages();
    if (!firstWorkspaceSeen.current) {
      // The start-up load loads the first workspace this mount sees, also one just created.
      firstWorkspaceSeen.current = true;
      justCreated.current = false;
      return;
    }
    if (justCreated.current) {
      justCreated.current = false;
      return;
    }
    let live = true;
    resetDeliveryHighlight();
    content().clearContent();
    // A run of this book may report its stage while the book loads.
    const since = content().pipelineEpoch;
    void workspaces()
      .switchWorkspace(activeWorkspaceId, reportWorkspaceLoadError)
      .then((snapshot) => {
        if (live && snapshot && snapshot.workspaceId === activeWorkspaceId) content().setContentData(snapshot, activeWorkspaceId, since);
      });
    return () => {
      live = false;
    };
  }, [activeWorkspaceId]);

  // 9. Another thread shows its messages (not at mount: the thread active then keeps what is shown). Started by
  // the store's change itself, so a cached thread is read while the page draws the change, not after.
  useEffect(() => {
    const load = (threadId: string) => {
      if (threadId === previousThread.current) return;
      previousThread.current = threadId;
      void chat().loadThreadMessages(threadId);
    };
    // A change between the first drawing and this subscription.
    load(workspaces().activeThreadId);
    return useWorkspaceStore.subscribe((state) => load(state.activeThreadId));
  }, []);

  // 10. The thread's runs.
  useEffect(() => {
    if (!activeThreadId) traces().clearTrace();
    else void traces().loadTraceRuns(activeThreadId);
  }, [activeThreadId]);

  // 11. The active run's detail.
  useEffect(() => {
    if (!activeThreadId || !activeTraceId) traces().setTraceDetail(null);
    else void traces().loadTraceDetail(activeThreadId, activeTraceId);
  }, [activeThreadId, activeTraceId, liveTraceId]);

  // 12. The details of the thread's earlier runs.
  const traceIds = traceRuns.map((run) => run.trace_id).join(',');
  useEffect(() => {
    if (!activeThreadId || !traceIds) useTraceStore.setState({ historyDetails: {} });
    else void traces().loadHistoryDetails(activeThreadId, traceIds.split(','));
  }, [activeThreadId, traceIds]);

  // 13. Content polling while runs go on.
  useContentPolling({ activeWorkspaceId, loading, bootstrapping, setters: contentSetters });

  // 14. The stage session follows the pipeline, as the content store holds it now: the one drawn may be the
  // book's left, when this drawing is the one in which another book became active.
  useEffect(() => {
    useStageSessionStore.getState().syncWithPipeline(content().outlinePipeline);
  }, [outlinePipeline, loading, activeThreadId]);

  // 15. A workspace's stage state is read when it becomes active.
  useEffect(() => {
    if (activeWorkspaceId) useStageSessionStore.getState().hydrateForWorkspace(activeWorkspaceId);
  }, [activeWorkspaceId]);

  const visibleFiles = outlineWorkspaceId === activeWorkspaceId ? outlineFiles : NO_FILES;
  // A chosen book shows the thread of the book left until its own thread list has answered.
  const workspaceOpening =
    bootstrapping || messagesOwner.workspaceId !== activeWorkspaceId || messagesOwner.threadId !== activeThreadId;
  const panel = activePanel === 'artifacts' ? 'artifacts' : 'chat';
  const setPanel = (next: string) => useWorkspaceStore.setState({ activePanel: next });

  const createWorkspace = async () => {
    justCreated.current = true;
    const before = workspaces().activeWorkspaceId;
    await workspaces().handleCreateWorkspace();
    // A refused creation, or one whose new book could not be opened, changes nothing: the open book keeps its
    // thread and content.
    if (workspaces().activeWorkspaceId === before) {
      justCreated.current = false;
      return;
    }
    chat().beginNewWorkspace();
    content().clearContent();
    resetDeliveryHighlight();
  };

  const deleteWorkspace = async () => {
    const pending = workspaces().pendingDeleteWorkspaceId;
    const wasActive = pending !== '' && pending === workspaces().activeWorkspaceId;
    await workspaces().handleDeleteWorkspace();
    // A refused deletion leaves the book and what it shows as they were.
    if (!pending || workspaces().workspaces.some((w) => w.workspace_id === pending)) return;
    // Its runs end first, so the memory they write into is cleared with the book's other threads.
    endRunsOfDeleted({ workspaceId: pending });
    endDisconnectPolling(pending);
    // A book opened whose thread list has not answered still shows the thread of the book left: deleting that one
    // clears it; deleting the book opened leaves it, as it lives on (a run there writes into its list).
    const owner = chat().messagesOwner;
    const showsDeleted = owner.workspaceId === pending;
    if (!wasActive && !showsDeleted) return;
    const otherBooksThread = !showsDeleted && owner.threadId !== '' && owner.threadId === workspaces().activeThreadId;
    if (!otherBooksThread) {
      chat().clearThreadMessages();
      chat().resetMessages();
    }
    if (content().outlineWorkspaceId === pending) content().clearContent();
    if (!otherBooksThread) traces().clearTrace();
  };

  const selectWorkspace = (workspaceId: string) => {
    if (workspaceId === workspaces().activeWorkspaceId) return;
    chat().setCharacterRepair(false);
    content().clearContent();
    workspaces().setActiveWorkspaceId(workspaceId);
  };

  const repairCharacters = () => {
    chat().setCharacterRepair(true);
    useStageSessionStore.setState({ historyView: null });
    setPanel('chat');
  };

  if (!authChecked || !authUser) return null;

  const pendingTitle = workspaceList.find((w) => w.workspace_id === pendingDeleteWorkspaceId)?.title ?? '';
  const sidebar = (
    <Sidebar
      activePanel={panel}
      onPanelChange={setPanel}
      workspaces={workspaceList}
      activeWorkspaceId={activeWorkspaceId}
      creatingWorkspace={creatingWorkspace}
      deletingWorkspace={deletingWorkspace}
      onSelectWorkspace={selectWorkspace}
      onCreateWorkspace={() => useWorkspaceStore.setState({ workspaceCreateOpen: true })}
      onDeleteWorkspace={(id) => useWorkspaceStore.setState({ pendingDeleteWorkspaceId: id, workspaceDeleteOpen: true })}
      files={visibleFiles}
      filesLoading={bootstrapping}
      workspaceOpening={workspaceOpening}
      filesError={outlineError}
      onRetryFiles={() => void refreshContent(workspaces().activeWorkspaceId)}
      onRepairCharacters={repairCharacters}
      activeRel={activeOutlineRel}
      onSelectArtifact={(rel) => {
        content().setActiveOutlineRel(rel);
        setPanel('artifacts');
      }}
      footer={
        <UserMenu
          theme={theme}
          username={authUser.username}
          onThemeToggle={() => workspaces().toggleTheme()}
          onLogout={() => void workspaces().handleLogout(navigate)}
        />
      }
    />
  );

  let main = null;
  if (panel === 'chat') {
    main = (
      <ChatSection activeThreadId={activeThreadId} activeWorkspaceId={activeWorkspaceId} />
    );
  } else if (activeWorkspaceId) {
    main = (
      <ArtifactsPanel
        kind={outlineKind}
        pipeline={outlinePipeline}
        files={visibleFiles}
        activeRel={activeOutlineRel}
        onSelect={(rel) => content().setActiveOutlineRel(rel)}
        workspaceId={activeWorkspaceId}
      />
    );
  }

  return (
    <>
      <DashboardLayout topBar={<TopBar />} sidebar={sidebar} rail={activeWorkspaceId ? <WorkRail /> : null}>
        {main}
      </DashboardLayout>
      {workspaceCreateOpen ? (
        <CreateWorkspaceDialog
          name={newWorkspaceName}
          creating={creatingWorkspace}
          onNameChange={(name) => useWorkspaceStore.setState({ newWorkspaceName: name })}
          onCancel={() => useWorkspaceStore.setState({ workspaceCreateOpen: false })}
          onCreate={() => void createWorkspace()}
        />
      ) : null}
      <ConfirmDialog
        open={workspaceDeleteOpen}
        title={`删除工作目录「${pendingTitle}」？`}
        description="这会删除该工作目录以及目录下的所有创作会话。该操作不可撤销。"
        confirmLabel="删除工作目录"
        loading={deletingWorkspace}
        onConfirm={() => void deleteWorkspace()}
        onCancel={() => useWorkspaceStore.setState({ workspaceDeleteOpen: false, pendingDeleteWorkspaceId: '' })}
      />
    </>
  );
}
