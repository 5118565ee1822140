// Lookahead scrolling: after a vertical movement key, the cursor line is kept at a set share of
// the visible height, so the lines ahead of the cursor stay in view.
import {StateEffect, type Extension} from '@codemirror/state';
import {EditorView, ViewPlugin, type ViewUpdate} from '@codemirror/view';
import {vimActive} from './annotations';

const MOVEMENT_WINDOW_MS = 250;
const ALIGN_RETRIES = 60;

const UP_KEYS = new Set(['ArrowUp', 'PageUp', 'Home', 'k']);
const DOWN_KEYS = new Set(['ArrowDown', 'PageDown', 'End', 'j']);
// Vim normal-mode motions: "gg", "0", "^" go up; "$", "G" go down.
const VIM_UP = new Set(['g', '0', '^']);
const VIM_DOWN = new Set(['$', 'G']);

// Asks the editor to place the cursor line at the lookahead offset (a note opening at a cursor).
export const alignCursorEffect = StateEffect.define<null>();

function visibleBand(view: EditorView): {top: number; height: number} {
  const rect = view.scrollDOM.getBoundingClientRect();
  const win = view.dom.ownerDocument.defaultView;
  const top = Math.max(rect.top, 0);
  const bottom = Math.min(rect.bottom, win?.innerHeight ?? rect.bottom);
  return {top, height: Math.max(0, bottom - top)};
}

export function lookaheadScrolling(offsetPercent: number): Extension {
  const p = Math.min(80, Math.max(20, offsetPercent)) / 100;
  return ViewPlugin.fromClass(
    class {
      direction: 'up' | 'down' = 'down';
      until = 0;
      pending = 0;
      readonly cancelPending = () => {
        this.pending++;
      };
      readonly doc: Document;

      constructor(readonly view: EditorView) {
        this.doc = view.dom.ownerDocument;
        for (const type of ['pointerdown', 'wheel', 'touchstart']) {
          this.doc.addEventListener(type, this.cancelPending, {capture: true, passive: true});
        }
      }

      movementKey(event: KeyboardEvent) {
        const mod = event.ctrlKey || event.metaKey || event.altKey;
        const vim = this.view.state.facet(vimActive);
        let dir: 'up' | 'down' | null = null;
        if (UP_KEYS.has(event.key) && !(mod && event.key === 'k')) dir = 'up';
        else if (DOWN_KEYS.has(event.key) && !(mod && event.key === 'j')) dir = 'down';
        else if (vim && !mod && VIM_UP.has(event.key)) dir = 'up';
        else if (vim && !mod && VIM_DOWN.has(event.key)) dir = 'down';
        if (!dir) return;
        this.direction = dir;
        this.until = Date.now() + MOVEMENT_WINDOW_MS;
      }

      update(update: ViewUpdate) {
        for (const tr of update.transactions) {
          if (tr.effects.some((e) => e.is(alignCursorEffect))) this.requestAlignment();
        }
        if (
          update.selectionSet &&
          !update.docChanged &&
          Date.now() <= this.until &&
          update.startState.selection.main.head !== update.state.selection.main.head
        ) {
          this.align(this.direction, ++this.pending);
        }
      }

      align(direction: 'up' | 'down', ticket: number) {
        this.view.requestMeasure({
          read: (view) => ({
            cursor: view.coordsAtPos(view.state.selection.main.head),
            band: visibleBand(view),
          }),
          write: ({cursor, band}, view) => {
            if (!cursor || ticket !== this.pending || band.height === 0) return;
            const margin = p * band.height;
            let y: 'start' | 'end' | null = null;
            if (direction === 'up' && cursor.top < band.top + margin) y = 'start';
            else if (direction === 'down' && cursor.bottom > band.top + band.height - margin)
              y = 'end';
            if (!y) return;
            const at = y;
            // The write phase belongs to the editor's update cycle, which refuses a dispatch;
            // the scroll goes in right after it.
            queueMicrotask(() => {
              if (ticket !== this.pending) return;
              view.dispatch({
                effects: EditorView.scrollIntoView(view.state.selection.main.head, {
                  y: at,
                  yMargin: margin,
                }),
              });
            });
          },
        });
      }

      // Centre first, then place the line at the offset; retried until the cursor has
      // coordinates (the editor may not be laid out yet).
      requestAlignment(tries = 0) {
        const ticket = ++this.pending;
        const win = this.view.dom.ownerDocument.defaultView;
        const head = this.view.state.selection.main.head;
        queueMicrotask(() => {
          if (ticket !== this.pending) return;
          if (!this.view.coordsAtPos(head)) {
            if (tries < ALIGN_RETRIES)
              win?.requestAnimationFrame(() => this.requestAlignment(tries + 1));
            return;
          }
          this.view.dispatch({effects: EditorView.scrollIntoView(head, {y: 'center'})});
          win?.requestAnimationFrame(() => {
            if (ticket !== this.pending) return;
            const margin = p * visibleBand(this.view).height;
            this.view.dispatch({
              effects: EditorView.scrollIntoView(this.view.state.selection.main.head, {
                y: 'start',
                yMargin: margin,
              }),
            });
          });
        });
      }

      destroy() {
        for (const type of ['pointerdown', 'wheel', 'touchstart']) {
          this.doc.removeEventListener(type, this.cancelPending, {capture: true});
        }
      }
    },
    {
      eventHandlers: {
        keydown(event) {
          this.movementKey(event);
          return false;
        },
        mousedown() {
          this.until = 0;
          return false;
        },
      },
    },
  );
}
