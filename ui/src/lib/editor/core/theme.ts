// The editor's base theme and Markdown highlight style. Every colour names the theme's custom
// property with a fallback from the light "paper" theme, so the editor reads well before a theme
// is applied.
import {HighlightStyle} from '@codemirror/language';
import {noteHighlighting} from './highlighting';
import {Prec, type Extension} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {tags as t} from '@lezer/highlight';

export const tv = {
  paper: 'var(--tv-paper, #f7f6f2)',
  panel: 'var(--tv-panel, #fbfaf7)',
  surface: 'var(--tv-surface, #efece4)',
  border: 'var(--tv-border, #dedbd2)',
  text: 'var(--tv-text, #292824)',
  secondary: 'var(--tv-secondary, #5e5a52)',
  muted: 'var(--tv-muted, #8a857a)',
  mutedText: 'var(--tv-muted-text, #6b665c)',
  accent: 'var(--tv-accent, #8c5e2b)',
  selection: 'var(--tv-selection, #ded5c4)',
  error: 'var(--tv-error, #b3261e)',
  hover: 'var(--tv-hover, #eeeae1)',
} as const;

const fade = (color: string) =>
  `linear-gradient(to right, transparent, ${color} var(--tv-line-highlight-edge), ` +
  `${color} calc(100% - var(--tv-line-highlight-edge)), transparent)`;

const sideGutter = {width: '3em', display: 'flex', justifyContent: 'center'};

const mainTheme = EditorView.baseTheme({
  '&': {
    color: tv.text,
    '--tv-line-highlight-color': `color-mix(in srgb, ${tv.accent} 5%, transparent)`,
    '--tv-line-highlight-parent-color': `color-mix(in srgb, ${tv.accent} 7%, transparent)`,
    '--tv-line-highlight-edge': '56px',
    '--tv-active-line-color': 'var(--tv-line-highlight-color)',
    '--tv-gutter-gap': '4px',
    '--tv-right-gutter-width': '6em',
    '--tv-first-line-height': '1.42em',
    '--tv-list-rhythm-gap': '0.12em',
    minHeight: 'calc(100vh - 248px)',
  },
  // The caret shows where the keys go; no frame is drawn around the focused editor.
  '&.cm-focused': {outline: 'none'},
  '.cm-scroller:focus': {outline: 'none'},
  '.cm-scroller': {
    fontFamily: '"Iowan Old Style", "Palatino Linotype", Georgia, serif',
    lineHeight: '1.58',
    overflow: 'visible',
  },
  '.cm-content': {padding: '4px 0 96px', caretColor: tv.accent},
  '.cm-cursor, .cm-dropCursor': {borderLeft: `2px solid ${tv.accent}`},
  '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, ::selection':
    {background: `${tv.selection} !important`},
  '.cm-placeholder': {color: tv.muted, fontStyle: 'italic'},
  '.cm-emphasis, .tok-emphasis': {color: '#eb6f92'},
  // Gutters sit outside the text column: the ones before it to its left, the ones after it to
  // its right.
  '.cm-gutters': {
    position: 'absolute',
    right: 'calc(100% + var(--tv-gutter-gap))',
    background: 'transparent',
    border: 'none',
    color: tv.muted,
  },
  '.cm-gutters.cm-gutters-after': {
    right: 'auto',
    left: '100%',
    width: 'var(--tv-right-gutter-width)',
  },
  '.cm-shortcut-gutter': {order: '-1', ...sideGutter},
  '.cm-content-annotation-gutter': {order: '0', ...sideGutter},
  '.cm-line-operation-gutter': {order: '1', ...sideGutter},
  '.cm-lineNumbers .cm-gutterElement': {width: '2em', fontSize: '0.72em'},
  '.cm-activeLine, .cm-list-parent-active': {
    background: 'transparent',
    backgroundImage: fade('var(--tv-line-highlight-color)'),
    marginLeft: 'calc(-1 * var(--tv-line-highlight-edge))',
    marginRight: 'calc(-1 * var(--tv-line-highlight-edge))',
    paddingLeft: 'var(--tv-line-highlight-edge)',
    paddingRight: 'var(--tv-line-highlight-edge)',
  },
  '.cm-list-parent-active': {backgroundImage: fade('var(--tv-line-highlight-parent-color)')},
  // The active line's gutter cells take the theme's highlight, never the toolkit's own colour
  // (a light box in a dark theme).
  '.cm-gutters .cm-activeLineGutter': {backgroundColor: 'var(--tv-line-highlight-color)'},
  '.cm-content-annotation-gutter .cm-activeLineGutter, .cm-line-operation-gutter .cm-activeLineGutter':
    {
      background: 'linear-gradient(to right, var(--tv-line-highlight-color), transparent)',
    },
  '.cm-panels.cm-panels-bottom': {
    marginTop: '10px',
    border: `1px solid ${tv.border}`,
    borderRadius: '6px',
    background: tv.panel,
    font: '11px sans-serif',
  },
  '.cm-panel.cm-search input.cm-textfield': {minWidth: '12em'},
});

// Line padding and fold-gutter rows at the lowest precedence, so the decorations of the live
// preview can change them.
const lowTheme = Prec.lowest(
  EditorView.baseTheme({
    '.cm-line': {padding: '0'},
    '.cm-foldGutter .cm-gutterElement': {height: '1.58em', lineHeight: '1.58em'},
    '.cm-foldGutter .cm-gutterElement:first-child': {height: 'var(--tv-first-line-height)'},
  }),
);

export const baseTheme: Extension = [mainTheme, lowTheme];

export const markdownHighlight = noteHighlighting(
  HighlightStyle.define([
    {tag: t.heading1, fontSize: '2em', lineHeight: '1.35', fontWeight: '700'},
    {tag: t.heading2, fontSize: '1.55em', lineHeight: '1.4', fontWeight: '650'},
    {tag: t.heading3, fontSize: '1.25em', fontWeight: '650'},
    {tag: [t.heading4, t.heading5, t.heading6], fontWeight: '650'},
    {tag: t.heading, color: tv.mutedText},
    {tag: t.strong, fontWeight: '700'},
    {tag: t.emphasis, fontStyle: 'italic', color: '#eb6f92'},
    {tag: t.strikethrough, textDecoration: 'line-through'},
    {tag: t.link, color: tv.accent, textDecoration: 'underline', textUnderlineOffset: '3px'},
    {tag: t.url, color: tv.accent},
    {
      tag: t.monospace,
      fontFamily: '"SFMono-Regular", Consolas, monospace',
      background: tv.surface,
    },
    {tag: t.quote, fontStyle: 'italic', color: tv.secondary},
    {tag: t.list, color: tv.text},
    {tag: t.processingInstruction, color: tv.muted},
  ]),
);

// The per-option themes are made once per value: each theme made anew is another style module,
// and mounting one rewrites the page's editor style sheet, which restyles the whole page (on every
// note opened, since each builds its extensions again).
function once<K, V>(make: (key: K) => V): (key: K) => V {
  const made = new Map<K, V>();
  return (key) => {
    let value = made.get(key);
    if (value === undefined) made.set(key, (value = make(key)));
    return value;
  };
}

// Text size in pixels, also published to the page's own rules.
export const textSize: (px: number) => Extension = once((px: number) => [
  EditorView.theme({'&': {fontSize: `${px}px`}}),
  EditorView.editorAttributes.of({style: `--tv-editor-text-size: ${px}px`}),
]);

// Keyed by which gutters show: 1 line numbers, 2 fold markers.
const gutterDisplay = once((shown: number) =>
  EditorView.theme({
    '.cm-lineNumbers': {display: shown & 1 ? 'flex' : 'none'},
    '.cm-foldGutter': {display: shown & 2 ? 'flex' : 'none'},
  }),
);

export const gutterVisibility = (lineNumbers: boolean, foldGutter: boolean): Extension =>
  gutterDisplay((lineNumbers ? 1 : 0) | (foldGutter ? 2 : 0));
