import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useBillingStore } from '../account/useBillingStore';
import { useWritingSkillStore } from '../account/useWritingSkillStore';
import { useWritingStyleStore } from '../account/useWritingStyleStore';
import { checkPasswordChange } from './ChangePasswordDialog';
import { deferred, installFakeHost, json, type FakeAnswer, type FakeHost } from '../core/testing/serviceHost';
import { UserMenu, avatarLetter, type UserMenuProps } from './UserMenu';

let host: FakeHost;
const billing = { setOwner: vi.fn(), refresh: vi.fn(async () => null), reset: vi.fn() };
// The order in which the account libraries were emptied.
const clears: string[] = [];

beforeEach(() => {
  host = installFakeHost();
  for (const fn of Object.values(billing)) fn.mockClear();
  useBillingStore.setState(billing);
  clears.length = 0;
  useWritingSkillStore.setState({ clear: () => clears.push('skills') });
  useWritingStyleStore.setState({ clear: () => clears.push('styles') });
});
afterEach(() => host.uninstall());

function renderMenu(props: Partial<UserMenuProps> = {}) {
  const all: UserMenuProps = { theme: 'light', username: 'amy', onThemeToggle: vi.fn(), onLogout: vi.fn(), ...props };
  const view = render(
    <MemoryRouter>
      <UserMenu {...all} />
    </MemoryRouter>,
  );
  const rerender = (next: Partial<UserMenuProps>) =>
    view.rerender(
      <MemoryRouter>
        <UserMenu {...all} {...next} />
      </MemoryRouter>,
    );
  return { props: all, ...view, rerender };
}

const accountButton = () => screen.getByRole('button', { name: '用户菜单' });
async function openMenu() {
  fireEvent.pointerDown(accountButton(), { button: 0, ctrlKey: false, pointerType: 'mouse' });
  return screen.findByRole('menu');
}
async function choose(name: string) {
  await openMenu();
  await userEvent.click(screen.getByRole('menuitem', { name }));
}

describe('the account button', () => {
  it.each([
    ['', '?', '用户'],
    ['amy', 'A', 'amy'],
    ['😀writer', '😀', '😀writer'],
    ['𠀀书', '𠀀', '𠀀书'],
    ['ßig', 'SS', 'ßig'],
  ])('user %j shows %j and the name %j', async (username, letter, name) => {
    expect(avatarLetter(username)).toBe(letter);
    renderMenu({ username });
    expect(accountButton()).toHaveAttribute('title', name);
    expect(accountButton().querySelector('.user-menu-avatar')).toHaveTextContent(letter);
    expect(accountButton().querySelector('.user-menu-name')).toHaveTextContent(name);
    const menu = await openMenu();
    expect(within(menu).getByText(name, { selector: 'strong' })).toBeInTheDocument();
    expect(within(menu).getByText('平台模型')).toBeInTheDocument();
  });

  it('the footer holds the credits first and the settings link last', () => {
    const { container } = renderMenu();
    const footer = container.querySelector('.sidebar-footer')!;
    expect(footer.firstElementChild).toHaveClass('billing-sidebar');
    expect(footer.lastElementChild).toHaveAttribute('href', '/settings');
    expect(screen.getByRole('link', { name: '设置与积分账单' })).toBeInTheDocument();
  });
});

describe('the theme submenu', () => {
  it.each([
    ['浅色', 0],
    ['深色', 1],
  ])('in the light theme choosing %s switches %i times and closes the menu', async (option, toggles) => {
    const { props } = renderMenu();
    await openMenu();
    const trigger = screen.getByRole('menuitem', { name: '主题' });
    trigger.focus();
    await userEvent.keyboard('{ArrowRight}');
    const item = await screen.findByRole('menuitemradio', { name: option });
    expect(screen.getByRole('menuitemradio', { name: '浅色' })).toHaveAttribute('aria-checked', 'true');
    await userEvent.click(item);
    expect(props.onThemeToggle).toHaveBeenCalledTimes(toggles);
    await waitFor(() => expect(screen.queryByRole('menu')).toBeNull());
  });
});

describe('entries and dialogs', () => {
  it.each([
    ['文风', '个人文风库', '关闭文风'],
    ['技能', '写作技能', '关闭写作技能'],
  ])('%s closes the menu first, opens %s, and closing puts the focus on the account button', async (entry, title, close) => {
    renderMenu();
    await choose(entry);
    const dialog = await screen.findByRole('dialog', { name: title });
    expect(screen.queryByRole('menu')).toBeNull();
    await userEvent.click(within(dialog).getByRole('button', { name: close }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(accountButton()).toHaveFocus());
  });

  it('退出登录 resets the credits before signing out', async () => {
    const order: string[] = [];
    billing.reset.mockImplementation(() => order.push('reset'));
    const onLogout = vi.fn(() => order.push('logout'));
    renderMenu({ onLogout });
    await choose('退出登录');
    expect(order).toEqual(['reset', 'logout']);
  });

  it('the skill library is emptied before the style library on mount, on another user and on unmount', () => {
    const { rerender, unmount } = renderMenu();
    expect(clears).toEqual(['skills', 'styles']);
    rerender({ username: 'bob' });
    expect(clears).toEqual(['skills', 'styles', 'skills', 'styles', 'skills', 'styles']);
    rerender({ username: 'bob', theme: 'dark' });
    expect(clears).toHaveLength(6);
    unmount();
    expect(clears).toEqual(Array(4).fill(['skills', 'styles']).flat());
  });

  it('another user closes an open skills dialog', async () => {
    const { rerender } = renderMenu();
    await choose('技能');
    await screen.findByRole('dialog', { name: '写作技能' });
    rerender({ username: 'bob' });
    expect(screen.queryByRole('dialog', { name: '写作技能' })).toBeNull();
  });

  it('another user: the credits follow, an open style dialog closes, the password dialog stays', async () => {
    const { rerender } = renderMenu();
    expect(billing.setOwner).toHaveBeenLastCalledWith('amy');
    await choose('文风');
    await screen.findByRole('dialog', { name: '个人文风库' });
    rerender({ username: 'bob' });
    expect(screen.queryByRole('dialog', { name: '个人文风库' })).toBeNull();
    expect(billing.setOwner).toHaveBeenLastCalledWith('bob');
    expect(billing.refresh).toHaveBeenCalledTimes(2);
    await choose('修改密码');
    await screen.findByRole('dialog', { name: '修改密码' });
    rerender({ username: 'cyd' });
    expect(screen.getByRole('dialog', { name: '修改密码' })).toBeInTheDocument();
  });

  it('the window coming back online refreshes the credits once per event, and not after unmounting', () => {
    const { unmount } = renderMenu();
    billing.refresh.mockClear();
    act(() => {
      window.dispatchEvent(new Event('online'));
      window.dispatchEvent(new Event('online'));
    });
    expect(billing.refresh).toHaveBeenCalledTimes(2);
    unmount();
    window.dispatchEvent(new Event('online'));
    expect(billing.refresh).toHaveBeenCalledTimes(2);
  });
});

describe('checkPasswordChange', () => {
  const x = (n: number) => 'x'.repeat(n);
  it.each<[string, string, string, string, string | null, string | null]>([
    ['no current password', '', 'secret-2', 'secret-2', 'current', '请输入当前密码。'],
    ['a current password of spaces counts', '   ', 'secret-2', 'secret-2', null, null],
    ['5 code points', 'old-pass', x(5), x(5), 'new', '新密码须为 6–128 个字符。'],
    ['129 code points', 'old-pass', x(129), x(129), 'new', '新密码须为 6–128 个字符。'],
    ['6 code points', 'old-pass', x(6), x(6), null, null],
    ['128 code points', 'old-pass', x(128), x(128), null, null],
    ['six emoji', 'old-pass', '😀'.repeat(6), '😀'.repeat(6), null, null],
    ['unchanged, even with an empty confirmation', 'same-pass', 'same-pass', '', 'new', '新密码不能与当前密码相同。'],
    ['an empty confirmation', 'old-pass', 'secret-2', '', 'confirmation', '请再次输入新密码。'],
    ['a different confirmation', 'old-pass', 'secret-2', 'secret-3', 'confirmation', '两次输入的新密码不一致。'],
    ['nothing is trimmed', 'old-pass', 'secret-2', 'secret-2 ', 'confirmation', '两次输入的新密码不一致。'],
  ])('%s', (_name, current, next, confirmation, field, message) => {
    expect(checkPasswordChange(current, next, confirmation)).toEqual(field ? { field, message } : null);
  });
});

describe('the password dialog', () => {
  let menu: ReturnType<typeof renderMenu>;
  async function openDialog(answer?: FakeAnswer | (() => Promise<FakeAnswer>)) {
    if (answer) host.route('POST', '/api/auth/change-password', answer);
    menu = renderMenu();
    await choose('修改密码');
    const dialog = await screen.findByRole('dialog', { name: '修改密码' });
    await waitFor(() => expect(within(dialog).getByLabelText('当前密码')).toHaveFocus());
    return dialog;
  }
  const fill = async (dialog: HTMLElement, current: string, next: string, confirmation: string) => {
    for (const [label, text] of [
      ['当前密码', current],
      ['新密码', next],
      ['确认新密码', confirmation],
    ]) {
      if (text) await userEvent.type(within(dialog).getByLabelText(label), text);
    }
  };

  it('a failed check marks and focuses its field; typing clears the error', async () => {
    const dialog = await openDialog();
    await fill(dialog, 'old-pass', 'secret-2', '');
    await userEvent.click(within(dialog).getByRole('button', { name: '确认修改' }));
    const confirmation = within(dialog).getByLabelText('确认新密码');
    expect(within(dialog).getByRole('alert')).toHaveTextContent('请再次输入新密码。');
    expect(confirmation).toHaveFocus();
    expect(confirmation).toHaveAttribute('aria-invalid', 'true');
    expect(confirmation.getAttribute('aria-describedby')).toMatch(/-rules .*-error$/);
    await userEvent.type(confirmation, 's');
    expect(within(dialog).queryByRole('alert')).toBeNull();
    expect(host.requests).toHaveLength(0);
  });

  it('a double submit sends one request; Escape while it runs leaves the dialog open; 完成 returns the focus', async () => {
    const answer = deferred<FakeAnswer>();
    const dialog = await openDialog(() => answer.promise);
    await fill(dialog, 'old-pass', 'secret-2', 'secret-2');
    const form = within(dialog).getByRole('form', { name: '修改密码表单' });
    fireEvent.submit(form);
    fireEvent.submit(form);
    await waitFor(() => expect(within(dialog).getByRole('button', { name: '修改中…' })).toBeDisabled());
    await userEvent.keyboard('{Escape}');
    expect(screen.getByRole('dialog', { name: '修改密码' })).toBeInTheDocument();
    await act(async () => answer.resolve(json(200, { ok: true })));
    expect(host.requests.filter((r) => r.path === '/api/auth/change-password')).toHaveLength(1);
    expect(host.requests[0].body).toEqual({ current_password: 'old-pass', new_password: 'secret-2' });
    const status = await within(dialog).findByRole('status');
    expect(status).toHaveTextContent('密码已修改，其他设备需重新登录');
    expect(status).toHaveFocus();
    expect(within(dialog).getByText('当前设备保持登录。')).toBeInTheDocument();
    // Once only: a later drawing leaves the focus where the user moved it.
    await userEvent.tab();
    expect(within(dialog).getByRole('button', { name: '完成' })).toHaveFocus();
    menu.rerender({ theme: 'dark' });
    expect(within(dialog).getByRole('button', { name: '完成' })).toHaveFocus();
    await userEvent.click(within(dialog).getByRole('button', { name: '完成' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(accountButton()).toHaveFocus());
  });

  it.each([
    ['the service detail', () => json(400, { detail: '当前密码错误' }), '当前密码错误'],
    ['the status without a detail', () => json(503, {}), 'API returned 503'],
  ])('a refusal shows %s and keeps the fields', async (_name, answer, message) => {
    const dialog = await openDialog(answer());
    await fill(dialog, 'old-pass', 'secret-2', 'secret-2');
    await userEvent.click(within(dialog).getByRole('button', { name: '确认修改' }));
    expect(await within(dialog).findByRole('alert')).toHaveTextContent(message);
    expect(within(dialog).getByLabelText('当前密码')).toHaveValue('old-pass');
    expect(within(dialog).getByLabelText('当前密码')).not.toHaveAttribute('aria-invalid');
  });

  it('a failure in the host shows the built-in text', async () => {
    host.failCommand('http_request', '连接失败: refused');
    const dialog = await openDialog();
    await fill(dialog, 'old-pass', 'secret-2', 'secret-2');
    await userEvent.click(within(dialog).getByRole('button', { name: '确认修改' }));
    expect(await within(dialog).findByRole('alert')).toHaveTextContent('修改密码失败，请稍后重试。');
  });
});
