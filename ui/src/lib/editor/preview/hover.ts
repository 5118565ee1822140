// The hover and drag line range: the lines under the pointer (or swept by a drag) show their
// source. Any document change resets it; while dragging, selection changes widen it.

import {StateEffect, StateField, type EditorState, type Extension} from '@codemirror/state';
import {EditorView, ViewPlugin} from '@codemirror/view';

export interface LineRange {
  from: number;
  to: number;
}

export interface HoverState {
  range: LineRange | null;
  dragging: boolean;
  outside: boolean;
}

const EMPTY: HoverState = {range: null, dragging: false, outside: false};

export const hoverEffect = StateEffect.define<LineRange>();
export const dragEffect = StateEffect.define<null>();
export const leaveEffect = StateEffect.define<null>();
export const releaseEffect = StateEffect.define<null>();
export const clearEffect = StateEffect.define<null>();

const union = (a: LineRange | null, b: LineRange): LineRange =>
  a ? {from: Math.min(a.from, b.from), to: Math.max(a.to, b.to)} : b;

export const hoverField = StateField.define<HoverState>({
  create: () => EMPTY,
  update(value, tr) {
    if (tr.docChanged) return EMPTY;
    let next = value;
    for (const e of tr.effects) {
      if (e.is(hoverEffect))
        next = {
          ...next,
          range: next.dragging ? union(next.range, e.value) : e.value,
          outside: false,
        };
      else if (e.is(dragEffect)) {
        if (next.range) next = {...next, dragging: true};
      } else if (e.is(leaveEffect))
        next = {...next, range: next.dragging ? next.range : null, outside: true};
      else if (e.is(releaseEffect))
        next = {...next, range: next.outside ? null : next.range, dragging: false};
      else if (e.is(clearEffect)) next = EMPTY;
    }
    if (next.dragging && tr.selection) {
      for (const r of tr.selection.ranges) {
        const doc = tr.state.doc;
        next = {
          ...next,
          range: union(next.range, {from: doc.lineAt(r.from).from, to: doc.lineAt(r.to).to}),
        };
      }
    }
    return next;
  },
});

export function hoverRange(state: EditorState): LineRange | null {
  return state.field(hoverField, false)?.range ?? null;
}

const INTERACTIVE = 'button, input, a, summary, [role="link"]';

const pointerEvents = ViewPlugin.fromClass(
  class {
    constructor(readonly view: EditorView) {
      this.release = this.release.bind(this);
      view.dom.ownerDocument.addEventListener('pointerup', this.release);
      view.dom.ownerDocument.addEventListener('pointercancel', this.release);
    }
    release() {
      const hover = this.view.state.field(hoverField, false);
      if (hover?.dragging) this.view.dispatch({effects: releaseEffect.of(null)});
    }
    destroy() {
      this.view.dom.ownerDocument.removeEventListener('pointerup', this.release);
      this.view.dom.ownerDocument.removeEventListener('pointercancel', this.release);
    }
  },
  {
    eventHandlers: {
      pointermove(event, view) {
        if (event.pointerType === 'touch' || event.pointerType === 'pen') return;
        if ((event.target as Element | null)?.closest?.(INTERACTIVE)) return;
        const pos = view.posAtCoords({x: event.clientX, y: event.clientY});
        if (pos === null) return;
        const line = view.state.doc.lineAt(pos);
        const current = hoverRange(view.state);
        if (current && current.from === line.from && current.to === line.to) return;
        view.dispatch({effects: hoverEffect.of({from: line.from, to: line.to})});
      },
      pointerdown(event, view) {
        if (event.button === 0) view.dispatch({effects: dragEffect.of(null)});
      },
      pointerleave(_event, view) {
        view.dispatch({effects: leaveEffect.of(null)});
      },
      keydown(_event, view) {
        if (hoverRange(view.state)) view.dispatch({effects: clearEffect.of(null)});
      },
    },
  },
);

export function hoverTracking(): Extension {
  return [hoverField, pointerEvents];
}
