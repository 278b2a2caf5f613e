import { useCallback, useEffect, useRef, useState, type SyntheticEvent } from 'react';
import { Link } from 'react-router';
import { fetchBillingOperation } from '../core/api';
import { RenderBoundary } from '../core/RenderBoundary';
import { isUnsettledStatus, operationStatusLabel, type BillingOperation, type BillingOperationDetail } from './billing';
import type { BillingCall } from '../core/types';
import { formatBillingDate, formatCredits, formatTokens } from './format';
import { recordsOf } from '../core/records';

const DETAIL_FAILED = '无法获取明细';

function billingNote(call: BillingCall): string {
  if (!call.usage_known) return '用量缺失，不估扣';
  return call.billable ? '正常创作' : '故障重试，平台承担';
}

function savedText(detail: BillingOperationDetail | null): string {
  const result = detail?.result;
  if (!result) return '';
  for (const text of [result.content, result.markdown, result.optimized, result.question]) {
    if (typeof text === 'string' && text !== '') return text;
  }
  return '';
}

/** One operation of the billing list, expandable into its charge, its model calls and its saved result. */
export function BillingOperationDetails({ operation }: { operation: BillingOperation }) {
  const [detail, setDetail] = useState<BillingOperationDetail | null>(null);
  const [detailError, setDetailError] = useState('');
  const [detailLoading, setDetailLoading] = useState(false);
  const [open, setOpen] = useState(false);
  const operationId = operation.operation_id;

  // Every read takes the next number; only the answer to the latest one is applied.
  const latestRequest = useRef(0);

  const requestDetail = useCallback(() => {
    const request = ++latestRequest.current;
    fetchBillingOperation(operationId).then(
      (answer) => {
        if (request !== latestRequest.current) return;
        // An answer that is no record holds no detail: it reads as a failed read, with its retry.
        const readable = typeof answer === 'object' && answer !== null;
        if (readable) setDetail(answer);
        setDetailError(readable ? '' : DETAIL_FAILED);
        setDetailLoading(false);
      },
      (error: unknown) => {
        if (request !== latestRequest.current) return;
        setDetailError(error instanceof Error && error.message ? error.message : DETAIL_FAILED);
        setDetailLoading(false);
      },
    );
  }, [operationId]);

  const loadDetail = () => {
    setDetailLoading(true);
    requestDetail();
  };

  const onToggle = (event: SyntheticEvent<HTMLDetailsElement>) => {
    const nowOpen = event.currentTarget.open;
    if (nowOpen === open) return;
    setOpen(nowOpen);
    if (nowOpen) loadDetail();
  };

  // A refresh that moves the open operation on (status, consumption, missing usage) reads its detail again:
  // the render that sees the change shows the read as under way, the effect after it sends it.
  const version = `${operation.status}|${operation.consumed}|${operation.missing_usage}`;
  const [shownVersion, setShownVersion] = useState(version);
  if (shownVersion !== version) {
    setShownVersion(version);
    if (open) setDetailLoading(true);
  }
  const requestedVersion = useRef(version);
  useEffect(() => {
    if (requestedVersion.current === version) return;
    requestedVersion.current = version;
    if (open) requestDetail();
  }, [version, open, requestDetail]);

  const status = typeof detail?.status === 'string' ? detail.status : operation.status;
  const charged = detail ? detail.charged : operation.charged;
  const saved = savedText(detail);
  const calls = recordsOf<BillingCall>(detail?.calls);
  const missingUsage = Number(detail?.missing_usage ?? 0);

  return (
    <details className="billing-operation" open={open} onToggle={onToggle}>
      <summary>
        <span>
          <span>{formatBillingDate(operation.created_at)}</span>
          <small>{operationStatusLabel(status)}</small>
        </span>
        <span>
          <span>预算 {formatCredits(operation.budget)} 分</span>
          <strong>{isUnsettledStatus(status) ? '尚未结算' : `实扣 ${formatCredits(charged)} 分`}</strong>
        </span>
      </summary>
      <div className="billing-operation-content">
        <p className="billing-hint">操作 {operation.request_id ?? ''}。明细按实际用量记录，最终按整笔汇总保留两位小数。</p>
        {detailLoading ? (
          <p role="status">明细获取中…</p>
        ) : detailError ? (
          <div className="billing-error" role="alert">
            {detailError}
            <button type="button" onClick={loadDetail}>
              重试
            </button>
          </div>
        ) : detail ? (
          <RenderBoundary fallback="明细无法显示。" resetKey={detail}>
            <div className="billing-table-wrap">
              <table>
                <caption>模型调用明细</caption>
                <thead>
                  <tr>
                    <th>模型</th>
                    <th>输入</th>
                    <th>缓存</th>
                    <th>输出</th>
                    <th>计费说明</th>
                  </tr>
                </thead>
                <tbody>
                  {calls.map((call, index) => (
                    <tr key={index}>
                      <td>{call.model}</td>
                      <td>{formatTokens(call.input_tokens)}</td>
                      <td>{formatTokens(call.cached_tokens)}</td>
                      <td>{formatTokens(call.output_tokens)}</td>
                      <td>{billingNote(call)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            {calls.length === 0 ? <p className="billing-hint">尚无模型调用明细。</p> : null}
            {missingUsage > 0 ? (
              <p className="billing-hint">有 {missingUsage} 次调用缺失用量，未知部分由平台承担。</p>
            ) : null}
            {saved ? (
              <details className="billing-saved-result">
                <summary>查看已保存结果</summary>
                <pre>{saved}</pre>
              </details>
            ) : (
              <p>
                <Link to="/">返回工作区查看任务与已有内容</Link>
              </p>
            )}
          </RenderBoundary>
        ) : null}
      </div>
    </details>
  );
}
