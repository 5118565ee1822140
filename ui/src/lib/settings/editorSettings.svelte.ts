// The editor preferences, kept in the web view's local storage. Each value is read once when the
// store initialises and written, normalised, on every change; a write that fails keeps the value
// for this session and raises `persistenceFailed` until the next write succeeds.

import {AUTOMATIC_CODE_THEME, isCodeThemeId} from './codeThemes';
import {browserStorage, readPreference, writePreference, type PreferenceStorage} from './storage';
import type {ColorScheme} from './themes';

export const EDITOR_SETTINGS_TEXTS = {
  notSaved: 'Editor preference changed for this session; it could not be saved.',
} as const;

export const EDITOR_SETTING_KEYS = {
  vimMode: 'tavlo:editor:vim',
  ninjaCursor: 'tavlo:editor:ninja-cursor',
  lineNumbers: 'tavlo:editor:line-numbers',
  foldGutter: 'tavlo:editor:fold-gutter',
  lookaheadOffset: 'tavlo:editor:typewriter-offset',
  textSize: 'tavlo:editor:text-size',
  codeTheme: 'tavlo:editor:code-theme',
} as const;

export type EditorSettingName = keyof typeof EDITOR_SETTING_KEYS;

export const TEXT_SIZE = {min: 14, max: 22, step: 0.5, fallback: 18} as const;
export const LOOKAHEAD_OFFSET = {min: 20, max: 80, step: 5, fallback: 35} as const;

export interface EditorSettingValues {
  vimMode: boolean;
  ninjaCursor: boolean;
  lineNumbers: boolean;
  foldGutter: boolean;
  lookaheadOffset: number; // percent of the visible height
  textSize: number; // pixels
  codeTheme: string; // a code-theme id
}

export const EDITOR_SETTING_DEFAULTS: Readonly<EditorSettingValues> = {
  vimMode: false,
  ninjaCursor: true,
  lineNumbers: false,
  foldGutter: false,
  lookaheadOffset: LOOKAHEAD_OFFSET.fallback,
  textSize: TEXT_SIZE.fallback,
  codeTheme: AUTOMATIC_CODE_THEME,
};

// A number from a stored text or a caller; blank and non-numeric text are not numbers.
function numeric(value: unknown): number {
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value.trim() !== '') return Number(value);
  return NaN;
}

function stepped(
  value: unknown,
  range: {min: number; max: number; step: number; fallback: number},
): number {
  const n = numeric(value);
  if (!Number.isFinite(n)) return range.fallback;
  const rounded = Math.round(n / range.step) * range.step;
  return Math.min(range.max, Math.max(range.min, rounded));
}

export const normalizeTextSize = (value: unknown): number => stepped(value, TEXT_SIZE);
export const normalizeLookaheadOffset = (value: unknown): number =>
  stepped(value, LOOKAHEAD_OFFSET);
export const normalizeCodeTheme = (value: unknown): string =>
  isCodeThemeId(value) ? value : AUTOMATIC_CODE_THEME;

// What the editor is configured with from these settings and the colour theme's scheme.
export interface EditorSettingsOptions extends EditorSettingValues {
  colorScheme: ColorScheme;
  // Set on the editor section: the text size in pixels.
  textSizeProperty: {'--tv-editor-text-size': string};
}

export function editorSettingsOptions(
  values: EditorSettingValues,
  colorScheme: ColorScheme,
): EditorSettingsOptions {
  return {
    ...values,
    colorScheme,
    textSizeProperty: {'--tv-editor-text-size': `${values.textSize}px`},
  };
}

export class EditorSettings {
  #values = $state<EditorSettingValues>({...EDITOR_SETTING_DEFAULTS});
  #persistenceFailed = $state(false);

  constructor(private readonly storage: PreferenceStorage = browserStorage) {}

  get vimMode(): boolean {
    return this.#values.vimMode;
  }
  get ninjaCursor(): boolean {
    return this.#values.ninjaCursor;
  }
  get lineNumbers(): boolean {
    return this.#values.lineNumbers;
  }
  get foldGutter(): boolean {
    return this.#values.foldGutter;
  }
  get lookaheadOffset(): number {
    return this.#values.lookaheadOffset;
  }
  get textSize(): number {
    return this.#values.textSize;
  }
  get codeTheme(): string {
    return this.#values.codeTheme;
  }
  get persistenceFailed(): boolean {
    return this.#persistenceFailed;
  }
  // The line Settings shows under the Editor section, or null.
  get notice(): string | null {
    return this.#persistenceFailed ? EDITOR_SETTINGS_TEXTS.notSaved : null;
  }
  // A snapshot of the seven values; reading it in an effect tracks all of them.
  get values(): EditorSettingValues {
    return {...this.#values};
  }

  // Reads every value from storage; storage that cannot be read gives the defaults.
  initialize(): void {
    const read = (name: EditorSettingName) =>
      readPreference(this.storage, EDITOR_SETTING_KEYS[name]);
    this.#values = {
      vimMode: read('vimMode') === 'true',
      ninjaCursor: read('ninjaCursor') !== 'false',
      lineNumbers: read('lineNumbers') === 'true',
      foldGutter: read('foldGutter') === 'true',
      lookaheadOffset: normalizeLookaheadOffset(read('lookaheadOffset')),
      textSize: normalizeTextSize(read('textSize')),
      codeTheme: normalizeCodeTheme(read('codeTheme')),
    };
  }

  setVimMode(on: boolean): void {
    this.#set('vimMode', on === true);
  }
  setNinjaCursor(on: boolean): void {
    this.#set('ninjaCursor', on === true);
  }
  setLineNumbers(on: boolean): void {
    this.#set('lineNumbers', on === true);
  }
  setFoldGutter(on: boolean): void {
    this.#set('foldGutter', on === true);
  }
  setLookaheadOffset(percent: number): void {
    this.#set('lookaheadOffset', normalizeLookaheadOffset(percent));
  }
  setTextSize(px: number): void {
    this.#set('textSize', normalizeTextSize(px));
  }
  setCodeTheme(id: string): void {
    this.#set('codeTheme', normalizeCodeTheme(id));
  }

  // The editor's options for the colour theme's scheme.
  options(colorScheme: ColorScheme): EditorSettingsOptions {
    return editorSettingsOptions(this.#values, colorScheme);
  }

  #set<K extends EditorSettingName>(name: K, value: EditorSettingValues[K]): void {
    this.#values = {...this.#values, [name]: value};
    const stored = writePreference(this.storage, EDITOR_SETTING_KEYS[name], String(value));
    this.#persistenceFailed = !stored;
  }
}

// The window's one store: initialised when the workspace page mounts, read by the editor and
// the Settings page.
export const editorSettings = new EditorSettings();
