import { act, fireEvent, render, screen, within } from '@testing-library/react';
import type { ComponentProps } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import type { ChatMessage } from '../engine/messages';
import { useChatStore } from '../engine/useChatStore';
import { useContentStore } from '../pipeline/useContentStore';
import { useStageSessionStore } from '../pipeline/useStageSessionStore';
import type { PipelineState } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { ANNOTATION_MARKER, autoAnswerText, cardWaits, ChatPanel, questionIndexOf, roleLabel } from './ChatPanel';

// The stand-in list, counting its draws.
const listDraws = vi.hoisted(() => ({ count: 0 }));
vi.mock('react-virtuoso', async () => {
  const { createElement, forwardRef } = await import('react');
  const standIn = await import('../core/testing/windowedList');
  const Virtuoso = forwardRef<unknown, ComponentProps<typeof standIn.Virtuoso>>(function Counted(listProps, ref) {
    listDraws.count += 1;
    return createElement(standIn.Virtuoso, { ...listProps, ref });
  });
  return { Virtuoso };
});
vi.mock('sonner', () => ({ toast: { error: vi.fn(), success: vi.fn(), info: vi.fn() } }));

const five = (phase = 'theme'): PipelineState => ({ kind: 'five', phase, ready: { ready: false, next: '' } });
const user = (content: string): ChatMessage => ({ role: 'user', content });
const reply = (content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ role: 'assistant', content, ...extra });
const choice = (options: ChatMessage['awaitingInput'] extends infer T ? (T extends { options: infer O } ? O : never) : never) => ({
  kind: 'choice' as const,
  question: '主角的性别？',
  options,
  multi_select: false,
  askedAt: '2026-03-01T08:00:00.000Z',
});

type Props = ComponentProps<typeof ChatPanel>;

function props(over: Partial<Props> = {}): Props {
  return {
    messages: [reply('我们开始新的故事吧～')],
    prompt: '',
    loading: false,
    activeThreadId: 't1',
    hasActiveWorkspace: true,
    stageFlows: [],
    characterRepair: false,
    onPromptChange: vi.fn(),
    onSubmit: vi.fn((e) => e.preventDefault()),
    onResumeSubmit: vi.fn(async () => undefined),
    onStop: vi.fn(),
    onRetry: vi.fn(),
    onDeleteThread: vi.fn(),
    onExitCharacterRepair: vi.fn(),
    ...over,
  };
}

beforeEach(() => {
  useContentStore.setState({ outlinePipeline: five(), outlineFiles: [] });
  useStageSessionStore.setState({
    historyView: null,
    pendingTransition: null,
    transitioning: false,
    stageModes: null,
    autoEligibleStages: [],
    threadStageMeta: {},
  });
  useChatStore.setState({ loading: false });
  useWorkspaceStore.setState({ activeWorkspaceId: 'ws1', threads: [], activeThreadId: 't1' });
});

const input = () => screen.getByRole('textbox') as HTMLTextAreaElement;
const guide = () => screen.queryByTestId('stage-guide');

describe('derived values', () => {
  it.each([
    ['the last reply of the plain mode', [reply('a'), user('b'), reply('c', { characterRepair: true })], false, 0],
    ['the last reply of the repair mode', [reply('a'), reply('c', { characterRepair: true }), user('d')], true, 1],
    ['none of that mode', [reply('a')], true, -1],
  ])('the question message: %s', (_n, messages, repair, index) => {
    expect(questionIndexOf(messages, repair)).toBe(index);
  });

  it.each([
    ['options', reply('', { awaitingInput: choice([{ label: '女' }]) }), true],
    ['empty options', reply('', { awaitingInput: choice([]) }), false],
    ['no options', reply('', { awaitingInput: choice(null) }), false],
    ['a review without options', reply('', { awaitingInput: { ...choice(null), kind: 'review' } }), true],
    ['no question', reply(''), false],
  ])('a card waits: %s', (_n, message, waits) => {
    expect(cardWaits(message)).toBe(waits);
  });

  const q80 = '问'.repeat(80);
  it.each([
    ['80 units whole', { question: q80, answer: '好' }, `自动拍板：${q80} — 好`],
    ['81 units cut', { question: `${q80}多`, answer: '好' }, `自动拍板：${q80}… — 好`],
    ['an empty question', { question: '', answer: '好' }, '自动拍板：好'],
    ['a cut inside a surrogate pair drops the high half', { question: `${'问'.repeat(79)}😀尾`, answer: '好' }, `自动拍板：${'问'.repeat(79)}… — 好`],
    ['a pair that fits stays', { question: `${'问'.repeat(78)}😀`, answer: '好' }, `自动拍板：${'问'.repeat(78)}😀 — 好`],
  ])('automatic answer: %s', (_n, auto, text) => {
    expect(autoAnswerText({ ...auto, at: '' })).toBe(text);
  });

  it.each([
    ['outline', '总纲卷纲'],
    ['theme', '小砾'],
    ['chapters', '章纲'],
    [undefined, '小砾'],
  ])('a reply of agent %s is labelled %s', (agent, label) => {
    expect(roleLabel(reply('x', { agent }))).toBe(label);
  });
});

describe('the annotation marker', () => {
  it.each([
    ['removed at the very end of a user message', 'user', '修改\n\n<!-- annotation-ids: a1,B-2 -->', '修改'],
    ['kept after a trailing space', 'user', '修改\n\n<!-- annotation-ids: a1 --> ', '修改\n\n<!-- annotation-ids: a1 --> '],
    ['kept after a trailing line feed', 'user', '修改\n\n<!-- annotation-ids: a1 -->\n', '修改\n\n<!-- annotation-ids: a1 -->\n'],
    ['kept with an underscore id', 'user', '修改\n\n<!-- annotation-ids: a_1 -->', '修改\n\n<!-- annotation-ids: a_1 -->'],
    ['kept in an assistant message', 'assistant', '修改\n\n<!-- annotation-ids: a1 -->', '修改\n\n<!-- annotation-ids: a1 -->'],
  ] as const)('%s', (_n, role, content, shown) => {
    expect(ANNOTATION_MARKER.test('x\n\n<!-- annotation-ids: a-1 -->')).toBe(true);
    const { container } = render(<ChatPanel {...props({ messages: [{ role, content }] })} />);
    expect(container.querySelector('.message-plaintext')!.textContent).toBe(shown);
  });
});

describe('the guide', () => {
  it.each<[string, Partial<Props>, PipelineState | null, boolean]>([
    ['a greeting-only conversation of a five-stage book', {}, five(), true],
    ['once a user message exists', { messages: [user('写')] }, five(), false],
    ['while a run goes on', { loading: true }, five(), false],
    ['in the repair mode', { characterRepair: true }, five(), false],
    ['without a workspace', { hasActiveWorkspace: false }, five(), false],
    ['with a legacy pipeline', {}, { kind: 'legacy', phase: '' }, false],
    ['with no pipeline', {}, null, false],
  ])('%s: %s', (_n, over, pipeline, shown) => {
    useContentStore.setState({ outlinePipeline: pipeline });
    render(<ChatPanel {...props(over)} />);
    expect(guide() !== null).toBe(shown);
  });

  it('a chip fills the composer and sends nothing', () => {
    const p = props();
    render(<ChatPanel {...p} />);
    fireEvent.click(screen.getByRole('button', { name: '我想写一个都市逆袭的故事' }));
    expect(p.onPromptChange).toHaveBeenCalledWith('我想写一个都市逆袭的故事');
    expect(p.onSubmit).not.toHaveBeenCalled();
  });
});

describe('the message list', () => {
  it('a thread whose history read failed shows the failure and a retry in place of the list, with no guide; the composer stays', () => {
    const p = props({ messages: [], historyFailed: true, onReloadHistory: vi.fn() });
    render(<ChatPanel {...p} />);
    const failure = screen.getByRole('alert');
    expect(failure.textContent).toContain('对话记录读取失败。');
    expect(guide()).toBeNull();
    expect(screen.queryByRole('feed')).toBeNull();
    fireEvent.click(within(failure).getByRole('button', { name: '重试' }));
    expect(p.onReloadHistory).toHaveBeenCalledTimes(1);
    expect(input().disabled).toBe(false);
  });

  it('the question card shows on the last reply of the mode only, disabled while loading or transitioning', () => {
    const asking = reply('开始之前，我想先确认一个设定。', {
      rows: [{ seq: 1, id: 'r', kind: 'reasoning', text: '想', status: 'complete', startedAt: 0 }],
      awaitingInput: choice([{ label: '男' }, { label: '女' }]),
    });
    const older = reply('旧的', { awaitingInput: choice([{ label: '旧' }]) });
    const { rerender } = render(<ChatPanel {...props({ messages: [older, user('a'), asking] })} />);
    expect(screen.getByTestId('interview-question')).toHaveTextContent('主角的性别？');
    expect(screen.queryByRole('button', { name: /^旧/ })).toBeNull();
    expect(screen.getByRole('button', { name: /^女/ })).toBeEnabled();
    rerender(<ChatPanel {...props({ messages: [older, user('a'), asking], loading: true })} />);
    expect(screen.getByRole('button', { name: /^女/ })).toBeDisabled();
    rerender(<ChatPanel {...props({ messages: [older, user('a'), asking] })} />);
    act(() => useStageSessionStore.setState({ transitioning: true }));
    expect(screen.getByRole('button', { name: /^女/ })).toBeDisabled();
    // A question of the repair mode does not show outside it.
    rerender(<ChatPanel {...props({ messages: [{ ...asking, characterRepair: true }] })} />);
    expect(screen.queryByRole('button', { name: /^女/ })).toBeNull();
  });

  it('a review card waits while a run goes on: disabled, the text area locked with its placeholder, the stop button', () => {
    const review = reply('请审阅。', { awaitingInput: { ...choice(null), kind: 'review', review_kind: 'batch', question: '请审阅。' } });
    render(<ChatPanel {...props({ messages: [user('a'), review], loading: true })} />);
    expect(input()).toBeDisabled();
    expect(input().placeholder).toBe('请在上方拍板卡选择并提交');
    expect(screen.getByRole('button', { name: '停止' })).toBeInTheDocument();
  });

  it.each<[string, ChatMessage, boolean, boolean]>([
    ['an empty last reply while loading', reply(''), true, true],
    ['after loading ended', reply(''), false, false],
    ['a reply with text', reply('写了'), true, false],
    ['a reply with tool calls', reply('', { tools: [{ key: 'k', name: 'x', status: 'running' }] }), true, false],
  ])('loading bars: %s', (_n, last, loading, shown) => {
    const { container } = render(<ChatPanel {...props({ messages: [user('a'), last], loading })} />);
    expect(container.querySelector('.message-loading-bars') !== null).toBe(shown);
  });

  it.each([50, 51, 101, 150])('a list of %i messages: the question card, the body and the loading bars are on the right message', (count) => {
    const messages: ChatMessage[] = Array.from({ length: count - 2 }, (_, i) => (i % 2 ? reply(`回复${i}`, { status: 'completed' }) : user(`问${i}`)));
    const asking = reply('开始之前。', { awaitingInput: choice([{ label: '男' }, { label: '女' }]) });
    const all = [...messages, asking, reply('')];
    const { container, rerender } = render(<ChatPanel {...props({ messages: all, loading: true })} />);
    const articles = () => [...container.querySelectorAll('article.message')];
    expect(articles()).toHaveLength(count);
    // The waiting question is on the last assistant reply of the mode, which here is the empty one: no card.
    expect(screen.queryByRole('button', { name: /^女/ })).toBeNull();
    expect(articles().at(-1)!.querySelector('.message-loading-bars')).not.toBeNull();
    expect(container.querySelectorAll('.message-loading-bars')).toHaveLength(1);
    rerender(<ChatPanel {...props({ messages: [...messages, user('再问'), asking] })} />);
    expect(articles()).toHaveLength(count);
    const card = screen.getByRole('button', { name: /^女/ }).closest('article');
    expect(card).toBe(articles().at(-1));
    expect(container.querySelectorAll('.message-loading-bars')).toHaveLength(0);
  });

  it('earlier replies get a body only with a flow; the content block gives way to a text row', () => {
    const flow = { stages: [], totalDurationMs: 1000 };
    const done = reply('旧文', { status: 'completed' });
    const rows = reply('', { status: 'completed', rows: [{ seq: 1, id: 'x', kind: 'text', text: '行文', status: 'complete', startedAt: 0 }] });
    const { container } = render(<ChatPanel {...props({ messages: [user('a'), done, user('b'), done, user('c'), rows], stageFlows: [null, flow, null, null, null, null] })} />);
    const articles = container.querySelectorAll('article.assistant');
    expect(articles[0].querySelector('.quelt-delivery')).not.toBeNull();
    expect(articles[1].querySelector('.quelt-delivery')).toBeNull();
    expect(articles[2].querySelector('.message-content')).toBeNull();
    expect(within(articles[2] as HTMLElement).getByText('行文')).toBeInTheDocument();
  });

  it.each([
    ['pending, outside the repair mode', false, true],
    ['pending, in the repair mode', true, false],
  ])('the transition card: %s', (_n, repair, shown) => {
    useStageSessionStore.setState({ pendingTransition: { fromStage: 'theme', toStage: 'outline' } });
    render(<ChatPanel {...props({ characterRepair: repair })} />);
    expect(screen.queryByTestId('stage-transition-card') !== null).toBe(shown);
  });
});

describe('the composer', () => {
  it.each<[string, Partial<Props>, ChatMessage[] | null, string]>([
    ['a card waits, before loading', { loading: true, characterRepair: true }, [user('a'), reply('', { awaitingInput: choice([{ label: '甲' }]), characterRepair: true })], '请在上方拍板卡选择并提交'],
    ['loading, before repair', { loading: true, characterRepair: true }, null, '生成中，可以直接输入并回车排队发送'],
    ['repair', { characterRepair: true }, null, '请输入人物姓名和重做要求'],
    ['none', {}, null, ''],
  ])('placeholder: %s', (_n, over, messages, placeholder) => {
    render(<ChatPanel {...props({ ...over, ...(messages ? { messages } : {}) })} />);
    expect(input().placeholder).toBe(placeholder);
  });

  it.each<[string, { shiftKey?: boolean; isComposing?: boolean }, boolean]>([
    ['Enter submits', {}, true],
    ['Shift+Enter does not', { shiftKey: true }, false],
    ['Enter while composing does not', { isComposing: true }, false],
  ])('%s', (_n, keys, submits) => {
    const p = props({ prompt: '写' });
    render(<ChatPanel {...p} />);
    const allowed = fireEvent.keyDown(input(), { key: 'Enter', ...keys });
    expect(p.onSubmit).toHaveBeenCalledTimes(submits ? 1 : 0);
    // A plain Enter never adds a line; the others are left to the text area and the input method.
    expect(allowed).toBe(!submits);
  });

  it('typing redraws the composer, not the message list', () => {
    const p = props({ messages: [reply('我们开始新的故事吧～'), user('写'), reply('写到一半')] });
    const view = render(<ChatPanel {...p} />);
    const before = listDraws.count;
    view.rerender(<ChatPanel {...p} prompt="下" />);
    view.rerender(<ChatPanel {...p} prompt="下一" />);
    expect(input().value).toBe('下一');
    expect(listDraws.count).toBe(before);
    view.rerender(<ChatPanel {...p} prompt="下一" messages={[...p.messages, user('下一')]} />);
    expect(listDraws.count).toBe(before + 1);
  });

  it('the text area grows and shrinks with its lines; a key typed within a line writes no height', async () => {
    // A layout stand-in: 20 px lines, one line at height auto (rows 1), the scroll height the text's own.
    const LINE = 20;
    const height = (el: HTMLTextAreaElement) => (el.style.height.endsWith('px') ? parseFloat(el.style.height) : LINE);
    const spies = [
      vi.spyOn(HTMLTextAreaElement.prototype, 'scrollHeight', 'get').mockImplementation(function (this: HTMLTextAreaElement) {
        return Math.max(this.value.split('\n').length * LINE, height(this));
      }),
      vi.spyOn(HTMLTextAreaElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLTextAreaElement) {
        return height(this);
      }),
    ];
    try {
      const p = props();
      const view = render(<ChatPanel {...p} />);
      input().style.lineHeight = `${LINE}px`;
      // Each write of the height, by the value it replaced.
      const writes: string[] = [];
      new MutationObserver((records) => records.forEach((r) => writes.push(r.oldValue ?? ''))).observe(input(), {
        attributeFilter: ['style'],
        attributeOldValue: true,
      });
      const type = async (prompt: string) => {
        view.rerender(<ChatPanel {...p} prompt={prompt} />);
        await Promise.resolve();
      };
      await type('下');
      await type('下一');
      expect(writes).toEqual([]);
      await type('下一\n二');
      expect(input().style.height).toBe('40px');
      await type('下一\n二\n三\n四');
      expect(input().style.height).toBe('60px');
      expect(screen.getByRole('button', { name: '扩大输入框' })).toBeTruthy();
      writes.length = 0;
      await type('下一');
      expect(input().style.height).toBe('20px');
      expect(screen.queryByRole('button', { name: '扩大输入框' })).toBeNull();
      expect(writes).toEqual(['line-height: 20px; height: 60px;', 'line-height: 20px; height: auto;']);
      writes.length = 0;
      await type('下一章');
      expect(writes).toEqual([]);
    } finally {
      spies.forEach((s) => s.mockRestore());
    }
  });

  it('Enter during a run sends again (the service queues it); the stop button stands for send', () => {
    const p = props({ prompt: '下一段', loading: true, messages: [user('a'), reply('写到一半')] });
    render(<ChatPanel {...p} />);
    expect(screen.queryByRole('button', { name: '发送' })).toBeNull();
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(p.onSubmit).toHaveBeenCalledTimes(1);
  });

  it.each<[string, (area: HTMLTextAreaElement) => void, boolean]>([
    ['the confirming Enter of a candidate (keyCode 229) does not send', (area) => {
      fireEvent.compositionStart(area);
      fireEvent.compositionEnd(area, { data: '你好' });
      fireEvent.keyDown(area, { key: 'Enter', keyCode: 229 });
    }, false],
    ['an Enter right after compositionend does not send', (area) => {
      fireEvent.compositionStart(area);
      fireEvent.compositionEnd(area, { data: '你好' });
      fireEvent.keyDown(area, { key: 'Enter', keyCode: 13 });
    }, false],
    ['the next Enter after the composition was confirmed sends', (area) => {
      fireEvent.compositionStart(area);
      fireEvent.compositionEnd(area, { data: '你好' });
      fireEvent.keyDown(area, { key: 'Enter', keyCode: 229 });
      fireEvent.keyDown(area, { key: 'Enter', keyCode: 13 });
    }, true],
  ])('input method: %s', (_n, sequence, submits) => {
    const p = props({ prompt: '你好' });
    render(<ChatPanel {...p} />);
    sequence(input());
    expect(p.onSubmit).toHaveBeenCalledTimes(submits ? 1 : 0);
  });

  it('an Enter long after a composition ended sends', () => {
    const p = props({ prompt: '你好' });
    render(<ChatPanel {...p} />);
    const area = input();
    const ended = new CompositionEvent('compositionend', { bubbles: true, data: '你好' });
    area.dispatchEvent(ended);
    const later = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    Object.defineProperty(later, 'timeStamp', { value: ended.timeStamp + 1000 });
    area.dispatchEvent(later);
    expect(p.onSubmit).toHaveBeenCalledTimes(1);
  });

  it('Enter does nothing while a card waits or while a stage change runs; send is disabled then, not for an empty prompt', () => {
    const p = props({ prompt: '' });
    const { rerender } = render(<ChatPanel {...p} />);
    expect(screen.getByRole('button', { name: '发送' })).toBeEnabled();
    act(() => useStageSessionStore.setState({ transitioning: true }));
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(screen.getByRole('button', { name: '发送' })).toBeDisabled();
    act(() => useStageSessionStore.setState({ transitioning: false }));
    rerender(<ChatPanel {...p} messages={[user('a'), reply('', { awaitingInput: choice([{ label: '甲' }]) })]} />);
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(screen.getByRole('button', { name: '发送' })).toBeDisabled();
    expect(p.onSubmit).not.toHaveBeenCalled();
  });

  // A retry is a send too: pressed again (or after a composer send) before its pair shows, it would run twice. And
  // a reply shows its ending before its run has ended (the stream's close, the run's state): pressed then, the
  // retry would find the thread still running and go nowhere.
  it.each([
    ['failed', '↻ 再试一次', 'a send being prepared', { sending: true }],
    ['stopped', '↻ 继续', 'a send being prepared', { sending: true }],
    ['failed', '↻ 再试一次', 'its run still ending', { loading: true }],
    ['stopped', '↻ 继续', 'its run still ending', { loading: true }],
  ] as const)('the retry of a %s reply (%s) waits while %s', (status, name, _held, holding) => {
    const p = props({ ...holding, messages: [user('a'), reply('停了', { status })] });
    const { rerender } = render(<ChatPanel {...p} />);
    expect(screen.getByRole('button', { name })).toBeDisabled();
    rerender(<ChatPanel {...p} sending={false} loading={false} />);
    expect(screen.getByRole('button', { name })).toBeEnabled();
  });

  // While a send is prepared (its thread's history, its budget) its text is still in the composer.
  it.each([
    ['no run', false],
    ['a run going on', true],
  ])('a send being prepared with %s: send shows busy, Enter sends nothing more', (_n, loading) => {
    const p = props({ prompt: '写', sending: true, loading, messages: [user('a'), reply('写完了')] });
    const { rerender } = render(<ChatPanel {...p} />);
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(p.onSubmit).not.toHaveBeenCalled();
    if (!loading) expect(screen.getByRole('button', { name: '发送' })).toHaveAttribute('aria-busy', 'true');
    if (!loading) expect(screen.getByRole('button', { name: '发送' })).toBeDisabled();
    rerender(<ChatPanel {...p} sending={false} />);
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(p.onSubmit).toHaveBeenCalledTimes(1);
  });

  it('the repair mode: banner, budget phase "character", no mode toggle; "返回写作" ends it', () => {
    useStageSessionStore.setState({ autoEligibleStages: ['theme'] });
    const p = props({ characterRepair: true });
    const { container, rerender } = render(<ChatPanel {...p} />);
    expect(screen.getByText('正在重做人物卡。请说明人物和重做要求。')).toHaveAttribute('role', 'status');
    expect(useBillingStore.getState().phase).toBe('character');
    expect(container.querySelector('.mode-toggle')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '返回写作' }));
    expect(p.onExitCharacterRepair).toHaveBeenCalled();
    rerender(<ChatPanel {...p} characterRepair={false} />);
    expect(container.querySelector('.mode-toggle')).not.toBeNull();
  });
});

describe('layouts', () => {
  it('the history replaces list and composer, except in the repair mode, where it waits for the mode to end', () => {
    useStageSessionStore.setState({ historyView: { stage: 'theme', threadId: null } });
    const { container, rerender } = render(<ChatPanel {...props({ characterRepair: true })} />);
    expect(container.querySelector('.chat-composer')).not.toBeNull();
    rerender(<ChatPanel {...props()} />);
    expect(container.querySelector('.chat-composer')).toBeNull();
    expect(container.querySelector('.message-list')).toBeNull();
    expect(screen.getByText('主题阶段历史')).toBeInTheDocument();
  });
});

describe('the list in order', () => {
  it('the guide heads the list and the transition card ends it; a feed of articles, each telling its place', () => {
    useStageSessionStore.setState({ pendingTransition: { fromStage: 'theme', toStage: 'outline' } });
    const { container } = render(<ChatPanel {...props({ messages: [reply('a'), reply('b')] })} />);
    const order = [...container.querySelectorAll('[data-testid="stage-guide"], article, [data-testid="stage-transition-card"]')];
    expect(order.map((e) => (e.tagName === 'ARTICLE' ? 'article' : e.getAttribute('data-testid')))).toEqual([
      'stage-guide',
      'article',
      'article',
      'stage-transition-card',
    ]);
    const articles = within(screen.getByRole('feed')).getAllByRole('article');
    expect(articles.map((a) => [a.getAttribute('aria-posinset'), a.getAttribute('aria-setsize')])).toEqual([
      ['1', '2'],
      ['2', '2'],
    ]);
  });
});

describe("the reader's scroll", () => {
  it('the list keeps one set of listeners on its scroller as messages come, and none once it is gone', () => {
    // Listeners live on the scroller, counted by what was added and not taken off again.
    const live = new Set<string>();
    const ids = new WeakMap<object, number>();
    let next = 0;
    const id = (f: object) => ids.get(f) ?? (ids.set(f, (next += 1)), next);
    const onScroller = (t: EventTarget) => t instanceof HTMLElement && t.classList.contains('message-list');
    const add = vi.spyOn(HTMLElement.prototype, 'addEventListener').mockImplementation(function (this: HTMLElement, type, f) {
      if (onScroller(this) && f) live.add(`${type}:${id(f)}`);
    });
    const remove = vi.spyOn(HTMLElement.prototype, 'removeEventListener').mockImplementation(function (this: HTMLElement, type, f) {
      if (onScroller(this) && f) live.delete(`${type}:${id(f)}`);
    });
    try {
      const messages = [reply('a')];
      const { rerender, unmount } = render(<ChatPanel {...props({ messages })} />);
      const first = live.size;
      expect(first).toBeGreaterThan(0);
      for (let k = 0; k < 5; k += 1) {
        messages.push(user(`q${k}`), reply(`r${k}`));
        rerender(<ChatPanel {...props({ messages: [...messages] })} />);
      }
      expect(live.size).toBe(first);
      unmount();
      expect(live.size).toBe(0);
    } finally {
      add.mockRestore();
      remove.mockRestore();
    }
  });
});

describe('a message the page cannot draw', () => {
  it('shows a short message in its place, keeps the thread and the composer, and draws it once it changes', () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    // A damaged cache entry: a user message without its text.
    const broken = { role: 'user', content: null } as unknown as ChatMessage;
    const { rerender } = render(<ChatPanel {...props({ messages: [reply('第一条回复'), broken, reply('第三条回复')] })} />);
    expect(screen.getByRole('alert')).toHaveTextContent('此消息无法显示。');
    expect(screen.getByText('第一条回复')).toBeInTheDocument();
    expect(screen.getByText('第三条回复')).toBeInTheDocument();
    expect(input()).toBeEnabled();

    rerender(<ChatPanel {...props({ messages: [reply('第一条回复'), user('修好的问题'), reply('第三条回复')] })} />);
    expect(screen.getByText('修好的问题')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
    quiet.mockRestore();
  });
});
