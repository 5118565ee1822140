import {describe, expect, it} from 'vitest';
import {POPUP_KEY, PopupHistory} from '../src/lib/editor/popupHistory';
import {
  type ElementLike,
  scrollEditorBy,
  type ViewportEnv,
  visibleEditorArea,
} from '../src/lib/editor/viewport';

// A window history whose Back fires the navigation event to capture-phase handlers first.
function fakeWindow() {
  const w = {
    entries: [{page: 1}] as Record<string, unknown>[],
    at: 0,
    handlers: [] as ((e: {stopImmediatePropagation(): void}) => void)[],
    reachedPage: 0,
    get state() {
      return w.entries[w.at];
    },
    pushState(s: unknown) {
      w.entries = [...w.entries.slice(0, w.at + 1), s as Record<string, unknown>];
      w.at++;
    },
    replaceState(s: unknown) {
      w.entries[w.at] = s as Record<string, unknown>;
    },
    back() {
      if (w.at > 0) w.at--;
      let stopped = false;
      for (const h of w.handlers) h({stopImmediatePropagation: () => (stopped = true)});
      if (!stopped) w.reachedPage++;
    },
  };
  return w;
}

function popup(w: ReturnType<typeof fakeWindow>) {
  let open = false;
  const p = new PopupHistory({
    history: w,
    listen: (h) => {
      w.handlers.push(h);
      return () => (w.handlers = w.handlers.filter((x) => x !== h));
    },
    isOpen: () => open,
    closeFromBack: () => (open = false),
    id: 'p1',
  });
  return {p, setOpen: (v: boolean) => (open = v), isOpen: () => open};
}

describe('popup history', () => {
  it('Back closes the popup and leaves the page where it was', () => {
    const w = fakeWindow();
    const {p, setOpen, isOpen} = popup(w);
    setOpen(true);
    p.opened();
    expect(w.entries[1]).toEqual({page: 1, [POPUP_KEY]: 'p1'});
    w.back();
    expect(isOpen()).toBe(false);
    expect(w.at).toBe(0);
    expect(w.reachedPage).toBe(0);
  });

  it('closing with its own button removes the entry, unseen by other handlers', () => {
    const w = fakeWindow();
    const {p, setOpen} = popup(w);
    setOpen(true);
    p.opened();
    setOpen(false);
    p.closed();
    expect(w.at).toBe(0);
    expect(w.reachedPage).toBe(0);
  });

  it('reopening during its own Back pushes exactly one entry after that Back', () => {
    const w = fakeWindow();
    const {p, setOpen} = popup(w);
    setOpen(true);
    p.opened();
    const back = w.back.bind(w);
    // Hold the Back: the navigation event arrives later.
    let deliver!: () => void;
    w.back = () => (deliver = back);
    setOpen(false);
    p.closed();
    setOpen(true);
    p.opened();
    expect(w.entries).toHaveLength(2);
    deliver();
    expect(w.at).toBe(1);
    expect(w.entries[1][POPUP_KEY]).toBe('p1');
    expect(p.pushed).toBe(true);
  });

  it('abandoned strips the marker without navigating', () => {
    const w = fakeWindow();
    const {p, setOpen} = popup(w);
    setOpen(true);
    p.opened();
    p.dispose();
    expect(w.at).toBe(1);
    expect(w.entries[1]).toEqual({page: 1});
    expect(w.handlers).toHaveLength(0);
  });
});

describe('editor viewport', () => {
  const el = (
    rect: {top: number; bottom: number; left: number; right: number},
    parent: ElementLike | null,
    extra: Partial<ElementLike> = {},
  ): ElementLike => ({
    parentElement: parent,
    clientHeight: rect.bottom - rect.top,
    clientWidth: rect.right - rect.left,
    scrollHeight: rect.bottom - rect.top,
    scrollTop: 0,
    getBoundingClientRect: () => rect,
    ...extra,
  });
  const env = (overflows: Map<ElementLike, string>, scrolled: number[] = []): ViewportEnv => ({
    innerHeight: 800,
    innerWidth: 1000,
    body: null,
    root: null,
    overflow: (e) => ({x: overflows.get(e) ?? 'visible', y: overflows.get(e) ?? 'visible'}),
    scrollWindowBy: (dy) => scrolled.push(dy),
  });

  it('narrows to clipping ancestors and answers null when scrolled out', () => {
    const scroller = el({top: 100, bottom: 500, left: 50, right: 650}, null);
    const dom = el({top: 0, bottom: 0, left: 0, right: 0}, scroller);
    const visible = el({top: 80, bottom: 2000, left: 40, right: 700}, dom);
    const area = visibleEditorArea(
      {contentDOM: visible, dom, scrollDOM: dom},
      44,
      env(new Map([[scroller, 'auto']])),
    );
    expect(area).toMatchObject({top: 100, bottom: 500, left: 50, width: 600});
    const gone = el({top: 520, bottom: 900, left: 40, right: 700}, dom);
    expect(
      visibleEditorArea(
        {contentDOM: gone, dom, scrollDOM: dom},
        44,
        env(new Map([[scroller, 'hidden']])),
      ),
    ).toBeNull();
  });

  it('scrolls the nearest scrolling container, else the window', () => {
    const scroller = el({top: 0, bottom: 400, left: 0, right: 100}, null, {scrollHeight: 1000});
    const inner = el({top: 0, bottom: 400, left: 0, right: 100}, scroller);
    scrollEditorBy(
      {contentDOM: inner, dom: inner, scrollDOM: inner},
      120,
      env(new Map([[scroller, 'auto']])),
    );
    expect(scroller.scrollTop).toBe(120);
    const scrolled: number[] = [];
    scrollEditorBy({contentDOM: inner, dom: inner, scrollDOM: inner}, 50, env(new Map(), scrolled));
    expect(scrolled).toEqual([50]);
  });
});
