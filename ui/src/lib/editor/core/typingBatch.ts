// Typing in batches: plain characters (letters, digits and spaces) typed in a fast burst go into
// the note as one change per run of keys instead of one per key. Every change costs an
// incremental parse of the note, an update of each decoration and gutter, and a layout; in a
// long note that is more than the time between the keys of a burst, and the keys then queue up
// for seconds before the screen shows them. Here a plain key only notes its character, and the
// run goes in as one typed change (the same user event, input handlers and undo step as keys
// typed one by one). A key that does not follow another within a burst goes in at once, in its
// own key event (a timer turn later would add that turn to what the user waits for), with any
// run still waiting before it; the keys of a burst (each typed within a few milliseconds of the
// one before, by their events' time stamps) leave the page time to take the next keys in
// between: their run goes in at most every 50 ms, or twice as long as the last run took, so that
// a long note whose every change costs tens of milliseconds does not spend its time on one or
// two keys at a time while the rest wait their turn.
//
// A waiting run must never be lost or change its place among the user's actions:
// - Anything that may act on the text or the selection puts the run in first, synchronously,
//   before any handler of its own sees it: every other key anywhere in the window (bindings,
//   Enter, arrows, shortcuts), pointer and touch presses, text input the page did not type
//   itself (the menu's undo, an input method, spelling), composition, the clipboard, drag and
//   drop, the focus leaving, the page being hidden or closed, and the editor's own callers (a
//   new document, a new configuration, a block command, going away). The editing session puts
//   every editor's run in before it takes or replaces the text (heldTyping.ts).
// - What comes by other ways (a timer's or an answer's change of the text or the cursor) is
//   mapped: the run goes where its keys were typed, the other change stays where it was made,
//   and the keys typed after it start a new run at the cursor as it is then.
// - A key the batch cannot be sure of takes the ordinary path: keys with Ctrl, Alt or Meta,
//   held keys (repeats), composition, keys a binding of the editor claims, several cursors, a
//   read-only editor, Vim bindings and synthetic events.
// Reading the text (the surface's getText) never puts a run in: a read that changed the text
// would let its caller compare or write back a text that no longer is the editor's.
import {EditorSelection, Prec, type EditorState, type Extension} from '@codemirror/state';
import {EditorView, ViewPlugin, keymap, type KeyBinding, type ViewUpdate} from '@codemirror/view';
import {vimActive} from './annotations';
import {holdTyping} from './heldTyping';

const PLAIN = /^[\p{L}\p{N} ]$/u;
// A key this soon after the one before belongs to a burst (typing by hand is slower).
const BURST_KEY_MS = 30;
// The least time between the runs of a burst.
const BURST_SPACING_MS = 50;
// A key whose event comes this long after it was typed has waited behind other work: the page
// is behind its keys, and more of them are waiting to come in.
const BEHIND_MS = 100;
// The least time between the runs of a burst while the page is behind: each run is a whole
// update of the note and a frame, and while they come often the waiting keys come in only
// between them, so the page falls further behind.
const BEHIND_SPACING_MS = 200;
// Seen on the window in the capture phase, so before the editor or the page acts on them.
const WINDOW_FLUSH_EVENTS = [
  'pointerdown',
  'mousedown',
  'touchstart',
  'beforeinput',
  'compositionstart',
  'paste',
  'cut',
  'copy',
  'dragstart',
  'drop',
  'contextmenu',
  'focusout',
  'blur',
  'pagehide',
  'beforeunload',
];

type KeyFields = Pick<
  KeyboardEvent,
  'key' | 'ctrlKey' | 'altKey' | 'metaKey' | 'isComposing' | 'keyCode' | 'repeat'
>;

// The character a key types into the run, or null when it takes the ordinary path.
export function batchedCharacter(event: KeyFields): string | null {
  if (
    event.ctrlKey ||
    event.altKey ||
    event.metaKey ||
    event.isComposing ||
    event.keyCode === 229 ||
    event.repeat
  )
    return null;
  return PLAIN.test(event.key) ? event.key : null;
}

// The plain characters some key binding of the editor claims (any step of it, with or without
// Shift), in lower case; such a key is left to the binding.
const boundCache = new WeakMap<readonly (readonly KeyBinding[])[], Set<string>>();
export function boundPlainKeys(state: EditorState): Set<string> {
  const maps = state.facet(keymap);
  let bound = boundCache.get(maps);
  if (bound) return bound;
  bound = new Set();
  for (const map of maps)
    for (const binding of map)
      for (const name of [binding.key, binding.mac, binding.linux, binding.win]) {
        for (const step of name?.split(/ (?!$)/) ?? []) {
          const key = step.replace(/^Shift-/, '');
          if (key === 'Space') bound.add(' ');
          else if ([...key].length === 1) bound.add(key.toLowerCase());
        }
      }
  boundCache.set(maps, bound);
  return bound;
}

// When a key was typed: its event's time stamp (the page's clock, taken when the key was
// pressed), or now when there is none or it is not one of the page's times.
export function typedTime(stamp: number | undefined, now: number): number {
  return stamp !== undefined && Number.isFinite(stamp) && stamp > 0 && stamp <= now + 1000
    ? Math.min(stamp, now)
    : now;
}

// Internal to the editor, read defensively: a change may not be dispatched while an update runs.
function updating(view: EditorView): boolean {
  const state = (view as unknown as {updateState?: number}).updateState;
  return typeof state === 'number' && state !== 0;
}

// Has the editor read a change of its DOM (or of the DOM selection) that it has not taken in yet;
// internal to the editor, used defensively. Dispatching before that read would drop the change.
function readDomChanges(view: EditorView) {
  const observer = (
    view as unknown as {observer?: {forceFlush?: () => void; flush?: () => unknown}}
  ).observer;
  observer?.forceFlush?.();
  observer?.flush?.();
}

export class TypingBatch {
  private pending = '';
  // Where the waiting run goes: the selection its first key replaces, mapped through every change
  // made since by anything else.
  private from = 0;
  private to = 0;
  // Something else changed the text or the selection since the run began.
  private diverted = false;
  // ... and the selection is no longer the one after the run.
  private moved = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  // When the timer is due.
  private due = -Infinity;
  private lastKey = -Infinity;
  private lastRunEnd = -Infinity;
  private lastRunMs = 0;
  private readonly win: Window;
  private readonly doc: Document;
  private readonly release: () => void;
  private readonly flushNow = () => void this.flush();

  constructor(readonly view: EditorView) {
    this.doc = view.dom.ownerDocument;
    this.win = this.doc.defaultView ?? window;
    this.win.addEventListener('keydown', this.onWindowKey, true);
    for (const type of WINDOW_FLUSH_EVENTS) this.win.addEventListener(type, this.flushNow, true);
    this.doc.addEventListener('visibilitychange', this.flushNow, true);
    this.release = holdTyping(this.flushNow);
  }

  // The keys typed so far that are not in the text yet.
  get waiting(): string {
    return this.pending;
  }

  private readonly onWindowKey = (event: KeyboardEvent) => {
    // Shift alone does nothing; every other key the batch does not take may act on the text.
    if (this.pending && event.key !== 'Shift' && !this.accepts(event)) this.flush();
  };

  accepts(event: KeyboardEvent): boolean {
    const {view} = this;
    const {state} = view;
    const character = batchedCharacter(event);
    return (
      character !== null &&
      event.isTrusted &&
      !event.defaultPrevented &&
      event.target === view.contentDOM &&
      !state.readOnly &&
      state.facet(EditorView.editable) &&
      !state.facet(vimActive) &&
      !view.composing &&
      state.selection.ranges.length === 1 &&
      !boundPlainKeys(state).has(character.toLowerCase())
    );
  }

  // A key typed at `typedAt` (its event's time stamp): it joins the waiting run, and a key that
  // does not follow another within a burst puts the run (often just itself) in at once, inside
  // its key event; a key of a burst waits for its run's turn.
  type(text: string, typedAt?: number) {
    if (!this.add(text, typedAt)) this.flush();
  }

  // Notes a typed key in the run; true when it is a key of a burst and waits for its run's
  // turn, false when it came alone (its run is then due at once, on a timer unless flushed).
  // A burst is told by when its keys were typed, not by when their events arrive: the page
  // takes key events one at a time, so keys typed while a run went in arrive after it, each a
  // run's time after the one before, and taken by their arrival they would look like keys typed
  // alone, each put in by itself with a whole update of the note, which holds the next key back
  // as long again.
  add(text: string, typedAt?: number): boolean {
    // After another change the run is put in where it was typed; this key starts a new one at
    // the cursor as it is now.
    if (this.pending && this.diverted) this.flush();
    const now = performance.now();
    const at = typedTime(typedAt, now);
    const burst = at - this.lastKey < BURST_KEY_MS;
    this.lastKey = at;
    if (!this.pending) {
      const {from, to} = this.view.state.selection.main;
      this.from = from;
      this.to = to;
      this.diverted = this.moved = false;
    }
    this.pending += text;
    if (!burst) {
      this.arm(now, now);
    } else {
      // Each key of a burst says whether the page is behind; the run's turn follows.
      const behind = now - at > BEHIND_MS;
      const spacing = Math.max(behind ? BEHIND_SPACING_MS : BURST_SPACING_MS, 2 * this.lastRunMs);
      const due = this.lastRunEnd + spacing;
      if (this.timer === null || due !== this.due) this.arm(due, now);
    }
    return burst;
  }

  private arm(due: number, now: number) {
    this.cancel();
    this.due = due;
    this.timer = setTimeout(this.onTimer, Math.max(0, due - now));
  }

  private readonly onTimer = () => {
    this.timer = null;
    // Inside an update (which a timer never is, but a page may nest anything): the next turn.
    if (this.pending && !this.flush()) this.arm(0, 0);
  };

  // A change that is not the run's: the run's place follows the text.
  update(update: ViewUpdate) {
    if (!this.pending) return;
    if (update.docChanged) {
      const {changes} = update;
      if (this.from === this.to) {
        this.from = this.to = changes.mapPos(this.from, -1);
      } else {
        this.from = changes.mapPos(this.from, 1);
        this.to = Math.max(this.from, changes.mapPos(this.to, -1));
      }
      this.diverted = true;
    }
    if (!update.state.selection.eq(update.startState.selection.map(update.changes))) {
      this.diverted = this.moved = true;
    }
  }

  // Puts the waiting run in; true when there was one. Inside an update it waits for its timer.
  flush(): boolean {
    const {view} = this;
    if (!this.pending || updating(view)) return false;
    // A change of the page the editor has not read yet came after the keys: it goes first, and
    // the run follows it to where the keys were typed.
    readDomChanges(view);
    if (!this.pending || updating(view)) return false;
    this.cancel();
    const start = performance.now();
    const text = this.pending;
    const length = view.state.doc.length;
    const from = Math.min(this.from, length);
    const to = Math.min(Math.max(this.to, from), length);
    const moved = this.moved;
    this.pending = '';
    this.diverted = this.moved = false;
    const typed = () => {
      const {state} = view;
      const changes = state.changes({from, to, insert: text});
      return state.update({
        changes,
        // A cursor set by another change since stays where that change put it (after the run
        // when it is at the run's place: the keys came first).
        selection: moved
          ? state.selection.map(changes, 1)
          : EditorSelection.cursor(from + text.length),
        userEvent: 'input.type',
        scrollIntoView: true,
      });
    };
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
    // The editor blurs before it goes, which puts the run in; only a state replaced without the
    // surface could leave one here, and that is a fault to see.
    if (this.pending) console.error(`Typed keys were dropped: ${JSON.stringify(this.pending)}`);
    this.cancel();
    this.release();
    this.win.removeEventListener('keydown', this.onWindowKey, true);
    for (const type of WINDOW_FLUSH_EVENTS) this.win.removeEventListener(type, this.flushNow, true);
    this.doc.removeEventListener('visibilitychange', this.flushNow, true);
  }
}

export const typingBatchPlugin = ViewPlugin.fromClass(TypingBatch, {
  eventHandlers: {
    // After every binding and handler: a key none of them took.
    keydown(event) {
      if (!this.accepts(event)) return false;
      this.type(event.key, event.timeStamp);
      return true;
    },
  },
});

// Puts a waiting run into the note now (before the note is replaced, the editor
// reconfigured or a command run on it); false when there was none or an update is running.
export function flushTyping(view: EditorView): boolean {
  return view.plugin(typingBatchPlugin)?.flush() ?? false;
}

// Lowest: every other key handler and binding of the editor sees a key before the batch takes it.
export const typingBatch: Extension = Prec.lowest(typingBatchPlugin);
