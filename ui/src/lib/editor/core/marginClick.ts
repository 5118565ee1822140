// A press beside the text (right of a line's end, in an empty gutter row, in the page's margin
// next to the editor) puts the caret on the nearest place of that line and keeps the keyboard in
// the text. Left alone, the press would focus the editor's scroller or the page, and what is
// typed next would go nowhere.
import type {EditorView} from '@codemirror/view';

// Elements that take a press themselves.
const OWN_PRESS = 'button, a[href], input, textarea, select, summary, label, [role="button"]';

// Handles `event` (a primary-button mousedown) when it fell outside the text and beside one of
// its lines; answers whether it did.
export function caretFromMargin(view: EditorView, event: MouseEvent): boolean {
  if (event.button !== 0 || event.defaultPrevented || event.shiftKey || event.detail > 1)
    return false;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || view.contentDOM.contains(target) || target.closest(OWN_PRESS)) return false;
  // A gutter row that shows something (a marker, a hint) keeps its own press.
  const cell = target.closest('.cm-gutterElement');
  if (cell && cell.childElementCount > 0) return false;
  const content = view.contentDOM.getBoundingClientRect();
  if (event.clientY < content.top || event.clientY > content.bottom) return false;
  const x = Math.min(Math.max(event.clientX, content.left + 1), content.right - 1);
  const pos = view.posAtCoords({x, y: event.clientY}, false);
  event.preventDefault();
  view.dispatch({selection: {anchor: pos}, userEvent: 'select.pointer'});
  view.focus();
  return true;
}
