import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { configureSessionStore } from '../core/sessionStore';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { ManuscriptEditor } from './ManuscriptEditor';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

interface Chapter {
  exists?: boolean;
  status?: string;
  markdown: string;
}

let host: FakeHost;
// The per-user file stays open for its user name across tests: each test signs in as a user of its own.
let user = 0;
let chapters: Record<number, Chapter>;

const path = (n: number) => `/api/workspaces/w1/manuscript/${n}`;
const answerOf = (n: number) => json(200, { exists: chapters[n].exists ?? true, status: chapters[n].status ?? 'draft', markdown: chapters[n].markdown });

/** A service holding these chapters of book w1: reads answer them, saves write into them. */
function serve(initial: Record<number, Chapter>) {
  chapters = structuredClone(initial);
  for (const n of Object.keys(chapters).map(Number)) {
    host.route('GET', path(n), () => answerOf(n));
    host.route('PUT', path(n), (request) => {
      const { markdown, finalize } = request.body as { markdown: string; finalize: boolean };
      chapters[n].markdown = markdown;
      if (finalize) chapters[n].status = 'finalized';
      return answerOf(n);
    });
  }
}

/** Holds the next answer of this route until the test releases it. */
function hold(method: string, n: number) {
  const gate = deferred<void>();
  const real = method === 'GET' ? () => answerOf(n) : null;
  host.route(method, path(n), async (request) => {
    await gate.promise;
    if (real) return real();
    const { markdown, finalize } = request.body as { markdown: string; finalize: boolean };
    chapters[n].markdown = markdown;
    if (finalize) chapters[n].status = 'finalized';
    return answerOf(n);
  });
  return async () => {
    gate.resolve();
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  };
}

const draftOf = (n: number, name = `amy${user}`) => (host.files.get(`sessions/${name}.store`)?.get(`draft:w1:${n}`) as { markdown: string } | undefined)?.markdown;
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
const editor = (chapter: number) => <ManuscriptEditor workspaceId="w1" chapter={chapter} rel={`正文/第${chapter}章.md`} />;
const button = (name: string) => screen.getByRole('button', { name });
const textarea = () => screen.getByRole<HTMLTextAreaElement>('textbox');
const puts = () => host.requests.filter((r) => r.method === 'PUT');

async function open(chapter = 3) {
  const view = render(editor(chapter));
  await screen.findByText(/初稿待修|已人修定稿|尚未起草|读取失败/);
  return view;
}

async function type(text: string) {
  if (screen.queryByRole('button', { name: '编辑' })) fireEvent.click(button('编辑'));
  fireEvent.change(textarea(), { target: { value: text } });
}

beforeEach(() => {
  toast.error.mockReset();
  toast.success.mockReset();
  host = installFakeHost();
  user += 1;
  configureSessionStore({ getUsername: () => `amy${user}` });
  serve({ 3: { markdown: '# 第3章\n\n原文三' }, 4: { markdown: '# 第4章\n\n原文四' } });
});
afterEach(() => host.uninstall());

describe('what the editor shows', () => {
  it.each<[string, FakeAnswer | 'host', RegExp, string[]]>([
    ['a draft chapter', json(200, { exists: true, status: 'draft', markdown: '正文' }), /初稿待修/, ['编辑']],
    ['a finalised chapter', json(200, { exists: true, status: 'finalized', markdown: '正文' }), /已人修定稿/, ['编辑']],
    ['a chapter without text', json(200, { exists: false, status: 'draft', markdown: '' }), /该章正文尚未起草。/, []],
    ['a refused read', json(500, { detail: '坏了' }), /正文读取失败。/, ['重试']],
    ['a failed host command', 'host', /正文读取失败。/, ['重试']],
    ['an answer that is not JSON', { status: 200, body: 'oops' }, /正文读取失败。/, ['重试']],
  ])('%s', async (_name, answer, text, buttons) => {
    if (answer === 'host') host.failNext('http_request', 'HTTP client 未初始化');
    else host.route('GET', path(3), answer);
    render(editor(3));
    expect(screen.getByText('读取正文中…')).toBeInTheDocument();
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.queryAllByRole('button').map((b) => b.textContent)).toEqual(buttons);
    if (buttons[0] === '重试') expect(toast.error).toHaveBeenCalledWith('正文读取失败');
  });

  it('the edit button of a finalised chapter is disabled with its reason', async () => {
    chapters[3].status = 'finalized';
    await open();
    expect(button('编辑')).toBeDisabled();
    expect(button('编辑')).toHaveAttribute('title', '已定稿章节不可再编辑；要改先划词标注或回对话让陪练处理');
  });

  it('重试 reads again and shows the chapter', async () => {
    host.failNext('http_request', 'boom');
    await open();
    fireEvent.click(button('重试'));
    expect(await screen.findByText('初稿待修')).toBeInTheDocument();
  });
});

describe('editing and saving', () => {
  it('a blank text is refused before anything is sent', async () => {
    await open();
    await type(' \u3000\n ');
    fireEvent.click(button('保存'));
    fireEvent.click(button('人修定稿'));
    expect(toast.error).toHaveBeenCalledTimes(2);
    expect(toast.error).toHaveBeenCalledWith('正文不能为空');
    expect(puts()).toEqual([]);
  });

  it('while a save runs 保存 reads 保存中 and both buttons are disabled; then 已保存', async () => {
    await open();
    await type('新的第三章');
    const release = hold('PUT', 3);
    fireEvent.click(button('保存'));
    await waitFor(() => expect(button('保存中')).toBeDisabled());
    expect(button('人修定稿')).toBeDisabled();
    await release();
    expect(button('保存')).toBeEnabled();
    expect(toast.success).toHaveBeenCalledWith('已保存');
    expect(puts()[0].body).toEqual({ markdown: '新的第三章', finalize: false });
    expect(puts()[0].headers).toEqual({ 'Content-Type': 'application/json' });
  });

  it('edits survive 回阅读 and 编辑, while the reading view shows the service text', async () => {
    await open();
    await type('改了一半');
    fireEvent.click(button('回阅读'));
    expect(screen.getByText('原文三')).toBeInTheDocument();
    fireEvent.click(button('编辑'));
    expect(textarea().value).toBe('改了一半');
  });

  it('finalising shows the badge, disables the text area and both buttons, and 编辑 stays disabled', async () => {
    await open();
    await type('定稿文本');
    fireEvent.click(button('人修定稿'));
    expect(await screen.findByText('已人修定稿')).toBeInTheDocument();
    expect(toast.success).toHaveBeenCalledWith('第 3 章已人修定稿，回到对话让陪练做偏差回写');
    expect(textarea()).toBeDisabled();
    expect(button('保存')).toBeDisabled();
    expect(button('人修定稿')).toBeDisabled();
    expect(screen.getByText('已定稿章节不可再编辑；要改先在对话里让陪练处理。')).toBeInTheDocument();
    fireEvent.click(button('回阅读'));
    expect(button('编辑')).toBeDisabled();
  });

  it.each([
    ['保存', false, '保存失败'],
    ['人修定稿', true, '定稿失败'],
  ])('a failed %s keeps the text and its draft', async (name, _finalize, message) => {
    await open();
    await type('不能丢的字');
    host.route('PUT', path(3), json(500, { detail: '忙' }));
    fireEvent.click(button(name));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith(message));
    expect(textarea().value).toBe('不能丢的字');
    await settle();
    expect(draftOf(3)).toBe('不能丢的字');
  });
});

it('a re-anchor target arriving while the text area is open switches to reading, keeping the edit', async () => {
  const view = await open(3);
  await type('改了一半');
  view.rerender(<ManuscriptEditor workspaceId="w1" chapter={3} rel="正文/第3章.md" reanchorTarget="a1" />);
  expect(screen.queryByRole('textbox')).toBeNull();
  expect(screen.getByText('原文三')).toBeInTheDocument();
  fireEvent.click(button('编辑'));
  expect(textarea().value).toBe('改了一半');
});

describe('late answers and drafts', () => {
  it("chapter 3's read answering after a switch to 4 changes nothing", async () => {
    const release = hold('GET', 3);
    const view = render(editor(3));
    view.rerender(editor(4));
    await screen.findByText('初稿待修');
    await release();
    fireEvent.click(button('编辑'));
    expect(textarea().value).toBe('# 第4章\n\n原文四');
  });

  it("a save of 3 answering after the switch to 4 leaves 4 alone and drops 3's draft", async () => {
    const view = await open(3);
    await type('第三章改稿');
    const release = hold('PUT', 3);
    fireEvent.click(button('保存'));
    view.rerender(editor(4));
    await screen.findByText('初稿待修');
    fireEvent.click(button('编辑'));
    await release();
    expect(textarea().value).toBe('# 第4章\n\n原文四');
    expect(button('保存')).toBeEnabled();
    await settle();
    expect(chapters[3].markdown).toBe('第三章改稿');
    expect(draftOf(3)).toBeUndefined();
  });

  it('text typed while a save runs stays, and stays a draft', async () => {
    const view = await open();
    await type('第一稿');
    const release = hold('PUT', 3);
    fireEvent.click(button('保存'));
    fireEvent.change(textarea(), { target: { value: '第一稿，又加了一句' } });
    await release();
    expect(textarea().value).toBe('第一稿，又加了一句');
    fireEvent.click(button('回阅读'));
    expect(screen.getByText('第一稿')).toBeInTheDocument();
    view.unmount();
    await settle();
    expect(draftOf(3)).toBe('第一稿，又加了一句');
    // Its base is the saved text, so it is continued, not offered, next time.
    await open(3);
    fireEvent.click(button('编辑'));
    expect(textarea().value).toBe('第一稿，又加了一句');
  });

  it('a draft comes back after a switch, while the reading view shows the service text', async () => {
    const view = await open(3);
    await type('未保存的改动');
    view.rerender(editor(4));
    await screen.findByText('初稿待修');
    view.rerender(editor(3));
    await screen.findByText('原文三');
    fireEvent.click(button('编辑'));
    expect(textarea().value).toBe('未保存的改动');
  });

  it('a draft comes back after 重试', async () => {
    const view = await open(3);
    await type('重试后还在');
    view.rerender(editor(4));
    await screen.findByText('初稿待修');
    host.failNext('http_request', 'boom');
    view.rerender(editor(3));
    fireEvent.click(await screen.findByRole('button', { name: '重试' }));
    await screen.findByText('初稿待修');
    fireEvent.click(button('编辑'));
    expect(textarea().value).toBe('重试后还在');
  });

  it('a draft comes back in a new editor, and is written once typing pauses', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const view = await open(3);
      await type('新编辑器里继续');
      expect(draftOf(3)).toBeUndefined();
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(draftOf(3)).toBe('新编辑器里继续');
      view.unmount();
    } finally {
      vi.useRealTimers();
    }
    await open(3);
    fireEvent.click(button('编辑'));
    expect(textarea().value).toBe('新编辑器里继续');
  });

  it('no draft is left after a successful save', async () => {
    const view = await open(3);
    await type('保存过的');
    fireEvent.click(button('保存'));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith('已保存'));
    view.unmount();
    await settle();
    expect(draftOf(3)).toBeUndefined();
    await open(3);
    fireEvent.click(button('编辑'));
    expect(textarea().value).toBe('保存过的');
  });
});

describe('a draft over a text the service has since changed', () => {
  const seedDraft = (draft: Record<string, unknown>) =>
    host.files.set(`sessions/amy${user}.store`, new Map([['draft:w1:3', { savedAt: 'x', ...draft }]]));
  const offer = () => screen.queryByRole('status');

  it.each([
    ['revised by the assistant since', { markdown: '我的旧改稿', base: '更早的原文' }, {}],
    ['kept before its base was recorded', { markdown: '我的旧改稿' }, {}],
    ['over a chapter finalised since', { markdown: '我的旧改稿', base: '# 第3章\n\n原文三' }, { status: 'finalized' }],
  ])('%s: opens on the service text and offers the draft, keeping it', async (_name, draft, chapter) => {
    serve({ 3: { markdown: '# 第3章\n\n原文三', ...chapter } });
    seedDraft(draft);
    await open(3);
    expect(offer()).toHaveTextContent('本机有一份未保存的修改');
    expect(button('编辑')).toBeDisabled();
    expect(screen.getByText('原文三')).toBeInTheDocument();
    await settle();
    expect(draftOf(3)).toBe('我的旧改稿');
  });

  it('restoring puts the draft in the text area, over the new text, and a save sends it', async () => {
    serve({ 3: { markdown: '陪练修订后的正文' } });
    seedDraft({ markdown: '我的旧改稿', base: '更早的原文' });
    const view = await open(3);
    fireEvent.click(button('恢复本机修改'));
    expect(offer()).toBeNull();
    expect(textarea().value).toBe('我的旧改稿');
    await settle();
    view.unmount();
    await settle();
    // Chosen by the reader, it is now an edit of the revised text and is continued on the next visit.
    await open(3);
    expect(offer()).toBeNull();
    fireEvent.click(button('编辑'));
    expect(textarea().value).toBe('我的旧改稿');
    fireEvent.click(button('保存'));
    await waitFor(() => expect(chapters[3].markdown).toBe('我的旧改稿'));
  });

  it('discarding removes the draft and leaves the revised text to edit', async () => {
    serve({ 3: { markdown: '陪练修订后的正文' } });
    seedDraft({ markdown: '我的旧改稿', base: '更早的原文' });
    await open(3);
    fireEvent.click(button('丢弃本机修改'));
    await settle();
    expect(draftOf(3)).toBeUndefined();
    fireEvent.click(button('编辑'));
    expect(textarea().value).toBe('陪练修订后的正文');
  });

  it('a finalised chapter can only discard the draft; its disabled text area never shows it', async () => {
    serve({ 3: { markdown: '定稿正文', status: 'finalized' } });
    seedDraft({ markdown: '我的旧改稿', base: '定稿正文' });
    await open(3);
    expect(button('恢复本机修改')).toBeDisabled();
    expect(screen.queryByDisplayValue('我的旧改稿')).toBeNull();
    expect(puts()).toHaveLength(0);
  });
});

describe("the chapter's last words", () => {
  it('a window close hands over the edit typed just before it: the draft is in the file once the hand-over settles', async () => {
    await open(3);
    await type('关窗前的最后一句');
    const handed: Promise<unknown>[] = [];
    window.dispatchEvent(Object.assign(new Event('pagehide'), { waitUntil: (done: Promise<unknown>) => handed.push(done) }));
    await act(() => Promise.all(handed));
    expect(draftOf(3)).toBe('关窗前的最后一句');
  });

  // The page's own order: the account ends (its name cleared) before the sign-in page replaces the editor.
  it('a sign-out keeps the edit typed just before it in the file of the account that typed it', async () => {
    const typist = `amy${user}`;
    host.route('POST', '/api/auth/logout', json(200, {}));
    useWorkspaceStore.setState({ authUser: { username: typist } });
    configureSessionStore({ getUsername: () => useWorkspaceStore.getState().authUser?.username ?? null });
    const view = await open(3);
    await type('退出前的最后一句');
    await act(() => useWorkspaceStore.getState().handleLogout(() => undefined));
    view.unmount();
    useWorkspaceStore.setState({ authUser: { username: `${typist}-next` } });
    await settle();
    expect(draftOf(3, typist)).toBe('退出前的最后一句');
    expect(draftOf(3, `${typist}-next`)).toBeUndefined();
    // Signed in again, the chapter goes on from those words.
    useWorkspaceStore.setState({ authUser: { username: typist } });
    await open(3);
    fireEvent.click(button('编辑'));
    expect(textarea().value).toBe('退出前的最后一句');
  });
});
