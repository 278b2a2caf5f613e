import { beforeEach, describe, expect, it } from 'vitest';
import { buildContentSnapshot } from '../core/contentSnapshot';
import type { OutlineFile, PipelineState } from '../core/types';
import { useContentStore } from './useContentStore';

const file = (rel: string): OutlineFile => ({ rel, markdown: `# ${rel}` });
const pipeline: PipelineState = { kind: 'five', phase: 'volume', next_unit: '第2卷卷纲' };
const store = () => useContentStore.getState();

beforeEach(() => {
  store().clearContent();
  useContentStore.setState({ outlineFiles: [file('主题.md'), file('总纲.md')], activeOutlineRel: '总纲.md', outlineWorkspaceId: 'w1', outlineKind: 'five' });
});

describe('setOutline', () => {
  it.each([
    ['keeps a selection still listed', [file('主题.md'), file('总纲.md')], '总纲.md'],
    ['moves a selection no longer listed to the first file', [file('卷纲/第1卷.md'), file('主题.md')], '卷纲/第1卷.md'],
    ['empties the selection with no files', [], ''],
  ])('%s', (_name, files, selected) => {
    store().setOutlineError('old error');
    store().setOutline({ kind: 'five', pipeline, files });
    expect(store()).toMatchObject({ activeOutlineRel: selected, outlineFiles: files, outlinePipeline: pipeline, outlineError: '', outlineWorkspaceId: 'w1' });
  });

  it('takes the workspace only when one is given', () => {
    store().setOutline({ kind: 'legacy', pipeline: null, files: [] }, 'w2');
    expect(store()).toMatchObject({ outlineWorkspaceId: 'w2', outlineKind: 'legacy' });
  });
});

describe('setContentData', () => {
  it('replaces everything and always selects the first file, even when the old selection is still listed', () => {
    store().setOutlineError('old error');
    const snapshot = buildContentSnapshot('w2', { threads: [], outline: { kind: 'five', pipeline, files: [file('主题.md'), file('总纲.md')] } });
    store().setContentData(snapshot, 'w2');
    expect(store()).toMatchObject({ activeOutlineRel: '主题.md', outlineWorkspaceId: 'w2', outlineError: '', outlinePipeline: pipeline });
  });

  it('a bootstrap without an outline reads as nothing loaded', () => {
    store().setContentData(buildContentSnapshot('w3', { threads: [] }), 'w3');
    expect(store()).toMatchObject({ outlineKind: 'pipeline', outlinePipeline: null, outlineFiles: [], activeOutlineRel: '' });
  });
});

it('setOutlinePipeline touches nothing else but the epoch, which it moves on', () => {
  const before = store();
  store().setOutlinePipeline(pipeline);
  expect(store().outlinePipeline).toBe(pipeline);
  expect(store().pipelineEpoch).toBe(before.pipelineEpoch + 1);
  expect({ ...store(), outlinePipeline: null, pipelineEpoch: 0 }).toEqual({ ...before, outlinePipeline: null, pipelineEpoch: 0 });
});

it('clearContent goes back to nothing loaded', () => {
  store().setOutlinePipeline(pipeline);
  store().clearContent();
  expect(store()).toMatchObject({
    outlineKind: 'pipeline',
    outlinePipeline: null,
    outlineFiles: [],
    activeOutlineRel: '',
    outlineWorkspaceId: '',
    outlineError: '',
    storylineFormat: 'v2',
  });
});
