// Stand-in for the page script's theme service, for builds where it is not
// loaded: the same storage key and the same attribute on the root element.
import type { ThemeName } from './service';

export const THEME_KEY = 'QUAVERLY_THEME';

export const asTheme = (value: unknown): ThemeName =>
  value === 'light' || value === 'dark' ? value : 'system';

export function getStoredTheme(): ThemeName {
  try {
    return asTheme(localStorage.getItem(THEME_KEY));
  } catch {
    // Storage can be switched off; the system theme is then the only one.
    return 'system';
  }
}

export function applyStoredTheme(theme: ThemeName): void {
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // Not remembered, but still shown for this visit.
  }
  const root = document.documentElement;
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}
