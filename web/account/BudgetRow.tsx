import { useEffect } from 'react';
import { validateBudget } from './billing';
import { formatCredits } from './format';
import { useBillingStore } from './useBillingStore';
import './billing.css';

/** The budget of the next run, above the prompt box; the composer gives it the pipeline's phase. */
export function BudgetRow({ phase }: { phase: string }) {
  const account = useBillingStore((s) => s.account);
  const loading = useBillingStore((s) => s.loading);
  const error = useBillingStore((s) => s.error);
  const budget = useBillingStore((s) => s.budget);

  useEffect(() => {
    useBillingStore.getState().selectPhase(phase);
  }, [phase]);

  const refresh = () => void useBillingStore.getState().refresh();

  if (!account) {
    return (
      <div className="billing-budget" role="status">
        <span>{error ? '无法获取积分账户。' : '正在获取本次预算…'}</span>
        <button type="button" disabled={loading} onClick={refresh}>
          重试
        </button>
      </div>
    );
  }

  if (account.enabled === false) {
    return <div className="billing-budget">积分计费暂未启用，模型由平台提供。</div>;
  }

  const message = validateBudget(budget, account.balance);
  return (
    <div className="billing-budget">
      <label>
        本次最多扣{' '}
        <input
          type="number"
          inputMode="decimal"
          min="0.01"
          step="0.01"
          aria-label="本次最多使用积分"
          value={budget}
          onChange={(e) => useBillingStore.getState().setBudget(e.target.value)}
        />{' '}
        分
      </label>
      <span>
        可用 {formatCredits(account.balance)} 分{error ? '（未更新）' : ''} · 未用退回
      </span>
      {error ? (
        <span className="billing-error" role="alert">
          账户未更新，请重试后发送。
          <button type="button" disabled={loading} onClick={refresh}>
            重试
          </button>
        </span>
      ) : message ? (
        <span className="billing-error" role="status">
          {message}
        </span>
      ) : null}
    </div>
  );
}
