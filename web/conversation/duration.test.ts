import { describe, expect, it } from 'vitest';
import { completeLines, formatDuration } from './duration';

describe('formatDuration', () => {
  it.each([
    [undefined, undefined],
    [-5_000, '0 秒'],
    [0, '0 秒'],
    [42_000, '42 秒'],
    [59_400, '59 秒'],
    [59_600, '1 分 0 秒'],
    [125_000, '2 分 5 秒'],
    [3_600_000, '60 分 0 秒'],
  ])('%s ms reads %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe('completeLines', () => {
  it.each([
    ['', ''],
    ['半行', ''],
    ['一行\n', '一行\n'],
    ['一行\n半', '一行\n'],
    ['甲\n\n乙\n丙', '甲\n\n乙\n'],
    ['\r\n末尾', '\r\n'],
  ])('%j keeps %j', (text, kept) => {
    expect(completeLines(text)).toBe(kept);
  });
});
