import { act, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, useLocation, useNavigationType } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppRoutes, loadMainPage } from './App';
import { AuthGuard } from './AuthGuard';
import { RenderBoundary } from '../core/RenderBoundary';
import { apiFetch } from '../core/client';
import { httpAnswer, installFakeHost, type FakeHost } from '../core/testing/serviceHost';
import { THEME_KEY } from '../core/theme';
import { UI_FONT_SIZE_KEY } from './uiFontSize';

let host: FakeHost;
afterEach(() => host?.uninstall());

function Probe() {
  const location = useLocation();
  const type = useNavigationType();
  return <output data-testid="probe">{`${location.pathname} ${type}`}</output>;
}

function renderAt(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <AuthGuard />
      <AppRoutes />
      <Probe />
    </MemoryRouter>,
  );
}
const probe = () => screen.getByTestId('probe').textContent;
// The main page is a chunk of its own: the first visit to "/" waits for its import.
const PAGE_LOAD = { timeout: 15000 };

const signedIn = () => httpAnswer(200, { username: 'amy', is_admin: false, has_api_key: true });
const signedOut = () => httpAnswer(401, { detail: 'Not authenticated' });

describe('routes', () => {
  it('replaces a path outside the table with the main page', async () => {
    host = installFakeHost(signedIn);
    renderAt('/no/such/page');
    await waitFor(() => expect(probe()).toBe('/ REPLACE'), PAGE_LOAD);
    expect(await screen.findByRole('button', { name: '用户菜单' })).toHaveTextContent('amy');
  });

  it('sends a visitor without a session from the main page to /login, replacing the entry', async () => {
    host = installFakeHost(signedOut);
    renderAt('/');
    await waitFor(() => expect(probe()).toBe('/login REPLACE'), PAGE_LOAD);
    // The sign-in page asks who is signed in before it shows its form.
    expect(await screen.findByRole('button', { name: '登录' })).toBeInTheDocument();
  });
});

// A lazy page that suspended first is revealed no sooner than 300 ms after its empty fallback.
it('with its chunk loaded the main page mounts in the first commit and asks at once who is signed in', async () => {
  host = installFakeHost(signedIn);
  await loadMainPage();
  renderAt('/');
  expect(host.calls.filter((c) => c.cmd === 'http_request').length).toBeGreaterThan(0);
  expect(await screen.findByRole('button', { name: '用户菜单' })).toHaveTextContent('amy');
});

describe('sign-in guard', () => {
  it('a 401 while /settings is shown replaces the entry with /login', async () => {
    host = installFakeHost(signedOut);
    renderAt('/settings');
    await waitFor(() => expect(probe()).toBe('/login REPLACE'), PAGE_LOAD);
  });

  it.each(['/login', '/register'])('a 401 while %s is shown leaves the page in place', async (path) => {
    host = installFakeHost(signedOut);
    renderAt(path);
    await act(() => apiFetch('/api/auth/login', { method: 'POST' }));
    expect(probe()).toBe(`${path} POP`);
  });

  it('a failure in the host never leads to the sign-in page', async () => {
    host = installFakeHost(() => {
      throw '连接失败: refused';
    });
    // A bare page: the settings page itself leaves for /login when its own sign-in check fails.
    render(
      <MemoryRouter initialEntries={['/settings']}>
        <AuthGuard />
        <Probe />
      </MemoryRouter>,
    );
    await act(() => apiFetch('/api/init').catch(() => undefined));
    expect(probe()).toBe('/settings POP');
  });

  it('after unmounting it empties the slot: a later 401 moves nobody, and still reaches its caller', async () => {
    host = installFakeHost(signedOut);
    // The router outlives the guard, so a handler left in the slot could still navigate.
    const page = (guarded: boolean) => (
      <MemoryRouter initialEntries={['/settings']}>
        {guarded ? <AuthGuard /> : null}
        <Probe />
      </MemoryRouter>
    );
    const view = render(page(true));
    view.rerender(page(false));
    await act(async () => {
      await expect(apiFetch('/api/init')).resolves.toMatchObject({ status: 401 });
    });
    expect(probe()).toBe('/settings POP');
  });
});

// The service answers who is signed in with a record naming nobody, and refuses every other call.
describe('an answer to who is signed in that names nobody', () => {
  const pathOf = (args: Record<string, unknown>) => (args.request as { path: string }).path;
  const namingNobody = (body: unknown) => (cmd: string, args: Record<string, unknown>) =>
    cmd === 'http_request' && pathOf(args) === '/api/auth/me' ? httpAnswer(200, body) : signedOut();
  const checks = () => host.calls.filter((c) => c.cmd === 'http_request' && pathOf(c.args) === '/api/auth/me').length;
  const answers: Array<[string, unknown]> = [
    ['{"user": null}', { user: null }],
    ['{"is_admin": false}', { is_admin: false }],
    ['an empty user name', { username: '', is_admin: false, has_api_key: true }],
    ['a user name that is no text', { username: 7 }],
    ['a list', []],
    ['a JSON text', '"x"'],
  ];
  const cases = ['/login', '/settings', '/'].flatMap((path) => answers.map(([name, body]) => [path, name, body] as const));

  it.each(cases)('opened at %s, answered with %s: the sign-in form shows and stays, asked a bounded number of times', async (path, _name, body) => {
    host = installFakeHost(namingNobody(body));
    renderAt(path);
    expect(await screen.findByRole('button', { name: '登录' }, PAGE_LOAD)).toBeInTheDocument();
    expect(probe()).toMatch(/^\/login /);
    const asked = checks();
    // The main page asks twice (its own check and its start-up load's), the sign-in page once more.
    expect(asked).toBeLessThanOrEqual(3);
    await act(() => new Promise((resolve) => setTimeout(resolve, 200)));
    expect(checks()).toBe(asked);
    expect(probe()).toMatch(/^\/login /);
    expect(screen.getByRole('button', { name: '登录' })).toBeInTheDocument();
  });
});

describe('main page look at mount', () => {
  it.each([
    ['dark', '16', 'dark', '16px'],
    ['Dark', '15', 'light', '13px'],
    [null, null, 'light', '13px'],
  ])('stored theme %s and size %s give %s at %s', async (theme, size, shownTheme, shownSize) => {
    if (theme !== null) localStorage.setItem(THEME_KEY, theme);
    if (size !== null) localStorage.setItem(UI_FONT_SIZE_KEY, size);
    host = installFakeHost(signedOut);
    renderAt('/');
    await waitFor(() => expect(probe()).toBe('/login REPLACE'), PAGE_LOAD);
    // Applied even though the sign-in check sent the user away; an odd stored theme is replaced.
    expect(document.documentElement.getAttribute('data-theme')).toBe(shownTheme);
    expect(localStorage.getItem(THEME_KEY)).toBe(shownTheme);
    expect(document.documentElement.style.getPropertyValue('--ui-font-size')).toBe(shownSize);
  });
});

// The page chunks' imports fail, as a reload or a close during their fetch makes them: App is loaded afresh each
// time, its lazy pages not yet resolved.
describe('page chunks that fail to load', () => {
  let imports = 0;
  async function appWithFailingChunks() {
    vi.resetModules();
    imports = 0;
    const failing = () => {
      imports += 1;
      throw new TypeError('Importing a module script failed.');
    };
    vi.doMock('./MainPage', failing);
    vi.doMock('./SettingsPage', failing);
    return import('./App');
  }
  afterEach(() => {
    vi.doUnmock('./MainPage');
    vi.doUnmock('./SettingsPage');
    vi.restoreAllMocks();
  });

  it('the preloads behind the sign-in page fail without an unhandled rejection, and the page stays', async () => {
    const unhandled: unknown[] = [];
    const note = (reason: unknown) => unhandled.push(reason);
    process.on('unhandledRejection', note);
    try {
      const { AppRoutes: Routes } = await appWithFailingChunks();
      host = installFakeHost(signedOut);
      render(
        <MemoryRouter initialEntries={['/login']}>
          <Routes />
        </MemoryRouter>,
      );
      await waitFor(() => expect(imports).toBe(2));
      // Past the turn in which an unhandled rejection is reported.
      await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
      expect(unhandled).toEqual([]);
      expect(screen.getByRole('button', { name: '登录' })).toBeInTheDocument();
    } finally {
      process.off('unhandledRejection', note);
    }
  });

  it.each(['/', '/settings'])('a page at %s whose chunk fails still fails visibly', async (path) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { AppRoutes: Routes } = await appWithFailingChunks();
    host = installFakeHost(signedIn);
    render(
      <MemoryRouter initialEntries={[path]}>
        <RenderBoundary fallback="页面出错">
          <Routes />
        </RenderBoundary>
      </MemoryRouter>,
    );
    expect(await screen.findByRole('alert')).toHaveTextContent('页面出错');
  });
});
