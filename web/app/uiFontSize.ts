export const UI_FONT_SIZE_KEY = 'writer-ui-font-size';

export type UiFontSize = '13' | '14' | '16';

export const uiFontSizeOptions: ReadonlyArray<{ value: UiFontSize; label: string }> = [
  { value: '13', label: '小' },
  { value: '14', label: '中' },
  { value: '16', label: '大' },
];

export function readUiFontSize(): UiFontSize {
  try {
    const stored = localStorage.getItem(UI_FONT_SIZE_KEY);
    return stored === '14' || stored === '16' ? stored : '13';
  } catch {
    return '13';
  }
}

export function applyUiFontSize(value: UiFontSize): void {
  document.documentElement.style.setProperty('--ui-font-size', `${value}px`);
}

export function saveUiFontSize(value: UiFontSize): void {
  try {
    localStorage.setItem(UI_FONT_SIZE_KEY, value);
  } catch {
    // The applied size stays for this page.
  }
}
