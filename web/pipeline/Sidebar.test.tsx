import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { OutlineFile, Workspace } from '../core/types';
import { Sidebar, groupArtifacts, shownBooks, type SidebarProps } from './Sidebar';

const files = (...rels: string[]): OutlineFile[] => rels.map((rel) => ({ rel, markdown: '' }));
const books = (n: number): Workspace[] => Array.from({ length: n }, (_, i) => ({ workspace_id: `w${i + 1}`, title: `书${i + 1}` }));

function renderSidebar(props: Partial<SidebarProps> = {}) {
  const all: SidebarProps = {
    activePanel: 'chat',
    onPanelChange: vi.fn(),
    workspaces: books(2),
    activeWorkspaceId: 'w1',
    creatingWorkspace: false,
    deletingWorkspace: false,
    onSelectWorkspace: vi.fn(),
    onCreateWorkspace: vi.fn(),
    onDeleteWorkspace: vi.fn(),
    files: [],
    activeRel: '',
    onSelectArtifact: vi.fn(),
    onRetryFiles: vi.fn(),
    onRepairCharacters: vi.fn(),
    ...props,
  };
  return { props: all, ...render(<Sidebar {...all} />) };
}

const grouped = (rels: string[]) => groupArtifacts(files(...rels)).map((g) => [g.id, g.rels]);

describe('groupArtifacts', () => {
  it.each<[string, string[], Array<[string, string[]]>]>([
    ['nothing: only the character and style groups', [], [['character', []], ['style', []]]],
    [
      'theme and outline alone',
      ['总纲.md', '主题.md'],
      [['theme', ['主题.md']], ['master', ['总纲.md']], ['character', []], ['style', []]],
    ],
    [
      'chapter outlines in list order',
      ['章纲/第2章.md', '章纲/第1章.md', '章纲/第3章.md'],
      [['character', []], ['style', []], ['chapter', ['章纲/第2章.md', '章纲/第1章.md', '章纲/第3章.md']]],
    ],
    [
      '主角 first, then Chinese order; nested and stray files left out',
      ['人物/配角.md', '人物/反派.md', '人物/主角.md', '人物/组/甲.md', '其他.md', '主题.MD'],
      [['character', ['人物/主角.md', '人物/反派.md', '人物/配角.md']], ['style', []]],
    ],
    [
      'a nested text path stays in the text group',
      ['正文/卷一/第1章.md', '文风.md', '卷纲/第1卷.md', '卷纲/笔记.md'],
      [['character', []], ['style', ['文风.md']], ['volume', ['卷纲/第1卷.md', '卷纲/笔记.md']], ['text', ['正文/卷一/第1章.md']]],
    ],
  ])('%s', (_name, rels, expected) => {
    expect(grouped(rels)).toEqual(expected);
  });
});

describe('books shown', () => {
  const seven = books(7);
  it.each([
    ['seven, the active third', 'w3', false, ['w1', 'w2', 'w3', 'w4', 'w5'], '展开其余 2 本'],
    ['seven, the active seventh', 'w7', false, ['w1', 'w2', 'w3', 'w4', 'w5', 'w7'], '展开其余 1 本'],
    ['seven, expanded', 'w7', true, seven.map((b) => b.workspace_id), '收起'],
  ])('%s', async (_name, active, expand, rows, toggle) => {
    expect(shownBooks(seven, active, expand).map((b) => b.workspace_id)).toEqual(rows);
    renderSidebar({ workspaces: seven, activeWorkspaceId: active });
    if (expand) await userEvent.click(screen.getByRole('button', { name: /展开其余/ }));
    const list = screen.getByRole('list');
    expect(within(list).getAllByRole('button', { name: /^书\d$/ }).map((b) => b.textContent)).toEqual(rows.map((id) => `书${id.slice(1)}`));
    expect(screen.getByRole('button', { name: toggle })).toHaveAttribute('aria-expanded', String(expand));
  });

  it('exactly five books have no toggle; no books show the hint', () => {
    const { unmount } = renderSidebar({ workspaces: books(5) });
    expect(screen.queryByRole('button', { name: /展开其余|收起/ })).toBeNull();
    unmount();
    renderSidebar({ workspaces: [], activeWorkspaceId: '' });
    expect(screen.getByText('还没有作品，点「新书」开一本。')).toBeInTheDocument();
  });

  // A title the view cannot draw takes neither the sidebar nor the book's buttons away.
  it.each<[string, unknown]>([
    ['no title', { workspace_id: 'w9' }],
    ['an empty title', { workspace_id: 'w9', title: '' }],
    ['a title that is not a text', { workspace_id: 'w9', title: { name: '书9' } }],
  ])('a book listed with %s reads 未命名作品 and can still be opened and deleted', async (_case, book) => {
    const { props } = renderSidebar({ workspaces: [...books(2), book as Workspace] });
    await userEvent.click(screen.getByRole('button', { name: '未命名作品' }));
    await userEvent.click(screen.getByRole('button', { name: '删除 未命名作品' }));
    expect(props.onSelectWorkspace).toHaveBeenCalledWith('w9');
    expect(props.onDeleteWorkspace).toHaveBeenCalledWith('w9');
    expect(screen.getByRole('button', { name: '书2' })).toBeInTheDocument();
  });

  it('a book and its delete button call back with its id; both lock while a book is made', async () => {
    const { props, rerender } = renderSidebar();
    await userEvent.click(screen.getByRole('button', { name: '书2' }));
    await userEvent.click(screen.getByRole('button', { name: '删除 书2' }));
    expect(props.onSelectWorkspace).toHaveBeenCalledWith('w2');
    expect(props.onDeleteWorkspace).toHaveBeenCalledWith('w2');
    rerender(<Sidebar {...props} creatingWorkspace />);
    expect(screen.getByRole('button', { name: '新建作品' })).toHaveTextContent('创建中');
    expect(screen.getByRole('button', { name: '新建作品' })).toBeDisabled();
    expect(screen.getByRole('button', { name: '删除 书1' })).toBeDisabled();
  });
});

describe('the character group', () => {
  const group = () => screen.getByRole('group', { name: '人物卡' });
  it.each([
    ['loading wins over an error and entries', { filesLoading: true, filesError: '人物卡加载失败：x', files: files('人物/主角.md') }, '人物卡加载中…'],
    ['an error wins over entries', { filesError: '人物卡加载失败：x', files: files('人物/主角.md') }, '人物卡加载失败：x'],
    ['entries', { files: files('人物/主角.md') }, '主角'],
    ['no cards', {}, '暂无人物卡通过对话创建人物卡。'],
  ])('%s', (_name, props, shown) => {
    renderSidebar(props);
    expect(group()).toHaveTextContent(shown);
    expect(within(group()).getByRole('button', { name: '重做人物卡' })).toBeEnabled();
  });

  it('an error offers the retry; the group folds away; no book disables the repair and hides the style', async () => {
    const { props, unmount } = renderSidebar({ filesError: '人物卡加载失败：x' });
    expect(within(group()).getByRole('alert')).toHaveTextContent('人物卡加载失败：x');
    await userEvent.click(screen.getByRole('button', { name: '重试加载人物卡' }));
    expect(props.onRetryFiles).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('开始对话后，产物会在这里出现。')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: '人物卡', expanded: true }));
    expect(screen.queryByRole('button', { name: '重做人物卡' })).toBeNull();
    unmount();
    renderSidebar({ activeWorkspaceId: '' });
    expect(screen.getByRole('button', { name: '重做人物卡' })).toBeDisabled();
    expect(screen.queryByRole('group', { name: '作品文风' })).toBeNull();
    expect(screen.getByText('开始对话后，产物会在这里出现。')).toBeInTheDocument();
  });
});

describe('artifact entries', () => {
  const tree = files('主题.md', '总纲.md', '文风.md', '章纲/第1章.md', '章纲/第2章.md', '正文/卷一/第1章.md');

  it('single entries carry their icon without a caption; larger groups get a caption', () => {
    renderSidebar({ files: tree });
    expect(screen.getByRole('button', { name: '主题' })).toHaveClass('sidebar-tree-item', 'solo');
    expect(screen.queryByText('主题', { selector: '.sidebar-tree-group-label' })).toBeNull();
    expect(within(screen.getByRole('group', { name: '章纲' })).getAllByRole('button').map((b) => b.textContent)).toEqual(['第1章', '第2章']);
    expect(screen.getByText('章纲', { selector: '.sidebar-tree-group-label' })).toBeInTheDocument();
  });

  it.each([
    ['artifacts', '正文/卷一/第1章.md', ['第1章']],
    ['artifacts', '文风.md', ['文风']],
    ['chat', '正文/卷一/第1章.md', []],
  ])('with the %s panel shown and %s chosen, the marked entries are %j', (activePanel, activeRel, marked) => {
    renderSidebar({ files: tree, activePanel, activeRel });
    const tree_ = screen.getByText('产物').parentElement!;
    expect([...tree_.querySelectorAll('.sidebar-tree-item.active')].map((b) => b.textContent)).toEqual(marked);
    expect(screen.getByRole('button', { name: /对话/ }).classList.contains('active')).toBe(activePanel === 'chat');
  });

  it('choosing the nested text and the style selects their paths; 对话 asks for the chat', async () => {
    const { props } = renderSidebar({ files: tree, activePanel: 'artifacts' });
    await userEvent.click(within(screen.getByRole('group', { name: '正文' })).getByRole('button', { name: '第1章' }));
    await userEvent.click(within(screen.getByRole('group', { name: '作品文风' })).getByRole('button', { name: '文风' }));
    await userEvent.click(screen.getByRole('button', { name: /对话/ }));
    expect(vi.mocked(props.onSelectArtifact).mock.calls).toEqual([['正文/卷一/第1章.md'], ['文风.md']]);
    expect(props.onPanelChange).toHaveBeenCalledWith('chat');
  });

  // Entries of the service's listing that name no path cannot be listed or opened; the rest of the tree stays.
  it.each<[string, unknown]>([
    ['an empty entry', null],
    ['an entry without a path', { markdown: '# 无名' }],
    ['a path that is not a text', { rel: 7, markdown: '' }],
    ['a bare text', '总纲.md'],
  ])('%s in the listing is left out and the other files are listed', async (_case, odd) => {
    const { props } = renderSidebar({ files: [...files('主题.md', '章纲/第1章.md'), odd, ...files('章纲/第2章.md', '人物/主角.md')] as OutlineFile[] });
    expect(screen.getByRole('button', { name: '主题' })).toBeInTheDocument();
    expect(within(screen.getByRole('group', { name: '章纲' })).getAllByRole('button').map((b) => b.textContent)).toEqual(['第1章', '第2章']);
    expect(within(screen.getByRole('group', { name: '人物卡' })).getByRole('button', { name: '主角' })).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: '第2章' }));
    expect(props.onSelectArtifact).toHaveBeenCalledWith('章纲/第2章.md');
  });

  it('the style entry is disabled without a style card', () => {
    renderSidebar({ files: files('主题.md') });
    expect(within(screen.getByRole('group', { name: '作品文风' })).getByRole('button', { name: '文风' })).toBeDisabled();
  });
});
