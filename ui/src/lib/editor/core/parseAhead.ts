// Parsing ahead right after a note opens. The stock parse worker runs when the page is idle and
// hands its tree over only once it has parsed the whole stretch ahead of the view (or its budget
// ran out); while the user types, its work is picked up by the keys' own updates instead, so
// that one key at a time receives a jump of thousands of newly parsed lines, which the preview,
// links and gutters then read in that key. Here the same stretch (what the worker would parse:
// the view and 100,000 characters after it) is parsed once the note is first painted, in short
// slices that each hand over their part, so typing after an opening meets a finished tree.
// The stretch follows the view: after a jump (to the end of a long note, say) the slices go on
// to the new stretch, where the stock worker may already have spent its time budget (a few
// seconds of parsing per half minute) and left the rest to each key's own update.
import {ensureSyntaxTree, syntaxTree, syntaxTreeAvailable} from '@codemirror/language';
import {EditorView, ViewPlugin, type ViewUpdate} from '@codemirror/view';

const PARSE_AHEAD = 100_000; // as far as the stock worker parses beyond the view
const STEP = 20_000; // characters a slice asks for
const SLICE_MS = 20;
const START_MS = 100; // as long as the stock worker waits after a change

class ParseAhead {
  private stopped = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  // Until the first paint, when the first slice is due.
  private waiting = true;

  constructor(private readonly view: EditorView) {
    // A moment after the first paint: the opening itself is not held up.
    requestAnimationFrame(() => {
      this.waiting = false;
      this.next(START_MS);
    });
  }

  update(update: ViewUpdate) {
    if (update.viewportChanged && !this.waiting && !this.timer) this.next(START_MS);
  }

  private next(delay = 0) {
    if (this.stopped) return;
    this.timer = setTimeout(() => this.slice(), delay);
  }

  private slice() {
    this.timer = null;
    if (this.stopped) return;
    const {state} = this.view;
    const goal = Math.min(state.doc.length, this.view.viewport.to + PARSE_AHEAD);
    if (syntaxTreeAvailable(state, goal)) return;
    const upto = Math.min(goal, syntaxTree(state).length + STEP);
    const tree = ensureSyntaxTree(state, upto, SLICE_MS);
    // A finished slice goes into the state; an unfinished one goes on in the next.
    if (tree && tree !== syntaxTree(state)) this.view.dispatch({});
    this.next();
  }

  destroy() {
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
  }
}

export const parseAhead = ViewPlugin.fromClass(ParseAhead);
