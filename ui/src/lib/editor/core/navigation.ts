// Cursor movement between headings and across heading lines.
import {EditorSelection, type EditorState, type StateCommand} from '@codemirror/state';
import type {EditorView} from '@codemirror/view';
import {USER_EVENTS} from './annotations';

const HEADING_MARKER = /^#{1,6}[ \t]+/;

const markerLength = (text: string) => HEADING_MARKER.exec(text)?.[0].length ?? 0;

// Previous or next heading line (cursor at the start of its text).
export const gotoHeading =
  (forward: boolean): StateCommand =>
  ({state, dispatch}) => {
    const here = state.doc.lineAt(state.selection.main.head).number;
    for (
      let n = forward ? here + 1 : here - 1;
      n >= 1 && n <= state.doc.lines;
      n += forward ? 1 : -1
    ) {
      const line = state.doc.line(n);
      if (HEADING_MARKER.test(line.text)) {
        dispatch(
          state.update({
            selection: EditorSelection.cursor(line.from + markerLength(line.text)),
            scrollIntoView: true,
            userEvent: USER_EVENTS.select,
          }),
        );
        return true;
      }
    }
    return false;
  };

function singleVisualRow(view: EditorView, from: number, to: number): boolean {
  const a = view.coordsAtPos(from, 1);
  const b = view.coordsAtPos(to, -1);
  return !!a && !!b && Math.abs(a.top - b.top) < Math.max(2, (a.bottom - a.top) / 2);
}

export function headingTarget(state: EditorState, forward: boolean): number | null {
  const sel = state.selection.main;
  if (!sel.empty) return null;
  const line = state.doc.lineAt(sel.head);
  const n = line.number + (forward ? 1 : -1);
  if (n < 1 || n > state.doc.lines) return null;
  const target = state.doc.line(n);
  if (!HEADING_MARKER.test(line.text) && !HEADING_MARKER.test(target.text)) return null;
  const column = Math.max(0, sel.head - line.from - markerLength(line.text));
  return Math.min(target.to, target.from + markerLength(target.text) + column);
}

// ArrowUp/ArrowDown next to a heading keeps the column counted after the heading marker, so the
// cursor does not land inside "## ".
export const headingArrow =
  (forward: boolean) =>
  (view: EditorView): boolean => {
    const pos = headingTarget(view.state, forward);
    if (pos === null) return false;
    const sel = view.state.selection.main;
    const line = view.state.doc.lineAt(sel.head);
    const moved = view.moveVertically(sel, forward);
    if (view.state.doc.lineAt(moved.head).number === line.number) return false;
    const target = view.state.doc.lineAt(pos);
    if (!singleVisualRow(view, target.from, target.to)) return false;
    view.dispatch({
      selection: EditorSelection.cursor(pos),
      scrollIntoView: true,
      userEvent: USER_EVENTS.select,
    });
    return true;
  };
