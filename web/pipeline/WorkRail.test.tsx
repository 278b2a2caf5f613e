import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useChatStore } from '../engine/useChatStore';
import type { OutlineFile, PipelineState } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { useContentStore } from './useContentStore';
import { NARROW_LAYOUT_QUERY, useWorkRailStore, type FloatMode } from './useWorkRailStore';
import { WorkRail } from './WorkRail';

const refresh = vi.hoisted(() => vi.fn(async () => true));
vi.mock('./contentRefresh', async (original) => ({ ...(await original<object>()), refreshContent: refresh }));

const files = (...rels: string[]): OutlineFile[] => rels.map((rel) => ({ rel, markdown: `# ${rel}` }));
const five = (phase: string, nextUnit: string, awaiting: Record<string, unknown> = {}): PipelineState => ({
  kind: 'five',
  phase,
  next_unit: nextUnit,
  awaiting,
  ready: { ready: false, next: 'chapter' },
});

function show(mode: FloatMode, pipeline: PipelineState | null, list: OutlineFile[] = []) {
  useWorkRailStore.setState({ floatMode: mode });
  useContentStore.setState({ outlinePipeline: pipeline, outlineFiles: list });
  return render(<WorkRail />);
}

/** A media query list whose match a test flips. */
function mockNarrow(matches: boolean) {
  const listeners = new Set<(event: MediaQueryListEvent) => void>();
  const list = {
    media: NARROW_LAYOUT_QUERY,
    matches,
    addEventListener: (_: string, fn: (event: MediaQueryListEvent) => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: (event: MediaQueryListEvent) => void) => listeners.delete(fn),
  };
  vi.stubGlobal('matchMedia', (query: string) => {
    expect(query).toBe(NARROW_LAYOUT_QUERY);
    return list;
  });
  return {
    set(next: boolean) {
      list.matches = next;
      act(() => listeners.forEach((fn) => fn({ matches: next } as MediaQueryListEvent)));
    },
    listeners,
  };
}

beforeEach(() => {
  refresh.mockClear();
  useWorkRailStore.setState({ floatMode: 'mini', pollError: false });
  useChatStore.setState({ loading: false });
  useWorkspaceStore.setState({ activeWorkspaceId: 'w1', activePanel: 'chat' });
});
afterEach(() => vi.unstubAllGlobals());

const VOLUME = five('volume', '第1卷卷纲');

describe('what the rail shows', () => {
  it.each([
    ['no pipeline, even with files', null, files('主题.md'), { mini: ['开始对话后，进度会在这里出现。'], expanded: ['开始对话后，进度会在这里出现。'] }],
    ['a legacy book', { kind: 'legacy', phase: 'legacy' }, files('大纲.md'), { mini: ['旧版工作区', '旧版结构，只读查看'], expanded: ['旧版工作区', '旧版结构，只读查看'] }],
    ['phase volume after theme and outline', VOLUME, files('主题.md', '总纲.md'), {
      mini: ['定卷纲', '第 3 步 · 卷纲', '接下来写：第1卷卷纲', '刚写完：总纲'],
      expanded: ['定卷纲', '接下来写：第1卷卷纲', '刚写完：总纲'],
    }],
    ['next unit "题材"', five('theme', '题材'), [], { mini: ['第 1 步 · 主题', '接下来写：主题'], expanded: ['接下来写：主题'] }],
    ['awaiting a decision', five('volume', '第1卷卷纲', { volume_review: {} }), [], { mini: ['⏸ 等你拍板'], expanded: ['⏸ 等你拍板'] }],
  ])('%s', (_name, pipeline, list, expected) => {
    const mini = show('mini', pipeline as PipelineState | null, list);
    const card = screen.getByRole('button', { name: '展开作品详情' });
    for (const text of expected.mini) expect(within(card).getByText(text)).toBeInTheDocument();
    mini.unmount();
    const expanded = show('expanded', pipeline as PipelineState | null, list);
    const progress = screen.getByRole('region', { name: '创作进度' });
    for (const text of expected.expanded) expect(within(progress).getByText(text)).toBeInTheDocument();
    const steps = progress.querySelectorAll('.work-rail-step');
    expect(steps).toHaveLength(pipeline?.kind === 'five' ? 5 : 0);
    if (!pipeline || pipeline.kind !== 'five') {
      expect(within(progress).queryByRole('list', { name: '最新产物' })).toBeNull();
      expect(within(progress).queryByText(/刚写完/)).toBeNull();
    }
    expanded.unmount();
  });

  it('marks the stages ✓✓●○○ in phase volume', () => {
    show('expanded', VOLUME, files('主题.md', '总纲.md'));
    const rows = [...document.querySelectorAll('.work-rail-step')];
    expect(rows.map((row) => row.className.replace('work-rail-step ', ''))).toEqual(['done', 'done', 'active', 'todo', 'todo']);
    expect(rows.map((row) => row.querySelector('.work-rail-step-mark')?.textContent).join('')).toBe('✓✓●○○');
  });

  it('lists the last five of seven files newest first; a click opens it in the artifacts panel', () => {
    const seven = files('主题.md', '总纲.md', '卷纲/第1卷.md', '章纲/第1章.md', '章纲/第2章.md', '正文/第1章.md', '正文/第2章.md');
    show('expanded', VOLUME, seven);
    const list = screen.getByRole('list', { name: '最新产物' });
    const buttons = within(list).getAllByRole('button');
    expect(buttons.map((b) => b.getAttribute('title'))).toEqual(['正文/第2章.md', '正文/第1章.md', '章纲/第2章.md', '章纲/第1章.md', '卷纲/第1卷.md']);
    expect(screen.getByText('刚写完：正文/第2章')).toBeInTheDocument();
    fireEvent.click(buttons[2]);
    expect(useContentStore.getState().activeOutlineRel).toBe('章纲/第2章.md');
    expect(useWorkspaceStore.getState().activePanel).toBe('artifacts');
  });

  // Entries of the service's listing that name no path are no artifacts: the rail names the others.
  it.each<[string, unknown]>([
    ['an empty entry', null],
    ['an entry without a path', { markdown: '# 无名' }],
    ['a path that is not a text', { rel: 7, markdown: '' }],
    ['a bare text', '正文/第2章.md'],
  ])('%s last in the listing is left out of both forms', (_case, odd) => {
    const list = [...files('主题.md', '总纲.md', '章纲/第1章.md'), odd] as OutlineFile[];
    const mini = show('mini', VOLUME, list);
    expect(within(screen.getByRole('button', { name: '展开作品详情' })).getByText('刚写完：章纲/第1章')).toBeInTheDocument();
    mini.unmount();
    show('expanded', VOLUME, list);
    const latest = within(screen.getByRole('list', { name: '最新产物' })).getAllByRole('button');
    expect(latest.map((b) => b.getAttribute('title'))).toEqual(['章纲/第1章.md', '总纲.md', '主题.md']);
    expect(screen.getByText('刚写完：章纲/第1章')).toBeInTheDocument();
  });

  it('shows the spinner in the mini card while a run goes on', () => {
    useChatStore.setState({ loading: true });
    show('mini', VOLUME);
    expect(screen.getByRole('img', { name: '生成中' })).toHaveTextContent('⟳');
  });
});

describe('forms', () => {
  it('closed shows the button that brings mini back; mini expands, collapses and closes', () => {
    show('closed', VOLUME);
    fireEvent.click(screen.getByRole('button', { name: '展开作品浮窗' }));
    expect(useWorkRailStore.getState().floatMode).toBe('mini');
    fireEvent.click(screen.getByRole('button', { name: '展开作品详情' }));
    expect(useWorkRailStore.getState().floatMode).toBe('expanded');
    fireEvent.click(screen.getByRole('button', { name: '收起作品浮窗' }));
    expect(useWorkRailStore.getState().floatMode).toBe('mini');
    fireEvent.click(screen.getByRole('button', { name: '关闭作品浮窗' }));
    expect(useWorkRailStore.getState().floatMode).toBe('closed');
  });

  it('"状态获取失败" shows only expanded; its "重试" is an unforced refresh of the active book', () => {
    useWorkRailStore.setState({ pollError: true });
    const mini = show('mini', VOLUME);
    expect(screen.queryByText('状态获取失败')).toBeNull();
    mini.unmount();
    show('expanded', VOLUME);
    fireEvent.click(within(screen.getByRole('alert')).getByRole('button', { name: '重试' }));
    expect(refresh).toHaveBeenCalledWith('w1');
  });
});

describe('the narrow rule', () => {
  it.each<FloatMode>(['expanded', 'closed'])('a narrow window turns %s into a mini card that cannot expand', (mode) => {
    mockNarrow(true);
    show(mode, VOLUME);
    expect(useWorkRailStore.getState().floatMode).toBe('mini');
    const card = screen.getByRole('button', { name: '展开作品详情' });
    expect(card).toBeDisabled();
    expect(card).toHaveAttribute('title', '窗口太窄，拉宽后可展开');
  });

  it('widening changes nothing by itself; narrowing again brings mini back; revealDelivery expands even while narrow', () => {
    const media = mockNarrow(false);
    show('expanded', VOLUME);
    expect(useWorkRailStore.getState().floatMode).toBe('expanded');
    media.set(true);
    expect(useWorkRailStore.getState().floatMode).toBe('mini');
    media.set(false);
    expect(useWorkRailStore.getState().floatMode).toBe('mini');
    expect(screen.getByRole('button', { name: '展开作品详情' })).toHaveAttribute('title', '展开作品浮窗详情');
    media.set(true);
    act(() => useWorkRailStore.getState().revealDelivery());
    expect(useWorkRailStore.getState().floatMode).toBe('expanded');
    expect(screen.getByRole('region', { name: '创作进度' })).toBeInTheDocument();
  });

  it('stops listening when it goes away', () => {
    const media = mockNarrow(false);
    const view = show('mini', VOLUME);
    expect(media.listeners.size).toBe(1);
    view.unmount();
    expect(media.listeners.size).toBe(0);
  });
});
