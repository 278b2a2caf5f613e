import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { deferred, json, type FakeAnswer } from '../core/testing/serviceHost';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import type { ChatMessage } from '../engine/messages';
import { installRunHarness, type RunHarness } from '../engine/testing/runHarness';
import { thread } from '../engine/testing/workspaceRecord';
import { useChatStore } from '../engine/useChatStore';
import { HAND_OVER_TEXTS, useAnnotationPanel } from './useAnnotationPanel';
import { useAnnotationStore } from './useAnnotationStore';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

const PACKAGE = '请按以下读者标注逐条修改对应产物\n\n<!-- annotation-ids: a-1 -->';
const earlier: ChatMessage[] = [{ role: 'user', content: '第一章', messageId: 'u-0' }, { role: 'assistant', content: '写好了第一章', status: 'completed' }];
const other: ChatMessage[] = [{ role: 'user', content: '别处', messageId: 'u-9' }, { role: 'assistant', content: '别处的回复', status: 'completed' }];

let h: RunHarness;
const chat = () => useChatStore.getState();

beforeEach(() => {
  vi.useFakeTimers();
  for (const fn of Object.values(toast)) fn.mockReset();
  h = installRunHarness();
  h.stream.script('stage-rows');
  h.record.threads.push(thread('th-2'));
  useWorkspaceStore.setState({ hasApiKey: true, activePanel: 'artifacts' });
  useAnnotationStore.setState({ workspaceId: 'ws-1', annotations: [] });
  useChatStore.setState({ messages: earlier, messagesOwner: { workspaceId: 'ws-1', threadId: 'th-1' } });
});
afterEach(() => {
  h.uninstall();
  vi.useRealTimers();
});

/** The writer's moves while the hand-over is out: on the dispatch's answer, or on the send's budget. */
const openOtherBook = () => {
  h.record.workspaceId = 'ws-2';
  h.record.threadId = 'th-9';
  useChatStore.setState({ messages: other, messagesOwner: { workspaceId: 'ws-2', threadId: 'th-9' } });
};
const openOtherThread = () => {
  chat().threadMessages['th-2'] = other;
  chat().switchThread('th-2');
};

async function handOver(move: { onDispatch?: () => void; onBudget?: () => void }) {
  const answered = deferred<FakeAnswer>();
  h.stream.host.route('POST', '/api/workspaces/ws-1/annotations/dispatch', () => answered.promise);
  const budget = deferred<number>();
  useBillingStore.setState({ submissionBudget: () => budget.promise });
  const { result } = renderHook(() => useAnnotationPanel({ workspaceId: 'ws-1', fiveMode: false, files: [], activeRel: '', onSelect: () => undefined }));
  act(() => result.current.drawer.onDispatch());
  await act(() => vi.advanceTimersByTimeAsync(0));
  move.onDispatch?.();
  answered.resolve(json(200, { message: PACKAGE, invalidated: 0 }));
  await act(() => vi.advanceTimersByTimeAsync(0));
  move.onBudget?.();
  budget.resolve(5);
  await act(() => vi.advanceTimersByTimeAsync(60_000));
}

describe('the annotation hand-over', () => {
  it('goes out in the thread it was made in and says so once its pair is there', async () => {
    await handOver({});
    expect(h.stream.streams.map((s) => s.request.body)).toEqual([expect.objectContaining({ thread_id: 'th-1', prompt: PACKAGE })]);
    expect(toast.success).toHaveBeenCalledWith('已交给陪练，处理过程见对话面板');
    expect(toast.error).not.toHaveBeenCalled();
  });

  // It is not the writer's typing: it never follows the writer elsewhere, and is never lost without a word.
  it.each([
    ['another book was opened while the dispatch was out', { onDispatch: openOtherBook }, other],
    ['another thread was opened while the send waited for its budget', { onBudget: openOtherThread }, other],
  ])('%s: nothing is sent anywhere, the writer is told and the package waits in the composer', async (_n, move, shown) => {
    useChatStore.setState({ prompt: '草稿' });
    await handOver(move);
    expect(h.stream.streams).toEqual([]);
    expect(chat().messages).toBe(shown);
    expect(toast.success).not.toHaveBeenCalled();
    expect(toast.error).toHaveBeenCalledWith(HAND_OVER_TEXTS.notSent);
    expect(chat().prompt).toBe(`草稿\n\n${PACKAGE}`);
  });

  it('its thread deleted while the send waited for its budget: the writer is told so, not sent back to it, and the package waits in the composer', async () => {
    const { endRunsOfDeleted } = await import('../engine/runRegistry');
    await handOver({
      onBudget: () => {
        h.record.threads = h.record.threads.filter((t) => t.thread_id !== 'th-1');
        h.record.threadId = '';
        endRunsOfDeleted({ threadId: 'th-1' });
      },
    });
    expect(h.stream.streams).toEqual([]);
    expect(toast.error).toHaveBeenCalledWith(HAND_OVER_TEXTS.deleted);
    expect(toast.error).not.toHaveBeenCalledWith(HAND_OVER_TEXTS.notSent);
    expect(chat().prompt).toBe(PACKAGE);
  });

  it('pressed in a book opened while the thread of the book left is still shown: nothing goes into that thread, the package waits in the composer', async () => {
    // ws-2 is open, its thread list not answered yet: ws-1's th-1 is still shown.
    h.record.workspaceId = 'ws-2';
    useAnnotationStore.setState({ workspaceId: 'ws-2' });
    h.stream.host.route('POST', '/api/workspaces/ws-2/annotations/dispatch', json(200, { message: PACKAGE, invalidated: 0 }));
    useBillingStore.setState({ submissionBudget: () => Promise.resolve(5) });
    const { result } = renderHook(() => useAnnotationPanel({ workspaceId: 'ws-2', fiveMode: false, files: [], activeRel: '', onSelect: () => undefined }));
    act(() => result.current.drawer.onDispatch());
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(h.stream.streams).toEqual([]);
    expect(toast.error).toHaveBeenCalledWith(HAND_OVER_TEXTS.notSent);
    expect(chat().prompt).toBe(PACKAGE);
  });

  it('a history read that refuses the send: the writer is told and the package waits in the composer', async () => {
    h.stream.host.route('GET', '/api/threads/th-1/conversation', json(502, { detail: 'Bad Gateway' }));
    useChatStore.setState({ historyFailedThreadIds: ['th-1'], messages: [] });
    await handOver({});
    expect(h.stream.streams).toEqual([]);
    expect(toast.success).not.toHaveBeenCalled();
    expect(toast.error).toHaveBeenCalledWith(HAND_OVER_TEXTS.notSent);
    expect(chat().prompt).toBe(PACKAGE);
  });
});

describe('the annotation hand-over of an account that ended', () => {
  // The next account signing in on this page holds the composer: nothing of the one that ended comes back.
  it.each([
    ['while the dispatch was out', 'onDispatch'],
    ['while the send waited for its budget', 'onBudget'],
  ] as const)('signed out %s: no package in the composer, no toast', async (_n, when) => {
    const { announceAccountEnded } = await import('../core/accountEvents');
    // As the workspace store's sign-out: no book or thread is active once the account has ended.
    const signOut = () => {
      h.record.workspaceId = '';
      h.record.threadId = '';
      announceAccountEnded();
    };
    await handOver({ [when]: signOut });
    expect(h.stream.streams).toEqual([]);
    expect(chat().prompt).toBe('');
    expect(toast.error).not.toHaveBeenCalled();
    expect(toast.success).not.toHaveBeenCalled();
    expect(toast.info).not.toHaveBeenCalled();
  });

  // The press of the account that ended is still out: the next account's drawer is free, and its press goes out.
  it("the next account's drawer is not held by the press still out", async () => {
    const { announceAccountEnded } = await import('../core/accountEvents');
    const first = deferred<FakeAnswer>();
    const dispatches: string[] = [];
    h.stream.host.route('POST', '/api/workspaces/ws-1/annotations/dispatch', () => {
      dispatches.push('ws-1');
      return dispatches.length === 1 ? first.promise : deferred<FakeAnswer>().promise;
    });
    const inputs = { workspaceId: 'ws-1', fiveMode: false, files: [], activeRel: '', onSelect: () => undefined };
    const a = renderHook(() => useAnnotationPanel(inputs));
    act(() => a.result.current.drawer.onDispatch());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(a.result.current.drawer.dispatching).toBe(true);
    a.unmount();
    act(() => announceAccountEnded());
    // The same user back in the same book: its marks are loaded again.
    useAnnotationStore.setState({ workspaceId: 'ws-1', annotations: [] });
    const b = renderHook(() => useAnnotationPanel(inputs));
    expect(b.result.current.drawer.dispatching).toBe(false);
    act(() => b.result.current.drawer.onDispatch());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(dispatches).toEqual(['ws-1', 'ws-1']);
    // The first press's answer frees nothing of the second's.
    first.resolve(json(200, { message: PACKAGE, invalidated: 0 }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(b.result.current.drawer.dispatching).toBe(true);
    expect(toast.success).not.toHaveBeenCalled();
  });
});
