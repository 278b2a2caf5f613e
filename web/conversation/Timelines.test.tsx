import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage, ToolCallEntry } from '../engine/messages';
import type { MessageRow, ThoughtSegment } from '../engine/rows';
import {
  ReasoningRowView,
  RowThoughtText,
  RowTimeline,
  SubagentRowView,
  ThoughtTimeline,
  ToolCallRowView,
  ToolRowView,
} from './Timelines';
import { AssistantMessageBody } from './AssistantMessageBody';

const NOW = 1_700_000_000_000;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const seg = (id: number, startedAt: number, extra: Partial<ThoughtSegment> = {}): ThoughtSegment => ({
  id,
  text: `想法${id}\n`,
  status: 'done',
  startedAt,
  endedAt: startedAt + 1000,
  ...extra,
});
const tool = (key: string, extra: Partial<ToolCallEntry> = {}): ToolCallEntry => ({ key, name: 'task', status: 'done', ...extra });
const row = (id: string, kind: MessageRow['kind'], extra: Partial<MessageRow> = {}): MessageRow => ({
  seq: 1,
  id,
  kind,
  status: 'complete',
  startedAt: NOW - 5000,
  ...extra,
});
const assistant = (extra: Partial<ChatMessage>): ChatMessage => ({ role: 'assistant', content: '', ...extra });

const testIds = (container: HTMLElement) =>
  [...container.querySelectorAll('[data-testid]')].map((el) => el.getAttribute('data-testid'));

describe('ThoughtTimeline', () => {
  it('merges by start: a thought before a tool on equal starts, a tool without a start at 0', () => {
    const message = assistant({
      thoughts: [seg(1, 100), seg(2, 300)],
      tools: [tool('late', { startedAt: 300 }), tool('unstarted'), tool('mid', { startedAt: 200 })],
    });
    const { container } = render(<ThoughtTimeline message={message} />);
    expect(testIds(container)).toEqual([
      'quelt-tool-row-unstarted',
      'quelt-thought-trigger-1',
      'quelt-tool-row-mid',
      'quelt-thought-trigger-2',
      'quelt-tool-row-late',
    ]);
  });

  it('without thoughts leads with the fallback line: the running label and its time since start', () => {
    const message = assistant({
      tools: [tool('t1', { status: 'done', startedAt: NOW - 9000 }), tool('t2', { status: 'running', name: 'task', subagentType: 'storybuilding' })],
    });
    const { container } = render(<ThoughtTimeline message={message} loading />);
    expect(container.querySelector('.quelt-thought-fallback-text')).toHaveTextContent(/^正在思考 · 构思故事 · 已 0 秒$/);
    expect(testIds(container)).toEqual(['quelt-tool-row-t1', 'quelt-tool-row-t2']);
  });

  it('reads the running call’s elapsed time, and just 正在思考 with no call running', () => {
    const running = assistant({ tools: [tool('t', { status: 'running', name: 'writing', startedAt: NOW - 65_000 })] });
    const { container, rerender } = render(<ThoughtTimeline message={running} />);
    expect(container.querySelector('.quelt-thought-fallback-text')).toHaveTextContent('正在思考 · 正文写作 · 已 1 分 5 秒');
    rerender(<ThoughtTimeline message={assistant({})} loading />);
    expect(container.querySelector('.quelt-thought-fallback-text')).toHaveTextContent(/^正在思考$/);
  });

  it('renders nothing for a message with no thoughts, no tools and no run', () => {
    const { container } = render(<ThoughtTimeline message={assistant({ tools: [] })} />);
    expect(container).toBeEmptyDOMElement();
  });
});

describe('reasoning rows', () => {
  const reasoning = (extra: Partial<MessageRow>) => row('r1', 'reasoning', { text: '第一行\n半行', ...extra });

  it('is open while streaming and shows only complete lines, each trimmed, blank ones dropped', () => {
    const { rerender } = render(<ReasoningRowView row={reasoning({ status: 'streaming', text: '  第一行  \n   \n\n半' })} />);
    expect(screen.getByTestId('row-thought-trigger-r1')).toHaveAttribute('aria-expanded', 'true');
    const paras = () => [...screen.getByTestId('row-thought-text').querySelectorAll('.quelt-thought-para')].map((p) => p.textContent);
    expect(paras()).toEqual(['第一行']);
    rerender(<ReasoningRowView row={reasoning({ status: 'streaming', text: '  第一行  \n   \n\n半写完\n第三' })} />);
    expect(paras()).toEqual(['第一行', '半写完']);
  });

  it.each([
    ['a few characters per read', 7],
    ['about a line per read', 5],
    ['many lines per read', 400],
  ])('past 64 lines, streamed %s: every complete line shows once, in order', (_n, step) => {
    const lines = Array.from({ length: 150 }, (_, i) => `第${i + 1}行`);
    const whole = lines.map((l) => `${l}\n`).join('') + '未完';
    const { rerender } = render(<ReasoningRowView row={reasoning({ status: 'streaming', text: '' })} />);
    const cuts: number[] = [];
    for (let at = step; at < whole.length; at += step) cuts.push(at);
    for (const at of [...cuts, whole.length]) {
      rerender(<ReasoningRowView row={reasoning({ status: 'streaming', text: whole.slice(0, at) })} />);
    }
    const paras = [...screen.getByTestId('row-thought-text').querySelectorAll('.quelt-thought-para')].map((p) => p.textContent);
    expect(paras).toEqual(lines);
  });

  it('shows an empty box while the first line is unfinished', () => {
    render(<ReasoningRowView row={reasoning({ status: 'streaming', text: '还没换行' })} />);
    expect(screen.getByTestId('row-thought-text')).toBeEmptyDOMElement();
  });

  it('folds when it ends and then renders the whole text as Markdown', () => {
    const { rerender } = render(<ReasoningRowView row={reasoning({ status: 'streaming', text: '- 甲\n- 乙' })} />);
    expect(screen.getByTestId('row-thought-text').querySelector('li')).toBeNull();
    rerender(<ReasoningRowView row={reasoning({ status: 'complete', text: '- 甲\n- 乙', endedAt: NOW - 2000 })} />);
    const trigger = screen.getByTestId('row-thought-trigger-r1');
    expect(trigger).toHaveAttribute('aria-expanded', 'false');
    expect(trigger).toHaveTextContent('思考 · 3 秒');
    fireEvent.click(trigger);
    expect(screen.getByTestId('row-thought-text').querySelectorAll('.quelt-thought-markdown li')).toHaveLength(2);
  });

  it('keeps the user’s choice over the streaming rule', () => {
    const { rerender } = render(<ReasoningRowView row={reasoning({ status: 'streaming' })} />);
    fireEvent.click(screen.getByTestId('row-thought-trigger-r1'));
    expect(screen.queryByTestId('row-thought-text')).toBeNull();
    rerender(<ReasoningRowView row={reasoning({ status: 'streaming', text: '更多\n' })} />);
    expect(screen.queryByTestId('row-thought-text')).toBeNull();
    fireEvent.click(screen.getByTestId('row-thought-trigger-r1'));
    rerender(<ReasoningRowView row={reasoning({ status: 'complete', endedAt: NOW })} />);
    expect(screen.getByTestId('row-thought-trigger-r1')).toHaveAttribute('aria-expanded', 'true');
  });

  it.each([
    ['interrupted', '思考中断', 'failed'],
    ['failed', '思考中断', 'failed'],
    ['complete', '思考 · 5 秒', 'completed'],
  ] as const)('a %s row reads %s with a %s dot', (status, title, dot) => {
    render(<ReasoningRowView row={reasoning({ status, endedAt: NOW, label: '构思故事' })} />);
    const trigger = screen.getByTestId('row-thought-trigger-r1');
    expect(trigger).toHaveTextContent(`构思故事${title}▾`);
    expect(trigger.querySelector('.quelt-status-dot')).toHaveAttribute('data-status', dot);
  });
});

describe('RowThoughtText stickiness', () => {
  const layout = (el: HTMLElement, scrollHeight: number) => {
    Object.defineProperty(el, 'scrollHeight', { configurable: true, value: scrollHeight });
    Object.defineProperty(el, 'clientHeight', { configurable: true, value: 200 });
  };

  it.each([
    [2, true],
    [3, false],
  ])('a reader %i px from the bottom keeps following: %s', (gap, follows) => {
    const { rerender } = render(<RowThoughtText text={'一\n'} live />);
    const box = screen.getByTestId('row-thought-text');
    act(() => vi.advanceTimersToNextFrame());
    layout(box, 1000);
    box.scrollTop = 1000 - 200 - gap;
    fireEvent.scroll(box);
    layout(box, 1400);
    rerender(<RowThoughtText text={'一\n二\n'} live />);
    act(() => vi.advanceTimersToNextFrame());
    expect(box.scrollTop).toBe(follows ? 1400 : 1000 - 200 - gap);
  });

  it('reads the height and scrolls once per frame, however many updates the frame brings', () => {
    const { rerender } = render(<RowThoughtText text={'一\n'} live />);
    const box = screen.getByTestId('row-thought-text');
    let reads = 0;
    const height = () => {
      reads += 1;
      return 1000;
    };
    Object.defineProperty(box, 'scrollHeight', { configurable: true, get: height });
    rerender(<RowThoughtText text={'一\n二\n'} live />);
    rerender(<RowThoughtText text={'一\n二\n三\n'} live />);
    expect(reads).toBe(0);
    act(() => vi.advanceTimersToNextFrame());
    expect(reads).toBe(1);
    expect(box.scrollTop).toBe(1000);
  });
});

describe('tool lines', () => {
  it.each([
    ['done', { status: 'done', endedAt: NOW - 1000 }, 'done', '✓', '派发任务', '4 秒'],
    ['failed', { status: 'failed', endedAt: NOW }, 'failed', '✗', '派发任务', '5 秒'],
    ['running', { status: 'running' }, 'running', '●', '派发任务', '已 5 秒'],
    ['with its subagent', { subagentType: 'storybuilding', endedAt: NOW }, 'done', '✓', '派发任务（构思故事）', '5 秒'],
    ['whose subagent is itself', { name: 'writing', subagentType: 'writing', endedAt: NOW }, 'done', '✓', '正文写作', '5 秒'],
    ['of an unknown tool', { name: 'grep', endedAt: NOW }, 'done', '✓', 'grep', '5 秒'],
  ] as const)('a call %s', (_name, extra, status, mark, name, elapsed) => {
    render(<ToolCallRowView tool={tool('k', { startedAt: NOW - 5000, ...extra })} />);
    const line = screen.getByTestId('quelt-tool-row-k');
    expect(line).toHaveAttribute('data-status', status);
    expect(line.querySelector('.quelt-tool-row-mark')).toHaveTextContent(mark);
    expect(line.querySelector('.quelt-tool-row-name')).toHaveTextContent(new RegExp(`^${name.replace(/[()（）]/g, '\\$&')}$`));
    expect(line.querySelector('.quelt-tool-row-elapsed')).toHaveTextContent(new RegExp(`^${elapsed}$`));
  });

  it.each([
    ['streaming', { status: 'streaming' }, 'running', '●', '已 5 秒'],
    ['complete', { status: 'complete', endedAt: NOW - 3000 }, 'done', '✓', '2 秒'],
    ['failed', { status: 'failed', endedAt: NOW - 1000 }, 'failed', '✗', '4 秒'],
    ['interrupted', { status: 'interrupted', endedAt: NOW - 2000 }, 'failed', '●', '3 秒'],
  ] as const)('a %s tool row', (_name, extra, status, mark, elapsed) => {
    render(<ToolRowView row={row('t', 'tool', extra)} />);
    const line = screen.getByTestId('row-tool-t');
    expect(line).toHaveAttribute('data-status', status);
    expect(line.querySelector('.quelt-tool-row-mark')).toHaveTextContent(mark);
    expect(line.querySelector('.quelt-tool-row-name')).toHaveTextContent(/^工具$/);
    expect(line.querySelector('.quelt-tool-row-elapsed')).toHaveTextContent(new RegExp(`^${elapsed}$`));
  });

  it('an interrupted row keeps its time frozen while the clock moves on', () => {
    const frozen = row('t', 'tool', { status: 'interrupted', toolName: 'set_goal', endedAt: NOW });
    const { rerender } = render(<ToolRowView row={frozen} />);
    act(() => vi.advanceTimersByTime(60_000));
    rerender(<ToolRowView row={{ ...frozen }} />);
    expect(screen.getByTestId('row-tool-t')).toHaveTextContent('●设定目标5 秒');
  });

  it.each<[string, Partial<ChatMessage>]>([
    ['its tool calls', { tools: [tool('k', { status: 'running' })] }],
    ['its automatic answers', { autoAnswers: [{ question: '问', answer: '答', at: 'x' }] }],
    ['its content', { content: '新的文字' }],
  ])('running rows move on when the message changes only in %s (the rows list unchanged)', (_n, change) => {
    const rows = [row('t', 'tool', { status: 'streaming' }), row('s', 'subagent', { status: 'streaming', subagentType: 'writing' })];
    const first = assistant({ rows, content: '旧', executionPhase: 'thinking' });
    const { rerender } = render(<AssistantMessageBody message={first} loading stageFlow={null} onRetry={() => undefined} />);
    act(() => vi.advanceTimersByTime(3000));
    rerender(<AssistantMessageBody message={{ ...first, ...change }} loading stageFlow={null} onRetry={() => undefined} />);
    expect(screen.getByTestId('row-tool-t')).toHaveTextContent('已 8 秒');
    expect(screen.getByTestId('row-subagent-s')).toHaveTextContent('进行中 · 已 8 秒');
  });

  it('a running row moves on with every render of its timeline, even when the row itself is unchanged', () => {
    const running = row('t', 'tool', { status: 'streaming' });
    const { rerender } = render(<RowTimeline rows={[running]} />);
    act(() => vi.advanceTimersByTime(3000));
    rerender(<RowTimeline rows={[running, row('x', 'text', { text: '新' })]} />);
    expect(screen.getByTestId('row-tool-t')).toHaveTextContent('已 8 秒');
  });
});

describe('sub-agent rows', () => {
  it.each([
    ['streaming', { status: 'streaming' }, '进行中 · 已 5 秒', 'running'],
    ['complete', { status: 'complete', endedAt: NOW - 2000 }, '完成 · 3 秒', 'completed'],
    ['failed', { status: 'failed', endedAt: NOW }, '失败 · 5 秒', 'failed'],
    ['interrupted', { status: 'interrupted' }, '中断 · 5 秒', 'failed'],
  ] as const)('a %s row', (_name, extra, statusText, dot) => {
    render(<SubagentRowView row={row('s', 'subagent', { subagentType: 'storybuilding', iteration: 2, ...extra })} />);
    const trigger = screen.getByTestId('row-subagent-s');
    expect(trigger).toHaveTextContent(`构思故事第 2 轮${statusText}`);
    expect(trigger.querySelector('.quelt-status-dot')).toHaveAttribute('data-status', dot);
  });

  it('without a type reads 子代理 and, without a summary, has no caret and unfolds to nothing', () => {
    render(<SubagentRowView row={row('s', 'subagent', { endedAt: NOW })} />);
    const trigger = screen.getByTestId('row-subagent-s');
    expect(trigger.querySelector('.quelt-subagent-name')).toHaveTextContent('子代理');
    expect(trigger).not.toHaveTextContent(/[▾▴]/);
    fireEvent.click(trigger);
    expect(screen.queryByTestId('row-subagent-summary-s')).toBeNull();
  });

  it('starts folded and unfolds onto its summary as plain text', () => {
    render(<SubagentRowView row={row('s', 'subagent', { endedAt: NOW, summary: '写了**两**章\n第二行' })} />);
    expect(screen.queryByTestId('row-subagent-summary-s')).toBeNull();
    fireEvent.click(screen.getByTestId('row-subagent-s'));
    expect(screen.getByTestId('row-subagent-summary-s').textContent).toBe('写了**两**章\n第二行');
  });
});

describe('RowTimeline', () => {
  it('draws each row with the view of its kind, in order', () => {
    const rows = [
      row('a', 'reasoning', { text: '想\n' }),
      row('b', 'tool', { toolName: 'task' }),
      row('c', 'text', { text: '# 标题' }),
      row('d', 'subagent'),
    ];
    const { container } = render(<RowTimeline rows={rows} />);
    expect(testIds(container)).toEqual(['row-timeline', 'row-thought-trigger-a', 'row-tool-b', 'quelt-text-row-c', 'row-subagent-d']);
    expect(screen.getByTestId('quelt-text-row-c').querySelector('h1')).toHaveTextContent('标题');
  });
});
