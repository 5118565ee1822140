// Typing in batches: plain characters (letters, digits and spaces) typed in a fast burst go into
// the note as one change per run of keys instead of one per key. Every change costs an
// incremental parse of the note, an update of each decoration and gutter, and a layout; in a
// long note that is more than the time between the keys of a burst, and the keys then queue up
// for seconds before the screen shows them. Here a plain key only notes its character, and the
// run goes in as one typed change (the same user event, input handlers and undo step as keys
// typed one by one). Ordinary typing goes in right after its key, as before; the keys of a
// burst (each within a few milliseconds of the one before) leave the page time to take the next
// keys in between: their run goes in at most every 50 ms, or twice as long as the last run took,
// so that a long note whose every change costs tens of milliseconds does not spend its time on
// one or two keys at a time while the rest wait their turn.
//
// Everything else takes the editor's ordinary path, and the waiting run goes in first, so the
// order of what was typed never changes: any other key (bindings, Enter, Backspace, brackets and
// punctuation that input handlers may complete), a key with Ctrl, Alt or Meta, composition,
// pointer presses, clipboard and drop, the focus leaving the editor, and the editor's own
// callers (a new document, a new configuration, reading the text). Vim bindings, a read-only
// editor and synthetic events are left alone.
import {Prec, type Extension} from '@codemirror/state';
import {EditorView, ViewPlugin} from '@codemirror/view';
import {vimActive} from './annotations';

const PLAIN = /^[\p{L}\p{N} ]$/u;
// A key this soon after the one before belongs to a burst (typing by hand is slower).
const BURST_KEY_MS = 30;
// The least time between the runs of a burst.
const BURST_SPACING_MS = 50;
const FLUSH_EVENTS = [
  'mousedown',
  'pointerdown',
  'compositionstart',
  'paste',
  'cut',
  'copy',
  'drop',
  'contextmenu',
];

// The character a key types into the run, or null when it takes the ordinary path.
export function batchedCharacter(
  event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'altKey' | 'metaKey' | 'isComposing' | 'keyCode'>,
): string | null {
  if (event.ctrlKey || event.altKey || event.metaKey || event.isComposing || event.keyCode === 229)
    return null;
  return PLAIN.test(event.key) ? event.key : null;
}

// Internal to the editor, read defensively: a change may not be dispatched while an update runs.
function updating(view: EditorView): boolean {
  const state = (view as unknown as {updateState?: number}).updateState;
  return typeof state === 'number' && state !== 0;
}

class TypingBatch {
  pending = '';
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastKey = -Infinity;
  private lastRunEnd = -Infinity;
  private lastRunMs = 0;
  private readonly win: Window;
  private readonly flushNow = () => void this.flush();

  constructor(readonly view: EditorView) {
    this.win = view.dom.ownerDocument.defaultView ?? window;
    // Anywhere in the window: a key or a press elsewhere (a shortcut, a click in the sidebar)
    // sees the run in the note first.
    this.win.addEventListener('keydown', this.onWindowKey, true);
    this.win.addEventListener('pointerdown', this.flushNow, true);
    this.win.addEventListener('mousedown', this.flushNow, true);
    for (const type of FLUSH_EVENTS) view.contentDOM.addEventListener(type, this.flushNow, true);
    view.contentDOM.addEventListener('focusout', this.flushNow, true);
  }

  private readonly onWindowKey = (event: KeyboardEvent) => {
    if (this.pending && !(event.target === this.view.contentDOM && this.accepts(event)))
      this.flush();
  };

  accepts(event: KeyboardEvent): boolean {
    const {view} = this;
    return (
      event.isTrusted &&
      !event.defaultPrevented &&
      !view.state.readOnly &&
      view.state.facet(EditorView.editable) &&
      !view.state.facet(vimActive) &&
      !view.composing &&
      batchedCharacter(event) !== null
    );
  }

  add(text: string) {
    const now = performance.now();
    const burst = now - this.lastKey < BURST_KEY_MS;
    this.lastKey = now;
    this.pending += text;
    if (this.timer !== null) return;
    const due = burst ? this.lastRunEnd + Math.max(BURST_SPACING_MS, 2 * this.lastRunMs) : now;
    this.timer = setTimeout(this.flushNow, Math.max(0, due - now));
  }

  // Puts the waiting run in; true when there was one. Inside an update it waits for its timer.
  flush(): boolean {
    if (!this.pending || updating(this.view)) return false;
    this.cancel();
    const start = performance.now();
    const text = this.pending;
    this.pending = '';
    const {view} = this;
    const {from, to} = view.state.selection.main;
    const typed = () =>
      view.state.update(view.state.replaceSelection(text), {
        userEvent: 'input.type',
        scrollIntoView: true,
      });
    const handled = view.state
      .facet(EditorView.inputHandler)
      .some((handler) => handler(view, from, to, text, typed));
    if (!handled) view.dispatch(typed());
    this.lastRunEnd = performance.now();
    this.lastRunMs = this.lastRunEnd - start;
    return true;
  }

  private cancel() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  destroy() {
    this.cancel();
    this.win.removeEventListener('keydown', this.onWindowKey, true);
    this.win.removeEventListener('pointerdown', this.flushNow, true);
    this.win.removeEventListener('mousedown', this.flushNow, true);
    for (const type of FLUSH_EVENTS)
      this.view.contentDOM.removeEventListener(type, this.flushNow, true);
    this.view.contentDOM.removeEventListener('focusout', this.flushNow, true);
  }
}

export const typingBatchPlugin = ViewPlugin.fromClass(TypingBatch, {
  eventHandlers: {
    // After every binding and handler: a key none of them took.
    keydown(event) {
      if (!this.accepts(event)) return false;
      this.add(event.key);
      return true;
    },
  },
});

// Puts a waiting run into the note now (before the note is replaced, the editor
// reconfigured or its text read); false when there was none or an update is running.
export function flushTyping(view: EditorView): boolean {
  return view.plugin(typingBatchPlugin)?.flush() ?? false;
}

// Lowest: every other key handler and binding of the editor sees a key before the batch takes it.
export const typingBatch: Extension = Prec.lowest(typingBatchPlugin);
