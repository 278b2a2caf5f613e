import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { useWritingSkillStore } from '../account/useWritingSkillStore';
import { useWritingStyleStore } from '../account/useWritingStyleStore';
import { cardDraft, holdCard, keepDraft } from '../conversation/cardHolds';
import { beginThreadLoad, threadLoading, trackThreadLoad } from '../engine/conversation';
import { beginLoading, currentLoadingCount, type ChatMessage } from '../engine/messages';
import { scheduleMessageCacheSave } from '../engine/messageCache';
import { installRunHarness, type RunHarness } from '../engine/testing/runHarness';
import { useChatStore } from '../engine/useChatStore';
import { useTraceStore } from '../engine/useTraceStore';
import { billingWatchCount, watchBillingOperation } from '../engine/watch';
import { pollPipelineAfterDisconnect } from '../pipeline/contentRefresh';
import { draftWaiting, writeWaitingDrafts } from '../pipeline/draftWrites';
import { readyEdgeMemory } from '../pipeline/readyEdge';
import { useAnnotationPanel } from '../pipeline/useAnnotationPanel';
import { useAnnotationStore } from '../pipeline/useAnnotationStore';
import { useContentStore } from '../pipeline/useContentStore';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';
import { registeredAccountState } from './accountEvents';
import { accountToasts } from './toasts';
import { configureSessionStore } from './sessionStore';
import { deferred, json, type FakeAnswer } from './testing/serviceHost';
import { threadDeleted, useWorkspaceStore } from './useWorkspaceStore';

const toast = vi.hoisted(() => ({ error: vi.fn(() => 't-1'), success: vi.fn(), info: vi.fn(), warning: vi.fn(), dismiss: vi.fn(), getToasts: () => [] }));
vi.mock('sonner', () => ({ toast }));

// The sources of the floors, tests and their helpers left out.
const sources = import.meta.glob<string>(
  ['../{core,account,engine,pipeline,conversation,app}/**/*.{ts,tsx}', '!**/*.test.{ts,tsx}', '!**/testing/**', '!**/bench/**', '!**/*.bench.{ts,tsx}', '!**/*.d.ts'],
  { query: '?raw', import: 'default', eager: true },
);

let h: RunHarness;
beforeEach(() => {
  vi.useFakeTimers();
  h = installRunHarness({ billingOn: false, threadId: '' });
  h.stream.host.route('POST', '/api/auth/logout', json(200, {}));
});
afterEach(() => {
  h.uninstall();
  vi.useRealTimers();
});

const signOut = () => act(() => useWorkspaceStore.getState().handleLogout(() => undefined));
const note = { id: 'a-1', artifact_rel: '总纲.md', label: 'abstract', quote: '雾', context_before: '', context_after: '', status: 'pending' };
const said: ChatMessage[] = [{ role: 'user', content: '第一章', messageId: 'u-1' }];
const creations = () => h.stream.host.requests.filter((r) => r.method === 'POST' && r.path === '/api/threads').length;
let panel: { current: ReturnType<typeof useAnnotationPanel> };
const keepEdit = vi.fn(() => Promise.resolve());
let newest: () => boolean;

// Each registered piece of account state: set as its account leaves it, and found as the next account must find it.
const table: Array<[string, () => unknown, () => unknown]> = [
  [
    'workspace store: account epoch, loads, deleted threads',
    async () => {
      h.stream.host.route('DELETE', '/api/threads/th-gone', json(200, {}));
      await useWorkspaceStore.getState().handleDeleteThread('th-gone');
      expect(threadDeleted('th-gone')).toBe(true);
    },
    () => expect(threadDeleted('th-gone')).toBe(false),
  ],
  [
    'writing styles: epoch, request, library',
    () => useWritingStyleStore.setState({ assets: [{ style_id: 's-1', name: '冷峻' } as never], loaded: true }),
    () => expect(useWritingStyleStore.getState()).toMatchObject({ assets: [], loaded: false }),
  ],
  [
    'writing skills: epoch, requests, skills',
    () => useWritingSkillStore.setState({ skills: [{ skill_id: 'k-1' } as never], enabledLoaded: true }),
    () => expect(useWritingSkillStore.getState()).toMatchObject({ skills: [], enabledLoaded: false }),
  ],
  [
    'billing: generation, running read, credits',
    () => useBillingStore.setState({ budget: '9', budgetEdited: true }),
    () => expect(useBillingStore.getState()).toMatchObject({ account: null, budget: '', budgetEdited: false }),
  ],
  [
    'trace store',
    () => useTraceStore.setState({ traceRuns: [{ trace_id: 'tr-1' } as never], historyDetails: { 'tr-1': null as never } }),
    () => expect(useTraceStore.getState()).toMatchObject({ traceRuns: [], historyDetails: {} }),
  ],
  [
    'message cache: pending writes',
    () => {
      configureSessionStore({ getUsername: () => 'writer' });
      scheduleMessageCacheSave('ws-1', 'th-1', said);
      expect(vi.getTimerCount()).toBe(1);
    },
    () => expect(vi.getTimerCount()).toBe(0),
  ],
  [
    'billing watches',
    () => {
      watchBillingOperation({ userMessageId: 'u-1', threadId: 'th-1', workspaceId: 'ws-1' });
      expect(billingWatchCount()).toBe(1);
    },
    () => expect(billingWatchCount()).toBe(0),
  ],
  [
    'threads being made',
    async () => {
      h.stream.host.route('POST', '/api/threads', () => deferred<FakeAnswer>().promise);
      void useChatStore.getState().submit('写第一章');
      await vi.advanceTimersByTimeAsync(0);
      expect(creations()).toBe(1);
    },
    // The next account's first send in a book of the same id makes a thread of its own.
    async () => {
      h.record.workspaceId = 'ws-1';
      useChatStore.setState({ messagesOwner: { workspaceId: 'ws-1', threadId: '' } });
      void useChatStore.getState().submit('写第二章');
      await vi.advanceTimersByTimeAsync(0);
      expect(creations()).toBe(2);
    },
  ],
  [
    'thread history loads',
    () => {
      void trackThreadLoad('th-1', new Promise<void>(() => undefined));
      newest = beginThreadLoad('th-1');
      expect([threadLoading('th-1'), newest()]).toEqual([true, true]);
    },
    () => expect([threadLoading('th-1'), newest()]).toEqual([false, false]),
  ],
  [
    'chat store: runs, prompt, threads, sends prepared',
    () => useChatStore.setState({ prompt: '未发的草稿', threadMessages: { 'th-1': said } }),
    () => expect(useChatStore.getState()).toMatchObject({ prompt: '', threadMessages: {} }),
  ],
  [
    'runs counted as loading',
    () => beginLoading((partial) => useChatStore.setState(partial)),
    () => {
      expect(currentLoadingCount()).toBe(0);
      expect(useChatStore.getState().loading).toBe(false);
    },
  ],
  [
    'annotation store: book, marks, changes',
    () => useAnnotationStore.setState({ workspaceId: 'ws-1', annotations: [note] }),
    () => expect(useAnnotationStore.getState()).toMatchObject({ workspaceId: null, annotations: [] }),
  ],
  [
    'content store',
    () => useContentStore.setState({ outlineWorkspaceId: 'ws-1', outlineFiles: [{ rel: '总纲.md', markdown: '# 总纲' }] }),
    () => expect(useContentStore.getState()).toMatchObject({ outlineWorkspaceId: '', outlineFiles: [] }),
  ],
  [
    'disconnect pollers',
    () => {
      pollPipelineAfterDisconnect('ws-1');
      expect(vi.getTimerCount()).toBe(1);
    },
    () => expect(vi.getTimerCount()).toBe(0),
  ],
  [
    'ready flags seen',
    () => readyEdgeMemory.set('ws-1', false),
    () => expect(readyEdgeMemory.size).toBe(0),
  ],
  [
    'stage session store',
    () => useStageSessionStore.setState({ threadStageMeta: { 'th-1': { stage: 'outline', boundAt: '' } }, transitioning: true }),
    () => expect(useStageSessionStore.getState()).toMatchObject({ threadStageMeta: {}, transitioning: false }),
  ],
  [
    'annotation hand-over press',
    async () => {
      useWorkspaceStore.setState({ hasApiKey: true });
      h.stream.host.route('POST', '/api/workspaces/ws-1/annotations/dispatch', () => deferred<FakeAnswer>().promise);
      useAnnotationStore.setState({ workspaceId: 'ws-1', annotations: [note] });
      ({ result: panel } = renderHook(() => useAnnotationPanel({ workspaceId: 'ws-1', fiveMode: false, files: [], activeRel: '', onSelect: () => undefined })));
      act(() => panel.current.drawer.onDispatch());
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect(panel.current.drawer.dispatching).toBe(true);
    },
    () => expect(panel.current.drawer.dispatching).toBe(false),
  ],
  [
    'chapter edits waiting for a pause in typing',
    () => {
      keepEdit.mockClear();
      draftWaiting({}, keepEdit);
    },
    // Written once, at the end of the account that typed it; nothing is left to write for the next.
    async () => {
      expect(keepEdit).toHaveBeenCalledTimes(1);
      await writeWaitingDrafts();
      expect(keepEdit).toHaveBeenCalledTimes(1);
    },
  ],
  [
    'toasts on the screen',
    () => {
      toast.dismiss.mockClear();
      accountToasts().error('已离开原对话，「年长十岁」未发出');
    },
    () => expect(toast.dismiss.mock.calls).toEqual([['t-1']]),
  ],
  [
    'question card presses',
    () => expect(holdCard('ws-1:th-1:tr-1')).not.toBeNull(),
    () => expect(holdCard('ws-1:th-1:tr-1')).not.toBeNull(),
  ],
  [
    'question card saved texts',
    () => keepDraft('ws-1:th-1:tr-1', { text: '年长十岁' }),
    () => expect(cardDraft('ws-1:th-1:tr-1')).toBeUndefined(),
  ],
];

describe("the account's state", () => {
  it('every piece registered has its case below', () => {
    expect([...registeredAccountState()].sort()).toEqual(table.map(([name]) => name).sort());
  });

  it.each(table)('%s: set, then cleared by signing out', async (_name, set, cleared) => {
    await set();
    await signOut();
    await cleared();
  });

  // A press of the ended account still out frees nothing of the next account's, whose own press holds the card.
  it("an ended account's press, answered late, does not free the next account's card", async () => {
    const release = holdCard('ws-1:th-1:tr-1');
    await signOut();
    expect(holdCard('ws-1:th-1:tr-1')).not.toBeNull();
    release?.();
    expect(holdCard('ws-1:th-1:tr-1')).toBeNull();
  });
});

/** Module-level `let`s and empty `Map`s, `Set`s and lists of a source, by name and line. */
function moduleState(source: string): Array<{ name: string; line: number }> {
  const declaration = /^(?:export )?(?:let (\w+)|const (\w+)(?:: .+?)? = (?:new (?:Map|Set)\b[^(]*\(\)|\[\]);)/;
  return source.split('\n').flatMap((text, line) => {
    const found = declaration.exec(text);
    return found ? [{ name: found[1] ?? found[2], line }] : [];
  });
}

/** The comment above a declaration, over the declarations of its group. */
function commentAbove(lines: string[], line: number): string {
  let at = line - 1;
  while (at >= 0 && /^(?:export )?(?:let|const) /.test(lines[at])) at -= 1;
  const comment: string[] = [];
  for (; at >= 0 && /^\s*(?:\/\/|\/\*|\*)/.test(lines[at]); at -= 1) comment.push(lines[at]);
  return comment.join(' ');
}

/** The text of the source's registrations, each with its continuation lines. */
function registrations(lines: string[]): string {
  const kept: string[] = [];
  let inside = false;
  for (const text of lines) {
    if (text.startsWith('registerAccountState(')) inside = true;
    else if (!/^[\s})]/.test(text)) inside = false;
    // The names the registrations give are no declared names.
    if (inside) kept.push(text.replace(/'[^']*'/g, "''"));
  }
  return kept.join('\n');
}

/** The module-level state of a source that is neither registered there nor marked as outliving the account. */
function looseState(source: string): string[] {
  const lines = source.split('\n');
  const registered = registrations(lines);
  return moduleState(source)
    .filter(({ line }) => !/\b(?:outlives?|ends with) the account\b/i.test(commentAbove(lines, line)))
    .filter(({ name }) => !new RegExp(`\\b${name}\\b`).test(registered))
    .map(({ name }) => name);
}

describe('module-level state', () => {
  // What a module keeps between calls is either the account's, cleared at its end by the registry, or says where it
  // is declared that it outlives the account (or which registered clear ends it).
  it('is registered in its module or says that it outlives the account', () => {
    const loose = Object.entries(sources).flatMap(([path, source]) => looseState(source).map((name) => `${path.replace(/^\.\.\//, '').replace(/^\.\//, 'core/')}: ${name}`));
    expect(Object.keys(sources).length).toBeGreaterThan(100);
    expect(loose).toEqual([]);
  });

  it.each([
    ['an unmarked flag', 'let busy = false;\n', ['busy']],
    ['a marked one', "// Outlives the account: the page's frame.\nlet frame = 0;\n", []],
    ['a group under one mark', '// Outlive the account: numbers only grow.\nlet a = 0;\nlet b = 0;\n', []],
    ['a registered map', "const held = new Map<string, symbol>();\nregisterAccountState('held', () => {\n  held.clear();\n});\n", []],
    ['a map registered by another name', "const held = new Map<string, symbol>();\nregisterAccountState('held', () => other.clear());\n", ['held']],
    ['an empty list', 'const shown: string[] = [];\n', ['shown']],
    ['a list of functions', 'const steps: (() => void)[] = [];\n', ['steps']],
    ['a constant set with members', "const KNOWN = new Set(['a']);\n", []],
  ])('the check finds %s', (_name, source, expected) => {
    expect(looseState(source)).toEqual(expected);
  });
});
