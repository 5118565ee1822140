// Word selection by tap while text editing is open in word unit: a short, still, single primary
// press on the note's text selects the word under it. Anything that slides or lingers is a
// scroll or a long press, which the platform handles.

import type {EditorView} from '@codemirror/view';
import {USER_EVENTS} from '../../editor/core/annotations';

export const TAP_SLOP_PX = 8;
export const TAP_MAX_MS = 500;

const NOT_TEXT = 'a, button, input, textarea, select, [role="button"], [contenteditable="false"]';

export interface WordTapOptions {
  active(): boolean;
  now?: () => number;
  // Document position under a point; the view's own lookup when not given.
  locate?: (x: number, y: number) => number | null;
}

export function attachWordTap(view: EditorView, o: WordTapOptions): () => void {
  const now = o.now ?? (() => performance.now());
  const locate = o.locate ?? ((x, y) => view.posAtCoords({x, y}));
  let press: {x: number; y: number; at: number; doc: unknown; id: number} | null = null;
  const far = (e: PointerEvent) =>
    press !== null && Math.hypot(e.clientX - press.x, e.clientY - press.y) > TAP_SLOP_PX;

  const down = (e: PointerEvent) => {
    press = null;
    if (!o.active() || !e.isPrimary || e.button !== 0) return;
    if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
    if (!(e.target instanceof Element) || e.target.closest(NOT_TEXT)) return;
    press = {x: e.clientX, y: e.clientY, at: now(), doc: view.state.doc, id: e.pointerId};
  };
  const move = (e: PointerEvent) => {
    if (press && e.pointerId === press.id && far(e)) press = null;
  };
  const up = (e: PointerEvent) => {
    const p = press;
    if (!p || e.pointerId !== p.id || far(e)) return void (press = null);
    press = null;
    if (!o.active() || e.detail > 1 || now() - p.at > TAP_MAX_MS || view.state.doc !== p.doc)
      return;
    const pos = locate(e.clientX, e.clientY);
    const word = pos === null ? null : view.state.wordAt(pos);
    if (!word) return;
    view.dispatch({
      selection: {anchor: word.from, head: word.to},
      userEvent: USER_EVENTS.selectPointer,
    });
  };
  const cancel = () => (press = null);
  const dom = view.contentDOM;
  dom.addEventListener('pointerdown', down);
  dom.addEventListener('pointermove', move);
  dom.addEventListener('pointerup', up);
  dom.addEventListener('pointercancel', cancel);
  return () => {
    dom.removeEventListener('pointerdown', down);
    dom.removeEventListener('pointermove', move);
    dom.removeEventListener('pointerup', up);
    dom.removeEventListener('pointercancel', cancel);
  };
}
