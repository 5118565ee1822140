// Keyboard shortcuts, shared by the editor's gutters, the palette and the workspace (so they sit
// below all three). An event matches when Cmd or Ctrl is down, Shift and Alt are exactly as
// given, and the key equals the entry's key ignoring case or the physical code equals its code.

export interface Shortcut {
  key: string;
  hint: string;
  shift: boolean;
  alt: boolean;
  code?: string;
}

// Hints are written the Mac way; elsewhere the keys are named as the keyboard labels them
// ("⌘⇧L" is "Ctrl+Shift+L").
const MODIFIER_NAMES: [string, string][] = [
  ['⌘', 'Ctrl+'],
  ['⌥', 'Alt+'],
  ['⇧', 'Shift+'],
  ['↵', 'Enter'],
];

export function platformHint(hint: string, mac = isMacPlatform()): string {
  if (mac) return hint;
  let out = hint;
  for (const [sign, name] of MODIFIER_NAMES) out = out.split(sign).join(name);
  return out;
}

const s = (key: string, hint: string, shift = false, alt = false, code?: string): Shortcut => ({
  key,
  hint: platformHint(hint),
  shift,
  alt,
  code,
});

export const SHORTCUTS = {
  search: s('l', '⌘L'),
  sidebars: s('l', '⌘⇧L', true),
  context: s('b', '⌘⇧B', true),
  settings: s(',', '⌘,', false, false, 'Comma'),
  currentWork: s('k', '⌘K'),
  quickNote: s('n', '⌘⇧N', true),
  newNote: s('n', '⌘N'),
  today: s('t', '⌘T'),
  previousDay: s(',', '⌘⇧,', true, false, 'Comma'),
  nextDay: s('.', '⌘⇧.', true, false, 'Period'),
  closeNote: s('w', '⌘W'),
  reopenBackTrail: s('t', '⌘⇧T', true),
  backTrail: s('t', '⌘⌥T', false, true, 'KeyT'),
  pinnedNotes: s('p', '⌘⌥P', false, true, 'KeyP'),
  togglePin: s('d', '⌘D'),
  projectContents: s('o', '⌘⇧O', true),
  bold: s('b', '⌘B'),
  italic: s('i', '⌘I'),
  inlineCode: s('e', '⌘E'),
  strikethrough: s('x', '⌘⇧X', true),
  todo: s('Enter', '⌘↵'),
  previousHeading: s('ArrowUp', '⌘⌥↑', false, true),
  nextHeading: s('ArrowDown', '⌘⌥↓', false, true),
} as const;

export type ShortcutName = keyof typeof SHORTCUTS;

export const HEADING_LEVELS_HINT = platformHint('⌘⌥1–6');

export interface KeyLike {
  key: string;
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function matchesShortcut(e: KeyLike, entry: Shortcut): boolean {
  if (!(e.metaKey || e.ctrlKey)) return false;
  if (e.shiftKey !== entry.shift || e.altKey !== entry.alt) return false;
  return e.key.toLowerCase() === entry.key.toLowerCase() || (!!entry.code && e.code === entry.code);
}

// The editor's key binding form: "Mod-" + ("Shift-") + ("Alt-") + key.
export function editorBinding(entry: Shortcut): string {
  return `Mod-${entry.shift ? 'Shift-' : ''}${entry.alt ? 'Alt-' : ''}${entry.key}`;
}

// While the main modifier is held, emphasised hints drop their leading "⌘" (or "Ctrl"/"Ctrl+").
export function hintWhileHeld(hint: string): string {
  return hint.replace(/^(⌘|Ctrl\+|Ctrl)/, '');
}

export function isMacPlatform(platform: string = globalThis.navigator?.platform ?? ''): boolean {
  return /mac/i.test(platform);
}
