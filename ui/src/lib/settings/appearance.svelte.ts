// The colour theme of the whole UI, kept in the web view's local storage under "tavlo:theme" and
// applied to the document element. Initialised by the root layout before anything renders.

import {nativeBridge} from '../ipc/bridge';
import {browserStorage, readPreference, writePreference, type PreferenceStorage} from './storage';
import {
  PAPER_THEME,
  applyColorTheme,
  findColorTheme,
  type ColorTheme,
  type ThemeTarget,
} from './themes';

export const THEME_KEY = 'tavlo:theme';
// The theme's paper colour and scheme, read by the page's first script before the UI loads.
export const THEME_PAPER_KEY = 'tavlo:theme-paper';
export const THEME_SCHEME_KEY = 'tavlo:theme-scheme';
// The paper of "paper", which names no colours of its own.
export const DEFAULT_PAPER = '#f7f6f2';

// Tells the native window the paper of the applied theme: it shows that colour from the next
// start on, before the page paints.
function paintNativeWindow(paper: string): void {
  void nativeBridge()
    ?.emit('window-paper', paper)
    .catch(() => {});
}

export const APPEARANCE_TEXTS = {
  notSaved: 'Theme applied for this session; preference could not be saved.',
} as const;

export class Appearance {
  #current = $state<ColorTheme>(PAPER_THEME);
  #persistenceFailed = $state(false);

  constructor(
    private readonly target: () => ThemeTarget | null = () =>
      typeof document === 'undefined' ? null : document.documentElement,
    private readonly storage: PreferenceStorage = browserStorage,
    private readonly paintWindow: (paper: string) => void = paintNativeWindow,
  ) {}

  get current(): ColorTheme {
    return this.#current;
  }
  get persistenceFailed(): boolean {
    return this.#persistenceFailed;
  }
  get notice(): string | null {
    return this.#persistenceFailed ? APPEARANCE_TEXTS.notSaved : null;
  }

  // Reads the stored choice (an unknown or missing id is "paper") and applies it.
  initialize(): void {
    this.#apply(findColorTheme(readPreference(this.storage, THEME_KEY)) ?? PAPER_THEME);
  }

  // Applies first, so a choice that cannot be stored still holds for this session.
  select(id: string): void {
    const theme = findColorTheme(id) ?? PAPER_THEME;
    this.#apply(theme);
    this.#persistenceFailed = !writePreference(this.storage, THEME_KEY, theme.id);
  }

  #apply(theme: ColorTheme): void {
    this.#current = theme;
    const target = this.target();
    if (target) {
      applyColorTheme(target, theme);
      // The early paint's background gives way to the theme's own rules.
      target.style.removeProperty('background');
    }
    // What the page paints before the UI loads next time (static/theme-early.js).
    writePreference(this.storage, THEME_PAPER_KEY, theme.colors?.paper ?? '');
    writePreference(this.storage, THEME_SCHEME_KEY, theme.scheme);
    this.paintWindow(theme.colors?.paper ?? DEFAULT_PAPER);
  }
}

export const appearance = new Appearance();
