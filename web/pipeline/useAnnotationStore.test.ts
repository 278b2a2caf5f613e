import { deferred } from '../core/testing/serviceHost';
import type { Annotation } from './annotations';
import { annotationApi as api } from './testing/annotationApi';
import { annotationLabelText, annotationStatusText } from './annotations';

vi.mock('../core/api', async () => (await import('./testing/annotationApi')).annotationApi);

import { useAnnotationStore } from './useAnnotationStore';

const store = () => useAnnotationStore.getState();
const note = (id: string, status = 'pending', rel = '总纲.md'): Annotation => ({
  id,
  artifact_rel: rel,
  label: 'abstract',
  quote: `引用${id}`,
  context_before: '',
  context_after: '',
  status,
  created_at: '2026-03-01T09:00:00Z',
});
const ids = () => store().annotations.map((a) => a.id);

/** A load of w1 asked with `before` listed, answered with `read` after `change` has run. */
async function loadAcross(before: Annotation[], change: () => Promise<unknown>, read: Annotation[]) {
  await holding('w1', before);
  const answer = deferred<{ annotations: Annotation[] }>();
  api.fetchAnnotations.mockReturnValueOnce(answer.promise);
  const loading = store().load('w1');
  await change();
  answer.resolve({ annotations: read });
  await loading;
}

async function holding(ws: string, list: Annotation[]) {
  api.fetchAnnotations.mockResolvedValueOnce({ annotations: list });
  await store().load(ws);
}

beforeEach(() => {
  Object.values(api).forEach((fn) => fn.mockReset());
  useAnnotationStore.setState({ workspaceId: null, annotations: [] });
});

describe('load', () => {
  it('the same book keeps its list on screen until the answer replaces it', async () => {
    await holding('w1', [note('a')]);
    const answer = deferred<{ annotations: Annotation[] }>();
    api.fetchAnnotations.mockReturnValueOnce(answer.promise);
    const loading = store().load('w1');
    expect(ids()).toEqual(['a']);
    answer.resolve({ annotations: [note('a'), note('b')] });
    await loading;
    expect(ids()).toEqual(['a', 'b']);
  });

  it('another book empties the list at once, and stays empty when its fetch fails', async () => {
    await holding('w1', [note('a')]);
    const answer = deferred<never>();
    api.fetchAnnotations.mockReturnValueOnce(answer.promise);
    const loading = store().load('w2');
    expect(store()).toMatchObject({ workspaceId: 'w2', annotations: [] });
    answer.reject(new Error('API returned 500'));
    await expect(loading).resolves.toBeUndefined();
    expect(store().annotations).toEqual([]);
  });

  it('an answer that arrives after a later load switched the book is dropped', async () => {
    const late = deferred<{ annotations: Annotation[] }>();
    api.fetchAnnotations.mockReturnValueOnce(late.promise).mockResolvedValueOnce({ annotations: [note('x')] });
    const first = store().load('w1');
    await store().load('w2');
    late.resolve({ annotations: [note('a')] });
    await first;
    expect(store().workspaceId).toBe('w2');
    expect(ids()).toEqual(['x']);
  });

  it('an older load of the same book that answers after a newer one is dropped', async () => {
    const older = deferred<{ annotations: Annotation[] }>();
    const newer = deferred<{ annotations: Annotation[] }>();
    api.fetchAnnotations.mockReturnValueOnce(older.promise).mockReturnValueOnce(newer.promise);
    const first = store().load('w1');
    const second = store().load('w1');
    newer.resolve({ annotations: [note('a'), note('b')] });
    await second;
    older.resolve({ annotations: [note('a')] });
    await first;
    expect(ids()).toEqual(['a', 'b']);
  });

  it('an older load still counts when the newer one fails', async () => {
    const older = deferred<{ annotations: Annotation[] }>();
    api.fetchAnnotations.mockReturnValueOnce(older.promise).mockRejectedValueOnce(new Error('API returned 502'));
    const first = store().load('w1');
    await store().load('w1');
    older.resolve({ annotations: [note('a')] });
    await first;
    expect(ids()).toEqual(['a']);
  });
});

describe('changes go to the loaded book and apply after the service answers', () => {
  it('create appends the answer; update replaces by the answer id; remove drops', async () => {
    await holding('w1', [note('a'), note('b', 'invalid')]);
    api.createAnnotation.mockResolvedValueOnce(note('c'));
    await store().create({ artifact_rel: '总纲.md', label: 'abstract', quote: 'q', context_before: '', context_after: '' });
    expect(api.createAnnotation).toHaveBeenCalledWith('w1', expect.objectContaining({ quote: 'q' }));
    api.updateAnnotation.mockResolvedValueOnce({ ...note('b'), quote: '新引用' });
    const updated = await store().update('b', { reanchor: { quote: '新引用', context_before: '', context_after: '' } });
    expect(updated.status).toBe('pending');
    expect(store().annotations.map((a) => [a.id, a.status, a.quote])).toEqual([
      ['a', 'pending', '引用a'],
      ['b', 'pending', '新引用'],
      ['c', 'pending', '引用c'],
    ]);
    api.deleteAnnotation.mockResolvedValueOnce({ ok: true });
    await store().remove('a');
    expect(ids()).toEqual(['b', 'c']);
  });

  it('clear drops every entry of the statuses and returns the service count', async () => {
    await holding('w1', [note('a', 'resolved'), note('b'), note('c', 'resolved')]);
    api.clearAnnotations.mockResolvedValueOnce({ deleted: 5 });
    await expect(store().clear(['resolved'])).resolves.toBe(5);
    expect(api.clearAnnotations).toHaveBeenCalledWith('w1', ['resolved']);
    expect(ids()).toEqual(['b']);
  });

  it('a failed call passes its failure on and changes nothing', async () => {
    await holding('w1', [note('a')]);
    api.deleteAnnotation.mockRejectedValueOnce(new Error('标注不存在'));
    await expect(store().remove('a')).rejects.toThrow('标注不存在');
    api.dispatchAnnotations.mockRejectedValueOnce(new Error('没有待处理的标注'));
    await expect(store().dispatch()).rejects.toThrow('没有待处理的标注');
    expect(ids()).toEqual(['a']);
  });

  it('an answer for a book the store no longer holds changes nothing, and the caller still gets it', async () => {
    await holding('w1', [note('a', 'resolved')]);
    const made = deferred<Annotation>();
    const cleared = deferred<{ deleted: number }>();
    api.createAnnotation.mockReturnValueOnce(made.promise);
    api.clearAnnotations.mockReturnValueOnce(cleared.promise);
    const creating = store().create({ artifact_rel: '总纲.md', label: 'abstract', quote: 'q', context_before: '', context_after: '' });
    const clearing = store().clear(['resolved']);
    await holding('w2', [note('x', 'resolved')]);
    made.resolve(note('c'));
    cleared.resolve({ deleted: 1 });
    expect((await creating).id).toBe('c');
    expect(await clearing).toBe(1);
    expect(store().annotations.map((a) => [a.id, a.status])).toEqual([['x', 'resolved']]);
  });

  it('a created annotation that a load brought first is listed once', async () => {
    await holding('w1', [note('a')]);
    const made = deferred<Annotation>();
    api.createAnnotation.mockReturnValueOnce(made.promise);
    const creating = store().create({ artifact_rel: '总纲.md', label: 'abstract', quote: 'q', context_before: '', context_after: '' });
    await holding('w1', [note('a'), note('c')]);
    made.resolve(note('c'));
    await creating;
    expect(ids()).toEqual(['a', 'c']);
  });

  // A list read before a change answered may not hold it: the change stays, and what else the list brought is kept.
  it.each([
    ['a creation', [note('a')], [note('a'), note('x')], async () => {
      api.createAnnotation.mockResolvedValueOnce(note('n'));
      await store().create({ artifact_rel: '总纲.md', label: 'abstract', quote: 'q', context_before: '', context_after: '' });
    }, [['a', 'pending'], ['x', 'pending'], ['n', 'pending']]],
    ['a withdrawal', [note('a'), note('b')], [note('a'), note('b'), note('x')], async () => {
      api.deleteAnnotation.mockResolvedValueOnce({ ok: true });
      await store().remove('b');
    }, [['a', 'pending'], ['x', 'pending']]],
    ['a re-anchoring', [note('a', 'invalid')], [note('a', 'invalid')], async () => {
      api.updateAnnotation.mockResolvedValueOnce({ ...note('a'), quote: 'q' });
      await store().update('a', { reanchor: { quote: 'q', context_before: '', context_after: '' } });
    }, [['a', 'pending']]],
    ['a clearing', [note('a'), note('r', 'resolved')], [note('a'), note('r', 'resolved')], async () => {
      api.clearAnnotations.mockResolvedValueOnce({ deleted: 1 });
      await store().clear(['resolved']);
    }, [['a', 'pending']]],
  ])('a load asked before %s and answered after it does not undo it', async (_name, before, read, change, expected) => {
    await loadAcross(before, change, read);
    expect(store().annotations.map((a) => [a.id, a.status])).toEqual(expected);
  });

  // The service changed the annotation after the change answered (a hand-over's run resolved it), and the load
  // asked before the change read it after that: the list is the newer record.
  it.each([
    ['a creation', [note('a')], async () => {
      api.createAnnotation.mockResolvedValueOnce(note('n'));
      await store().create({ artifact_rel: '总纲.md', label: 'abstract', quote: '引用n', context_before: '', context_after: '' });
    }, [note('a'), note('n', 'resolved')], [['a', 'pending'], ['n', 'resolved']]],
    ['a re-anchoring', [note('a', 'invalid')], async () => {
      api.updateAnnotation.mockResolvedValueOnce({ ...note('a'), quote: 'q' });
      await store().update('a', { reanchor: { quote: 'q', context_before: '', context_after: '' } });
    }, [{ ...note('a', 'resolved'), quote: 'q' }], [['a', 'resolved']]],
    ['a re-anchoring onto the same passage', [note('a', 'invalid')], async () => {
      api.updateAnnotation.mockResolvedValueOnce(note('a'));
      await store().update('a', { reanchor: { quote: '引用a', context_before: '', context_after: '' } });
    }, [note('a', 'resolved')], [['a', 'resolved']]],
  ])('a load asked before %s that lists it as the service changed it since keeps that newer status', async (_name, before, change, read, expected) => {
    await loadAcross(before, change, read);
    expect(store().annotations.map((a) => [a.id, a.status])).toEqual(expected);
  });

  // A failed load prunes nothing, but a change is replayed only onto loads asked before it: the next load asked
  // after it shows the service's list as it is.
  it('a change kept through a failed load is not replayed over a load asked after it', async () => {
    await holding('w1', [note('a')]);
    const failing = deferred<never>();
    api.fetchAnnotations.mockReturnValueOnce(failing.promise);
    const failed = store().load('w1');
    api.createAnnotation.mockResolvedValueOnce(note('n'));
    await store().create({ artifact_rel: '总纲.md', label: 'abstract', quote: '引用n', context_before: '', context_after: '' });
    failing.reject(new Error('API returned 500'));
    await failed;
    await holding('w1', [note('a'), note('n', 'resolved')]);
    expect(store().annotations.map((a) => [a.id, a.status])).toEqual([['a', 'pending'], ['n', 'resolved']]);
  });

  it('before any load a call is refused without a request', async () => {
    await expect(store().dispatch()).rejects.toThrow();
    expect(api.dispatchAnnotations).not.toHaveBeenCalled();
  });
});

it('an imported style turns the pending 文风.md annotations invalid, only in the held book', async () => {
  await holding('w1', [note('a', 'pending', '文风.md'), note('b', 'resolved', '文风.md'), note('c', 'pending')]);
  store().invalidatePendingStyleAnnotations('w2');
  expect(store().annotations.map((a) => a.status)).toEqual(['pending', 'resolved', 'pending']);
  store().invalidatePendingStyleAnnotations('w1');
  expect(store().annotations.map((a) => a.status)).toEqual(['invalid', 'resolved', 'pending']);
});

it('interacting stays raised while any claim holds; one claim cannot lower another', () => {
  const first = Symbol('first');
  const second = Symbol('second');
  store().setInteracting(true, first);
  store().setInteracting(true, second);
  store().setInteracting(false, first);
  expect(store().interacting).toBe(true);
  store().setInteracting(false, first);
  expect(store().interacting).toBe(true);
  store().setInteracting(false, second);
  expect(store().interacting).toBe(false);
});

describe('words', () => {
  it.each([
    [{ label: 'custom' }, '自定义'],
    [{ label: 'custom', custom_label: '节奏' }, '自定义·节奏'],
    [{ label: 'abstract' }, '抽象设定'],
    [{ label: 'contradiction' }, '前后矛盾'],
    [{ label: 'pacing' }, 'pacing'],
  ])('label %o reads %s', (annotation, text) => {
    expect(annotationLabelText(annotation)).toBe(text);
  });

  it.each([
    ['pending', '待处理'],
    ['resolved', '已解决'],
    ['invalid', '已失效'],
    ['archived', 'archived'],
    ['toString', 'toString'],
  ])('status %s reads %s', (status, text) => {
    expect(annotationStatusText(status)).toBe(text);
  });
});
