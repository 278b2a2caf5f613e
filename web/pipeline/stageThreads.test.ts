import { describe, expect, it } from 'vitest';
import type { Thread } from '../core/types';
import { stageThreadDisplayName, threadsForStage } from './stageThreads';
import type { StageBinding } from './useStageSessionStore';

process.env.TZ = 'Asia/Shanghai';

const thread = (id: string): Thread => ({
  thread_id: id,
  session_name: id,
  workspace_id: 'ws1',
  workspace_path: '/w',
  created_at: '',
  updated_at: '',
});

describe('stageThreadDisplayName', () => {
  it.each<[string, StageBinding, string]>([
    ['a stage asked back by a later one', { stage: 'volume', sourceStage: 'chapter', boundAt: '2026-03-05T08:07:00.000Z' }, '卷纲 · 03-05 16:07（章纲申请）'],
    ['a plain binding', { stage: 'theme', boundAt: '2026-01-09T23:05:00.000Z' }, '主题 · 01-10 07:05'],
    ['a time that does not parse', { stage: 'text', boundAt: '昨天' }, '正文'],
    ['stages of no label', { stage: 'image', sourceStage: 'x', boundAt: '' }, '早期（早期申请）'],
  ])('%s', (_name, binding, label) => {
    expect(stageThreadDisplayName(binding)).toBe(label);
  });
});

describe('threadsForStage', () => {
  const threads = ['a', 'b', 'c', 'd', 'e', 'f'].map(thread);
  const bindings: Record<string, StageBinding> = {
    a: { stage: 'outline', boundAt: '2026-03-01T00:00:00.000Z' },
    b: { stage: 'outline', boundAt: '2026-03-03T00:00:00.000Z' },
    c: { stage: 'theme', boundAt: '2026-03-02T00:00:00.000Z' },
    d: { stage: 'outline', boundAt: '2026-03-02T00:00:00.000Z' },
    f: { stage: 'outline', boundAt: 'kaputt' },
  };

  it('lists the stage newest binding first, unbound threads as early, others nowhere, the excluded nowhere', () => {
    const { matched, early } = threadsForStage(threads, 'outline', bindings, 'd');
    // "f" cannot be placed by time: it compares equal and keeps its place after the others it met.
    expect(matched.map((m) => m.thread.thread_id)).toEqual(['b', 'a', 'f']);
    expect(matched[0].meta).toBe(bindings.b);
    expect(early.map((t) => t.thread_id)).toEqual(['e']);
    expect(threadsForStage(threads, 'theme', bindings, 'c').matched).toEqual([]);
    expect(threadsForStage(threads, 'theme', bindings, 'e').early).toEqual([]);
  });
});
