// A hint of the shortcut that applies on the cursor's line: the heading levels on a heading, the
// todo toggle on a task or a plain bullet (a click runs it). Not in read-only states.
import {EditorSelection, type EditorState} from '@codemirror/state';
import {EditorView, GutterMarker, gutter} from '@codemirror/view';
import {HEADING_LEVELS_HINT, SHORTCUTS} from '../../shortcuts';
import {toggleTodo} from '../core/formats';

const HEADING = /^\s{0,3}#{1,6}(\s|$)/;
const TASK = /^\s*[-+*]\s+\[[ xX]\]/;
const BULLET = /^\s*[-+*]\s/;

export type LineShortcut = 'heading' | 'task' | 'bullet';

export function lineShortcut(text: string): LineShortcut | null {
  if (HEADING.test(text)) return 'heading';
  if (TASK.test(text)) return 'task';
  if (BULLET.test(text)) return 'bullet';
  return null;
}

class ShortcutHint extends GutterMarker {
  constructor(readonly kind: LineShortcut) {
    super();
  }
  eq(other: ShortcutHint) {
    return other.kind === this.kind;
  }
  toDOM(view: EditorView) {
    if (this.kind === 'heading') {
      const span = document.createElement('span');
      span.className = 'cm-heading-level-shortcut tv-shortcut-hint';
      span.textContent = HEADING_LEVELS_HINT;
      span.title = `Change heading type (${HEADING_LEVELS_HINT})`;
      return span;
    }
    const hint = SHORTCUTS.todo.hint;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'cm-todo-shortcut tv-shortcut-hint';
    button.textContent = hint;
    button.title = `${this.kind === 'task' ? 'Toggle todo' : 'Turn bullet into task'} (${hint})`;
    button.addEventListener('mousedown', (e) => e.preventDefault());
    button.addEventListener('click', () => {
      const line = view.state.doc.lineAt(view.state.selection.main.head);
      view.dispatch({selection: EditorSelection.cursor(line.from)});
      toggleTodo(view);
      view.focus();
    });
    return button;
  }
}

const markers = {
  heading: new ShortcutHint('heading'),
  task: new ShortcutHint('task'),
  bullet: new ShortcutHint('bullet'),
};

// Made once: a theme made per editor would be mounted again, restyling the whole page.
const shortcutTheme = EditorView.baseTheme({
  '.cm-todo-shortcut, .cm-heading-level-shortcut': {
    font: '10px sans-serif',
    color: 'var(--tv-muted-text, #6b675f)',
    border: '0',
    background: 'transparent',
  },
});

// The hint of a state's cursor line, found once per state: the gutter asks for every line it
// draws.
const hints = new WeakMap<EditorState, {from: number; marker: ShortcutHint} | null>();

function cursorHint(state: EditorState) {
  let hint = hints.get(state);
  if (hint === undefined) {
    const line = state.doc.lineAt(state.selection.main.head);
    const kind = state.readOnly ? null : lineShortcut(line.text);
    hint = kind ? {from: line.from, marker: markers[kind]} : null;
    hints.set(state, hint);
  }
  return hint;
}

export function shortcutGutter() {
  return [
    gutter({
      class: 'cm-shortcut-gutter',
      side: 'after',
      lineMarker(view, line) {
        const hint = cursorHint(view.state);
        return hint && hint.from === line.from ? hint.marker : null;
      },
      lineMarkerChange: (update) =>
        update.docChanged ||
        update.selectionSet ||
        update.startState.readOnly !== update.state.readOnly,
    }),
    shortcutTheme,
  ];
}
