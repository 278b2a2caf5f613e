import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage, ExecutionPhase } from '../engine/messages';
import type { MessageRow } from '../engine/rows';
import type { StageFlow } from '../engine/stageFlow';
import { useChatStore } from '../engine/useChatStore';
import { useWorkRailStore } from '../pipeline/useWorkRailStore';
import { AssistantMessageBody } from './AssistantMessageBody';
import { bootingLines, deliveryLines, errorLines, resumeLines } from './persona';

const NOW = 1_700_000_000_000;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  useChatStore.setState({ hasHistory: false });
  useWorkRailStore.setState({ floatMode: 'mini' });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const row = (id: string, kind: MessageRow['kind'], extra: Partial<MessageRow> = {}): MessageRow => ({
  seq: 1,
  id,
  kind,
  status: 'complete',
  startedAt: NOW - 4000,
  endedAt: NOW,
  ...extra,
});
const rows = [row('r', 'reasoning', { text: '想\n' }), row('a', 'text', { text: '答' })];
const thoughts = [{ id: 1, text: '想\n', status: 'done' as const, startedAt: NOW - 4000, endedAt: NOW }];

const message = (phase: ExecutionPhase, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  role: 'assistant',
  content: '答',
  executionPhase: phase,
  ...extra,
});

const flow: StageFlow = { stages: [{ type: 'storybuilding', subSteps: [{ nodeId: 'a' }, { nodeId: 'b' }] }], totalDurationMs: 125_000 };

function renderBody(msg: ChatMessage, { loading = false, stageFlow = null as StageFlow | null, onRetry = vi.fn() } = {}) {
  const view = render(<AssistantMessageBody message={msg} loading={loading} stageFlow={stageFlow} onRetry={onRetry} />);
  const rerender = (next: ChatMessage, nextLoading = loading) =>
    view.rerender(<AssistantMessageBody message={next} loading={nextLoading} stageFlow={stageFlow} onRetry={onRetry} />);
  return { ...view, rerender, onRetry };
}

/** The pieces in document order, by their roots (a closing card's, not its place). */
function pieces(container: HTMLElement): string[] {
  const roots = [...container.children].flatMap((el) => (el.classList.contains('quelt-closing') ? [...el.children] : [el]));
  return roots.map((el) => {
    if (el.classList.contains('exec-status-card')) return `card:${el.getAttribute('data-tone')}:${el.querySelector('.exec-status-text')?.textContent}`;
    if (el.getAttribute('data-testid') === 'row-timeline') return el.querySelector('.quelt-text-row') ? 'answer' : 'timeline';
    return el.className.split(' ')[0];
  });
}

describe('AssistantMessageBody pieces by phase', () => {
  it.each<[ExecutionPhase, string[], string[]]>([
    ['booting', ['timeline'], ['quelt-booting']],
    ['thinking', ['card:completed:正在思考', 'answer'], ['card:completed:正在思考']],
    ['asking', ['card:completed:已暂停 · 等你回答', 'answer'], ['card:completed:已暂停 · 等你回答']],
    ['answered', ['card:completed:✓ 已拍板', 'answer'], ['card:completed:✓ 已拍板']],
    ['delivering', ['card:completed:✓ 完成 · 2 轮 · 耗时 2 分 5 秒', 'answer', 'quelt-delivery'], ['card:completed:✓ 完成 · 2 轮 · 耗时 2 分 5 秒', 'quelt-delivery']],
    ['failed', ['card:failed:✗ 没能完成', 'answer', 'quelt-failed'], ['card:failed:✗ 没能完成', 'quelt-failed']],
    ['stopped', ['card:completed:已停下', 'answer', 'quelt-stopped'], ['card:completed:已停下', 'quelt-stopped']],
    ['idle', [], []],
  ])('%s: with rows %j, without %j', (phase, withRows, withoutRows) => {
    const a = renderBody(message(phase, { rows }), { stageFlow: flow });
    expect(pieces(a.container)).toEqual(withRows);
    a.unmount();
    const b = renderBody(message(phase), { stageFlow: flow });
    expect(pieces(b.container)).toEqual(withoutRows);
  });

  // The page styles an element again, with all it holds, when it stops being its parent's last child: a card
  // appended after a long answer did that to the answer as the run ended.
  it.each<[ExecutionPhase, string]>([
    ['delivering', '.quelt-delivery'],
    ['failed', '.quelt-failed'],
    ['stopped', '.quelt-stopped'],
  ])('as the run ends %s, its card lands in a place already after the answer', (phase, card) => {
    const answerText = (status: MessageRow['status']) => [row('r', 'reasoning', { text: '想\n' }), row('a', 'text', { text: '答', status })];
    const { rerender } = renderBody(message('thinking', { rows: answerText('streaming') }), { loading: true, stageFlow: flow });
    const answer = screen.getByTestId('quelt-text-row-a').parentElement!;
    const place = answer.nextElementSibling;
    expect(place).not.toBeNull();
    rerender(message(phase, { rows: answerText('complete') }), false);
    expect(screen.getByTestId('quelt-text-row-a').parentElement).toBe(answer);
    expect(answer.nextElementSibling).toBe(place);
    expect(place!.querySelector(card)).not.toBeNull();
  });

  it('falls back to the computed phase when the message stores none', () => {
    const { container } = renderBody({ role: 'assistant', content: '好了', status: 'failed' });
    expect(pieces(container)).toEqual(['card:failed:✗ 没能完成', 'quelt-failed']);
  });

  it('a lone non-empty text row is the answer below the card, whose timeline is then empty', () => {
    const { container } = renderBody(message('thinking', { rows: [row('a', 'text', { text: '正文', status: 'streaming' })] }), { loading: true });
    const card = screen.getByTestId('exec-status-card');
    expect(card.querySelector('[data-testid=row-timeline]')).toBeEmptyDOMElement();
    expect(pieces(container)[1]).toBe('answer');
  });

  it('keeps earlier and empty text rows inside the card; the last one with text is the answer', () => {
    renderBody(
      message('answered', {
        rows: [row('t1', 'text', { text: '早先' }), row('t2', 'text', { text: '最后' }), row('t3', 'text', { text: '' })],
      }),
    );
    fireEvent.click(screen.getByTestId('exec-status-line'));
    const inCard = screen.getByTestId('exec-status-card').querySelectorAll('.quelt-text-row');
    expect([...inCard].map((el) => el.getAttribute('data-testid'))).toEqual(['quelt-text-row-t1', 'quelt-text-row-t3']);
    expect(screen.getByTestId('quelt-text-row-t2').closest('.exec-status-card')).toBeNull();
  });

  it('without any timeline an ending card is disabled and has no caret, while thinking can always open', () => {
    const { rerender } = renderBody(message('failed'));
    expect(screen.getByTestId('exec-status-line')).toBeDisabled();
    expect(screen.getByTestId('exec-status-line')).not.toHaveAttribute('aria-expanded');
    expect(screen.queryByText(/[▾▴]/)).toBeNull();
    rerender(message('thinking'));
    expect(screen.getByTestId('exec-status-line')).toBeEnabled();
    fireEvent.click(screen.getByTestId('exec-status-line'));
    expect(screen.getByTestId('exec-status-line')).toHaveAttribute('aria-expanded', 'true');
  });
});

describe('ExecStatusCard', () => {
  it('thinking while nothing loads reads 正在思考 in tone completed, without elapsed time or tick', () => {
    renderBody(message('thinking', { thoughts: [{ ...thoughts[0], status: 'streaming' }] }));
    const card = screen.getByTestId('exec-status-card');
    expect(card).toHaveAttribute('data-tone', 'completed');
    act(() => vi.advanceTimersByTime(5000));
    expect(card.querySelector('.exec-status-text')).toHaveTextContent(/^正在思考$/);
  });

  it('while live shows the running call and moves its elapsed time on every second', () => {
    const tools = [{ key: 'k', name: 'task', status: 'running' as const, subagentType: 'storybuilding', startedAt: NOW - 3000 }];
    renderBody(message('thinking', { tools }), { loading: true });
    const text = () => screen.getByTestId('exec-status-card').querySelector('.exec-status-text');
    expect(screen.getByTestId('exec-status-card')).toHaveAttribute('data-tone', 'running');
    expect(text()).toHaveTextContent(/^正在构思故事 · 已 3 秒$/);
    act(() => vi.advanceTimersByTime(2000));
    expect(text()).toHaveTextContent(/^正在构思故事 · 已 5 秒$/);
  });

  it('counts from the first thought when no call runs', () => {
    renderBody(message('thinking', { thoughts: [{ ...thoughts[0], startedAt: NOW - 61_000, status: 'streaming' }] }), { loading: true });
    expect(screen.getByTestId('exec-status-card')).toHaveTextContent('正在思考 · 已 1 分 1 秒');
  });

  const line = () => screen.getByTestId('exec-status-line');

  it('in a rows run mounts open, stays open when the run pauses on a question', () => {
    const { rerender } = renderBody(message('thinking', { rows }), { loading: true });
    expect(line()).toHaveAttribute('aria-expanded', 'true');
    rerender(message('asking', { rows, awaitingInput: { kind: 'choice', question: '?', options: null, multi_select: false, askedAt: '' } }), false);
    expect(line()).toHaveAttribute('aria-expanded', 'true');
  });

  it.each<ExecutionPhase>(['delivering', 'failed', 'stopped', 'answered'])('in a rows run folds when the run ends %s', (phase) => {
    const { rerender } = renderBody(message('thinking', { rows }), { loading: true });
    rerender(message(phase, { rows }), false);
    expect(line()).toHaveAttribute('aria-expanded', 'false');
  });

  it('folds when it leaves thinking even while the page still loads', () => {
    const { rerender } = renderBody(message('thinking', { rows }), { loading: true });
    rerender(message('failed', { rows }), true);
    expect(line()).toHaveAttribute('aria-expanded', 'false');
  });

  it('without rows starts folded and the user opens it', () => {
    renderBody(message('thinking', { thoughts }), { loading: true });
    expect(line()).toHaveAttribute('aria-expanded', 'false');
    fireEvent.click(line());
    expect(screen.getByTestId('quelt-thought-trigger-1')).toBeInTheDocument();
  });
});

describe('BootingBubble', () => {
  const shown = () => document.querySelector('.quelt-booting-text')?.textContent ?? '';

  it.each([
    ['a new conversation', false, bootingLines],
    ['a thread with history', true, resumeLines],
  ])('in %s rotates every 3,000 ms and never shows the same line twice in a row', (_name, hasHistory, lines) => {
    useChatStore.setState({ hasHistory });
    renderBody(message('booting', { content: '正在执行...' }));
    const seen = [shown()];
    for (let i = 0; i < 12; i += 1) {
      act(() => vi.advanceTimersByTime(2999));
      expect(shown()).toBe(seen[seen.length - 1]);
      act(() => vi.advanceTimersByTime(1));
      seen.push(shown());
    }
    for (const text of seen) expect(lines).toContain(text);
    for (let i = 1; i < seen.length; i += 1) expect(seen[i]).not.toBe(seen[i - 1]);
  });

  it('a booting message that already has rows shows them, with no bubble and no card', () => {
    const { container } = renderBody(message('booting', { rows: [row('r', 'reasoning', { text: '想\n' })] }));
    expect(pieces(container)).toEqual(['timeline']);
  });
});

describe('closing cards', () => {
  it('the delivery card draws its title once and 查看新作品 expands the work rail', () => {
    const random = vi.spyOn(Math, 'random').mockReturnValue(0.3);
    const { rerender } = renderBody(message('delivering'), { stageFlow: flow });
    const title = document.querySelector('.quelt-delivery-title')?.textContent;
    expect(title).toBe(deliveryLines[1]);
    random.mockReturnValue(0.9);
    rerender(message('delivering', { content: '更新' }));
    expect(document.querySelector('.quelt-delivery-title')).toHaveTextContent(title!);
    expect([...document.querySelectorAll('.quelt-delivery-stat')].map((el) => el.textContent)).toEqual(['2 轮构建', '耗时 2 分 5 秒']);
    fireEvent.click(screen.getByRole('button', { name: '查看新作品' }));
    expect(useWorkRailStore.getState().floatMode).toBe('expanded');
  });

  it.each([
    ['no flow', null, null],
    ['no storybuilding stage', { stages: [{ type: 'review', subSteps: [{ nodeId: 'x' }] }], totalDurationMs: 9000 }, ['耗时 9 秒']],
    ['nothing to count', { stages: [{ type: 'review', subSteps: [] }] }, null],
  ] as const)('a delivery with %s', (_name, stageFlow, stats) => {
    renderBody(message('delivering'), { stageFlow: stageFlow as StageFlow | null });
    const summary = document.querySelector('.quelt-delivery-summary');
    if (stats === null) expect(summary).toBeNull();
    else expect([...summary!.children].map((el) => el.textContent)).toEqual(stats);
    expect(document.querySelector('.exec-status-text')?.textContent).not.toContain('轮');
  });

  it.each([
    ['failed', 'HTTP 403: 积分不足', errorLines.credit_exhausted, '↻ 再试一次'],
    ['stopped', '已停止', '好的，停下了。', '↻ 继续'],
  ] as const)('the %s card speaks its line and its button retries', (phase, content, first, button) => {
    const { onRetry } = renderBody(message(phase, { content }));
    expect(document.querySelector(`.quelt-${phase} p`)).toHaveTextContent(first);
    fireEvent.click(screen.getByRole('button', { name: button }));
    expect(onRetry).toHaveBeenCalledTimes(1);
  });
});
