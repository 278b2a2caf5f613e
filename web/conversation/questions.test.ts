import { describe, expect, it } from 'vitest';
import { batchUsageLine, composeAnswer, isModeChoice, readChapterCount } from './questions';

describe('isModeChoice', () => {
  it.each([
    [['auto', 'interactive'], true],
    [['interactive', 'auto'], true],
    [['auto', 'auto'], false],
    [['auto', 'interactive', '其他'], false],
    [['Auto', 'interactive'], false],
    [[], false],
  ])('%j → %s', (labels, expected) => {
    expect(isModeChoice(labels.map((label) => ({ label })))).toBe(expected);
  });
});

describe('composeAnswer', () => {
  it.each([
    [['甲', '乙'], '多写对话', '甲、乙（多写对话）'],
    [['乙', '甲'], '', '乙、甲'],
    [[], '  只写这个 \n', '只写这个'],
    [['甲'], ' \u3000 ', '甲'],
    [[], '', ''],
  ])('%j with %j → %j', (labels, custom, answer) => {
    expect(composeAnswer(labels, custom)).toBe(answer);
  });
});

describe('readChapterCount', () => {
  it.each([
    ['5', 5],
    ['2.5', 2],
    ['1', 1],
    ['100', 100],
    ['+7', 7],
    ['12abc', 12],
    ['', null],
    ['0', null],
    ['-3', null],
    ['150', null],
    ['101', null],
    ['abc', null],
  ])('%j → %s', (text, count) => {
    expect(readChapterCount(text)).toBe(count);
  });
});

describe('batchUsageLine', () => {
  it.each([
    [{ chapters: 5, totalTokens: 123_456 }, '上一批：5 章 · 约 12.3 万 tokens'],
    [{ chapters: 3, totalTokens: 0 }, '上一批：3 章 · 约 0.0 万 tokens'],
    [null, '上一批消耗：暂无数据'],
  ])('%j → %s', (usage, line) => {
    expect(batchUsageLine(usage)).toBe(line);
  });
});
