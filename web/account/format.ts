// Display forms of the billing views: credits, dates and token counts in the zh-CN locale.

const creditsFormat = new Intl.NumberFormat('zh-CN', {
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
  // A value that rounds to zero shows no sign.
  signDisplay: 'negative',
});
const countFormat = new Intl.NumberFormat('zh-CN');

/** Credits with exactly two decimals and grouped thousands; "—" for a value that is not a number. */
export function formatCredits(value: number | null | undefined): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  return creditsFormat.format(value);
}

/** A signed change of credits: "+" before a positive amount, a negative one carries its own sign. */
export function formatCreditsChange(value: number | null | undefined): string {
  const text = formatCredits(value);
  return typeof value === 'number' && value > 0 && text !== '0.00' ? `+${text}` : text;
}

/** A billing record's time as a local zh-CN date-time on the 24-hour clock; the raw text when unreadable. */
export function formatBillingDate(value: string | null | undefined): string {
  if (!value) return '—';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return date.toLocaleString('zh-CN', { hour12: false });
}

export function formatTokens(value: number | null | undefined): string {
  if (value === null || value === undefined) return '未提供';
  return countFormat.format(value);
}

export const transactionTypeLabels: Readonly<Record<string, string>> = Object.freeze({
  admin_adjust: '管理员调整',
  invite_grant: '邀请码发放',
  creation_consume: '创作消费',
  creation_refund: '故障退分',
  migration_adjust: '旧负余额归零',
});

export function transactionTypeLabel(type: string): string {
  return Object.hasOwn(transactionTypeLabels, type) ? transactionTypeLabels[type] : type;
}
