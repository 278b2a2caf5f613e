import { Link } from 'react-router';
import { formatCredits } from './format';
import { useBillingStore } from './useBillingStore';
import './billing.css';

/** The credits chip of the sidebar footer. Its host refreshes the account; the chip only shows it. */
export function BillingChip() {
  const account = useBillingStore((s) => s.account);
  const loading = useBillingStore((s) => s.loading);
  const error = useBillingStore((s) => s.error);

  const status = account ? `预留 ${formatCredits(account.reserved)} 分` : loading ? '获取中' : '查看账单';
  return (
    <div className="billing-sidebar">
      <Link to="/settings" title="查看积分与账单">
        <span>可用积分</span>
        <strong>{account ? formatCredits(account.balance) : '—'}</strong>
        <span>
          {status}
          {error ? ' · 未更新' : ''}
        </span>
      </Link>
      {error ? (
        <button type="button" aria-label="重新获取积分" onClick={() => void useBillingStore.getState().refresh()}>
          重试
        </button>
      ) : null}
    </div>
  );
}
