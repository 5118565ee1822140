// The note editor grows with its text inside a page that scrolls. While the view redraws a
// line it pins and then releases the height of its content, and WebKit answered that by laying
// out and repainting the whole window on every key. Here the scroller is laid out on its own
// (size and layout containment) at the height its content has, kept by a resize observer; a
// redraw then repaints what changed and only a real change of height reaches the page.
// Nothing positioned "fixed" may live inside the scroller: it would be placed against it.
import type {Extension} from '@codemirror/state';
import {EditorView, ViewPlugin} from '@codemirror/view';

const containedTheme = EditorView.baseTheme({
  '.cm-scroller.tv-contained-scroller': {contain: 'size layout'},
});

const keepHeight = ViewPlugin.fromClass(
  class {
    readonly observer: ResizeObserver | null;

    constructor(readonly view: EditorView) {
      if (typeof ResizeObserver === 'undefined') {
        this.observer = null;
        return;
      }
      this.observer = new ResizeObserver(() => this.follow());
      this.observer.observe(view.contentDOM);
      view.scrollDOM.classList.add('tv-contained-scroller');
      this.follow();
    }

    // The scroller takes the height of its content (with the content's padding).
    follow() {
      const height = `${this.view.contentDOM.offsetHeight}px`;
      if (this.view.scrollDOM.style.height !== height) this.view.scrollDOM.style.height = height;
    }

    destroy() {
      this.observer?.disconnect();
      this.view.scrollDOM.classList.remove('tv-contained-scroller');
      this.view.scrollDOM.style.height = '';
    }
  },
);

export const stableScroller = (): Extension => [containedTheme, keepHeight];
