import { describe, expect, it } from 'vitest';
import { skillStages } from '../account/useWritingSkillStore';
import type { PipelineState } from '../core/types';
import {
  currentStageIndex,
  isPipelineReady,
  isStageDone,
  normalizeStageName,
  phaseVerb,
  stageIndexOf,
  stageLabel,
  writingStages,
} from './stages';

const five = (next_unit?: string): PipelineState => ({ kind: 'five', phase: 'theme', ...(next_unit === undefined ? {} : { next_unit }) });

describe('the five stages', () => {
  it('keep their order, and only the theme is matched by another word', () => {
    expect(writingStages.map((s) => [s.n, s.phase, s.label, s.match])).toEqual([
      [0, 'theme', '主题', '题材'],
      [1, 'outline', '总纲', '总纲'],
      [2, 'volume', '卷纲', '卷纲'],
      [3, 'chapter', '章纲', '章纲'],
      [4, 'text', '正文', '正文'],
    ]);
    // The skill picker keeps its own list on a lower floor; it must name the same stages after the theme.
    expect(skillStages).toEqual(writingStages.slice(1).map(({ phase, label }) => ({ phase, label })));
  });

  it.each([
    ['an empty list: the first stage whose word is in next_unit', '第1卷卷纲', [], 2],
    ['题材 names the theme while 主题.md is missing', '题材', [], 0],
    ['题材 with 主题.md present names no stage', '题材', ['主题.md'], -1],
    ['第3卷卷纲 beside 卷纲/第1卷.md: the volume stage is done, nothing else is named', '第3卷卷纲', ['卷纲/第1卷.md'], -1],
    ['a next_unit naming no stage word', '继续', [], -1],
    ['a five-stage record without next_unit reads as the empty text', undefined, [], -1],
    ['a stage done by files is skipped for the next named one', '总纲 章纲', ['总纲.md'], 3],
  ])('current stage: %s', (_name, next, rels, expected) => {
    expect(currentStageIndex(five(next), rels)).toBe(expected);
  });

  it('no pipeline gives no current stage', () => {
    expect(currentStageIndex(null, [])).toBe(-1);
  });

  it.each([
    [0, ['主题.md'], true],
    [0, ['主题.MD'], false],
    [1, ['总纲.md'], true],
    [2, ['卷纲/第1卷.md'], true],
    [2, ['卷纲/第1卷 草稿.md'], false],
    [2, ['卷纲/第一卷.md'], false],
    [3, ['章纲/第12章.md'], true],
    [3, ['章纲/第12章 草稿.md'], false],
    [4, ['正文/第12章 风起.md'], true],
    [4, ['正文/第3章/草稿.md'], true],
    [4, ['正文/第三章.md'], false],
    [5, ['主题.md'], false],
  ])('stage %i done by %j: %s', (n, rels, done) => {
    expect(isStageDone(n, rels)).toBe(done);
  });

  it.each([
    ['theme', 0, '主题', '定主题'],
    ['text', 4, '正文', '写正文'],
    ['image', -1, null, 'image'],
    ['', -1, null, ''],
    ['legacy', -1, null, 'legacy'],
    ['toString', -1, null, 'toString'],
  ])('phase %j: index %i, label %j, verb %j', (phase, index, label, verb) => {
    expect(stageIndexOf(phase)).toBe(index);
    expect(stageLabel(phase)).toBe(label);
    expect(phaseVerb(phase)).toBe(verb);
  });

  it('only 题材 itself is renamed', () => {
    expect([normalizeStageName('题材'), normalizeStageName('题材 '), normalizeStageName('卷纲')]).toEqual(['主题', '题材 ', '卷纲']);
  });

  it.each([
    [{ ready: true, next: 'outline' }, true],
    [{ ready: 'true', next: 'outline' }, false],
    [{ ready: 1, next: 'outline' }, false],
    [null, false],
    [undefined, false],
  ])('ready %j counts as %s', (ready, expected) => {
    expect(isPipelineReady({ ...five('题材'), ready } as PipelineState)).toBe(expected);
  });
});
