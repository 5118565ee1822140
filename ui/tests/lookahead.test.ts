// @vitest-environment jsdom
import {EditorState} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {afterEach, describe, expect, it, vi} from 'vitest';
import {stubLayout} from './editorDom';
import {lookaheadScrolling} from '../src/lib/editor/core/lookahead';

const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));

describe('lookahead scrolling', () => {
  afterEach(() => vi.restoreAllMocks());

  // The band is the top 100 pixels; the cursor sits at `cursorTop`.
  function editorWithCursorAt(cursorTop: number) {
    stubLayout();
    const text = Array.from({length: 40}, (_, i) => `line ${i}`).join('\n');
    const view = new EditorView({
      state: EditorState.create({doc: text, extensions: lookaheadScrolling(50)}),
      parent: document.body.appendChild(document.createElement('div')),
    });
    vi.spyOn(view.scrollDOM, 'getBoundingClientRect').mockReturnValue(new DOMRect(0, 0, 500, 100));
    vi.spyOn(view, 'coordsAtPos').mockReturnValue({
      top: cursorTop,
      bottom: cursorTop + 20,
      left: 0,
      right: 1,
    });
    return view;
  }

  // A scroll asked for while the editor measures would be refused (and logged) by the editor.
  it.each([
    ['ArrowDown', 90, 1],
    ['ArrowUp', 10, 1],
    ['ArrowDown', 10, 0],
  ])(
    '%s with the cursor at %i scrolls %i time(s), outside the update cycle',
    async (key, top, n) => {
      const view = editorWithCursorAt(top);
      const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
      let scrolled = 0;
      const dispatch = view.dispatch.bind(view);
      vi.spyOn(view, 'dispatch').mockImplementation(
        (...specs: Parameters<EditorView['dispatch']>) => {
          const spec = specs[0] as {effects?: unknown} | undefined;
          if (spec && 'effects' in spec) scrolled++;
          dispatch(...specs);
        },
      );
      view.contentDOM.dispatchEvent(new KeyboardEvent('keydown', {key, bubbles: true}));
      view.dispatch({selection: {anchor: key === 'ArrowUp' ? 5 : 20}});
      await frame();
      await frame();
      expect(errors).not.toHaveBeenCalled();
      expect(scrolled).toBe(n);
      view.destroy();
    },
  );
});
