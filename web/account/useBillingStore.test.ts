import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../core/testing/serviceHost';
import type { BillingAccount, BillingOperation } from './billing';

const api = vi.hoisted(() => ({ fetchBilling: vi.fn() }));
vi.mock('../core/api', () => api);

import { useBillingStore } from './useBillingStore';

function account(overrides: Partial<BillingAccount> = {}): BillingAccount {
  return {
    balance: 20,
    reserved: 2,
    total_balance: 22,
    enabled: true,
    default_budgets: { default: 5, character: 0 },
    operations: [],
    transactions: [],
    ...overrides,
  };
}

const store = () => useBillingStore.getState();

beforeEach(() => {
  api.fetchBilling.mockReset();
  store().reset();
});

describe('refresh', () => {
  it('two refreshes started before the answer make one request and share the account', async () => {
    const answer = deferred<BillingAccount>();
    api.fetchBilling.mockReturnValueOnce(answer.promise);
    const first = store().refresh();
    const second = store().refresh();
    expect(store().loading).toBe(true);
    answer.resolve(account());
    const [a, b] = await Promise.all([first, second]);
    expect(api.fetchBilling).toHaveBeenCalledTimes(1);
    expect(a).toEqual(b);
    expect(a?.balance).toBe(20);
    expect(store()).toMatchObject({ loading: false, error: '', budget: '5' });
  });

  it('a reset while a refresh runs drops the late answer, and the next refresh asks again', async () => {
    const late = deferred<BillingAccount>();
    api.fetchBilling.mockReturnValueOnce(late.promise).mockResolvedValueOnce(account({ balance: 7 }));
    store().setOwner('alice');
    const dropped = store().refresh();
    store().setOwner('bob');
    const fresh = store().refresh();
    late.resolve(account({ balance: 999 }));
    expect(await dropped).toBeNull();
    expect((await fresh)?.balance).toBe(7);
    expect(api.fetchBilling).toHaveBeenCalledTimes(2);
    expect(store()).toMatchObject({ owner: 'bob', loading: false, error: '' });
    expect(store().account?.balance).toBe(7);
  });

  it('a late failure from before a reset leaves loading and error alone', async () => {
    const late = deferred<BillingAccount>();
    api.fetchBilling.mockReturnValueOnce(late.promise);
    const dropped = store().refresh();
    store().reset();
    late.reject(new Error('boom'));
    expect(await dropped).toBeNull();
    expect(store()).toMatchObject({ loading: false, error: '', account: null });
  });

  it.each([
    ['an error object shows its message', new Error('余额服务维护中'), '余额服务维护中'],
    ['a host rejection (plain text) shows the store text', '连接失败: refused', '无法获取积分账户，请重试'],
  ])('a failure keeps the held account: %s', async (_name, failure, message) => {
    api.fetchBilling.mockResolvedValueOnce(account({ balance: 9 })).mockRejectedValueOnce(failure);
    await store().refresh();
    expect(await store().refresh()).toBeNull();
    expect(store()).toMatchObject({ error: message, loading: false });
    expect(store().account?.balance).toBe(9);
  });

  it.each([
    ['balance not a number', { balance: '20', default_budgets: {} }],
    ['default_budgets missing', { balance: 20 }],
    ['not an object', [1, 2]],
  ])('an answer that is not an account counts as a failure: %s', async (_name, answer) => {
    api.fetchBilling.mockResolvedValueOnce(answer);
    expect(await store().refresh()).toBeNull();
    expect(store().error).toBe('无法获取积分账户，请重试');
  });

  it('an account without its lists reads them as empty', async () => {
    api.fetchBilling.mockResolvedValueOnce({ balance: 1, default_budgets: {}, enabled: true });
    const got = await store().refresh();
    expect(got?.operations).toEqual([]);
    expect(got?.transactions).toEqual([]);
  });
});

describe('budget and phase', () => {
  it('an edited budget survives a refresh and its own phase, and a change of phase replaces it', async () => {
    api.fetchBilling.mockResolvedValue(account({ default_budgets: { default: 5, outline: 3 } }));
    await store().refresh();
    store().setBudget('8');
    await store().refresh();
    store().selectPhase('default');
    expect(store()).toMatchObject({ budget: '8', budgetEdited: true });
    store().selectPhase('outline');
    expect(store()).toMatchObject({ phase: 'outline', budget: '3', budgetEdited: false });
  });

  it('the phase current when the answer arrives picks the default', async () => {
    const answer = deferred<BillingAccount>();
    api.fetchBilling.mockReturnValueOnce(answer.promise);
    const pending = store().refresh();
    store().selectPhase('character');
    answer.resolve(account());
    await pending;
    expect(store().budget).toBe('');
  });
});

describe('submissionBudget', () => {
  async function loaded(over: Partial<BillingAccount> = {}) {
    api.fetchBilling.mockResolvedValue(account(over));
    await store().refresh();
  }

  it.each([
    ['12.5', 12.5],
    [' 7 ', 7],
    ['20', 20],
  ])('budget %j is sent as %s', async (text, sent) => {
    await loaded();
    store().setBudget(text);
    await expect(store().submissionBudget('default')).resolves.toBe(sent);
  });

  it.each([
    ['12.345', '预算最多保留两位小数'],
    ['', '预算最多保留两位小数'],
    ['0', '本次预算必须大于零'],
    ['20.01', '预算超过可用积分，请降低预算或联系管理员补分'],
  ])('budget %j is refused with %s', async (text, message) => {
    await loaded();
    store().setBudget(text);
    await expect(store().submissionBudget('default')).rejects.toThrow(message);
  });

  it('compares the budget the user saw with the fresh balance', async () => {
    await loaded({ balance: 20 });
    store().setBudget('15');
    api.fetchBilling.mockResolvedValue(account({ balance: 10, default_budgets: { default: 1 } }));
    await expect(store().submissionBudget('default')).rejects.toThrow('预算超过可用积分');
  });

  it('the first send after billing turns out on is refused, the next one passes', async () => {
    api.fetchBilling.mockResolvedValue(account());
    await expect(store().submissionBudget('default')).rejects.toThrow('积分计费已启用，请先确认本次预算后再发送');
    expect(store().budget).toBe('5');
    await expect(store().submissionBudget('default')).resolves.toBe(5);
  });

  it('billing off sends no budget whatever the text holds', async () => {
    await loaded({ enabled: false });
    store().setBudget('abc');
    await expect(store().submissionBudget('default')).resolves.toBeNull();
  });

  it('a reset during the wait refuses the send as an account switch', async () => {
    await loaded();
    const answer = deferred<BillingAccount>();
    api.fetchBilling.mockReturnValueOnce(answer.promise);
    const send = store().submissionBudget('default');
    store().setOwner('someone-else');
    answer.resolve(account());
    await expect(send).rejects.toThrow('账号已切换，请重新确认预算');
  });

  it('a failed refresh refuses with the store error', async () => {
    await loaded();
    api.fetchBilling.mockRejectedValueOnce(new Error('账户冻结'));
    await expect(store().submissionBudget('default')).rejects.toThrow('账户冻结');
    api.fetchBilling.mockRejectedValueOnce('no connection');
    await expect(store().submissionBudget('default')).rejects.toThrow('无法获取积分账户，请重试');
  });
});

describe('receiveOperation', () => {
  const op = (id: string, status = 'completed') => ({ operation_id: id, status, charged: 1 }) as BillingOperation;

  it('moves a listed operation to the front with the new record and refreshes', async () => {
    await (api.fetchBilling.mockResolvedValue(account({ operations: [op('a'), op('b'), op('c')] })), store().refresh());
    const never = deferred<BillingAccount>();
    api.fetchBilling.mockReturnValueOnce(never.promise);
    store().receiveOperation(op('b', 'running'));
    expect(store().account?.operations.map((o) => [o.operation_id, o.status])).toEqual([
      ['b', 'running'],
      ['a', 'completed'],
      ['c', 'completed'],
    ]);
    expect(api.fetchBilling).toHaveBeenCalledTimes(2);
  });

  it('keeps at most 50, dropping the oldest at the end', async () => {
    const fifty = Array.from({ length: 50 }, (_, i) => op(`op${i}`));
    await (api.fetchBilling.mockResolvedValue(account({ operations: fifty })), store().refresh());
    api.fetchBilling.mockReturnValueOnce(deferred<BillingAccount>().promise);
    store().receiveOperation(op('new'));
    const ids = store().account!.operations.map((o) => o.operation_id);
    expect(ids).toHaveLength(50);
    expect(ids[0]).toBe('new');
    expect(ids).not.toContain('op49');
  });

  // The service's lists may hold entries that are no records: they are left out, and a run's operation still lands.
  it('an account whose lists hold entries that are no records keeps the records, and takes an operation on top', async () => {
    const tx = { tx_id: 'x1', amount: 1 } as BillingAccount['transactions'][number];
    const odd = [null, 'op', 7] as unknown as BillingOperation[];
    api.fetchBilling.mockResolvedValue(account({ operations: [odd[0], op('a'), ...odd.slice(1)], transactions: [null, tx] as never }));
    await store().refresh();
    expect(store().account).toMatchObject({ operations: [op('a')], transactions: [tx] });
    api.fetchBilling.mockReturnValueOnce(deferred<BillingAccount>().promise);
    expect(() => store().receiveOperation(op('b'))).not.toThrow();
    expect(store().account?.operations.map((o) => o.operation_id)).toEqual(['b', 'a']);
  });

  it('without an account it only starts a refresh', () => {
    api.fetchBilling.mockReturnValueOnce(deferred<BillingAccount>().promise);
    store().receiveOperation(op('x'));
    expect(store().account).toBeNull();
    expect(api.fetchBilling).toHaveBeenCalledTimes(1);
  });
});

it('setOwner with the same name keeps the account; another name resets it', async () => {
  api.fetchBilling.mockResolvedValue(account());
  store().setOwner('alice');
  await store().refresh();
  store().setOwner('alice');
  expect(store().account).not.toBeNull();
  store().setOwner('bob');
  expect(store()).toMatchObject({ owner: 'bob', account: null, budget: '', phase: 'default' });
});
