import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter, Route, Routes, useLocation, useNavigationType } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { DEFAULT_SERVER_URL, SettingsPage, updateCheckToast } from './SettingsPage';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

let host: FakeHost;
beforeEach(() => {
  toast.error.mockReset();
  toast.success.mockReset();
  useBillingStore.getState().reset();
  host = installFakeHost();
  host.route('GET', '/api/auth/me', json(200, { username: 'bob', is_admin: false, has_api_key: true }));
  host.route('GET', '/api/me/billing', json(200, { balance: 42, reserved: 0, total_balance: 42, enabled: true, default_budgets: {} }));
  host.command('get_server_url', () => 'http://127.0.0.1:9000');
});
afterEach(() => host.uninstall());

function Probe() {
  return <output data-testid="where">{`${useLocation().pathname} ${useNavigationType()}`}</output>;
}

function renderSettings() {
  return render(
    <MemoryRouter initialEntries={['/settings']}>
      <Routes>
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="/login" element={<p>登录页</p>} />
      </Routes>
      <Probe />
    </MemoryRouter>,
  );
}

describe('SettingsPage', () => {
  it('while signed out goes to the sign-in page in place of itself, leaving the billing owner alone', async () => {
    host.route('GET', '/api/auth/me', json(401, { detail: '未登录' }));
    useBillingStore.getState().setOwner('alice');
    renderSettings();
    expect(screen.getByText('加载中…')).toHaveAttribute('role', 'status');
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent('/login REPLACE'));
    expect(useBillingStore.getState().owner).toBe('alice');
  });

  it('makes the signed-in user the billing owner before the section loads, dropping the previous account', async () => {
    host.route('GET', '/api/me/billing', json(200, { balance: 1, reserved: 0, total_balance: 1, enabled: true, default_budgets: {} }));
    useBillingStore.getState().setOwner('alice');
    await useBillingStore.getState().refresh();
    host.route('GET', '/api/me/billing', json(200, { balance: 42, reserved: 0, total_balance: 42, enabled: true, default_budgets: {} }));
    renderSettings();
    expect(await screen.findByText('42.00')).toBeInTheDocument();
    expect(useBillingStore.getState().owner).toBe('bob');
    expect(screen.queryByText('1.00')).toBeNull();
    expect(screen.getByText('http://127.0.0.1:9000')).toHaveAttribute('title', 'http://127.0.0.1:9000');
  });

  it.each([
    ['a signed-out answer sends nobody to the sign-in page', json(401, { detail: '未登录' })],
    ['a signed-in answer leaves the billing owner alone', json(200, { username: 'bob', is_admin: false, has_api_key: true })],
  ])('left before its sign-in check answers: %s', async (_name, reply) => {
    const answer = deferred<FakeAnswer>();
    host.route('GET', '/api/auth/me', () => answer.promise);
    useBillingStore.getState().setOwner('alice');
    const page = (shown: boolean) => (
      <MemoryRouter initialEntries={['/settings']}>
        <Routes>
          <Route path="/settings" element={shown ? <SettingsPage /> : <p>别处</p>} />
          <Route path="/login" element={<p>登录页</p>} />
        </Routes>
        <Probe />
      </MemoryRouter>
    );
    const { rerender } = render(page(true));
    await waitFor(() => expect(host.requests).toHaveLength(1));
    rerender(page(false));
    answer.resolve(reply);
    await act(() => answer.promise);
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(screen.getByTestId('where')).toHaveTextContent('/settings POP');
    expect(useBillingStore.getState().owner).toBe('alice');
    expect(host.commands).not.toContain('get_server_url');
  });

  it('shows the built-in address when the host cannot say which it uses', async () => {
    host.failCommand('get_server_url', 'state missing');
    renderSettings();
    expect(await screen.findByText(DEFAULT_SERVER_URL)).toBeInTheDocument();
  });

  it('one update check at a time; a rejected check reads "检查更新失败"', async () => {
    const answer = deferred<unknown>();
    const check = vi.fn(() => answer.promise);
    host.command('check_update', check);
    renderSettings();
    const button = await screen.findByRole('button', { name: '检查更新' });
    const user = userEvent.setup();
    await user.click(button);
    await user.click(button);
    expect(screen.getByRole('button', { name: '检查中…' })).toBeDisabled();
    answer.reject('初始化 updater 失败: nope');
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('检查更新失败'));
    expect(check).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: '检查更新' })).toBeEnabled();
  });
});

describe('updateCheckToast', () => {
  it.each([
    [{ status: 'update_available', version: '0.2.0' }, 'success', '发现新版本 v0.2.0，请看顶部提示更新'],
    [{ status: 'check_failed', body: '检查更新失败: timeout' }, 'error', '检查更新失败: timeout'],
    [{ status: 'check_failed' }, 'error', '检查更新失败'],
    [{ status: 'up_to_date' }, 'success', '已是最新版本（v0.1.68）'],
    [{ status: 'strange' }, 'success', '已是最新版本（v0.1.68）'],
  ])('%j gives a %s toast', (info, kind, text) => {
    expect(updateCheckToast({ available: false, current_version: '0.1.68', ...info })).toEqual({ kind, text });
  });
});
