// The colour theme as the shell applies it until the account store takes it over.
export const THEME_KEY = 'writer-theme';

export type Theme = 'light' | 'dark';

export function readStoredTheme(): Theme {
  try {
    return localStorage.getItem(THEME_KEY) === 'dark' ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute('data-theme', theme);
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // The attribute alone holds the theme for this page.
  }
}
