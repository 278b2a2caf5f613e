// The race test's world: the real app (the main page and the sign-in page, their stores, the engine) over the
// race service, the writer's presses as the page's own handlers make them, and what each press was.
import { act, fireEvent, render, screen, within, type RenderResult } from '@testing-library/react';
import type { Scheduler } from 'fast-check';
import { useEffect } from 'react';
import { MemoryRouter, Route, Routes, useNavigate, type NavigateFunction } from 'react-router';
import { vi } from 'vitest';
import type { ChatPanelProps } from '../../conversation/ChatPanel';
import { executionPhaseOf } from '../../engine/executionPhase';
import type { AnnotationDrawerProps } from '../../pipeline/AnnotationDrawer';
import { installRaceService, type Outcome, type RaceService, type User } from './raceService';

export interface Toast {
  kind: string;
  text: string;
  /** The press count when it showed: toasts after a press may speak of it. */
  after: number;
}

/** Filled by the test's mocks of the toaster and the chat panel. */
export const seen = {
  toasts: [] as Toast[],
  panel: null as ChatPanelProps | null,
};

export type Mods = {
  App: () => React.JSX.Element;
  ReviewCard: typeof import('../../conversation/QuestionCards')['ReviewCard'];
  questionIndexOf: typeof import('../../conversation/ChatPanel')['questionIndexOf'];
  stages: typeof import('../../pipeline/useStageSessionStore')['useStageSessionStore'];
  annotations: typeof import('../../pipeline/useAnnotationStore')['useAnnotationStore'];
  useAnnotationPanel: typeof import('../../pipeline/useAnnotationPanel')['useAnnotationPanel'];
  workspaces: typeof import('../../core/useWorkspaceStore')['useWorkspaceStore'];
  chat: typeof import('../../engine/useChatStore')['useChatStore'];
  content: typeof import('../../pipeline/useContentStore')['useContentStore'];
  cache: typeof import('../../engine/messageCache');
};

export interface Press {
  n: number;
  kind: 'send' | 'card' | 'retry' | 'handOver';
  user: User;
  /** A prompt's text; a card's question (the trace its answer resumes). */
  token: string;
  /** The text a card's answer goes out as when it opens a thread of its own (确认通过 on a stage). */
  opens?: string;
  workspaceId: string;
  threadId: string;
  /** What a stage's 确认通过 had its advance answer: false leaves the stage and sends nothing, without a word. */
  advanced?: boolean;
}

export interface World {
  service: RaceService;
  mods: Mods;
  presses: Press[];
  /** Users whose account ended on this page, and the press count when the next one signed in. */
  ended: Array<{ user: User; signedInAfter: number | null }>;
  navigate: NavigateFunction;
  /** The review card of the shown question, drawn as the chat panel draws it; remounted with its thread. */
  card: { view: RenderResult; key: string };
  /** The annotation drawer's hand-over of the open book, as the artifacts panel holds it. */
  drawer: { current: AnnotationDrawerProps | null };
  unmount: () => void;
}

const NO_FILES: never[] = [];
const router = { navigate: null as NavigateFunction | null };
function Navigator() {
  const navigate = useNavigate();
  useEffect(() => {
    router.navigate = navigate;
  }, [navigate]);
  return null;
}

/** Fresh modules for every run: the stores, registries and account turns start clean. */
export async function loadMods(): Promise<Mods> {
  vi.resetModules();
  const { MainPage } = await import('../MainPage');
  const { LoginPage } = await import('../LoginPage');
  return {
    App: () => (
      <MemoryRouter initialEntries={['/']}>
        <Navigator />
        <Routes>
          <Route path="/" element={<MainPage />} />
          <Route path="/login" element={<LoginPage />} />
        </Routes>
      </MemoryRouter>
    ),
    ReviewCard: (await import('../../conversation/QuestionCards')).ReviewCard,
    questionIndexOf: (await vi.importActual<typeof import('../../conversation/ChatPanel')>('../../conversation/ChatPanel')).questionIndexOf,
    stages: (await import('../../pipeline/useStageSessionStore')).useStageSessionStore,
    annotations: (await import('../../pipeline/useAnnotationStore')).useAnnotationStore,
    useAnnotationPanel: (await import('../../pipeline/useAnnotationPanel')).useAnnotationPanel,
    workspaces: (await import('../../core/useWorkspaceStore')).useWorkspaceStore,
    chat: (await import('../../engine/useChatStore')).useChatStore,
    content: (await import('../../pipeline/useContentStore')).useContentStore,
    cache: await import('../../engine/messageCache'),
  };
}

/** Lets the page run what it can without a service answer: its own awaits, store writes, timers of zero. */
export async function idle() {
  for (let i = 0; i < 4; i++) await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
}

/** Releases up to `count` answers, in the scheduler's order, letting the page run after each. */
export async function release(s: Scheduler, count: number) {
  for (let i = 0; i < count; i++) {
    await idle();
    if (s.count() === 0) return;
    await act(() => s.waitOne());
  }
  await idle();
}

/** Releases every answer, including those the released ones lead to. */
export async function drain(s: Scheduler) {
  for (let guard = 0; guard < 500; guard++) {
    await idle();
    if (s.count() === 0) return;
    await act(() => s.waitOne());
  }
  throw new Error('answers kept coming');
}

export async function startWorld(s: Scheduler, outcomes: Outcome[]): Promise<World> {
  const service = installRaceService(s, outcomes);
  const mods = await loadMods();
  const view = render(<mods.App />);
  const card = { view: render(<></>), key: '' };
  const drawer: World['drawer'] = { current: null };
  const Drawer = () => {
    const workspaceId = mods.workspaces((s) => s.activeWorkspaceId);
    const signedIn = mods.workspaces((s) => !!s.authUser);
    const panel = mods.useAnnotationPanel({ workspaceId: signedIn ? workspaceId : '', fiveMode: true, files: NO_FILES, activeRel: '', onSelect: () => undefined });
    useEffect(() => {
      drawer.current = panel.drawer;
    });
    return null;
  };
  const drawerView = render(<Drawer />);
  await drain(s);
  return {
    service,
    mods,
    presses: [],
    ended: [],
    navigate: router.navigate!,
    card,
    drawer,
    unmount: () => {
      drawerView.unmount();
      card.view.unmount();
      view.unmount();
      mods.cache.resetMessagePersistenceForTests();
      service.uninstall();
    },
  };
}

/** Draws the shown question's review card, as the chat panel would, or none. */
export function syncCard(w: World) {
  const panel = seen.panel;
  const message = panel && onMain(w) ? panel.messages[w.mods.questionIndexOf(panel.messages, false)] : undefined;
  const asked = message?.awaitingInput;
  const key = asked?.kind === 'review' ? `${panel!.activeThreadId}:${message!.traceId}` : '';
  const { ReviewCard } = w.mods;
  const disabled = !!panel?.loading || w.mods.stages.getState().transitioning;
  act(() =>
    w.card.view.rerender(
      key && panel ? (
        <ReviewCard key={key} reviewKind={asked!.review_kind ?? 'stage'} onSubmit={panel.onResumeSubmit} disabled={disabled} traceId={message!.traceId} reviewId={asked!.review_id} />
      ) : (
        <></>
      ),
    ),
  );
  w.card.key = key;
}

// The writer's actions, each as the page's control makes it. An action the page does not offer now does nothing.
const ws = (w: World) => w.mods.workspaces.getState();
const chat = (w: World) => w.mods.chat.getState();
const signedIn = (w: World) => (ws(w).authUser?.username ?? null) as User | null;
const onMain = (w: World) => seen.panel !== null && signedIn(w) !== null && screen.queryByRole('complementary', { name: '作品侧栏' }) !== null;

function press(w: World, kind: Press['kind'], token: string): Press {
  const p: Press = { n: w.presses.length + 1, kind, user: signedIn(w)!, token, workspaceId: ws(w).activeWorkspaceId, threadId: ws(w).activeThreadId };
  w.presses.push(p);
  return p;
}

export const actions = {
  /** Types a new prompt when the composer is empty, then presses send. */
  send: async (w: World) => {
    if (!onMain(w)) return;
    let text = chat(w).prompt;
    if (!text.trim()) {
      text = `${signedIn(w)}#${w.presses.length + 1} 写一段`;
      await act(() => seen.panel!.onPromptChange(text));
    }
    press(w, 'send', text);
    await act(() => seen.panel!.onSubmit({ preventDefault() {} } as never));
  },
  /** 继续写 N 章 or 确认通过 on the shown review card. */
  card: async (w: World) => {
    if (!onMain(w) || !w.card.key) return;
    const button = within(w.card.view.container).getAllByRole('button')[0];
    if ((button as HTMLButtonElement).disabled) return;
    const p = press(w, 'card', w.card.key.split(':')[1]);
    // 确认通过 on a stage's review opens the next stage's thread for its answer.
    if (!button.textContent?.includes('确认通过')) return void (await act(() => fireEvent.click(button)));
    Object.assign(p, { threadId: '', opens: '确认通过' });
    // The card takes the advance from the store as it is pressed; this press's answer is noted on it.
    const stages = w.mods.stages;
    const advance = stages.getState().confirmStageReviewAdvance;
    stages.setState({ confirmStageReviewAdvance: (...args) => advance(...args).then((ok) => ((p.advanced = ok), ok)) });
    try {
      await act(() => fireEvent.click(button));
    } finally {
      stages.setState({ confirmStageReviewAdvance: advance });
    }
  },
  /** The annotation drawer's 交给陪练: the service makes the package, the page sends it in the shown thread. */
  handOver: async (w: World) => {
    const drawer = w.drawer.current;
    if (!onMain(w) || !drawer || drawer.dispatching || !ws(w).activeWorkspaceId) return;
    const p = press(w, 'handOver', '');
    const before = w.service.dispatches.length;
    await act(() => drawer.onDispatch());
    await idle();
    // The package's text is the service's; it is known once the request has reached it.
    p.token = w.service.dispatches[before]?.message ?? '';
  },
  jumpStage: async (w: World, pick: number) => {
    if (!onMain(w)) return;
    await act(() => void w.mods.stages.getState().jumpToStage(['theme', 'outline', 'text'][pick % 3]));
  },
  /** 再试一次 on the shown thread's failed or stopped reply, where the panel draws it and lets it be pressed. */
  retry: async (w: World) => {
    if (!onMain(w)) return;
    const { messages, stageFlows, sending } = seen.panel!;
    const drawn = (i: number) => i === messages.length - 1 || (stageFlows?.[i] ?? null) !== null;
    const offered = messages.some((m, i) => m.role === 'assistant' && drawn(i) && ['failed', 'stopped'].includes(executionPhaseOf(m)));
    const { transitioning, historyView } = w.mods.stages.getState();
    if (!offered || sending || seen.panel!.historyFailed || transitioning || historyView) return;
    press(w, 'retry', '');
    await act(() => seen.panel!.onRetry());
  },
  /** Shows another thread of the open book, as a stage change does; another book's threads are never offered. */
  openThread: async (w: World, pick: number) => {
    if (!onMain(w)) return;
    const { threads, activeThreadId, activeWorkspaceId } = ws(w);
    const list = threads.filter((t) => t.thread_id !== activeThreadId && t.workspace_id === activeWorkspaceId);
    if (list.length === 0) return;
    await act(() => chat(w).switchThread(list[pick % list.length].thread_id));
  },
  openBook: async (w: World, pick: number) => {
    if (!onMain(w)) return;
    const list = ws(w).workspaces.filter((b) => b.workspace_id !== ws(w).activeWorkspaceId);
    if (list.length === 0) return;
    await act(() => fireEvent.click(screen.getByTitle(list[pick % list.length].title)));
  },
  deleteThread: async (w: World) => {
    if (!onMain(w) || !ws(w).activeThreadId) return;
    await act(() => seen.panel!.onDeleteThread(ws(w).activeThreadId));
  },
  deleteBook: async (w: World, pick: number) => {
    if (!onMain(w) || ws(w).deletingWorkspace) return;
    const list = ws(w).workspaces;
    if (list.length === 0) return;
    const book = list[pick % list.length];
    await act(() => fireEvent.click(screen.getByRole('button', { name: `删除 ${book.title}` })));
    await act(() => fireEvent.click(screen.getByRole('button', { name: '删除工作目录' })));
  },
  signOut: async (w: World) => {
    const user = signedIn(w);
    if (!onMain(w) || !user) return;
    w.ended.push({ user, signedInAfter: null });
    await act(() => void ws(w).handleLogout(w.navigate));
  },
  /** On the sign-in page: the other user of the one who signed out last. */
  signIn: async (w: World) => {
    const user = screen.queryByPlaceholderText('用户名');
    if (!user) return;
    const last = w.ended.at(-1)?.user;
    fireEvent.change(user, { target: { value: last === 'amy' ? 'bob' : 'amy' } });
    fireEvent.change(screen.getByPlaceholderText('密码'), { target: { value: 'secret123' } });
    await act(() => fireEvent.submit(user.closest('form')!));
  },
};

export type ActionName = keyof typeof actions;
