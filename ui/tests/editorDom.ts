// What the editor tests need from a browser that jsdom lacks or leaves out.
import {EditorView} from '@codemirror/view';
import {vi} from 'vitest';

// jsdom lays nothing out; the editor measures text ranges when it scrolls the cursor into view.
export function stubLayout() {
  Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
}

// Dispatches a paste carrying `data` by type; answers whether a handler took it over.
export function paste(target: HTMLElement, data: Record<string, string>): boolean {
  const event = new Event('paste', {bubbles: true, cancelable: true}) as Event & {
    clipboardData: {getData(type: string): string};
  };
  event.clipboardData = {getData: (type) => data[type] ?? ''};
  target.dispatchEvent(event);
  return event.defaultPrevented;
}

// The view of the first editor under `root`, once its chunk has loaded and it is mounted.
export function loadedEditorView(root: ParentNode = document): Promise<EditorView> {
  return vi.waitFor(
    () => {
      const dom = root.querySelector<HTMLElement>('.cm-editor');
      const found = dom ? EditorView.findFromDOM(dom) : null;
      if (!found) throw new Error('editor not loaded yet');
      return found;
    },
    {timeout: 20_000},
  );
}
