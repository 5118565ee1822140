import {readFileSync} from 'node:fs';
import {resolve} from 'node:path';
import {tags} from '@lezer/highlight';
import {describe, expect, it} from 'vitest';
import {
  APPEARANCE_TEXTS,
  Appearance,
  DEFAULT_PAPER,
  THEME_KEY,
  THEME_PAPER_KEY,
} from '../src/lib/settings/appearance.svelte';
import {codeHighlightSpecs, codeHighlightStyle} from '../src/lib/settings/codeHighlight';
import {settingsEditorOptions} from '../src/lib/settings/editorOptions';
import {
  EDITOR_SETTING_DEFAULTS,
  EDITOR_SETTING_KEYS,
  EDITOR_SETTINGS_TEXTS,
  EditorSettings,
  editorSettingsOptions,
} from '../src/lib/settings/editorSettings.svelte';
import type {PreferenceStorage} from '../src/lib/settings/storage';
import {
  COLOR_THEMES,
  THEME_PROPERTY_KEYS,
  defineTheme,
  findColorTheme,
  themePropertyName,
  type ThemeTarget,
} from '../src/lib/settings/themes';

// Local storage as a map; `failReads` / `failWrites` make it throw as disabled storage does.
class FakeStorage implements PreferenceStorage {
  items = new Map<string, string>();
  failReads = false;
  failWrites = false;
  constructor(init: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(init)) this.items.set(k, v);
  }
  getItem(key: string) {
    if (this.failReads) throw new Error('SecurityError');
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.items.set(key, value);
  }
}

function fakeRoot() {
  const props = new Map<string, string>();
  const target: ThemeTarget = {
    style: {
      setProperty: (n, v) => void props.set(n, v),
      removeProperty: (n) => props.delete(n),
    },
    dataset: {},
  };
  return {props, target};
}

const K = EDITOR_SETTING_KEYS;

function loaded(init: Record<string, string>) {
  const storage = new FakeStorage(init);
  const s = new EditorSettings(storage);
  s.initialize();
  return {s, storage};
}

describe('editor settings read from storage', () => {
  it.each([
    [K.textSize, '17.3', 'textSize', 17.5],
    [K.textSize, '30', 'textSize', 22],
    [K.textSize, '2', 'textSize', 14],
    [K.textSize, 'abc', 'textSize', 18],
    [K.textSize, '', 'textSize', 18],
    [K.textSize, 'Infinity', 'textSize', 18],
    [K.textSize, '17.74', 'textSize', 17.5],
    [K.lookaheadOffset, '12', 'lookaheadOffset', 20],
    [K.lookaheadOffset, '47', 'lookaheadOffset', 45],
    [K.lookaheadOffset, '48', 'lookaheadOffset', 50],
    [K.lookaheadOffset, '95', 'lookaheadOffset', 80],
    [K.lookaheadOffset, 'NaN', 'lookaheadOffset', 35],
    [K.codeTheme, 'nord', 'codeTheme', 'nord'],
    [K.codeTheme, 'solarized', 'codeTheme', 'automatic'],
    [K.codeTheme, 'constructor', 'codeTheme', 'automatic'],
    [K.vimMode, 'true', 'vimMode', true],
    [K.vimMode, 'TRUE', 'vimMode', false],
    [K.vimMode, '1', 'vimMode', false],
    [K.ninjaCursor, 'false', 'ninjaCursor', false],
    [K.ninjaCursor, 'no', 'ninjaCursor', true],
    [K.lineNumbers, 'true', 'lineNumbers', true],
    [K.foldGutter, 'yes', 'foldGutter', false],
  ] as const)('%s = %j reads as %s %j', (key, stored, name, expected) => {
    expect(loaded({[key]: stored}).s[name]).toBe(expected);
  });

  it('gives the defaults when nothing is stored or storage cannot be read', () => {
    expect(loaded({}).s.values).toEqual(EDITOR_SETTING_DEFAULTS);
    const storage = new FakeStorage({[K.vimMode]: 'true', [K.textSize]: '20'});
    storage.failReads = true;
    const s = new EditorSettings(storage);
    s.initialize();
    expect(s.values).toEqual(EDITOR_SETTING_DEFAULTS);
    expect(s.values).toMatchObject({ninjaCursor: true, textSize: 18, lookaheadOffset: 35});
  });
});

describe('editor settings written on change', () => {
  it('stores the normalised value under its key', () => {
    const {s, storage} = loaded({});
    s.setTextSize(17.3);
    s.setLookaheadOffset(47);
    s.setCodeTheme('no-such-theme');
    s.setVimMode(true);
    s.setNinjaCursor(false);
    s.setLineNumbers(true);
    s.setFoldGutter(true);
    expect(Object.fromEntries(storage.items)).toEqual({
      [K.textSize]: '17.5',
      [K.lookaheadOffset]: '45',
      [K.codeTheme]: 'automatic',
      [K.vimMode]: 'true',
      [K.ninjaCursor]: 'false',
      [K.lineNumbers]: 'true',
      [K.foldGutter]: 'true',
    });
    expect(s.values).toEqual({
      vimMode: true,
      ninjaCursor: false,
      lineNumbers: true,
      foldGutter: true,
      lookaheadOffset: 45,
      textSize: 17.5,
      codeTheme: 'automatic',
    });
    // What was stored reads back the same.
    const again = new EditorSettings(storage);
    again.initialize();
    expect(again.values).toEqual(s.values);
  });

  it('keeps a value it could not store for the session and says so until a write succeeds', () => {
    const {s, storage} = loaded({[K.codeTheme]: 'nord'});
    storage.failWrites = true;
    s.setCodeTheme('dracula');
    expect(s.codeTheme).toBe('dracula');
    expect(storage.items.get(K.codeTheme)).toBe('nord');
    expect(s.persistenceFailed).toBe(true);
    expect(s.notice).toBe('Editor preference changed for this session; it could not be saved.');
    expect(EDITOR_SETTINGS_TEXTS.notSaved).toBe(s.notice);
    storage.failWrites = false;
    s.setTextSize(20);
    expect(s.persistenceFailed).toBe(false);
    expect(s.notice).toBeNull();
  });

  it('gives the editor its options with the scheme and the text-size property', () => {
    const {s} = loaded({[K.textSize]: '19.5', [K.vimMode]: 'true'});
    expect(s.options('dark')).toMatchObject({
      colorScheme: 'dark',
      vimMode: true,
      textSize: 19.5,
      textSizeProperty: {'--tv-editor-text-size': '19.5px'},
    });
  });

  it('every editor preference reaches the options of the note and source editors', () => {
    // Every value away from its default, so that one left out shows as the default.
    const values = {
      vimMode: !EDITOR_SETTING_DEFAULTS.vimMode,
      ninjaCursor: !EDITOR_SETTING_DEFAULTS.ninjaCursor,
      lineNumbers: !EDITOR_SETTING_DEFAULTS.lineNumbers,
      foldGutter: !EDITOR_SETTING_DEFAULTS.foldGutter,
      lookaheadOffset: EDITOR_SETTING_DEFAULTS.lookaheadOffset + 5,
      textSize: EDITOR_SETTING_DEFAULTS.textSize + 1,
      codeTheme: 'nord',
    };
    expect(Object.keys(values).sort()).toEqual(Object.keys(EDITOR_SETTING_DEFAULTS).sort());
    const links = {openNote: () => {}, openExternal: () => {}};
    const parts = {};
    const built: string[] = [];
    const options = settingsEditorOptions(editorSettingsOptions(values, 'dark'), links, (t, s) => {
      built.push(`${t} ${s}`);
      return parts;
    });
    expect(options).toMatchObject({...values, colorScheme: 'dark', readOnly: false});
    expect(options.openLink).toBe(links.openNote);
    expect(options.openExternalLink).toBe(links.openExternal);
    expect(options.parts).toBe(parts);
    expect(built).toEqual(['nord dark']);
    expect(settingsEditorOptions(editorSettingsOptions(values, 'light'), null, null).parts).toBe(
      undefined,
    );
  });
});

describe('colour themes', () => {
  it('lists paper and the thirteen themes, each complete', () => {
    expect(COLOR_THEMES.map((t) => t.id)).toEqual([
      'paper',
      'kanagawa-wave',
      'kanagawa-dragon',
      'kanagawa-lotus',
      'catppuccin-latte',
      'catppuccin-frappe',
      'catppuccin-macchiato',
      'catppuccin-mocha',
      'rose-pine',
      'rose-pine-dawn',
      'tokyo-night',
      'gruvbox',
      'nord',
      'everforest',
    ]);
    for (const t of COLOR_THEMES.slice(1))
      for (const k of THEME_PROPERTY_KEYS) expect(t.colors?.[k]).toMatch(/^#[0-9a-f]{6}$/);
  });

  it.each([
    ['nord', 'mutedText', '#b7bbc2'],
    ['nord', 'accent', '#88c0d0'],
    ['gruvbox', 'paper', '#282828'],
    ['catppuccin-latte', 'number', '#fe640b'],
  ] as const)('%s %s is %s', (id, key, colour) => {
    expect(findColorTheme(id)?.colors?.[key]).toBe(colour);
  });

  it('refuses a theme missing a colour', () => {
    const colours = {...findColorTheme('nord')!.colors!} as Record<string, string>;
    delete colours.selection;
    expect(() => defineTheme('half', 'Half', 'dark', colours)).toThrow('Incomplete theme: half');
  });

  it('names properties in kebab case', () => {
    expect(themePropertyName('mutedText')).toBe('--tv-muted-text');
    expect(themePropertyName('paper')).toBe('--tv-paper');
  });
});

describe('appearance', () => {
  it('applies the stored theme; an unknown id is paper', () => {
    const {props, target} = fakeRoot();
    const a = new Appearance(() => target, new FakeStorage({[THEME_KEY]: 'nord'}));
    a.initialize();
    expect(a.current.id).toBe('nord');
    expect(props.get('--tv-muted-text')).toBe('#b7bbc2');
    expect(props.get('--tv-paper')).toBe('#2e3440');
    expect(props.get('color-scheme')).toBe('dark');
    expect(target.dataset.theme).toBe('nord');

    const other = new Appearance(() => null, new FakeStorage({[THEME_KEY]: 'solar'}));
    other.initialize();
    expect(other.current.id).toBe('paper');
  });

  it('selecting paper removes every theme property', () => {
    const {props, target} = fakeRoot();
    const storage = new FakeStorage();
    const a = new Appearance(() => target, storage);
    a.select('tokyo-night');
    expect(props.size).toBe(THEME_PROPERTY_KEYS.length + 1);
    a.select('paper');
    expect([...props.keys()]).toEqual(['color-scheme']);
    expect(props.get('color-scheme')).toBe('light');
    expect(target.dataset.theme).toBe('paper');
    expect(storage.items.get(THEME_KEY)).toBe('paper');
  });

  it('gives the native window the paper of every theme it applies', () => {
    const painted: string[] = [];
    const a = new Appearance(
      () => null,
      new FakeStorage({[THEME_KEY]: 'kanagawa-wave'}),
      (paper) => painted.push(paper),
    );
    a.initialize();
    a.select('paper');
    a.select('nord');
    expect(painted).toEqual(['#1f1f28', DEFAULT_PAPER, '#2e3440']);
  });

  it('applies a theme it cannot store and says so', () => {
    const {props, target} = fakeRoot();
    const storage = new FakeStorage();
    storage.failWrites = true;
    const a = new Appearance(() => target, storage);
    a.select('nord');
    expect(props.get('--tv-paper')).toBe('#2e3440');
    expect(a.persistenceFailed).toBe(true);
    expect(a.notice).toBe(APPEARANCE_TEXTS.notSaved);
    expect(a.notice).toBe('Theme applied for this session; preference could not be saved.');
  });
});

// The next start's first frames: the page's first script (static/theme-early.js) reads what the
// UI stored when it applied a theme, and the native window shows the paper it was sent. Both must
// be the theme's paper, or a start flashes another colour before the UI paints.
describe('the early paint of the next start', () => {
  const earlyScript = readFileSync(resolve(__dirname, '../static/theme-early.js'), 'utf8');
  function earlyPaint(storage: FakeStorage) {
    const props = new Map<string, string>();
    const root = {
      style: {
        setProperty: (n: string, v: string) => void props.set(n, v),
        set background(v: string) {
          props.set('background', v);
        },
      },
    };
    new Function('localStorage', 'document', earlyScript)(storage, {documentElement: root});
    return Object.fromEntries(props);
  }

  it.each(COLOR_THEMES.map((t) => [t.id, t] as const))('%s', (_, theme) => {
    const storage = new FakeStorage();
    const painted: string[] = [];
    new Appearance(
      () => fakeRoot().target,
      storage,
      (paper) => painted.push(paper),
    ).select(theme.id);
    const paper = theme.colors?.paper;
    // The window keeps the last paper it was sent.
    expect(painted.at(-1)).toBe(paper ?? DEFAULT_PAPER);
    expect(earlyPaint(storage)).toEqual(
      paper
        ? {'--tv-paper': paper, background: paper, 'color-scheme': theme.scheme}
        : // "paper" leaves the page its default paper, which is the window's default too.
          {},
    );
  });

  it('paints nothing from a stored value that is not a colour', () => {
    for (const value of ['red', '#1f1f2', '#1f1f28; background: url(x)', '']) {
      expect(earlyPaint(new FakeStorage({[THEME_PAPER_KEY]: value}))).toEqual({});
    }
  });

  it('the default paper is the same for the page, the UI and the native window', () => {
    const brand = readFileSync(resolve(__dirname, '../static/brand.css'), 'utf8');
    const native = readFileSync(resolve(__dirname, '../../src/app/shell/window_paper.h'), 'utf8');
    expect(brand).toContain(`--brand-paper: ${DEFAULT_PAPER};`);
    expect(native).toContain(`kDefaultWindowPaper = "${DEFAULT_PAPER}";`);
  });
});

describe('code highlight styles', () => {
  const colourOf = (specs: ReturnType<typeof codeHighlightSpecs>, tag: unknown) =>
    specs.find((s) => (Array.isArray(s.tag) ? s.tag : [s.tag]).includes(tag as never))?.color;

  it('automatic follows the colour scheme of the colour theme', () => {
    const dark = codeHighlightSpecs('automatic', findColorTheme('nord')!.scheme);
    const light = codeHighlightSpecs('automatic', findColorTheme('paper')!.scheme);
    expect(colourOf(dark, tags.keyword)).toBe('#ff7b72');
    expect(colourOf(light, tags.keyword)).toBe('#d73a49');
    expect(colourOf(dark, tags.comment)).toBe('#8b949e');
    expect(colourOf(light, tags.string)).toBe('#032f62');
  });

  it('a palette theme ignores the scheme; an unknown id falls back to GitHub', () => {
    for (const scheme of ['light', 'dark'] as const) {
      const nord = codeHighlightSpecs('nord', scheme);
      expect(colourOf(nord, tags.keyword)).toBe('#81a1c1');
      expect(colourOf(nord, tags.bracket)).toBe('#d8dee9');
    }
    expect(colourOf(codeHighlightSpecs('unknown', 'dark'), tags.keyword)).toBe('#ff7b72');
  });

  it('keeps one style object per choice', () => {
    expect(codeHighlightStyle('automatic', 'dark')).toBe(codeHighlightStyle('unknown', 'dark'));
    expect(codeHighlightStyle('automatic', 'dark')).not.toBe(
      codeHighlightStyle('automatic', 'light'),
    );
    expect(codeHighlightStyle('nord', 'dark')).toBe(codeHighlightStyle('nord', 'light'));
  });
});
