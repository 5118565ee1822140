// The preview's look; colours come from the theme's --tv-* variables.

import {EditorView} from '@codemirror/view';

const mono = '"SFMono-Regular", Consolas, monospace';

export const previewTheme = EditorView.baseTheme({
  '.cm-heading-gutter-line': {display: 'flex', alignItems: 'center'},
  '.cm-foldGutter .cm-heading-gutter-line-1': {'--tv-first-line-height': '2.7em'},
  '.cm-foldGutter .cm-heading-gutter-line-2': {'--tv-first-line-height': '2.17em'},
  '.cm-foldGutter .cm-heading-gutter-line-3': {'--tv-first-line-height': '1.975em'},
  '.cm-foldGutter .cm-code-gutter-line span': {position: 'relative', top: '-0.12em'},
  '.cm-block-preview': {display: 'flow-root', margin: '0'},
  '.cm-markup-edit': {
    font: '10px sans-serif',
    color: 'var(--tv-muted-text)',
    border: '1px solid var(--tv-border, currentColor)',
    marginLeft: '6px',
  },
  '.cm-heading-line': {color: 'var(--tv-muted-text)', paddingBottom: '0.12em'},
  // A hidden marker keeps a box of no width at the line's top, as tall as its text, which it
  // clips, rather than display: none: the editor finds positions by the boxes of the text, and
  // a marker at a line's edge without one leaves that edge without coordinates, so vertical
  // motion, which checks the edge of the line it lands on, skips the line. A box of no height
  // would read as above the line and misplace the cursor on it.
  '.cm-heading-marker, .cm-formatting-marker': {
    display: 'inline-block',
    width: '0',
    overflow: 'hidden',
    whiteSpace: 'pre',
    verticalAlign: 'top',
  },
  '.cm-heading-marker.cm-markdown-marker-active, .cm-formatting-marker.cm-markdown-marker-active': {
    display: 'inline',
    width: 'auto',
    overflow: 'visible',
    whiteSpace: 'inherit',
    verticalAlign: 'baseline',
  },
  // Two classes, so the hanging indent outranks the plain line padding of the core theme.
  '.cm-line.cm-list-line': {
    paddingLeft: 'var(--tv-list-indent)',
    textIndent: 'calc(-1 * var(--tv-list-indent))',
  },
  // The highlighted line reaches into the margins by its edge width; its hanging indent starts
  // after that edge, so the marker and the first letters stay in the text column.
  '.cm-line.cm-list-line.cm-activeLine, .cm-line.cm-list-line.cm-list-parent-active': {
    paddingLeft: 'calc(var(--tv-line-highlight-edge) + var(--tv-list-indent))',
  },
  '.cm-list-root-line': {paddingTop: 'var(--tv-list-rhythm-gap, 0.12em)'},
  '.cm-list-root-end': {paddingBottom: 'var(--tv-list-rhythm-gap, 0.12em)'},
  // The marker's own highlight span sits inside and would show the "-" beside the "•".
  '.cm-bullet-marker, .cm-bullet-marker *': {color: 'transparent', position: 'relative'},
  '.cm-bullet-marker::before': {content: '"•"', position: 'absolute', color: 'var(--tv-text)'},
  '.cm-bullet-marker.cm-markdown-marker-active, .cm-bullet-marker.cm-markdown-marker-active *': {
    color: 'inherit',
  },
  '.cm-bullet-marker.cm-markdown-marker-active::before': {content: 'none'},
  '.cm-todo-done-text': {
    color: 'var(--tv-muted-text)',
    backgroundImage: 'linear-gradient(currentColor, currentColor)',
    backgroundRepeat: 'no-repeat',
    backgroundPosition: '0 55%',
    backgroundSize: '100% 1px',
    animation: 'tv-todo-complete 420ms cubic-bezier(.4,0,1,1)',
  },
  '@keyframes tv-todo-complete': {
    from: {color: 'var(--tv-text)', backgroundSize: '0 1px'},
    to: {color: 'var(--tv-muted-text)', backgroundSize: '100% 1px'},
  },
  '@media (prefers-reduced-motion: reduce)': {'.cm-todo-done-text': {animation: 'none'}},
  '.cm-todo-checkbox': {
    width: '1.05em',
    height: '1.05em',
    border: '1px solid var(--tv-text)',
    margin: '0 0.38em 0 0',
    verticalAlign: 'middle',
  },
  '.cm-code-block': {
    background: 'var(--tv-surface)',
    fontFamily: mono,
    fontSize: '14px',
    padding: '0 12px',
    lineHeight: '1.7',
  },
  '.cm-code-block-first': {borderTopLeftRadius: '5px', borderTopRightRadius: '5px'},
  '.cm-code-block-last': {borderBottomLeftRadius: '5px', borderBottomRightRadius: '5px'},
  '.cm-code-fence-marker': {color: 'transparent'},
  '.cm-code-fence-marker.cm-code-fence-active': {color: 'inherit'},
  '.cm-code-language': {font: '10px sans-serif', color: 'var(--tv-muted-text)'},
  '.cm-divider-line': {
    backgroundImage:
      'repeating-linear-gradient(to right, var(--tv-muted-text) 0 12px, transparent 12px 20px)',
    backgroundSize: '100% 1px',
    backgroundRepeat: 'no-repeat',
    backgroundPosition: '0 50%',
  },
  '.cm-divider-line.cm-markdown-source-line': {backgroundImage: 'none'},
  '.cm-divider-marker': {color: 'transparent'},
  '.cm-divider-marker.cm-markdown-marker-active': {color: 'inherit'},
  '.cm-table-source': {fontFamily: mono, fontSize: '14px', background: 'var(--tv-surface)'},
  '.cm-callout': {
    borderLeft: '3px solid var(--tv-accent)',
    borderRadius: '5px',
    background: 'color-mix(in srgb, var(--tv-accent) 7%, transparent)',
    padding: '0.4em 0.8em',
  },
  '.cm-callout-warning': {borderLeftColor: '#d09a43'},
  '.cm-callout-danger': {borderLeftColor: 'var(--tv-error)'},
  '.cm-callout-tip': {borderLeftColor: '#668a69'},
  '.cm-callout strong': {textTransform: 'uppercase', fontSize: '0.78em', letterSpacing: '0.08em'},
  '.cm-frontmatter-source': {fontFamily: mono, fontSize: '13px', color: 'var(--tv-secondary)'},
  '.cm-frontmatter': {
    font: '12px/1.6 sans-serif',
    border: '1px solid var(--tv-border, currentColor)',
    borderRadius: '6px',
    padding: '6px 10px',
  },
  '.cm-frontmatter-fields': {
    display: 'grid',
    gridTemplateColumns: 'max-content 1fr',
    gap: '0 12px',
  },
});
