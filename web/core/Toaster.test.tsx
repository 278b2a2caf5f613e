import { act, render, renderHook, waitFor } from '@testing-library/react';
import { toast } from 'sonner';
import { describe, expect, it } from 'vitest';
import { announceAccountEnded } from './accountEvents';
import { Toaster } from './Toaster';
import { accountToasts, pageToasts } from './toasts';
import { useDocumentTheme } from './useDocumentTheme';

const setTheme = (value: string | null) =>
  act(async () => {
    if (value === null) document.documentElement.removeAttribute('data-theme');
    else document.documentElement.setAttribute('data-theme', value);
  });

describe('useDocumentTheme', () => {
  it('follows the root element attribute, reading only exactly "dark" as dark', async () => {
    const { result } = renderHook(() => useDocumentTheme());
    expect(result.current).toBe('light');
    for (const [value, expected] of [
      ['dark', 'dark'],
      ['Dark', 'light'],
      ['dark', 'dark'],
      [null, 'light'],
    ] as const) {
      await setTheme(value);
      expect(result.current).toBe(expected);
    }
  });
});

describe('Toaster', () => {
  it('shows toasts in the document theme', async () => {
    document.documentElement.setAttribute('data-theme', 'dark');
    const { container } = render(<Toaster />);
    await act(async () => {
      toast.error('登录失败。');
    });
    const host = await waitFor(() => {
      const found = container.ownerDocument.querySelector('[data-sonner-toaster]');
      expect(found).not.toBeNull();
      return found;
    });
    expect(host).toHaveTextContent('登录失败。');
    expect(host).toHaveAttribute('data-sonner-theme', 'dark');
    expect(host).toHaveClass('toaster', 'group');
    await setTheme('DARK');
    expect(host).toHaveAttribute('data-sonner-theme', 'light');
  });

  it("an account's end takes its toasts off the screen; a page toast stays", async () => {
    // Toasts that would stay for minutes: only the account's end can take them off in time.
    render(<Toaster duration={600_000} />);
    const unsent = '已离开原对话，「年长十岁」未发出';
    await act(async () => {
      accountToasts().error(unsent);
      accountToasts().success('已保存');
      pageToasts.error('用户名或密码错误');
    });
    const shown = () => document.querySelector('[data-sonner-toaster]')?.textContent ?? '';
    await waitFor(() => expect(shown()).toContain(unsent));
    expect(shown()).toContain('已保存');
    act(() => announceAccountEnded());
    await waitFor(() => expect(shown()).not.toContain(unsent));
    expect(shown()).not.toContain('已保存');
    expect(shown()).toContain('用户名或密码错误');
  });
});
