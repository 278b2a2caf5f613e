import { useEffect, type ReactNode } from 'react';
import { RenderBoundary } from '../core/RenderBoundary';
import { BillingOperationDetails } from './BillingOperationDetails';
import { CREDITS_CONTACT } from './creditsContact';
import { formatBillingDate, formatCredits, formatCreditsChange, transactionTypeLabel } from './format';
import { useBillingStore } from './useBillingStore';
import './billing.css';
import { pageToasts } from '../core/toasts';

function CardHead({ title, line, children }: { title: string; line: string; children?: ReactNode }) {
  return (
    <div className="settings-card-head">
      <div className="settings-card-title">
        <h2>{title}</h2>
        <p>{line}</p>
      </div>
      {children}
    </div>
  );
}

async function copyContact() {
  // The group's number is no account's: said whoever is signed in.
  try {
    await navigator.clipboard.writeText(CREDITS_CONTACT);
    pageToasts.success('QQ群号已复制');
  } catch {
    pageToasts.error(`复制失败，请手动复制群号 ${CREDITS_CONTACT}`);
  }
}

/** The credits part of the settings page: balances, operations with their details, the ledger. */
export function BillingSection() {
  const account = useBillingStore((s) => s.account);
  const loading = useBillingStore((s) => s.loading);
  const error = useBillingStore((s) => s.error);

  useEffect(() => {
    const refresh = () => void useBillingStore.getState().refresh();
    refresh();
    window.addEventListener('online', refresh);
    return () => window.removeEventListener('online', refresh);
  }, []);

  const operations = account?.operations ?? [];
  const transactions = account?.transactions ?? [];

  return (
    <>
      <section className="settings-card">
        <CardHead title="积分与账单" line="统一使用平台模型，按实际用量消耗积分。积分永久有效。">
          <button
            type="button"
            className="settings-btn"
            disabled={loading}
            onClick={() => void useBillingStore.getState().refresh()}
          >
            {loading ? '刷新中…' : '刷新账目'}
          </button>
        </CardHead>
        {error ? (
          <p className="billing-error" role="alert">
            {error}。{account ? '以下是上次结果，尚未更新。' : '账户暂不可用。'}
          </p>
        ) : null}
        {account ? (
          <>
            <div className="billing-balances">
              <div>
                <span>可用积分</span>
                <strong>{formatCredits(account.balance)}</strong>
              </div>
              <dl>
                <div>
                  <dt>预留中</dt>
                  <dd>{formatCredits(account.reserved)} 分</dd>
                </div>
                <div>
                  <dt>总余额</dt>
                  <dd>{formatCredits(account.total_balance)} 分</dd>
                </div>
              </dl>
            </div>
            <p className="billing-hint">
              预留不代表已消费。开工前确认预算，未用退回；系统故障全退，主动停止按已用量扣分。掉线后后台继续，不会自动追加预算。
            </p>
          </>
        ) : !error ? (
          <p role="status">正在获取积分账户…</p>
        ) : null}
        <div className="billing-contact">
          <div>
            <strong>补充积分</strong>
            <p>
              加 QQ 群 <code>{CREDITS_CONTACT}</code>，联系管理员发放。
            </p>
          </div>
          <button type="button" className="settings-btn" onClick={() => void copyContact()}>
            复制群号
          </button>
        </div>
      </section>

      <section className="settings-card">
        <CardHead title="操作账单" line="展开查看每笔预算、模型用量和扣退原因。" />
        {operations.length ? (
          operations.map((operation) => (
            <RenderBoundary key={operation.operation_id} fallback="此账单无法显示。" resetKey={operation}>
              <BillingOperationDetails operation={operation} />
            </RenderBoundary>
          ))
        ) : (
          <p className="billing-hint">{account ? '暂无操作账单。' : '账户恢复后显示账单。'}</p>
        )}
      </section>

      <section className="settings-card">
        <CardHead title="积分流水" line="记录发放、调整和最终结算。历史流水保留。" />
        {transactions.length ? (
          <RenderBoundary fallback="积分流水无法显示。" resetKey={transactions}>
            <div className="billing-table-wrap">
              <table>
                <thead>
                  <tr>
                    <th>时间</th>
                    <th>变动</th>
                    <th>积分</th>
                    <th>变动后总余额</th>
                    <th>原因</th>
                  </tr>
                </thead>
                <tbody>
                  {transactions.map((tx) => (
                    <tr key={tx.tx_id}>
                      <td>{formatBillingDate(tx.created_at)}</td>
                      <td>
                        {transactionTypeLabel(tx.type)}
                        {tx.legacy ? ' · 旧账' : ''}
                      </td>
                      <td>{formatCreditsChange(tx.amount)}</td>
                      <td>{formatCredits(tx.balance_after)}</td>
                      <td>{tx.note}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          </RenderBoundary>
        ) : (
          <p className="billing-hint">{account ? '暂无积分变动。' : '账户恢复后显示流水。'}</p>
        )}
      </section>
    </>
  );
}
