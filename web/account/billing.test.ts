import { describe, expect, it } from 'vitest';
import {
  BUDGET_DECIMALS_ERROR,
  BUDGET_OVER_BALANCE_ERROR,
  BUDGET_POSITIVE_ERROR,
  defaultBudgetFor,
  isValidAccount,
  operationStatusLabel,
  validateBudget,
  type BillingAccount,
} from './billing';

function account(defaultBudgets: Record<string, unknown>): BillingAccount {
  return {
    balance: 20,
    reserved: 0,
    total_balance: 20,
    enabled: true,
    default_budgets: defaultBudgets as Record<string, number>,
    operations: [],
    transactions: [],
  };
}

describe('validateBudget against a balance of 20', () => {
  it.each([
    ['12.5', ''],
    ['12.34', ''],
    ['20', ''],
    [' 7 ', ''],
    ['\t7\n', ''],
    ['12.345', BUDGET_DECIMALS_ERROR],
    ['', BUDGET_DECIMALS_ERROR],
    ['   ', BUDGET_DECIMALS_ERROR],
    ['-1', BUDGET_DECIMALS_ERROR],
    ['+1', BUDGET_DECIMALS_ERROR],
    ['1e2', BUDGET_DECIMALS_ERROR],
    ['.5', BUDGET_DECIMALS_ERROR],
    ['5.', BUDGET_DECIMALS_ERROR],
    ['1,000', BUDGET_DECIMALS_ERROR],
    ['１２', BUDGET_DECIMALS_ERROR],
    ['0', BUDGET_POSITIVE_ERROR],
    ['0.00', BUDGET_POSITIVE_ERROR],
    ['9'.repeat(400), BUDGET_POSITIVE_ERROR],
    ['20.01', BUDGET_OVER_BALANCE_ERROR],
    ['0.01', ''],
  ])('%j gives %j', (text, message) => {
    expect(validateBudget(text, 20)).toBe(message);
  });
});

describe('defaultBudgetFor', () => {
  it.each([
    ['the phase entry wins over default', { default: 3, outline: 4 }, 'outline', '4'],
    ['a phase without an entry falls back to default', { default: 3, character: 0 }, 'outline', '3'],
    ['a zero phase entry does not fall back', { default: 3, character: 0 }, 'character', ''],
    ['a negative phase entry does not fall back', { default: 3, text: -1 }, 'text', ''],
    ['a text phase entry does not fall back', { default: 3, text: '5' }, 'text', ''],
    ['a null phase entry falls back', { default: 3, text: null }, 'text', '3'],
    ['a fraction keeps its shortest form', { default: 2.5 }, 'theme', '2.5'],
    ['no default at all gives empty', {}, 'theme', ''],
    ['an inherited name is not an entry', { default: 3 }, 'toString', '3'],
  ])('%s', (_name, budgets, phase, expected) => {
    expect(defaultBudgetFor(account(budgets), phase)).toBe(expected);
  });

  it('gives the empty text without an account', () => {
    expect(defaultBudgetFor(null, 'default')).toBe('');
  });
});

describe('isValidAccount', () => {
  it.each([
    [{ balance: 1, default_budgets: {} }, true],
    [{ balance: 0, default_budgets: { default: 1 } }, true],
    [{ balance: '1', default_budgets: {} }, false],
    [{ balance: 1 }, false],
    [{ balance: 1, default_budgets: null }, false],
    [null, false],
    [[], false],
    ['account', false],
  ])('%j is valid: %s', (value, valid) => {
    expect(isValidAccount(value)).toBe(valid);
  });
});

describe('operationStatusLabel', () => {
  it.each([
    ['processing', '结算处理中'],
    ['failed', '系统故障，积分退还'],
    ['budget_exhausted', '预算用尽'],
    ['paused', 'paused'],
    ['constructor', 'constructor'],
  ])('%s reads %s', (status, label) => {
    expect(operationStatusLabel(status)).toBe(label);
  });
});
