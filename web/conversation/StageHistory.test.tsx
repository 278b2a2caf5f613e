import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage } from '../engine/messages';
import { useChatStore } from '../engine/useChatStore';
import { useStageSessionStore, type StageBinding } from '../pipeline/useStageSessionStore';
import type { Thread } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { deferred } from '../core/testing/serviceHost';
import { HistoryThreadView, ReadOnlyMessageList, StageHistory } from './StageHistory';

const engine = vi.hoisted(() => ({ loadConversationMessages: vi.fn(), loadCachedMessages: vi.fn() }));
vi.mock('../engine/conversation', () => ({ loadConversationMessages: engine.loadConversationMessages }));
vi.mock('../engine/messageCache', () => ({ loadCachedMessages: engine.loadCachedMessages }));

process.env.TZ = 'Asia/Shanghai';

const thread = (id: string, name = id): Thread => ({
  thread_id: id,
  session_name: name,
  workspace_id: 'ws1',
  workspace_path: '/w',
  created_at: '',
  updated_at: '',
});
const boundOn = (day: number): StageBinding => ({ stage: 'outline', boundAt: `2026-03-${String(day).padStart(2, '0')}T00:00:00.000Z` });

function setup(threads: Thread[], bindings: Record<string, StageBinding>, stage = 'outline') {
  useWorkspaceStore.setState({ threads, activeWorkspaceId: 'ws1', activeThreadId: 'active', deleting: false });
  useStageSessionStore.setState({ threadStageMeta: bindings, historyView: { stage, threadId: null } });
  const onDelete = vi.fn();
  render(<StageHistory onDeleteThread={onDelete} />);
  return onDelete;
}

const rows = () => screen.queryAllByRole('button').filter((b) => b.classList.contains('stage-history-item-main'));
const button = (name: string) => screen.getByRole('button', { name });

beforeEach(() => {
  engine.loadConversationMessages.mockReset();
  engine.loadCachedMessages.mockReset();
  useChatStore.setState({ threadMessages: {} });
});
afterEach(() => vi.useRealTimers());

describe("the store's history actions", () => {
  it('open a stage, open a thread in it, close; a thread opens only inside an open history', () => {
    const store = useStageSessionStore.getState();
    useStageSessionStore.setState({ historyView: null });
    store.openHistoryThread('t1');
    expect(useStageSessionStore.getState().historyView).toBeNull();
    store.openStageHistory('volume');
    store.openHistoryThread('t1');
    expect(useStageSessionStore.getState().historyView).toEqual({ stage: 'volume', threadId: 't1' });
    store.closeHistory();
    expect(useStageSessionStore.getState().historyView).toBeNull();
  });
});

describe('StageHistory list', () => {
  it.each([
    [15, 15, null],
    [16, 15, '更早（1）'],
  ])('%i bound threads: %i rows and toggle %s', (count, shown, toggle) => {
    const threads = Array.from({ length: count }, (_, i) => thread(`b${i}`));
    setup(threads, Object.fromEntries(threads.map((t, i) => [t.thread_id, boundOn(i + 1)])));
    expect(rows()).toHaveLength(shown);
    expect(rows()[0]).toHaveTextContent(`总纲 · 03-${String(count).padStart(2, '0')} 08:00`);
    if (toggle) expect(button(toggle)).toBeInTheDocument();
    else expect(screen.queryByText(/更早/)).toBeNull();
  });

  it('20 early threads fold to 15 under "共 20 条"; one flag unfolds them and the older bound threads together', () => {
    const bound = Array.from({ length: 16 }, (_, i) => thread(`b${i}`));
    const early = Array.from({ length: 20 }, (_, i) => thread(`e${i}`, `早期会话${i}`));
    setup([...bound, ...early, thread('active')], Object.fromEntries(bound.map((t, i) => [t.thread_id, boundOn(i + 1)])));
    expect(screen.getByText(/早期对话（未记录阶段） 共 20 条/)).toBeInTheDocument();
    expect(rows()).toHaveLength(30);
    fireEvent.click(button('更早（5）'));
    expect(rows()).toHaveLength(36);
    expect(screen.getAllByRole('button', { name: '收起更早' })).toHaveLength(2);
    fireEvent.click(screen.getAllByRole('button', { name: '收起更早' })[0]);
    expect(rows()).toHaveLength(30);
  });

  it('exactly 15 early threads: no count and no toggle; names trimmed, cut at 15 units, or "未命名会话"', () => {
    const early = Array.from({ length: 13 }, (_, i) => thread(`e${i}`));
    setup([...early, thread('blank', '   '), thread('long', `  ${'长'.repeat(14)}😀尾  `)], {});
    expect(screen.getByText('早期对话（未记录阶段）')).toBeInTheDocument();
    expect(screen.queryByText(/更早/)).toBeNull();
    expect(button('未命名会话')).toBeInTheDocument();
    expect(button('长'.repeat(14))).toBeInTheDocument();
    // The delete button names the thread as stored.
    const labels = [...document.querySelectorAll('.stage-history-item-delete')].map((b) => b.getAttribute('aria-label'));
    expect(labels).toContain(`删除   ${'长'.repeat(14)}😀尾  `);
  });

  it('a history of no stage is "早期"; its thread view goes back to "早期" and names a deleted thread', () => {
    setup([thread('x', '旧对话')], {}, 'image');
    expect(screen.getByText('早期阶段历史')).toBeInTheDocument();
    engine.loadConversationMessages.mockReturnValue(new Promise(() => undefined));
    fireEvent.click(button('旧对话'));
    expect(button('← 返回早期历史')).toBeInTheDocument();
    expect(screen.getByText('旧对话', { selector: '.stage-history-title' })).toBeInTheDocument();
    act(() => useWorkspaceStore.setState({ threads: [] }));
    expect(screen.getByText('已删除的对话')).toBeInTheDocument();
    fireEvent.click(button('← 返回早期历史'));
    expect(useStageSessionStore.getState().historyView).toEqual({ stage: 'image', threadId: null });
  });

  it('an empty stage says so; back returns to the conversation', () => {
    setup([thread('active')], {});
    expect(screen.getByText('该阶段还没有历史对话。')).toBeInTheDocument();
    fireEvent.click(button('← 返回当前对话'));
    expect(useStageSessionStore.getState().historyView).toBeNull();
  });

  it('deleting asks first, closes at once on confirm and hands the id on; cancel only closes', () => {
    const onDelete = setup([thread('b1')], { b1: boundOn(5) });
    fireEvent.click(button('删除 总纲 · 03-05 08:00'));
    expect(screen.getByRole('dialog')).toHaveTextContent('删除历史对话「总纲 · 03-05 08:00」？');
    fireEvent.click(button('取消'));
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(button('删除 总纲 · 03-05 08:00'));
    fireEvent.click(button('删除对话'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(onDelete).toHaveBeenCalledWith('b1');
    act(() => useWorkspaceStore.setState({ deleting: true }));
    fireEvent.click(button('删除 总纲 · 03-05 08:00'));
    expect(button('处理中')).toBeDisabled();
  });
});

describe('HistoryThreadView', () => {
  const real: ChatMessage[] = [
    { role: 'user', content: '来自内存' },
    { role: 'assistant', content: '好' },
  ];
  const greeting: ChatMessage[] = [{ role: 'assistant', content: '我们开始新的故事吧～' }];

  it.each<[string, ChatMessage[] | undefined, ChatMessage[] | null, string]>([
    ['memory after the service timed out', real, null, '来自内存'],
    ['the cache when memory holds only a greeting', greeting, [{ role: 'user', content: '来自缓存' }], '来自缓存'],
    ['the missing text when neither holds a conversation', undefined, greeting, '该对话的记录无法恢复（早期版本缺陷导致丢失）。'],
  ])('falls back to %s', async (_n, memory, cached, text) => {
    vi.useFakeTimers();
    const late = deferred<ChatMessage[] | null>();
    engine.loadConversationMessages.mockReturnValue(late.promise);
    engine.loadCachedMessages.mockResolvedValue(cached);
    if (memory) useChatStore.setState({ threadMessages: { t1: memory } });
    render(<HistoryThreadView threadId="t1" workspaceId="ws1" />);
    expect(screen.getByText('正在载入对话记录…')).toBeInTheDocument();
    expect(engine.loadConversationMessages).toHaveBeenCalledWith('t1', { readOnly: true });
    await act(async () => vi.advanceTimersByTimeAsync(8_000));
    expect(screen.getByText(text)).toBeInTheDocument();
    // The service answering late changes nothing.
    await act(async () => late.resolve([{ role: 'user', content: '迟到' }]));
    expect(screen.queryByText('迟到')).toBeNull();
    expect(engine.loadCachedMessages).toHaveBeenCalledTimes(memory === real ? 0 : 1);
  });

  it('a search overtaken by another thread changes nothing', async () => {
    const first = deferred<ChatMessage[] | null>();
    engine.loadConversationMessages.mockReturnValueOnce(first.promise).mockResolvedValueOnce([{ role: 'user', content: '第二个' }]);
    const { rerender } = render(<HistoryThreadView threadId="t1" workspaceId="ws1" />);
    rerender(<HistoryThreadView threadId="t2" workspaceId="ws1" />);
    await act(async () => undefined);
    expect(screen.getByText('第二个')).toBeInTheDocument();
    await act(async () => first.resolve([{ role: 'user', content: '第一个' }]));
    expect(screen.queryByText('第一个')).toBeNull();
  });
});

describe('ReadOnlyMessageList', () => {
  const asked = (content: string, question: string): ChatMessage => ({
    role: 'assistant',
    content,
    awaitingInput: { kind: 'choice', question, options: null, multi_select: false, askedAt: '' },
  });

  it.each([
    ['a placeholder with a question shows only the question', asked('正在执行...', '选哪个？'), ['选哪个？']],
    ['content equal to the question shows once', asked('选哪个？', '选哪个？'), ['选哪个？']],
    ['the placeholder without a question stays', { role: 'assistant', content: '正在执行...' } as ChatMessage, ['正在执行...']],
    ['other content and the question both show', asked('先说明', '选哪个？'), ['先说明', '选哪个？']],
  ])('%s', (_n, message, texts) => {
    const { container } = render(<ReadOnlyMessageList messages={[message]} />);
    expect([...container.querySelectorAll('.message-content')].map((e) => e.textContent)).toEqual(texts);
    expect(container.querySelector('.message-role')).toHaveTextContent('小砾');
  });

  it('shows a message it cannot draw as a short line in its place and keeps the others', () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    // A damaged entry: a reply without its text.
    const broken = { role: 'assistant', content: null, contentFormat: 'markdown' } as unknown as ChatMessage;
    const ok = (content: string): ChatMessage => ({ role: 'assistant', content, contentFormat: 'markdown' });
    render(<ReadOnlyMessageList messages={[ok('第一条回复'), broken, ok('第三条回复')]} />);
    expect(screen.getByRole('alert')).toHaveTextContent('此消息无法显示。');
    expect(screen.getByText('第一条回复')).toBeInTheDocument();
    expect(screen.getByText('第三条回复')).toBeInTheDocument();
    quiet.mockRestore();
  });

  it('keeps an annotation marker of a user message', () => {
    const content = '修改\n\n<!-- annotation-ids: a1 -->';
    const { container } = render(<ReadOnlyMessageList messages={[{ role: 'user', content }]} />);
    expect(container.querySelector('.message-plaintext')!.textContent).toBe(content);
  });
});
