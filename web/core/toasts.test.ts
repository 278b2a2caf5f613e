import { beforeEach, describe, expect, it, vi } from 'vitest';
import { accountTurn, announceAccountEnded } from './accountEvents';
import { accountToasts, pageToasts } from './toasts';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn(), warning: vi.fn(), dismiss: vi.fn(), getToasts: vi.fn() }));
vi.mock('sonner', () => ({ toast }));

// The ids the toast library gave, and those it still shows.
let given = 0;
let onScreen: number[] = [];
beforeEach(() => {
  Object.values(toast).forEach((fn) => fn.mockReset());
  for (const kind of ['error', 'success', 'info', 'warning'] as const) toast[kind].mockImplementation(() => ++given);
  toast.getToasts.mockImplementation(() => onScreen.map((id) => ({ id })));
  onScreen = [];
  announceAccountEnded();
  toast.dismiss.mockReset();
});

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

describe("an account's end and the toasts on the screen", () => {
  it("dismisses the ended account's toasts, never a page toast", () => {
    const first = given + 1;
    accountToasts().error('已离开原对话，「年长十岁」未发出');
    pageToasts.error('用户名或密码错误');
    accountToasts().success('已保存');
    announceAccountEnded();
    expect(toast.dismiss.mock.calls).toEqual([[first], [first + 2]]);
    // The next account's end has nothing of the last one left to dismiss.
    toast.dismiss.mockReset();
    announceAccountEnded();
    expect(toast.dismiss).not.toHaveBeenCalled();
  });

  it('after many toasts it keeps only those still shown, and dismisses every one of them', () => {
    const first = given + 1;
    for (let n = 0; n < 30; n += 1) {
      // The screen holds the last three, the one said now among them.
      onScreen = [first + n - 2, first + n - 1, first + n].filter((id) => id >= first);
      accountToasts().info(`第 ${n} 条`);
    }
    announceAccountEnded();
    const dismissed = toast.dismiss.mock.calls.map(([id]) => id as number);
    expect(dismissed).toEqual(expect.arrayContaining([first + 27, first + 28, first + 29]));
    expect(dismissed.length).toBeLessThanOrEqual(21);
  });
});
