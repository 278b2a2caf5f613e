import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { FormEvent } from 'react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatPanelProps } from '../conversation/ChatPanel';
import { deferred, holdRoute, installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';
import type { Thread } from '../core/types';
import { installStreamHost, type StreamHost } from '../engine/testing/streamHost';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn(), warning: vi.fn() }));
vi.mock('sonner', () => ({ toast, Toaster: () => null }));

// The conversation view is a neighbour's: a stand-in that shows its messages and hands its callbacks to the test.
const panel = vi.hoisted(() => ({ props: null as ChatPanelProps | null, drawn: [] as ChatPanelProps[] }));
vi.mock('../conversation/ChatPanel', () => ({
  ChatPanel: (props: ChatPanelProps) => {
    panel.props = props;
    panel.drawn.push(props);
    return (
      <section aria-label="创作对话">
        {props.messages.map((m, i) => (
          <p key={i}>{m.content}</p>
        ))}
      </section>
    );
  },
}));

let host: FakeHost;
let mods: {
  MainPage: typeof import('./MainPage')['MainPage'];
  workspaces: typeof import('../core/useWorkspaceStore')['useWorkspaceStore'];
  chat: typeof import('../engine/useChatStore')['useChatStore'];
  content: typeof import('../pipeline/useContentStore')['useContentStore'];
  traces: typeof import('../engine/useTraceStore')['useTraceStore'];
  cache: typeof import('../engine/messageCache');
};

interface Book {
  threads: string[];
  files: string[];
  pipeline?: object;
}

const thread = (id: string, ws: string): Thread => ({
  thread_id: id,
  session_name: `对话 ${id}`,
  workspace_id: ws,
  workspace_path: `/w/${ws}`,
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-01T00:00:00Z',
});
const bootstrapOf = (id: string, book: Book) =>
  json(200, {
    threads: book.threads.map((t) => thread(t, id)),
    outline: {
      kind: 'five',
      pipeline: book.pipeline ?? { kind: 'five', phase: 'theme', next_unit: '题材' },
      files: book.files.map((rel) => ({ rel, markdown: `# ${id} ${rel}` })),
    },
  });

/** A signed-in account with these books, in order. */
function serve(books: Record<string, Book>, { hasKey = true } = {}) {
  host.route('GET', '/api/auth/me', json(200, { username: 'amy', is_admin: false, has_api_key: hasKey }));
  const list = Object.keys(books).map((id) => ({ workspace_id: id, title: `书${id}` }));
  host.route('GET', '/api/init', () => json(200, { workspaces: list }));
  for (const [id, book] of Object.entries(books)) {
    host.route('GET', `/api/workspaces/${id}/bootstrap`, bootstrapOf(id, book));
    // Each thread has a short conversation and no runs yet.
    for (const t of book.threads) {
      host.route('GET', `/api/threads/${t}/traces`, json(200, []));
      host.route('GET', `/api/threads/${t}/conversation`, json(200, []));
    }
  }
}

const calls = (method: string, path: string) => host.requests.filter((r) => r.method === method && r.path === path).length;
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
const ws = () => mods.workspaces.getState();
const sidebar = () => screen.getByRole('complementary', { name: '作品侧栏' });
const treeNames = () =>
  [...sidebar().querySelectorAll('.sidebar-tree-item')].filter((b) => !b.closest('.sidebar-style-group')).map((b) => b.textContent);

function renderPage() {
  return render(
    <MemoryRouter initialEntries={['/']}>
      <Routes>
        <Route path="/" element={<mods.MainPage />} />
        <Route path="/login" element={<p>sign-in page</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

async function start(books: Record<string, Book>, options?: { hasKey?: boolean }) {
  serve(books, options);
  const view = renderPage();
  await screen.findByRole('complementary', { name: '作品侧栏' });
  await waitFor(() => expect(ws().bootstrapping).toBe(false));
  await settle();
  return view;
}

beforeEach(async () => {
  vi.resetModules();
  toast.error.mockReset();
  toast.info.mockReset();
  toast.warning.mockReset();
  panel.props = null;
  panel.drawn = [];
  host = installFakeHost();
  mods = {
    MainPage: (await import('./MainPage')).MainPage,
    workspaces: (await import('../core/useWorkspaceStore')).useWorkspaceStore,
    chat: (await import('../engine/useChatStore')).useChatStore,
    content: (await import('../pipeline/useContentStore')).useContentStore,
    traces: (await import('../engine/useTraceStore')).useTraceStore,
    cache: await import('../engine/messageCache'),
  };
});
// A cache write still waiting in this test's modules would land in the next test's store file.
afterEach(() => {
  mods.cache.resetMessagePersistenceForTests();
  host.uninstall();
});

const twoBooks = (): Record<string, Book> => ({
  w1: { threads: ['t1', 't0'], files: ['主题.md', '总纲.md'] },
  w2: { threads: ['t2'], files: ['主题.md'] },
});

describe('start', () => {
  it('a fresh start makes two sign-in checks, one workspace list, one bootstrap and no second load', async () => {
    await start(twoBooks());
    expect([calls('GET', '/api/auth/me'), calls('GET', '/api/init'), calls('GET', '/api/workspaces/w1/bootstrap')]).toEqual([2, 1, 1]);
    expect(calls('GET', '/api/workspaces/w2/bootstrap')).toBe(0);
    expect(ws()).toMatchObject({ activeWorkspaceId: 'w1', activeThreadId: 't1' });
    expect(treeNames()).toEqual(['主题', '总纲']);
    expect(screen.getByRole('complementary', { name: '作品' })).toBeInTheDocument();
    expect(screen.getByText('枢砾')).toBeInTheDocument();
  });

  it('draws nothing before its own sign-in check answers, then sends a signed-out user to /login', async () => {
    host.route('GET', '/api/auth/me', json(401, { detail: 'Not authenticated' }));
    host.route('GET', '/api/init', json(401, { detail: 'Not authenticated' }));
    renderPage();
    expect(screen.queryByRole('complementary', { name: '作品侧栏' })).toBeNull();
    expect(await screen.findByText('sign-in page')).toBeInTheDocument();
  });

  it('without books: no bootstrap, no rail, the chat with its no-book greeting', async () => {
    await start({});
    expect(host.requests.some((r) => r.path.includes('/bootstrap'))).toBe(false);
    expect(screen.queryByRole('complementary', { name: '作品' })).toBeNull();
    expect(screen.getByText('先选择一个工作目录，再开启或恢复创作会话。')).toBeInTheDocument();
    expect(panel.props?.hasActiveWorkspace).toBe(false);
  });

  it("installs the engine's pipeline hooks: before the mount they fail by name, after it they reach the open book", async () => {
    const { pipelineHooks } = await import('../engine/pipelineHooks');
    expect(() => pipelineHooks.pipelinePhase()).toThrow('pipelineHooks not installed. Call setPipelineHooks first.');
    await start(twoBooks());
    expect(pipelineHooks.pipelinePhase()).toBe('theme');
    pipelineHooks.setOutlinePipeline({ kind: 'five', phase: 'outline' });
    expect(mods.content.getState().outlinePipeline).toEqual({ kind: 'five', phase: 'outline' });
  });
});

describe('creating a book', () => {
  async function create(name: string, answer: FakeAnswer) {
    host.route('POST', '/api/workspaces', answer);
    await userEvent.click(screen.getByRole('button', { name: '新建作品' }));
    const dialog = screen.getByRole('dialog', { name: '新建工作目录' });
    const input = within(dialog).getByPlaceholderText('请输入新剧本名');
    expect(input).toHaveValue('失忆编剧大纲');
    expect(input).toHaveFocus();
    await userEvent.clear(input);
    expect(within(dialog).getByRole('button', { name: '创建' })).toBeDisabled();
    await userEvent.type(input, `${name}{Enter}`);
    await settle();
  }

  // The service created the book but may not name it in its answer; the book list read again may tell which it is.
  const books = (...ids: string[]) => json(200, { workspaces: ids.map((id) => ({ workspace_id: id, title: `书${id}` })) });

  it.each([
    ['answered with it', json(200, { workspace_id: 'wa', title: '书A' }), null],
    ['answered without it, the one book the list read again gained', json(200, null), books('w1', 'wa', 'w2')],
  ])('a new book %s is made first and active without loading it', async (_case, answer, list) => {
    await start(twoBooks());
    if (list) host.route('GET', '/api/init', list);
    await create('书A', answer);
    expect(ws().workspaces.map((w) => w.workspace_id)).toEqual(['wa', 'w1', 'w2']);
    expect(ws()).toMatchObject({ activeWorkspaceId: 'wa', activeThreadId: '', newWorkspaceName: '失忆编剧大纲' });
    expect(calls('GET', '/api/workspaces/wa/bootstrap')).toBe(0);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(treeNames()).toEqual([]);
    expect(screen.getByText('我们开始新的故事吧～')).toBeInTheDocument();
    expect(toast.error).not.toHaveBeenCalled();
    expect(toast.warning).not.toHaveBeenCalled();
  });

  it("a new book's rail does not keep the old book's failed poll", async () => {
    await start(twoBooks());
    const rails = await import('../pipeline/useWorkRailStore');
    rails.useWorkRailStore.getState().markPollOk(false);
    await create('书A', json(200, { workspace_id: 'wa', title: '书A' }));
    expect(rails.useWorkRailStore.getState().pollError).toBe(false);
    expect(screen.queryByText('状态获取失败')).toBeNull();
  });

  it('a refused creation keeps the dialog, the name, and the open book with its thread and content', async () => {
    await start(twoBooks());
    await create('书B', json(500, { detail: '磁盘已满' }));
    expect(toast.error).toHaveBeenCalledWith('磁盘已满');
    expect(screen.getByPlaceholderText('请输入新剧本名')).toHaveValue('书B');
    expect(ws()).toMatchObject({ activeWorkspaceId: 'w1', activeThreadId: 't1' });
    expect(treeNames()).toEqual(['主题', '总纲']);
    // The next change of book loads as usual.
    await userEvent.click(screen.getByRole('button', { name: '取消' }));
    await userEvent.click(screen.getByRole('button', { name: '书w2' }));
    await settle();
    expect(calls('GET', '/api/workspaces/w2/bootstrap')).toBe(1);
    expect(ws().activeThreadId).toBe('t2');
  });

  it.each([
    ['fails', json(500, { detail: '服务繁忙' })],
    ['gains no single book', books('w1', 'wa', 'wb', 'w2')],
  ])('a creation answered without its book whose list read again %s: the dialog closes and the open book stays', async (_case, list) => {
    await start(twoBooks());
    host.route('GET', '/api/init', list);
    await create('书A', json(200, { title: '书A' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(toast.warning.mock.calls).toEqual([['工作目录已创建，但未能打开。']]);
    expect(toast.error).not.toHaveBeenCalled();
    expect(ws()).toMatchObject({ activeWorkspaceId: 'w1', activeThreadId: 't1' });
    expect(treeNames()).toEqual(['主题', '总纲']);
    // The next change of book loads as usual.
    await userEvent.click(screen.getByRole('button', { name: '书w2' }));
    await settle();
    expect(calls('GET', '/api/workspaces/w2/bootstrap')).toBe(1);
    expect(ws().activeThreadId).toBe('t2');
  });

  it('the first book of an account without books becomes active without a load, and a later switch loads', async () => {
    await start({});
    await create('书A', json(200, { workspace_id: 'wa', title: '书A' }));
    expect(ws().activeWorkspaceId).toBe('wa');
    serve({ wa: { threads: [], files: [] }, w9: { threads: ['t9'], files: [] } });
    mods.workspaces.setState({ workspaces: [...ws().workspaces, { workspace_id: 'w9', title: '书w9' }] });
    await userEvent.click(await screen.findByRole('button', { name: '书w9' }));
    await settle();
    expect(calls('GET', '/api/workspaces/w9/bootstrap')).toBe(1);
  });
});

async function confirmDelete(title: string, answer: FakeAnswer) {
  host.route('DELETE', `/api/workspaces/${title.slice(1)}`, answer);
  await userEvent.click(screen.getByRole('button', { name: `删除 ${title}` }));
  const dialog = screen.getByRole('dialog', { name: `删除工作目录「${title}」？` });
  await userEvent.click(within(dialog).getByRole('button', { name: '删除工作目录' }));
  await settle();
}

describe('deleting a book', () => {
  it('the active one of several: the first remaining becomes active and is loaded', async () => {
    await start(twoBooks());
    mods.chat.setState({ threadMessages: { t1: [] } });
    await confirmDelete('书w1', json(200, { ok: true }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(ws()).toMatchObject({ activeWorkspaceId: 'w2', activeThreadId: 't2' });
    expect(calls('GET', '/api/workspaces/w2/bootstrap')).toBe(1);
    expect(mods.chat.getState().threadMessages).toEqual({});
    await waitFor(() => expect(treeNames()).toEqual(['主题']));
    expect(mods.content.getState().outlineWorkspaceId).toBe('w2');
  });

  it('a first book without a thread greets as a book', async () => {
    await start({ w1: { threads: [], files: [] } });
    expect(screen.getByText('我们开始新的故事吧～')).toBeInTheDocument();
  });

  it('the only one: no book, no rail, the no-book greeting', async () => {
    await start({ w1: { threads: ['t1'], files: ['主题.md'] } });
    await confirmDelete('书w1', json(200, { ok: true }));
    expect(ws().activeWorkspaceId).toBe('');
    expect(screen.queryByRole('complementary', { name: '作品' })).toBeNull();
    expect(screen.getByText('先选择一个工作目录，再开启或恢复创作会话。')).toBeInTheDocument();
    expect(mods.content.getState().outlineFiles).toEqual([]);
  });

  it('a refused deletion keeps the confirmation, the book, its memory and its content', async () => {
    await start(twoBooks());
    mods.chat.setState({ threadMessages: { t0: [] } });
    mods.traces.setState({ activeTraceId: 'tr1' });
    await confirmDelete('书w1', json(500, { detail: '删除失败了' }));
    expect(toast.error).toHaveBeenCalledWith('删除失败了');
    expect(screen.getByRole('dialog', { name: '删除工作目录「书w1」？' })).toBeInTheDocument();
    expect(ws().activeWorkspaceId).toBe('w1');
    expect(mods.chat.getState().threadMessages).toEqual({ t0: [] });
    expect(mods.traces.getState().activeTraceId).toBe('tr1');
    expect(treeNames()).toEqual(['主题', '总纲']);
    await userEvent.click(screen.getByRole('button', { name: '取消' }));
    expect(ws()).toMatchObject({ workspaceDeleteOpen: false, pendingDeleteWorkspaceId: '' });
  });
});

describe('the stage-ready notice across books', () => {
  const outline = (ready: boolean) => ({ kind: 'five', phase: 'outline', next_unit: '总纲', ready: { ready, next: 'volume' } });
  const notified = () => host.commands.includes('plugin:notification|is_permission_granted');
  // Loaded here, so a notice's own loading of it settles within a tick.
  beforeEach(async () => {
    await import('../core/notification');
  });

  // w2 was opened while its outline was still being written; w1, open now, has its outline complete.
  async function startOnCompleteOutline() {
    await start({ w2: { threads: ['t2'], files: [], pipeline: outline(false) }, w1: { threads: ['t1'], files: [], pipeline: outline(true) } });
    await userEvent.click(screen.getByRole('button', { name: '书w1' }));
    await waitFor(() => expect(mods.content.getState().outlineWorkspaceId).toBe('w1'));
    await settle();
  }

  it('deleting the open book announces nothing about the book opened in its place', async () => {
    await startOnCompleteOutline();
    await confirmDelete('书w1', json(200, { ok: true }));
    await waitFor(() => expect(mods.content.getState().outlineWorkspaceId).toBe('w2'));
    await settle();
    expect(ws().activeWorkspaceId).toBe('w2');
    expect(notified()).toBe(false);
  });

  it("the open book's own outline turning complete still notifies", async () => {
    await start({ w1: { threads: ['t1'], files: [], pipeline: outline(false) } });
    act(() => mods.content.getState().setOutlinePipeline(outline(true)));
    await settle();
    expect(notified()).toBe(true);
  });
});

describe('switching books', () => {
  it('quick switching: the first book answering last changes nothing', async () => {
    const books: Record<string, Book> = { ...twoBooks(), w3: { threads: ['t3'], files: ['总纲.md'] } };
    await start(books);
    const slow = deferred<FakeAnswer>();
    host.route('GET', '/api/workspaces/w2/bootstrap', () => slow.promise);
    await userEvent.click(screen.getByRole('button', { name: '书w2' }));
    await userEvent.click(screen.getByRole('button', { name: '书w3' }));
    await settle();
    slow.resolve(bootstrapOf('w2', books.w2));
    await settle();
    expect(ws()).toMatchObject({ activeWorkspaceId: 'w3', activeThreadId: 't3' });
    expect(mods.content.getState().outlineWorkspaceId).toBe('w3');
    expect(treeNames()).toEqual(['总纲']);
  });

  it.each([
    ['a book with a thread, from a book with one', { w1: { threads: ['t1'], files: [] }, w2: { threads: ['t2'], files: [] } }, 't2'],
    ['a book without a thread, from a book without one', { w1: { threads: [], files: [] }, w2: { threads: [], files: [] } }, ''],
  ])('%s: the chosen book is busy until its own thread list is applied and its thread shown', async (_, books, opened) => {
    await start(books);
    const book = (name: string) => screen.getByRole('button', { name });
    expect(book('书w1')).not.toHaveAttribute('aria-busy');
    const slow = deferred<FakeAnswer>();
    host.route('GET', '/api/workspaces/w2/bootstrap', () => slow.promise);
    await userEvent.click(book('书w2'));
    await settle();
    expect(book('书w2')).toHaveAttribute('aria-current', 'true');
    expect(book('书w2')).toHaveAttribute('aria-busy', 'true');
    slow.resolve(bootstrapOf('w2', books.w2));
    await waitFor(() => expect(book('书w2')).not.toHaveAttribute('aria-busy'));
    expect(ws().activeThreadId).toBe(opened);
    expect(mods.chat.getState().messagesOwner).toEqual({ workspaceId: 'w2', threadId: opened });
  });

  it('a failed load of a book no longer active only toasts', async () => {
    await start(twoBooks());
    const slow = deferred<FakeAnswer>();
    host.route('GET', '/api/workspaces/w2/bootstrap', () => slow.promise);
    await userEvent.click(screen.getByRole('button', { name: '书w2' }));
    await userEvent.click(screen.getByRole('button', { name: '书w1' }));
    slow.resolve(json(500, { detail: '加载出错' }));
    await settle();
    expect(toast.error).toHaveBeenCalledWith('加载出错');
    expect(mods.content.getState().outlineError).toBe('');
  });

  it('a failed load of the active book shows the content error in the character group', async () => {
    await start(twoBooks());
    host.route('GET', '/api/workspaces/w2/bootstrap', json(500, { detail: '加载出错' }));
    await userEvent.click(screen.getByRole('button', { name: '书w2' }));
    await settle();
    expect(within(screen.getByRole('group', { name: '人物卡' })).getByRole('alert')).toHaveTextContent('人物卡加载失败：加载出错');
  });
});

it('a stage change the service made during a run is offered when the run ends', async () => {
  await start(twoBooks());
  const stages = (await import('../pipeline/useStageSessionStore')).useStageSessionStore;
  stages.setState({ threadStageMeta: { t1: { stage: 'theme', boundAt: '2026-01-01T00:00:00Z' } } });
  act(() => mods.chat.setState({ loading: true }));
  act(() => mods.content.getState().setOutlinePipeline({ kind: 'five', phase: 'outline', next_unit: '总纲' }));
  expect(stages.getState().pendingTransition).toBeNull();
  act(() => mods.chat.setState({ loading: false }));
  expect(stages.getState().pendingTransition).toEqual({ fromStage: 'theme', toStage: 'outline' });
});

describe('a book load answering after a newer stage was applied keeps the newer stage', () => {
  const themeReady = { kind: 'five', phase: 'theme', next_unit: '题材', ready: { ready: true, next: 'outline' } };
  const outlineStarted = { kind: 'five', phase: 'outline', next_unit: '总纲', ready: { ready: false, next: '' } };
  // The book as the service told it before the stage change: the theme stage done, its thread first.
  const doneTheme: Book = { threads: ['t1', 't0'], files: ['主题.md'], pipeline: themeReady };
  const before = () => bootstrapOf('w1', doneTheme);
  const notified = () => host.commands.includes('plugin:notification|is_permission_granted');

  /** Book w1 with its theme stage done and t1 bound to it: the card offers 总纲. */
  async function startOnDoneTheme() {
    const view = await start({ w1: doneTheme, w2: { threads: ['t2'], files: [] } });
    const stages = (await import('../pipeline/useStageSessionStore')).useStageSessionStore;
    act(() => stages.setState({ threadStageMeta: { t1: { stage: 'theme', boundAt: '2026-01-01T00:00:00Z' } } }));
    act(() => stages.getState().syncWithPipeline(mods.content.getState().outlinePipeline));
    expect(stages.getState().pendingTransition).toEqual({ fromStage: 'theme', toStage: 'outline' });
    return { view, stages };
  }

  it('coming back from the settings page while 进入总纲 is confirmed: the new stage and its thread stay', async () => {
    const { view, stages } = await startOnDoneTheme();
    view.unmount();
    const load = holdRoute(host, 'GET', '/api/workspaces/w1/bootstrap');
    host.route('PUT', '/api/workspaces/w1/writing/stage', json(200, outlineStarted));
    host.route('POST', '/api/threads', json(200, thread('t9', 'w1')));
    host.route('GET', '/api/threads/t9/traces', json(200, []));
    host.route('GET', '/api/threads/t9/conversation', json(200, []));
    renderPage();
    await waitFor(() => expect(load).toHaveLength(1));
    await waitFor(() => expect(stages.getState().pendingTransition).not.toBeNull());
    await act(() => stages.getState().confirmTransition());
    expect(ws().activeThreadId).toBe('t9');
    load[0].resolve(before());
    await waitFor(() => expect(ws().bootstrapping).toBe(false));
    await settle();
    expect(mods.content.getState().outlinePipeline).toEqual(outlineStarted);
    expect(ws().activeThreadId).toBe('t9');
    expect(ws().threads.map((t) => t.thread_id)).toEqual(['t9', 't1', 't0']);
    expect(stages.getState().pendingTransition).toBeNull();
    expect(notified()).toBe(false);
    // The files are the load's: only the pipeline is kept.
    expect(treeNames()).toEqual(['主题']);
  });

  it("switching back to a book while its run's pipeline event arrives: the event's stage stays, nothing notifies", async () => {
    await startOnDoneTheme();
    await userEvent.click(screen.getByRole('button', { name: '书w2' }));
    await settle();
    const load = holdRoute(host, 'GET', '/api/workspaces/w1/bootstrap');
    await userEvent.click(screen.getByRole('button', { name: '书w1' }));
    await waitFor(() => expect(load).toHaveLength(1));
    act(() => mods.content.getState().setOutlinePipeline(outlineStarted));
    load[0].resolve(before());
    await waitFor(() => expect(ws().bootstrapping).toBe(false));
    await settle();
    expect(mods.content.getState().outlinePipeline).toEqual(outlineStarted);
    expect(notified()).toBe(false);
  });

  it('a load answering after the content was cleared brings its own stage', async () => {
    await startOnDoneTheme();
    const load = holdRoute(host, 'GET', '/api/workspaces/w1/bootstrap');
    await userEvent.click(screen.getByRole('button', { name: '书w2' }));
    await userEvent.click(screen.getByRole('button', { name: '书w1' }));
    await waitFor(() => expect(load).toHaveLength(1));
    load[0].resolve(before());
    await waitFor(() => expect(ws().bootstrapping).toBe(false));
    await settle();
    expect(mods.content.getState().outlinePipeline).toEqual(themeReady);
  });
});

describe('panels', () => {
  it.each([
    ['artifacts', 'w1', '作品产物'],
    ['artifacts', '', null],
    ['trace', 'w1', '创作对话'],
  ])('activePanel %s with book %j shows %s', async (activePanel, book, shown) => {
    await start(book ? twoBooks() : {});
    act(() => mods.workspaces.setState({ activePanel }));
    const main = document.querySelector('.dashboard-main')!;
    if (shown) expect(within(main as HTMLElement).getByRole('region', { name: shown })).toBeInTheDocument();
    else expect(main).toBeEmptyDOMElement();
  });

  it('choosing an artifact shows it in the artifacts panel; 对话 brings the chat back', async () => {
    await start(twoBooks());
    await userEvent.click(screen.getByRole('button', { name: '总纲' }));
    const artifacts = screen.getByRole('region', { name: '作品产物' });
    expect(within(artifacts).getByRole('tab', { name: '总纲' })).toHaveAttribute('aria-selected', 'true');
    expect(artifacts).toHaveTextContent('w1 总纲.md');
    await userEvent.click(screen.getByRole('button', { name: /^对话/ }));
    expect(screen.getByRole('region', { name: '创作对话' })).toBeInTheDocument();
  });

  // Leaving for 对话 unmounts the panel; the hand-over still out must not be offered again when it comes back.
  it('a hand-over still out stays busy across 对话 and back: a second press sends nothing, its answer frees it', async () => {
    const mark = { id: 'a1', artifact_rel: '总纲.md', label: 'abstract', quote: 'w1 总纲', context_before: '# ', context_after: '', status: 'pending' };
    host.route('GET', '/api/workspaces/w1/annotations', json(200, { annotations: [mark] }));
    const dispatches = holdRoute(host, 'POST', '/api/workspaces/w1/annotations/dispatch');
    await start(twoBooks());
    const openDrawer = async () => {
      await userEvent.click(screen.getByRole('button', { name: '总纲' }));
      await userEvent.click(await screen.findByRole('button', { name: '标注 1 条（待处理 1）' }));
      return within(screen.getByRole('dialog', { name: '标注清单' }));
    };
    await userEvent.click((await openDrawer()).getByRole('button', { name: '把标注交给陪练（1）' }));
    await userEvent.click(screen.getByRole('button', { name: /^对话/ }));
    expect(screen.queryByRole('region', { name: '作品产物' })).toBeNull();
    const drawer = await openDrawer();
    expect(drawer.getByRole('button', { name: '发送中…' })).toBeDisabled();
    await userEvent.click(drawer.getByRole('button', { name: '发送中…' }));
    expect(calls('POST', '/api/workspaces/w1/annotations/dispatch')).toBe(1);
    await act(async () => dispatches[0].resolve(json(409, { detail: '没有待处理的标注' })));
    expect(toast.error).toHaveBeenCalledWith('没有待处理的标注');
    expect(drawer.getByRole('button', { name: '把标注交给陪练（1）' })).toBeEnabled();
  });
});

describe('the composer handlers', () => {
  const submitEvent = () => ({ preventDefault: vi.fn() }) as unknown as FormEvent<HTMLFormElement>;

  it('a second send while the first is prepared (its text still in the composer) sends nothing more', async () => {
    await start(twoBooks());
    const prepared = deferred<void>();
    const submit = vi.fn(() => {
      mods.chat.setState({ sending: true });
      return prepared.promise.then(() => mods.chat.setState({ sending: false, prompt: '' }));
    });
    mods.chat.setState({ submit, prompt: '写第一章' });
    act(() => panel.props!.onSubmit(submitEvent()));
    act(() => panel.props!.onSubmit(submitEvent()));
    await act(async () => prepared.resolve());
    expect(submit).toHaveBeenCalledTimes(1);
  });

  it('without an API key sending and answering are refused before anything is sent; a refused answer rejects', async () => {
    await start(twoBooks(), { hasKey: false });
    const submit = vi.fn(async () => undefined);
    const resume = vi.fn(async () => undefined);
    mods.chat.setState({ submit, resume });
    const event = submitEvent();
    act(() => panel.props!.onSubmit(event));
    // The question card unlocks only when its answer rejects.
    await act(() => expect(panel.props!.onResumeSubmit('选 A')).rejects.toThrow('请先在设置页填写你的 API Key'));
    expect(event.preventDefault).toHaveBeenCalled();
    expect(toast.error).toHaveBeenCalledTimes(2);
    expect(toast.error).toHaveBeenCalledWith('请先在设置页填写你的 API Key，才能使用 AI 生成。');
    expect(submit).not.toHaveBeenCalled();
    expect(resume).not.toHaveBeenCalled();
  });

  it('a draft typed during a run outlives it, and a refused send keeps the prompt', async () => {
    await start(twoBooks());
    const run = deferred<void>();
    const submit = vi.fn(() => {
      mods.chat.setState({ prompt: '' });
      return run.promise;
    });
    mods.chat.setState({ submit, prompt: '写第一章' });
    act(() => panel.props!.onSubmit(submitEvent()));
    expect(submit).toHaveBeenCalledWith('写第一章');
    act(() => mods.chat.getState().setPrompt('下一步的草稿'));
    await act(async () => run.resolve());
    expect(mods.chat.getState().prompt).toBe('下一步的草稿');

    mods.chat.setState({ submit: vi.fn(async () => Promise.reject(new Error('budget'))), prompt: '没发出去' });
    await act(async () => panel.props!.onSubmit(submitEvent()));
    await settle();
    expect(mods.chat.getState().prompt).toBe('没发出去');
  });
});

it("the chat panel's handlers keep their identity across renders", async () => {
  await start(twoBooks());
  const first = { ...panel.props! };
  act(() => mods.chat.setState({ messages: [{ role: 'user', content: '再来' }], loading: true }));
  const keys = ['onPromptChange', 'onSubmit', 'onResumeSubmit', 'onStop', 'onRetry', 'onDeleteThread', 'onExitCharacterRepair'] as const;
  for (const key of keys) expect(panel.props![key]).toBe(first[key]);
});

it('the panel gets the run state of the shown thread only; a failed retry leaves no rejection unhandled', async () => {
  await start(twoBooks());
  const shown = ws().activeThreadId;
  act(() => mods.chat.setState({ loading: true, runThreadIds: ['elsewhere'] }));
  expect(panel.props!.loading).toBe(false);
  act(() => mods.chat.setState({ runThreadIds: ['elsewhere', shown] }));
  expect(panel.props!.loading).toBe(true);
  const retry = vi.fn(async () => Promise.reject(new Error('not waiting')));
  mods.chat.setState({ retry });
  act(() => panel.props!.onRetry());
  await settle();
  expect(retry).toHaveBeenCalledTimes(1);
});

describe('threads', () => {
  it('a real conversation of the thread left is kept in the per-thread memory, a greeting is not', async () => {
    await start(twoBooks());
    act(() => mods.chat.setState({ messages: [{ role: 'user', content: '写吧' }] }));
    act(() => ws().setActiveThreadId('t0'));
    expect(Object.keys(mods.chat.getState().threadMessages)).toEqual(['t1']);
    act(() => ws().setActiveThreadId('t1'));
    expect(screen.getByText('写吧')).toBeInTheDocument();
    expect(Object.keys(mods.chat.getState().threadMessages)).toEqual(['t1']);
  });

  // A long thread's cached read takes a while: it must not wait until the page has drawn the change of thread.
  it('another thread starts loading its messages with the store change, before the page draws it', async () => {
    await start(twoBooks());
    act(() => {
      ws().setActiveThreadId('t0');
      expect(mods.chat.getState().messagesOwner.threadId).toBe('t0');
    });
    await settle();
    expect(mods.chat.getState().messagesOwner.threadId).toBe('t0');
    expect(calls('GET', '/api/threads/t0/conversation')).toBe(1);
  });

  // While any run streams, the panel is drawn once per frame: a thread and the messages drawn with it must be one
  // thread's, or the list opens on the thread left and stays at its scroll position.
  it.each([
    ['shown before', true],
    ['not shown before', false],
  ])('a thread %s opens with its own messages while another thread streams', async (_name, remembered) => {
    await start(twoBooks());
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
    try {
      act(() => mods.chat.setState({ messages: [{ role: 'user', content: '一号的话' }], loading: true, runThreadIds: ['elsewhere'] }));
      if (remembered) mods.chat.getState().threadMessages.t0 = [{ role: 'user', content: '零号的话' }];
      act(() => vi.advanceTimersToNextFrame());
      panel.drawn = [];
      act(() => ws().setActiveThreadId('t0'));
      act(() => vi.advanceTimersToNextFrame());
      const pairs = panel.drawn.map((p) => [p.activeThreadId, p.messages[0]?.content ?? '']);
      expect(pairs).not.toContainEqual(['t0', '一号的话']);
      expect(pairs.at(-1)).toEqual(['t0', remembered ? '零号的话' : '']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('deleting the active thread drops its memory and clears the trace; a refused one keeps both', async () => {
    await start(twoBooks());
    mods.chat.setState({ threadMessages: { t1: [], t0: [] } });
    mods.traces.setState({ activeTraceId: 'tr1' });
    host.route('DELETE', '/api/threads/t1', json(500, { detail: '不行' }));
    await act(async () => panel.props!.onDeleteThread('t1'));
    await settle();
    expect(mods.chat.getState().threadMessages).toEqual({ t1: [], t0: [] });
    expect(mods.traces.getState().activeTraceId).toBe('tr1');
    host.route('DELETE', '/api/threads/t1', json(200, { ok: true }));
    await act(async () => panel.props!.onDeleteThread('t1'));
    await settle();
    expect(mods.chat.getState().threadMessages).toEqual({ t0: [] });
    expect(mods.traces.getState().activeTraceId).toBe('');
  });
});

it('coming back to the page loads the list and the book again, without reloading the thread shown', async () => {
  const first = await start(twoBooks());
  first.unmount();
  const loadThreadMessages = vi.fn(async () => undefined);
  mods.chat.setState({ loadThreadMessages });
  renderPage();
  await screen.findByRole('complementary', { name: '作品侧栏' });
  await waitFor(() => expect(calls('GET', '/api/init')).toBe(2));
  await waitFor(() => expect(ws().bootstrapping).toBe(false));
  await settle();
  expect(calls('GET', '/api/workspaces/w1/bootstrap')).toBe(2);
  // The page's own check and the start-up load's, again.
  expect(calls('GET', '/api/auth/me')).toBe(4);
  expect(loadThreadMessages).not.toHaveBeenCalled();
  expect(treeNames()).toEqual(['主题', '总纲']);
});

it('coming back with a signed-in account draws at once from the store, its sign-in check behind it', async () => {
  const first = await start(twoBooks());
  first.unmount();
  const check = holdRoute(host, 'GET', '/api/auth/me');
  renderPage();
  expect(screen.getByRole('complementary', { name: '作品侧栏' })).toBeInTheDocument();
  await waitFor(() => expect(check.length).toBeGreaterThan(0));
  for (const wait of check) wait.resolve(json(200, { username: 'amy', is_admin: false, has_api_key: true }));
  await waitFor(() => expect(ws().bootstrapping).toBe(false));
  await settle();
  expect(screen.getByRole('complementary', { name: '作品侧栏' })).toBeInTheDocument();
});

it('signing out clears the content store with the account', async () => {
  await start(twoBooks());
  host.route('POST', '/api/auth/logout', json(200, { ok: true }));
  await act(() => ws().handleLogout(() => undefined));
  expect(mods.content.getState()).toMatchObject({ outlineFiles: [], outlineWorkspaceId: '', outlinePipeline: null });
});

describe('a run while the writer creates or deletes books', () => {
  const billingOff = { balance: 100, reserved: 0, total_balance: 100, enabled: false, default_budgets: { default: 5 }, operations: [], transactions: [] };
  const fullText = Array.from({ length: 40 }, (_, i) => `故事${i + 1}从雨夜开始，`).join('');
  const cached = (key: string) => host.files.get('sessions/amy.store')?.get(key) as { messages: Array<{ status?: string; content: string }> } | undefined;
  const idle = () => waitFor(() => expect(mods.chat.getState().loading).toBe(false));
  let stream: StreamHost;

  /** A book w1 open on its thread t1, whose run streams its first text and is then held. */
  async function startRun() {
    host.uninstall();
    stream = installStreamHost();
    host = stream.host;
    host.route('GET', '/api/me/billing', json(200, billingOff));
    await start(twoBooks());
    act(() => mods.chat.getState().setPrompt('#run:held-stage'));
    act(() => panel.props!.onSubmit({ preventDefault: () => undefined } as unknown as FormEvent<HTMLFormElement>));
    await waitFor(() => expect(stream.streams[0]?.held).toBe(true));
    await waitFor(() => expect(panel.props!.messages.at(-1)?.content).toContain('故事1从雨夜开始'));
  }

  it('a new book: the run reads to its end, and back in its book the whole reply shows, completed, and is cached', async () => {
    await startRun();
    host.route('POST', '/api/workspaces', json(200, { workspace_id: 'wa', title: '书A' }));
    await userEvent.click(screen.getByRole('button', { name: '新建作品' }));
    await userEvent.click(within(screen.getByRole('dialog', { name: '新建工作目录' })).getByRole('button', { name: '创建' }));
    await waitFor(() => expect(ws().activeWorkspaceId).toBe('wa'));
    stream.release();
    await idle();
    await userEvent.click(screen.getByRole('button', { name: '书w1' }));
    await waitFor(() => expect(ws().activeThreadId).toBe('t1'));
    const reply = panel.props!.messages.at(-1)!;
    expect(reply.status).toBe('completed');
    expect(reply.content).toContain(fullText);
    await waitFor(() => expect(cached('msg:w1:t1')?.messages.at(-1)).toMatchObject({ status: 'completed', content: expect.stringContaining(fullText) }));
    expect(toast.error).not.toHaveBeenCalled();
  });

  // The run makes its own thread in w1; w2's thread list has not answered yet, so w2 opens without a thread.
  it("a book opened while a send of the left book makes its thread shows none of it; a send there is w2's alone", async () => {
    host.uninstall();
    stream = installStreamHost();
    host = stream.host;
    host.route('GET', '/api/me/billing', json(200, billingOff));
    await start({ w1: { threads: [], files: [] }, w2: { threads: ['t2'], files: [] } });
    stream.script('stage-rows');
    const w1Thread = deferred<FakeAnswer>();
    host.route('POST', '/api/threads', (request) => {
      const body = request.body as { workspace_id: string; session_name: string };
      return body.workspace_id === 'w1' ? w1Thread.promise : json(200, thread('t-w2', 'w2'));
    });
    const w2List = deferred<FakeAnswer>();
    host.route('GET', '/api/workspaces/w2/bootstrap', () => w2List.promise);
    act(() => mods.chat.getState().setPrompt('写第一章'));
    act(() => panel.props!.onSubmit({ preventDefault: () => undefined } as unknown as FormEvent<HTMLFormElement>));
    await waitFor(() => expect(calls('POST', '/api/threads')).toBe(1));
    await userEvent.click(screen.getByRole('button', { name: '书w2' }));
    // While a run goes on the panel draws once per frame.
    await waitFor(() => expect(panel.props!.messages.map((m) => m.content)).not.toContain('写第一章'));
    act(() => mods.chat.getState().setPrompt('写第二本'));
    act(() => panel.props!.onSubmit({ preventDefault: () => undefined } as unknown as FormEvent<HTMLFormElement>));
    await waitFor(() => expect(stream.streams).toHaveLength(1));
    w1Thread.resolve(json(200, thread('t-w1', 'w1')));
    w2List.resolve(bootstrapOf('w2', { threads: ['t2'], files: [] }));
    await idle();
    expect(stream.streams.map((s) => (s.request.body as { thread_id: string }).thread_id).sort()).toEqual(['t-w1', 't-w2']);
    const shown = mods.chat.getState().messages;
    expect(shown.map((m) => m.content)).not.toContain('写第一章');
    expect(shown.filter((m) => m.role === 'assistant' && m.status === undefined && m.content === '正在执行...')).toEqual([]);
  });

  // Both books are without a thread: w1's send makes its thread while the writer looks at w2's list.
  it("a send making its book's thread offers 停止 in that book's list of no thread, not in another book's, and the press stops it", async () => {
    host.uninstall();
    stream = installStreamHost();
    host = stream.host;
    host.route('GET', '/api/me/billing', json(200, billingOff));
    await start({ w1: { threads: [], files: [] }, w2: { threads: [], files: [] } });
    stream.script('stage-rows');
    const made = holdRoute(host, 'POST', '/api/threads');
    act(() => mods.chat.getState().setPrompt('写第一章'));
    act(() => panel.props!.onSubmit({ preventDefault: () => undefined } as unknown as FormEvent<HTMLFormElement>));
    await waitFor(() => expect(made).toHaveLength(1));
    await waitFor(() => expect(panel.props!.loading).toBe(true));
    await userEvent.click(screen.getByRole('button', { name: '书w2' }));
    await waitFor(() => expect(ws().activeWorkspaceId).toBe('w2'));
    await settle();
    expect(panel.props!.loading).toBe(false);
    await userEvent.click(screen.getByRole('button', { name: '书w1' }));
    await waitFor(() => expect(panel.props!.loading).toBe(true));
    // Back in the book, its list shows the greeting: the send's pair stayed in the list left.
    act(() => panel.props!.onStop());
    made[0].resolve(json(200, thread('t-w1', 'w1')));
    await idle();
    expect(stream.streams).toEqual([]);
    expect(mods.chat.getState().threadMessages['t-w1']?.at(-1)).toMatchObject({ role: 'assistant', status: 'stopped' });
    expect(panel.props!.loading).toBe(false);
  });

  // w2 is active but its thread list has not answered: the shown thread is still w1's, with the run in it.
  it("a book opened and deleted before its threads answered: the run's thread stays shown and its reply completes there", async () => {
    await startRun();
    // The ended run's graph is read for the thread still shown.
    const run = mods.traces.getState().traceRuns[0];
    host.route('GET', `/api/threads/t1/traces/${run.trace_id}`, () => json(200, { run, events: [], nodes: [], context: [], todos: [] }));
    const w2List = deferred<FakeAnswer>();
    host.route('GET', '/api/workspaces/w2/bootstrap', () => w2List.promise);
    await userEvent.click(screen.getByRole('button', { name: '书w2' }));
    await confirmDelete('书w2', json(200, { ok: true }));
    w2List.resolve(bootstrapOf('w2', twoBooks().w2));
    stream.release();
    await idle();
    await settle();
    expect(toast.error).not.toHaveBeenCalled();
    expect(ws()).toMatchObject({ activeWorkspaceId: 'w1', activeThreadId: 't1' });
    expect(mods.chat.getState().messagesOwner).toEqual({ workspaceId: 'w1', threadId: 't1' });
    const reply = mods.chat.getState().messages.at(-1)!;
    expect(reply).toMatchObject({ role: 'assistant', status: 'completed', content: expect.stringContaining(fullText) });
  });

  // The writer deletes the run's thread, then opens another book before the refusal comes: the thread is still
  // there, so its run goes on and completes in it.
  it("a refused deletion of the run's thread answered in another book leaves the run going", async () => {
    await startRun();
    const refusal = deferred<FakeAnswer>();
    host.route('DELETE', '/api/threads/t1', () => refusal.promise);
    const deletion = act(async () => panel.props!.onDeleteThread('t1'));
    await userEvent.click(screen.getByRole('button', { name: '书w2' }));
    await waitFor(() => expect(ws().activeThreadId).toBe('t2'));
    refusal.resolve(json(500, { detail: '不行' }));
    await deletion;
    stream.release();
    await idle();
    await settle();
    expect(toast.error).toHaveBeenCalledWith('不行');
    expect(toast.info).not.toHaveBeenCalledWith('对话已删除，本次生成已停止。');
    expect(mods.chat.getState().threadMessages.t1?.at(-1)).toMatchObject({ status: 'completed', content: expect.stringContaining(fullText) });
  });

  it.each<[string, () => Promise<void>]>([
    ['the open book', () => confirmDelete('书w1', json(200, { ok: true }))],
    [
      'its book, left for another',
      async () => {
        await userEvent.click(screen.getByRole('button', { name: '书w2' }));
        await waitFor(() => expect(ws().activeThreadId).toBe('t2'));
        await confirmDelete('书w1', json(200, { ok: true }));
      },
    ],
    [
      // Its thread is still shown: the book opened has not answered its threads.
      'its book, while the book opened loads',
      async () => {
        host.route('GET', '/api/workspaces/w2/bootstrap', () => new Promise<FakeAnswer>(() => undefined));
        await userEvent.click(screen.getByRole('button', { name: '书w2' }));
        await confirmDelete('书w1', json(200, { ok: true }));
      },
    ],
    [
      "the run's own thread",
      async () => {
        host.route('DELETE', '/api/threads/t1', json(200, { ok: true }));
        await act(async () => panel.props!.onDeleteThread('t1'));
      },
    ],
  ])('deleting %s ends the run with our text; nothing of it is kept', async (_, remove) => {
    await startRun();
    await remove();
    await idle();
    stream.release();
    await settle();
    expect(toast.info).toHaveBeenCalledWith('对话已删除，本次生成已停止。');
    expect(toast.error).not.toHaveBeenCalled();
    expect(stream.listeners('sse_chunk')).toBe(0);
    expect(mods.chat.getState().threadMessages).not.toHaveProperty('t1');
    expect(cached('msg:w1:t1')).toBeUndefined();
    expect(mods.chat.getState().messages.filter((m) => m.content === '正在执行...')).toEqual([]);
    expect(ws().activeThreadId).not.toBe('t1');
    expect(ws().threads.map((t) => t.thread_id)).not.toContain('t1');
  });
});
