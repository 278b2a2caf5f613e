// The race test's world: the real app (the main page and the sign-in page, their stores, the engine) over the
// race service, the writer's presses as the page's own handlers make them, and what each press was and came to.
import { act, fireEvent, render, screen, within, type RenderResult } from '@testing-library/react';
import type { Scheduler } from 'fast-check';
import { Fragment, useEffect } from 'react';
import { MemoryRouter, Route, Routes, useNavigate, type NavigateFunction } from 'react-router';
import { vi } from 'vitest';
import type { ChatPanelProps } from '../../conversation/ChatPanel';
import { executionPhaseOf } from '../../engine/executionPhase';
import type { SendPlace } from '../../engine/run';
import type { AnnotationDrawerProps } from '../../pipeline/AnnotationDrawer';
import { advanceRaceClock, installRaceClock, uninstallRaceClock } from './raceClock';
import { installRaceService, type Outcome, type RaceService, type User } from './raceService';

export interface Toast {
  kind: string;
  text: string;
  /** The press count when it showed. */
  after: number;
  /** The press whose dropped answer this toast told of, once one took it. */
  tells?: number;
  /** The account turn (sign-outs so far) when it showed. */
  turn: number;
  /** Who said it: the account turn its work was asked under (the toast rule's), or the page's own word. */
  source: number | 'page' | null;
  /** The answer (of a request or a piece of a stream) the page was taking in when it showed, with its turn. */
  during: { turn: number; what: string } | null;
}

/** A store of the page, as it was made: what a new account finds in it. */
export interface MadeStore {
  api: { getState: () => object };
  initial: Record<string, unknown>;
}

/** Filled by the test's mocks of the toaster and the chat panel. */
export const seen = {
  toasts: [] as Toast[],
  panel: null as ChatPanelProps | null,
  turn: () => 0,
  /** Set while the toast rule says something: the turn its work was asked under, or the page's own. */
  saying: null as number | 'page' | null,
  /** Every store the page made, in the order it made them. */
  stores: [] as MadeStore[],
  /** The times the page has idled. */
  idles: 0,
  /** The toast rule and the account turn of the run's own modules. */
  rule: null as { toasts: typeof import('../../core/toasts'); turn: () => number } | null,
  /** The service of the run, whose answer being taken in stamps each toast. */
  service: null as RaceService | null,
};

export type Mods = {
  App: () => React.JSX.Element;
  questionCard: typeof import('../../conversation/QuestionCards')['questionCard'];
  questionIndexOf: typeof import('../../conversation/ChatPanel')['questionIndexOf'];
  cardWaits: typeof import('../../conversation/ChatPanel')['cardWaits'];
  shownPlace: typeof import('../../engine/run')['shownPlace'];
  ModeToggle: typeof import('../../conversation/ModeToggle')['ModeToggle'];
  stages: typeof import('../../pipeline/useStageSessionStore')['useStageSessionStore'];
  annotations: typeof import('../../pipeline/useAnnotationStore')['useAnnotationStore'];
  useAnnotationPanel: typeof import('../../pipeline/useAnnotationPanel')['useAnnotationPanel'];
  workspaces: typeof import('../../core/useWorkspaceStore')['useWorkspaceStore'];
  chat: typeof import('../../engine/useChatStore')['useChatStore'];
  traces: typeof import('../../engine/useTraceStore')['useTraceStore'];
  content: typeof import('../../pipeline/useContentStore')['useContentStore'];
  cache: typeof import('../../engine/messageCache');
  events: typeof import('../../core/accountEvents');
  workRail: typeof import('../../pipeline/useWorkRailStore')['useWorkRailStore'];
};

/** A hand-over of text to the engine (a send, a package, a card's answer), and what the engine said of it. */
export interface EngineCall {
  kind: 'submit' | 'resume';
  text: string;
  place: SendPlace;
  /** Sign-outs before the call: one after it ends the account the call was made for. */
  turn: number;
  /** Toasts before the call. */
  since: number;
  /** The engine's word before the stream: the pair placed (`sent`) or not. */
  prepared?: { sent: boolean; deleted: boolean };
  /** The call's promise has settled. */
  settled: boolean;
}

export type CardAction = 'continue' | 'approve' | 'reject' | 'interview';

export interface Press {
  n: number;
  kind: 'send' | 'card' | 'retry' | 'handOver' | 'stop' | 'reload' | 'toggle' | 'stage';
  user: User;
  /** What it hands over: a prompt's text, the package, a card's answer. */
  token: string;
  /** The shown place at the press. */
  workspaceId: string;
  threadId: string;
  /** The open book at the press (a hand-over's annotations are its). */
  book: string;
  /** A card's: the question (its trace) and what was pressed. */
  card?: { trace: string; action: CardAction; stage: boolean; count?: number };
  /** A card's: the presses of the same card still out when it was made. */
  outBefore?: Press[];
  /** A stage's 确认通过: what its advance answered and the thread it opened (where the answer goes). */
  advanced?: boolean;
  opened?: string;
  /** A retry's: the prompt it sends again. */
  retries?: string;
  /** A quick second click of this press, made before the page drew the first one's answer. */
  secondOf?: number;
  /** Requests before the press, and the deletions the page had heard of then. */
  requestsBefore: number;
  toldBefore: Set<string>;
  /** Sign-outs, toasts, streams, stops, mode and stage sets before the press. */
  turn: number;
  toastsBefore: number;
  streamsBefore: number;
  /** Streams started before the press and still going at it. */
  streamsGoing: number[];
  stopsBefore: number;
  modesBefore: number;
  stagesBefore: number;
  /** Calls to the engine before the press. */
  callsBefore: number;
  call?: EngineCall;
  /** How a press the engine did not send was told to the writer; or, when it was not, what went wrong. */
  excused?: string;
  vanished?: string;
}

export interface World {
  s: Scheduler;
  service: RaceService;
  mods: Mods;
  presses: Press[];
  calls: EngineCall[];
  /** Retries through the store: their press and place, whether their promise has settled, and whether their
   *  thread (or its book) was deleted while it was out. */
  retries: Array<{ press: Press | null; place: SendPlace; turn: number; settled: boolean; deletedWhileOut: boolean }>;
  /** Users whose account ended on this page, and the toast count when the next one signed in. */
  ended: Array<{ user: User; signedInAfter: number | null }>;
  /** The place the writer last opened, while nothing else moved them: the page must keep showing it. */
  intent: { workspaceId: string; threadId: string } | null;
  /** Cards drawn so far (their thread, question and kind), and what a card drawn for a new question held. */
  cardsDrawn: Set<string>;
  found: string[];
  /** The busy controls the page shows, each with the account turn it went busy in. */
  busy: Map<string, number>;
  /** The account turn the signed-in session began in; -1 while nobody is signed in. */
  session: number;
  /** The press being made, while its handler runs. */
  pressing: Press | null;
  /** Looks at the page between answers released inside an action (the test checks its invariants there). */
  look: () => void;
  navigate: NavigateFunction;
  /** The question card of the shown question, drawn as the chat panel draws it; remounted with its thread. */
  card: { view: RenderResult; key: string; kind: 'review' | 'interview' | ''; disabled: boolean };
  /** The composer's mode toggle, as the composer draws it. */
  toggle: RenderResult;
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
  // The toast rule over this run's account turn: the test's mock of it is made once and calls this one.
  const events = await import('../../core/accountEvents');
  seen.rule = { toasts: await vi.importActual<typeof import('../../core/toasts')>('../../core/toasts'), turn: events.accountTurn };
  const { MainPage } = await import('../MainPage');
  const { LoginPage } = await import('../LoginPage');
  const panel = await vi.importActual<typeof import('../../conversation/ChatPanel')>('../../conversation/ChatPanel');
  const cards = await import('../../conversation/QuestionCards');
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
    questionCard: cards.questionCard,
    questionIndexOf: panel.questionIndexOf,
    ModeToggle: (await import('../../conversation/ModeToggle')).ModeToggle,
    cardWaits: panel.cardWaits,
    shownPlace: (await import('../../engine/run')).shownPlace,
    stages: (await import('../../pipeline/useStageSessionStore')).useStageSessionStore,
    annotations: (await import('../../pipeline/useAnnotationStore')).useAnnotationStore,
    useAnnotationPanel: (await import('../../pipeline/useAnnotationPanel')).useAnnotationPanel,
    workspaces: (await import('../../core/useWorkspaceStore')).useWorkspaceStore,
    chat: (await import('../../engine/useChatStore')).useChatStore,
    traces: (await import('../../engine/useTraceStore')).useTraceStore,
    content: (await import('../../pipeline/useContentStore')).useContentStore,
    cache: await import('../../engine/messageCache'),
    events,
    workRail: (await import('../../pipeline/useWorkRailStore')).useWorkRailStore,
  };
}

/** The time the page's clock moves on each time it idles: a cache write's debounce passes in some thirty. */
const IDLE_MS = 50;

/** Lets the page run what it can without a service answer: its own awaits, store writes, timers come due. */
export async function idle() {
  seen.idles += 1;
  await act(() => advanceRaceClock(IDLE_MS));
  for (let i = 0; i < 4; i++) await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
}

/** Releases up to `count` answers, in the scheduler's order, letting the page run after each and `after` look. */
export async function release(s: Scheduler, count: number, after: () => void = () => undefined) {
  for (let i = 0; i < count; i++) {
    await idle();
    if (s.count() === 0) return;
    await takeIn(s);
    after();
  }
}

/** Lets the scheduler release one answer and the page take it in; a toast meanwhile is stamped with that answer. */
async function takeIn(s: Scheduler) {
  if (seen.service) seen.service.delivering = null;
  await act(() => s.waitOne());
  await idle();
  if (seen.service) seen.service.delivering = null;
}

/** Releases answers one by one, at most `max`, while the press made last is out or a run of the shown thread goes on. */
async function untilPressEnds(w: World, max: number) {
  const p = w.presses.at(-1);
  const out = () => !!p && (p.call ? !p.call.settled : !p.excused && !p.vanished && !p.advanced);
  for (let i = 0; i < max && w.s.count() > 0 && (out() || seen.panel?.loading); i++) await release(w.s, 1, w.look);
}

/** Releases every answer, including those the released ones lead to. */
export async function drain(s: Scheduler, after: () => void = () => undefined) {
  for (let guard = 0; guard < 500; guard++) {
    await idle();
    if (s.count() === 0) return;
    await takeIn(s);
    after();
  }
  throw new Error('answers kept coming');
}

const samePlace = (a: SendPlace, b: SendPlace) => a.workspaceId === b.workspaceId && a.threadId === b.threadId;
export { samePlace };

// Texts a toast may tell a dropped press with, by the press's kind.
const DROP_TEXTS = {
  send: ['对话已删除，本次生成已停止。', '对话记录读取失败，请重试后发送。', '请先选择或创建一个工作目录。'],
  handOver: ['标注任务未能发出，任务包已放入输入框，可在原对话中发送。', '标注任务未能发出：原对话已删除，任务包已放入输入框。'],
  card: ['对话已删除，本次生成已停止。', '对话记录读取失败，请重试后发送。', '已离开新阶段的对话，「确认通过」未发出。'],
};

/**
 * A deletion took the press's thread after it was made: its own thread or book heard deleted since the press, or
 * a deletion asked for since (a thread being made that the press joined). One made before cannot have.
 */
export function deletedSince(w: World, p: Press): boolean {
  return (
    w.service.requests.slice(p.requestsBefore).some((r) => r.method === 'DELETE') ||
    [p.threadId, p.workspaceId, p.opened ?? ''].some((id) => !!id && w.service.toldDeleted.has(id) && !p.toldBefore.has(id))
  );
}

/** The toast (shown since `since`, told of no other press) that tells of this press's drop, if one does. */
function tellingToast(w: World, p: Press, since: number): Toast | undefined {
  const fits = (t: Toast) => {
    if (p.kind === 'card') {
      // "问题已由刚发出的消息回答…": only a prompt sent in the card's thread after the press answers its question.
      if (t.text.startsWith('问题已由刚发出的消息回答') && !w.calls.slice(p.callsBefore).some((c) => c.kind === 'submit' && c.prepared?.sent && c.place.workspaceId === p.workspaceId && c.place.threadId === p.threadId)) return false;
      // "已离开原对话，「<what was pressed>」未发出…": the quoted label is this press's.
      const label = /「(.+?)」未发出/.exec(t.text)?.[1];
      if (label && !t.text.startsWith('已离开新阶段')) return p.token.includes(label) || label.includes(p.token);
      if (t.text === DROP_TEXTS.card[2]) return p.card?.stage === true && p.card.action === 'approve';
      return DROP_TEXTS.card.includes(t.text);
    }
    if (p.kind === 'handOver') return DROP_TEXTS.handOver.includes(t.text) || DROP_TEXTS.send.includes(t.text);
    return DROP_TEXTS.send.includes(t.text);
  };
  const deletion = (t: Toast) => t.text === DROP_TEXTS.send[0] || t.text === DROP_TEXTS.handOver[1];
  const open = seen.toasts.slice(since).filter((t) => t.tells === undefined && fits(t) && (!deletion(t) || deletedSince(w, p)));
  // A toast naming what this press sent tells it before a general one, which may be another press's.
  return open.find((t) => /「(.+?)」未发出/.test(t.text)) ?? open[0];
}

/** Judges a press the engine did not send: the account ended, its text is back in the composer, or a toast said so. */
function judgeDrop(w: World, p: Press, since: number) {
  if (p.excused || p.vanished) return;
  if (w.ended.length > p.turn) return void (p.excused = 'its account ended');
  if ((p.kind === 'send' || p.kind === 'handOver') && p.token && w.mods.chat.getState().prompt.includes(p.token)) return void (p.excused = 'back in the composer');
  // The same text pressed again while its first press was prepared, or sent later from the composer it came back
  // to (with whatever else was there): it went out with that press.
  const twin = w.presses.find((x) => x !== p && x.kind === p.kind && !!p.token && x.token.includes(p.token) && x.call?.prepared?.sent);
  if (p.kind === 'send' && twin) return void (p.excused = `its text went out with press ${twin.n}`);
  const toast = tellingToast(w, p, since);
  if (toast) {
    toast.tells = p.n;
    p.excused = `toast: ${toast.text}`;
    return;
  }
  p.vanished = `dropped by the engine (${JSON.stringify(p.call?.prepared ?? null)}) and nothing said`;
}

/** Links a call to the engine to the press that made it (a send's at once; a package's or answer's by its text). */
function pressOf(w: World, call: EngineCall): Press | undefined {
  if (w.pressing && !w.pressing.call && (w.pressing.kind === 'send' || w.pressing.kind === 'card')) return w.pressing;
  const open = w.presses.filter((p) => !p.call && !p.excused && !p.vanished);
  if (call.kind === 'submit') {
    const byToken = open.find((p) => p.kind === 'handOver' && p.token === call.text);
    if (byToken) return byToken;
    // The package names the book whose annotations it carries. One hand-over is out at a time, so it is the
    // newest press's: an earlier one of the same book whose package failed is told by its own toast.
    const handOver = open.findLast((p) => p.kind === 'handOver' && !p.token && call.text.includes(`${p.book} `));
    if (handOver) handOver.token = call.text;
    return handOver;
  }
  return open.find((p) => p.kind === 'card' && p.token === call.text);
}

/** Watches the engine's entry points: which press handed what over, and what the engine said of it. */
function instrument(w: World) {
  const chat = w.mods.chat;
  const { submit, resume, retry } = chat.getState();
  const track = (kind: EngineCall['kind'], text: string, place: SendPlace, original?: (sent: boolean, deleted?: boolean) => void) => {
    const call: EngineCall = { kind, text, place, turn: w.ended.length, since: seen.toasts.length, settled: false };
    w.calls.push(call);
    const p = pressOf(w, call);
    if (p) p.call = call;
    const prepared = (sent: boolean, deleted?: boolean) => {
      call.prepared = { sent, deleted: deleted === true };
      original?.(sent, deleted);
      // Toasts shown before the press are not its.
      if (!sent && p) judgeDrop(w, p, p.toastsBefore);
    };
    return { call, prepared };
  };
  chat.setState({
    submit: (prompt, options) => {
      const { call, prepared } = track('submit', prompt, options?.place ?? w.mods.shownPlace(chat.getState), options?.onPrepared);
      return submit(prompt, { ...options, onPrepared: prepared }).finally(() => void (call.settled = true));
    },
    resume: (answer, onPrepared) => {
      const { call, prepared } = track('resume', answer, w.mods.shownPlace(chat.getState), onPrepared);
      return resume(answer, prepared).finally(() => void (call.settled = true));
    },
    retry: () => {
      const press = w.pressing?.kind === 'retry' ? w.pressing : null;
      const entry = { press, place: w.mods.shownPlace(chat.getState), turn: w.ended.length, settled: false, deletedWhileOut: false };
      w.retries.push(entry);
      return retry().finally(() => void (entry.settled = true));
    },
  });
}

export async function startWorld(s: Scheduler, outcomes: Outcome[], faults: number[]): Promise<World> {
  installRaceClock();
  const service = installRaceService(s, outcomes, faults);
  seen.service = service;
  const mods = await loadMods();
  const view = render(<mods.App />);
  const card: World['card'] = { view: render(<></>), key: '', kind: '', disabled: false };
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
  const toggle = render(<mods.ModeToggle />);
  const w: World = {
    s,
    service,
    mods,
    presses: [],
    calls: [],
    retries: [],
    ended: [],
    intent: null,
    cardsDrawn: new Set(),
    found: [],
    busy: new Map(),
    session: 0,
    pressing: null,
    look: () => syncCard(w),
    navigate: null as unknown as NavigateFunction,
    card,
    drawer,
    toggle,
    unmount: () => {
      toggle.unmount();
      drawerView.unmount();
      card.view.unmount();
      view.unmount();
      mods.cache.resetMessagePersistenceForTests();
      service.uninstall();
      uninstallRaceClock();
    },
  };
  instrument(w);
  service.turn = () => w.ended.length;
  seen.turn = () => w.ended.length;
  // A retry out when the page hears its thread (or book) deleted: it sends nothing there, or says why.
  service.onTold = (id) => {
    for (const r of w.retries) if (!r.settled && (r.place.threadId === id || service.bookOf(r.place.threadId) === id)) r.deletedWhileOut = true;
  };
  await drain(s);
  w.navigate = router.navigate!;
  return w;
}

/** Draws the shown question's card, as the chat panel would, or none. */
export function syncCard(w: World) {
  const panel = seen.panel;
  const at = panel && onMain(w) ? w.mods.questionIndexOf(panel.messages, !!panel.characterRepair) : -1;
  const message = at >= 0 ? panel!.messages[at] : undefined;
  const asked = message?.awaitingInput;
  const kind = asked?.kind === 'review' ? 'review' : asked && Array.isArray(asked.options) && asked.options.length > 0 ? 'interview' : '';
  const key = kind ? `${panel!.activeThreadId}:${message!.traceId}:${kind}` : '';
  // As the panel: a run of the shown thread, a send being prepared there or a stage change under way disables it.
  const disabled = !!panel?.loading || !!panel?.sending || w.mods.stages.getState().transitioning;
  // The card the panel draws for the question, by the panel's own choice of card and its props.
  act(() => w.card.view.rerender(<Fragment key={key}>{kind ? w.mods.questionCard(message!, panel!.onResumeSubmit, disabled) : null}</Fragment>));
  Object.assign(w.card, { key, kind, disabled });
  // A card drawn for a question never drawn before starts empty: nothing chosen, opened or typed, the chapter
  // count the book's own.
  const question = key && `${key}:${asked?.question ?? asked?.review_id ?? ''}`;
  if (question && !w.cardsDrawn.has(question)) {
    w.cardsDrawn.add(question);
    const held = heldInCard(w);
    if (held) w.found.push(`the card of the new question ${key} starts with ${held}`);
  }
  w.toggle.rerender(<w.mods.ModeToggle />);
}

/** What the card drawn holds beyond a fresh card: a choice made, a part opened, a text typed, another count. */
function heldInCard(w: World): string {
  const root = w.card.view.container;
  const held: string[] = [];
  for (const b of root.querySelectorAll('button[aria-pressed="true"]')) held.push(`${b.textContent} chosen`);
  for (const b of root.querySelectorAll('button[aria-expanded="true"]')) held.push(`${b.textContent} open`);
  for (const box of root.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>('textarea, input:not([type="number"])')) if (box.value) held.push(`"${box.value}" typed`);
  const count = root.querySelector<HTMLInputElement>('input[type="number"]');
  const batch = String(w.mods.stages.getState().batchSize);
  if (count && count.value !== batch) held.push(`the chapter count ${count.value} (the book's is ${batch})`);
  return held.join(', ');
}

/** Each store's name: the world's own name for it, else the fields it starts with. */
function storeName(w: World, api: MadeStore['api']): string {
  const named = Object.entries(w.mods).find(([, mod]) => mod === api);
  return named ? named[0] : `the store of ${Object.keys(api.getState()).slice(0, 3).join(', ')}`;
}

// Store fields that outlive the account, as their stores declare: the page's theme once read; epochs that only
// grow, so an answer asked before a change is told from one asked after it; the rail's poll status, which the main
// page clears before each book's load, before it is drawn.
const OUTLIVES_ACCOUNT = new Set(['workspaces.themeReady', 'workspaces.theme', 'content.pipelineEpoch', 'workRail.pollError']);
// Held by a run of the ended account until it settles: the threads with runs, the stream it was reading.
const UNTIL_RUNS_SETTLE = new Set(['chat.runThreadIds', 'chat.streamReader']);

/**
 * What the page's stores hold beyond what a new account finds: each field (functions aside) that differs from
 * the store as it was made. Every store the page makes counts, so a store added later is covered too.
 */
export function beyondFresh(w: World): string[] {
  const found: string[] = [];
  // A run of the ended account is ended at once, and settles once its request or stream answers.
  const now = w.ended.length;
  const settling = w.service.requests.some((r) => r.turn < now && !r.answered) || w.service.open().some((c) => c.turn < now);
  for (const { api, initial } of seen.stores) {
    const state = api.getState() as Record<string, unknown>;
    const name = storeName(w, api);
    for (const [key, value] of Object.entries(initial)) {
      if (typeof value === 'function' || OUTLIVES_ACCOUNT.has(`${name}.${key}`) || (settling && UNTIL_RUNS_SETTLE.has(`${name}.${key}`))) continue;
      if (JSON.stringify(state[key]) === JSON.stringify(value)) continue;
      found.push(`${name}.${key} is ${JSON.stringify(state[key])?.slice(0, 160)} (made ${JSON.stringify(value)?.slice(0, 60)})`);
    }
  }
  return found;
}

/** The page's busy controls, by name: a registry the account checks read, each on or off as the page shows it. */
export function busyControls(w: World): Record<string, boolean> {
  const chat = w.mods.chat.getState();
  const ws = w.mods.workspaces.getState();
  return {
    sending: chat.sending,
    // A run shows where the panel draws it: the page's own count of runs may outlive a sign-out until the run's
    // request answers, and a same user's run that goes on at the service is shown again once signed in.
    'the shown thread running': onMain(w) && !!seen.panel?.loading,
    deleting: !!ws.deleting,
    deletingWorkspace: !!ws.deletingWorkspace,
    transitioning: w.mods.stages.getState().transitioning,
    'the hand-over dispatching': w.drawer.current?.dispatching === true,
    'the card locked': cardLocked(w),
  };
}

/** Notes the account turn each busy control went busy in (kept while it stays busy). */
export function noteBusy(w: World) {
  if (!signedIn(w)) w.session = -1;
  else if (w.session < 0) w.session = w.ended.length;
  for (const [name, on] of Object.entries(busyControls(w))) {
    if (!on) w.busy.delete(name);
    else if (!w.busy.has(name)) w.busy.set(name, w.ended.length);
  }
}

/** The card drawn is locked although nothing disables it: a press of it is still held. */
export function cardLocked(w: World): boolean {
  if (!w.card.kind || w.card.disabled) return false;
  const buttons = within(w.card.view.container).queryAllByRole('button') as HTMLButtonElement[];
  // The review's 打回修改 and the interview's options are disabled only by a lock.
  const probe = w.card.kind === 'review' ? buttons.find((b) => b.textContent === '打回修改') : buttons[0];
  return !!probe?.disabled;
}

// The writer's actions, each as the page's control makes it. An action the page does not offer now does nothing.
const ws = (w: World) => w.mods.workspaces.getState();
const chat = (w: World) => w.mods.chat.getState();
const signedIn = (w: World) => (ws(w).authUser?.username ?? null) as User | null;
const onMain = (w: World) => seen.panel !== null && signedIn(w) !== null && screen.queryByRole('complementary', { name: '作品侧栏' }) !== null;

function press(w: World, kind: Press['kind'], token: string): Press {
  const place = w.mods.shownPlace(w.mods.chat.getState);
  w.service.delivering = null;
  const p: Press = {
    n: w.presses.length + 1,
    kind,
    user: signedIn(w)!,
    token,
    workspaceId: place.workspaceId,
    threadId: place.threadId,
    book: ws(w).activeWorkspaceId,
    turn: w.ended.length,
    toastsBefore: seen.toasts.length,
    streamsBefore: w.service.streams.length,
    streamsGoing: w.service.streams.flatMap((c, i) => (c.ended ? [] : [i])),
    stopsBefore: w.service.stops.length,
    modesBefore: w.service.modeChanges.length,
    stagesBefore: w.service.stageSets.length,
    callsBefore: w.calls.length,
    requestsBefore: w.service.requests.length,
    toldBefore: new Set(w.service.toldDeleted),
  };
  w.presses.push(p);
  return p;
}

/** Runs the press's handler with the press known as the one being made. */
async function pressing(w: World, p: Press, run: () => unknown) {
  w.pressing = p;
  try {
    await act(async () => void (await run()));
  } finally {
    w.pressing = null;
  }
}

/** The handlers React holds for a drawn element: a click that lands before the next drawing runs these. */
function drawnHandlers(element: Element): { onClick?: (event: unknown) => unknown } {
  const key = Object.keys(element).find((k) => k.startsWith('__reactProps$'));
  return key ? ((element as unknown as Record<string, { onClick?: (event: unknown) => unknown }>)[key] ?? {}) : {};
}
const CLICK = { preventDefault() {}, stopPropagation() {} };

/**
 * Clicks a card's button; with `again`, clicks it a second time through the handler the drawing of the first
 * click's moment holds (a quick double click lands before the page draws the card locked): the page decides.
 */
async function clickCard(w: World, p: Press, button: HTMLElement, again: boolean) {
  const stale = again ? drawnHandlers(button).onClick : undefined;
  await pressing(w, p, () => fireEvent.click(button));
  if (!stale) return;
  const second = cardPress(w, p.token, p.card!);
  second.secondOf = p.n;
  await pressing(w, second, () => stale(CLICK));
  // Refused before the engine while the first is out, as the card's hold says: the first one answers.
  if (!second.call) second.excused ??= `a second click while press ${p.n} was out`;
}

/** The composer is not drawn: the stage history is shown in its place. */
const composerHidden = (w: World) => w.mods.stages.getState().historyView && !seen.panel?.characterRepair;

/** What the composer lets the writer do now: a card waiting, a stage change or a send being prepared stop it. */
function composerFree(w: World) {
  const panel = seen.panel!;
  const waiting = w.mods.cardWaits(panel.messages[w.mods.questionIndexOf(panel.messages, !!panel.characterRepair)]);
  return !waiting && !w.mods.stages.getState().transitioning && !panel.sending && !w.mods.stages.getState().historyView && !panel.historyFailed;
}

/** Notes the presses of the card that are still out as this one is made. */
function cardPress(w: World, token: string, card: NonNullable<Press['card']>): Press {
  const out = w.presses.filter((q) => q.card?.trace === card.trace && (q.call ? !q.call.settled : !q.excused && !q.vanished && q.advanced === undefined));
  const p = press(w, 'card', token);
  p.card = card;
  p.outBefore = out;
  return p;
}

async function pressCard(w: World, pick: number) {
  if (!onMain(w) || !w.card.key) return;
  const box = within(w.card.view.container);
  const trace = w.card.key.split(':')[1];
  const n = w.presses.length + 1;
  if (w.card.kind === 'interview') {
    // The custom answer, typed: it names the press.
    const custom = box.getByRole('button', { name: /自定义/ }) as HTMLButtonElement;
    if (custom.disabled) return;
    const text = `${signedIn(w)}#${n} 自定义`;
    if (custom.getAttribute('aria-expanded') !== 'true') await act(() => fireEvent.click(custom));
    fireEvent.change(box.getByRole('textbox'), { target: { value: text } });
    const submit = box.getByRole('button', { name: '提交' }) as HTMLButtonElement;
    if (submit.disabled) return;
    const p = cardPress(w, text, { trace, action: 'interview', stage: false });
    return clickCard(w, p, submit, (pick >> 4) % 4 === 2);
  }
  const reject = box.getByRole('button', { name: '打回修改' }) as HTMLButtonElement;
  if (reject.disabled) return;
  const primary = box.getAllByRole('button')[0] as HTMLButtonElement;
  const batch = primary.textContent?.startsWith('继续写') === true;
  // 打回 with a typed reason, now and then.
  if (pick % 3 === 2) {
    if (reject.getAttribute('aria-expanded') !== 'true') await act(() => fireEvent.click(reject));
    const reason = `${signedIn(w)}#${n} 改`;
    fireEvent.change(box.getByRole('textbox'), { target: { value: reason } });
    const p = cardPress(w, `打回：${reason}`, { trace, action: 'reject', stage: false });
    return clickCard(w, p, box.getByRole('button', { name: '提交打回' }), (pick >> 4) % 4 === 2);
  }
  if (batch) {
    // The chapter count names the press.
    fireEvent.change(box.getByRole('spinbutton', { name: '章数' }), { target: { value: String(n) } });
    const p = cardPress(w, `继续写 ${n} 章`, { trace, action: 'continue', stage: false, count: n });
    return clickCard(w, p, box.getAllByRole('button')[0], (pick >> 4) % 4 === 2);
  }
  const stage = seen.panel!.messages.some((m) => m.traceId === trace && m.awaitingInput?.review_kind === 'stage');
  const p = cardPress(w, '确认通过', { trace, action: 'approve', stage });
  // A stage's 确认通过 opens the next stage's thread.
  if (stage) w.intent = null;
  if (!stage) return clickCard(w, p, primary, (pick >> 4) % 4 === 2);
  // The card takes the advance from the store as it is pressed; this press's answer is noted on it, and the
  // thread it opened (where its 确认通过 goes).
  const stages = w.mods.stages;
  const advance = stages.getState().confirmStageReviewAdvance;
  stages.setState({
    confirmStageReviewAdvance: (...args) =>
      advance(...args).then((ok) => {
        p.advanced = ok;
        if (ok) p.opened = ws(w).activeThreadId;
        return ok;
      }),
  });
  try {
    await pressing(w, p, () => fireEvent.click(primary));
  } finally {
    stages.setState({ confirmStageReviewAdvance: advance });
  }
}

async function pressSend(w: World, pick = 0) {
  if (!onMain(w) || !composerFree(w)) return;
  let text = chat(w).prompt;
  if (!text.trim()) {
    text = `${signedIn(w)}#${w.presses.length + 1} 写一段`;
    await act(() => seen.panel!.onPromptChange(text));
  }
  // A send in a list of no thread makes its thread, and the page shows it.
  if (!ws(w).activeThreadId) w.intent = null;
  const p = press(w, 'send', text);
  await pressing(w, p, () => seen.panel!.onSubmit({ preventDefault() {} } as never));
  // Refused before the engine: the text stays in the composer.
  if (!p.call && chat(w).prompt.includes(text)) p.excused = 'not sent: still in the composer';
  // A quick second click lands before the composer is drawn busy: the page's handler decides.
  if ((pick >> 4) % 4 !== 2) return;
  const second = press(w, 'send', chat(w).prompt);
  second.secondOf = p.n;
  await pressing(w, second, () => seen.panel!.onSubmit({ preventDefault() {} } as never));
  if (!second.call) second.excused = second.token.trim() ? 'not sent: still in the composer' : 'an empty composer';
}

async function pressRetry(w: World, pick = 0) {
  if (!onMain(w)) return;
  const { messages, stageFlows, sending } = seen.panel!;
  const drawn = (i: number) => i === messages.length - 1 || (stageFlows?.[i] ?? null) !== null;
  const offered = messages.some((m, i) => m.role === 'assistant' && drawn(i) && ['failed', 'stopped'].includes(executionPhaseOf(m)));
  const { transitioning, historyView } = w.mods.stages.getState();
  if (!offered || sending || seen.panel!.historyFailed || transitioning || historyView) return;
  const p = press(w, 'retry', '');
  p.retries = messages.findLast((m) => m.role === 'user')?.content ?? '';
  await pressing(w, p, () => seen.panel!.onRetry());
  // A quick second click of 再试一次, before the reply is drawn again.
  if ((pick >> 4) % 4 !== 2) return;
  const second = press(w, 'retry', '');
  Object.assign(second, { retries: p.retries, secondOf: p.n });
  await pressing(w, second, () => seen.panel!.onRetry());
}

async function openThread(w: World, pick: number) {
  if (!onMain(w)) return false;
  const { threads, activeThreadId, activeWorkspaceId } = ws(w);
  const list = threads.filter((t) => t.thread_id !== activeThreadId && t.workspace_id === activeWorkspaceId);
  if (list.length === 0) return false;
  await switchTo(w, list[pick % list.length].thread_id);
  // The panel draws the opened thread's card (or none) at once.
  w.look();
  return true;
}

/**
 * Opens a thread of the open book: the writer's choice, which only the writer changes from now on. The page opens
 * a thread by a stage change, which it refuses while another is under way: one under way may still move the writer.
 */
async function switchTo(w: World, threadId: string) {
  const free = !w.mods.stages.getState().transitioning;
  await act(() => chat(w).switchThread(threadId));
  w.intent = free ? { workspaceId: ws(w).activeWorkspaceId, threadId } : null;
}

async function openBook(w: World, workspaceId: string) {
  const book = ws(w).workspaces.find((b) => b.workspace_id === workspaceId);
  if (!onMain(w) || !book || workspaceId === ws(w).activeWorkspaceId) return false;
  w.intent = null;
  await act(() => fireEvent.click(screen.getByTitle(book.title)));
  w.look();
  return true;
}

async function deleteBook(w: World, workspaceId: string) {
  const book = ws(w).workspaces.find((b) => b.workspace_id === workspaceId);
  if (!onMain(w) || ws(w).deletingWorkspace || !book) return;
  w.intent = null;
  await act(() => fireEvent.click(screen.getByRole('button', { name: `删除 ${book.title}` })));
  await act(() => fireEvent.click(screen.getByRole('button', { name: '删除工作目录' })));
}

/**
 * Leaves for another thread (even pick) or book, lets `first` answers come, comes back to the book, lets `second`
 * come, and opens the thread left again when the open book lists it. False when there was nowhere to go or no way back.
 */
async function away(w: World, pick: number, first: number, second: number) {
  const { activeWorkspaceId: book, activeThreadId: thread } = ws(w);
  const other = ws(w).workspaces.find((b) => b.workspace_id !== book);
  const left = pick % 2 === 0 ? await openThread(w, pick >> 1) : !!other && (await openBook(w, other.workspace_id));
  if (!left) return false;
  await release(w.s, first, w.look);
  if (ws(w).activeWorkspaceId !== book && !(await openBook(w, book))) return false;
  await release(w.s, second, w.look);
  // Only a thread of the open book is offered: the one left may be another book's, shown while this book loaded.
  const { threads, activeThreadId, activeWorkspaceId } = ws(w);
  if (thread && activeThreadId !== thread && threads.some((t) => t.thread_id === thread && t.workspace_id === activeWorkspaceId)) {
    await switchTo(w, thread);
  }
  w.look();
  return true;
}

export const actions = {
  /** Types a new prompt when the composer is empty, then presses send, where the composer lets it. */
  send: (w: World, pick: number) => pressSend(w, pick),
  /** On the shown card: 继续写 N 章, 确认通过 (a stage's or another review's), 打回 with a reason, an interview answer. */
  card: (w: World, pick: number) => pressCard(w, pick),
  /** The annotation drawer's 交给陪练: the service makes the package, the page sends it in the shown thread. */
  handOver: async (w: World) => {
    const drawer = w.drawer.current;
    // The drawer offers it while not dispatching and with pending marks.
    const pending = w.mods.annotations.getState().annotations.some((a) => a.status === 'pending');
    if (!onMain(w) || !drawer || drawer.dispatching || !pending || !ws(w).activeWorkspaceId) return;
    // The package goes to the book's thread, which a book whose list has not answered makes.
    w.intent = null;
    press(w, 'handOver', '');
    await act(() => drawer.onDispatch());
  },
  /** A stage of the open book's stage bar; the page refuses it silently while a stage change or a run goes on. */
  jumpStage: async (w: World, pick: number) => {
    // The bar is drawn with the open book's stages.
    const pipeline = w.mods.content.getState().outlinePipeline;
    if (!onMain(w) || !ws(w).activeWorkspaceId || pipeline?.kind !== 'five' || w.mods.stages.getState().transitioning || chat(w).loading) return;
    w.intent = null;
    const stage = ['theme', 'outline', 'text'][pick % 3];
    const bound = w.mods.stages.getState().threadStageMeta[ws(w).activeThreadId]?.stage;
    const p = press(w, 'stage', stage);
    // The bar refuses nothing; a jump to the stage the writer is in does nothing, by design.
    if (pipeline.phase === stage && (bound ?? stage) === stage) p.excused = 'already in that stage';
    await pressing(w, p, () => void w.mods.stages.getState().jumpToStage(stage));
  },
  /** 再试一次 on the shown thread's failed or stopped reply, where the panel draws it and lets it be pressed. */
  retry: (w: World, pick: number) => pressRetry(w, pick),
  /** 停止, where the composer offers it: a run of the shown thread goes on. */
  stop: async (w: World) => {
    if (!onMain(w) || !seen.panel!.loading) return;
    const p = press(w, 'stop', '');
    await pressing(w, p, () => seen.panel!.onStop());
  },
  /** 重试 on a history that failed to load. */
  reload: async (w: World) => {
    if (!onMain(w) || !seen.panel!.historyFailed) return;
    const p = press(w, 'reload', '');
    await pressing(w, p, () => seen.panel!.onReloadHistory?.());
  },
  /** Shows another thread of the open book, as a stage change does; another book's threads are never offered. */
  openThread: async (w: World, pick: number) => void (await openThread(w, pick)),
  openBook: async (w: World, pick: number) => {
    if (!onMain(w)) return;
    const list = ws(w).workspaces.filter((b) => b.workspace_id !== ws(w).activeWorkspaceId);
    if (list.length > 0) await openBook(w, list[pick % list.length].workspace_id);
  },
  /**
   * Leaves for another thread or book, lets some answers come, comes back (the thread too, when its book lists it)
   * and presses again: send, the card, 再试一次 or 停止.
   */
  leaveAndReturn: async (w: World, pick: number) => {
    if (!(await away(w, pick, (pick >> 1) % 3, (pick >> 2) % 3))) return;
    // Mostly the press made last, again.
    const last = w.presses.at(-1)?.kind;
    const kinds = { send: pressSend, card: pressCard, retry: pressRetry, stop: actions.stop } as Record<string, (w: World, pick: number) => Promise<void>>;
    const again = last && kinds[last] && (pick >> 3) % 4 !== 0 ? kinds[last] : [pressSend, pressCard, pressRetry, actions.stop][(pick >> 3) % 4];
    await again(w, pick);
  },
  /**
   * The card, send or 再试一次, then at once away and back with few answers let in, and the same press again while
   * the first is still out: its budget or run-state check, a thread being made, a history load reopened from memory.
   */
  pressAwayPressAgain: async (w: World, pick: number) => {
    const again = [pressCard, pressCard, pressSend, pressRetry][pick % 4];
    await again(w, pick);
    await release(w.s, (pick >> 2) % 2, w.look);
    if (!(await away(w, pick >> 3, 0, (pick >> 4) % 2))) return;
    await again(w, pick);
  },
  /** Opens another book (it may have no thread yet), sends, goes away and back, and sends again. */
  sendInOtherBookAgain: async (w: World, pick: number) => {
    if (!onMain(w)) return;
    const other = ws(w).workspaces.filter((b) => b.workspace_id !== ws(w).activeWorkspaceId)[pick % 2];
    if (!other || !(await openBook(w, other.workspace_id))) return;
    await release(w.s, 1 + ((pick >> 1) % 2), w.look);
    await pressSend(w);
    if (pick & 4) await away(w, 1, 0, (pick >> 3) % 2);
    else await release(w.s, (pick >> 3) % 2, w.look);
    await pressSend(w);
  },
  /** Answers the card, lets its run end (often failed), presses 再试一次 and deletes the thread while the retry asks. */
  cardRetryAndDelete: async (w: World, pick: number) => {
    // A thread that shows no card: another of the book, with its history in.
    if (!w.card.key && (await openThread(w, pick >> 3))) await release(w.s, 4, w.look);
    await pressCard(w, pick);
    await untilPressEnds(w, 24);
    await pressRetry(w);
    await release(w.s, (pick >> 2) % 2, w.look);
    await actions.deleteThread(w);
  },
  /**
   * In a list of no thread (a book not written in yet, or the shown thread deleted), sends and sends again while
   * the first send's thread is being made.
   */
  sendTwiceWithoutThread: async (w: World, pick: number) => {
    if (!onMain(w)) return;
    const bare = ws(w).workspaces.find((b) => b.workspace_id !== ws(w).activeWorkspaceId && !w.service.booksWithThreads().has(b.workspace_id));
    if (bare && pick % 2 === 0) {
      if (!(await openBook(w, bare.workspace_id))) return;
      await release(w.s, 2 + ((pick >> 1) % 2), w.look);
    } else if (ws(w).activeThreadId) {
      await actions.deleteThread(w);
      await release(w.s, 1 + ((pick >> 1) % 2), w.look);
    }
    await pressSend(w);
    await release(w.s, 1 + ((pick >> 2) % 2), w.look);
    await pressSend(w);
  },
  /**
   * The card, send or 交给陪练, then away at once while it is out, and back once the engine has taken or dropped it
   * (or a few answers later), and the same press again.
   */
  leaveWhileOut: async (w: World, pick: number) => {
    const again = [pressCard, pressCard, pressSend, actions.handOver][pick % 4];
    await again(w, pick);
    const p = w.presses.at(-1);
    const { activeWorkspaceId: book, activeThreadId: thread } = ws(w);
    const other = ws(w).workspaces.find((b) => b.workspace_id !== book);
    const left = (pick >> 2) % 3 !== 0 ? await openThread(w, pick >> 4) : !!other && (await openBook(w, other.workspace_id));
    if (!left) return;
    for (let i = 0; i < 6 && w.s.count() > 0 && p && !p.call?.prepared && !p.excused && !p.vanished; i++) await release(w.s, 1, w.look);
    if (ws(w).activeWorkspaceId !== book && !(await openBook(w, book))) return;
    await release(w.s, (pick >> 5) % 2, w.look);
    const { threads, activeThreadId, activeWorkspaceId } = ws(w);
    if (thread && activeThreadId !== thread && threads.some((t) => t.thread_id === thread && t.workspace_id === activeWorkspaceId)) {
      await switchTo(w, thread);
      await release(w.s, 2, w.look);
    }
    await again(w, pick);
  },
  /** Sends, lets some answers come, and sends again (in a book without a thread, the second joins the first's). */
  sendTwice: async (w: World, pick: number) => {
    await pressSend(w);
    await release(w.s, pick % 3, w.look);
    await pressSend(w);
  },
  /** Opens another book and, before or just after its thread list answers, deletes it or the book left. */
  deleteWhileOpening: async (w: World, pick: number) => {
    if (!onMain(w)) return;
    const left = ws(w).activeWorkspaceId;
    const other = ws(w).workspaces.filter((b) => b.workspace_id !== left)[pick % 2];
    if (!other || !(await openBook(w, other.workspace_id))) return;
    await release(w.s, (pick >> 1) % 2, w.look);
    await deleteBook(w, (pick >> 2) % 2 === 0 ? left : other.workspace_id);
  },
  /** Opens another book and presses before or just after its thread list answers: the card, send or 交给陪练. */
  pressWhileOpening: async (w: World, pick: number) => {
    if (!onMain(w)) return;
    const other = ws(w).workspaces.filter((b) => b.workspace_id !== ws(w).activeWorkspaceId)[pick % 2];
    if (!other || !(await openBook(w, other.workspace_id))) return;
    await release(w.s, (pick >> 1) % 2, w.look);
    await [pressCard, pressSend, actions.handOver][(pick >> 2) % 3](w, pick);
  },
  /** Presses (the card, send, 再试一次 or 交给陪练), lets an answer or two come, then leaves and comes back. */
  pressAndLeave: async (w: World, pick: number) => {
    await [pressCard, pressSend, pressRetry, actions.handOver][pick % 4](w, pick);
    await release(w.s, (pick >> 2) % 3, w.look);
    await actions.leaveAndReturn(w, pick >> 1);
  },
  /** 再试一次, then the thread deleted before or just after the retry is placed. */
  retryAndDelete: async (w: World, pick: number) => {
    await pressRetry(w);
    await release(w.s, pick % 2, w.look);
    await actions.deleteThread(w);
  },
  /** Signs out, lets some answers come, and signs in as the other user. */
  switchAccount: async (w: World, pick: number) => {
    await actions.signOut(w);
    await release(w.s, pick % 3, w.look);
    await actions.signIn(w);
  },
  /** Signs out with whatever is out still out, and signs in again as the same user before or as it answers. */
  signOutAndBack: async (w: World, pick: number) => {
    await actions.signOut(w);
    await release(w.s, pick % 3, w.look);
    await actions.signInSame(w);
  },
  deleteThread: async (w: World) => {
    if (!onMain(w) || !ws(w).activeThreadId) return;
    w.intent = null;
    await act(() => seen.panel!.onDeleteThread(ws(w).activeThreadId));
  },
  /** The composer's mode toggle of the stage shown, where the composer offers it. */
  toggleMode: async (w: World) => {
    const button = within(w.toggle.container).queryByRole('button') as HTMLButtonElement | null;
    if (!onMain(w) || !button || button.disabled || composerHidden(w)) return;
    press(w, 'toggle', button.textContent ?? '');
    await act(() => fireEvent.click(button));
  },
  /**
   * In a list of no thread, sends; away to another book and back at once, so the book's list, read again, may name
   * the thread before its creation answers; the writer opens it (when it is not shown already), deletes it, and
   * once the deletion answered sends again in the list of no thread: a send after that deletion is its own.
   */
  threadInMaking: async (w: World, pick: number) => {
    if (!onMain(w)) return;
    const bare = ws(w).workspaces.find((b) => b.workspace_id !== ws(w).activeWorkspaceId && !w.service.booksWithThreads().has(b.workspace_id));
    if (bare && pick % 2 === 0) {
      if (!(await openBook(w, bare.workspace_id))) return;
      await release(w.s, 2 + ((pick >> 1) % 2), w.look);
    } else if (ws(w).activeThreadId) {
      await actions.deleteThread(w);
      await release(w.s, 1 + ((pick >> 1) % 2), w.look);
    }
    if (ws(w).activeThreadId) return;
    const book = ws(w).activeWorkspaceId;
    const before = new Set(ws(w).threads.map((t) => t.thread_id));
    const asked = w.service.requests.length;
    // Mostly the creation is slow: it answers only after the writer's steps below.
    const releaseCreation = (pick >> 5) % 4 !== 0 ? w.service.holdNext('POST', '/api/threads') : () => undefined;
    try {
      await pressSend(w);
      // Until the service has the thread (its creation's answer still to come).
      const making = () => w.service.requests.slice(asked).some((r) => r.method === 'POST' && r.path === '/api/threads');
      for (let i = 0; i < 12 && w.s.count() > 0 && !making(); i++) await release(w.s, 1, w.look);
      const other = ws(w).workspaces.find((b) => b.workspace_id !== book);
      if ((pick >> 2) % 4 !== 0 && other && (await openBook(w, other.workspace_id))) await openBook(w, book);
      const listed = () => ws(w).activeWorkspaceId === book && ws(w).threads.find((t) => t.workspace_id === book && !before.has(t.thread_id));
      for (let i = 0; i < 24 && w.s.count() > 0 && !listed(); i++) await release(w.s, 1, w.look);
      const made = listed();
      if (!made) return;
      if (ws(w).activeThreadId !== made.thread_id) await switchTo(w, made.thread_id);
      await release(w.s, (pick >> 4) % 2, w.look);
      await actions.deleteThread(w);
      for (let i = 0; i < 12 && w.s.count() > 0 && !w.service.toldDeleted.has(made.thread_id); i++) await release(w.s, 1, w.look);
      await pressSend(w, pick);
    } finally {
      releaseCreation();
    }
  },
  deleteBook: async (w: World, pick: number) => {
    const list = ws(w).workspaces;
    if (list.length > 0) await deleteBook(w, list[pick % list.length].workspace_id);
  },
  signOut: async (w: World) => {
    const user = signedIn(w);
    if (!onMain(w) || !user) return;
    w.intent = null;
    w.ended.push({ user, signedInAfter: null });
    await act(() => void ws(w).handleLogout(w.navigate));
  },
  /** On the sign-in page: the other user of the one who signed out last. */
  signIn: (w: World) => signIn(w, false),
  /** On the sign-in page: the user who signed out last, again. */
  signInSame: (w: World) => signIn(w, true),
};

async function signIn(w: World, same: boolean) {
  {
    const user = screen.queryByPlaceholderText('用户名');
    if (!user) return;
    const last = w.ended.at(-1)?.user ?? 'amy';
    fireEvent.change(user, { target: { value: same ? last : last === 'amy' ? 'bob' : 'amy' } });
    fireEvent.change(screen.getByPlaceholderText('密码'), { target: { value: 'secret123' } });
    await act(() => fireEvent.submit(user.closest('form')!));
  }
}

export type ActionName = keyof typeof actions;
