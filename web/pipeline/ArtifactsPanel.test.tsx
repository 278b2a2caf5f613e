import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useChatStore } from '../engine/useChatStore';
import { announceAccountEnded } from '../core/accountEvents';
import { installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';
import type { OutlineFile } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { ArtifactsPanel, gapHint, type ArtifactsPanelProps } from './ArtifactsPanel';
import type { PipelineStageBarProps } from './PipelineStageBar';
import { useStageSessionStore } from './useStageSessionStore';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), warning: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast }));
const refresh = vi.hoisted(() => vi.fn(async () => true));
vi.mock('./contentRefresh', () => ({ refreshContent: refresh }));
// Counts the Markdown renders: an unchanged refresh must parse nothing.
const rendered = vi.hoisted(() => [] as string[]);
vi.mock('../core/markdown', () => ({
  MarkdownView: ({ children }: { children: string }) => {
    rendered.push(children);
    return <div className="md">{children}</div>;
  },
}));
vi.mock('./PipelineStageBar', () => ({
  PipelineStageBar: ({ fileRels, onStageJump }: PipelineStageBarProps) => (
    <button type="button" data-rels={fileRels.join(',')} onClick={() => onStageJump?.('outline')}>
      stage bar
    </button>
  ),
}));

const BOOK: OutlineFile[] = [
  ['主题.md', '# 主题'],
  ['总纲.md', '# 总纲'],
  ['文风.md', '# 文风'],
  ['卷纲/第1卷.md', '本卷章号范围：第 1-3 章'],
  ['卷纲/第2卷.md', '本卷章号范围：第 4-6 章'],
  ['章纲/第1章.md', '# 一'],
  ['章纲/第3章.md', '# 三'],
  ['章纲/第4章.md', '# 四'],
  ['正文/第1章 雾起.md', '# 雾起'],
  ['正文/第3章 归航.md', '# 归航'],
  ['人物/阿澈.md', '# 阿澈'],
  ['人物/林秋.md', '# 林秋'],
  ['人物/主角.md', '# 主角'],
  ['其他.md', '笔记'],
].map(([rel, markdown]) => ({ rel, markdown }));

let host: FakeHost;
beforeEach(() => {
  for (const fn of Object.values(toast)) fn.mockReset();
  refresh.mockClear();
  rendered.length = 0;
  host = installFakeHost();
  useChatStore.setState({ loading: false });
  useWorkspaceStore.setState({ activePanel: 'artifacts' });
});
afterEach(() => host.uninstall());

const props = (over: Partial<ArtifactsPanelProps> = {}): ArtifactsPanelProps => ({
  kind: 'five',
  pipeline: { kind: 'five', phase: 'text', next_unit: '第2章正文' } as ArtifactsPanelProps['pipeline'],
  files: BOOK,
  activeRel: '总纲.md',
  onSelect: vi.fn(),
  workspaceId: 'w1',
  ...over,
});
const panel = () => screen.getByRole('region', { name: '作品产物' });
const tabs = (list: string) => within(screen.getByRole('tablist', { name: list })).getAllByRole('tab');
const tab = (name: string) => screen.getByRole('tab', { name });
const heading = () => [...panel().querySelectorAll('.panel-heading-actions button')].map((b) => b.textContent);
const maybeButton = (name: string) => screen.queryByRole('button', { name });
const button = (name: string) => screen.getByRole('button', { name });
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
// The requests of the deletion tools: the panel also reads the book's annotations.
const sent = () => host.requests.filter((r) => !r.path.endsWith('/annotations'));

describe('the panel', () => {
  it.each([
    ['the book', BOOK],
    ['a book listing its cards first', [...BOOK.filter((f) => f.rel.startsWith('人物/')), ...BOOK.filter((f) => !f.rel.startsWith('人物/'))]],
  ])('an unknown activeRel in %s shows the first main file with its tab selected', (_name, files) => {
    render(<ArtifactsPanel {...props({ files, activeRel: '正文/第9章.md' })} />);
    expect(tab('主题')).toHaveAttribute('aria-selected', 'true');
    expect(tab('主题')).toHaveClass('active');
    expect(tab('主角')).toHaveAttribute('aria-selected', 'false');
    expect(panel().querySelector('.script-markdown')).toHaveTextContent('# 主题');
  });

  it('lists main files in service order and the cards apart: 主角 first, then Chinese order', () => {
    render(<ArtifactsPanel {...props()} />);
    expect(tabs('产物文件').map((t) => t.textContent)).toEqual([
      '主题', '总纲', '文风', '卷纲/第1卷', '卷纲/第2卷', '章纲/第1章', '章纲/第3章', '章纲/第4章', '正文/第1章 雾起', '正文/第3章 归航', '其他',
    ]);
    expect(tabs('人物卡').map((t) => t.textContent)).toEqual(['主角', '阿澈', '林秋']);
    expect(within(screen.getByRole('group', { name: '人物卡' })).getByText('人物卡')).toHaveClass('character-group-title');
  });

  it('a click on a tab, main or card, selects its path', () => {
    const onSelect = vi.fn();
    render(<ArtifactsPanel {...props({ onSelect })} />);
    fireEvent.click(tab('林秋'));
    fireEvent.click(tab('卷纲/第2卷'));
    expect(onSelect.mock.calls).toEqual([['人物/林秋.md'], ['卷纲/第2卷.md']]);
  });

  it.each([
    ['legacy', '旧版工作区：内容走旧面板数据，此处只读。'],
    ['pipeline', '还没开始：从对话发起第一步后，产物会出现在这里。'],
  ])('a %s book without files shows the stage bar and its note only', (kind, note) => {
    render(<ArtifactsPanel {...props({ kind, files: [] })} />);
    expect(screen.getByText(note)).toHaveClass('outline-state');
    expect(button('stage bar')).toBeInTheDocument();
    expect(screen.queryByRole('tablist')).toBeNull();
    expect(heading()).toEqual(['← 返回对话']);
  });

  it('a legacy book with files offers only the way back, no gap hint, and chapter texts as plain Markdown', () => {
    render(<ArtifactsPanel {...props({ kind: 'legacy', activeRel: '正文/第1章 雾起.md' })} />);
    expect(heading()).toEqual(['← 返回对话']);
    expect(panel().querySelector('.outline-gap-hint')).toBeNull();
    expect(panel().querySelector('.script-markdown')).toHaveTextContent('# 雾起');
    expect(sent()).toEqual([]);
    fireEvent.click(button('← 返回对话'));
    expect(useWorkspaceStore.getState().activePanel).toBe('chat');
  });

  // The book without its own chapter-3 text, so each row decides what chapter 3 holds.
  const withoutChapter3 = BOOK.filter((f) => f.rel !== '正文/第3章 归航.md');
  it.each([
    ['正文/第3章 风起.md', [], 3],
    ['总纲.md', [], null],
    ['主题.md', [], null],
    ['人物/主角.md', [], null],
    ['正文/序章.md', [], null],
    // A draft in the chapter's folder has a number but is no chapter text.
    ['正文/第3章/草稿.md', ['正文/第3章 风起.md'], null],
    // Two texts of one chapter: the editor, which goes by number, could show either.
    ['正文/第3章 风起.md', ['正文/第3章 另稿.md'], null],
  ])('%s (beside %j) opens chapter %s', async (rel, others, chapter) => {
    host.route('GET', '/api/workspaces/w1/manuscript/3', json(200, { exists: true, status: 'draft', markdown: '风起正文' }));
    const files = [...withoutChapter3.filter((f) => f.rel !== rel), ...others.map((o) => ({ rel: o, markdown: o })), { rel, markdown: `内容 ${rel}` }];
    render(<ArtifactsPanel {...props({ files, activeRel: rel })} />);
    if (chapter) {
      expect(await screen.findByText('初稿待修')).toBeInTheDocument();
      expect(screen.getByText('风起正文')).toBeInTheDocument();
      expect(panel().querySelector('.script-markdown')).toBeNull();
    } else {
      expect(panel().querySelector('.outline-markdown.script-markdown')).toHaveTextContent(`内容 ${rel}`);
      expect(sent()).toEqual([]);
    }
  });

  it.each([
    ['both sides', BOOK, '章纲缺第 2 章；正文缺第 2 章——删除重做留下的空档，生成时会按缺号补写'],
    ['outlines only', BOOK.filter((f) => f.rel !== '正文/第3章 归航.md'), '章纲缺第 2 章——删除重做留下的空档，生成时会按缺号补写'],
    ['texts only', [...BOOK, { rel: '章纲/第2章.md', markdown: '' }], '正文缺第 2 章——删除重做留下的空档，生成时会按缺号补写'],
    ['none', BOOK.filter((f) => !f.rel.startsWith('正文/第3') && !f.rel.startsWith('章纲/第3') && !f.rel.startsWith('章纲/第4')), null],
  ])('the gap hint with %s', (_name, files, hint) => {
    render(<ArtifactsPanel {...props({ files })} />);
    const shown = panel().querySelector('.outline-gap-hint');
    if (hint) expect(shown).toHaveTextContent(hint);
    else expect(shown).toBeNull();
    if (!hint) return;
    fireEvent.click(button('批量删除'));
    expect(panel().querySelector('.outline-gap-hint')).toBeNull();
  });

  it('gapHint joins several numbers', () => {
    expect(gapHint({ outline: [3, 4], text: [7] })).toBe('章纲缺第 3、4 章；正文缺第 7 章——删除重做留下的空档，生成时会按缺号补写');
  });

  it('hands the stage bar every path and jumpToStage', () => {
    const jumpToStage = vi.fn(async () => undefined);
    useStageSessionStore.setState({ jumpToStage });
    render(<ArtifactsPanel {...props()} />);
    expect(button('stage bar').dataset.rels).toBe(BOOK.map((f) => f.rel).join(','));
    fireEvent.click(button('stage bar'));
    expect(jumpToStage).toHaveBeenCalledWith('outline');
  });

  // Entries of the service's listing that name no path cannot be shown, opened or deleted; the rest of the book is.
  it.each<[string, unknown]>([
    ['an empty entry', null],
    ['an entry without a path', { markdown: '# 无名' }],
    ['a path that is not a text', { rel: 7, markdown: '' }],
    ['a bare text', '总纲.md'],
  ])('%s in the listing is left out of the tabs and the tools', (_case, odd) => {
    const files = [BOOK[0], odd, ...BOOK.slice(1)] as OutlineFile[];
    render(<ArtifactsPanel {...props({ files, activeRel: '章纲/第4章.md' })} />);
    expect(tabs('产物文件').map((t) => t.textContent)).toEqual([
      '主题', '总纲', '文风', '卷纲/第1卷', '卷纲/第2卷', '章纲/第1章', '章纲/第3章', '章纲/第4章', '正文/第1章 雾起', '正文/第3章 归航', '其他',
    ]);
    expect(tab('章纲/第4章')).toHaveAttribute('aria-selected', 'true');
    expect(button('stage bar').dataset.rels).toBe(BOOK.map((f) => f.rel).join(','));
    expect(panel().querySelector('.outline-gap-hint')).toHaveTextContent('章纲缺第 2 章；正文缺第 2 章');
    expect(button('删除重做')).toBeEnabled();
  });

  // The text of a listed file did not come: the panel stays, and the rules read a volume as one without its range.
  it.each([
    ['卷纲/第2卷.md', '无法解析该卷的「本卷章号范围」，且章纲目录非空；要求章纲全空才可删除该卷'],
    ['总纲.md', '已有下游产物（卷纲、章纲、正文），总纲不是最下游，先处理下游才能删除重做'],
  ])('%s listed without its text is shown with its tab and judged by the rules', (rel, reason) => {
    const files = BOOK.map((f) => (f.rel === rel ? ({ rel } as OutlineFile) : f));
    render(<ArtifactsPanel {...props({ files, activeRel: rel })} />);
    expect(tab(rel.replace('.md', ''))).toHaveAttribute('aria-selected', 'true');
    expect(button('删除重做')).toHaveAttribute('title', reason);
    expect(button('删除重做')).toBeDisabled();
  });

  it('an identical refresh does not render the viewer again; a changed text does', () => {
    const view = render(<ArtifactsPanel {...props()} />);
    expect(rendered).toEqual(['# 总纲']);
    view.rerender(<ArtifactsPanel {...props({ files: BOOK.map((f) => ({ ...f })) })} />);
    expect(rendered).toEqual(['# 总纲']);
    view.rerender(<ArtifactsPanel {...props({ files: BOOK.map((f) => (f.rel === '总纲.md' ? { ...f, markdown: '# 新总纲' } : f)) })} />);
    expect(rendered).toEqual(['# 总纲', '# 新总纲']);
  });
});

describe('annotations in the panel', () => {
  const note = (id: string, status: string) => ({
    id, artifact_rel: '总纲.md', label: 'abstract', quote: '总纲', context_before: '', context_after: '', status,
  });

  it('five mode shows 标注 n 条 with the pending count and annotates only annotatable files', async () => {
    host.route('GET', '/api/workspaces/w1/annotations', json(200, { annotations: [note('a', 'pending'), note('b', 'pending'), note('c', 'resolved')] }));
    const view = render(<ArtifactsPanel {...props()} />);
    const entry = await screen.findByRole('button', { name: '标注 3 条（待处理 2）' });
    expect(entry).toHaveClass('panel-ann-entry', 'has-pending');
    expect(heading()).toContain('标注 3 条（待处理 2）');
    expect(panel().querySelector('.ann-host')).toHaveClass('ann-enabled');
    view.rerender(<ArtifactsPanel {...props({ activeRel: '主题.md' })} />);
    expect(panel().querySelector('.ann-host')).not.toHaveClass('ann-enabled');
    fireEvent.click(entry);
    expect(screen.getByRole('dialog', { name: '标注清单' })).toBeInTheDocument();
  });

  it('every 重新框选 switches an open text area back to reading, also for the same annotation', async () => {
    const rel = '正文/第3章 归航.md';
    host.route('GET', '/api/workspaces/w1/manuscript/3', json(200, { exists: true, status: 'draft', markdown: '归航正文' }));
    host.route('GET', '/api/workspaces/w1/annotations', json(200, { annotations: [{ ...note('x', 'invalid'), artifact_rel: rel }] }));
    render(<ArtifactsPanel {...props({ activeRel: rel })} />);
    await screen.findByText('初稿待修');
    for (let round = 0; round < 2; round += 1) {
      fireEvent.click(button('编辑'));
      expect(screen.getByRole('textbox', { name: '第 3 章正文编辑' })).toBeInTheDocument();
      fireEvent.click(await screen.findByRole('button', { name: '标注 1 条' }));
      fireEvent.click(within(screen.getByRole('dialog', { name: '标注清单' })).getByRole('button', { name: '重新框选' }));
      await waitFor(() => expect(screen.queryByRole('dialog', { name: '标注清单' })).toBeNull());
      expect(screen.queryByRole('textbox', { name: '第 3 章正文编辑' })).toBeNull();
      expect(screen.getByText('归航正文')).toBeInTheDocument();
    }
  });

  it('a legacy book neither loads nor annotates', async () => {
    render(<ArtifactsPanel {...props({ kind: 'legacy' })} />);
    await settle();
    expect(host.requests.filter((r) => r.path.endsWith('/annotations'))).toEqual([]);
    expect(maybeButton('标注 0 条')).toBeNull();
    expect(panel().querySelector('.ann-host')).not.toHaveClass('ann-enabled');
  });
});

describe('delete-and-redo', () => {
  it.each<[string, Partial<ArtifactsPanelProps>, boolean, 'absent' | [boolean, string]]>([
    ['a file without a kind', { activeRel: '其他.md' }, false, 'absent'],
    ['a legacy book', { kind: 'legacy', activeRel: '章纲/第4章.md' }, false, 'absent'],
    ['a blocked theme', { activeRel: '主题.md' }, false, [false, '主题不是最下游：总纲已存在，先删除重做总纲']],
    ['a blocked volume', { activeRel: '卷纲/第2卷.md' }, false, [false, '该卷范围内仍有章纲（第 4-4 章），先删除重做这些章纲']],
    ['an eligible outline while generating', { activeRel: '章纲/第4章.md' }, true, [false, '生成中不可删除，等本轮结束再操作']],
    ['a blocked outline while generating keeps its reason', { activeRel: '章纲/第1章.md' }, true, [false, '第 1 章正文仍在，先删除重做该章正文']],
    ['a character card', { activeRel: '人物/林秋.md' }, false, [true, '删除人物卡并移入回收站，随后通过对话重做（二次确认）']],
    ['an eligible outline', { activeRel: '章纲/第4章.md' }, false, [true, '删除该定稿产物并回到对应段重做（二次确认）']],
  ])('%s', (_name, over, generating, expected) => {
    host.route('GET', '/api/workspaces/w1/manuscript/1', json(200, { exists: true, status: 'draft', markdown: '' }));
    useChatStore.setState({ loading: generating });
    render(<ArtifactsPanel {...props(over)} />);
    const redo = maybeButton('删除重做');
    if (expected === 'absent') return void expect(redo).toBeNull();
    expect(redo).toHaveProperty('disabled', !expected[0]);
    expect(redo).toHaveAttribute('title', expected[1]);
    // The class marks a file the rules hold, not one held only by a running generation.
    expect(redo?.classList.contains('disabled')).toBe(!expected[0] && expected[1] !== '生成中不可删除，等本轮结束再操作');
  });

  it.each([
    ['a card is named without its folder', '人物/林秋.md', { deleted: '人物/林秋.md', stage_label: '人物' }, '已删除「林秋」，请从侧栏「重做人物卡」进入对话。'],
    ['题材 reads as 主题', '主题.md', { deleted: '主题.md', stage_label: '题材' }, '已删除「主题」，回到主题重做'],
  ])('%s', async (_name, rel, answer, message) => {
    host.route('POST', '/api/workspaces/w1/artifact/delete', json(200, answer));
    render(<ArtifactsPanel {...props({ activeRel: rel, files: BOOK.filter((f) => f.rel !== '总纲.md') })} />);
    fireEvent.click(button('删除重做'));
    const confirm = screen.getByRole('dialog');
    fireEvent.click(within(confirm).getByRole('button', { name: '删除重做' }));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith(message));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(refresh).toHaveBeenCalledWith('w1', true);
    expect(sent()[0].body).toEqual({ rel });
  });

  // The service deleted the file: the path asked for stands in for a missing one, and the book is read again.
  it.each<[string, string, unknown, string]>([
    ['no deleted path', '章纲/第4章.md', { stage_label: '章纲' }, '已删除「章纲/第4章」，回到章纲重做'],
    ['a deleted path that is not a text', '章纲/第4章.md', { deleted: ['章纲/第4章.md'], stage_label: '章纲' }, '已删除「章纲/第4章」，回到章纲重做'],
    ['no deleted path for a card', '人物/林秋.md', { deleted: null, stage_label: '人物' }, '已删除「林秋」，请从侧栏「重做人物卡」进入对话。'],
    ['no stage label', '章纲/第4章.md', { deleted: '章纲/第4章.md' }, '已删除「章纲/第4章」，回到对应段重做'],
    ['no answer at all', '章纲/第4章.md', null, '已删除「章纲/第4章」，回到对应段重做'],
  ])('a deletion answered with %s says so with the path asked for, closes and reads the book again', async (_name, rel, answer, message) => {
    host.route('POST', '/api/workspaces/w1/artifact/delete', json(200, answer));
    render(<ArtifactsPanel {...props({ activeRel: rel })} />);
    fireEvent.click(button('删除重做'));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: '删除重做' }));
    await waitFor(() => expect(refresh).toHaveBeenCalledWith('w1', true));
    expect(toast.success.mock.calls).toEqual([[message]]);
    expect(toast.error).not.toHaveBeenCalled();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(button('删除重做')).toBeEnabled();
  });

  it.each([
    ['人物/主角.md', '删除重做「人物/主角」？', '人物卡将移入回收站，卡片标注一并清除。写作进度和已有纲文保留，可从侧栏「重做人物卡」进入对话。主角卡补齐前，依赖主角卡的生成暂停。'],
    ['人物/林秋.md', '删除重做「人物/林秋」？', '人物卡将移入回收站，卡片标注一并清除。写作进度和已有纲文保留，可从侧栏「重做人物卡」进入对话。'],
    ['章纲/第4章.md', '删除重做「章纲/第4章」？', '该定稿产物会被删除并移入回收站（可在「回收站」恢复），流水线回到对应段从头重做；该产物上的标注一并清除。下游产物不会被连带删除。'],
  ])('the confirmation of %s', (rel, title, description) => {
    render(<ArtifactsPanel {...props({ activeRel: rel })} />);
    fireEvent.click(button('删除重做'));
    const confirm = screen.getByRole('dialog', { name: title });
    expect(confirm).toHaveTextContent(description);
    fireEvent.click(within(confirm).getByRole('button', { name: '取消' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each<[string, FakeAnswer | 'host', string]>([
    ['a refusal shows the service detail', json(409, { detail: '第 4 章正文仍在，先删除重做该章正文' }), '第 4 章正文仍在，先删除重做该章正文'],
    ['a failed host command shows the fallback', 'host', '删除失败，请重试'],
  ])('%s and leaves the confirmation open and enabled', async (_name, answer, message) => {
    render(<ArtifactsPanel {...props({ activeRel: '章纲/第4章.md' })} />);
    await settle();
    if (answer === 'host') host.failNext('http_request', 'boom');
    else host.route('POST', '/api/workspaces/w1/artifact/delete', answer);
    fireEvent.click(button('删除重做'));
    const confirm = screen.getByRole('dialog');
    fireEvent.click(within(confirm).getByRole('button', { name: '删除重做' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith(message));
    expect(within(confirm).getByRole('button', { name: '删除重做' })).toBeEnabled();
    expect(within(confirm).getByRole('button', { name: '取消' })).toBeEnabled();
    expect(refresh).not.toHaveBeenCalled();
  });

  it('deletes the path its confirmation opened for, even when the shown file changes meanwhile', async () => {
    host.route('POST', '/api/workspaces/w1/artifact/delete', json(200, { deleted: '章纲/第4章.md', stage_label: '章纲' }));
    const view = render(<ArtifactsPanel {...props({ activeRel: '章纲/第4章.md' })} />);
    fireEvent.click(button('删除重做'));
    view.rerender(<ArtifactsPanel {...props({ activeRel: '文风.md' })} />);
    const confirm = screen.getByRole('dialog', { name: '删除重做「章纲/第4章」？' });
    fireEvent.click(within(confirm).getByRole('button', { name: '删除重做' }));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith('已删除「章纲/第4章」，回到章纲重做'));
    expect(sent()[0].body).toEqual({ rel: '章纲/第4章.md' });
  });
});

// The refusal names a book of the account that ended: the next account's pages say nothing of it.
describe('a deletion refused after its account ended', () => {
  const refusedAfterTheEnd = (path: string) =>
    host.route('POST', path, () => {
      announceAccountEnded();
      return json(404, { detail: 'Not Found: w1' });
    });

  it.each([
    ['删除重做', '/api/workspaces/w1/artifact/delete', () => {
      render(<ArtifactsPanel {...props({ activeRel: '章纲/第4章.md' })} />);
      fireEvent.click(button('删除重做'));
      fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: '删除重做' }));
    }],
    ['批量删除', '/api/workspaces/w1/artifact/delete-batch', () => {
      render(<ArtifactsPanel {...props()} />);
      fireEvent.click(button('批量删除'));
      fireEvent.click(tab('章纲/第4章'));
      fireEvent.click(button('删除所选'));
      fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: '删除所选' }));
    }],
  ])('%s says nothing', async (_name, path, press) => {
    refusedAfterTheEnd(path);
    press();
    await settle();
    expect(sent().map((r) => r.path)).toEqual([path]);
    expect(toast.error).not.toHaveBeenCalled();
  });
});

describe('batch deletion', () => {
  const enterBatch = () => {
    render(<ArtifactsPanel {...props()} />);
    fireEvent.click(button('批量删除'));
  };

  it('picks one kind: other kinds and files without a kind lock, and unpicking frees them', () => {
    enterBatch();
    expect(heading()).toEqual(['← 返回对话']);
    expect(screen.getByText('已选 0 项')).toHaveClass('batch-bar-count');
    expect(button('删除所选')).toBeDisabled();
    fireEvent.click(tab('其他'));
    expect(screen.getByText('已选 0 项')).toBeInTheDocument();
    fireEvent.click(tab('章纲/第1章'));
    fireEvent.click(tab('章纲/第4章'));
    expect(screen.getByText('已选 2 项（章纲）')).toBeInTheDocument();
    expect(tab('✓ 章纲/第1章')).toHaveClass('picked');
    for (const name of ['主题', '其他', '阿澈']) {
      expect(tab(name)).toBeDisabled();
      expect(tab(name)).toHaveClass('locked');
      expect(tab(name)).toHaveAttribute('title', '只能批量勾选同类产物（先勾的是其他类型）');
    }
    expect(screen.getAllByRole('tab').filter((t) => t.getAttribute('aria-selected') === 'true')).toEqual([]);
    expect(panel().querySelector('.script-markdown')).toHaveTextContent('# 总纲');
    fireEvent.click(tab('✓ 章纲/第1章'));
    fireEvent.click(tab('✓ 章纲/第4章'));
    expect(tab('主题')).toBeEnabled();
    fireEvent.click(button('退出多选'));
    expect(button('批量删除')).toBeInTheDocument();
  });

  it('"删除所选" is disabled while generating', () => {
    enterBatch();
    fireEvent.click(tab('章纲/第4章'));
    act(() => useChatStore.setState({ loading: true }));
    expect(button('删除所选')).toBeDisabled();
  });

  it.each<[string, object | null, string | null, string | null]>([
    ['two refused: the warning alone', { deleted_count: 0, results: [{ status: 'refused', reason: '甲' }, { status: 'refused', reason: '乙' }] }, null, '2 项未删除：甲（等 2 项）'],
    ['all deleted: success alone', { deleted_count: 2, results: [{ status: 'ok' }, { status: 'ok' }] }, '已删除 2 项，进入回收站', null],
    ['one of three refused: both', { deleted_count: 2, results: [{ status: 'ok' }, { status: 'refused', reason: '第 1 章正文仍在，先删除重做该章正文' }, { status: 'ok' }] }, '已删除 2 项，进入回收站', '1 项未删除：第 1 章正文仍在，先删除重做该章正文'],
    // The service did the work: what the answer leaves out is taken from what it does say, or from the paths asked for.
    ['no count: the deleted results are counted', { results: [{ status: 'ok' }, { status: 'refused', reason: '甲' }] }, '已删除 1 项，进入回收站', '1 项未删除：甲'],
    ['results that are not a list: the count alone', { deleted_count: 2, results: { ok: 2 } }, '已删除 2 项，进入回收站', null],
    ['no answer at all: the paths asked for', null, '已删除 2 项，进入回收站', null],
    ['results with entries that are no record: those are left out', { results: [{ status: 'ok' }, null, { status: 'refused', reason: '甲' }, '乙'] }, '已删除 1 项，进入回收站', '1 项未删除：甲'],
    ['a refusal whose reason is not a text: no reason is made up', { deleted_count: 1, results: [{ status: 'ok' }, { status: 'refused', reason: { text: '甲' } }] }, '已删除 1 项，进入回收站', '1 项未删除：'],
  ])('%s', async (_name, answer, success, warning) => {
    host.route('POST', '/api/workspaces/w1/artifact/delete-batch', json(200, answer));
    enterBatch();
    fireEvent.click(tab('章纲/第4章'));
    fireEvent.click(tab('章纲/第1章'));
    fireEvent.click(button('删除所选'));
    const confirm = screen.getByRole('dialog', { name: '批量删除重做所选 2 项？' });
    fireEvent.click(within(confirm).getByRole('button', { name: '删除所选' }));
    await waitFor(() => expect(refresh).toHaveBeenCalledWith('w1', true));
    expect(sent()[0].body).toEqual({ rels: ['章纲/第4章.md', '章纲/第1章.md'] });
    expect(toast.success.mock.calls).toEqual(success ? [[success]] : []);
    expect(toast.warning.mock.calls).toEqual(warning ? [[warning]] : []);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(button('批量删除')).toBeInTheDocument();
  });

  it('a failure keeps batch mode, the picks and the confirmation', async () => {
    host.route('POST', '/api/workspaces/w1/artifact/delete-batch', json(500, { detail: '服务忙' }));
    enterBatch();
    fireEvent.click(tab('章纲/第4章'));
    fireEvent.click(button('删除所选'));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: '删除所选' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('服务忙'));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    expect(screen.getByText('已选 1 项（章纲）')).toBeInTheDocument();
  });

  it('a change of book leaves batch mode, drops the picks and closes both confirmations', async () => {
    const view = render(<ArtifactsPanel {...props()} />);
    fireEvent.click(button('批量删除'));
    fireEvent.click(tab('章纲/第4章'));
    fireEvent.click(button('删除所选'));
    view.rerender(<ArtifactsPanel {...props({ workspaceId: 'w2' })} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(panel().querySelector('.batch-bar')).toBeNull();
    fireEvent.click(button('批量删除'));
    expect(screen.getByText('已选 0 项')).toBeInTheDocument();
    expect(screen.queryByRole('tab', { name: '✓ 章纲/第4章' })).toBeNull();

    view.rerender(<ArtifactsPanel {...props({ activeRel: '章纲/第4章.md' })} />);
    fireEvent.click(button('删除重做'));
    view.rerender(<ArtifactsPanel {...props({ activeRel: '章纲/第4章.md', workspaceId: 'w2' })} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    await settle();
    expect(sent()).toEqual([]);
  });
});
