// The colour themes of the whole UI. A theme is applied as custom properties on the document
// element ("--tv-" plus the key in kebab case); every style rule that reads one names the "paper"
// colour as its fallback, so "paper" itself sets none.

export type ColorScheme = 'light' | 'dark';

export const THEME_COLOR_KEYS = [
  'paper',
  'panel',
  'surface',
  'border',
  'text',
  'secondary',
  'muted',
  'accent',
  'selection',
  'error',
  'keyword',
  'string',
  'number',
] as const;

export type ThemeColorKey = (typeof THEME_COLOR_KEYS)[number];
export type ThemeColors = Record<ThemeColorKey, string> & {mutedText: string};

export interface ColorTheme {
  id: string;
  label: string;
  scheme: ColorScheme;
  // Null for "paper": the fallbacks in the style rules are its colours.
  colors: ThemeColors | null;
}

// Every key a theme sets, in the order it is applied.
export const THEME_PROPERTY_KEYS: readonly (ThemeColorKey | 'mutedText')[] = [
  ...THEME_COLOR_KEYS,
  'mutedText',
];

export function themePropertyName(key: string): string {
  return `--tv-${key.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`;
}

function channels(hex: string): number[] {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`Invalid theme colour: ${hex}`);
  return [m[1], m[2], m[3]].map((h) => parseInt(h, 16));
}

// Headings and other quiet text: the text colour pulled 28 % towards the paper.
export function mutedTextColor(text: string, paper: string): string {
  const t = channels(text);
  const p = channels(paper);
  return `#${t
    .map((c, i) =>
      Math.round(c * 0.72 + p[i] * 0.28)
        .toString(16)
        .padStart(2, '0'),
    )
    .join('')}`;
}

export function defineTheme(
  id: string,
  label: string,
  scheme: ColorScheme,
  colors: Partial<Record<ThemeColorKey, string>>,
): ColorTheme {
  if (THEME_COLOR_KEYS.some((k) => typeof colors[k] !== 'string'))
    throw new Error(`Incomplete theme: ${id}`);
  const full = colors as Record<ThemeColorKey, string>;
  return {id, label, scheme, colors: {...full, mutedText: mutedTextColor(full.text, full.paper)}};
}

type Row = [id: string, label: string, scheme: ColorScheme, ...colors: string[]];

// Colours in the order of THEME_COLOR_KEYS.
// prettier-ignore
const ROWS: Row[] = [
  ['kanagawa-wave', 'Kanagawa · Wave', 'dark', '#1f1f28', '#16161d', '#2a2a37', '#54546d', '#dcd7ba', '#c8c093', '#9cabca', '#7e9cd8', '#2d4f67', '#e46876', '#957fb8', '#98bb6c', '#ffa066'],
  ['kanagawa-dragon', 'Kanagawa · Dragon', 'dark', '#181616', '#12120f', '#282727', '#393836', '#c5c9c5', '#a6a69c', '#9e9b93', '#8ba4b0', '#393836', '#c4746e', '#8992a7', '#87a987', '#b6927b'],
  ['kanagawa-lotus', 'Kanagawa · Lotus', 'light', '#f2ecbc', '#e5ddb0', '#dcd5ac', '#8a8980', '#545464', '#716e61', '#716e61', '#4d699b', '#b5cbd2', '#c84053', '#624c83', '#6f894e', '#cc6d00'],
  ['catppuccin-latte', 'Catppuccin · Latte', 'light', '#eff1f5', '#e6e9ef', '#ccd0da', '#bcc0cc', '#4c4f69', '#5c5f77', '#6c6f85', '#1e66f5', '#bcc0cc', '#d20f39', '#8839ef', '#40a02b', '#fe640b'],
  ['catppuccin-frappe', 'Catppuccin · Frappé', 'dark', '#303446', '#292c3c', '#414559', '#51576d', '#c6d0f5', '#b5bfe2', '#a5adce', '#8caaee', '#51576d', '#e78284', '#ca9ee6', '#a6d189', '#ef9f76'],
  ['catppuccin-macchiato', 'Catppuccin · Macchiato', 'dark', '#24273a', '#1e2030', '#363a4f', '#494d64', '#cad3f5', '#b8c0e0', '#a5adcb', '#8aadf4', '#494d64', '#ed8796', '#c6a0f6', '#a6da95', '#f5a97f'],
  ['catppuccin-mocha', 'Catppuccin · Mocha', 'dark', '#1e1e2e', '#181825', '#313244', '#45475a', '#cdd6f4', '#bac2de', '#a6adc8', '#89b4fa', '#45475a', '#f38ba8', '#cba6f7', '#a6e3a1', '#fab387'],
  ['rose-pine', 'Rosé Pine', 'dark', '#191724', '#16141f', '#26233a', '#403d52', '#e0def4', '#908caa', '#6e6a86', '#eb6f92', '#403d52', '#eb6f92', '#c4a7e7', '#f6c177', '#ebbcba'],
  ['rose-pine-dawn', 'Rosé Pine · Dawn', 'light', '#faf4ed', '#f2e9e1', '#fffaf3', '#9893a5', '#575279', '#797593', '#9893a5', '#907aa9', '#dfdad9', '#b4637a', '#907aa9', '#286983', '#ea9d34'],
  ['tokyo-night', 'Tokyo Night', 'dark', '#1a1b26', '#16161e', '#24283b', '#545c7e', '#c0caf5', '#a9b1d6', '#565f89', '#7aa2f7', '#2d3f76', '#f7768e', '#bb9af7', '#9ece6a', '#ff9e64'],
  ['gruvbox', 'Gruvbox · Dark', 'dark', '#282828', '#1d2021', '#3c3836', '#665c54', '#ebdbb2', '#bdae93', '#928374', '#d79921', '#504945', '#fb4934', '#d3869b', '#b8bb26', '#fe8019'],
  ['nord', 'Nord', 'dark', '#2e3440', '#242933', '#3b4252', '#4c566a', '#eceff4', '#d8dee9', '#7b88a1', '#88c0d0', '#434c5e', '#bf616a', '#b48ead', '#a3be8c', '#d08770'],
  ['everforest', 'Everforest', 'dark', '#2d353b', '#232a2e', '#343f44', '#56635f', '#d3c6aa', '#9da9a0', '#7a8478', '#a7c080', '#475258', '#e67e80', '#d699b6', '#a7c080', '#e69875'],
];

export const PAPER_THEME: ColorTheme = {
  id: 'paper',
  label: 'Tavlo Paper',
  scheme: 'light',
  colors: null,
};

// In menu order.
export const COLOR_THEMES: readonly ColorTheme[] = [
  PAPER_THEME,
  ...ROWS.map(([id, label, scheme, ...colors]) =>
    defineTheme(
      id,
      label,
      scheme,
      Object.fromEntries(THEME_COLOR_KEYS.map((k, i) => [k, colors[i]])),
    ),
  ),
];

export function findColorTheme(id: string | null): ColorTheme | null {
  return COLOR_THEMES.find((t) => t.id === id) ?? null;
}

// The custom properties a theme sets, by property name ("paper" sets none).
export function themeProperties(theme: ColorTheme): Record<string, string> {
  const colors = theme.colors;
  if (!colors) return {};
  return Object.fromEntries(THEME_PROPERTY_KEYS.map((k) => [themePropertyName(k), colors[k]]));
}

// The part of the document element a theme touches.
export interface ThemeTarget {
  style: {
    setProperty(name: string, value: string): void;
    removeProperty(name: string): unknown;
  };
  dataset: Record<string, string | undefined>;
}

export function applyColorTheme(target: ThemeTarget, theme: ColorTheme): void {
  for (const key of THEME_PROPERTY_KEYS) {
    const name = themePropertyName(key);
    const value = theme.colors?.[key];
    if (value) target.style.setProperty(name, value);
    else target.style.removeProperty(name);
  }
  target.style.setProperty('color-scheme', theme.scheme);
  target.dataset.theme = theme.id;
}
