// The race test: the writer's presses and the service's answers in every order the scheduler picks, over the
// real app. `npm run races -- --runs N --seed S` runs it longer; a failure prints its seed and the shrunk order.
import fc from 'fast-check';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChatPanelProps } from '../conversation/ChatPanel';
import { isGreeting, type ChatMessage } from '../engine/messages';
import { actions, drain, release, seen, startWorld, syncCard, type ActionName, type World } from './testing/raceWorld';
import type { Outcome, User } from './testing/raceService';

vi.mock('sonner', () => {
  const record = (kind: string) => (text: unknown) => void seen.toasts.push({ kind, text: String(text), after: -1 });
  return { toast: { error: record('error'), info: record('info'), success: record('success') }, Toaster: () => null };
});
// The chat panel is drawn by its own suites; here it hands the page's handlers to the writer.
vi.mock('../conversation/ChatPanel', () => ({
  ChatPanel: (props: ChatPanelProps) => {
    seen.panel = props;
    return null;
  },
}));

const RUNS = Number(process.env.RACES_RUNS ?? 30);
const SEED = process.env.RACES_SEED === undefined ? 4049 : Number(process.env.RACES_SEED);

interface Step {
  action: ActionName;
  pick: number;
  /** Answers released after the action, before the next one. */
  answers: number;
}

const step: fc.Arbitrary<Step> = fc.record({
  action: fc.constantFrom<ActionName>('send', 'send', 'card', 'card', 'retry', 'handOver', 'jumpStage', 'openThread', 'openBook', 'deleteThread', 'deleteBook', 'signOut', 'signIn'),
  pick: fc.nat(3),
  answers: fc.nat(4),
});

// ---- The invariants: one table, each a name and a check that returns what it found wrong, or nothing. ----

const other = (user: User): User => (user === 'amy' ? 'bob' : 'amy');
// A reply still open: no end status, no question, not a greeting.
const running = (list: ChatMessage[]) =>
  list.some((m) => m.role === 'assistant' && (m.status === undefined || m.status === 'queued') && !m.awaitingInput && !isGreeting(m));

interface Check {
  name: string;
  /** 'step' checks hold at every moment; 'end' ones once every answer is in. */
  when: 'step' | 'end';
  check: (w: World) => string | null;
}

const invariants: Check[] = [
  {
    name: 'nothing of an ended account is in any store once another account signed in',
    when: 'step',
    check: (w) => {
      const now = w.mods.workspaces.getState().authUser?.username as User | undefined;
      if (!now || !w.ended.some((e) => e.user === other(now) && e.signedInAfter !== null)) return null;
      const gone = other(now);
      const { workspaces, threads, activeWorkspaceId, activeThreadId } = w.mods.workspaces.getState();
      const { messages, prompt, threadMessages, messagesOwner } = w.mods.chat.getState();
      const { outlineWorkspaceId, outlineFiles } = w.mods.content.getState();
      const annotations = w.mods.annotations.getState();
      const stores = JSON.stringify({ workspaces, threads, activeWorkspaceId, activeThreadId, messages, prompt, threadMessages, messagesOwner, outlineWorkspaceId, outlineFiles, annotations: [annotations.workspaceId, annotations.annotations] });
      if (stores.includes(gone)) return `a store holds ${gone}'s: ${stores.slice(Math.max(0, stores.indexOf(gone) - 80), stores.indexOf(gone) + 40)}`;
      const since = w.ended.findLast((e) => e.user === gone)!.signedInAfter!;
      const toast = seen.toasts.slice(since).find((t) => t.text.includes(gone));
      return toast ? `a toast names ${gone}'s: ${toast.text}` : null;
    },
  },
  {
    name: 'each press reaches the service at most once, from its own account, thread and book',
    when: 'step',
    check: (w) => {
      for (const call of w.service.streams) {
        // A prompt is known by its text (pressed again, as it stands), also when it answers the pending question;
        // a card's answer by the question it answers, or by its text when it opens a thread of its own.
        const prompts = w.presses.filter((x) => (x.kind === 'send' || x.kind === 'handOver') && !!x.token && call.text.includes(x.token));
        const byCard = prompts.length === 0 && !!call.answers;
        const mine = prompts.length ? prompts : w.presses.filter((x) => x.kind === 'card' && (call.answers ? x.token === call.answers : x.opens === call.text));
        if (mine.length === 0) continue;
        const at = mine.find((p) => p.user === call.user && (p.threadId ? call.threadId === p.threadId : call.workspaceId === p.workspaceId));
        if (!at) return `${call.text} went out by ${call.user} in ${call.workspaceId}/${call.threadId}, pressed by ${mine.map((p) => `${p.user} in ${p.workspaceId}/${p.threadId}`).join(', ')}`;
        const sent = w.service.streams.filter((c) => (byCard ? c.answers === call.answers : c.text === call.text)).length;
        const retries = w.presses.filter((x) => x.kind === 'retry' && x.n > mine[0].n).length;
        const allowed = (byCard ? 1 : mine.length) + retries;
        if (sent > allowed) return `${byCard ? `the card of ${call.answers}` : call.text} went out ${sent} times (${mine.length} presses, ${retries} retries after)`;
      }
      return null;
    },
  },
  {
    name: 'what a press was to send went out, is back in the composer, or a toast said it did not',
    when: 'end',
    check: (w) => {
      for (const p of w.presses.filter((x) => x.kind !== 'retry' && x.token)) {
        if (w.ended.some((e) => e.user === p.user)) continue;
        // A stage's 确认通过 whose advance answered false (the writer moved while it was out, or it was refused)
        // ends without a word, by design.
        if (p.opens && p.advanced !== true) continue;
        if (w.service.streams.some((c) => (p.kind === 'card' ? c.answers === p.token || (!!p.opens && c.text === p.opens) : c.text.includes(p.token)))) continue;
        if (w.mods.chat.getState().prompt.includes(p.token)) continue;
        if (seen.toasts.some((t) => t.after >= p.n)) continue;
        return `press ${p.n} (${p.kind} ${p.token}) vanished`;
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
      const busy = Object.entries({ sending: chat.sending, loading: chat.loading, deleting: ws.deleting, deletingWorkspace: ws.deletingWorkspace, bootstrapping: ws.bootstrapping })
        .filter(([, on]) => on)
        .map(([name]) => name);
      if (busy.length) return `left on: ${busy.join(', ')}`;
      if (running(chat.messages)) return 'the shown reply is left running';
      // The shown thread's copy in memory is refreshed from the shown list whenever it is left or read again; a
      // deleted thread's (or book's) memory can no longer be opened.
      const stuck = Object.entries(chat.threadMessages).find(([id, list]) => id !== chat.messagesOwner.threadId && w.service.hasThread(id) && running(list));
      return stuck ? `thread ${stuck[0]} keeps a running reply: ${JSON.stringify(stuck[1].at(-1)).slice(0, 300)}` : null;
    },
  },
];

/** What the writer and the service did, for a failure's message. */
function story(w: World) {
  const presses = w.presses.map((p) => `  press ${p.n}: ${p.kind} ${p.token} by ${p.user} in ${p.workspaceId}/${p.threadId}`);
  const streams = w.service.streams.map((c) => `  stream: ${c.text} by ${c.user} in ${c.workspaceId}/${c.threadId}${c.answers ? ` answering ${c.answers}` : ''} (${c.outcome})`);
  const toasts = seen.toasts.map((t) => `  toast after press ${t.after}: ${t.kind} ${t.text}`);
  const { messages, messagesOwner } = w.mods.chat.getState();
  const shown = `  shown ${messagesOwner.workspaceId}/${messagesOwner.threadId}: ${messages.map((m) => `${m.role} ${m.status ?? '-'} ${m.content.slice(0, 24)}`).join(' | ')}`;
  return [...presses, ...streams, ...toasts, shown].join('\n');
}

function holds(w: World, when: Check['when']) {
  for (const { name, check, when: at } of invariants) {
    if (at !== when && when !== 'end') continue;
    const found = check(w);
    if (found) throw new Error(`${name}: ${found}\n${story(w)}`);
  }
}

/** Stamps new toasts with the press count, and notes when the next account signed in after one ended. */
function observe(w: World) {
  syncCard(w);
  for (const t of seen.toasts) if (t.after < 0) t.after = w.presses.length;
  const now = w.mods.workspaces.getState().authUser?.username as User | undefined;
  for (const e of w.ended) if (e.signedInAfter === null && now && now !== e.user) e.signedInAfter = seen.toasts.length;
}

let world: World | null = null;
afterEach(() => {
  world?.unmount();
  world = null;
});

describe('races', () => {
  it('every order of presses and answers keeps the invariants', { timeout: Math.max(600_000, RUNS * 2_000) }, async () => {
    await fc.assert(
      fc.asyncProperty(fc.scheduler(), fc.array(step, { minLength: 1, maxLength: 10 }), fc.array(fc.constantFrom<Outcome>('done', 'fail', 'batch', 'stage'), { minLength: 1, maxLength: 4 }), async (s, steps, outcomes) => {
        world?.unmount();
        seen.toasts = [];
        seen.panel = null;
        const w = (world = await startWorld(s, outcomes));
        for (const { action, pick, answers } of steps) {
          await actions[action](w, pick);
          observe(w);
          holds(w, 'step');
          await release(s, answers);
          observe(w);
          holds(w, 'step');
        }
        await drain(s);
        observe(w);
        holds(w, 'end');
        expect(w.service.unknown).toEqual([]);
        if (process.env.RACES_DEBUG) console.log(JSON.stringify({ steps: steps.map((x) => x.action), presses: w.presses.length, streams: w.service.streams.map((c) => `${c.user}:${c.threadId}:${c.text}`), toasts: seen.toasts.map((t) => t.text), user: w.mods.workspaces.getState().authUser?.username, requests: w.service.requests.length }));
      }),
      { numRuns: RUNS, seed: SEED, endOnFailure: process.env.RACES_SHRINK === '0' },
    );
  });
});
