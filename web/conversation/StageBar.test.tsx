import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useChatStore } from '../engine/useChatStore';
import { useContentStore } from '../pipeline/useContentStore';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';
import { deferred } from '../core/testing/serviceHost';
import type { PipelineState } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { ModeToggle } from './ModeToggle';
import { ChatStageBar, StageGuide, StageTransitionCard } from './StageBar';
import { openStageArtifacts, stageGuideFor } from './stageGuide';

const five = (phase: string, awaiting: Record<string, unknown> | null = null): PipelineState => ({ kind: 'five', phase, awaiting });

beforeEach(() => {
  useChatStore.setState({ loading: false });
  useContentStore.setState({ outlinePipeline: five('volume'), outlineFiles: [], activeOutlineRel: '' });
  useStageSessionStore.setState({ pendingTransition: null, stageModes: null, autoEligibleStages: [] });
  useWorkspaceStore.setState({ activeWorkspaceId: 'ws1', activePanel: 'chat' });
});

describe('ChatStageBar', () => {
  const bar = (onOpen = vi.fn(), onRestart: () => Promise<void> = vi.fn(async () => undefined)) => {
    render(<ChatStageBar onOpenStageHistory={onOpen} onRestart={onRestart} />);
    return { onOpen, onRestart };
  };
  const name = (label: string) => screen.getByRole('button', { name: label });

  it.each<[string, PipelineState | null, string]>([
    ['no pipeline', null, '准备中…'],
    ['a legacy pipeline', { kind: 'legacy', phase: 'x' }, '旧版工作区'],
  ])('%s shows its placeholder and the restart button', (_n, pipeline, text) => {
    useContentStore.setState({ outlinePipeline: pipeline });
    bar();
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.queryByRole('list')).toBeNull();
    expect(name('重新开始')).toBeEnabled();
  });

  it('the current stage is disabled with its badge only when something awaits; the others open their history', () => {
    useContentStore.setState({ outlinePipeline: five('volume', { review: 1 }) });
    const { onOpen } = bar();
    expect(name('卷纲')).toBeDisabled();
    expect(name('卷纲')).toHaveAttribute('title', '当前阶段');
    expect(screen.getAllByText('等你拍板')).toHaveLength(1);
    expect(name('卷纲').parentElement).toHaveTextContent('等你拍板');
    expect(name('主题')).toHaveAttribute('title', '查看主题阶段的历史对话');
    fireEvent.click(name('主题'));
    expect(onOpen).toHaveBeenCalledWith('theme');
  });

  it.each([
    ['an empty awaiting record', five('text', {})],
    ['none', five('text', null)],
  ])('no badge with %s', (_n, pipeline) => {
    useContentStore.setState({ outlinePipeline: pipeline });
    bar();
    expect(screen.queryByText('等你拍板')).toBeNull();
  });

  it('a phase outside the five makes every name a history link', () => {
    useContentStore.setState({ outlinePipeline: five('image') });
    bar();
    for (const label of ['主题', '总纲', '卷纲', '章纲', '正文']) expect(name(label)).toBeEnabled();
  });

  it('restart: "重开中…" until it settles, also when it fails; a second click meanwhile is ignored; none while loading', async () => {
    const run = deferred<void>();
    const onRestart = vi.fn(() => run.promise);
    bar(vi.fn(), onRestart);
    fireEvent.click(name('重新开始'));
    expect(name('重开中…')).toBeDisabled();
    fireEvent.click(name('重开中…'));
    expect(onRestart).toHaveBeenCalledTimes(1);
    await act(async () => run.reject(new Error('不行')));
    expect(name('重新开始')).toBeEnabled();
    act(() => useChatStore.setState({ loading: true }));
    expect(name('重新开始')).toBeDisabled();
    expect(name('重新开始')).toHaveAttribute('title', '生成中，不能重新开始');
  });
});

describe('the guide', () => {
  it('shows the stage text and its two chips in order; a phase of no entry the default text and no chips', () => {
    const pick = vi.fn();
    const { rerender } = render(<StageGuide phase="chapter" onPickSuggestion={pick} />);
    expect(screen.getByText('逐章拆细纲，给每一章写指令卡')).toBeInTheDocument();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['开始拆下一章细纲', '补一下细纲库存']);
    fireEvent.click(screen.getByRole('button', { name: '补一下细纲库存' }));
    expect(pick).toHaveBeenCalledWith('补一下细纲库存');
    rerender(<StageGuide phase="image" onPickSuggestion={pick} />);
    expect(screen.getByText('和你的创作伙伴聊聊吧')).toBeInTheDocument();
    expect(screen.queryByRole('button')).toBeNull();
    expect(stageGuideFor('')).toBeNull();
  });
});

describe('StageTransitionCard', () => {
  it.each([
    ['a finished stage', { fromStage: 'theme', toStage: 'outline' }, '主题已齐全，可进入总纲', '进入总纲', '查看主题产物', '翻主题历史'],
    ['a request of a later stage', { fromStage: 'chapter', toStage: 'outline', sourceStage: 'chapter' }, '应章纲申请，回到总纲', '进入总纲', '查看章纲产物', '翻章纲历史'],
    ['raw keys', { fromStage: 'draft', toStage: 'polish' }, 'draft已齐全，可进入polish', '进入polish', '查看draft产物', '翻draft历史'],
  ])('%s', (_n, pending, title, primary, artifacts, history) => {
    const confirmTransition = vi.fn(async () => true);
    useStageSessionStore.setState({ pendingTransition: pending, confirmTransition });
    const onOpen = vi.fn();
    render(<StageTransitionCard onOpenStageHistory={onOpen} />);
    expect(screen.getByRole('status')).toHaveTextContent(title);
    fireEvent.click(screen.getByRole('button', { name: primary }));
    expect(confirmTransition).toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: history }));
    expect(onOpen).toHaveBeenCalledWith(pending.fromStage);
    fireEvent.click(screen.getByRole('button', { name: artifacts }));
    expect(useWorkspaceStore.getState().activePanel).toBe('artifacts');
  });

  it('nothing without a pending transition', () => {
    const { container } = render(<StageTransitionCard onOpenStageHistory={vi.fn()} />);
    expect(container).toBeEmptyDOMElement();
  });
});

describe('openStageArtifacts', () => {
  const file = (rel: string) => ({ rel, markdown: '' });
  it('selects the last matching file and shows the artifacts panel; without one the selection stays', () => {
    useContentStore.setState({ outlineFiles: [file('卷纲/第1卷.md'), file('卷纲/第2卷.md'), file('章纲/第1章.md')], activeOutlineRel: '主题.md' });
    openStageArtifacts('volume');
    expect(useContentStore.getState().activeOutlineRel).toBe('卷纲/第2卷.md');
    useContentStore.setState({ outlineFiles: [file('主题.md')], activeOutlineRel: '主题.md' });
    useWorkspaceStore.setState({ activePanel: 'chat' });
    openStageArtifacts('volume');
    expect(useContentStore.getState().activeOutlineRel).toBe('主题.md');
    expect(useWorkspaceStore.getState().activePanel).toBe('artifacts');
  });
});

describe('ModeToggle', () => {
  const toggle = () => screen.queryByRole('button');
  it.each<[string, PipelineState | null]>([
    ['a legacy pipeline', { kind: 'legacy', phase: 'text' }],
    ['a five-stage pipeline without a phase', { kind: 'five', phase: '' }],
    ['no pipeline', null],
  ])('nothing for %s', (_n, pipeline) => {
    useContentStore.setState({ outlinePipeline: pipeline });
    render(<ModeToggle />);
    expect(toggle()).toBeNull();
  });

  it.each<[string, Record<string, string> | null, string[]]>([
    ['modes not loaded', null, ['text']],
    ['not eligible', { text: 'interactive' }, []],
    ['stored "auto" but not eligible', { text: 'auto' }, ['volume']],
  ])('locked when %s', (_n, stageModes, eligible) => {
    useContentStore.setState({ outlinePipeline: five('text') });
    useStageSessionStore.setState({ stageModes, autoEligibleStages: eligible });
    render(<ModeToggle />);
    if (stageModes === null) act(() => useStageSessionStore.setState({ autoEligibleStages: [] }));
    expect(toggle()).toBeDisabled();
    expect(toggle()).toHaveClass('mode-toggle', 'locked');
    expect(toggle()).toHaveTextContent('逐步确认');
    expect(toggle()).toHaveAttribute('title', '正文固定逐步确认，不支持自动模式');
  });

  it('an eligible stage shows its mode and a click asks the store to switch it', () => {
    const toggleStageMode = vi.fn(async () => undefined);
    useStageSessionStore.setState({ stageModes: { volume: 'auto' }, autoEligibleStages: ['volume'], toggleStageMode });
    render(<ModeToggle />);
    expect(toggle()).toHaveClass('auto');
    expect(toggle()).toHaveTextContent('自动完成');
    fireEvent.click(toggle()!);
    expect(toggleStageMode).toHaveBeenCalledWith('ws1', 'volume');
    act(() => useStageSessionStore.setState({ stageModes: {} }));
    expect(toggle()).not.toHaveClass('auto');
    expect(toggle()).toHaveAttribute('title', '逐步确认：每步停下问你。点击切到自动完成（下一停等点生效）');
    act(() => useWorkspaceStore.setState({ activeWorkspaceId: '' }));
    fireEvent.click(toggle()!);
    expect(toggleStageMode).toHaveBeenCalledTimes(1);
  });
});
