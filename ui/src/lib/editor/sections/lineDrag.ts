// Dragging a line to another place: a handle in a gutter before the text starts the drag, the
// line under the pointer is the target (before or after it, by which half the pointer is in),
// and the release re-orders the note's lines as one undo step. Not in read-only states.
import {
  EditorSelection,
  RangeSetBuilder,
  StateEffect,
  StateField,
  Transaction,
  type EditorState,
} from '@codemirror/state';
import {
  Decoration,
  EditorView,
  GutterMarker,
  ViewPlugin,
  gutter,
  type DecorationSet,
  type ViewUpdate,
} from '@codemirror/view';
import {USER_EVENTS, historyBoundary} from '../core/annotations';

// The text with line `source` (0-based) taken out and put before or after line `target`; null
// when it would land where it is.
export function moveLines(
  text: string,
  source: number,
  target: number,
  after: boolean,
): {text: string; starts: number[]} | null {
  const lines = text.split('\n');
  if (source < 0 || target < 0 || source >= lines.length || target >= lines.length) return null;
  let to = after ? target + 1 : target; // insertion index among the original lines
  if (to === source || to === source + 1) return null;
  const order = lines.map((_, i) => i).filter((i) => i !== source);
  if (to > source) to--;
  order.splice(to, 0, source);
  // Where each original line starts in the new text.
  const starts = new Array<number>(lines.length);
  let at = 0;
  for (const i of order) {
    starts[i] = at;
    at += lines[i].length + 1;
  }
  return {text: order.map((i) => lines[i]).join('\n'), starts};
}

// Moves a line in the view; every selection range keeps its text. False when nothing moves.
export function dropLine(view: EditorView, source: number, target: number, after: boolean) {
  const state = view.state;
  if (state.readOnly) return false;
  const moved = moveLines(state.doc.toString(), source, target, after);
  if (!moved) return false;
  const map = (pos: number) => {
    const line = state.doc.lineAt(pos);
    return moved.starts[line.number - 1] + (pos - line.from);
  };
  view.dispatch({
    changes: {from: 0, to: state.doc.length, insert: moved.text},
    selection: EditorSelection.create(
      state.selection.ranges.map((r) => EditorSelection.range(map(r.anchor), map(r.head))),
      state.selection.mainIndex,
    ),
    annotations: [historyBoundary.of('full'), Transaction.userEvent.of(USER_EVENTS.moveLine)],
  });
  return true;
}

interface DragState {
  source: number; // 0-based line
  target: number | null;
  after: boolean;
}

const setDrag = StateEffect.define<DragState | null>();
const setHover = StateEffect.define<number | null>(); // the hovered text line's start

const dragField = StateField.define<DragState | null>({
  create: () => null,
  update(value, tr) {
    for (const e of tr.effects) if (e.is(setDrag)) value = e.value;
    // A change of the text or a read-only state ends a drag.
    if (value && (tr.docChanged || tr.state.readOnly)) return null;
    return value;
  },
  provide: (f) =>
    EditorView.decorations.compute([f], (state) => dragDecorations(state, state.field(f))),
});

const hoverField = StateField.define<number | null>({
  create: () => null,
  update(value, tr) {
    for (const e of tr.effects) if (e.is(setHover)) value = e.value;
    return tr.docChanged && value !== null ? null : value;
  },
});

function dragDecorations(state: EditorState, drag: DragState | null): DecorationSet {
  if (!drag) return Decoration.none;
  const builder = new RangeSetBuilder<Decoration>();
  const marks: [number, string][] = [[drag.source, 'cm-line-drag-source']];
  if (drag.target !== null)
    marks.push([
      drag.target,
      `cm-line-drop-target ${drag.after ? 'cm-line-drop-target-after' : 'cm-line-drop-target-before'}`,
    ]);
  marks.sort((a, b) => a[0] - b[0]);
  for (const [line, cls] of marks) {
    if (line + 1 > state.doc.lines) continue;
    const from = state.doc.line(line + 1).from;
    builder.add(from, from, Decoration.line({class: cls}));
  }
  return builder.finish();
}

const SVG_NS = 'http://www.w3.org/2000/svg';

class DragHandle extends GutterMarker {
  constructor(readonly hovered: boolean) {
    super();
  }
  eq(other: DragHandle) {
    return other.hovered === this.hovered;
  }
  toDOM() {
    const handle = document.createElement('span');
    handle.className = this.hovered
      ? 'cm-line-drag-handle cm-line-drag-body-hover'
      : 'cm-line-drag-handle';
    handle.setAttribute('aria-label', 'Drag to move line');
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('width', '8');
    svg.setAttribute('height', '12');
    svg.setAttribute('viewBox', '0 0 8 12');
    for (const x of [2, 6])
      for (const y of [2, 6, 10]) {
        const dot = document.createElementNS(SVG_NS, 'circle');
        dot.setAttribute('cx', String(x));
        dot.setAttribute('cy', String(y));
        dot.setAttribute('r', '1.2');
        dot.setAttribute('fill', 'currentColor');
        svg.append(dot);
      }
    handle.append(svg);
    return handle;
  }
}

const plainHandle = new DragHandle(false);
const hoveredHandle = new DragHandle(true);

// The line (0-based) under a pointer, and whether the pointer is in its lower half.
function lineAtPointer(view: EditorView, y: number): {line: number; after: boolean} | null {
  const top = view.documentTop;
  const block = view.lineBlockAtHeight(y - top);
  if (!block) return null;
  return {
    line: view.state.doc.lineAt(block.from).number - 1,
    after: y - top > block.top + block.height / 2,
  };
}

const pointerDrag = ViewPlugin.fromClass(
  class {
    constructor(readonly view: EditorView) {}
    update(update: ViewUpdate) {
      const dragging = update.state.field(dragField) !== null;
      update.view.dom.classList.toggle('cm-line-dragging', dragging);
    }
    destroy() {
      this.view.dom.classList.remove('cm-line-dragging');
    }
  },
  {
    eventHandlers: {
      pointermove(event, view) {
        const drag = view.state.field(dragField);
        if (drag) {
          const at = lineAtPointer(view, event.clientY);
          if (at && (at.line !== drag.target || at.after !== drag.after))
            view.dispatch({effects: setDrag.of({...drag, target: at.line, after: at.after})});
          return;
        }
        if (event.pointerType === 'touch') return;
        const pos = view.posAtCoords({x: event.clientX, y: event.clientY});
        const line = pos === null ? null : view.state.doc.lineAt(pos).from;
        if (line !== view.state.field(hoverField)) view.dispatch({effects: setHover.of(line)});
      },
      pointerleave(_event, view) {
        if (view.state.field(hoverField) !== null) view.dispatch({effects: setHover.of(null)});
      },
    },
  },
);

// Ends a drag: dropped where the pointer is, or cancelled.
function finish(view: EditorView, drop: boolean) {
  const drag = view.state.field(dragField, false);
  if (!drag) return;
  view.dispatch({effects: setDrag.of(null)});
  if (drop && drag.target !== null) dropLine(view, drag.source, drag.target, drag.after);
}

// Made once: a theme made per editor would be mounted again, restyling the whole page.
const lineDragTheme = EditorView.baseTheme({
  '.cm-line-drag-gutter .cm-gutterElement': {width: '2em', cursor: 'grab'},
  '.cm-line-drag-handle': {opacity: '0', color: 'var(--tv-muted-text, #6b675f)'},
  '.cm-line-drag-gutter .cm-gutterElement:hover .cm-line-drag-handle': {
    opacity: '1',
    color: 'var(--tv-accent, #2f6f73)',
  },
  '.cm-line-drag-handle.cm-line-drag-body-hover': {opacity: '0.58'},
  '.cm-line-drop-target-before': {boxShadow: 'inset 0 2px 0 var(--tv-accent, #2f6f73)'},
  '.cm-line-drop-target-after': {boxShadow: 'inset 0 -2px 0 var(--tv-accent, #2f6f73)'},
  '&.cm-line-dragging': {cursor: 'grabbing'},
});

export function lineDrag() {
  return [
    dragField,
    hoverField,
    pointerDrag,
    gutter({
      class: 'cm-line-drag-gutter',
      side: 'before',
      lineMarker: (view, line) =>
        view.state.field(hoverField) === line.from ? hoveredHandle : plainHandle,
      lineMarkerChange: (update) =>
        update.transactions.some((tr) => tr.effects.some((e) => e.is(setHover))),
      domEventHandlers: {
        pointerdown(view, line, event) {
          const e = event as PointerEvent;
          if (e.button !== 0 || view.state.readOnly) return false;
          if (!(e.target instanceof Element) || !e.target.closest('.cm-line-drag-handle'))
            return false;
          e.preventDefault();
          const source = view.state.doc.lineAt(line.from).number - 1;
          view.dispatch({effects: setDrag.of({source, target: null, after: false})});
          const up = () => finish(view, true);
          const cancel = () => finish(view, false);
          const done = () => {
            window.removeEventListener('pointerup', onUp);
            window.removeEventListener('pointercancel', onCancel);
            window.removeEventListener('blur', onCancel);
          };
          const onUp = () => (done(), up());
          const onCancel = () => (done(), cancel());
          window.addEventListener('pointerup', onUp);
          window.addEventListener('pointercancel', onCancel);
          window.addEventListener('blur', onCancel);
          return true;
        },
      },
    }),
    lineDragTheme,
  ];
}
