import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter, Route, Routes, useLocation, useNavigationType } from 'react-router';
import { LoginPage } from './LoginPage';
import { RegisterPage } from './RegisterPage';
import { deferred, holdRoute, installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';
import { useWorkspaceStore } from '../core/useWorkspaceStore';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

let host: FakeHost;
beforeEach(() => {
  toast.error.mockReset();
  host = installFakeHost();
  host.route('GET', '/api/auth/me', json(401, { detail: '未登录' }));
});
afterEach(() => host.uninstall());

function Probe() {
  const location = useLocation();
  return <output data-testid="where">{`${location.pathname} ${useNavigationType()}`}</output>;
}

function renderAt(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/" element={<p>主页</p>} />
        <Route path="/login" element={<LoginPage />} />
        <Route path="/register" element={<RegisterPage />} />
      </Routes>
      <Probe />
    </MemoryRouter>,
  );
}

const where = () => screen.getByTestId('where').textContent;

describe('LoginPage', () => {
  it('while signed in shows "加载中…" and then replaces itself with the main page', async () => {
    host.route('GET', '/api/auth/me', json(200, { username: 'alice', is_admin: false, has_api_key: true }));
    renderAt('/login');
    expect(screen.getByText('加载中…')).toHaveAttribute('role', 'status');
    await waitFor(() => expect(where()).toBe('/ REPLACE'));
  });

  it('left before its sign-in check answers, it moves nowhere', async () => {
    const answer = deferred<FakeAnswer>();
    host.route('GET', '/api/auth/me', () => answer.promise);
    const page = (shown: boolean) => (
      <MemoryRouter initialEntries={['/login']}>
        <Routes>
          <Route path="/" element={<p>主页</p>} />
          <Route path="/login" element={shown ? <LoginPage /> : <p>别处</p>} />
        </Routes>
        <Probe />
      </MemoryRouter>
    );
    const { rerender } = render(page(true));
    await waitFor(() => expect(host.requests).toHaveLength(1));
    rerender(page(false));
    answer.resolve(json(200, { username: 'alice', is_admin: false, has_api_key: true }));
    await act(() => answer.promise);
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(where()).toBe('/login POP');
  });

  it('right after signing out shows the form at once, and a sign-in waits for the stalled sign-out to end', async () => {
    const held = holdRoute(host, 'POST', '/api/auth/logout');
    host.route('POST', '/api/auth/login', json(200, { ok: true }));
    const navigate = vi.fn();
    const signOut = useWorkspaceStore.getState().handleLogout(navigate);
    await waitFor(() => expect(held).toHaveLength(1));
    expect(navigate).toHaveBeenCalledWith('/login', { replace: true });
    renderAt('/login');
    // No sign-in check: one racing the sign-out could still find the session and go back.
    const user = userEvent.setup();
    await user.type(screen.getByPlaceholderText('用户名'), 'bob');
    await user.type(screen.getByPlaceholderText('密码'), 'pw{Enter}');
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    // The sign-out's answer expires the cookie: a sign-in sent before it would lose its new session.
    expect(host.requests.map((r) => r.path)).toEqual(['/api/auth/logout']);
    held[0].resolve(json(200, { ok: true }));
    await signOut;
    await waitFor(() => expect(where()).toBe('/ REPLACE'));
    expect(host.requests.map((r) => r.path)).toEqual(['/api/auth/logout', '/api/auth/login']);
  });

  it('sends the trimmed user name and the password as typed, then goes to the main page', async () => {
    host.route('POST', '/api/auth/login', json(200, { ok: true }));
    renderAt('/login');
    const user = userEvent.setup();
    await user.type(await screen.findByPlaceholderText('用户名'), '  alice  ');
    await user.type(screen.getByPlaceholderText('密码'), ' pw ');
    await user.click(screen.getByRole('button', { name: '登录' }));
    await waitFor(() => expect(where()).toBe('/ REPLACE'));
    expect(host.requests.at(-1)?.body).toEqual({ username: 'alice', password: ' pw ' });
  });

  it.each([
    ['a wrong password shows the service detail', () => json(401, { detail: '用户名或密码错误' }), '用户名或密码错误'],
    [
      'a host failure shows the page text',
      () => {
        throw '连接失败: refused';
      },
      '登录失败。',
    ],
  ])('%s and stays on /login', async (_name, answer, message) => {
    host.route('POST', '/api/auth/login', answer);
    renderAt('/login');
    const user = userEvent.setup();
    await user.type(await screen.findByPlaceholderText('用户名'), 'alice');
    await user.type(screen.getByPlaceholderText('密码'), 'bad{Enter}');
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith(message));
    expect(where()).toBe('/login POP');
    expect(screen.getByPlaceholderText('密码')).toHaveValue('bad');
    expect(screen.getByRole('button', { name: '登录' })).toBeEnabled();
  });

  it('keeps the button disabled for a blank name or an empty password', async () => {
    renderAt('/login');
    const user = userEvent.setup();
    const button = await screen.findByRole('button', { name: '登录' });
    await user.type(screen.getByPlaceholderText('用户名'), '   ');
    await user.type(screen.getByPlaceholderText('密码'), 'pw');
    expect(button).toBeDisabled();
    await user.type(screen.getByPlaceholderText('用户名'), 'a');
    expect(button).toBeEnabled();
  });
});

describe('RegisterPage', () => {
  async function fill(values: { code?: string; username?: string; password?: string; confirm?: string }) {
    const user = userEvent.setup();
    const fields: Array<[string, string | undefined]> = [
      ['输入管理员发给你的邀请码', values.code],
      ['至少 2 个字符', values.username],
      ['至少 6 个字符', values.password],
      ['再次输入密码', values.confirm],
    ];
    for (const [placeholder, value] of fields) if (value) await user.type(screen.getByPlaceholderText(placeholder), value);
    return user;
  }

  it.each([
    ['a complete form', { code: 'C1', username: '张三', password: '      ', confirm: '      ' }, true],
    ['a blank code', { code: '   ', username: 'alice', password: 'secret', confirm: 'secret' }, false],
    ['a one-letter name', { code: 'C1', username: 'a  ', password: 'secret', confirm: 'secret' }, false],
    ['a confirmation with a trailing space', { code: 'C1', username: 'alice', password: 'secret', confirm: 'secret ' }, false],
  ])('the button follows the form: %s', async (_name, values, enabled) => {
    renderAt('/register');
    await fill(values);
    expect(screen.getByRole('button', { name: '注册并登录' }).hasAttribute('disabled')).toBe(!enabled);
  });

  it('sends the trimmed code and name with the password as typed, then goes to the main page', async () => {
    host.route('POST', '/api/auth/register', json(200, { username: 'alice' }));
    renderAt('/register');
    const user = await fill({ code: ' C1 ', username: ' alice ', password: ' pass 1', confirm: ' pass 1' });
    await user.click(screen.getByRole('button', { name: '注册并登录' }));
    await waitFor(() => expect(where()).toBe('/ REPLACE'));
    expect(host.requests.at(-1)?.body).toEqual({ code: 'C1', username: 'alice', password: ' pass 1' });
    expect(host.requests.some((r) => r.path === '/api/auth/me')).toBe(false);
  });

  it('shows the service detail of a refused registration and keeps the form', async () => {
    host.route('POST', '/api/auth/register', json(400, { detail: '邀请码无效' }));
    renderAt('/register');
    const user = await fill({ code: 'BAD', username: 'alice', password: 'secret', confirm: 'secret' });
    await user.click(screen.getByRole('button', { name: '注册并登录' }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('邀请码无效'));
    expect(where()).toBe('/register POP');
    expect(screen.getByPlaceholderText('输入管理员发给你的邀请码')).toHaveValue('BAD');
  });
});

describe('both forms', () => {
  it.each([
    ['/login', 'POST /api/auth/login', { 用户名: 'alice', 密码: 'secret' }, '登录中…'],
    [
      '/register',
      'POST /api/auth/register',
      { 输入管理员发给你的邀请码: 'C1', '至少 2 个字符': 'alice', '至少 6 个字符': 'secret', 再次输入密码: 'secret' },
      '注册中…',
    ],
  ])('%s sends one request for two quick submits and shows its busy text', async (path, call, fields, busyText) => {
    const answer = deferred<FakeAnswer>();
    const [method, route] = call.split(' ');
    host.route(method, route, () => answer.promise);
    renderAt(path);
    for (const [placeholder, value] of Object.entries(fields)) {
      fireEvent.change(await screen.findByPlaceholderText(placeholder), { target: { value } });
    }
    const form = screen.getByRole('button').closest('form')!;
    fireEvent.submit(form);
    fireEvent.submit(form);
    expect(await screen.findByRole('button', { name: busyText })).toBeDisabled();
    answer.resolve(json(200, {}));
    await waitFor(() => expect(where()).toBe('/ REPLACE'));
    expect(host.requests.filter((r) => r.path === route)).toHaveLength(1);
  });
});
