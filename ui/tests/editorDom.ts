// What the editor tests need from a browser that jsdom lacks or leaves out.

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
