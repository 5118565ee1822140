// Geometry helpers for the note editor: the part of the editor's content that is visible, and
// scrolling of its nearest scrolling container. Coordinates are window pixels.

export interface RectLike {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export interface ElementLike {
  parentElement: ElementLike | null;
  clientHeight: number;
  clientWidth: number;
  scrollHeight: number;
  scrollTop: number;
  getBoundingClientRect(): RectLike;
}

export interface ViewportEnv {
  innerHeight: number;
  innerWidth: number;
  body: ElementLike | null;
  root: ElementLike | null;
  overflow(el: ElementLike): {x: string; y: string};
  scrollWindowBy(dy: number): void;
}

export interface EditorViewLike {
  contentDOM: ElementLike;
  dom: ElementLike;
  scrollDOM: ElementLike;
}

const CLIPPING = new Set(['auto', 'scroll', 'hidden', 'clip']);

export interface VisibleEditorArea {
  content: RectLike;
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export function visibleEditorArea(
  view: EditorViewLike,
  topInset: number,
  env: ViewportEnv,
): VisibleEditorArea | null {
  const content = view.contentDOM.getBoundingClientRect();
  let top = topInset;
  let bottom = env.innerHeight;
  let left = Math.max(0, content.left);
  let right = Math.min(env.innerWidth, content.right);
  for (let el = view.dom.parentElement; el; el = el.parentElement) {
    if (el === env.body || el === env.root) continue;
    const {x, y} = env.overflow(el);
    const r = el.getBoundingClientRect();
    if (el.clientHeight !== 0 && CLIPPING.has(y)) {
      top = Math.max(top, r.top);
      bottom = Math.min(bottom, r.bottom);
    }
    if (el.clientWidth !== 0 && CLIPPING.has(x)) {
      left = Math.max(left, r.left);
      right = Math.min(right, r.right);
    }
  }
  if (content.bottom <= top || content.top >= bottom) return null;
  if (bottom <= top || right <= left) return null;
  return {content, top, bottom, left, width: right - left};
}

export function scrollEditorBy(view: EditorViewLike, dy: number, env: ViewportEnv): void {
  for (let el: ElementLike | null = view.scrollDOM; el && el !== env.body; el = el.parentElement) {
    const y = env.overflow(el).y;
    if (el.scrollHeight > el.clientHeight && (y === 'auto' || y === 'scroll')) {
      el.scrollTop += dy;
      return;
    }
  }
  env.scrollWindowBy(dy);
}

export function browserViewportEnv(win: Window = window): ViewportEnv {
  return {
    get innerHeight() {
      return win.innerHeight;
    },
    get innerWidth() {
      return win.innerWidth;
    },
    body: win.document.body as unknown as ElementLike,
    root: win.document.documentElement as unknown as ElementLike,
    overflow: (el) => {
      const s = win.getComputedStyle(el as unknown as Element);
      return {x: s.overflowX, y: s.overflowY};
    },
    scrollWindowBy: (dy) => win.scrollBy(0, dy),
  };
}
