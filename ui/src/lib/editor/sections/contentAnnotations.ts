// The gutter after the text that annotates the note's structure: a label per heading line (a
// click copies a link to the heading), the ordinal of each divider section that holds text, and
// the progress of each run of task lines.
import {ensureSyntaxTree, syntaxTree} from '@codemirror/language';
import {RangeSet, type EditorState, type Range} from '@codemirror/state';
import type {Tree} from '@lezer/common';
import {EditorView, GutterMarker, gutter} from '@codemirror/view';
import {headingText, parsedSectionEntries, sectionEntries} from './sectionStructure';
import {topLevelNodesIn, viewportMarkers} from './viewportMarkers';

const HEADING = /^(?:ATXHeading|SetextHeading)([1-6])$/;
const TASK = /^\s*(?:[-*+]|\d+[.)])\s+\[([ xX])\]/;

class HeadingLabel extends GutterMarker {
  constructor(
    readonly level: number,
    readonly title: string,
    readonly copy: (title: string) => Promise<void>,
  ) {
    super();
  }
  eq(other: HeadingLabel) {
    return other.level === this.level && other.title === this.title;
  }
  toDOM() {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'cm-heading-label';
    button.textContent = `h${this.level}`;
    button.title = `Copy link: ${this.title}`;
    button.setAttribute('aria-label', button.title);
    button.addEventListener('mousedown', (e) => e.preventDefault());
    button.addEventListener('click', () => {
      this.copy(this.title).then(
        () => (button.textContent = '✓'),
        () => (button.textContent = '!'),
      );
    });
    return button;
  }
}

class DividerOrdinal extends GutterMarker {
  constructor(readonly ordinal: number) {
    super();
  }
  eq(other: DividerOrdinal) {
    return other.ordinal === this.ordinal;
  }
  toDOM() {
    const span = document.createElement('span');
    span.className = 'cm-divider-section-annotation';
    span.textContent = String(this.ordinal);
    span.title = `Divider section ${this.ordinal}`;
    return span;
  }
}

class TodoProgress extends GutterMarker {
  constructor(
    readonly done: number,
    readonly total: number,
  ) {
    super();
  }
  eq(other: TodoProgress) {
    return other.done === this.done && other.total === this.total;
  }
  toDOM() {
    const ring = document.createElement('span');
    ring.className = 'cm-todo-progress-annotation';
    ring.setAttribute('role', 'img');
    ring.title = `${this.done} of ${this.total} todos complete`;
    ring.setAttribute('aria-label', ring.title);
    ring.style.setProperty('--tv-todo-progress', `${(this.done / this.total) * 360}deg`);
    return ring;
  }
}

// The markers of the lines from..to, sorted by position; task progress only when the note is
// editable. A run of tasks that starts before `from` is marked at its first line.
function markersIn(
  state: EditorState,
  tree: Tree,
  from: number,
  to: number,
  copy: (title: string) => Promise<void>,
): Range<GutterMarker>[] {
  const markers: Range<GutterMarker>[] = [];
  const doc = state.doc;
  let dividers = false;
  for (const node of topLevelNodesIn(tree, from, to)) {
    if (node.name === 'HorizontalRule') dividers = true;
    const heading = HEADING.exec(node.name);
    if (!heading) continue;
    const line = doc.lineAt(node.from);
    markers.push(
      new HeadingLabel(Number(heading[1]), headingText(line.text), copy).range(line.from),
    );
  }
  // The ordinals count the dividers of the whole note, so they are only worked out when one is
  // in sight.
  if (dividers) {
    let ordinal = 0;
    for (const entry of parsedSectionEntries(state)) {
      if (entry.kind !== 'divider') continue;
      if (entry.from > to) break;
      const after = doc.lineAt(entry.from).to + 1;
      if (after >= entry.to || doc.sliceString(after, entry.to).trim() === '') continue;
      ordinal++;
      if (entry.from >= from) markers.push(new DividerOrdinal(ordinal).range(entry.from));
    }
  }
  if (!state.readOnly) {
    let run: {from: number; done: number; total: number} | null = null;
    const close = () => {
      if (run) markers.push(new TodoProgress(run.done, run.total).range(run.from));
      run = null;
    };
    let i = doc.lineAt(from).number;
    while (i > 1 && TASK.test(doc.line(i - 1).text)) i--;
    for (; i <= doc.lines; i++) {
      const line = doc.line(i);
      const task = TASK.exec(line.text);
      if (!task) {
        close();
        if (line.from > to) break;
        continue;
      }
      run ??= {from: line.from, done: 0, total: 0};
      run.total++;
      if (task[1] !== ' ') run.done++;
    }
    close();
  }
  return markers.sort((a, b) => a.from - b.from);
}

// The markers of a whole state, sorted by position (the note parsed to its end first).
export function annotationMarkers(
  state: EditorState,
  copy: (title: string) => Promise<void>,
): Range<GutterMarker>[] {
  sectionEntries(state);
  const tree = ensureSyntaxTree(state, state.doc.length, 200) ?? syntaxTree(state);
  return markersIn(state, tree, 0, state.doc.length, copy);
}

// Made once: a theme made per editor would be mounted again, restyling the whole page.
const annotationsTheme = EditorView.baseTheme({
  '.cm-heading-label': {
    border: '0',
    background: 'transparent',
    font: '10px sans-serif',
    color: 'var(--tv-muted-text, #6b675f)',
    cursor: 'pointer',
  },
  '.cm-divider-section-annotation': {font: '10px sans-serif'},
  '.cm-todo-progress-annotation': {
    display: 'inline-block',
    width: '10px',
    height: '10px',
    borderRadius: '50%',
    background: 'conic-gradient(var(--tv-accent, #2f6f73) var(--tv-todo-progress), #0002 0)',
  },
});

export function contentAnnotations(copy: (title: string) => Promise<void>) {
  return [
    gutter({
      class: 'cm-content-annotations',
      side: 'after',
      markers: viewportMarkers((state, from, to) =>
        RangeSet.of(markersIn(state, syntaxTree(state), from, to, copy), true),
      ),
    }),
    annotationsTheme,
  ];
}
