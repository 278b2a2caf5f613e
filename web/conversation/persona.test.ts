import { describe, expect, it } from 'vitest';
import type { StageFlow } from '../engine/stageFlow';
import { bootingLines, deliverySummary, errorLineFor, errorLines, pickRandomLine, resumeLines } from './persona';

const flow = (builds: number, totalDurationMs?: number, others = 0): StageFlow => ({
  stages: [
    ...(others ? [{ type: 'review' as const, subSteps: Array.from({ length: others }, (_, i) => ({ nodeId: `r${i}` })) }] : []),
    ...(builds >= 0 ? [{ type: 'storybuilding' as const, subSteps: Array.from({ length: builds }, (_, i) => ({ nodeId: `b${i}` })) }] : []),
  ],
  totalDurationMs,
});

describe('persona texts', () => {
  it('spell the three full stops, the fullwidth tilde and the two em dashes', () => {
    expect(bootingLines[0]).toBe('好的，我先理一下思路\u002e\u002e\u002e');
    expect(resumeLines[1]).toBe('嗯，我们继续\u2014\u2014');
    expect(errorLines.default.endsWith('...')).toBe(true);
    expect([...bootingLines, ...resumeLines].join('')).not.toContain('…');
  });
});

describe('errorLineFor', () => {
  it.each([
    ['HTTP 403: forbidden', errorLines.credit_exhausted],
    ['账户已冻结', errorLines.credit_exhausted],
    ['连接已断开（超过 60 秒未收到心跳），积分已退回', errorLines.heartbeat_timeout],
    ['HEARTBEAT_TIMEOUT', errorLines.heartbeat_timeout],
    ['⚠️ 连接中断（未收到完成信号），已生成的内容已保存，可以重试。', errorLines.default],
    ['', errorLines.default],
  ])('%j gives %j', (text, line) => {
    expect(errorLineFor(text)).toBe(line);
  });
});

describe('deliverySummary', () => {
  it.each([
    ['4 builds over 125 s', flow(4, 125_000), '✓ 完成 · 4 轮 · 耗时 2 分 5 秒'],
    ['no flow', null, '✓ 完成'],
    ['no storybuilding stage', flow(-1, 30_000, 2), '✓ 完成 · 耗时 30 秒'],
    ['builds without a total', flow(2), '✓ 完成 · 2 轮'],
    ['an empty storybuilding stage', flow(0, 0), '✓ 完成 · 耗时 0 秒'],
  ])('%s', (_name, stageFlow, line) => {
    expect(deliverySummary(stageFlow)).toBe(line);
  });
});

describe('pickRandomLine', () => {
  const lines = ['甲', '乙', '丙'];
  const sequence = (...values: number[]) => {
    let i = 0;
    return () => values[i++];
  };
  it.each([
    ['draws again while the draw repeats the previous index', 1, [0.4, 0.5, 0.9], { text: '丙', index: 2 }],
    ['takes any entry without a previous index', -1, [0.4], { text: '乙', index: 1 }],
    ['never reads past the end for a draw of almost 1', 0, [0.99999], { text: '丙', index: 2 }],
  ])('%s', (_name, previous, draws, picked) => {
    expect(pickRandomLine(lines, previous, sequence(...draws))).toEqual(picked);
  });

  it('gives the single entry of a one-line list whatever the previous index', () => {
    expect(pickRandomLine(['独'], 0, () => 0)).toEqual({ text: '独', index: 0 });
  });

  it('never repeats the previous line over many real draws', () => {
    let previous = -1;
    for (let i = 0; i < 200; i += 1) {
      const { index } = pickRandomLine(lines, previous);
      expect(index).not.toBe(previous);
      previous = index;
    }
  });
});
