import { describe, expect, it } from 'vitest';
import { buildContentSnapshot } from './contentSnapshot';
import type { WorkspaceBootstrap } from './types';

const full = {
  threads: [],
  storyline: { index_markdown: '# 线', entries: [{ title: 'e' }], panorama: [1], rhythm: { a: 1 }, format: 'v3' },
  worldview: { markdown: '世界' },
  characters: { characters: [{ filename: '甲.md' }, { filename: '乙.md' }] },
  objects: { objects: [{ filename: '剑.md' }] },
  outline: { kind: 'five', pipeline: { kind: 'five', phase: 'theme' }, files: [{ rel: '主题.md', markdown: 'x' }] },
} as unknown as WorkspaceBootstrap;

describe('buildContentSnapshot', () => {
  it('takes every part of a full answer and the first entries as active', () => {
    expect(buildContentSnapshot('w1', full)).toEqual({
      workspaceId: 'w1',
      storylineMarkdown: '# 线',
      storylineEntries: [{ title: 'e' }],
      storylinePanorama: [1],
      storylineRhythm: { a: 1 },
      storylineFormat: 'v3',
      activeStorylineFilename: '',
      worldviewMarkdown: '世界',
      characters: [{ filename: '甲.md' }, { filename: '乙.md' }],
      activeCharacterFilename: '甲.md',
      objects: [{ filename: '剑.md' }],
      activeObjectFilename: '剑.md',
      outlineKind: 'five',
      outlinePipeline: { kind: 'five', phase: 'theme' },
      outlineFiles: [{ rel: '主题.md', markdown: 'x' }],
      activeOutlineRel: '主题.md',
    });
  });

  it.each([
    ['missing parts', { threads: [] }],
    ['null parts', { threads: [], storyline: null, outline: null, characters: null }],
    ['empty values', { threads: [], storyline: { format: '', index_markdown: '' }, outline: { kind: '', files: [] } }],
  ])('fills the defaults for %s', (_name, answer) => {
    const snapshot = buildContentSnapshot('w1', answer as unknown as WorkspaceBootstrap);
    expect(snapshot).toMatchObject({
      storylineMarkdown: '',
      storylineFormat: 'v2',
      storylineRhythm: null,
      outlineKind: 'pipeline',
      outlinePipeline: null,
      outlineFiles: [],
      activeOutlineRel: '',
      activeCharacterFilename: '',
    });
  });

  it('keeps a rhythm of zero and a pipeline that is present: only missing or null are replaced', () => {
    const answer = { threads: [], storyline: { rhythm: 0 }, outline: { pipeline: false } };
    const snapshot = buildContentSnapshot('w1', answer as unknown as WorkspaceBootstrap);
    expect(snapshot.storylineRhythm).toBe(0);
    expect(snapshot.outlinePipeline).toBe(false);
  });
});
