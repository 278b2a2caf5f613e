// The assistant's own short lines and the summaries its cards show.
import type { StageFlow } from '../engine/stageFlow';
import { formatDuration } from './duration';

export const bootingLines = ['好的，我先理一下思路...', '让我想想这个故事怎么展开...', '准备中，马上开始...'] as const;
export const resumeLines = ['好的，接着上次的故事...', '嗯，我们继续——', '好嘞，接着来！'] as const;
export const deliveryLines = [
  '写好啦！你看看怎么样～',
  '搞定！这次写了不少呢～',
  '完成啦！希望你喜欢～',
  '交稿！有要改的地方随时说～',
] as const;
export const deliveryFollowUp = '你觉得怎么样？要改的话跟我说';
export const errorLines = {
  heartbeat_timeout: '抱歉，连接好像断了...',
  credit_exhausted: '积分不够了，需要补充一下...',
  default: '抱歉，刚才出了点问题...',
} as const;
export const failedFollowUp = '要我再试一次吗？';
export const stoppedLine = '好的，停下了。';
export const stoppedFollowUp = '要继续的话，点这里就好';

export interface PickedLine {
  text: string;
  index: number;
}

/** A random entry other than the previous one (any entry for -1); a one-entry list gives that entry. */
export function pickRandomLine(lines: readonly string[], previous = -1, random: () => number = Math.random): PickedLine {
  if (lines.length <= 1) return { text: lines[0] ?? '', index: 0 };
  let index: number;
  do index = Math.min(lines.length - 1, Math.floor(random() * lines.length));
  while (index === previous);
  return { text: lines[index], index };
}

export function errorLineFor(text: string): string {
  if (text.includes('HEARTBEAT_TIMEOUT') || text.includes('连接已断开')) return errorLines.heartbeat_timeout;
  if (text.includes('积分') || text.includes('403') || text.includes('冻结')) return errorLines.credit_exhausted;
  return errorLines.default;
}

/** The run's storybuilding dispatches; undefined when the flow has no such stage. */
export function buildCountOf(flow: StageFlow | null | undefined): number | undefined {
  return flow?.stages.find((s) => s.type === 'storybuilding')?.subSteps.length;
}

/** The delivered status card's line, e.g. "✓ 完成 · 4 轮 · 耗时 2 分 5 秒". */
export function deliverySummary(flow: StageFlow | null | undefined): string {
  const parts = ['✓ 完成'];
  const builds = buildCountOf(flow) ?? 0;
  if (builds > 0) parts.push(`${builds} 轮`);
  const duration = formatDuration(flow?.totalDurationMs);
  if (duration !== undefined) parts.push(`耗时 ${duration}`);
  return parts.join(' · ');
}
