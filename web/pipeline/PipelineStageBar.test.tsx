import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PipelineState } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { PipelineStageBar, STAGE_JUMP_CONFIRM_MS } from './PipelineStageBar';

const DONE = ['主题.md', '总纲.md', '卷纲/第1卷.md'];
const atChapter: PipelineState = { kind: 'five', phase: 'chapter', next_unit: '第1章章纲', awaiting: {}, ready: { ready: false, next: 'text' } };
const step = (label: string) => screen.getByText((_, el) => el?.classList.contains('pipeline-step-label') === true && el.textContent === label).closest('li')!;

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('jumping back', () => {
  it('arms on the first click and jumps on a second within 3 s', () => {
    const jump = vi.fn();
    render(<PipelineStageBar pipeline={atChapter} fileRels={DONE} onStageJump={jump} />);
    fireEvent.click(screen.getByRole('button', { name: '回到卷纲（段间切换需确认）' }));
    const armed = step('回卷纲？');
    expect(armed).toHaveClass('pipeline-step', 'done', 'jumpable', 'armed');
    expect(armed).toHaveAttribute('title', '再点一次确认回到「卷纲」');
    act(() => vi.advanceTimersByTime(STAGE_JUMP_CONFIRM_MS - 1));
    fireEvent.click(screen.getByRole('button', { name: '再点一次确认回到「卷纲」' }));
    expect(jump).toHaveBeenCalledExactlyOnceWith('volume');
    expect(step('卷纲')).not.toHaveClass('armed');
  });

  it('arming another step disarms the first and restarts the time; clicking the first again re-arms it', () => {
    const jump = vi.fn();
    render(<PipelineStageBar pipeline={atChapter} fileRels={DONE} onStageJump={jump} />);
    fireEvent.click(screen.getByRole('button', { name: '回到主题（段间切换需确认）' }));
    act(() => vi.advanceTimersByTime(2_000));
    fireEvent.click(screen.getByRole('button', { name: '回到总纲（段间切换需确认）' }));
    expect(step('主题')).not.toHaveClass('armed');
    expect(step('回总纲？')).toHaveClass('armed');
    act(() => vi.advanceTimersByTime(2_000));
    expect(step('回总纲？')).toHaveClass('armed');
    fireEvent.click(screen.getByRole('button', { name: '回到主题（段间切换需确认）' }));
    expect(step('回主题？')).toHaveClass('armed');
    expect(jump).not.toHaveBeenCalled();
  });

  // The bar stays on screen while another book loads; a jump acts on the book active at the click.
  it.each([
    ['another book', ['w2']],
    ['another book and back', ['w2', 'w1']],
  ])('a step armed in one book is not confirmed by one click after switching to %s', (_name, books) => {
    act(() => useWorkspaceStore.setState({ activeWorkspaceId: 'w1' }));
    const jump = vi.fn();
    render(<PipelineStageBar pipeline={atChapter} fileRels={DONE} onStageJump={jump} />);
    fireEvent.click(screen.getByRole('button', { name: '回到主题（段间切换需确认）' }));
    for (const book of books) act(() => useWorkspaceStore.setState({ activeWorkspaceId: book }));
    expect(step('主题')).not.toHaveClass('armed');
    fireEvent.click(screen.getByRole('button', { name: '回到主题（段间切换需确认）' }));
    expect(jump).not.toHaveBeenCalled();
    expect(step('回主题？')).toHaveClass('armed');
    fireEvent.click(screen.getByRole('button', { name: '再点一次确认回到「主题」' }));
    expect(jump).toHaveBeenCalledExactlyOnceWith('theme');
  });

  it('disarms after 3 s without a second click', () => {
    render(<PipelineStageBar pipeline={atChapter} fileRels={DONE} onStageJump={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: '回到卷纲（段间切换需确认）' }));
    act(() => vi.advanceTimersByTime(STAGE_JUMP_CONFIRM_MS));
    expect(step('卷纲')).not.toHaveClass('armed');
  });

  it('a done stage that is the phase but not the current stage is jumpable', () => {
    const pipeline = { ...atChapter, phase: 'volume' };
    render(<PipelineStageBar pipeline={pipeline} fileRels={DONE} onStageJump={vi.fn()} />);
    expect(screen.getByRole('button', { name: '回到卷纲（段间切换需确认）' })).toBeInTheDocument();
  });
});

describe('what the bar shows', () => {
  it('marks done and current steps; undone, current and handler-less steps are plain with the stage tooltip', () => {
    const { rerender } = render(<PipelineStageBar pipeline={atChapter} fileRels={DONE} onStageJump={vi.fn()} />);
    expect(screen.getByRole('status', { name: '创作进度' })).toBeInTheDocument();
    expect(screen.getByText('定章纲')).toHaveClass('pipeline-phase', 'chapter');
    expect(step('章纲')).toHaveClass('active');
    expect(step('章纲')).toHaveAttribute('title', '第 4 步·章纲——逐章指令卡、伏笔登记');
    expect(step('正文').querySelector('button')).toBeNull();
    expect(screen.getAllByRole('button')).toHaveLength(3);
    rerender(<PipelineStageBar pipeline={atChapter} fileRels={DONE} />);
    expect(screen.queryAllByRole('button')).toHaveLength(0);
    expect(step('卷纲')).toHaveAttribute('title', '第 3 步·卷纲——卷末超大爽点、爽点节奏与压抑账本');
  });

  it.each([
    ['awaiting wins over ready', { awaiting: { review: {} }, ready: { ready: true, next: 'text' } }, '⏸ 等你拍板', 'pipeline-awaiting'],
    ['ready with a next stage', { ready: { ready: true, next: 'text' } }, '✅ 已齐全，可进入下一步', 'pipeline-ready'],
    ['ready without a next stage', { ready: { ready: true, next: '' } }, '接下来写：第1章章纲', 'pipeline-hint'],
    ['the next unit "题材" reads 主题', { next_unit: '题材' }, '接下来写：主题', 'pipeline-hint'],
  ])('status: %s', (_name, over, text, className) => {
    render(<PipelineStageBar pipeline={{ ...atChapter, ...over } as PipelineState} fileRels={DONE} />);
    expect(screen.getByText(text)).toHaveClass(className);
  });

  it.each([
    ['legacy: only 旧版工作区 and 只读模式', { kind: 'legacy', phase: 'legacy' }, ['旧版工作区', '只读模式']],
    ['no pipeline: nothing', null, []],
    ['another kind: nothing', { kind: 'pipeline', phase: 'x' }, []],
  ])('%s', (_name, pipeline, texts) => {
    const { container } = render(<PipelineStageBar pipeline={pipeline as PipelineState | null} fileRels={DONE} onStageJump={vi.fn()} />);
    expect([...container.querySelectorAll('span')].map((s) => s.textContent)).toEqual(texts);
    expect(container.querySelectorAll('.pipeline-step')).toHaveLength(0);
  });
});
