// Inline formats, the todo toggle and list editing: the commands behind the editor's own keys.
import {insertNewlineContinueMarkup} from '@codemirror/lang-markdown';
import {syntaxTree} from '@codemirror/language';
import {
  EditorSelection,
  EditorState,
  Transaction,
  type ChangeSpec,
  type StateCommand,
} from '@codemirror/state';
import type {SyntaxNode} from '@lezer/common';
import {blockEdit, readingModeActive, USER_EVENTS} from './annotations';

// Wraps or unwraps every selection range in `marker` ("**", "*", "`", "~~"). With `asBlockEdit`
// the change carries the block-edit marker, so the writing tools can format in reading mode.
export function toggleInlineFormat(marker: string, asBlockEdit = false): StateCommand {
  const n = marker.length;
  return ({state, dispatch}) => {
    if (state.readOnly && !(asBlockEdit && state.facet(readingModeActive))) return false;
    const tr = state.changeByRange((range) => {
      const text = state.sliceDoc(range.from, range.to);
      if (text.length >= 2 * n && text.startsWith(marker) && text.endsWith(marker)) {
        const inner = text.slice(n, text.length - n);
        return {
          changes: {from: range.from, to: range.to, insert: inner},
          range: EditorSelection.range(range.from, range.from + inner.length),
        };
      }
      if (
        state.sliceDoc(range.from - n, range.from) === marker &&
        state.sliceDoc(range.to, range.to + n) === marker
      ) {
        return {
          changes: [
            {from: range.from - n, to: range.from},
            {from: range.to, to: range.to + n},
          ],
          range: EditorSelection.range(range.from - n, range.to - n),
        };
      }
      return {
        changes: [
          {from: range.from, insert: marker},
          {from: range.to, insert: marker},
        ],
        range: EditorSelection.range(range.from + n, range.to + n),
      };
    });
    dispatch(
      state.update(tr, {
        scrollIntoView: true,
        userEvent: USER_EVENTS.format,
        annotations: asBlockEdit ? blockEdit.of(true) : [],
      }),
    );
    return true;
  };
}

const TASK_BOX = /^(\s*(?:>\s?)*[-+*][ \t]+)\[([ xX])\]/;
const PLAIN_BULLET = /^(\s*(?:>\s?)*[-+*][ \t]+)/;

// Flips a task box, or gives a plain bullet an empty box; other lines are not handled.
export const toggleTodo: StateCommand = ({state, dispatch}) => {
  if (state.readOnly) return false;
  const line = state.doc.lineAt(state.selection.main.head);
  const task = TASK_BOX.exec(line.text);
  let change: ChangeSpec;
  if (task) {
    const at = line.from + task[1].length + 1;
    change = {from: at, to: at + 1, insert: task[2] === ' ' ? 'x' : ' '};
  } else {
    const bullet = PLAIN_BULLET.exec(line.text);
    if (!bullet) return false;
    change = {from: line.from + bullet[1].length, insert: '[ ] '};
  }
  dispatch(state.update({changes: change, scrollIntoView: true, userEvent: 'input'}));
  return true;
};

// Where a list item's text starts: after the marker, its spaces and a box with its spaces.
const LIST_ITEM_START = /^(\s*(?:>\s?)*)(?:[-+*]|\d+[.)])[ \t]+(?:\[[ xX]\][ \t]*)?/;

export const deleteListItemTextBackward: StateCommand = ({state, dispatch}) => {
  if (state.readOnly) return false;
  const changes: ChangeSpec[] = [];
  for (const range of state.selection.ranges) {
    if (!range.empty) return false;
    const line = state.doc.lineAt(range.head);
    const m = LIST_ITEM_START.exec(line.text);
    if (!m) return false;
    const start = line.from + m[0].length;
    if (range.head <= start) return false;
    changes.push({from: start, to: range.head});
  }
  dispatch(state.update({changes, scrollIntoView: true, userEvent: USER_EVENTS.deleteBackward}));
  return true;
};

const TASK_ITEM = /^\s*(?:>\s?)*[-+*][ \t]+\[[ xX]\]/;
// A line break followed by nothing but quote markers and blanks up to the next break.
const BLANK_QUOTE_LINE = /\n[ \t>]*(?=\n)/g;

// Enter inside a task with text before the cursor: continue the list with a new task, leaving no
// blank quote line between the two tasks.
export const continueTask: StateCommand = ({state, dispatch}) => {
  if (state.readOnly) return false;
  for (const range of state.selection.ranges) {
    if (!range.empty) return false;
    const line = state.doc.lineAt(range.head);
    const m = TASK_ITEM.exec(line.text);
    if (!m) return false;
    const after = line.from + m[0].length;
    if (range.head <= after || state.sliceDoc(after, range.head).trim() === '') return false;
  }
  return continueMarkup(state, dispatch);
};

// The Markdown newline that continues the markup, without the blank quote lines it leaves.
function continueMarkup(state: EditorState, dispatch: (tr: Transaction) => void): boolean {
  let continued: Transaction | null = null;
  if (!insertNewlineContinueMarkup({state, dispatch: (tr) => (continued = tr)}) || !continued) {
    return false;
  }
  const changes: ChangeSpec[] = [];
  (continued as Transaction).changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    changes.push({from: fromA, to: toA, insert: inserted.toString().replace(BLANK_QUOTE_LINE, '')});
  });
  const set = state.changes(changes);
  dispatch(
    state.update({
      changes: set,
      selection: state.selection.map(set, 1),
      scrollIntoView: true,
      userEvent: 'input',
    }),
  );
  return true;
}

// A list item line: quote markers, indentation, the marker with its spaces, and a task box with
// its spaces (groups: quote markers, the whole prefix).
const LIST_ITEM_LINE =
  /^((?:[ \t]*>[ \t]?)*)[ \t]*(?:[-+*]|\d{1,9}[.)])[ \t]+(?:\[[ xX]\](?:[ \t]+|$))?/;

export type ListEnterAction = 'continue' | 'end' | null;

// What Enter does at `column` of a line: on a list item with no text, the list ends there (the
// marker goes); after text of an item, the list goes on with a new item; else nothing special.
export function listEnterAction(lineText: string, column: number): ListEnterAction {
  const m = LIST_ITEM_LINE.exec(lineText);
  if (!m || column < m[0].length) return null;
  if (lineText.slice(m[0].length).trim() === '') return 'end';
  return lineText.slice(m[0].length, column).trim() === '' ? null : 'continue';
}

function inListItem(state: EditorState, pos: number): boolean {
  for (
    let node: SyntaxNode | null = syntaxTree(state).resolveInner(pos, -1);
    node;
    node = node.parent
  )
    if (node.name === 'ListItem') return true;
  return false;
}

// Enter in a list: ends the list on an empty item (its marker is removed, quote markers stay),
// or continues it after an item's text with a new item of the same kind (an open task after a
// task), leaving no blank quote line between the two.
export const listEnter: StateCommand = ({state, dispatch}) => {
  if (state.readOnly) return false;
  let action: ListEnterAction = null;
  const ends: ChangeSpec[] = [];
  for (const range of state.selection.ranges) {
    if (!range.empty) return false;
    const line = state.doc.lineAt(range.head);
    const here = listEnterAction(line.text, range.head - line.from);
    if (!here || (action && here !== action) || !inListItem(state, range.head)) return false;
    action = here;
    if (here === 'end') {
      const quote = LIST_ITEM_LINE.exec(line.text)![1];
      ends.push({from: line.from + quote.length, to: line.to});
    }
  }
  if (action === 'end') {
    const set = state.changes(ends);
    dispatch(
      state.update({
        changes: set,
        selection: state.selection.map(set, -1),
        scrollIntoView: true,
        userEvent: 'input',
      }),
    );
    return true;
  }
  return continueMarkup(state, dispatch);
};
