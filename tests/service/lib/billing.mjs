// The credits account: reservations per run, settlement into the ledger, operations and their detail.
import { HttpError } from './http.mjs';

export const OPEN_STATUSES = ['reserved', 'running', 'processing'];
export const FINAL_STATUSES = ['completed', 'stopped', 'budget_exhausted', 'failed'];
const LISTED_OPERATIONS = 50;

export const round2 = (n) => Math.round(n * 100) / 100;

export function newAccount() {
  return {
    enabled: true,
    balance: 0,
    reserved: 0,
    default_budgets: { default: 5 },
    operations: [], // newest first
    transactions: [], // newest first
    // "immediate": a run's operation settles when the run ends; "deferred": it waits in processing
    // and settles on the next read of the account.
    settle: 'immediate',
    seq: 0,
  };
}

const total = (account) => round2(account.balance + account.reserved);

export function grant(state, user, amount, type = 'admin_adjust', note = '', legacy = false) {
  const account = user.billing;
  account.balance = round2(account.balance + amount);
  book(state, account, { type, amount, note, legacy });
}

function book(state, account, { type, amount, note, legacy = false }) {
  account.seq += 1;
  account.transactions.unshift({
    tx_id: `tx-${account.seq}`,
    created_at: state.clock().toISOString(),
    type,
    legacy,
    amount: round2(amount),
    balance_after: total(account),
    note,
  });
}

const operationRecord = (op) => ({
  operation_id: op.operation_id,
  request_id: op.request_id,
  status: op.status,
  budget: op.budget,
  charged: op.charged,
  consumed: op.consumed,
  missing_usage: op.missing_usage,
  thread_id: op.thread_id,
  trace_id: op.trace_id,
  created_at: op.created_at,
});

export const operationDetail = (op) => ({ ...operationRecord(op), result: op.result, calls: op.calls });

export function accountView(user) {
  const account = user.billing;
  return {
    balance: account.balance,
    reserved: account.reserved,
    total_balance: total(account),
    enabled: account.enabled,
    default_budgets: account.default_budgets,
    operations: account.operations.slice(0, LISTED_OPERATIONS).map(operationRecord),
    transactions: account.transactions,
  };
}

// The service's refusals of a run's budget, as codes the engine recognises in "HTTP {status}: {body}".
export function checkBudget(account, protocol, budget) {
  const refuse = (status, code, message) => new HttpError(status, { code, message });
  if (protocol !== 2) throw refuse(426, 'billing_upgrade_required', '客户端版本过旧，请更新后再试');
  if (budget === undefined || budget === null) throw refuse(400, 'budget_required', '请先确认本次预算');
  if (typeof budget !== 'number' || !Number.isFinite(budget) || budget <= 0 || round2(budget) !== budget) {
    throw refuse(422, 'billing_invalid', '预算必须是大于零且最多两位小数的数');
  }
  if (budget > account.balance) throw refuse(402, 'insufficient_credits', '积分不足，请降低预算或联系管理员补分');
}

export function openOperation(state, user, { budget, request_id = '', thread_id = '', trace_id = '' }) {
  const account = user.billing;
  if (budget > account.balance) throw new HttpError(402, { code: 'insufficient_credits', message: '积分不足' });
  account.balance = round2(account.balance - budget);
  account.reserved = round2(account.reserved + budget);
  account.seq += 1;
  const op = {
    operation_id: `op-${account.seq}-${Math.random().toString(16).slice(2, 8)}`,
    request_id,
    status: 'reserved',
    budget,
    charged: 0,
    consumed: 0,
    missing_usage: 0,
    thread_id,
    trace_id,
    created_at: state.clock().toISOString(),
    result: undefined,
    calls: [],
  };
  account.operations.unshift(op);
  return op;
}

export function findOperation(user, id) {
  const op = user.billing.operations.find((o) => o.operation_id === id);
  if (!op) throw new HttpError(404, '操作不存在');
  return op;
}

// Moves an operation on. A final status releases the reservation: what is charged leaves the account,
// the rest returns to the balance. Settled operations never move again.
// A processing operation given `then` settles into that status on the next read of the account.
export function transition(state, user, op, status, { consumed, charged, then } = {}) {
  if (FINAL_STATUSES.includes(op.status)) throw new HttpError(409, `操作已结算（${op.status}）`);
  if (!OPEN_STATUSES.includes(status) && !FINAL_STATUSES.includes(status)) throw new HttpError(422, `未知状态 ${status}`);
  if (consumed !== undefined) op.consumed = round2(Math.max(0, consumed));
  if (status === 'processing' && then !== undefined) {
    if (!FINAL_STATUSES.includes(then)) throw new HttpError(422, `未知结算状态 ${then}`);
    op.pending = then;
  }
  op.status = status;
  if (!FINAL_STATUSES.includes(status)) return op;

  const account = user.billing;
  const byStatus = { completed: op.consumed, stopped: op.consumed, budget_exhausted: op.budget, failed: 0 };
  const due = charged !== undefined ? charged : byStatus[status];
  op.charged = round2(Math.min(Math.max(due, 0), op.budget));
  account.reserved = round2(account.reserved - op.budget);
  account.balance = round2(account.balance + op.budget - op.charged);
  delete op.pending;
  if (status === 'failed' && op.consumed > 0) {
    // A system fault is booked and refunded in full, so the ledger shows both sides.
    account.balance = round2(account.balance - op.consumed);
    book(state, account, { type: 'creation_consume', amount: -op.consumed, note: `操作 ${op.request_id}` });
    account.balance = round2(account.balance + op.consumed);
    book(state, account, { type: 'creation_refund', amount: op.consumed, note: '系统故障退分' });
  } else if (op.charged > 0) {
    book(state, account, { type: 'creation_consume', amount: -op.charged, note: `操作 ${op.request_id}` });
  }
  return op;
}

// How a finished run leaves its operation: settled now, or waiting in processing for the next read.
export function finishOperation(state, user, op, status, consumed) {
  if (user.billing.settle === 'deferred') {
    return transition(state, user, op, 'processing', { consumed, then: status });
  }
  return transition(state, user, op, status, { consumed });
}

function settlePending(state, user) {
  for (const op of user.billing.operations) {
    if (op.status === 'processing' && op.pending) transition(state, user, op, op.pending);
  }
}

export function register(router) {
  router.add('GET', '/api/me/billing', ({ state, user }) => {
    settlePending(state, user);
    return accountView(user);
  });

  router.add('GET', '/api/me/billing/operations/:operation', ({ user, params }) =>
    operationDetail(findOperation(user, params.operation)),
  );
}

// Test controls: toggles and transitions that the real service makes on its own schedule.
export function registerControl(router, userFor) {
  router.add('POST', '/__control/billing', ({ state, body = {} }) => {
    const user = userFor(state, body);
    const account = user.billing;
    if (typeof body.enabled === 'boolean') account.enabled = body.enabled;
    if (typeof body.balance === 'number') account.balance = round2(body.balance);
    if (body.default_budgets && typeof body.default_budgets === 'object') account.default_budgets = body.default_budgets;
    if (body.settle === 'immediate' || body.settle === 'deferred') account.settle = body.settle;
    return accountView(user);
  });

  router.add('POST', '/__control/billing/grant', ({ state, body = {} }) => {
    const user = userFor(state, body);
    if (typeof body.amount !== 'number') throw new HttpError(422, 'amount 必须是数字');
    grant(state, user, body.amount, body.type ?? 'admin_adjust', body.note ?? '', body.legacy === true);
    return accountView(user);
  });

  router.add('POST', '/__control/billing/operations', ({ state, body = {} }) => {
    const user = userFor(state, body);
    if (typeof body.budget !== 'number' || body.budget <= 0) throw new HttpError(422, 'budget 必须是正数');
    const op = openOperation(state, user, body);
    if (Array.isArray(body.calls)) op.calls = body.calls;
    if (body.result && typeof body.result === 'object') op.result = body.result;
    if (typeof body.missing_usage === 'number') op.missing_usage = body.missing_usage;
    const then = body.status === 'processing' ? (body.then ?? 'completed') : undefined;
    if (body.status && body.status !== 'reserved') transition(state, user, op, body.status, { ...body, then });
    else if (typeof body.consumed === 'number') op.consumed = round2(body.consumed);
    return operationDetail(op);
  });

  router.add('POST', '/__control/billing/operations/:operation', ({ state, body = {}, params }) => {
    const user = userFor(state, body);
    const op = findOperation(user, params.operation);
    if (typeof body.status !== 'string') throw new HttpError(422, '缺少 status');
    const then = body.status === 'processing' ? (body.then ?? 'completed') : undefined;
    transition(state, user, op, body.status, { ...body, then });
    return operationDetail(op);
  });
}
