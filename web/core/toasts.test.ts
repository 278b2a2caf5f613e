import { beforeEach, describe, expect, it, vi } from 'vitest';
import { accountTurn, announceAccountEnded } from './accountEvents';
import { accountToasts, pageToasts } from './toasts';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn(), warning: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

beforeEach(() => Object.values(toast).forEach((fn) => fn.mockReset()));

describe('the toasts of the page', () => {
  it.each(['error', 'success', 'info', 'warning'] as const)("%s: an account's work is said while its account holds, never after", (kind) => {
    const said = accountToasts();
    expect(said[kind]('第一句')).toBe(true);
    announceAccountEnded();
    expect(said[kind]('第二句')).toBe(false);
    expect(toast[kind].mock.calls).toEqual([['第一句']]);
    // Work asked for under the next account is said.
    expect(accountToasts()[kind]('第三句')).toBe(true);
  });

  it("a turn given is the one that counts; what is no account's work is said whoever is held", () => {
    const asked = accountTurn();
    announceAccountEnded();
    expect(accountToasts(asked).error('旧的')).toBe(false);
    expect(accountToasts(accountTurn()).error('新的')).toBe(true);
    expect(pageToasts.error('更新安装失败')).toBe(true);
    expect(toast.error.mock.calls).toEqual([['新的'], ['更新安装失败']]);
  });
});
