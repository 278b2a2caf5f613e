import { describe, expect, it } from 'vitest';
import { formatCredits, formatCreditsChange, formatTokens, transactionTypeLabel } from './format';

describe('formatCredits', () => {
  it.each([
    [1234.5, '1,234.50'],
    [-3, '-3.00'],
    [0, '0.00'],
    [-0, '0.00'],
    [-0.001, '0.00'],
    [0.005, '0.01'],
    [1234567.891, '1,234,567.89'],
    [Number.NaN, '—'],
    [undefined, '—'],
  ])('%s shows as %s', (value, text) => {
    expect(formatCredits(value)).toBe(text);
  });
});

describe('formatCreditsChange', () => {
  it.each([
    [5, '+5.00'],
    [-2.5, '-2.50'],
    [0, '0.00'],
    [0.001, '0.00'],
  ])('%s shows as %s', (value, text) => {
    expect(formatCreditsChange(value)).toBe(text);
  });
});

it('token counts read "未提供" when not given and are grouped otherwise', () => {
  expect(formatTokens(null)).toBe('未提供');
  expect(formatTokens(0)).toBe('0');
  expect(formatTokens(1234567)).toBe('1,234,567');
});

it('transaction types have labels and unknown types show as they come', () => {
  expect(transactionTypeLabel('creation_refund')).toBe('故障退分');
  expect(transactionTypeLabel('bonus')).toBe('bonus');
});
