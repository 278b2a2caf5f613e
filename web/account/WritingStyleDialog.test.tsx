import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Annotation } from '../pipeline/annotations';
import { useAnnotationStore } from '../pipeline/useAnnotationStore';
import { useContentStore } from '../pipeline/useContentStore';
import { RenderBoundary } from '../core/RenderBoundary';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';
import type { OutlineFile, WritingStyle } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { SidebarStyleGroup, type SidebarStyleGroupProps } from '../pipeline/SidebarStyleGroup';
import { WritingStyleDialog, type WritingStyleDialogProps } from './WritingStyleDialog';
import { useWritingStyleStore } from './useWritingStyleStore';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), warning: vi.fn() }));
vi.mock('sonner', () => ({ toast }));
// The real Markdown, unless a test makes drawing it throw.
const drawing = vi.hoisted(() => ({ throws: false }));
vi.mock('../core/markdown', async (importOriginal) => {
  const real = await importOriginal<typeof import('../core/markdown')>();
  const MarkdownView: typeof real.MarkdownView = (props) => {
    if (drawing.throws) throw new Error('draw failed');
    return <real.MarkdownView {...props} />;
  };
  return { ...real, MarkdownView };
});

let host: FakeHost;
const style = (id: string, name: string, content = `# ${name}`): WritingStyle => ({ style_id: id, name, content });
const library = [style('a', '冷峻短句'), style('b', '温润长句')];

beforeEach(() => {
  toast.error.mockReset();
  toast.success.mockReset();
  toast.warning.mockReset();
  drawing.throws = false;
  host = installFakeHost();
  host.route('GET', '/api/writing-styles', json(200, library));
  useWritingStyleStore.getState().clear();
});
afterEach(() => {
  host.uninstall();
  vi.restoreAllMocks();
});

function renderDialog(props: Partial<WritingStyleDialogProps> = {}) {
  const all: WritingStyleDialogProps = { mode: 'library', onClose: vi.fn(), ...props };
  render(<WritingStyleDialog {...all} />);
  return all;
}

const button = (name: string) => screen.getByRole('button', { name });
const loaded = () => screen.findByRole('button', { name: '查看 冷峻短句' });
const sent = (method: string) => host.requests.filter((r) => r.method === method);

describe('WritingStyleDialog', () => {
  it.each([
    ['library', '个人文风库', '文风按账号保存。修改或删除库中文风，不影响作品副本。'],
    ['save', '保存文风', '整张文风卡原样保存。默认另存，选中旧文风才更新。'],
    ['import', '导入文风', '选择个人文风，直接替换当前作品文风。已有文稿和阶段保留。'],
  ] as const)('in %s mode it is titled %s and described', async (mode, title, description) => {
    renderDialog({ mode, workspaceId: 'ws1' });
    const dialog = await screen.findByRole('dialog', { name: title });
    expect(dialog).toHaveAccessibleDescription(description);
    expect(dialog).toHaveClass('modal-content', 'writing-skills-dialog');
    await loaded();
  });

  it('import: the submit stays disabled until a style is selected', async () => {
    renderDialog({ mode: 'import', workspaceId: 'ws1' });
    await loaded();
    expect(button('导入选中文风')).toBeDisabled();
    await userEvent.click(button('查看 温润长句'));
    expect(button('导入选中文风')).toBeEnabled();
  });

  it.each([
    ['a new style named with spaces', async () => userEvent.type(screen.getByLabelText('文风名称'), '   ')],
    [
      'over a target deleted meanwhile',
      async () => {
        await userEvent.selectOptions(screen.getByLabelText('保存方式'), '更新「温润长句」');
        act(() => useWritingStyleStore.setState({ assets: [library[0]] }));
      },
    ],
  ])('save %s: asks for a name or a target and sends nothing', async (_case, arrange) => {
    renderDialog({ mode: 'save', workspaceId: 'ws1' });
    await loaded();
    await arrange();
    await userEvent.click(screen.getByRole('button', { name: /保存到个人库|更新选中文风/ }));
    expect(screen.getByRole('alert')).toHaveTextContent('请填写名称或重新选择要更新的文风。');
    expect(screen.getByRole('alert')).toHaveClass('error-copy');
    expect(sent('POST')).toHaveLength(0);
  });

  it('save over a target sends its current name, toasts and closes; as new it sends no target', async () => {
    host.route('POST', '/api/workspaces/ws1/writing-style/save', (request) => {
      const body = request.body as { name: string; target_style_id?: string };
      return json(200, style(body.target_style_id ?? 'n', body.name));
    });
    const props = renderDialog({ mode: 'save', workspaceId: 'ws1' });
    await loaded();
    await userEvent.selectOptions(screen.getByLabelText('保存方式'), '更新「温润长句」');
    expect(screen.queryByLabelText('文风名称')).toBeNull();
    await userEvent.click(button('更新选中文风'));
    await waitFor(() => expect(props.onClose).toHaveBeenCalled());
    expect(sent('POST')[0].body).toEqual({ name: '温润长句', target_style_id: 'b' });
    expect(toast.success).toHaveBeenCalledWith('文风已保存到个人库。');
    expect(useWritingStyleStore.getState().assets.map((s) => s.style_id)).toEqual(['b', 'a']);

    await userEvent.selectOptions(screen.getByLabelText('保存方式'), '另存为新文风');
    await userEvent.type(screen.getByLabelText('文风名称'), ' 我的文风 ');
    await userEvent.click(button('保存到个人库'));
    await waitFor(() => expect(sent('POST')).toHaveLength(2));
    expect(sent('POST')[1].body).toEqual({ name: '我的文风' });
  });

  it.each([
    ['no style', null],
    ['a style without its id', { name: '我的文风', content: '# 我的文风' }],
  ])('a save answered with %s says it saved once, closes, and the library holds what the service lists', async (_case, answer) => {
    host.route('POST', '/api/workspaces/ws1/writing-style/save', json(200, answer));
    const props = renderDialog({ mode: 'save', workspaceId: 'ws1' });
    await loaded();
    host.route('GET', '/api/writing-styles', json(200, [style('n', '我的文风'), ...library]));
    await userEvent.type(screen.getByLabelText('文风名称'), '我的文风');
    await userEvent.click(button('保存到个人库'));
    await waitFor(() => expect(props.onClose).toHaveBeenCalledTimes(1));
    expect(toast.success).toHaveBeenCalledWith('文风已保存到个人库。');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(sent('POST')).toHaveLength(1);
    await waitFor(() => expect(useWritingStyleStore.getState().assets.map((s) => s.style_id)).toEqual(['n', 'a', 'b']));
  });

  it('while busy Escape and the close button do nothing; the submit reads 处理中…', async () => {
    const answer = deferred<FakeAnswer>();
    host.route('POST', '/api/workspaces/ws1/writing-style/import', () => answer.promise);
    const onImported = vi.fn();
    const props = renderDialog({ mode: 'import', workspaceId: 'ws1', onImported });
    await loaded();
    await userEvent.click(button('查看 冷峻短句'));
    await userEvent.click(button('导入选中文风'));
    expect(button('处理中…')).toBeDisabled();
    expect(button('关闭文风')).toBeDisabled();
    await userEvent.keyboard('{Escape}');
    fireEvent.click(button('关闭文风'));
    expect(props.onClose).not.toHaveBeenCalled();
    answer.resolve(json(200, { content: '# 新卡' }));
    await waitFor(() => expect(props.onClose).toHaveBeenCalledTimes(1));
    expect(onImported).toHaveBeenCalledWith('# 新卡');
    expect(toast.success).toHaveBeenCalledWith('文风已导入，后续生成使用新文风。');
  });

  it('the preview: GFM alone, no table wrapper or single-line break, and a link neither navigates nor loads', async () => {
    const content = '第一行\n第二行\n\n| 场景 | 笔法 |\n| --- | --- |\n| 回忆 | 慢 |\n\n[外链](https://example.com/x) ![远图](https://example.com/p.png) <b>粗</b>';
    host.route('GET', '/api/writing-styles', json(200, [style('a', '冷峻短句', content)]));
    host.command('plugin:opener|open_url', () => null);
    renderDialog();
    await userEvent.click(await loaded());
    const preview = screen.getByRole('region', { name: '文风全文' });
    expect(preview.querySelector('table')).not.toBeNull();
    expect(preview.querySelector('.md-table-wrap')).toBeNull();
    expect(preview.querySelector('br')).toBeNull();
    expect(preview.querySelector('img')).toBeNull();
    expect(preview.querySelector('b')).toBeNull();
    const link = within(preview).getByRole('link', { name: '外链' });
    expect(fireEvent.click(link)).toBe(false);
    await waitFor(() => expect(host.calls.find((c) => c.cmd === 'plugin:opener|open_url')?.args).toEqual({ url: 'https://example.com/x' }));
  });

  it('without a selection the preview says how to get one; an empty library says how to fill it', async () => {
    renderDialog();
    await loaded();
    expect(screen.getByRole('region', { name: '文风全文' })).toHaveTextContent('选择一份文风查看全文。');
    act(() => useWritingStyleStore.setState({ assets: [] }));
    expect(screen.getByText('还没有保存文风。先在作品中通过对话生成文风，再点击「保存文风」。')).toBeInTheDocument();
  });

  describe('a preview it cannot draw stays in its pane: the dialog and the page stay', () => {
    const PAGE_FAILED = '页面出错，无法显示。请关闭后重新打开枢砾。';
    const lookAt = async (name: string) => {
      render(
        <RenderBoundary fallback={PAGE_FAILED}>
          <WritingStyleDialog mode="library" onClose={vi.fn()} />
        </RenderBoundary>,
      );
      await userEvent.click(await screen.findByRole('button', { name: `查看 ${name}` }));
      return screen.getByRole('region', { name: '文风全文' });
    };

    it.each([
      ['missing', { style_id: 'c', name: '只有名字' }],
      ['not a text', { style_id: 'c', name: '只有名字', content: { text: '卡' } }],
    ])('a listed style whose card text is %s says it has none', async (_case, summary) => {
      host.route('GET', '/api/writing-styles', json(200, [summary, ...library]));
      const preview = await lookAt('只有名字');
      expect(preview).toHaveTextContent('未收到这份文风的全文。');
      expect(screen.queryByText(PAGE_FAILED)).toBeNull();
      expect(screen.getByRole('dialog', { name: '个人文风库' })).toBeInTheDocument();
      await userEvent.click(button('查看 冷峻短句'));
      expect(within(preview).getByRole('heading', { name: '冷峻短句' })).toBeInTheDocument();
    });

    it('a card that throws while drawing shows a short message in the preview; another style draws again', async () => {
      const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
      drawing.throws = true;
      const preview = await lookAt('冷峻短句');
      expect(within(preview).getByRole('alert')).toHaveTextContent('此文风无法显示。');
      expect(screen.queryByText(PAGE_FAILED)).toBeNull();
      expect(button('查看 温润长句')).toBeEnabled();
      drawing.throws = false;
      await userEvent.click(button('查看 温润长句'));
      expect(within(preview).getByRole('heading', { name: '温润长句' })).toBeInTheDocument();
      expect(within(preview).queryByRole('alert')).toBeNull();
      quiet.mockRestore();
    });
  });

  // A library answer the dialog cannot draw in part: the dialog, its close button and the page stay.
  describe('a library it cannot draw', () => {
    const PAGE_FAILED = '页面出错，无法显示。请关闭后重新打开枢砾。';
    const modes = [['library', '个人文风库'], ['save', '保存文风'], ['import', '导入文风']] as const;
    const openIn = (mode: WritingStyleDialogProps['mode'], onClose = vi.fn()) => {
      render(
        <RenderBoundary fallback={PAGE_FAILED}>
          <WritingStyleDialog mode={mode} workspaceId="ws1" onClose={onClose} />
        </RenderBoundary>,
      );
      return onClose;
    };

    it.each(modes)('in %s mode passes over entries that are no records', async (mode, title) => {
      host.route('GET', '/api/writing-styles', json(200, [null, library[0], '温润长句', 7, library[1]]));
      openIn(mode);
      await loaded();
      expect(screen.getByRole('dialog', { name: title })).toBeInTheDocument();
      expect(screen.getAllByRole('button', { name: /^查看 / }).map((b) => b.textContent)).toEqual(['冷峻短句', '温润长句']);
      expect(screen.queryByText(PAGE_FAILED)).toBeNull();
    });

    it.each(modes)('in %s mode with a name that is no text shows a short message; the close button still closes', async (mode, title) => {
      const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
      host.route('GET', '/api/writing-styles', json(200, [library[0], { style_id: 'c', name: { text: '怪名' }, content: '# 怪' }]));
      const onClose = openIn(mode);
      const dialog = await screen.findByRole('dialog', { name: title });
      expect(await within(dialog).findByRole('alert')).toHaveTextContent('文风库无法显示。');
      expect(screen.queryByText(PAGE_FAILED)).toBeNull();
      await userEvent.click(button('关闭文风'));
      expect(onClose).toHaveBeenCalledTimes(1);
      quiet.mockRestore();
    });
  });

  it('rename: a blank name is refused, a good one is sent trimmed and closes the form', async () => {
    host.route('PATCH', '/api/writing-styles/a', json(200, style('a', '新名')));
    renderDialog();
    await loaded();
    await userEvent.click(button('改名 冷峻短句'));
    const field = screen.getByLabelText('新名称');
    await userEvent.clear(field);
    await userEvent.type(field, '   ');
    await userEvent.click(button('确认改名'));
    expect(screen.getByRole('alert')).toHaveTextContent('文风名称不能为空白。');
    await userEvent.type(field, ' 新名 ');
    await userEvent.click(button('确认改名'));
    await waitFor(() => expect(screen.queryByLabelText('新名称')).toBeNull());
    expect(sent('PATCH')[0].body).toEqual({ name: '新名' });
    expect(button('查看 新名')).toBeInTheDocument();
  });

  it.each([
    ['the service\'s message', () => host.route('DELETE', '/api/writing-styles/a', json(409, { detail: '文风正在使用' })), '文风正在使用'],
    ['"操作失败，请重试。" for a plain-text failure', () => host.failNext('http_request', 'HTTP client 未初始化'), '操作失败，请重试。'],
  ])('a failed delete shows %s and keeps the style', async (_case, arrange, shown) => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    renderDialog();
    await loaded();
    arrange();
    await userEvent.click(button('删除 冷峻短句'));
    expect(window.confirm).toHaveBeenCalledWith('删除文风「冷峻短句」？已经导入的作品不受影响。');
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
    expect(button('查看 冷峻短句')).toBeInTheDocument();
  });

  it('a failed read shows only the error with a retry that loads again', async () => {
    host.route('GET', '/api/writing-styles', json(503, { detail: '维护中' }));
    renderDialog({ mode: 'save', workspaceId: 'ws1' });
    expect(await screen.findByRole('alert')).toHaveTextContent('维护中');
    expect(screen.queryByRole('region', { name: '文风全文' })).toBeNull();
    expect(button('保存到个人库')).toBeDisabled();
    host.route('GET', '/api/writing-styles', json(200, library));
    await userEvent.click(button('重试加载文风'));
    await loaded();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('SidebarStyleGroup', () => {
  const base: SidebarStyleGroupProps = { workspaceId: 'ws1', hasStyle: true, active: false, onOpen: vi.fn(), filesLoading: false, filesError: '' };

  it('shows nothing without a book', () => {
    const { container } = render(<SidebarStyleGroup {...base} workspaceId="" />);
    expect(container).toBeEmptyDOMElement();
  });

  it.each([
    ['without a card', { hasStyle: false }, true, true],
    ['while the content loads', { filesLoading: true }, true, false],
    ['after a failed load', { filesError: '人物卡加载失败' }, true, false],
    ['without a card while the content loads', { hasStyle: false, filesLoading: true }, true, false],
    ['with a card', {}, false, false],
  ])('保存文风 %s: disabled and the empty note as the case says', (_case, over, disabled, note) => {
    render(<SidebarStyleGroup {...base} {...over} />);
    expect(button('保存文风')).toHaveProperty('disabled', disabled);
    expect(button('导入文风')).toBeEnabled();
    expect(!!screen.queryByText('暂无文风，可导入或通过对话生成。')).toBe(note);
    expect(screen.getByRole('button', { name: '文风' })).toHaveProperty('disabled', 'hasStyle' in over);
  });

  const annotation = (id: string, rel: string, status: string) => ({ id, artifact_rel: rel, status }) as Annotation;
  const theme: OutlineFile = { rel: '主题.md', markdown: '# 主题' };

  function arrangeBook(files: OutlineFile[]) {
    useWorkspaceStore.setState({ activeWorkspaceId: 'ws1', activePanel: 'chat' });
    useContentStore.setState({ outlineWorkspaceId: 'ws1', outlineFiles: files, activeOutlineRel: '主题.md', outlineError: '' });
    useAnnotationStore.setState({
      workspaceId: 'ws1',
      annotations: [annotation('p', '文风.md', 'pending'), annotation('r', '文风.md', 'resolved'), annotation('o', '主题.md', 'pending')],
    });
  }

  async function importFirstStyle(answer: Promise<FakeAnswer>) {
    host.route('POST', '/api/workspaces/ws1/writing-style/import', () => answer);
    render(<SidebarStyleGroup {...base} hasStyle={false} />);
    await userEvent.click(button('导入文风'));
    await userEvent.click(await loaded());
    await userEvent.click(button('导入选中文风'));
  }

  it.each([
    ['replaces', [theme, { rel: '文风.md', markdown: '旧卡' }, { rel: '总纲.md', markdown: '# 总纲' }]],
    ['appends', [theme]],
  ])('an import into the active book %s the card, selects it, invalidates pending card annotations and shows the artifacts', async (_case, files) => {
    arrangeBook(files);
    await importFirstStyle(Promise.resolve(json(200, { content: '# 新卡' })));
    await waitFor(() => expect(useWorkspaceStore.getState().activePanel).toBe('artifacts'));
    const content = useContentStore.getState();
    expect(content.outlineFiles).toEqual([...files.filter((f) => f.rel !== '文风.md'), { rel: '文风.md', markdown: '# 新卡' }]);
    expect(content).toMatchObject({ activeOutlineRel: '文风.md', outlineWorkspaceId: 'ws1', outlineError: '' });
    expect(useAnnotationStore.getState().annotations.map((a) => [a.id, a.status])).toEqual([
      ['p', 'invalid'],
      ['r', 'resolved'],
      ['o', 'pending'],
    ]);
  });

  describe('an import answered without the card text writes no empty card', () => {
    const IMPORTED = '文风已导入，后续生成使用新文风。';
    const UNREAD = '新文风卡未能读取，重新打开作品后可查看。';
    const oldCard: OutlineFile = { rel: '文风.md', markdown: '旧卡' };
    const newCard: OutlineFile = { rel: '文风.md', markdown: '# 新卡' };

    function routeBookReads(outline: FakeAnswer) {
      for (const part of ['storyline', 'characters', 'objects', 'worldview']) host.route('GET', `/api/workspaces/ws1/${part}`, json(200, {}));
      host.route('GET', '/api/workspaces/ws1/outline', outline);
    }

    // Every text the book's card had in the content store while the test ran.
    function watchCard() {
      const seen: string[] = [];
      const stop = useContentStore.subscribe((s) => {
        const card = s.outlineFiles.find((f) => f.rel === '文风.md')?.markdown;
        if (card !== undefined && card !== seen.at(-1)) seen.push(card);
      });
      return { seen, stop };
    }

    it.each([
      ['no content', {}],
      ['a content that is not a text', { content: null }],
    ])('answered with %s, the book is read again and its new card shown', async (_case, answer) => {
      arrangeBook([theme, oldCard]);
      routeBookReads(json(200, { kind: 'five', pipeline: null, files: [theme, newCard] }));
      const card = watchCard();
      await importFirstStyle(Promise.resolve(json(200, answer)));
      await waitFor(() => expect(useWorkspaceStore.getState().activePanel).toBe('artifacts'));
      card.stop();
      expect(card.seen).toEqual(['# 新卡']);
      expect(useContentStore.getState()).toMatchObject({ activeOutlineRel: '文风.md', outlineWorkspaceId: 'ws1', outlineFiles: [theme, newCard] });
      expect(useAnnotationStore.getState().annotations.find((a) => a.id === 'p')?.status).toBe('invalid');
      expect(toast.success).toHaveBeenCalledWith(IMPORTED);
      expect(toast.warning).not.toHaveBeenCalled();
    });

    it.each([
      ['fails', json(503, { detail: '维护中' })],
      ['brings no card', json(200, { kind: 'five', pipeline: null, files: [theme] })],
    ])('when the read again %s, the writer is told the new card could not be read', async (_case, outline) => {
      arrangeBook([theme, oldCard]);
      routeBookReads(outline);
      const card = watchCard();
      await importFirstStyle(Promise.resolve(json(200, {})));
      await waitFor(() => expect(toast.warning).toHaveBeenCalledWith(UNREAD));
      card.stop();
      expect(card.seen).not.toContain('');
      expect(toast.success).toHaveBeenCalledWith(IMPORTED);
      expect(useWorkspaceStore.getState().activePanel).toBe('chat');
    });
  });

  it('an import answered after a switch to another book changes nothing', async () => {
    arrangeBook([theme]);
    const answer = deferred<FakeAnswer>();
    await importFirstStyle(answer.promise);
    act(() => useWorkspaceStore.setState({ activeWorkspaceId: 'ws2' }));
    const before = { content: useContentStore.getState().outlineFiles, notes: useAnnotationStore.getState().annotations };
    answer.resolve(json(200, { content: '# 新卡' }));
    await waitFor(() => expect(toast.success).toHaveBeenCalled());
    expect(useContentStore.getState().outlineFiles).toBe(before.content);
    expect(useAnnotationStore.getState().annotations).toBe(before.notes);
    expect(useWorkspaceStore.getState().activePanel).toBe('chat');
  });
});
