import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode, useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { Button } from './Button';
import { cn } from './cn';
import { ConfirmDialog } from './ConfirmDialog';
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from './DropdownMenu';

describe('cn', () => {
  it.each([
    ['keeps the later of two paddings', ['px-2', 'px-4'], 'px-4'],
    ['skips false, null and undefined', ['a', false, null, undefined, 'b'], 'a b'],
    ['reads objects and lists', [{ on: true, off: false }, ['x', ['y']]], 'on x y'],
    ['lets a later colour win', ['bg-primary hover:bg-primary/90', 'bg-destructive'], 'hover:bg-primary/90 bg-destructive'],
  ])('%s', (_name, input, expected) => {
    expect(cn(...(input as Parameters<typeof cn>))).toBe(expected);
  });
});

describe('Button', () => {
  it('renders a button whose caller classes win over the variant', () => {
    render(
      <Button variant="outline" size="sm" className="px-6" type="submit">
        保存
      </Button>,
    );
    const button = screen.getByRole('button', { name: '保存' });
    expect(button).toHaveAttribute('type', 'submit');
    expect(button.className).toContain('px-6');
    expect(button.className).not.toContain('px-3');
    expect(button.className).toContain('border');
  });

  it('with asChild renders the link alone, carrying the button classes', () => {
    const { container } = render(
      <Button asChild>
        <a href="/settings">设置</a>
      </Button>,
    );
    expect(container.querySelector('button')).toBeNull();
    const link = screen.getByRole('link', { name: '设置' });
    expect(link.className).toContain('bg-primary');
    expect(link).toHaveAttribute('href', '/settings');
  });
});

describe('ConfirmDialog', () => {
  const base = {
    title: '删除作品',
    description: '删除后无法恢复。',
    confirmLabel: '删除',
    loading: false,
  };

  it('renders nothing while closed', () => {
    const { container } = render(<ConfirmDialog {...base} open={false} onConfirm={vi.fn()} onCancel={vi.fn()} />);
    expect(container).toBeEmptyDOMElement();
  });

  it('shows a labelled modal dialog whose buttons call back', async () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(<ConfirmDialog {...base} open onConfirm={onConfirm} onCancel={onCancel} />);
    const dialog = screen.getByRole('dialog', { name: '删除作品' });
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    expect(dialog).toHaveTextContent('删除后无法恢复。');
    const buttons = screen.getAllByRole('button');
    expect(buttons.map((b) => b.textContent)).toEqual(['取消', '删除']);
    await userEvent.click(buttons[0]);
    await userEvent.click(buttons[1]);
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });

  it('while loading disables both buttons and reads 处理中', () => {
    render(<ConfirmDialog {...base} open loading onConfirm={vi.fn()} onCancel={vi.fn()} />);
    const [cancel, confirm] = screen.getAllByRole('button');
    expect(cancel).toBeDisabled();
    expect(confirm).toBeDisabled();
    expect(confirm).toHaveTextContent('处理中');
  });

  it('takes focus to 取消 on open, is described by its text, and gives focus back on close', async () => {
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            删除作品
          </button>
          <ConfirmDialog {...base} open={open} onConfirm={vi.fn()} onCancel={() => setOpen(false)} />
        </>
      );
    }
    render(
      <StrictMode>
        <Host />
      </StrictMode>,
    );
    const opener = screen.getByRole('button', { name: '删除作品' });
    await userEvent.click(opener);
    const dialog = screen.getByRole('dialog', { name: '删除作品' });
    expect(dialog).toHaveAccessibleDescription('删除后无法恢复。');
    expect(screen.getByRole('button', { name: '取消' })).toHaveFocus();
    await userEvent.keyboard('{Enter}');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(opener).toHaveFocus();
  });

  it('stays open on Escape and on a click of the overlay', async () => {
    const onCancel = vi.fn();
    render(<ConfirmDialog {...base} open onConfirm={vi.fn()} onCancel={onCancel} />);
    await userEvent.keyboard('{Escape}');
    await userEvent.click(screen.getByRole('presentation'));
    expect(onCancel).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });
});

describe('dropdown wrappers', () => {
  it('open in a portal, merge the caller classes last and call the select handler', async () => {
    const onSelect = vi.fn();
    render(
      <DropdownMenu>
        <DropdownMenuTrigger>账户</DropdownMenuTrigger>
        <DropdownMenuContent className="min-w-[120px]">
          <DropdownMenuItem inset onSelect={onSelect}>
            退出登录
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>,
    );
    const trigger = screen.getByRole('button', { name: '账户' });
    fireEvent.pointerDown(trigger, { button: 0, ctrlKey: false, pointerType: 'mouse' });
    const menu = await screen.findByRole('menu');
    expect(menu.className).toContain('min-w-[120px]');
    expect(menu.className).not.toContain('min-w-[200px]');
    const item = screen.getByRole('menuitem', { name: '退出登录' });
    expect(item.className).toContain('pl-8');
    await userEvent.click(item);
    expect(onSelect).toHaveBeenCalledTimes(1);
  });
});
