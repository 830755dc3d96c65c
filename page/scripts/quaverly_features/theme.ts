// The colour theme: "system", "light" or "dark", remembered on this device.
// A chosen theme is the root element's data-theme; "system" leaves it to
// the style sheet's prefers-color-scheme rules.

export type Theme = 'system' | 'light' | 'dark';
export const THEME_KEY = 'QUAVERLY_THEME';

export interface ThemeHost {
  storage(): Pick<Storage, 'getItem' | 'setItem'> | null;
  root(): Pick<Element, 'setAttribute' | 'removeAttribute'>;
}

const pageHost: ThemeHost = {
  storage: () => {
    try {
      return window.localStorage;
    } catch {
      // Blocked storage throws on access.
      return null;
    }
  },
  root: () => document.documentElement,
};

export const asTheme = (value: unknown): Theme => (value === 'light' || value === 'dark' ? value : 'system');

export function getTheme(host: ThemeHost = pageHost): Theme {
  try {
    return asTheme(host.storage()?.getItem(THEME_KEY));
  } catch {
    return 'system';
  }
}

// Only the attribute: used at start-up to show the stored choice.
export function showTheme(theme: Theme, host: ThemeHost = pageHost): void {
  const root = host.root();
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}

export function applyTheme(theme: string, host: ThemeHost = pageHost): void {
  const chosen = asTheme(theme);
  try {
    host.storage()?.setItem(THEME_KEY, chosen);
  } catch {
    // Not remembered (storage full or off), but still shown for this visit.
  }
  showTheme(chosen, host);
}
