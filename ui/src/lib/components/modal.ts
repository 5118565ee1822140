// What every modal dialog of the workspace does with the keyboard: it takes the focus when it
// opens and gives it back to where it was when it closes; Escape closes it wherever the focus
// is (a button that became disabled while busy drops the focus to the page, and the keys would
// otherwise go past the dialog to the workspace behind it).

// Whether a modal dialog is open: the workspace's own shortcuts then stay away from the page
// behind it.
export function modalOpen(doc: Document = document): boolean {
  return doc.querySelector('[role="dialog"][aria-modal="true"]') !== null;
}

export interface ModalOptions {
  // Escape was pressed while the dialog is open; answers whether it closed.
  escape(): boolean;
}

// A Svelte action for the dialog's box (focusable, tabindex -1).
export function modal(box: HTMLElement, options: ModalOptions) {
  let current = options;
  const doc = box.ownerDocument;
  const view = doc.defaultView!;
  const before = doc.activeElement instanceof HTMLElement ? doc.activeElement : null;
  if (!box.contains(doc.activeElement)) box.focus();

  // Escape, seen before anything else handles it: inside the dialog its own controls may use it
  // first (they stop it), so only an Escape that reaches the window closes the dialog.
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' || e.defaultPrevented || e.isComposing) return;
    if (current.escape()) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  // The focus stays inside: leaving it for the page behind (Tab past the last control) or for
  // nothing (a press on the backdrop, a control that went away) brings it back to the box.
  const onFocusOut = (e: FocusEvent) => {
    const to = e.relatedTarget;
    if (to instanceof Element && (box.contains(to) || to.closest('[role="dialog"]'))) return;
    queueMicrotask(() => {
      const now = doc.activeElement;
      if (!box.isConnected || (now && now !== doc.body && now.closest('[role="dialog"]'))) return;
      box.focus();
    });
  };
  view.addEventListener('keydown', onKey);
  box.addEventListener('focusout', onFocusOut);
  return {
    update(next: ModalOptions) {
      current = next;
    },
    destroy() {
      view.removeEventListener('keydown', onKey);
      box.removeEventListener('focusout', onFocusOut);
      // Back to where the focus was, unless it has moved on to something else meanwhile.
      const now = doc.activeElement;
      const lost = now === null || now === doc.body || box.contains(now);
      if (lost && before && before.isConnected) before.focus();
    },
  };
}
