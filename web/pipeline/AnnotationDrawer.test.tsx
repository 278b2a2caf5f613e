import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { announceAccountEnded } from '../core/accountEvents';
import { useChatStore } from '../engine/useChatStore';
import type { OutlineFile } from '../core/types';
import { useWorkspaceStore } from '../core/useWorkspaceStore';
import { deferred } from '../core/testing/serviceHost';
import type { GenerationOptions } from '../engine/run';
import { installWorkspaceRecord } from '../engine/testing/workspaceRecord';
import type { Annotation } from './annotations';
import { annotationApi as api } from './testing/annotationApi';

const toast = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast, Toaster: () => null }));
vi.mock('../core/api', async (original) => ({
  ...(await original<object>()),
  ...(await import('./testing/annotationApi')).annotationApi,
}));

import { AnnotationDrawer, type AnnotationDrawerProps } from './AnnotationDrawer';
import { AnnotationEntryButton, HAND_OVER_TEXTS, useAnnotationPanel } from './useAnnotationPanel';
import { useAnnotationStore } from './useAnnotationStore';

const note = (id: string, status: string, created_at?: string, extra: Partial<Annotation> = {}): Annotation => ({
  id,
  artifact_rel: '总纲.md',
  label: 'abstract',
  quote: `引用 ${id}`,
  context_before: '',
  context_after: '',
  status,
  ...(created_at === undefined ? {} : { created_at }),
  ...extra,
});

beforeEach(() => {
  Object.values(api).forEach((fn) => fn.mockReset());
  Object.values(toast).forEach((fn) => fn.mockReset());
  useAnnotationStore.setState({ workspaceId: 'w1', annotations: [] });
});

describe('AnnotationDrawer', () => {
  function drawer(props: Partial<AnnotationDrawerProps> = {}) {
    const all = { open: true, dispatching: false, onClose: vi.fn(), onDispatch: vi.fn(), onReanchor: vi.fn(), ...props };
    render(<AnnotationDrawer {...all} />);
    return all;
  }
  const items = () => [...document.querySelectorAll('.ann-item')];
  const dispatchButton = () => screen.getByRole('button', { name: /把标注交给陪练|发送中/ });

  it('lists oldest first, undated ones first and ties in store order, counting only the pending', () => {
    useAnnotationStore.setState({
      annotations: [
        note('late', 'pending', '2026-03-02T00:00:00Z'),
        note('tie-1', 'resolved', '2026-03-01T00:00:00Z'),
        note('undated', 'invalid'),
        note('tie-2', 'pending', '2026-03-01T00:00:00Z', {
          artifact_rel: '正文/第1章 雾起.md',
          quote: '雾\n\n从  海面'.padEnd(100, '长'),
          note: '写细些',
        }),
      ],
    });
    drawer();
    expect(items().map((item) => item.querySelector('.ann-item-quote')!.textContent!.slice(0, 12))).toEqual([
      '引用 undated',
      '引用 tie-1',
      '雾 从 海面长长长长长长',
      '引用 late',
    ]);
    expect(screen.getByText('2 条待处理')).toHaveClass('ann-drawer-count');
    const [undated, , pending] = items();
    expect(undated).toHaveClass('ann-item', 'ann-item-invalid');
    expect(undated.querySelector('.ann-chip')!.textContent).toBe('已失效');
    expect(pending.querySelector('.ann-item-rel')!.textContent).toBe('正文/第1章 雾起.md');
    expect(pending.querySelector('.ann-item-quote')!.textContent).toHaveLength(80);
    expect(pending.querySelector('.ann-item-note')!.textContent).toBe('意见：写细些');
    expect(items().map((item) => within(item as HTMLElement).queryByRole('button', { name: '重新框选' }) !== null)).toEqual([true, false, false, false]);
    expect(items().every((item) => within(item as HTMLElement).getByRole('button', { name: '删除' }))).toBe(true);
    expect(dispatchButton()).toHaveTextContent('把标注交给陪练（2）');
    expect(dispatchButton()).toHaveAttribute('title', '把全部待处理标注打包交给陪练');
    fireEvent.click(within(undated as HTMLElement).getByRole('button', { name: '重新框选' }));
  });

  // The item's texts are the service's: one the drawer cannot draw leaves its 删除 and the other items.
  it.each<[string, Partial<Record<keyof Annotation, unknown>>]>([
    ['note', { note: { text: '写细些' } }],
    ['label', { label: { name: '抽象设定' } }],
    ['status', { status: { value: 'pending' } }],
    ['path', { artifact_rel: { rel: '总纲.md' } }],
  ])('an annotation whose %s cannot be drawn shows 此标注无法显示。 and can still be deleted', async (_field, odd) => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    useAnnotationStore.setState({ annotations: [note('a', 'pending', '1'), { ...note('b', 'pending', '2'), ...odd } as Annotation] });
    api.deleteAnnotation.mockResolvedValueOnce({ ok: true });
    drawer();
    const [first, second] = items() as HTMLElement[];
    expect(first.querySelector('.ann-item-quote')).toHaveTextContent('引用 a');
    expect(within(second).getByRole('alert')).toHaveTextContent('此标注无法显示。');
    fireEvent.click(within(second).getByRole('button', { name: '删除' }));
    await waitFor(() => expect(items()).toHaveLength(1));
    expect(api.deleteAnnotation).toHaveBeenCalledWith('w1', 'b');
    quiet.mockRestore();
  });

  it('an annotation listed without its quote is listed with an empty one', () => {
    useAnnotationStore.setState({ annotations: [note('a', 'pending', '1'), { ...note('b', 'resolved', '2'), quote: undefined } as unknown as Annotation] });
    drawer();
    expect(items().map((item) => item.querySelector('.ann-item-quote')?.textContent)).toEqual(['引用 a', '']);
    expect(items()[1].querySelector('.ann-chip')).toHaveTextContent('已解决');
  });

  it('with none: the empty text, clear buttons and the hand-over disabled', () => {
    drawer();
    expect(screen.getByText('还没有标注。在产物里划选一段文字，点标签即可挂上。')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '清空已解决' })).toBeDisabled();
    expect(screen.getByRole('button', { name: '清空已失效' })).toBeDisabled();
    expect(dispatchButton()).toHaveTextContent('把标注交给陪练（0）');
    expect(dispatchButton()).toBeDisabled();
    expect(dispatchButton()).toHaveAttribute('title', '没有待处理的标注');
  });

  it('while a hand-over runs the button reads 发送中… and is disabled', () => {
    useAnnotationStore.setState({ annotations: [note('a', 'pending')] });
    drawer({ dispatching: true });
    expect(dispatchButton()).toHaveTextContent('发送中…');
    expect(dispatchButton()).toBeDisabled();
  });

  it('clearing reports the service count; failures show their text or the fallback', async () => {
    useAnnotationStore.setState({ annotations: [note('a', 'resolved'), note('b', 'invalid')] });
    api.clearAnnotations.mockResolvedValueOnce({ deleted: 3 }).mockRejectedValueOnce('host down');
    api.deleteAnnotation.mockRejectedValueOnce(new Error('标注不存在')).mockRejectedValueOnce(7);
    drawer();
    fireEvent.click(screen.getByRole('button', { name: '清空已解决' }));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith('已清空 3 条'));
    expect(api.clearAnnotations).toHaveBeenCalledWith('w1', ['resolved']);
    fireEvent.click(screen.getByRole('button', { name: '清空已失效' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('清空失败'));
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('标注不存在'));
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('删除失败'));
    expect(items()).toHaveLength(1);
  });

  // The service cleared them: the entries taken off the list stand in for a count the answer does not carry.
  it.each([
    ['no count', {}],
    ['a count that is not a number', { deleted: null }],
    ['no answer at all', null],
  ])('a clear answered with %s says how many entries it took off', async (_case, answer) => {
    useAnnotationStore.setState({ annotations: [note('a', 'resolved'), note('b', 'pending'), note('c', 'resolved')] });
    api.clearAnnotations.mockResolvedValueOnce(answer as { deleted: number });
    drawer();
    fireEvent.click(screen.getByRole('button', { name: '清空已解决' }));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith('已清空 2 条'));
    expect(toast.error).not.toHaveBeenCalled();
    expect(items()).toHaveLength(1);
  });

  // The refusal names a book of the account that ended: the next account's pages say nothing of it.
  it.each([
    ['删除', () => api.deleteAnnotation],
    ['清空已解决', () => api.clearAnnotations],
  ])('%s refused after its account ended says nothing', async (name, call) => {
    useAnnotationStore.setState({ annotations: [note('a', 'resolved')] });
    call().mockImplementationOnce(async () => {
      announceAccountEnded();
      throw new Error('Not Found: w1');
    });
    drawer();
    fireEvent.click(screen.getByRole('button', { name }));
    await act(async () => {});
    expect(call()).toHaveBeenCalledTimes(1);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it('a second click on 删除 or a clear button while its call runs sends nothing more', async () => {
    useAnnotationStore.setState({ annotations: [note('a', 'resolved')] });
    const removed = deferred<unknown>();
    const cleared = deferred<{ deleted: number }>();
    api.deleteAnnotation.mockReturnValueOnce(removed.promise);
    api.clearAnnotations.mockReturnValueOnce(cleared.promise);
    drawer();
    fireEvent.click(screen.getByRole('button', { name: '清空已解决' }));
    fireEvent.click(screen.getByRole('button', { name: '清空已解决' }));
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    await act(async () => {
      removed.resolve({ ok: true });
      cleared.resolve({ deleted: 1 });
    });
    expect(api.deleteAnnotation).toHaveBeenCalledTimes(1);
    expect(api.clearAnnotations).toHaveBeenCalledTimes(1);
    expect(toast.success.mock.calls).toEqual([['已清空 1 条']]);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it('the veil and × close it, a click inside does not; closed it renders nothing', () => {
    const props = drawer();
    fireEvent.click(screen.getByRole('dialog', { name: '标注清单' }));
    expect(props.onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('presentation'));
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect(props.onClose).toHaveBeenCalledTimes(2);
  });
});

describe("the panel's annotation parts", () => {
  const FILES: OutlineFile[] = [
    { rel: '总纲.md', markdown: '# 总纲' },
    { rel: '卷纲/第2卷.md', markdown: '# 第二卷' },
  ];

  function Panel({ files, workspaceId = 'w1' }: { files: OutlineFile[]; workspaceId?: string }) {
    const [activeRel, setActiveRel] = useState('总纲.md');
    const panel = useAnnotationPanel({ workspaceId, fiveMode: true, files, activeRel, onSelect: setActiveRel });
    return (
      <>
        <AnnotationEntryButton count={panel.count} pending={panel.pending} onClick={panel.openDrawer} />
        <output data-testid="shown">{activeRel}</output>
        <output data-testid="target">{panel.reanchorTarget ?? ''}</output>
        <AnnotationDrawer {...panel.drawer} />
      </>
    );
  }

  const listed = [note('a', 'pending'), note('b', 'pending'), note('c', 'invalid', undefined, { artifact_rel: '卷纲/第2卷.md' })];
  const submit = vi.fn();
  const setCharacterRepair = vi.fn();

  beforeEach(() => {
    api.fetchAnnotations.mockResolvedValue({ annotations: listed });
    submit.mockReset().mockResolvedValue(undefined);
    setCharacterRepair.mockReset();
    useChatStore.setState({ submit, setCharacterRepair, loading: false, messagesOwner: { workspaceId: 'w1', threadId: 'th-1' } });
    useWorkspaceStore.setState({ hasApiKey: true, activePanel: 'artifacts' });
    // The hand-over takes the shown thread at the press.
    installWorkspaceRecord({ workspaceId: 'w1', threadId: 'th-1', threads: [] });
  });

  it('shows 标注 3 条（待处理 2） and loads again when a file comes or changes length', async () => {
    const view = render(<Panel files={FILES} />);
    const entry = await screen.findByRole('button', { name: '标注 3 条（待处理 2）' });
    expect(entry).toHaveClass('panel-ann-entry', 'has-pending');
    expect(api.fetchAnnotations).toHaveBeenCalledTimes(1);
    view.rerender(<Panel files={[...FILES]} />);
    expect(api.fetchAnnotations).toHaveBeenCalledTimes(1);
    view.rerender(<Panel files={[FILES[0], { rel: '卷纲/第2卷.md', markdown: '# 第二卷，改' }]} />);
    await waitFor(() => expect(api.fetchAnnotations).toHaveBeenCalledTimes(2));
  });

  it.each<[string, unknown]>([
    ['an empty entry', null],
    ['a bare text', '引用'],
    ['a number', 7],
  ])('a list read with %s among its entries counts and lists the annotations only', async (_case, odd) => {
    api.fetchAnnotations.mockResolvedValue({ annotations: [listed[0], odd, ...listed.slice(1)] });
    render(<Panel files={FILES} />);
    fireEvent.click(await screen.findByRole('button', { name: '标注 3 条（待处理 2）' }));
    const drawer = screen.getByRole('dialog', { name: '标注清单' });
    expect([...drawer.querySelectorAll('.ann-item-quote')].map((q) => q.textContent)).toEqual(['引用 a', '引用 b', '引用 c']);
    expect(within(drawer).getByText('2 条待处理')).toBeInTheDocument();
  });

  it('dispatch without an API key sends nothing and keeps the drawer open', async () => {
    useWorkspaceStore.setState({ hasApiKey: false });
    render(<Panel files={FILES} />);
    fireEvent.click(await screen.findByRole('button', { name: /标注 3 条/ }));
    fireEvent.click(screen.getByRole('button', { name: '把标注交给陪练（2）' }));
    expect(toast.error).toHaveBeenCalledWith('请先在设置页填写你的 API Key，才能使用 AI 生成。');
    expect(api.dispatchAnnotations).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog', { name: '标注清单' })).toBeInTheDocument();
  });

  it('dispatch during a run queues the task, notes the invalidated and leaves for the conversation', async () => {
    useChatStore.setState({ loading: true });
    // Queued: its pair is appended, then the run fails.
    submit.mockImplementationOnce(async (_text: string, options: GenerationOptions) => {
      options.onPrepared?.(true);
      throw new Error('run refused');
    });
    api.dispatchAnnotations.mockResolvedValueOnce({ message: '任务\n\n<!-- annotation-ids: a,b -->', invalidated: 1 });
    render(<Panel files={FILES} />);
    fireEvent.click(await screen.findByRole('button', { name: /标注 3 条/ }));
    fireEvent.click(screen.getByRole('button', { name: '把标注交给陪练（2）' }));
    await waitFor(() => expect(useWorkspaceStore.getState().activePanel).toBe('chat'));
    expect(setCharacterRepair).toHaveBeenCalledWith(false);
    expect(submit).toHaveBeenCalledWith('任务\n\n<!-- annotation-ids: a,b -->', {
      characterRepair: false,
      place: { workspaceId: 'w1', threadId: 'th-1', activeWorkspaceId: 'w1' },
      onPrepared: expect.any(Function),
    });
    expect(toast.success).toHaveBeenCalledWith('任务已排队：当前生成结束后自动发出');
    expect(toast.info).toHaveBeenCalledWith('1 条标注的原文已变化，转为已失效（不进任务包）');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a failed dispatch shows the service text or the fallback and keeps the drawer', async () => {
    api.dispatchAnnotations.mockRejectedValueOnce(new Error('没有待处理的标注')).mockRejectedValueOnce('连接失败');
    render(<Panel files={FILES} />);
    fireEvent.click(await screen.findByRole('button', { name: /标注 3 条/ }));
    fireEvent.click(screen.getByRole('button', { name: '把标注交给陪练（2）' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('没有待处理的标注'));
    fireEvent.click(screen.getByRole('button', { name: '把标注交给陪练（2）' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('发送失败，请重试'));
    expect(submit).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog', { name: '标注清单' })).toBeInTheDocument();
  });

  // The service may have marked the annotations dispatched meanwhile: its list is read again, nothing is sent.
  it.each<[string, unknown]>([
    ['no answer at all', null],
    ['no package', { invalidated: 1 }],
    ['an empty package', { message: '', invalidated: 0 }],
    ['a blank package', { message: ' \n ', invalidated: 0 }],
    ['a package that is not a text', { message: { text: '任务' }, invalidated: 0 }],
  ])('a dispatch answered with %s sends nothing, keeps the drawer, reads the list again and says the package could not be read', async (_case, answer) => {
    api.dispatchAnnotations.mockResolvedValueOnce(answer);
    render(<Panel files={FILES} />);
    fireEvent.click(await screen.findByRole('button', { name: '标注 3 条（待处理 2）' }));
    api.fetchAnnotations.mockResolvedValue({ annotations: [listed[0], { ...listed[1], status: 'invalid' }, listed[2]] });
    fireEvent.click(screen.getByRole('button', { name: '把标注交给陪练（2）' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledTimes(1));
    expect(toast.error).toHaveBeenCalledWith(HAND_OVER_TEXTS.unread);
    expect(submit).not.toHaveBeenCalled();
    expect(setCharacterRepair).not.toHaveBeenCalled();
    expect(toast.success).not.toHaveBeenCalled();
    expect(toast.info).not.toHaveBeenCalled();
    expect(useWorkspaceStore.getState().activePanel).toBe('artifacts');
    expect(api.fetchAnnotations).toHaveBeenCalledTimes(2);
    const drawer = screen.getByRole('dialog', { name: '标注清单' });
    expect(await within(drawer).findByRole('button', { name: '把标注交给陪练（1）' })).toBeEnabled();
    expect(screen.getByRole('button', { name: '标注 3 条（待处理 1）' })).toBeInTheDocument();
  });

  it.each([
    ['no count', { message: '任务' }],
    ['a count that is not a number', { message: '任务', invalidated: null }],
  ])('a dispatch answered with its package and %s sends it and says nothing of invalidated marks', async (_case, answer) => {
    api.dispatchAnnotations.mockResolvedValueOnce(answer);
    submit.mockImplementationOnce(async (_text: string, options: GenerationOptions) => options.onPrepared?.(true));
    render(<Panel files={FILES} />);
    fireEvent.click(await screen.findByRole('button', { name: /标注 3 条/ }));
    fireEvent.click(screen.getByRole('button', { name: '把标注交给陪练（2）' }));
    await waitFor(() => expect(useWorkspaceStore.getState().activePanel).toBe('chat'));
    expect(submit).toHaveBeenCalledWith('任务', expect.objectContaining({ characterRepair: false }));
    expect(toast.success).toHaveBeenCalledWith('已交给陪练，处理过程见对话面板');
    expect(toast.info).not.toHaveBeenCalled();
  });

  it('re-anchoring: a deleted file is refused; another file is shown first and named; a change of book ends it', async () => {
    const view = render(<Panel files={[FILES[0]]} />);
    fireEvent.click(await screen.findByRole('button', { name: /标注 3 条/ }));
    fireEvent.click(screen.getByRole('button', { name: '重新框选' }));
    expect(toast.error).toHaveBeenCalledWith('该产物已不存在，请直接删除这条标注');
    expect(screen.getByRole('dialog', { name: '标注清单' })).toBeInTheDocument();

    view.rerender(<Panel files={FILES} />);
    fireEvent.click(screen.getByRole('button', { name: '重新框选' }));
    expect(screen.getByTestId('shown')).toHaveTextContent('卷纲/第2卷.md');
    expect(screen.getByTestId('target')).toHaveTextContent('c');
    expect(toast.info).toHaveBeenCalledWith('请在「卷纲/第2卷」里划选新的文字段落');
    expect(screen.queryByRole('dialog')).toBeNull();
    act(() => view.rerender(<Panel files={FILES} workspaceId="w2" />));
    expect(screen.getByTestId('target')).toHaveTextContent('');
  });

  // A style import turns every pending 文风.md annotation invalid here, its passage changed or not. 重新框选 onto
  // the very passage it sat on: the service answers pending, and a list load racing it never brings back 已失效.
  const sources = [
    ['listed invalid by the service', 'invalid', false],
    ['made invalid here by a style import', 'pending', true],
  ] as const;
  const races = [
    ['no load meanwhile', 'none'],
    ['a load asked before, answered after the re-anchor', 'after'],
    ['a load asked before, answered while the re-anchor is out', 'between'],
  ] as const;
  it.each(sources.flatMap(([source, listedAs, imported]) => races.map(([race, answered]) => [source, race, listedAs, imported, answered] as const)))(
    '重新框选 onto the same passage, %s, %s: the drawer and the count show it pending',
    async (_source, _race, listedAs, imported, answered) => {
      const store = useAnnotationStore.getState();
      const style = note('s', listedAs, '2026-03-01T09:00:00Z', { artifact_rel: '文风.md', quote: '文风里的一段原文', context_after: '。' });
      api.fetchAnnotations.mockResolvedValue({ annotations: [style] });
      render(<Panel files={[...FILES, { rel: '文风.md', markdown: '文风里的一段原文。' }]} />);
      await screen.findByRole('button', { name: /标注 1 条/ });
      // The service's list as it stood before the re-anchor.
      const racing = deferred<{ annotations: Annotation[] }>();
      if (answered !== 'none') api.fetchAnnotations.mockReturnValueOnce(racing.promise);
      const loading = answered === 'none' ? Promise.resolve() : store.load('w1');
      if (imported) act(() => store.invalidatePendingStyleAnnotations('w1'));
      expect(screen.getByRole('button', { name: '标注 1 条' })).toBeInTheDocument();
      const reanchored = deferred<Annotation>();
      api.updateAnnotation.mockReturnValueOnce(reanchored.promise);
      const updating = store.update('s', { reanchor: { quote: style.quote, context_before: '', context_after: '。' } });
      if (answered === 'between') await act(async () => (racing.resolve({ annotations: [style] }), await loading));
      await act(async () => (reanchored.resolve({ ...style, status: 'pending' }), await updating));
      if (answered === 'after') await act(async () => (racing.resolve({ annotations: [style] }), await loading));
      fireEvent.click(screen.getByRole('button', { name: /标注 1 条/ }));
      const drawer = screen.getByRole('dialog', { name: '标注清单' });
      expect(drawer.querySelector('.ann-chip')).toHaveTextContent('待处理');
      expect(within(drawer).getByText('1 条待处理')).toBeInTheDocument();
      expect(within(drawer).queryByRole('button', { name: '重新框选' })).toBeNull();
      expect(screen.getByRole('button', { name: '标注 1 条（待处理 1）' })).toBeInTheDocument();
    },
  );
});
