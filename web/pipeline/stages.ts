import type { PipelineState } from '../core/types';

export interface WritingStage {
  n: number;
  phase: string;
  label: string;
  /** The word that marks this stage inside the pipeline's next_unit text. */
  match: string;
  hint: string;
}

export const writingStages: readonly WritingStage[] = [
  { n: 0, phase: 'theme', label: '主题', match: '题材', hint: '核心爽点、核心矛盾、爽点剧情' },
  { n: 1, phase: 'outline', label: '总纲', match: '总纲', hint: '核心纲一张表、主角与各卷 BOSS' },
  { n: 2, phase: 'volume', label: '卷纲', match: '卷纲', hint: '卷末超大爽点、爽点节奏与压抑账本' },
  { n: 3, phase: 'chapter', label: '章纲', match: '章纲', hint: '逐章指令卡、伏笔登记' },
  { n: 4, phase: 'text', label: '正文', match: '正文', hint: '逐章起草、自检、人修定稿' },
];

const stagePatterns: Record<number, RegExp> = {
  2: /^卷纲\/第\d+卷\.md$/,
  3: /^章纲\/第\d+章\.md$/,
  // Unlike the text kind of the artifact rules, the rest of the path may hold "/" here.
  4: /^正文\/第\d+章.*\.md$/,
};

/** Whether stage n has its artifact: one matching file is enough. */
export function isStageDone(n: number, rels: readonly string[]): boolean {
  if (n === 0) return rels.includes('主题.md');
  if (n === 1) return rels.includes('总纲.md');
  const pattern = stagePatterns[n];
  return pattern ? rels.some((rel) => pattern.test(rel)) : false;
}

/** What the generator writes next, in words; a record without it names no stage. */
export function nextUnitOf(pipeline: PipelineState | null | undefined): string {
  const next = pipeline?.next_unit;
  return typeof next === 'string' ? next : '';
}

/** The first stage not yet done by files whose word occurs in next_unit, or -1. */
export function currentStageIndex(pipeline: PipelineState | null | undefined, rels: readonly string[]): number {
  const next = nextUnitOf(pipeline);
  for (const stage of writingStages) {
    if (!isStageDone(stage.n, rels) && next.includes(stage.match)) return stage.n;
  }
  return -1;
}

export function stageIndexOf(phase: string): number {
  return writingStages.findIndex((stage) => stage.phase === phase);
}

export function stageLabel(phase: string): string | null {
  return writingStages.find((stage) => stage.phase === phase)?.label ?? null;
}

const verbs: Record<string, string> = {
  theme: '定主题',
  outline: '定总纲',
  volume: '定卷纲',
  chapter: '定章纲',
  text: '写正文',
};

export function phaseVerb(phase: string): string {
  return Object.hasOwn(verbs, phase) ? verbs[phase] : phase;
}

/** The generator calls the theme "题材". */
export function normalizeStageName(name: string): string {
  return name === '题材' ? '主题' : name;
}

/** Ready only when the record's ready flag is exactly true; the text "true" is not. */
export function isPipelineReady(pipeline: PipelineState | null | undefined): boolean {
  const ready = pipeline?.ready;
  return !!ready && typeof ready === 'object' && ready.ready === true;
}
