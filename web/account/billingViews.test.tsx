import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RenderBoundary } from '../core/RenderBoundary';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';
import type { BillingAccount, BillingOperation } from './billing';
import { BillingChip } from './BillingChip';
import { BillingOperationDetails } from './BillingOperationDetails';
import { BillingSection } from './BillingSection';
import { BudgetRow } from './BudgetRow';
import { CREDITS_CONTACT } from './creditsContact';
import { useBillingStore } from './useBillingStore';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

let host: FakeHost;
const operation = (over: Partial<BillingOperation> = {}): BillingOperation => ({
  operation_id: 'op-1',
  request_id: 'msg-1',
  status: 'completed',
  budget: 10,
  charged: 3.5,
  consumed: 3.5,
  missing_usage: 0,
  thread_id: 't1',
  trace_id: 'tr1',
  created_at: '2026-03-04T05:06:07Z',
  ...over,
} as BillingOperation);
const account = (over: Partial<BillingAccount> = {}): BillingAccount => ({
  balance: 1234.5,
  reserved: 3,
  total_balance: 1237.5,
  enabled: true,
  default_budgets: { default: 5 },
  operations: [],
  transactions: [],
  ...over,
});

beforeEach(() => {
  toast.error.mockReset();
  toast.success.mockReset();
  host = installFakeHost();
  useBillingStore.getState().reset();
});
afterEach(() => host.uninstall());

const withRouter = (node: React.ReactNode) => render(<MemoryRouter>{node}</MemoryRouter>);
async function loadAccount(answer: FakeAnswer) {
  host.route('GET', '/api/me/billing', answer);
  await act(() => useBillingStore.getState().refresh());
}

describe('BudgetRow', () => {
  it('without an account says it is fetching, or that it failed, with a retry', async () => {
    render(<BudgetRow phase="default" />);
    expect(screen.getByRole('status')).toHaveTextContent('正在获取本次预算…');
    await loadAccount(json(503, { detail: '维护中' }));
    expect(screen.getByRole('status')).toHaveTextContent('无法获取积分账户。');
    host.route('GET', '/api/me/billing', json(200, account()));
    await userEvent.click(screen.getByRole('button', { name: '重试' }));
    expect(await screen.findByLabelText('本次最多使用积分')).toHaveValue(5);
  });

  it('with billing off shows only that and no input', async () => {
    await loadAccount(json(200, account({ enabled: false })));
    render(<BudgetRow phase="default" />);
    expect(screen.getByText('积分计费暂未启用，模型由平台提供。')).toBeInTheDocument();
    expect(screen.queryByRole('spinbutton')).toBeNull();
  });

  it('checks the typed budget as the send will, against the balance', async () => {
    await loadAccount(json(200, account({ balance: 20 })));
    render(<BudgetRow phase="default" />);
    expect(screen.getByText(/可用 20\.00 分/)).toBeInTheDocument();
    const input = screen.getByLabelText('本次最多使用积分');
    fireEvent.change(input, { target: { value: '1.234' } });
    expect(screen.getByRole('status')).toHaveTextContent('预算最多保留两位小数');
    fireEvent.change(input, { target: { value: '25' } });
    expect(screen.getByRole('status')).toHaveTextContent('预算超过可用积分');
    fireEvent.change(input, { target: { value: '12.5' } });
    expect(screen.queryByRole('status')).toBeNull();
    expect(useBillingStore.getState()).toMatchObject({ budget: '12.5', budgetEdited: true });
  });

  it('selects its phase, taking that phase default', async () => {
    await loadAccount(json(200, account({ default_budgets: { default: 5, outline: 8 } })));
    const { rerender } = render(<BudgetRow phase="default" />);
    rerender(<BudgetRow phase="outline" />);
    expect(screen.getByLabelText('本次最多使用积分')).toHaveValue(8);
  });

  it('marks a stale account and asks for a retry before sending', async () => {
    await loadAccount(json(200, account()));
    await loadAccount(json(500, { detail: '超时' }));
    render(<BudgetRow phase="default" />);
    expect(screen.getByText(/（未更新）/)).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent('账户未更新，请重试后发送。');
  });
});

describe('BillingChip', () => {
  it.each([
    ['no account while loading', () => host.route('GET', '/api/me/billing', () => new Promise(() => undefined)), '—', '获取中'],
    ['an account', () => loadAccount(json(200, account())), '1,234.50', '预留 3.00 分'],
    ['a failed first load', () => loadAccount(json(500, {})), '—', '查看账单 · 未更新'],
  ])('shows %s', async (_name, arrange, figure, line) => {
    await arrange();
    if (!useBillingStore.getState().account && !useBillingStore.getState().error) void useBillingStore.getState().refresh();
    withRouter(<BillingChip />);
    const link = screen.getByRole('link', { name: /可用积分/ });
    expect(link).toHaveAttribute('href', '/settings');
    expect(within(link).getByText(figure)).toBeInTheDocument();
    expect(link).toHaveTextContent(line);
    expect(!!screen.queryByRole('button', { name: '重新获取积分' })).toBe(line.includes('未更新'));
  });
});

describe('BillingOperationDetails', () => {
  const detail = (over: Record<string, unknown> = {}) => ({
    ...operation(),
    calls: [
      { model: 'm-a', input_tokens: 1200, cached_tokens: null, output_tokens: 30, usage_known: true, billable: true },
      { model: 'm-b', input_tokens: 5, cached_tokens: 0, output_tokens: 5, usage_known: true, billable: false },
      { model: 'm-c', input_tokens: null, cached_tokens: null, output_tokens: null, usage_known: false, billable: true },
    ],
    missing_usage: 1,
    result: { content: '', markdown: '# 第一章' },
    ...over,
  });

  it('opening reads the detail: calls with their notes, missing usage and the saved result', async () => {
    host.route('GET', '/api/me/billing/operations/op-1', json(200, detail()));
    const { container } = withRouter(<BillingOperationDetails operation={operation()} />);
    expect(container.querySelector('summary')).toHaveTextContent('实扣 3.50 分');
    await userEvent.click(screen.getByText(/预算 10\.00 分/));
    const table = await screen.findByRole('table', { name: '模型调用明细' });
    const rows = within(table).getAllByRole('row').slice(1).map((r) => r.textContent);
    expect(rows).toEqual(['m-a1,200未提供30正常创作', 'm-b505故障重试，平台承担', 'm-c未提供未提供未提供用量缺失，不估扣']);
    expect(screen.getByText('有 1 次调用缺失用量，未知部分由平台承担。')).toBeInTheDocument();
    expect(screen.getByText('查看已保存结果')).toBeInTheDocument();
    expect(screen.getByText('# 第一章')).toBeInTheDocument();
    expect(screen.getByText(/操作 msg-1。/)).toBeInTheDocument();
  });

  it('a detail without calls or saved text says so and links back to the workspace', async () => {
    host.route('GET', '/api/me/billing/operations/op-1', json(200, detail({ calls: [], missing_usage: 0, result: null })));
    withRouter(<BillingOperationDetails operation={operation()} />);
    await userEvent.click(screen.getByText(/预算 10\.00 分/));
    expect(await screen.findByText('尚无模型调用明细。')).toBeInTheDocument();
    expect(screen.getByRole('link', { name: '返回工作区查看任务与已有内容' })).toHaveAttribute('href', '/');
  });

  it('an unsettled operation shows no charge; a refresh that completes it re-reads the open detail', async () => {
    host.route('GET', '/api/me/billing/operations/op-1', json(200, detail({ status: 'processing', charged: 0 })));
    const processing = operation({ status: 'processing', charged: 0 });
    const { rerender, container } = withRouter(<BillingOperationDetails operation={processing} />);
    expect(container.querySelector('summary')).toHaveTextContent('尚未结算');
    expect(container.querySelector('summary')).toHaveTextContent('结算处理中');
    await userEvent.click(screen.getByText(/预算 10\.00 分/));
    await screen.findByRole('table');
    host.route('GET', '/api/me/billing/operations/op-1', json(200, detail({ status: 'completed', charged: 4 })));
    rerender(
      <MemoryRouter>
        <BillingOperationDetails operation={{ ...processing, status: 'completed', charged: 4 }} />
      </MemoryRouter>,
    );
    await waitFor(() => expect(container.querySelector('summary')).toHaveTextContent('实扣 4.00 分'));
    expect(host.requests.filter((r) => r.path.startsWith('/api/me/billing/operations/'))).toHaveLength(2);
  });

  it('a failed detail read shows its message with a retry, and the id travels encoded', async () => {
    const answer = deferred<FakeAnswer>();
    host.route('GET', '/api/me/billing/operations/a%2Fb%20c', () => answer.promise);
    withRouter(<BillingOperationDetails operation={operation({ operation_id: 'a/b c' })} />);
    await userEvent.click(screen.getByText(/预算 10\.00 分/));
    expect(screen.getByRole('status')).toHaveTextContent('明细获取中…');
    answer.resolve(json(404, { detail: '操作不存在' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('操作不存在');
    host.route('GET', '/api/me/billing/operations/a%2Fb%20c', json(200, detail({ operation_id: 'a/b c' })));
    await userEvent.click(screen.getByRole('button', { name: '重试' }));
    expect(await screen.findByRole('table')).toBeInTheDocument();
  });
});

// A detail answer the view cannot draw stays inside its operation: the summary and the page stay.
describe('BillingOperationDetails given an odd detail', () => {
  const PAGE_FAILED = '页面出错，无法显示。请关闭后重新打开枢砾。';
  const path = '/api/me/billing/operations/op-1';
  const good = { ...operation(), calls: [], missing_usage: 0, result: null };
  const call = { model: 'm-a', input_tokens: 1, cached_tokens: 1, output_tokens: 1, usage_known: true, billable: true };
  const open = async (answer: unknown) => {
    host.route('GET', path, json(200, answer));
    const { container } = withRouter(
      <RenderBoundary fallback={PAGE_FAILED}>
        <BillingOperationDetails operation={operation()} />
      </RenderBoundary>,
    );
    await userEvent.click(screen.getByText(/预算 10\.00 分/));
    await waitFor(() => expect(screen.queryByText('明细获取中…')).toBeNull());
    return container.querySelector('summary')!;
  };

  it('with a model that is no text shows a short message in place of the detail; reopened, a good detail draws', async () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const summary = await open({ ...good, calls: [{ ...call, model: { id: 'm-a' } }] });
    expect(screen.getByRole('alert')).toHaveTextContent('明细无法显示。');
    expect(summary).toHaveTextContent('实扣 3.50 分');
    expect(screen.queryByText(PAGE_FAILED)).toBeNull();
    host.route('GET', path, json(200, { ...good, calls: [call] }));
    await userEvent.click(summary);
    await userEvent.click(summary);
    expect(await screen.findByRole('table', { name: '模型调用明细' })).toHaveTextContent('m-a');
    expect(screen.queryByRole('alert')).toBeNull();
    quiet.mockRestore();
  });

  it.each([
    ['a status that is no text', { ...good, calls: [call], status: { code: 'completed' } }],
    ['a call that is no record', { ...good, calls: [null, call, 'm-b'] }],
  ])('with %s draws the rest: the operation\'s own status and the calls that are records', async (_case, answer) => {
    const summary = await open(answer);
    expect(summary).toHaveTextContent('已完成');
    const table = screen.getByRole('table', { name: '模型调用明细' });
    expect(within(table).getAllByRole('row').slice(1).map((r) => r.textContent)).toEqual(['m-a111正常创作']);
    expect(screen.queryByText(PAGE_FAILED)).toBeNull();
  });

  it.each([
    ['no detail', null],
    ['a number', 7],
  ])('answered with %s says the detail could not be read, with a retry', async (_case, answer) => {
    await open(answer);
    expect(screen.getByRole('alert')).toHaveTextContent('无法获取明细');
    host.route('GET', path, json(200, { ...good, calls: [call] }));
    await userEvent.click(screen.getByRole('button', { name: '重试' }));
    expect(await screen.findByRole('table', { name: '模型调用明细' })).toHaveTextContent('m-a');
  });
});

describe('BillingOperationDetails requests', () => {
  const path = '/api/me/billing/operations/op-1';
  const answerWith = (model: string) => json(200, { ...operation(), calls: [{ model, input_tokens: 1, cached_tokens: 1, output_tokens: 1, usage_known: true, billable: true }] });
  const reads = () => host.requests.filter((r) => r.path === path).length;
  const summary = () => screen.getByText(/预算 10\.00 分/);

  it.each([
    ['the older answer arrives first', [0, 1]],
    ['the older answer arrives last', [1, 0]],
  ])('shows the answer to the latest read when %s', async (_name, order) => {
    const answers = [deferred<FakeAnswer>(), deferred<FakeAnswer>()];
    let asked = 0;
    host.route('GET', path, () => answers[asked++].promise);
    const processing = operation({ status: 'processing' });
    const { rerender } = withRouter(<BillingOperationDetails operation={processing} />);
    await userEvent.click(summary());
    rerender(
      <MemoryRouter>
        <BillingOperationDetails operation={{ ...processing, status: 'completed' }} />
      </MemoryRouter>,
    );
    await waitFor(() => expect(asked).toBe(2));
    for (const i of order) {
      answers[i].resolve(answerWith(i === 0 ? 'old-model' : 'new-model'));
      await act(() => answers[i].promise);
      // Until the latest read has answered, the detail is still being fetched.
      if (order[0] === 0 && i === 0) expect(screen.getByRole('status')).toHaveTextContent('明细获取中…');
    }
    expect(await screen.findByText('new-model')).toBeInTheDocument();
    expect(screen.queryByText('old-model')).not.toBeInTheDocument();
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
  });

  it('reads once per opening, nothing on closing, and again when reopened', async () => {
    host.route('GET', path, answerWith('m'));
    withRouter(<BillingOperationDetails operation={operation()} />);
    await userEvent.click(summary());
    await screen.findByText('m');
    expect(reads()).toBe(1);
    await userEvent.click(summary());
    await waitFor(() => expect(screen.getByRole('group')).not.toHaveAttribute('open'));
    expect(reads()).toBe(1);
    await userEvent.click(summary());
    await waitFor(() => expect(reads()).toBe(2));
  });

  it('a change of status while closed reads nothing until opened', async () => {
    host.route('GET', path, answerWith('m'));
    const { rerender } = withRouter(<BillingOperationDetails operation={operation({ status: 'processing' })} />);
    rerender(
      <MemoryRouter>
        <BillingOperationDetails operation={operation()} />
      </MemoryRouter>,
    );
    await act(() => Promise.resolve());
    expect(reads()).toBe(0);
  });

  it.each([
    ['a host failure, a plain text', () => Promise.reject('请求失败: refused'), '无法获取明细'],
    ['an error object without a message', () => Promise.reject(new Error('')), '无法获取明细'],
    ['an unreadable answer', () => ({ status: 200, body: '' }), '服务返回的内容无法读取（HTTP 200）'],
  ])('a failed read shows its own message, or "无法获取明细": %s', async (_name, route, shown) => {
    host.route('GET', path, route as never);
    withRouter(<BillingOperationDetails operation={operation()} />);
    await userEvent.click(summary());
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
  });
});

describe('BillingSection', () => {
  it('shows the account figures, the operations and the ledger', async () => {
    host.route(
      'GET',
      '/api/me/billing',
      json(200, account({
        operations: [operation()],
        transactions: [
          { tx_id: 'x1', created_at: '2026-01-01T00:00:00Z', type: 'invite_grant', legacy: false, amount: 5, balance_after: 5, note: '注册' },
          { tx_id: 'x2', created_at: '2026-01-02T00:00:00Z', type: 'creation_consume', legacy: true, amount: -2.5, balance_after: 2.5, note: '创作' },
          { tx_id: 'x3', created_at: '2026-01-03T00:00:00Z', type: 'mystery', legacy: false, amount: 0, balance_after: 2.5, note: '' },
        ],
      })),
    );
    withRouter(<BillingSection />);
    expect(await screen.findByText('1,234.50')).toBeInTheDocument();
    expect(screen.getByText('3.00 分')).toBeInTheDocument();
    expect(screen.getByText('1,237.50 分')).toBeInTheDocument();
    expect(screen.getByText(/预算 10\.00 分/)).toBeInTheDocument();
    const ledger = screen.getAllByRole('table').at(-1)!;
    const cells = within(ledger).getAllByRole('row').slice(1).map((r) => [...(r as HTMLTableRowElement).cells].slice(1, 3).map((c) => c.textContent));
    expect(cells).toEqual([
      ['邀请码发放', '+5.00'],
      ['创作消费 · 旧账', '-2.50'],
      ['mystery', '0.00'],
    ]);
  });

  it('an error keeps the last account with a note, and going online refreshes', async () => {
    await loadAccount(json(200, account()));
    host.route('GET', '/api/me/billing', json(500, { detail: '账务服务超时' }));
    withRouter(<BillingSection />);
    expect(await screen.findByRole('alert')).toHaveTextContent('账务服务超时。以下是上次结果，尚未更新。');
    expect(screen.getByText('1,234.50')).toBeInTheDocument();
    host.route('GET', '/api/me/billing', json(200, account({ balance: 7 })));
    await act(async () => {
      window.dispatchEvent(new Event('online'));
    });
    expect(await screen.findByText('7.00')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  // An account the section cannot draw in part: the rest of the section and the page stay.
  describe('given an account it cannot draw in part', () => {
    const PAGE_FAILED = '页面出错，无法显示。请关闭后重新打开枢砾。';
    const tx = { tx_id: 'x1', created_at: '2026-01-01T00:00:00Z', type: 'invite_grant', legacy: false, amount: 5, balance_after: 5, note: '注册' };
    const show = async (over: Record<string, unknown>) => {
      host.route('GET', '/api/me/billing', json(200, { ...account(), ...over }));
      withRouter(
        <RenderBoundary fallback={PAGE_FAILED}>
          <BillingSection />
        </RenderBoundary>,
      );
      await waitFor(() => expect(useBillingStore.getState().account).not.toBeNull());
      expect(screen.queryByText(PAGE_FAILED)).toBeNull();
      expect(screen.getByText('1,234.50')).toBeInTheDocument();
    };
    const ledgerRows = () => within(screen.getAllByRole('table').at(-1)!).getAllByRole('row').length - 1;
    let quiet: ReturnType<typeof vi.spyOn>;
    beforeEach(() => {
      quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    });
    afterEach(() => quiet.mockRestore());

    it('lists that hold entries which are no records show the records alone', async () => {
      await show({ operations: [null, operation(), 'op'], transactions: [tx, null] });
      expect(screen.getAllByText(/预算 10\.00 分/)).toHaveLength(1);
      expect(ledgerRows()).toBe(1);
      expect(screen.queryByRole('alert')).toBeNull();
    });

    it.each([
      ['a request id that is no text', { request_id: { id: 'msg-1' } }],
      ['a time that is no text', { created_at: { at: '2026-03-04' } }],
      ['a status that is no text', { status: { code: 'completed' } }],
    ])('an operation with %s shows a short message in its place; the others and the ledger stay', async (_case, odd) => {
      await show({ operations: [operation({ operation_id: 'op-0', ...odd } as never), operation({ budget: 8 })], transactions: [tx] });
      expect(screen.getByRole('alert')).toHaveTextContent('此账单无法显示。');
      expect(screen.getByText(/预算 8\.00 分/)).toBeInTheDocument();
      expect(ledgerRows()).toBe(1);
    });

    it.each([
      ['a note that is no text', { note: { text: '注册' } }],
      ['a type that is no text', { type: { code: 'invite_grant' } }],
      ['a time that is no text', { created_at: { at: '2026-01-01' } }],
    ])('a ledger entry with %s shows a short message in place of the ledger; the operations stay', async (_case, odd) => {
      await show({ operations: [operation()], transactions: [tx, { ...tx, tx_id: 'x2', ...odd }] });
      expect(screen.getByRole('alert')).toHaveTextContent('积分流水无法显示。');
      expect(screen.getByText(/预算 10\.00 分/)).toBeInTheDocument();
    });
  });

  it('without any account says so in each card', async () => {
    host.route('GET', '/api/me/billing', json(500, {}));
    withRouter(<BillingSection />);
    expect(await screen.findByRole('alert')).toHaveTextContent('API returned 500。账户暂不可用。');
    expect(screen.getByText('账户恢复后显示账单。')).toBeInTheDocument();
    expect(screen.getByText('账户恢复后显示流水。')).toBeInTheDocument();
  });

  it.each([
    ['a working clipboard', () => Promise.resolve(), 'success', 'QQ群号已复制'],
    ['a refused clipboard', () => Promise.reject(new Error('denied')), 'error', `复制失败，请手动复制群号 ${CREDITS_CONTACT}`],
  ])('copies the contact number with %s', async (_name, writeText, kind, text) => {
    host.route('GET', '/api/me/billing', json(200, account()));
    const write = vi.fn(writeText);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: write } });
    withRouter(<BillingSection />);
    await userEvent.click(screen.getByRole('button', { name: '复制群号' }));
    expect(write).toHaveBeenCalledWith(CREDITS_CONTACT);
    await waitFor(() => expect(toast[kind as 'success' | 'error']).toHaveBeenCalledWith(text));
  });
});
