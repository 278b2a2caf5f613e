import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../core/testing/serviceHost';
import type { UpdateInfo } from '../core/types';
import { UpdateBanner } from './UpdateBanner';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

const upToDate: UpdateInfo = { available: false, status: 'up_to_date', current_version: '0.1.68' };
const offer = (version: string, body?: string): UpdateInfo => ({
  available: true,
  status: 'update_available',
  current_version: '0.1.68',
  version,
  ...(body === undefined ? {} : { body }),
});

let host: FakeHost;
let confirm: ReturnType<typeof vi.fn>;
beforeEach(() => {
  toast.error.mockReset();
  confirm = vi.fn(() => true);
  window.confirm = confirm as unknown as typeof window.confirm;
});
afterEach(() => host?.uninstall());

function installHost(checkAnswer: () => unknown, install: () => unknown = () => new Promise(() => {})) {
  host = installFakeHost((cmd) => {
    if (cmd === 'check_update') return checkAnswer();
    if (cmd === 'install_update') return install();
    throw `unexpected ${cmd}`;
  });
}
const calls = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).length;
const bannerText = () => document.querySelector('.update-banner-text')?.textContent;

describe('UpdateBanner', () => {
  it('shows an offer from its own check, with the notes behind the toggle', async () => {
    installHost(() => offer('0.2.0', '修复\n\n新增'));
    render(<UpdateBanner />);
    expect(await screen.findByText('立即更新')).toBeInTheDocument();
    expect(bannerText()).toBe('✨ 发现新版本 v0.2.0（当前 v0.1.68）');
    expect(document.querySelector('.update-banner-changelog')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: '更新内容 ▾' }));
    expect([...document.querySelectorAll('.update-banner-changelog li')].map((li) => li.textContent)).toEqual([
      '修复',
      '新增',
    ]);
    expect(screen.getByRole('button', { name: '更新内容 ▴' })).toBeInTheDocument();
  });

  it('shows an offer from the event; a later "available false" event leaves it, a later offer replaces it in place', async () => {
    installHost(() => upToDate);
    render(<UpdateBanner />);
    await waitFor(() => expect(calls('check_update')).toBe(1));
    expect(document.querySelector('.update-banner')).toBeNull();

    act(() => host.emit('update_available', offer('0.2.0', '["一"]')));
    await userEvent.click(await screen.findByRole('button', { name: '更新内容 ▾' }));
    act(() => host.emit('update_available', upToDate));
    expect(bannerText()).toContain('v0.2.0');
    act(() => host.emit('update_available', offer('0.3.0', '["二","三"]')));
    expect(bannerText()).toContain('v0.3.0');
    // The notes stay open across the replacement.
    expect([...document.querySelectorAll('.update-banner-changelog li')].map((li) => li.textContent)).toEqual([
      '二',
      '三',
    ]);
  });

  it.each([
    ['a rejected check', () => Promise.reject('初始化 updater 失败: x')],
    ['a failed check', () => ({ available: false, status: 'check_failed', current_version: '0.1.68', body: 'x' })],
  ])('shows nothing after %s', async (_name, answer) => {
    installHost(answer);
    const { container } = render(<UpdateBanner />);
    await waitFor(() => expect(calls('check_update')).toBe(1));
    await act(async () => {});
    expect(container).toBeEmptyDOMElement();
  });

  it('without notes shows no toggle', async () => {
    installHost(() => offer('0.2.0', ' \n '));
    render(<UpdateBanner />);
    await screen.findByText('立即更新');
    expect(document.querySelector('.update-banner-toggle')).toBeNull();
  });

  it('Cancel on the confirmation calls nothing', async () => {
    installHost(() => offer('0.2.0'));
    confirm.mockReturnValue(false);
    render(<UpdateBanner />);
    await userEvent.click(await screen.findByText('立即更新'));
    expect(confirm).toHaveBeenCalledWith('确认现在下载并安装更新？安装完成后应用将自动重启。');
    expect(calls('install_update')).toBe(0);
    expect(screen.getByText('立即更新')).toBeEnabled();
  });

  it('while installing a second click neither asks nor calls', async () => {
    installHost(() => offer('0.2.0'));
    render(<UpdateBanner />);
    await userEvent.click(await screen.findByText('立即更新'));
    const button = screen.getByText('下载安装中…');
    expect(button).toBeDisabled();
    button.removeAttribute('disabled');
    await userEvent.click(button);
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(calls('install_update')).toBe(1);
  });

  it('a rejected install toasts and offers the button again', async () => {
    installHost(
      () => offer('0.2.0'),
      () => Promise.reject('没有可用更新'),
    );
    render(<UpdateBanner />);
    await userEvent.click(await screen.findByText('立即更新'));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith('更新安装失败'));
    expect(screen.getByText('立即更新')).toBeEnabled();
  });

  it('unmounting before the subscription completes still ends it', async () => {
    let resolveListen: (stop: () => void) => void = () => {};
    const stop = vi.fn();
    installHost(() => upToDate);
    Object.defineProperty(window, '__QUELT_IPC__', {
      configurable: true,
      value: { ...window.__QUELT_IPC__!, listen: () => new Promise((resolve) => (resolveListen = resolve)) },
    });
    const { unmount } = render(<UpdateBanner />);
    unmount();
    await act(async () => resolveListen(stop));
    expect(stop).toHaveBeenCalledTimes(1);
  });
});
