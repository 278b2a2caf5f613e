// The rules of the question cards: what an answer says, what a chapter count reads, what the usage line shows.
import type { InterviewOption } from '../engine/messages';
import type { LastBatchUsage } from '../pipeline/useStageSessionStore';

export type ReviewKind = 'batch' | 'style' | 'stage';

export const reviewCardTitles: Readonly<Record<ReviewKind, string>> = {
  batch: '正文批次已写完，请审查',
  style: '文风卡已起草，请过目',
  stage: '本段产物已齐，请审查',
};

/** The stage's own mode choice: exactly the two options "auto" and "interactive". */
export function isModeChoice(options: readonly InterviewOption[]): boolean {
  if (options.length !== 2) return false;
  const labels = options.map((o) => o.label);
  return labels.includes('auto') && labels.includes('interactive');
}

/** Labels in selection order joined with "、", the trimmed custom text after them in "（…）" or alone. */
export function composeAnswer(labels: readonly string[], custom: string): string {
  const extra = custom.trim();
  const picked = labels.join('、');
  if (picked && extra) return `${picked}（${extra}）`;
  return picked || extra;
}

export const MIN_BATCH_CHAPTERS = 1;
export const MAX_BATCH_CHAPTERS = 100;

/** The field's text read from its start as a base-10 integer ("2.5" reads 2); null unless it lies in 1..100. */
export function readChapterCount(text: string): number | null {
  const count = Number.parseInt(text, 10);
  if (Number.isNaN(count) || count < MIN_BATCH_CHAPTERS || count > MAX_BATCH_CHAPTERS) return null;
  return count;
}

export function batchUsageLine(usage: LastBatchUsage | null | undefined): string {
  if (!usage) return '上一批消耗：暂无数据';
  return `上一批：${usage.chapters} 章 · 约 ${(usage.totalTokens / 10_000).toFixed(1)} 万 tokens`;
}
