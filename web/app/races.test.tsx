// The race test: the writer's presses and the service's answers in every order the scheduler picks, over the
// real app. `npm run races -- --runs N --seed S` runs it longer; a failure prints its seed and the shrunk order.
import fc from 'fast-check';
import { act } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChatPanelProps } from '../conversation/ChatPanel';
import { isGreeting, type ChatMessage } from '../engine/messages';
import { actions, beyondFresh, busyControls, cardLocked, deletedSince, drain, noteBusy, release, samePlace, seen, startWorld, syncCard, type ActionName, type Press, type World } from './testing/raceWorld';
import { OUTCOMES, THREAD_ID, type Outcome, type User } from './testing/raceService';
import type { Toasts } from '../core/toasts';

vi.mock('sonner', () => {
  const record = (kind: string) => (text: unknown) =>
    void seen.toasts.push({ kind, text: String(text), after: -1, turn: seen.turn(), source: seen.saying, during: seen.service?.delivering ?? null });
  return { toast: { error: record('error'), info: record('info'), success: record('success'), warning: record('warning') }, Toaster: () => null };
});
// The toast rule, as it is, noting who says each toast: the turn its work was asked under, or the page itself. A
// mock is made once for the file: each call goes to the rule of the run's own modules (`seen.rule`).
vi.mock('../core/toasts', async (importOriginal) => {
  const first = await importOriginal<typeof import('../core/toasts')>();
  const saying = (toasts: () => Toasts, who: () => number | 'page'): Toasts => {
    const say = (kind: keyof Toasts) => (text: string) => {
      seen.saying = who();
      try {
        return toasts()[kind](text);
      } finally {
        seen.saying = null;
      }
    };
    return { error: say('error'), success: say('success'), info: say('info'), warning: say('warning') };
  };
  // Before the run's modules are loaded, the file's first.
  const rule = () => seen.rule ?? { toasts: first, turn: () => 0 };
  return {
    ...first,
    accountToasts: (turn?: number) => {
      const asked = turn ?? rule().turn();
      const toasts = rule().toasts.accountToasts(asked);
      return saying(() => toasts, () => asked);
    },
    pageToasts: saying(() => rule().toasts.pageToasts, () => 'page'),
  };
});
// Every store the page makes, as it made it: what a new account finds.
vi.mock('zustand', async (importOriginal) => {
  const zustand = await importOriginal<typeof import('zustand')>();
  const made = <T,>(store: T) => {
    const api = store as unknown as { getState: () => Record<string, unknown> };
    seen.stores.push({ api, initial: { ...api.getState() } });
    return store;
  };
  type Initializer = import('zustand').StateCreator<object>;
  const plain = zustand.create as unknown as (initializer: Initializer) => unknown;
  const create = ((initializer?: Initializer) => (initializer ? made(plain(initializer)) : (later: Initializer) => made(plain(later)))) as unknown as typeof zustand.create;
  return { ...zustand, create };
});
// The chat panel is drawn by its own suites; here it hands the page's handlers to the writer.
vi.mock('../conversation/ChatPanel', () => ({
  ChatPanel: (props: ChatPanelProps) => {
    seen.panel = props;
    return null;
  },
}));

const RUNS = Number(process.env.RACES_RUNS ?? 120);
const SEED = process.env.RACES_SEED === undefined ? 4049 : Number(process.env.RACES_SEED);

interface Step {
  action: ActionName;
  pick: number;
  /** Answers released after the action, before the next one. */
  answers: number;
  /** Below FOLLOWED, the step is one the last step opened (`FOLLOWERS`), in place of `action`. */
  follow: number;
}

// What a step opens, drawn next two times in three: orders of three and more dependent steps (a thread being made,
// deleted, then a send; a hand-over, a sign-out, a sign-in back) come often in a short run.
const FOLLOWERS: Record<ActionName, ActionName[]> = {
  send: ['deleteThread', 'threadInMaking', 'send', 'signOut', 'stop', 'openThread', 'card'],
  sendTwice: ['deleteThread', 'send', 'signOutAndBack', 'openThread'],
  sendTwiceWithoutThread: ['deleteThread', 'send', 'signOutAndBack', 'openThread'],
  sendInOtherBookAgain: ['deleteThread', 'send', 'signOut', 'openThread'],
  threadInMaking: ['send', 'signOutAndBack', 'card', 'deleteThread', 'openThread'],
  card: ['card', 'card', 'handOver', 'deleteThread', 'leaveAndReturn', 'signOut', 'openThread'],
  handOver: ['signOut', 'signOutAndBack', 'card', 'handOver', 'deleteThread', 'openThread'],
  toggleMode: ['signOutAndBack', 'signOut', 'switchAccount', 'signOutAndBack', 'toggleMode', 'jumpStage', 'card'],
  signOut: ['signInSame', 'signInSame', 'signIn'],
  signIn: ['handOver', 'card', 'send', 'toggleMode', 'openThread'],
  signInSame: ['handOver', 'card', 'send', 'toggleMode', 'openThread'],
  switchAccount: ['handOver', 'card', 'send', 'toggleMode', 'signOutAndBack'],
  signOutAndBack: ['handOver', 'card', 'send', 'toggleMode', 'deleteThread'],
  deleteThread: ['send', 'threadInMaking', 'openThread', 'card', 'signOut'],
  openThread: ['deleteThread', 'send', 'card', 'stop', 'handOver'],
  retry: ['deleteThread', 'stop', 'signOut', 'openThread', 'retry', 'leaveAndReturn'],
  stop: ['send', 'retry', 'retry', 'openThread', 'signOutAndBack'],
  reload: ['send', 'card', 'retry', 'deleteThread', 'openThread'],
  openBook: ['send', 'handOver', 'deleteBook', 'card', 'toggleMode', 'jumpStage'],
  jumpStage: ['card', 'send', 'toggleMode', 'jumpStage', 'signOutAndBack', 'openThread'],
  deleteWhileOpening: ['send', 'openBook', 'threadInMaking', 'signOutAndBack'],
  deleteBook: ['send', 'openBook', 'threadInMaking', 'signOutAndBack', 'handOver'],
  cardRetryAndDelete: ['send', 'signOutAndBack', 'threadInMaking'],
  retryAndDelete: ['send', 'signOutAndBack', 'threadInMaking'],
  leaveAndReturn: ['signOut', 'deleteThread', 'card', 'send'],
  pressAndLeave: ['signOut', 'deleteThread', 'card', 'send'],
  pressAwayPressAgain: ['signOutAndBack', 'deleteThread', 'card', 'send'],
  leaveWhileOut: ['signOutAndBack', 'deleteThread', 'card', 'send'],
  pressWhileOpening: ['signOut', 'deleteBook', 'card', 'send'],
};
const FOLLOWED = 8;

// Leaving and coming back to press again is drawn most: that is where a late answer meets a press.
const step: fc.Arbitrary<Step> = fc.record({
  action: fc.constantFrom<ActionName>(
    ...(['send', 'card', 'card', 'leaveAndReturn', 'leaveAndReturn', 'pressAndLeave', 'pressAndLeave', 'pressWhileOpening', 'pressWhileOpening'] as const),
    ...(['pressAwayPressAgain', 'pressAwayPressAgain', 'pressAwayPressAgain', 'cardRetryAndDelete', 'cardRetryAndDelete', 'cardRetryAndDelete', 'sendInOtherBookAgain', 'sendTwiceWithoutThread', 'sendTwiceWithoutThread', 'leaveWhileOut', 'leaveWhileOut'] as const),
    ...(['deleteWhileOpening', 'deleteWhileOpening', 'sendTwice', 'switchAccount', 'retryAndDelete', 'retry', 'stop', 'reload', 'handOver'] as const),
    ...(['jumpStage', 'openThread', 'openThread', 'openBook', 'deleteThread', 'deleteBook', 'signOut', 'signIn'] as const),
    ...(['threadInMaking', 'threadInMaking', 'toggleMode', 'toggleMode', 'signOutAndBack', 'handOver', 'card'] as const),
  ),
  pick: fc.nat(255),
  answers: fc.nat(4),
  follow: fc.nat(11),
});

// ---- The invariants: one table, each a name and a check that returns what it found wrong, or nothing. ----

const other = (user: User): User => (user === 'amy' ? 'bob' : 'amy');
// A reply still open: no end status, no question, not a greeting.
const running = (list: ChatMessage[]) =>
  list.some((m) => m.role === 'assistant' && (m.status === undefined || m.status === 'queued') && !m.awaitingInput && !isGreeting(m));
/** The threads a value names (its entries' texts, ids and traces), each once. */
const threadsNamed = (value: unknown) => [...new Set(JSON.stringify(value).match(THREAD_ID) ?? [])];
const signedInUser = (w: World) => (w.mods.workspaces.getState().authUser?.username ?? null) as User | null;
/** Deleted, as the page has heard: the thread, or its book. */
const gone = (w: World, threadId: string) => w.service.toldDeleted.has(threadId) || w.service.toldDeleted.has(w.service.bookOf(threadId) ?? '');

interface Check {
  name: string;
  /** 'step' checks hold at every moment; 'end' ones once every answer is in. */
  when: 'step' | 'end';
  check: (w: World) => string | null;
}

/** The streams a press may have made, and how many times its answer may go out. */
function sentBy(w: World, call: World['service']['streams'][number]) {
  // A quick second click of a press allows nothing more: one of the two may go out.
  const after = (p: Press) => w.presses.filter((r) => r.kind === 'retry' && !r.secondOf && r.n > p.n && r.retries === call.text && r.threadId === call.threadId).length;
  const prompts = w.presses.filter((p) => (p.kind === 'send' || p.kind === 'handOver') && !!p.token && call.text.includes(p.token));
  if (prompts.length) return { presses: prompts, what: call.text, same: (c: typeof call) => c.text === call.text, allowed: prompts.filter((p) => !p.secondOf).length + after(prompts[0]) };
  const cards = w.presses.filter((p) => p.card && (call.answers ? p.card.trace === call.answers : p.opened === call.threadId && call.text === p.token));
  if (cards.length) {
    const same = (c: typeof call) => (call.answers ? c.answers === call.answers : c.threadId === call.threadId && c.text === call.text);
    // An answer whose stream the service refused never reached the question, which still waits there: a card drawn
    // from the service's record afterwards (a sign-in again reads it) asks it anew, and its press may answer it.
    const refusedBefore = (p: Press) => w.service.streams.slice(0, p.streamsBefore).some((c) => same(c) && c.outcome === 'http500');
    const askedAnew = cards.filter((p) => !p.secondOf && refusedBefore(p)).length;
    return { presses: cards, what: `the answer to ${call.answers || call.threadId}`, same, allowed: 1 + askedAnew + after(cards[0]) };
  }
  // A retry's own prompt: a card's answer that went out before on its question is the card's, not the retry's.
  const retried = w.presses.filter((p) => p.kind === 'retry' && p.retries === call.text);
  return { presses: retried, what: call.text, same: (c: typeof call) => c.text === call.text && c.threadId === call.threadId && !c.answers, allowed: retried.filter((p) => p.threadId === call.threadId && !p.secondOf).length };
}

/** The thread each reply of a list is in: the list's owner for the shown one, the key for those kept in memory. */
function lists(w: World): Array<[string, ChatMessage[]]> {
  const { messages, messagesOwner, threadMessages } = w.mods.chat.getState();
  return [[messagesOwner.threadId, messages], ...Object.entries(threadMessages).filter(([id]) => id !== messagesOwner.threadId)];
}

/** A failure's text without the service's name of its request. */
const untagged = (text: string) => text.replace(/ \((?:r|s)\d+\)/, '');

/**
 * A failure of the press's own requests or streams was said, naming its book or a thread of it: one asked for
 * after the press, or the creation of the thread it joined.
 */
function failedWithWord(w: World, p: Press) {
  return seen.toasts.slice(p.toastsBefore).some((t) => {
    const of = w.service.tagged(t.text);
    const creation = of?.what === 'POST /api/threads';
    if (t.kind !== 'error' || !of || (!creation && of.at < (of.kind === 'r' ? p.requestsBefore : p.streamsBefore))) return false;
    return (t.text.match(THREAD_ID_OR_BOOK) ?? []).some((id) => id === p.workspaceId || w.service.bookOf(id) === p.workspaceId);
  });
}
const THREAD_ID_OR_BOOK = /\b(?:amy|bob)-(?:w\d+-t\d+|new\d+|w\d+)\b/g;

/** The texts of the writer's turns in a list, the greeting and the service's seeds aside. */
const userTexts = (list: ChatMessage[]) => list.filter((m) => m.role === 'user').map((m) => m.content);

/** The cache's entry of each thread of the signed-in user, read as the page reads it, once every answer is in. */
const cached = new Map<string, ChatMessage[] | null>();

/** What a list of a thread holds against the service's record of that thread, or nothing when it agrees. */
function againstService(w: World, threadId: string, list: ChatMessage[]): string | null {
  const held = userTexts(list);
  const kept = userTexts(w.service.entriesOf(threadId).map((e) => ({ role: e.role, content: e.content }) as ChatMessage));
  const missing = kept.find((text) => !held.includes(text));
  if (missing !== undefined) return `lacks "${missing}", which the service holds`;
  // A text the service never took is shown with its failure (a refused stream, a thread not made) or in the
  // reply of no stream (queued, stopped before it went).
  for (const [i, m] of list.entries()) {
    if (m.role !== 'user' || kept.includes(m.content)) continue;
    const reply = list.slice(i + 1).find((r) => r.role === 'assistant');
    if (reply && ['failed', 'stopped', 'queued'].includes(String(reply.status))) continue;
    return `holds "${m.content}", which the service never took, answered ${reply ? `"${reply.content.slice(0, 40)}" (${reply.status ?? 'no status'})` : 'by nothing'}`;
  }
  return null;
}

/** A thread whose list the page may rightly hold older than the service: a run of an ended session went on there. */
const followedElsewhere = (w: World, threadId: string) =>
  w.mods.chat.getState().historyFailedThreadIds.includes(threadId) || w.service.streams.some((c) => c.threadId === threadId && c.turn < w.session);

/** A failure or refusal said since the press: it tells why the press did not do what it says. */
const saidSince = (p: Press) => seen.toasts.slice(p.toastsBefore).some((t) => t.kind === 'error' || t.kind === 'info' || t.kind === 'warning');

/** Every account's end as the registry runs it: the turn it began, the page's idles by then, and what the stores
 *  held beyond a new account's once the ending step was over. */
const accountEnds: Array<{ turn: number; idles: number; found?: string }> = [];

const invariants: Check[] = [
  {
    // Every store the page made, from the registry's own word of every account's end (also a sign-out and a sign-in
    // as the same user), once the page has run what the end set going: nothing of the ended account is left, and
    // nothing of it comes back while the page waits for the next account (until a sign-in is asked for, whose own
    // loads start then).
    name: 'after every account end each store is as a new account finds it',
    when: 'step',
    check: (w) => {
      const now = w.ended.length;
      const end = accountEnds.at(-1);
      if (end?.found) return `as the end of account ${end.turn} was over: ${end.found}`;
      if (!end || end.turn !== now || seen.idles === end.idles || w.service.requests.some((r) => r.turn === now && r.path !== '/api/auth/logout')) return null;
      const left = beyondFresh(w);
      return left.length ? `after the end of account ${now}: ${left.join('; ')}` : null;
    },
  },
  {
    // Whoever says it (the toast rule for an account's work, or the page's own word): a toast the page says while it
    // takes in an answer asked for under an account that has ended is that account's, and is never said.
    name: 'every toast is of work of the account signed in',
    when: 'step',
    check: () => {
      const late = seen.toasts.find((t) => t.during && t.during.turn < t.turn);
      if (!late) return null;
      const who = late.source === 'page' ? "the page's own word" : late.source === null ? 'said outside the toast rule' : `said for turn ${late.source}`;
      return `"${late.text}" (${who}) showed in turn ${late.turn} as the page took in ${late.during!.what}, asked before sign-out ${late.during!.turn + 1}`;
    },
  },
  {
    // A list is what the service holds of its thread: the shown one, the thread's memory and its cache entry.
    name: 'with every answer in: every list shown or remembered, and every cache entry, holds what the service holds',
    when: 'end',
    check: (w) => {
      const user = signedInUser(w);
      if (!user) return null;
      const { messagesOwner, messages, threadMessages } = w.mods.chat.getState();
      const held: Array<[string, string, ChatMessage[]]> = [
        ['the shown list', messagesOwner.threadId, messages],
        // The shown thread's memory is refreshed from the shown list when it is left.
        ...Object.entries(threadMessages)
          .filter(([id]) => id !== messagesOwner.threadId)
          .map(([id, list]) => ['the memory', id, list] as [string, string, ChatMessage[]]),
        ...[...cached].filter((e): e is [string, ChatMessage[]] => e[1] !== null).map(([id, list]) => ['the cache entry', id, list] as [string, string, ChatMessage[]]),
      ];
      for (const [what, threadId, list] of held) {
        if (!threadId || !w.service.hasThread(threadId) || w.service.ownerOf(w.service.bookOf(threadId) ?? '') !== user || w.mods.chat.getState().historyFailedThreadIds.includes(threadId)) continue;
        const wrong = againstService(w, threadId, list);
        if (wrong) return `${what} of ${threadId} ${wrong}`;
      }
      // A text that went out is in its thread's list afterwards, wherever the page keeps that list.
      for (const p of w.presses.filter((x) => x.turn === w.ended.length && (x.kind === 'send' || x.kind === 'handOver') && !!x.token)) {
        const call = w.service.streams.find((c) => c.text.includes(p.token) && w.service.entriesOf(c.threadId).some((e) => e.content === c.text));
        if (!call || !w.service.hasThread(call.threadId) || followedElsewhere(w, call.threadId) || w.service.ownerOf(call.workspaceId) !== user) continue;
        if (!held.some(([, id]) => id === call.threadId)) return `press ${p.n} (${p.token}) went out in ${call.threadId}, and the page keeps no list of that thread`;
      }
      return null;
    },
  },
  {
    // A card's answer goes out as the answer of its own question (a stage's 确认通过 after its advance, as a prompt
    // of the thread it opened), or is dropped with a word and its card freed.
    name: 'with every answer in: a card press went out as the answer of its own question',
    when: 'end',
    check: (w) => {
      for (const p of w.presses.filter((x) => x.card && x.call?.prepared?.sent && x.turn === w.ended.length)) {
        const own = p.card!.stage && p.opened ? (c: World['service']['streams'][number]) => c.threadId === p.opened && !c.answers : (c: World['service']['streams'][number]) => c.answers === p.card!.trace && c.threadId === p.threadId;
        const out = w.service.streams.slice(p.streamsBefore).filter((c) => c.text === p.call!.text && c.user === p.user);
        if (out.some(own)) continue;
        if (deletedSince(w, p)) continue;
        return `press ${p.n} (${p.token}) of the question ${p.card!.trace} in ${p.threadId} went out ${out.length ? out.map((c) => (c.answers ? `answering ${c.answers}` : 'as a prompt') + ` in ${c.threadId}`).join(', ') : 'nowhere'}`;
      }
      return null;
    },
  },
  {
    // 停止, 再试一次, a stage or a mode: each did what it says, or the page said why not.
    name: 'with every answer in: every press of a control did what it says, or said why not',
    when: 'end',
    check: (w) => {
      for (const p of w.presses.filter((x) => !x.secondOf && x.turn === w.ended.length && !x.excused)) {
        if (deletedSince(w, p) || saidSince(p)) continue;
        // A retry in a list of no thread makes its thread in that list's book.
        const inPlace = (threadId: string) => threadId === p.threadId || (!p.threadId && w.service.bookOf(threadId) === p.workspaceId);
        // A retry pressed while the same prompt of its place is still going (the page's answer to an earlier press)
        // is that press again: it sends nothing.
        const sent = (c: { threadId: string; text: string }, i: number) => (i >= p.streamsBefore || p.streamsGoing.includes(i)) && inPlace(c.threadId) && c.text === p.retries;
        if (p.kind === 'retry' && !w.service.streams.some(sent)) return `press ${p.n} (再试一次 of "${p.retries}" in ${p.threadId}) sent nothing, and nothing said`;
        if (p.kind === 'stop') {
          const asked = w.service.stops.slice(p.stopsBefore).some((x) => inPlace(x.threadId));
          const shown = lists(w).some(([id, list]) => inPlace(id) && list.some((m) => m.role === 'assistant' && m.status === 'stopped'));
          if (!asked && !shown) return `press ${p.n} (停止 in ${p.workspaceId}/${p.threadId}) stopped nothing, and nothing said`;
        }
        if (p.kind === 'toggle' && !w.service.modeChanges.slice(p.modesBefore).some((x) => x.workspaceId === p.book)) return `press ${p.n} (${p.token} in ${p.book}) set no mode, and nothing said`;
        if (p.kind === 'stage' && !w.service.stageSets.slice(p.stagesBefore).some((x) => x.workspaceId === p.book && x.stage === p.token)) return `press ${p.n} (the stage ${p.token} in ${p.book}) set no stage, and nothing said`;
      }
      return null;
    },
  },
  {
    // Whatever the control: a flag, a hold or a lock raised for one account's work ends with the account (once
    // nobody is signed in), and is never shown to the next session, even the same user's signed in again.
    name: 'no control is busy with work of an ended account',
    when: 'step',
    check: (w) => {
      const over = w.session < 0 ? w.ended.length : w.session;
      const held = [...w.busy].filter(([, turn]) => turn < over).map(([name]) => name);
      return held.length ? `${held.join(', ')} since before sign-out ${over}, ${w.session < 0 ? 'with nobody signed in' : 'in the session signed in after it'} (${w.ended.map((e) => e.user).join(', ')} signed out)` : null;
    },
  },
  {
    // Every failure of the service names its request or stream; one asked for under an account that has since
    // ended is never said.
    name: 'a failure is said only while the account that asked is signed in',
    when: 'step',
    check: (w) => {
      for (const t of seen.toasts) {
        const of = w.service.tagged(t.text);
        if (of && of.turn < t.turn) return `"${t.text}" (${of.what}, asked for before sign-out ${of.turn + 1}) showed after it`;
      }
      return null;
    },
  },
  {
    // Until the writer does something else, the thread they opened stays shown: no late answer moves them.
    name: 'the thread shown is the one the writer last opened',
    when: 'step',
    check: (w) => {
      const intent = w.intent;
      if (!intent || !signedInUser(w) || !w.service.hasThread(intent.threadId)) return null;
      if (w.service.requests.some((r) => r.method === 'DELETE' && (r.path.endsWith(`/${intent.threadId}`) || r.path.endsWith(`/${intent.workspaceId}`)))) return null;
      const { activeWorkspaceId, activeThreadId } = w.mods.workspaces.getState();
      return activeWorkspaceId !== intent.workspaceId || activeThreadId !== intent.threadId
        ? `the writer opened ${intent.workspaceId}/${intent.threadId}, and ${activeWorkspaceId || 'no book'}/${activeThreadId || 'no thread'} is shown`
        : null;
    },
  },
  {
    // A stop ends the runs of the thread it was pressed in; every other thread's run goes on.
    name: 'no run ends that nobody stopped',
    when: 'step',
    check: (w) => {
      // A stop in a list of no thread stops the runs shown there, whose thread is made in its book.
      const stoppedIn = (threadId: string) =>
        w.presses.some((p) => p.kind === 'stop' && (p.threadId === threadId || (!p.threadId && w.service.bookOf(threadId) === p.workspaceId)));
      const asked = w.service.stops.find((x) => !stoppedIn(x.threadId));
      if (asked) return `the service was asked to stop ${asked.threadId || 'no thread'}, where nobody pressed 停止`;
      for (const [threadId, list] of lists(w)) {
        const ended = list.find((m) => m.role === 'assistant' && m.status === 'stopped');
        if (threadId && ended && !stoppedIn(threadId)) return `a reply of ${threadId} shows stopped, and nobody pressed 停止 there: ${ended.content.slice(0, 60)}`;
      }
      return null;
    },
  },
  {
    name: 'a card drawn for a new question starts empty',
    when: 'step',
    check: (w) => w.found.shift() ?? null,
  },
  {
    name: 'nothing of an ended account is in any store once another account signed in',
    when: 'step',
    check: (w) => {
      const now = signedInUser(w);
      if (!now || !w.ended.some((e) => e.user === other(now) && e.signedInAfter !== null)) return null;
      const them = other(now);
      const { workspaces, threads, activeWorkspaceId, activeThreadId } = w.mods.workspaces.getState();
      const { messages, prompt, threadMessages, messagesOwner } = w.mods.chat.getState();
      const { outlineWorkspaceId, outlineFiles } = w.mods.content.getState();
      const { traceRuns, traceDetail, historyDetails, activeTraceId, liveTraceId } = w.mods.traces.getState();
      const annotations = w.mods.annotations.getState();
      const stores = JSON.stringify({ workspaces, threads, activeWorkspaceId, activeThreadId, messages, prompt, threadMessages, messagesOwner, outlineWorkspaceId, outlineFiles, traceRuns, traceDetail, historyDetails, activeTraceId, liveTraceId, annotations: [annotations.workspaceId, annotations.annotations] });
      if (stores.includes(them)) return `a store holds ${them}'s: ${stores.slice(Math.max(0, stores.indexOf(them) - 80), stores.indexOf(them) + 40)}`;
      const since = w.ended.findLast((e) => e.user === them)!.signedInAfter!;
      const toast = seen.toasts.slice(since).find((t) => t.text.includes(them));
      return toast ? `a toast names ${them}'s: ${toast.text}` : null;
    },
  },
  {
    name: 'the shown list is its thread\'s, and that thread is the active one and lives',
    when: 'step',
    check: (w) => {
      if (!signedInUser(w)) return null;
      const { messages, messagesOwner: owner } = w.mods.chat.getState();
      const active = w.mods.workspaces.getState().activeThreadId;
      if (owner.threadId !== active) return `the list shown is ${owner.threadId || 'no thread'}'s under ${active || 'no thread'}`;
      // A list of no thread is the open book's (a send there makes its thread in that book).
      const book = w.mods.workspaces.getState().activeWorkspaceId;
      if (!owner.threadId && book && owner.workspaceId !== book) return `the thread-less list of ${owner.workspaceId || 'no book'} is shown in ${book}`;
      const foreign = threadsNamed(messages).filter((id) => id !== owner.threadId);
      if (foreign.length) return `the list shown as ${owner.threadId || 'no thread'}'s holds ${foreign.join(', ')}'s: ${JSON.stringify(messages.filter((m) => foreign.some((id) => JSON.stringify(m).includes(id)))).slice(0, 300)}`;
      if (owner.threadId && gone(w, owner.threadId)) return `the deleted ${owner.threadId} is shown`;
      if (owner.threadId && w.service.bookOf(owner.threadId) !== owner.workspaceId) return `${owner.threadId} is shown as ${owner.workspaceId}'s`;
      return null;
    },
  },
  {
    name: 'the active book and thread are live ones of the signed-in account',
    when: 'step',
    check: (w) => {
      const user = signedInUser(w);
      const { activeWorkspaceId, activeThreadId } = w.mods.workspaces.getState();
      for (const [what, id, book] of [['book', activeWorkspaceId, activeWorkspaceId], ['thread', activeThreadId, w.service.bookOf(activeThreadId) ?? '']] as const) {
        if (!id) continue;
        if (!user) return `the active ${what} ${id} outlives the account`;
        if (w.service.ownerOf(book) !== user) return `the active ${what} ${id} is not ${user}'s`;
        if ((w.service.toldDeleted.has(id) || w.service.toldDeleted.has(book))) return `the active ${what} ${id} was deleted`;
      }
      return null;
    },
  },
  {
    // Until the opened thread's own answers come, the store still holds the thread left, none of whose runs the
    // shown list carries: what matters is what lands. Each change is watched as it is made (`watchTraces`).
    name: 'what lands in the trace store is the active thread\'s',
    when: 'step',
    check: () => landed.shift() ?? null,
  },
  {
    name: 'the composer is busy exactly while a send of the shown thread is being prepared',
    when: 'step',
    check: (w) => {
      if (!signedInUser(w)) return null;
      const chat = w.mods.chat.getState();
      const shown = w.mods.shownPlace(w.mods.chat.getState);
      const now = w.ended.length;
      const held = w.calls.filter((c) => c.kind === 'submit' && !c.prepared && c.turn === now && samePlace(c.place, shown));
      const retrying = w.retries.some((r) => !r.settled && r.turn === now && samePlace(r.place, shown));
      if (chat.sending && !held.length && !retrying) return `sending shows in ${shown.workspaceId}/${shown.threadId}, where nothing is being prepared`;
      if (!chat.sending && held.length) return `${held[0].text} is being prepared in ${shown.workspaceId}/${shown.threadId}, and the composer is free`;
      return null;
    },
  },
  {
    // 继续写 N 章 sets the batch size N; a stage review's trace names its thread.
    name: 'a card\'s mode switch and stage advance go to its thread\'s book',
    when: 'step',
    check: (w) => {
      for (const set of w.service.modeSets) {
        const p = w.presses.find((x) => x.card?.count === set.count);
        if (p && p.workspaceId !== set.workspaceId) return `继续写 ${set.count} 章 pressed in ${p.workspaceId} set the mode of ${set.workspaceId}`;
      }
      for (const advance of w.service.advances) {
        const thread = advance.trace.match(THREAD_ID)?.[0];
        if (thread && w.service.bookOf(thread) !== advance.workspaceId) return `the review of ${thread} advanced ${advance.workspaceId}`;
      }
      return null;
    },
  },
  {
    name: 'each press reaches the service at most once, from its own account, thread and book',
    when: 'step',
    check: (w) => {
      for (const call of w.service.streams) {
        const { presses, what, same, allowed } = sentBy(w, call);
        if (presses.length === 0) continue;
        // A package goes out in a thread of the book whose marks it carries: the thread shown at the press when it
        // was that book's, else the one the book shows once its list has answered (or makes).
        const at = presses.find(
          (p) =>
            p.user === call.user &&
            (p.kind === 'handOver'
              ? p.book === call.workspaceId && (p.workspaceId !== p.book || !p.threadId || p.threadId === call.threadId)
              : p.opened
                ? p.opened === call.threadId
                : p.threadId
                  ? p.threadId === call.threadId
                  : p.workspaceId === call.workspaceId),
        );
        if (!at) return `${call.text} went out by ${call.user} in ${call.workspaceId}/${call.threadId}, pressed by ${presses.map((p) => `${p.user} in ${p.workspaceId}/${p.opened ?? p.threadId}${p.kind === 'handOver' ? ` for ${p.book}` : ''}`).join(', ')}`;
        const sent = w.service.streams.filter(same).length;
        if (sent > allowed) return `${what} went out ${sent} times (${allowed} allowed by ${presses.map((p) => `${p.kind} ${p.n}`).join(', ')} and the retries after)`;
      }
      return null;
    },
  },
  {
    // A press holds its card while its answer is prepared and leaves it answered once sent; one the engine did
    // not send frees it at once.
    name: 'the card drawn is locked only by a press of it that is out or went out',
    when: 'step',
    check: (w) => {
      if (!cardLocked(w)) return null;
      const trace = w.card.key.split(':')[1];
      const holding = w.presses.some(
        (p) => p.card?.trace === trace && (p.call ? !p.call.settled || p.call.prepared?.sent !== false : !p.excused && !p.vanished && p.advanced !== false),
      );
      return holding ? null : `the card of ${w.card.key} is locked, and no press of it is out: ${w.presses.filter((p) => p.card?.trace === trace).map((p) => `press ${p.n}`).join(', ') || 'none made'}`;
    },
  },
  {
    name: 'a card pressed again while its first press is out sends one answer of the two',
    when: 'step',
    check: (w) => {
      for (const p of w.presses.filter((x) => x.call?.prepared?.sent)) {
        const twin = p.outBefore?.find((q) => q.call?.prepared?.sent);
        if (twin) return `press ${twin.n} (${twin.token}) and press ${p.n} (${p.token}) of one card both went out`;
      }
      return null;
    },
  },
  {
    name: 'nothing is streamed to a thread the page has heard deleted',
    when: 'step',
    check: (w) => {
      const late = w.service.streams.find((c) => c.afterTold);
      return late ? `${late.text} went out in ${late.workspaceId}/${late.threadId} after its deletion was answered` : null;
    },
  },
  {
    name: 'a press the engine drops is told by a toast of its own, or its text is back in the composer',
    when: 'step',
    check: (w) => {
      const p = w.presses.find((x) => x.vanished);
      return p ? `press ${p.n} (${p.kind} ${p.token}) ${p.vanished}` : null;
    },
  },
  {
    name: 'with every answer in: every press went out, was dropped with a word, or its account ended',
    when: 'end',
    check: (w) => {
      for (const p of w.presses.filter((x) => x.kind === 'send' || x.kind === 'card' || x.kind === 'handOver')) {
        if (p.excused || w.ended.length > p.turn) continue;
        // A stage's 确认通过 whose advance answered false (the writer moved while it was out, or it was refused)
        // ends without a word, by design.
        if (p.card?.stage && p.advanced === false) continue;
        if (p.call?.prepared?.sent) continue;
        const out = w.service.streams.some((c) => (p.card ? c.answers === p.card.trace || (!!p.opened && c.threadId === p.opened) : !!p.token && c.text.includes(p.token)));
        if (p.call && !p.call.prepared && out) continue;
        // A press refused before the engine: a toast of its own names its book (a package that failed names the
        // book whose marks it carries), or tells it.
        const told = seen.toasts
          .slice(p.toastsBefore)
          .find((t) => t.tells === undefined && ((p.kind === 'handOver' && untagged(t.text).endsWith(` ${p.book}`)) || (!!p.card?.count && t.text.includes(`「继续写 ${p.card.count} 章」`))));
        if (!p.call && told) {
          told.tells = p.n;
          continue;
        }
        return `press ${p.n} (${p.kind} ${p.token}) ${p.call ? (p.call.prepared ? 'was dropped and nothing said' : 'never settled') : 'never reached the engine, and nothing said'}`;
      }
      return null;
    },
  },
  {
    // Placed in its list is not yet sent: a text is lost only when a deletion made after its press took it.
    name: 'with every answer in: every text the writer sent is in the composer, a list or a request',
    when: 'end',
    check: (w) => {
      const { prompt } = w.mods.chat.getState();
      const shown = JSON.stringify(lists(w));
      for (const p of w.presses.filter((x) => (x.kind === 'send' || x.kind === 'handOver') && !!x.token && !x.secondOf && x.turn === w.ended.length)) {
        // Back in the composer and sent again from there (with whatever else was there): the later press answers for it.
        if (w.presses.some((q) => q.n > p.n && q.kind === 'send' && !q.secondOf && q.turn === p.turn && q.token.includes(p.token))) continue;
        const somewhere =
          prompt.includes(p.token) ||
          w.service.streams.some((c) => c.text.includes(p.token)) ||
          shown.includes(JSON.stringify(p.token).slice(1, -1)) ||
          w.service.allEntries().some((e) => e.content.includes(p.token));
        // A send refused by the service with a word of its own (its thread's creation or its stream) may go.
        if (!somewhere && !deletedSince(w, p) && !failedWithWord(w, p)) return `press ${p.n} (${p.kind} ${p.token}) is nowhere: not in the composer, a list or a request`;
      }
      return null;
    },
  },
  {
    // A retry whose thread went while it was out, and that sent nothing, is told (each toast tells one press).
    name: 'with every answer in: a retry dropped because its thread was deleted says so',
    when: 'end',
    check: (w) => {
      for (const r of w.retries.filter((x) => x.deletedWhileOut && x.press && x.turn === w.ended.length)) {
        const p = r.press!;
        if (w.service.streams.slice(p.streamsBefore).some((c) => c.threadId === p.threadId && c.text === p.retries)) continue;
        const told = seen.toasts.slice(p.toastsBefore).find((t) => t.tells === undefined && t.text === '对话已删除，本次生成已停止。');
        if (!told) return `press ${p.n} (retry of ${p.retries} in ${p.threadId}) went nowhere, and nothing said`;
        told.tells = p.n;
      }
      return null;
    },
  },
  {
    name: 'with every answer in: no reply running, sending and loading off, no control left busy',
    when: 'end',
    check: (w) => {
      const chat = w.mods.chat.getState();
      const ws = w.mods.workspaces.getState();
      const busy = Object.entries({ ...busyControls(w), loading: chat.loading, bootstrapping: ws.bootstrapping })
        .filter(([, on]) => on)
        .map(([name]) => name);
      if (busy.length) return `left on: ${busy.join(', ')}`;
      // A thread whose history failed shows the failure and 重试, and is read again when opened.
      // A run of an ended session of the same user goes on at the service: read while it went on, its reply
      // shows running until the thread is read again.
      const failed = (id: string) => chat.historyFailedThreadIds.includes(id) || w.service.streams.some((c) => c.threadId === id && c.turn < w.session);
      if (running(chat.messages) && !failed(chat.messagesOwner.threadId)) return 'the shown reply is left running';
      // The shown thread's copy in memory is refreshed from the shown list whenever it is left or read again; a
      // deleted thread's (or book's) memory can no longer be opened.
      const stuck = Object.entries(chat.threadMessages).find(([id, list]) => id !== chat.messagesOwner.threadId && w.service.hasThread(id) && !failed(id) && running(list));
      return stuck ? `thread ${stuck[0]} keeps a running reply: ${JSON.stringify(stuck[1].at(-1)).slice(0, 300)}` : null;
    },
  },
];

/** The steps played, after their followers were chosen. */
const played: ActionName[] = [];

/** What the writer and the service did, for a failure's message. */
function story(w: World) {
  const presses = w.presses.map(
    (p) =>
      `  press ${p.n}: ${p.kind} ${p.token}${p.secondOf ? ` (second click of ${p.n === p.secondOf ? '?' : p.secondOf})` : ''}${p.retries ? ` (again: ${p.retries})` : ''} by ${p.user} in ${p.workspaceId}/${p.threadId} (book ${p.book})${p.opened ? ` opening ${p.opened}` : ''}` +
      `${p.call ? ` → ${p.call.kind} ${p.call.prepared ? (p.call.prepared.sent ? 'sent' : 'dropped') : 'pending'}` : ''}${p.excused ? ` [${p.excused}]` : ''}`,
  );
  const streams = w.service.streams.map((c) => `  stream: ${c.text} by ${c.user} in ${c.workspaceId}/${c.threadId}${c.answers ? ` answering ${c.answers}` : ''} (${c.outcome})`);
  const calls = w.calls.map((c) => `  engine: ${c.kind} ${c.text} in ${c.place.workspaceId}/${c.place.threadId} ${c.prepared ? (c.prepared.sent ? 'sent' : 'dropped') : 'pending'}`);
  const toasts = seen.toasts.map((t) => `  toast after press ${t.after} (turn ${t.turn}): ${t.kind} ${t.text}${t.tells ? ` (tells press ${t.tells})` : ''}`);
  const { messages, messagesOwner } = w.mods.chat.getState();
  const shown = `  shown ${messagesOwner.workspaceId}/${messagesOwner.threadId}: ${messages.map((m) => `${m.role} ${m.status ?? '-'} ${m.content.slice(0, 24)}`).join(' | ')}`;
  return [`  steps: ${played.join(', ')}`, ...presses, ...calls, ...streams, ...toasts, shown].join('\n');
}

function holds(w: World, when: Check['when']) {
  for (const { name, check, when: at } of invariants) {
    if (at !== when && when !== 'end') continue;
    const found = check(w);
    if (found) throw new Error(`${name}: ${found}\n${story(w)}`);
  }
}

/** Trace store changes that brought in another thread's runs than the active one's. */
const landed: string[] = [];
function watchTraces(w: World) {
  landed.length = 0;
  return w.mods.traces.subscribe((now, before) => {
    const active = w.mods.workspaces.getState().activeThreadId;
    for (const key of ['traceRuns', 'traceDetail', 'historyDetails', 'activeTraceId'] as const) {
      if (now[key] === before[key]) continue;
      const had = new Set(threadsNamed(before[key]));
      const brought = threadsNamed(now[key]).filter((id) => !had.has(id) && id !== active);
      if (brought.length) landed.push(`${key} took ${brought.join(', ')}'s under ${active || 'no thread'}`);
    }
  });
}

/** Stamps new toasts with the press count, notes when the next account signed in, and checks every step. */
function observe(w: World) {
  syncCard(w);
  noteBusy(w);
  for (const t of seen.toasts) if (t.after < 0) t.after = w.presses.length;
  const now = signedInUser(w);
  for (const e of w.ended) if (e.signedInAfter === null && now && now !== e.user) e.signedInAfter = seen.toasts.length;
  holds(w, 'step');
}

// `RACES_SHARD=k/N` plays every N-th of the seed's runs from the k-th (the others are drawn and passed over), so N
// processes share one seed's runs; once a run has failed, its shrinking plays every candidate.
const [SHARD, SHARDS] = (process.env.RACES_SHARD ?? '0/1').split('/').map(Number);
let drawn = 0;
let failing = false;

let world: World | null = null;
afterEach(() => {
  world?.unmount();
  world = null;
});

describe('races', () => {
  it('every order of presses and answers keeps the invariants', { timeout: Math.max(600_000, RUNS * 4_000) }, async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.scheduler(),
        fc.array(step, { minLength: 1, maxLength: 14 }),
        // An interview goes on question after question: a choice is drawn most.
        fc.array(fc.constantFrom<Outcome>(...OUTCOMES, 'ask', 'ask'), { minLength: 1, maxLength: 5 }),
        // Request by request, round again: a 0 answers 500.
        fc.array(fc.nat(9), { maxLength: 12 }),
        async (s, steps, outcomes, faults) => {
          if (!failing && drawn++ % SHARDS !== SHARD) return;
          try {
            await play(s, steps, outcomes, faults);
          } catch (failure) {
            failing = true;
            throw failure;
          }
        },
      ),
      { numRuns: RUNS, seed: SEED, endOnFailure: process.env.RACES_SHRINK === '0', ...(process.env.RACES_PATH ? { path: process.env.RACES_PATH } : {}) },
    );
  });
});

async function play(s: fc.Scheduler, steps: Step[], outcomes: Outcome[], faults: number[]) {
  world?.unmount();
  seen.toasts = [];
  seen.panel = null;
  seen.stores = [];
  played.length = 0;
  accountEnds.length = 0;
  cached.clear();
  const w = (world = await startWorld(s, outcomes, faults));
  // The registry tells of every account's end, after every other registered clear; the stores are read once the
  // ending step is over.
  w.mods.events.registerAccountState('race test: an account ended', () => {
    const end: (typeof accountEnds)[number] = { turn: w.mods.events.accountTurn(), idles: seen.idles };
    accountEnds.push(end);
    void Promise.resolve().then(() => {
      const left = beyondFresh(w);
      if (left.length) end.found = left.join('; ');
    });
  });
  w.look = () => observe(w);
  watchTraces(w);
  // The card of the thread shown at the start is drawn before the first press.
  observe(w);
  const chosen = (i: number): ActionName => {
    const next = i > 0 ? FOLLOWERS[played[i - 1]] : undefined;
    return next && steps[i].follow < FOLLOWED ? next[steps[i].follow % next.length] : steps[i].action;
  };
  for (let i = 0; i < steps.length; i++) {
    played.push(chosen(i));
    await actions[played[i]](w, steps[i].pick);
    observe(w);
    // A step the last one opened comes quickly: mostly no answer in between, at most one.
    const followed = i + 1 < steps.length && steps[i + 1].follow < FOLLOWED;
    await release(s, followed ? Number(steps[i].answers === 4) : steps[i].answers, () => observe(w));
  }
  await drain(s, () => observe(w));
  observe(w);
  // What the cache holds of each of the signed-in user's threads, as the page would read it after a restart.
  const user = signedInUser(w);
  if (user) {
    await act(() => w.mods.cache.flushPendingMessageCache());
    for (const book of w.mods.workspaces.getState().workspaces) {
      for (const threadId of w.service.threadsOf(book.workspace_id)) cached.set(threadId, await w.mods.cache.loadCachedMessages(book.workspace_id, threadId));
    }
  }
  holds(w, 'end');
  expect(w.service.unknown).toEqual([]);
  if (process.env.RACES_DEBUG) console.log(JSON.stringify({ steps: steps.map((x) => x.action), presses: w.presses.length, streams: w.service.streams.map((c) => `${c.user}:${c.threadId}:${c.text}`), toasts: seen.toasts.map((t) => t.text), user: signedInUser(w), requests: w.service.requests.length }));
}
