// The ninja cursor (a salmon cursor that leaves a short fading trail) and the writing fade (paper
// coloured strips that soften the text running under the window's top and bottom edges).
import type {Extension} from '@codemirror/state';
import {EditorView, ViewPlugin, type ViewUpdate} from '@codemirror/view';
import {tv} from './theme';

const NINJA = '#fa8072';
const TRAIL_OPACITY = [0.4, 0.22, 0.1]; // newest first
const TRAIL_HEIGHT_PX = 7;
// A segment fades out over this time after it is drawn, so no trail is left standing (a line
// through words after an undo, a diagonal after a jump to the end).
export const TRAIL_FADE_MS = 360;

// The opacity of a trail segment drawn `ageMs` ago with `newer` segments drawn after it: the
// newest three start at 0.4, 0.22 and 0.1 and each fades linearly to nothing.
export function trailOpacity(newer: number, ageMs: number): number {
  if (newer < 0 || newer >= TRAIL_OPACITY.length || ageMs >= TRAIL_FADE_MS) return 0;
  return TRAIL_OPACITY[newer] * (1 - Math.max(0, ageMs) / TRAIL_FADE_MS);
}

// Whether an update moves the caret in a way worth a trail segment. The caret stepping along
// with typed or deleted text is no jump, and a segment per key would keep the window repainting
// while the user types; nor is a change of layout alone (a line wrapping as the text grows, lines
// above changing height as the parse catches up), which moves the caret on the screen, not in the
// text. The trail's measure is one keyed request per frame, so the updates before it are taken
// together: a typed key and the line's wrap in the next measure draw nothing, a jump among them
// draws.
export function caretJumped(update: Pick<ViewUpdate, 'transactions'>): boolean {
  return update.transactions.some(
    (tr) =>
      tr.selection !== undefined &&
      !(tr.docChanged && (tr.isUserEvent('input') || tr.isUserEvent('delete'))),
  );
}

interface Segment {
  el: HTMLElement;
  born: number;
  fade: Animation | null;
}

const ninjaTheme = EditorView.theme({
  '&.tv-ninja-cursor .cm-content': {caretColor: NINJA},
  '&.tv-ninja-cursor .cm-cursor': {
    borderLeft: `4px solid ${NINJA}`,
    borderRadius: '2px',
    boxShadow: `0 0 6px ${NINJA}`,
  },
  '&.tv-ninja-cursor .cm-fat-cursor': {
    background: `linear-gradient(to right, ${NINJA} 20%, rgba(250, 128, 114, 0.5) 20%) !important`,
  },
  '.tv-ninja-cursor-layer': {
    position: 'absolute',
    top: '0',
    left: '0',
    pointerEvents: 'none',
    zIndex: '2',
  },
  '.tv-ninja-cursor-trail': {
    position: 'absolute',
    height: `${TRAIL_HEIGHT_PX}px`,
    borderRadius: `${TRAIL_HEIGHT_PX / 2}px`,
    background: NINJA,
    transformOrigin: '0 50%',
  },
});

interface Point {
  x: number;
  y: number;
}

const ninjaTrail = ViewPlugin.fromClass(
  class {
    readonly layer: HTMLElement;
    last: Point | null = null;
    segments: Segment[] = [];
    sweep: ReturnType<typeof setTimeout> | null = null;

    constructor(readonly view: EditorView) {
      this.layer = view.dom.ownerDocument.createElement('div');
      this.layer.className = 'tv-ninja-cursor-layer';
      this.layer.setAttribute('aria-hidden', 'true');
      view.scrollDOM.appendChild(this.layer);
      this.measure();
    }

    reducedMotion(): boolean {
      const win = this.view.dom.ownerDocument.defaultView;
      return !!win?.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    }

    // Whether the caret jumped since the last measure: only then does the measured move draw
    // a segment (caretJumped).
    jumped = false;

    measure() {
      // Keyed: the requests of a burst of updates would all read the same place in one cycle,
      // where only the first could draw a segment.
      this.view.requestMeasure({
        key: this,
        read: (view): Point | null => {
          const c = view.coordsAtPos(view.state.selection.main.head);
          if (!c) return null;
          const box = view.scrollDOM.getBoundingClientRect();
          return {
            x: c.left - box.left + view.scrollDOM.scrollLeft,
            y: (c.top + c.bottom) / 2 - box.top + view.scrollDOM.scrollTop,
          };
        },
        write: (point) => {
          const from = this.last;
          const jumped = this.jumped;
          this.last = point;
          this.jumped = false;
          if (!from || !point || !jumped || this.reducedMotion()) return;
          const dx = point.x - from.x;
          const dy = point.y - from.y;
          const length = Math.hypot(dx, dy);
          if (length < 1) return;
          const el = this.view.dom.ownerDocument.createElement('div');
          el.className = 'tv-ninja-cursor-trail';
          el.style.left = `${from.x}px`;
          el.style.top = `${from.y - TRAIL_HEIGHT_PX / 2}px`;
          el.style.width = `${length}px`;
          el.style.transform = `rotate(${Math.atan2(dy, dx)}rad)`;
          this.layer.appendChild(el);
          this.segments.unshift({el, born: performance.now(), fade: null});
          this.restyle();
        },
      });
    }

    // Each kept segment fades from its opacity now to nothing by the end of its time; the ones
    // past it (or beyond the newest three) go.
    restyle() {
      const now = performance.now();
      const kept: Segment[] = [];
      for (const segment of this.segments) {
        const age = now - segment.born;
        const opacity = trailOpacity(kept.length, age);
        segment.fade?.cancel();
        segment.fade = null;
        if (opacity <= 0) {
          segment.el.remove();
          continue;
        }
        kept.push(segment);
        segment.el.style.opacity = '0';
        const left = TRAIL_FADE_MS - age;
        if (typeof segment.el.animate === 'function')
          segment.fade = segment.el.animate([{opacity}, {opacity: 0}], {duration: left});
        else segment.el.style.opacity = String(opacity);
      }
      this.segments = kept;
      if (this.sweep) clearTimeout(this.sweep);
      this.sweep = null;
      if (kept.length) {
        const oldest = kept[kept.length - 1];
        const due = Math.max(0, oldest.born + TRAIL_FADE_MS - now);
        this.sweep = setTimeout(() => this.restyle(), due + 1);
      }
    }

    update(update: ViewUpdate) {
      if (!update.selectionSet && !update.geometryChanged) return;
      if (caretJumped(update)) this.jumped = true;
      this.measure();
    }

    destroy() {
      if (this.sweep) clearTimeout(this.sweep);
      this.layer.remove();
    }
  },
);

export const ninjaCursor = (): Extension => [
  ninjaTheme,
  EditorView.editorAttributes.of({class: 'tv-ninja-cursor'}),
  ninjaTrail,
];

const fadeTheme = EditorView.theme({
  '.cm-writing-fade': {
    position: 'fixed',
    pointerEvents: 'none',
    zIndex: '3',
    height: 'var(--tv-writing-fade-depth)',
    opacity: 'var(--tv-writing-fade-strength)',
  },
  '.cm-writing-fade-top': {
    background: `linear-gradient(to bottom, var(--tv-writing-fade-paper), transparent)`,
  },
  '.cm-writing-fade-bottom': {
    background: `linear-gradient(to top, var(--tv-writing-fade-paper), transparent)`,
  },
});

// The bottom edge of the writing-context tray, when one is shown above the text.
function trayBottom(view: EditorView): number {
  const tray = view.dom.querySelector('.cm-writing-context-tray');
  return tray ? Math.max(0, tray.getBoundingClientRect().bottom) : 0;
}

const writingFadeStrips = ViewPlugin.fromClass(
  class {
    readonly top: HTMLElement;
    readonly bottom: HTMLElement;
    readonly remeasure = () => this.measure();

    constructor(readonly view: EditorView) {
      const doc = view.dom.ownerDocument;
      const strip = (edge: 'top' | 'bottom') => {
        const el = doc.createElement('div');
        el.className = `cm-writing-fade cm-writing-fade-edge cm-writing-fade-${edge}`;
        el.setAttribute('aria-hidden', 'true');
        el.style.display = 'none';
        view.dom.appendChild(el);
        return el;
      };
      this.top = strip('top');
      this.bottom = strip('bottom');
      doc.defaultView?.addEventListener('scroll', this.remeasure, {capture: true, passive: true});
      doc.defaultView?.addEventListener('resize', this.remeasure, {passive: true});
      this.measure();
    }

    measure() {
      // One request per measure cycle, however many updates asked for it (a burst of
      // transactions before a frame would otherwise read and write the strips once each).
      this.view.requestMeasure({
        key: this,
        read: (view) => ({
          column: view.contentDOM.getBoundingClientRect(),
          tray: trayBottom(view),
          lineHeight: view.defaultLineHeight,
          height: view.dom.ownerDocument.defaultView?.innerHeight ?? 0,
        }),
        write: ({column, tray, lineHeight, height}) => {
          for (const el of [this.top, this.bottom]) {
            el.style.left = `${column.left}px`;
            el.style.width = `${column.width}px`;
            el.style.setProperty('--tv-writing-fade-depth', `${3 * lineHeight}px`);
            el.style.setProperty('--tv-writing-fade-strength', '0.8');
            el.style.setProperty('--tv-writing-fade-paper', tv.paper);
          }
          this.top.style.top = `${tray}px`;
          this.top.style.display = column.top < tray ? '' : 'none';
          this.bottom.style.bottom = '0';
          this.bottom.style.display = column.bottom > height ? '' : 'none';
        },
      });
    }

    update(update: ViewUpdate) {
      if (update.geometryChanged || update.viewportChanged) this.measure();
    }

    destroy() {
      const win = this.view.dom.ownerDocument.defaultView;
      win?.removeEventListener('scroll', this.remeasure, {capture: true});
      win?.removeEventListener('resize', this.remeasure);
      this.top.remove();
      this.bottom.remove();
    }
  },
);

export const writingFade = (): Extension => [fadeTheme, writingFadeStrips];
