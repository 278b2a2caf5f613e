import { renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, holdRoute, installFakeHost, json, type FakeHost } from '../core/testing/serviceHost';
import { buildContentSnapshot } from '../core/contentSnapshot';
import type { OutlineAnswer } from '../core/types';

type Refresh = typeof import('./contentRefresh');
let host: FakeHost;
let refresh: Refresh;
let useContentPolling: typeof import('./useContentPolling')['useContentPolling'];
let useContentStore: typeof import('./useContentStore')['useContentStore'];
let useWorkRailStore: typeof import('./useWorkRailStore')['useWorkRailStore'];
let useWorkspaceStore: typeof import('../core/useWorkspaceStore')['useWorkspaceStore'];
let useAnnotationStore: typeof import('./useAnnotationStore')['useAnnotationStore'];

const MEMBERS = ['storyline', 'characters', 'objects', 'worldview', 'outline'];
const pipeline = (phase = 'outline') => ({ kind: 'five', phase, next_unit: '总纲', ready: { ready: false, next: 'volume' } });
const outline = (files: Array<[string, string]> = [['主题.md', '# 主题']], phase = 'outline'): OutlineAnswer => ({
  kind: 'five',
  pipeline: pipeline(phase),
  files: files.map(([rel, markdown]) => ({ rel, markdown })),
});

/** The five answers of a book with nothing in it but what `over` gives. */
function serveBook(ws: string, over: Partial<Record<string, unknown>> = {}) {
  const answers: Record<string, unknown> = {
    storyline: { index_markdown: ' \u3000\n', entries: [], panorama: [], rhythm: null, format: 'v2' },
    characters: { characters: [] },
    objects: { objects: [] },
    worldview: { markdown: '' },
    outline: outline([]),
    ...over,
  };
  for (const member of MEMBERS) host.route('GET', `/api/workspaces/${ws}/${member}`, json(200, answers[member]));
}

const reads = (ws = 'w1') => host.requests.filter((r) => r.path.startsWith(`/api/workspaces/${ws}/`)).map((r) => r.path.split('/').pop());
const refreshes = (ws = 'w1') => reads(ws).filter((member) => member === 'outline').length;
const activate = (ws: string) => useWorkspaceStore.setState({ activeWorkspaceId: ws });

beforeEach(async () => {
  vi.resetModules();
  host = installFakeHost();
  refresh = await import('./contentRefresh');
  ({ useContentPolling } = await import('./useContentPolling'));
  ({ useContentStore } = await import('./useContentStore'));
  ({ useWorkRailStore } = await import('./useWorkRailStore'));
  ({ useWorkspaceStore } = await import('../core/useWorkspaceStore'));
  ({ useAnnotationStore } = await import('./useAnnotationStore'));
  activate('w1');
});
afterEach(() => {
  vi.useRealTimers();
  host.uninstall();
});

describe('refreshWorkspaceContent', () => {
  it('makes the five reads one after another and stores the outline for its book', async () => {
    serveBook('w1', { outline: outline() });
    expect(await refresh.refreshWorkspaceContent('w1', refresh.contentSetters)).toBe(true);
    expect(reads()).toEqual(MEMBERS);
    expect(useContentStore.getState()).toMatchObject({ outlineWorkspaceId: 'w1', outlineFiles: [{ rel: '主题.md' }] });
  });

  it.each([
    ['nothing anywhere (a blank index counts as none)', {}, false],
    ['storyline entries', { storyline: { index_markdown: '', entries: [{ title: '一' }] } }, true],
    ['a storyline index', { storyline: { index_markdown: '# 线', entries: [] } }, true],
    ['characters', { characters: { characters: [{ name: '甲' }] } }, true],
    ['objects', { objects: { objects: [{ name: '剑' }] } }, true],
    ['a worldview', { worldview: { markdown: '雾港' } }, true],
    ['outline files', { outline: outline() }, true],
  ])('%s: %s', async (_name, over, found) => {
    serveBook('w1', over);
    expect(await refresh.refreshWorkspaceContent('w1', refresh.contentSetters)).toBe(found);
  });

  it('stops at the answer in flight when the book changes, and stores nothing', async () => {
    serveBook('w1', { outline: outline() });
    host.route('GET', '/api/workspaces/w1/characters', () => {
      activate('w2');
      return json(200, { characters: [] });
    });
    useWorkRailStore.setState({ pollError: true });
    expect(await refresh.refreshContentSafely('w1', refresh.contentSetters)).toBe(false);
    expect(reads()).toEqual(['storyline', 'characters']);
    expect(useContentStore.getState().outlineFiles).toEqual([]);
    expect(useWorkRailStore.getState().pollError).toBe(true);
  });

  it('keeps the held file list and pipeline when the outline did not change', async () => {
    serveBook('w1', { outline: outline([['主题.md', '# 主题'], ['总纲.md', '# 总纲']]) });
    await refresh.refreshWorkspaceContent('w1', refresh.contentSetters);
    const held = useContentStore.getState();
    await refresh.refreshWorkspaceContent('w1', refresh.contentSetters);
    expect(useContentStore.getState().outlineFiles).toBe(held.outlineFiles);
    expect(useContentStore.getState().outlinePipeline).toBe(held.outlinePipeline);
    serveBook('w1', { outline: outline([['主题.md', '# 主题'], ['总纲.md', '# 总纲 改']], 'volume') });
    await refresh.refreshWorkspaceContent('w1', refresh.contentSetters);
    expect(useContentStore.getState().outlineFiles).not.toBe(held.outlineFiles);
    expect(useContentStore.getState().outlinePipeline).toMatchObject({ phase: 'volume' });
  });
});

describe('a pipeline record applied while the outline is read', () => {
  it.each([
    ['a stage change or stream event', () => useContentStore.getState().setOutlinePipeline(pipeline('volume'))],
    ['a bootstrap of the same book', () => useContentStore.getState().setContentData(buildContentSnapshot('w1', { threads: [], outline: outline([], 'volume') }), 'w1')],
  ])('%s is never replaced by the older record the read brings back; its files are still stored', async (_name, apply) => {
    serveBook('w1');
    const held = holdRoute(host, 'GET', '/api/workspaces/w1/outline');
    const read = refresh.refreshWorkspaceContent('w1', refresh.contentSetters);
    await vi.waitFor(() => expect(held).toHaveLength(1));
    apply();
    held[0].resolve(json(200, outline([['主题.md', '# 主题'], ['总纲.md', '# 总纲']], 'outline')));
    expect(await read).toBe(true);
    expect(useContentStore.getState().outlinePipeline).toMatchObject({ phase: 'volume' });
    expect(useContentStore.getState().outlineFiles.map((f) => f.rel)).toEqual(['主题.md', '总纲.md']);
  });

  it('a record applied before the outline read began is replaced by the read, which is newer', async () => {
    serveBook('w1', { outline: outline([], 'chapter') });
    const held = holdRoute(host, 'GET', '/api/workspaces/w1/storyline');
    const read = refresh.refreshWorkspaceContent('w1', refresh.contentSetters);
    await vi.waitFor(() => expect(held).toHaveLength(1));
    useContentStore.getState().setOutlinePipeline(pipeline('volume'));
    held[0].resolve(json(200, { index_markdown: '', entries: [] }));
    await read;
    expect(useContentStore.getState().outlinePipeline).toMatchObject({ phase: 'chapter' });
  });
});

describe('refreshContentSafely', () => {
  it('a worldview failure with a detail sets the error and the rail status, skips the outline; a good read clears both', async () => {
    serveBook('w1', { outline: outline() });
    host.route('GET', '/api/workspaces/w1/worldview', json(500, { detail: '世界观读取超时' }));
    expect(await refresh.refreshContentSafely('w1', refresh.contentSetters)).toBe(false);
    expect(reads()).toEqual(['storyline', 'characters', 'objects', 'worldview']);
    expect(useContentStore.getState().outlineError).toBe('人物卡加载失败：世界观读取超时');
    expect(useWorkRailStore.getState().pollError).toBe(true);

    serveBook('w1', { outline: outline() });
    expect(await refresh.refreshContentSafely('w1', refresh.contentSetters)).toBe(true);
    expect(useContentStore.getState().outlineError).toBe('');
    expect(useWorkRailStore.getState().pollError).toBe(false);
  });

  it('a plain-text rejection of the host gives the fixed text', async () => {
    serveBook('w1');
    host.failNext('http_request', 'error sending request');
    await refresh.refreshContentSafely('w1', refresh.contentSetters);
    expect(useContentStore.getState().outlineError).toBe('人物卡加载失败，请重试。');
  });

  // The listing is stored as it came: the views leave out what names no path. No read failed.
  it.each([
    ['as long as the held one', [['主题.md', '# 主题'], ['总纲.md', '# 总纲']]],
    ['longer than the held one', [['主题.md', '# 主题']]],
  ])('an outline with an empty entry, %s, is stored and keeps the selection; no failure is said', async (_name, held) => {
    useContentStore.setState({ outlineWorkspaceId: 'w1', outlineFiles: outline(held as Array<[string, string]>).files, activeOutlineRel: '总纲.md' });
    const listing = { ...outline([['总纲.md', '# 总纲']]), files: [null, { rel: '总纲.md', markdown: '# 总纲' }] };
    serveBook('w1', { outline: listing });
    expect(await refresh.refreshContentSafely('w1', refresh.contentSetters)).toBe(true);
    expect(useContentStore.getState()).toMatchObject({ outlineError: '', outlineFiles: listing.files, activeOutlineRel: '总纲.md' });
    expect(useWorkRailStore.getState().pollError).toBe(false);
  });

  it('a failure for a book left meanwhile changes nothing', async () => {
    serveBook('w1');
    host.route('GET', '/api/workspaces/w1/objects', () => {
      activate('w2');
      return json(500, { detail: '坏了' });
    });
    expect(await refresh.refreshContentSafely('w1', refresh.contentSetters)).toBe(false);
    expect(useContentStore.getState().outlineError).toBe('');
    expect(useWorkRailStore.getState().pollError).toBe(false);
  });
});

describe('the queue', () => {
  it('an unforced refresh while one runs answers false with no call; a forced one runs after it', async () => {
    serveBook('w1', { outline: outline() });
    const gate = deferred<void>();
    host.route('GET', '/api/workspaces/w1/storyline', async () => {
      await gate.promise;
      return json(200, { index_markdown: '', entries: [] });
    });
    const first = refresh.refreshContent('w1', true);
    await vi.waitFor(() => expect(refresh.isContentRefreshBusy()).toBe(true));
    expect(await refresh.refreshContent('w1')).toBe(false);
    const forced = refresh.refreshContent('w1', true);
    expect(reads()).toEqual(['storyline']);
    gate.resolve();
    expect(await first).toBe(true);
    expect(await forced).toBe(true);
    expect(reads()).toEqual([...MEMBERS, ...MEMBERS]);
    expect(refresh.isContentRefreshBusy()).toBe(false);
  });
});

describe('pollPipelineAfterDisconnect', () => {
  it('refreshes every 5 s and stops after 23 refreshes', async () => {
    vi.useFakeTimers();
    serveBook('w1', { outline: outline() });
    useContentStore.setState({ outlinePipeline: pipeline('outline') });
    refresh.pollPipelineAfterDisconnect('w1');
    await vi.advanceTimersByTimeAsync(4_999);
    expect(refreshes()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(refreshes()).toBe(1);
    await vi.advanceTimersByTimeAsync(5_000 * 30);
    expect(refreshes()).toBe(23);
  });

  it('stops at the first tick after the phase changed', async () => {
    vi.useFakeTimers();
    serveBook('w1', { outline: outline() });
    useContentStore.setState({ outlinePipeline: pipeline('outline'), outlineWorkspaceId: 'w1' });
    refresh.pollPipelineAfterDisconnect('w1');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(refreshes()).toBe(2);
    useContentStore.setState({ outlinePipeline: pipeline('volume') });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(refreshes()).toBe(2);
  });

  it('a new start replaces the running poller and remembers the phase at its start', async () => {
    vi.useFakeTimers();
    serveBook('w1', { outline: outline([], 'theme') });
    useContentStore.setState({ outlinePipeline: pipeline('theme') });
    refresh.pollPipelineAfterDisconnect('w1');
    await vi.advanceTimersByTimeAsync(2_500);
    refresh.pollPipelineAfterDisconnect('w1');
    await vi.advanceTimersByTimeAsync(5_000);
    // One poller: the second's first tick at 7.5 s; the first would have ticked at 5 s.
    expect(refreshes()).toBe(1);
  });
  // A run in a book that is not shown loses its connection: each book's poller follows its own book's phase.
  it("a start for a book not shown leaves the shown book's poller running, and follows its own book's phase", async () => {
    vi.useFakeTimers();
    serveBook('w1', { outline: outline([], 'theme') });
    serveBook('w2', { outline: outline() });
    activate('w2');
    useContentStore.setState({ outlineWorkspaceId: 'w2', outlinePipeline: pipeline('outline') });
    refresh.pollPipelineAfterDisconnect('w2');
    await vi.advanceTimersByTimeAsync(5_000);
    refresh.pollPipelineAfterDisconnect('w1');
    await vi.advanceTimersByTimeAsync(10_000);
    expect([refreshes('w2'), refreshes('w1')]).toEqual([3, 0]);
    // The shown book's stage change ends its own poller only.
    useContentStore.setState({ outlinePipeline: pipeline('volume') });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(refreshes('w2')).toBe(3);

    activate('w1');
    useContentStore.setState({ outlineWorkspaceId: 'w1', outlinePipeline: pipeline('theme') });
    await vi.advanceTimersByTimeAsync(10_000);
    expect([refreshes('w2'), refreshes('w1')]).toEqual([3, 2]);
    useContentStore.setState({ outlinePipeline: pipeline('outline') });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(refreshes('w1')).toBe(2);
  });
});

describe('the disconnect poller ends with its account', () => {
  // Signed out and in again with the same book shown: the ended session's poller reads on for two minutes.
  it('a sign-out ends it: signed in again with the book shown, it reads nothing and no timer is left', async () => {
    vi.useFakeTimers();
    serveBook('w1', { outline: outline() });
    useContentStore.setState({ outlineWorkspaceId: 'w1', outlinePipeline: pipeline('outline') });
    refresh.pollPipelineAfterDisconnect('w1');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(refreshes()).toBe(1);
    const { announceAccountEnded } = await import('../core/accountEvents');
    activate('');
    announceAccountEnded();
    activate('w1');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(refreshes()).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a book's deletion ends its poller and leaves another book's running", async () => {
    vi.useFakeTimers();
    serveBook('w2', { outline: outline() });
    refresh.pollPipelineAfterDisconnect('w1');
    refresh.pollPipelineAfterDisconnect('w2');
    refresh.endDisconnectPolling('w1');
    activate('w2');
    await vi.advanceTimersByTimeAsync(5_000);
    expect([vi.getTimerCount(), refreshes('w2')]).toEqual([1, 1]);
  });
});

describe('useContentPolling', () => {
  const setters = () => refresh.contentSetters;
  const mount = (props: { activeWorkspaceId: string; loading: boolean; bootstrapping: boolean }) =>
    renderHook((p) => useContentPolling({ ...p, setters: setters() }), { initialProps: props });

  it('refreshes at once and every 2 s while a run goes on, until it ends', async () => {
    vi.useFakeTimers();
    serveBook('w1', { outline: outline() });
    const hook = mount({ activeWorkspaceId: 'w1', loading: true, bootstrapping: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(refreshes()).toBe(1);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(refreshes()).toBe(3);
    hook.rerender({ activeWorkspaceId: 'w1', loading: false, bootstrapping: false });
    await vi.advanceTimersByTimeAsync(10_000);
    // The run's end brings one more; the book has files, so no second.
    expect(refreshes()).toBe(4);
    hook.unmount();
  });

  it.each([
    ['while a book loads', () => ({ bootstrapping: true })],
    ['while the user annotates', () => (useAnnotationStore.getState().setInteracting(true), {})],
  ])('skips polite ticks %s', async (_name, arrange) => {
    vi.useFakeTimers();
    serveBook('w1', { outline: outline() });
    const extra = arrange();
    mount({ activeWorkspaceId: 'w1', loading: true, bootstrapping: false, ...extra });
    await vi.advanceTimersByTimeAsync(6_000);
    expect(refreshes()).toBe(0);
  });

  it('goes on polling after a failed read, and the next good read clears the error', async () => {
    vi.useFakeTimers();
    serveBook('w1', { outline: outline() });
    host.route('GET', '/api/workspaces/w1/storyline', json(502, { detail: '网关超时' }));
    const hook = mount({ activeWorkspaceId: 'w1', loading: true, bootstrapping: false });
    await vi.advanceTimersByTimeAsync(4_000);
    expect(reads().filter((m) => m === 'storyline')).toHaveLength(3);
    expect(useWorkRailStore.getState().pollError).toBe(true);
    serveBook('w1', { outline: outline() });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(refreshes()).toBe(1);
    expect(useWorkRailStore.getState().pollError).toBe(false);
    hook.unmount();
  });

  it('skips a tick that finds a read running', async () => {
    vi.useFakeTimers();
    serveBook('w1', { outline: outline() });
    const gate = deferred<void>();
    host.route('GET', '/api/workspaces/w1/storyline', async () => {
      await gate.promise;
      return json(200, { index_markdown: '', entries: [] });
    });
    const hook = mount({ activeWorkspaceId: 'w1', loading: true, bootstrapping: false });
    await vi.advanceTimersByTimeAsync(6_000);
    expect(reads().filter((m) => m === 'storyline')).toHaveLength(1);
    gate.resolve();
    await vi.advanceTimersByTimeAsync(0);
    hook.unmount();
    expect(refreshes()).toBe(1);
  });

  it.each([
    ['finds nothing: once more 2.5 s later', outline([]), 2],
    ['finds files: no second read', outline(), 1],
  ])('a run that ends and %s', async (_name, answer, count) => {
    vi.useFakeTimers();
    serveBook('w1', { outline: answer });
    const hook = mount({ activeWorkspaceId: 'w1', loading: false, bootstrapping: false });
    hook.rerender({ activeWorkspaceId: 'w1', loading: true, bootstrapping: true });
    hook.rerender({ activeWorkspaceId: 'w1', loading: false, bootstrapping: false });
    await vi.advanceTimersByTimeAsync(2_499);
    expect(refreshes()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(refreshes()).toBe(count);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(refreshes()).toBe(count);
  });

  it('the end-of-run read waits behind a running read rather than being dropped', async () => {
    vi.useFakeTimers();
    serveBook('w1', { outline: outline() });
    useAnnotationStore.getState().setInteracting(false);
    const gate = deferred<void>();
    host.route('GET', '/api/workspaces/w1/storyline', async () => {
      await gate.promise;
      return json(200, { index_markdown: '', entries: [] });
    });
    const hook = mount({ activeWorkspaceId: 'w1', loading: true, bootstrapping: false });
    await vi.advanceTimersByTimeAsync(0);
    hook.rerender({ activeWorkspaceId: 'w1', loading: false, bootstrapping: false });
    gate.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(refreshes()).toBe(2);
  });
});
