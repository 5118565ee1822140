// The section tools beside the text: a "Section actions" button on every heading and divider
// line, the highlight of a section about to be extracted, folding, extraction ranges and heading
// links. The menu itself is the page's (SectionMenu); it calls these on the editor's view.
import {foldEffect, foldedRanges, syntaxTree, unfoldEffect} from '@codemirror/language';
import {
  EditorSelection,
  RangeSet,
  StateEffect,
  StateField,
  Transaction,
  type EditorState,
  type Range,
} from '@codemirror/state';
import {Decoration, EditorView, GutterMarker, gutter, type DecorationSet} from '@codemirror/view';
import {USER_EVENTS, blockEdit, historyBoundary} from '../core/annotations';
import {type SectionEntry, sectionEntries} from './sectionStructure';
import {topLevelNodesIn, viewportMarkers} from './viewportMarkers';

export const SECTION_TOOL_TEXTS = {
  actions: 'Section actions',
  noContent: 'This section has no content to extract.',
  changed: 'The note changed. Close this menu and select the section again.',
  editorGone: 'The editor is no longer open. The extracted copy was preserved.',
} as const;

// ---- the actions gutter ----

class SectionActionMarker extends GutterMarker {
  constructor(
    readonly divider: boolean,
    readonly pos: number,
  ) {
    super();
  }
  eq(other: SectionActionMarker) {
    return other.divider === this.divider && other.pos === this.pos;
  }
  toDOM() {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = this.divider ? 'cm-section-action cm-divider-refactor' : 'cm-section-action';
    button.title = SECTION_TOOL_TEXTS.actions;
    button.dataset.pos = String(this.pos);
    button.setAttribute('aria-label', SECTION_TOOL_TEXTS.actions);
    // Pressing it leaves the focus in the text.
    button.addEventListener('mousedown', (e) => e.preventDefault());
    if (this.divider) {
      const icon = document.createElement('span');
      icon.className = 'cm-divider-refactor-icon';
      icon.setAttribute('aria-hidden', 'true');
      icon.textContent = '✂';
      button.append(icon);
    } else button.textContent = '⋯';
    return button;
  }
}

const ATX_OR_DIVIDER = /^(?:ATXHeading[1-6]|HorizontalRule)$/;

// A button on each section line in from..to: the top-level headings and dividers there.
function actionMarkers(state: EditorState, from: number, to: number) {
  const markers: Range<GutterMarker>[] = [];
  for (const node of topLevelNodesIn(syntaxTree(state), from, to)) {
    if (!ATX_OR_DIVIDER.test(node.name)) continue;
    const line = state.doc.lineAt(node.from).from;
    markers.push(new SectionActionMarker(node.name === 'HorizontalRule', line).range(line));
  }
  return RangeSet.of(markers);
}

// The gutter after the text with a "Section actions" button per section line; a click opens the
// tools for that line (its start position).
export function sectionActionsGutter(open: (pos: number) => void) {
  return [
    gutter({
      class: 'cm-section-actions-gutter',
      side: 'after',
      markers: viewportMarkers(actionMarkers),
      domEventHandlers: {
        click(_view, _line, event) {
          const button =
            event.target instanceof Element
              ? event.target.closest<HTMLElement>('.cm-section-action')
              : null;
          if (!button?.dataset.pos) return false;
          open(Number(button.dataset.pos));
          return true;
        },
      },
    }),
    revealAfterGutters,
  ];
}

// The after-text gutters' element each view last revealed.
const revealedAfter = new WeakMap<EditorView, Element>();

// While the actions gutter exists the after-text gutters are read by assistive technology. The
// gutter view makes their element once per configuration, hidden; the editor is searched for it
// again only once the one revealed last has left the editor or was hidden again, not on every key.
const revealAfterGutters = EditorView.updateListener.of((update) => {
  const view = update.view;
  const seen = revealedAfter.get(view);
  if (seen && view.dom.contains(seen) && !seen.hasAttribute('aria-hidden')) return;
  for (const el of view.dom.querySelectorAll('.cm-gutters-after[aria-hidden]'))
    el.removeAttribute('aria-hidden');
  const after = view.dom.querySelector('.cm-gutters-after');
  if (after) revealedAfter.set(view, after);
  else revealedAfter.delete(view);
});

// ---- the extraction highlight ----

export const setSectionPreview = StateEffect.define<{from: number; to: number} | null>();
const previewMark = Decoration.mark({class: 'cm-section-preview'});

export const sectionPreviewField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(value, tr) {
    let next = value.map(tr.changes);
    for (const e of tr.effects)
      if (e.is(setSectionPreview))
        next =
          e.value && e.value.to > e.value.from
            ? Decoration.set([previewMark.range(e.value.from, e.value.to)])
            : Decoration.none;
    return next;
  },
  provide: (f) => EditorView.decorations.from(f),
});

export const sectionToolsTheme = EditorView.baseTheme({
  '.cm-section-preview': {
    backgroundColor: 'color-mix(in srgb, var(--tv-accent, #2f6f73) 18%, transparent)',
  },
  '.cm-section-action': {
    border: '0',
    background: 'transparent',
    color: 'var(--tv-muted-text, #6b675f)',
    cursor: 'pointer',
    padding: '0 4px',
  },
  '.cm-divider-refactor-icon': {display: 'inline-block', transform: 'scaleX(-1)'},
});

export function showSectionPreview(view: EditorView, range: {from: number; to: number} | null) {
  view.dispatch({effects: setSectionPreview.of(range)});
}

// ---- operations on an entry ----

// The entry starting at a line position, from the current text.
export function entryStartingAt(state: EditorState, pos: number): SectionEntry | null {
  return sectionEntries(state).find((e) => e.from === pos) ?? null;
}

// Folds the section below its heading (or divider) line, or unfolds it when folded. False when
// there is nothing to fold.
export function toggleSectionFold(view: EditorView, entry: SectionEntry): boolean {
  const text = view.state.doc;
  let to = entry.to;
  if (to > entry.headingEnd && text.sliceString(to - 1, to) === '\n') to--;
  const from = entry.headingEnd;
  if (to <= from) return false;
  let folded: {from: number; to: number} | null = null;
  foldedRanges(view.state).between(from, to, (a, b) => {
    if (a === from && b === to) folded = {from: a, to: b};
  });
  view.dispatch({effects: (folded ? unfoldEffect : foldEffect).of({from, to})});
  return true;
}

export interface ExtractRange {
  from: number;
  to: number;
  contentFrom: number;
}

// What an extraction of the entry takes: from its line to the section end (with `below`, to
// the end of the note); its content starts at the heading, or after the divider line. Throws
// when the content is blank.
export function extractRange(text: string, entry: SectionEntry, below = false): ExtractRange {
  const to = below ? text.length : entry.to;
  let contentFrom = entry.from;
  if (entry.kind === 'divider') {
    const end = text.indexOf('\n', entry.headingEnd);
    contentFrom = end < 0 ? text.length : end + 1;
  }
  if (text.slice(contentFrom, to).trim() === '') throw new Error(SECTION_TOOL_TEXTS.noContent);
  return {from: entry.from, to, contentFrom};
}

// Replaces the extracted range with its link: one undo step.
export function replaceWithLink(view: EditorView, range: {from: number; to: number}, link: string) {
  view.dispatch({
    changes: {from: range.from, to: range.to, insert: link},
    selection: EditorSelection.cursor(range.from + link.length),
    annotations: [
      blockEdit.of(true),
      historyBoundary.of('full'),
      Transaction.userEvent.of(USER_EVENTS.extract),
    ],
  });
}

// "[[note#Heading]]" (for a repository source its path instead of the note id).
export function headingLink(target: string, title: string): string {
  return `[[${target}#${title}]]`;
}

// Jumps to an entry: unfolds what hides its line, puts the cursor at its start ("text": after the
// heading marker and its spaces) and centres it.
export function jumpToEntry(view: EditorView, from: number, at: 'line' | 'text' = 'text') {
  const line = view.state.doc.lineAt(from);
  const effects: StateEffect<unknown>[] = [];
  foldedRanges(view.state).between(0, view.state.doc.length, (a, b) => {
    if (a <= line.from && line.from <= b) effects.push(unfoldEffect.of({from: a, to: b}));
  });
  const marker = at === 'text' ? (/^\s*#{1,6}\s*/.exec(line.text)?.[0].length ?? 0) : 0;
  view.dispatch({
    effects: [...effects, EditorView.scrollIntoView(line.from + marker, {y: 'center'})],
    selection: EditorSelection.cursor(line.from + marker),
  });
}
