import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { announceAccountEnded } from '../core/accountEvents';
import { MarkdownView } from '../core/markdown';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { deferred } from '../core/testing/serviceHost';
import { flattenRenderedText, rangeForTextSpan } from './anchorDom';
import type { Annotation } from './annotations';
import { annotationApi as api } from './testing/annotationApi';

const toast = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast, Toaster: () => null }));
vi.mock('../core/api', async (original) => ({
  ...(await original<object>()),
  ...(await import('./testing/annotationApi')).annotationApi,
}));

import { AnnotationHost, type AnnotationHostProps } from './AnnotationHost';
import { useAnnotationStore } from './useAnnotationStore';

const TEXT = '# 总纲\n\n沈潮坐最后一班渡轮回岛，码头上没有一个人认得他。\n\n灯塔重新亮起，雾退出港口。';
const REL = '总纲.md';

const note = (id: string, quote: string, extra: Partial<Annotation> = {}): Annotation => ({
  id,
  artifact_rel: REL,
  label: 'abstract',
  quote,
  context_before: '',
  context_after: '',
  status: 'pending',
  created_at: '2026-03-01T09:00:00Z',
  ...extra,
});

function mount(props: Partial<AnnotationHostProps> = {}) {
  const all: AnnotationHostProps = { rel: REL, enabled: true, markdown: TEXT, children: null, ...props };
  const view = render(
    <AnnotationHost {...all}>
      <MarkdownView>{all.markdown}</MarkdownView>
    </AnnotationHost>,
  );
  const content = () => view.container.querySelector('.ann-content')!;
  return {
    ...view,
    content,
    update: (next: Partial<AnnotationHostProps>) => {
      Object.assign(all, next);
      view.rerender(
        <AnnotationHost {...all}>
          <MarkdownView>{all.markdown}</MarkdownView>
        </AnnotationHost>,
      );
    },
  };
}

/** Selects text inside the artifact (its n-th occurrence) and releases the mouse there. */
function selectAndRelease(content: Element, text: string, n = 0) {
  const flat = flattenRenderedText(content);
  let at = -1;
  for (let i = 0; i <= n; i++) at = flat.text.indexOf(text, at + 1);
  const selection = document.getSelection()!;
  selection.removeAllRanges();
  selection.addRange(rangeForTextSpan(flat, at, at + text.length)!);
  fireEvent.mouseUp(content.querySelector('p')!);
}

const bar = () => screen.queryByRole('toolbar', { name: '标注标签' });
const selectionText = () => document.getSelection()?.toString() ?? '';
const interacting = () => useAnnotationStore.getState().interacting;

beforeEach(() => {
  Object.values(api).forEach((fn) => fn.mockReset());
  Object.values(toast).forEach((fn) => fn.mockReset());
  useAnnotationStore.setState({ workspaceId: 'w1', annotations: [] });
  useWorkspaceStore.setState({ activeWorkspaceId: 'w1' });
});
afterEach(() => {
  document.getSelection()?.removeAllRanges();
  Reflect.deleteProperty(document, 'caretRangeFromPoint');
});

describe('selecting', () => {
  it('five Chinese characters give the short-selection toast and keep the selection; six open the bar', async () => {
    const { content } = mount();
    selectAndRelease(content(), '码头上没有');
    await waitFor(() => expect(toast.info).toHaveBeenCalledWith('划选太短（至少 6 个字），多带几个字便于定位'));
    expect(bar()).toBeNull();
    expect(selectionText()).toBe('码头上没有');
    selectAndRelease(content(), '码头上没有一');
    expect(await screen.findByRole('toolbar', { name: '标注标签' })).toBeInTheDocument();
    expect([...bar()!.querySelectorAll('.ann-label-btn')].map((b) => [b.textContent, b.getAttribute('title')])).toEqual([
      ['抽象设定', '点击直接挂上'],
      ['前后矛盾', '点击直接挂上'],
      ['自定义', '写一句意见挂标注'],
    ]);
  });

  it('抽象设定 creates at once without a note key, says so and closes everything', async () => {
    api.createAnnotation.mockResolvedValueOnce(note('n1', '码头上没有一个人'));
    const { content } = mount();
    selectAndRelease(content(), '码头上没有一个人');
    fireEvent.click(await screen.findByRole('button', { name: '抽象设定' }));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith('标注已挂上（待处理）'));
    const body = api.createAnnotation.mock.calls[0][1];
    expect(body).toEqual({
      artifact_rel: REL,
      label: 'abstract',
      quote: '码头上没有一个人',
      context_before: '总纲\n\n沈潮坐最后一班渡轮回岛，',
      context_after: '认得他。\n\n灯塔重新亮起，雾退出港口。',
    });
    expect(bar()).toBeNull();
    expect(selectionText()).toBe('');
    expect(useAnnotationStore.getState().annotations.map((a) => a.id)).toEqual(['n1']);
  });

  it('a failed create keeps the bar for another try', async () => {
    api.createAnnotation.mockRejectedValueOnce(new Error('引用的原文不能为空')).mockRejectedValueOnce('连接失败: refused');
    const { content } = mount();
    selectAndRelease(content(), '码头上没有一个人');
    fireEvent.click(await screen.findByRole('button', { name: '前后矛盾' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('引用的原文不能为空'));
    fireEvent.click(screen.getByRole('button', { name: '前后矛盾' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('标注失败，请重试'));
    expect(bar()).toBeInTheDocument();
  });

  it('a second click while the create is on its way sends nothing more', async () => {
    const made = deferred<Annotation>();
    api.createAnnotation.mockReturnValueOnce(made.promise);
    const { content } = mount();
    selectAndRelease(content(), '码头上没有一个人');
    fireEvent.click(await screen.findByRole('button', { name: '抽象设定' }));
    fireEvent.click(screen.getByRole('button', { name: '抽象设定' }));
    fireEvent.click(screen.getByRole('button', { name: '前后矛盾' }));
    await act(async () => made.resolve(note('n1', '码头上没有一个人')));
    expect(api.createAnnotation).toHaveBeenCalledTimes(1);
    expect(useAnnotationStore.getState().annotations.map((a) => a.id)).toEqual(['n1']);
  });

  it('a create finishing after a second selection leaves the note being written for it open', async () => {
    const made = deferred<Annotation>();
    api.createAnnotation.mockReturnValueOnce(made.promise);
    const { content } = mount();
    selectAndRelease(content(), '码头上没有一个人');
    fireEvent.click(await screen.findByRole('button', { name: '抽象设定' }));
    selectAndRelease(content(), '灯塔重新亮起，雾退出');
    await act(() => new Promise((r) => setTimeout(r, 30)));
    fireEvent.click(screen.getByRole('button', { name: '自定义' }));
    fireEvent.change(screen.getByPlaceholderText('意见（必填）：哪里不对、怎么改'), { target: { value: '退雾要有代价' } });
    await act(async () => made.resolve(note('n1', '码头上没有一个人')));
    expect(toast.success).toHaveBeenCalledWith('标注已挂上（待处理）');
    const card = screen.getByRole('dialog', { name: '自定义标注意见' });
    expect(card.querySelector('.ann-note-quote')!.textContent).toBe('灯塔重新亮起，雾退出');
    expect(screen.getByPlaceholderText('意见（必填）：哪里不对、怎么改')).toHaveValue('退雾要有代价');
    expect(interacting()).toBe(true);
  });

  it('with no active book choosing a label does nothing', async () => {
    useWorkspaceStore.setState({ activeWorkspaceId: '' });
    const { content } = mount();
    selectAndRelease(content(), '码头上没有一个人');
    fireEvent.click(await screen.findByRole('button', { name: '抽象设定' }));
    await act(async () => {});
    expect(api.createAnnotation).not.toHaveBeenCalled();
    expect(bar()).toBeInTheDocument();
  });

  it('a selection reaching outside the artifact shows nothing', async () => {
    const { content } = mount();
    const outside = document.createElement('p');
    outside.textContent = '产物之外的文字';
    document.body.prepend(outside);
    const selection = document.getSelection()!;
    const range = document.createRange();
    range.setStart(outside.firstChild!, 2);
    range.setEnd(content().querySelector('p')!.firstChild!, 3);
    selection.removeAllRanges();
    selection.addRange(range);
    fireEvent.mouseUp(content().querySelector('p')!);
    await new Promise((r) => setTimeout(r, 30));
    expect(bar()).toBeNull();
    expect(toast.info).not.toHaveBeenCalled();
    outside.remove();
  });
});

describe('the note card', () => {
  async function openCard() {
    const view = mount();
    selectAndRelease(view.content(), '灯塔重新亮起，雾退出');
    fireEvent.click(await screen.findByRole('button', { name: '自定义' }));
    const card = screen.getByRole('dialog', { name: '自定义标注意见' });
    return { ...view, card, input: screen.getByPlaceholderText('意见（必填）：哪里不对、怎么改') };
  }

  it('takes over from the bar, focused, and Ctrl+Enter sends the note trimmed', async () => {
    api.createAnnotation.mockResolvedValueOnce(note('n1', '灯塔重新亮起，雾退出', { label: 'custom' }));
    const { card, input } = await openCard();
    expect(bar()).toBeNull();
    expect(card.style.top).not.toBe('');
    expect(card.querySelector('.ann-note-quote')!.textContent).toBe('灯塔重新亮起，雾退出');
    expect(input).toHaveFocus();
    fireEvent.change(input, { target: { value: '  退雾要有代价\n  ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(api.createAnnotation).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: 'Enter', ctrlKey: true });
    await waitFor(() => expect(api.createAnnotation).toHaveBeenCalledTimes(1));
    expect(api.createAnnotation.mock.calls[0][1]).toMatchObject({ label: 'custom', note: '退雾要有代价' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('a blank note sends nothing and keeps the card', async () => {
    const { input } = await openCard();
    fireEvent.change(input, { target: { value: ' \n\u3000' } });
    fireEvent.click(screen.getByRole('button', { name: '挂上标注' }));
    expect(toast.info).toHaveBeenCalledWith('自定义标注要写一句意见');
    expect(api.createAnnotation).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog', { name: '自定义标注意见' })).toBeInTheDocument();
  });

  it('Escape closes the card and clears the selection', async () => {
    const { input } = await openCard();
    expect(interacting()).toBe(true);
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(selectionText()).toBe('');
    expect(interacting()).toBe(false);
  });
});

describe('re-anchoring', () => {
  const invalid = note('old', '雾从山顶上滚下来', { status: 'invalid' });

  it('a new selection re-anchors the target; success clears the selection and ends the target', async () => {
    useAnnotationStore.setState({ annotations: [invalid] });
    api.updateAnnotation.mockResolvedValueOnce({ ...invalid, quote: '灯塔重新亮起，雾', status: 'pending' });
    const done = vi.fn();
    const { content } = mount({ reanchorTarget: 'old', onReanchorDone: done });
    selectAndRelease(content(), '灯塔重新亮起，雾');
    await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(api.updateAnnotation).toHaveBeenCalledWith('w1', 'old', {
      reanchor: { quote: '灯塔重新亮起，雾', context_before: expect.any(String), context_after: '退出港口。' },
    });
    expect(toast.success).toHaveBeenCalledWith('已重新框选，标注回到待处理');
    expect(bar()).toBeNull();
    expect(selectionText()).toBe('');
  });

  it('a short selection or a failure keeps the target', async () => {
    useAnnotationStore.setState({ annotations: [invalid] });
    api.updateAnnotation.mockRejectedValueOnce(new Error('标注不存在'));
    const done = vi.fn();
    const { content } = mount({ reanchorTarget: 'old', onReanchorDone: done });
    selectAndRelease(content(), '灯塔重新');
    await waitFor(() => expect(toast.info).toHaveBeenCalled());
    expect(api.updateAnnotation).not.toHaveBeenCalled();
    selectAndRelease(content(), '灯塔重新亮起，雾');
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('标注不存在'));
    api.updateAnnotation.mockResolvedValueOnce({ ...invalid, status: 'pending' });
    selectAndRelease(content(), '灯塔重新亮起，雾');
    await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(api.updateAnnotation).toHaveBeenCalledTimes(2);
  });

  it('a selection while a re-anchor is on its way sends nothing more, and its finish leaves a newer target alone', async () => {
    const other = note('other', '沈潮坐最后一班', { status: 'invalid' });
    useAnnotationStore.setState({ annotations: [invalid, other] });
    const answer = deferred<Annotation>();
    api.updateAnnotation.mockReturnValueOnce(answer.promise);
    const done = vi.fn();
    const { content, update } = mount({ reanchorTarget: 'old', onReanchorDone: done });
    selectAndRelease(content(), '灯塔重新亮起，雾');
    await waitFor(() => expect(api.updateAnnotation).toHaveBeenCalledTimes(1));
    selectAndRelease(content(), '码头上没有一个人');
    await new Promise((r) => setTimeout(r, 30));
    expect(api.updateAnnotation).toHaveBeenCalledTimes(1);

    update({ reanchorTarget: 'other' });
    await act(async () => answer.resolve({ ...invalid, quote: '灯塔重新亮起，雾', status: 'pending' }));
    expect(toast.success).toHaveBeenCalledWith('已重新框选，标注回到待处理');
    expect(done).not.toHaveBeenCalled();
    expect(selectionText()).toBe('码头上没有一个人');
  });

  it("another file's host ignores the target and offers the bar", async () => {
    useAnnotationStore.setState({ annotations: [{ ...invalid, artifact_rel: '卷纲/第1卷.md' }] });
    const { content } = mount({ reanchorTarget: 'old', onReanchorDone: vi.fn() });
    selectAndRelease(content(), '灯塔重新亮起，雾');
    expect(await screen.findByRole('toolbar', { name: '标注标签' })).toBeInTheDocument();
    expect(api.updateAnnotation).not.toHaveBeenCalled();
  });
});

describe('the detail card', () => {
  /** Makes the caret under the pointer fall inside `text` of the artifact. */
  function caretAt(content: Element, text: string, offset = 1) {
    const flat = flattenRenderedText(content);
    const range = rangeForTextSpan(flat, flat.text.indexOf(text) + offset, flat.text.indexOf(text) + offset + 1)!;
    const caret = document.createRange();
    caret.setStart(range.startContainer, range.startOffset);
    Object.defineProperty(document, 'caretRangeFromPoint', { configurable: true, value: () => caret });
  }

  it('a click in a painted passage opens the first annotation there; withdrawing deletes it', async () => {
    useAnnotationStore.setState({
      annotations: [
        note('a', '雾退出港口', { note: '太快了', label: 'custom', custom_label: '节奏' }),
        note('b', '重新亮起，雾退出港口'),
        note('c', '码头上没有一个人认得他'),
      ],
    });
    api.deleteAnnotation.mockResolvedValueOnce({ ok: true });
    const { content } = mount();
    caretAt(content(), '雾退出港口');
    fireEvent.mouseUp(content().querySelector('p:last-of-type')!, { clientX: 40, clientY: 30 });
    const card = await screen.findByRole('dialog', { name: '标注详情' });
    expect(card.querySelector('.ann-chip')).toHaveClass('ann-chip-pending');
    expect(card.querySelector('.ann-chip')!.textContent).toBe('待处理');
    expect(card.querySelector('.ann-item-label')!.textContent).toBe('自定义·节奏');
    expect(card.querySelector('.ann-detail-quote')!.textContent).toBe('雾退出港口');
    expect(card.querySelector('.ann-item-note')!.textContent).toBe('意见：太快了');
    expect(interacting()).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '撤回删除' }));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith('已撤回该标注'));
    expect(api.deleteAnnotation).toHaveBeenCalledWith('w1', 'a');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(interacting()).toBe(false);
  });

  // The card's texts are the service's: one it cannot draw leaves the card, its actions and the artifact.
  it.each<[string, Partial<Record<keyof Annotation, unknown>>]>([
    ['note', { note: { text: '太快了' } }],
    ['label', { label: { name: '自定义' } }],
    ['status', { status: { value: 'pending' } }],
  ])('an annotation whose %s cannot be drawn opens a card saying 此标注无法显示。 that can still withdraw it', async (_field, odd) => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    useAnnotationStore.setState({ annotations: [{ ...note('a', '雾退出港口'), ...odd } as Annotation] });
    api.deleteAnnotation.mockResolvedValueOnce({ ok: true });
    const { content } = mount();
    caretAt(content(), '雾退出港口');
    fireEvent.mouseUp(content().querySelector('p:last-of-type')!);
    const card = await screen.findByRole('dialog', { name: '标注详情' });
    expect(within(card).getByRole('alert')).toHaveTextContent('此标注无法显示。');
    expect(content()).toHaveTextContent('灯塔重新亮起，雾退出港口。');
    fireEvent.click(within(card).getByRole('button', { name: '撤回删除' }));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith('已撤回该标注'));
    expect(api.deleteAnnotation).toHaveBeenCalledWith('w1', 'a');
    expect(screen.queryByRole('dialog')).toBeNull();
    quiet.mockRestore();
  });

  it('closes when its annotation leaves the list; a click on plain text opens nothing', async () => {
    useAnnotationStore.setState({ annotations: [note('a', '雾退出港口')] });
    const { content } = mount();
    caretAt(content(), '沈潮坐最后');
    fireEvent.mouseUp(content().querySelector('p')!);
    await act(async () => {});
    expect(screen.queryByRole('dialog')).toBeNull();
    caretAt(content(), '雾退出港口', 0);
    fireEvent.mouseUp(content().querySelector('p:last-of-type')!);
    await screen.findByRole('dialog', { name: '标注详情' });
    act(() => useAnnotationStore.setState({ annotations: [] }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(interacting()).toBe(false);
  });

  it('a second click on 撤回删除 while the withdrawal runs sends nothing more', async () => {
    useAnnotationStore.setState({ annotations: [note('a', '雾退出港口')] });
    const removed = deferred<unknown>();
    api.deleteAnnotation.mockReturnValueOnce(removed.promise);
    const { content } = mount();
    caretAt(content(), '雾退出港口');
    fireEvent.mouseUp(content().querySelector('p:last-of-type')!);
    fireEvent.click(await screen.findByRole('button', { name: '撤回删除' }));
    fireEvent.click(screen.getByRole('button', { name: '撤回删除' }));
    await act(async () => removed.resolve({ ok: true }));
    expect(api.deleteAnnotation).toHaveBeenCalledTimes(1);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it('a failed withdrawal keeps the card', async () => {
    useAnnotationStore.setState({ annotations: [note('a', '雾退出港口')] });
    api.deleteAnnotation.mockRejectedValueOnce('host down');
    const { content } = mount();
    caretAt(content(), '雾退出港口');
    fireEvent.mouseUp(content().querySelector('p:last-of-type')!);
    fireEvent.click(await screen.findByRole('button', { name: '撤回删除' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('删除失败'));
    expect(screen.getByRole('dialog', { name: '标注详情' })).toBeInTheDocument();
  });
});

// The refusal names a book of the account that ended: the next account's pages say nothing of it.
describe('a change refused after its account ended', () => {
  const refusedAfterTheEnd = async () => {
    announceAccountEnded();
    throw new Error('Not Found: w1');
  };

  it.each([
    ['a new annotation', () => api.createAnnotation, () => {
      const { content } = mount();
      selectAndRelease(content(), '码头上没有一个人');
      return screen.findByRole('button', { name: '抽象设定' });
    }],
    ['a re-anchor', () => api.updateAnnotation, async () => {
      useAnnotationStore.setState({ annotations: [note('old', '雾从山顶上滚下来', { status: 'invalid' })] });
      const { content } = mount({ reanchorTarget: 'old' });
      selectAndRelease(content(), '灯塔重新亮起，雾');
      return null;
    }],
    ['a withdrawal', () => api.deleteAnnotation, async () => {
      useAnnotationStore.setState({ annotations: [note('a', '雾退出港口')] });
      const { content } = mount();
      const flat = flattenRenderedText(content());
      const at = flat.text.indexOf('雾退出港口') + 1;
      const range = rangeForTextSpan(flat, at, at + 1)!;
      const caret = document.createRange();
      caret.setStart(range.startContainer, range.startOffset);
      Object.defineProperty(document, 'caretRangeFromPoint', { configurable: true, value: () => caret });
      fireEvent.mouseUp(content().querySelector('p:last-of-type')!);
      return screen.findByRole('button', { name: '撤回删除' });
    }],
  ])('%s says nothing', async (_name, call, reach) => {
    call().mockImplementationOnce(refusedAfterTheEnd);
    const press = await reach();
    if (press) fireEvent.click(press);
    await waitFor(() => expect(call()).toHaveBeenCalledTimes(1));
    await act(async () => {});
    expect(toast.error).not.toHaveBeenCalled();
  });
});

describe('interacting and the host lifecycle', () => {
  it('is raised exactly while a bar shows, lowered at unmount, and one host leaves another claim alone', async () => {
    const other = Symbol('another host');
    const { content, unmount } = mount();
    expect(interacting()).toBe(false);
    selectAndRelease(content(), '码头上没有一个人');
    await screen.findByRole('toolbar');
    expect(interacting()).toBe(true);
    useAnnotationStore.getState().setInteracting(true, other);
    unmount();
    expect(interacting()).toBe(true);
    useAnnotationStore.getState().setInteracting(false, other);
    expect(interacting()).toBe(false);
  });

  it('a change of file closes the bar and drops the selection', async () => {
    const { content, update } = mount();
    selectAndRelease(content(), '码头上没有一个人');
    await screen.findByRole('toolbar');
    update({ rel: '卷纲/第1卷.md' });
    expect(bar()).toBeNull();
    expect(selectionText()).toBe('');
    expect(interacting()).toBe(false);
  });

  it("the bar's own texts never enter an anchor", async () => {
    api.createAnnotation.mockResolvedValue(note('n', 'x'));
    const { content } = mount();
    selectAndRelease(content(), '码头上没有一个人');
    await screen.findByRole('toolbar');
    selectAndRelease(content(), '灯塔重新亮起，雾退出港口。');
    // Inside act, so the second capture is drawn before the click even when both timers fire in one turn.
    await act(() => new Promise((r) => setTimeout(r, 30)));
    fireEvent.click(screen.getByRole('button', { name: '抽象设定' }));
    await waitFor(() => expect(api.createAnnotation).toHaveBeenCalled());
    expect(api.createAnnotation.mock.calls[0][1].context_after).toBe('');
  });

  it('switched off: children only, no bar, no painting', async () => {
    const set = vi.fn();
    vi.stubGlobal('CSS', { highlights: { set, delete: vi.fn() } });
    vi.stubGlobal('Highlight', class {});
    useAnnotationStore.setState({ annotations: [note('a', '雾退出港口')] });
    const { content, container } = mount({ enabled: false });
    expect(container.querySelector('.ann-host')).not.toHaveClass('ann-enabled');
    selectAndRelease(content(), '码头上没有一个人');
    await new Promise((r) => setTimeout(r, 30));
    expect(bar()).toBeNull();
    expect(set).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });

  it('paints the file’s annotations and only those', async () => {
    const highlights = new Map<string, { ranges: Range[] }>();
    vi.stubGlobal('CSS', { highlights });
    vi.stubGlobal(
      'Highlight',
      class {
        ranges: Range[];
        constructor(...ranges: Range[]) {
          this.ranges = ranges;
        }
      },
    );
    useAnnotationStore.setState({
      annotations: [note('a', '雾退出港口'), note('b', '码头上没有', { status: 'resolved' }), note('c', '雾退出港口', { artifact_rel: '卷纲/第1卷.md' })],
    });
    const { unmount } = mount();
    expect(highlights.get('ann-pending')!.ranges.map(String)).toEqual(['雾退出港口']);
    expect(highlights.get('ann-resolved')!.ranges.map(String)).toEqual(['码头上没有']);
    unmount();
    expect(highlights.size).toBe(0);
    vi.unstubAllGlobals();
  });

  it('a late create answer after a change of book still toasts but leaves the new list alone', async () => {
    const made = deferred<Annotation>();
    api.createAnnotation.mockReturnValueOnce(made.promise);
    const { content } = mount();
    selectAndRelease(content(), '码头上没有一个人');
    fireEvent.click(await screen.findByRole('button', { name: '抽象设定' }));
    act(() => useAnnotationStore.setState({ workspaceId: 'w2', annotations: [] }));
    await act(async () => made.resolve(note('n1', '码头上没有一个人')));
    expect(toast.success).toHaveBeenCalledWith('标注已挂上（待处理）');
    expect(useAnnotationStore.getState().annotations).toEqual([]);
  });
});
