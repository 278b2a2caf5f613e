// Records of the credits account as the service sends them, and the budget rules that both the budget row and
// the send apply.
import type { BillingAccount } from '../core/types';
import { recordsOf } from '../core/records';

export type { BillingAccount, BillingOperation, BillingOperationDetail, BillingTransaction } from '../core/types';

export const BUDGET_DECIMALS_ERROR = '预算最多保留两位小数';
export const BUDGET_POSITIVE_ERROR = '本次预算必须大于零';
export const BUDGET_OVER_BALANCE_ERROR = '预算超过可用积分，请降低预算或联系管理员补分';

export const operationStatusLabels: Readonly<Record<string, string>> = Object.freeze({
  reserved: '已预留',
  running: '执行中',
  processing: '结算处理中',
  completed: '已完成',
  stopped: '主动停止',
  budget_exhausted: '预算用尽',
  failed: '系统故障，积分退还',
});

const UNSETTLED = new Set(['reserved', 'running', 'processing']);

export function isUnsettledStatus(status: string | undefined): boolean {
  return status !== undefined && UNSETTLED.has(status);
}

export function operationStatusLabel(status: string | undefined): string {
  if (status === undefined) return '';
  return Object.hasOwn(operationStatusLabels, status) ? operationStatusLabels[status] : status;
}

const BUDGET_PATTERN = /^\d+(?:\.\d{1,2})?$/;

/** The empty text when the budget text is acceptable against the balance, else the message to show. */
export function validateBudget(text: string, balance: number): string {
  const trimmed = text.trim();
  if (!BUDGET_PATTERN.test(trimmed)) return BUDGET_DECIMALS_ERROR;
  const value = Number(trimmed);
  if (!Number.isFinite(value) || value <= 0) return BUDGET_POSITIVE_ERROR;
  if (value > balance) return BUDGET_OVER_BALANCE_ERROR;
  return '';
}

/** The default budget text of a phase: its own entry, or "default" only when the phase has none. */
export function defaultBudgetFor(account: BillingAccount | null | undefined, phase: string): string {
  if (!account) return '';
  const budgets: Record<string, unknown> = account.default_budgets ?? {};
  let value = Object.hasOwn(budgets, phase) ? budgets[phase] : undefined;
  if (value === undefined || value === null) {
    value = Object.hasOwn(budgets, 'default') ? budgets.default : undefined;
  }
  if (typeof value === 'number' && Number.isFinite(value) && value > 0) return String(value);
  return '';
}

/** A valid account is an object whose balance is a number and whose default_budgets is present. */
export function isValidAccount(value: unknown): value is BillingAccount {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return typeof record.balance === 'number' && record.default_budgets !== undefined && record.default_budgets !== null;
}

/**
 * The account with its lists made safe to read: a service that leaves them out shows empty lists, and an entry
 * that is no record is left out.
 */
export function normalizeAccount(account: BillingAccount): BillingAccount {
  return {
    ...account,
    operations: recordsOf(account.operations),
    transactions: recordsOf(account.transactions),
  };
}
