import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FontSizeControl } from './FontSizeControl';
import { applyUiFontSize, readUiFontSize, saveUiFontSize, UI_FONT_SIZE_KEY } from './uiFontSize';

afterEach(() => vi.restoreAllMocks());

describe('stored interface font size', () => {
  it.each([
    [null, '13'],
    ['13', '13'],
    ['14', '14'],
    ['16', '16'],
    ['15', '13'],
    ['14px', '13'],
    [' 16', '13'],
  ])('stored %s reads as %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem(UI_FONT_SIZE_KEY, stored);
    expect(readUiFontSize()).toBe(expected);
  });

  it('a failing storage reads as 13 and a failing write changes nothing applied', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readUiFontSize()).toBe('13');
    applyUiFontSize('16');
    expect(() => saveUiFontSize('16')).not.toThrow();
    expect(document.documentElement.style.getPropertyValue('--ui-font-size')).toBe('16px');
  });
});

describe('FontSizeControl', () => {
  it.each([
    [null, '小'],
    ['15', '小'],
    ['16', '大'],
  ])('with %s stored marks %s', (stored, label) => {
    if (stored !== null) localStorage.setItem(UI_FONT_SIZE_KEY, stored);
    render(<FontSizeControl />);
    const group = screen.getByRole('group', { name: '界面字号' });
    expect(group).toHaveTextContent('字号');
    const pressed = screen.getAllByRole('button').filter((b) => b.getAttribute('aria-pressed') === 'true');
    expect(pressed.map((b) => b.textContent)).toEqual([label]);
    expect(pressed[0]).toHaveClass('ui-font-size-option', 'active');
  });

  it('a click applies and stores the choice at once', async () => {
    render(<FontSizeControl />);
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['小', '中', '大']);
    await userEvent.click(screen.getByRole('button', { name: '中' }));
    expect(document.documentElement.style.getPropertyValue('--ui-font-size')).toBe('14px');
    expect(localStorage.getItem(UI_FONT_SIZE_KEY)).toBe('14');
    expect(screen.getByRole('button', { name: '中' })).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getByRole('button', { name: '小' })).toHaveAttribute('aria-pressed', 'false');
  });
});
