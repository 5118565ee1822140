// The sections of a note: each top-level ATX heading and each divider ("---" line) starts one.
// A heading's section runs to the next heading of the same or a higher level; a divider's to the
// next divider, the end of its heading's section, or (outside any heading) the next heading.
// The section tools move sections among their siblings and promote or demote headings.
import {ensureSyntaxTree, syntaxTree} from '@codemirror/language';
import {EditorSelection, type EditorState, type Text, Transaction} from '@codemirror/state';
import type {Tree} from '@lezer/common';
import type {EditorView} from '@codemirror/view';
import {USER_EVENTS, blockEdit, historyBoundary, readingModeActive} from '../core/annotations';

export interface SectionEntry {
  from: number; // start of the entry's line
  headingEnd: number; // end of the heading or divider node
  level: number; // 1 to 6; 0 for a divider
  kind: 'heading' | 'divider';
  title: string;
  to: number; // end of the section
  parent: number | null; // `from` of the enclosing heading
}

// A top-level node of the parse tree, as the structure reads it.
export interface SectionNode {
  name: string;
  from: number;
  to: number;
}

const ATX = /^ATXHeading([1-6])$/;

// The heading text without its "#" marker and a closing sequence of spaces and "#".
export function headingText(line: string): string {
  return line
    .replace(/^\s*#{1,6}(?=\s|$)\s*/, '')
    .replace(/(^|\s+)#+\s*$/, '')
    .trim();
}

// The heading text, or "Untitled section" when it is empty.
export function headingTitle(line: string): string {
  return headingText(line) || 'Untitled section';
}

// What the structure reads of a text: a string, or an editor document (not copied).
type Source = string | Text;

// The entries of a text from its top-level nodes, in document order.
export function sectionsFrom(text: Source, nodes: Iterable<SectionNode>): SectionEntry[] {
  const length = text.length;
  const lineStart =
    typeof text === 'string'
      ? (pos: number) => text.lastIndexOf('\n', pos - 1) + 1
      : (pos: number) => text.lineAt(pos).from;
  const slice =
    typeof text === 'string'
      ? (from: number, to: number) => text.slice(from, to)
      : (from: number, to: number) => text.sliceString(from, to);
  const entries: SectionEntry[] = [];
  // The headings whose sections are open, outermost first (levels strictly rising): a heading's
  // section ends at the first later heading of the same or a higher level.
  const open: SectionEntry[] = [];
  for (const node of nodes) {
    const atx = ATX.exec(node.name);
    if (!atx && node.name !== 'HorizontalRule') continue;
    const from = lineStart(node.from);
    if (atx) {
      const level = Number(atx[1]);
      while (open.length && open[open.length - 1].level >= level) open.pop()!.to = from;
      const entry: SectionEntry = {
        from,
        headingEnd: node.to,
        level,
        kind: 'heading',
        title: headingTitle(slice(from, node.to)),
        to: length,
        parent: open.length ? open[open.length - 1].from : null,
      };
      open.push(entry);
      entries.push(entry);
    } else {
      entries.push({
        from,
        headingEnd: node.to,
        level: 0,
        kind: 'divider',
        title: 'Divider section',
        to: length,
        parent: open.length ? open[open.length - 1].from : null,
      });
    }
  }
  // A divider's section ends at the next divider, at the end of its heading's section, or
  // (outside any heading) at the next heading; walked backwards to know what comes next.
  const byFrom = new Map<number, SectionEntry>();
  for (const e of entries) if (e.kind === 'heading') byFrom.set(e.from, e);
  let nextDivider = length;
  let nextHeading = length;
  for (let i = entries.length - 1; i >= 0; i--) {
    const entry = entries[i];
    if (entry.kind === 'heading') {
      nextHeading = entry.from;
      continue;
    }
    const end = entry.parent !== null ? byFrom.get(entry.parent)!.to : nextHeading;
    entry.to = Math.min(length, nextDivider, end);
    nextDivider = entry.from;
  }
  return entries;
}

// The top-level nodes of a tree.
function* topLevelNodes(tree: Tree): Generator<SectionNode> {
  for (let node = tree.topNode.firstChild; node; node = node.nextSibling) yield node;
}

const structures = new WeakMap<EditorState, {tree: Tree; entries: SectionEntry[]}>();

// The entries of a state from the tree it has, parsed on for at most `budget` ms when that
// tree does not reach the end. Kept per state and tree, so that the gutters, the outline and the
// tools reading one state share the work.
export function sectionEntries(state: EditorState, budget = 200): SectionEntry[] {
  const cached = structures.get(state);
  const complete = (tree: Tree) => tree.length >= state.doc.length;
  if (cached && (complete(cached.tree) || budget <= 0)) return cached.entries;
  const tree =
    (budget > 0 ? ensureSyntaxTree(state, state.doc.length, budget) : null) ?? syntaxTree(state);
  if (cached && cached.tree === tree) return cached.entries;
  const entries = sectionsFrom(state.doc, topLevelNodes(tree));
  structures.set(state, {tree, entries});
  return entries;
}

// Whether the entries of a state read so far cover its whole text.
export function sectionsComplete(state: EditorState): boolean {
  const cached = structures.get(state);
  return !!cached && cached.tree.length >= state.doc.length;
}

// The entries as far as the state's text is parsed now: no parsing is forced (the editor parses
// the rest in the background), for what follows every change.
export function parsedSectionEntries(state: EditorState): SectionEntry[] {
  return sectionEntries(state, 0);
}

// The innermost entry with from ≤ pos < to.
export function entryAt(entries: readonly SectionEntry[], pos: number): SectionEntry | null {
  let found: SectionEntry | null = null;
  for (const e of entries) if (e.from <= pos && pos < e.to) found = e;
  return found;
}

export interface SectionEdit {
  from: number;
  to: number;
  insert: string;
  cursor: number;
}

// Swaps an entry with its directly adjacent sibling (same kind, same parent) above or below.
// The text that comes first gets two newlines when it does not end with one. Null: not possible.
export function moveSection(
  text: string,
  entries: readonly SectionEntry[],
  entry: SectionEntry,
  direction: 'up' | 'down',
): SectionEdit | null {
  const siblings = entries.filter((e) => e.kind === entry.kind && e.parent === entry.parent);
  const at = siblings.findIndex((e) => e.from === entry.from);
  const other = siblings[direction === 'up' ? at - 1 : at + 1];
  if (at < 0 || !other) return null;
  const [first, second] = direction === 'up' ? [other, entry] : [entry, other];
  if (first.to !== second.from) return null;
  let moved = text.slice(second.from, second.to);
  if (!moved.endsWith('\n')) moved += '\n\n';
  const insert = moved + text.slice(first.from, first.to);
  return {
    from: first.from,
    to: second.to,
    insert,
    cursor: direction === 'up' ? first.from : first.from + moved.length,
  };
}

// Promotes (-1) or demotes (+1) a heading with every heading inside its section; null when any
// level would leave 1 to 6 (or the entry is a divider).
export function changeLevel(
  text: string,
  entries: readonly SectionEntry[],
  entry: SectionEntry,
  delta: -1 | 1,
): {changes: {from: number; to: number; insert: string}[]} | null {
  if (entry.kind !== 'heading') return null;
  const inside = entries.filter(
    (e) => e.kind === 'heading' && e.from >= entry.from && e.from < entry.to,
  );
  if (inside.some((e) => e.level + delta < 1 || e.level + delta > 6)) return null;
  const changes = inside.map((e) => {
    const marker = /^(\s*)(#+)/.exec(text.slice(e.from, e.headingEnd))!;
    const from = e.from + marker[1].length;
    return {from, to: from + marker[2].length, insert: '#'.repeat(e.level + delta)};
  });
  return {changes};
}

export type SectionAction = 'up' | 'down' | 'promote' | 'demote';

// Runs a section tool on the view; false when it is not possible or block edits are refused.
export function sectionChange(view: EditorView, entry: SectionEntry, action: SectionAction) {
  const state = view.state;
  if (state.readOnly && !state.facet(readingModeActive)) return false;
  const text = state.doc.toString();
  const entries = sectionEntries(state);
  const current = entries.find((e) => e.from === entry.from && e.kind === entry.kind);
  if (!current) return false;
  const annotations = [blockEdit.of(true), historyBoundary.of('full')];
  if (action === 'up' || action === 'down') {
    const edit = moveSection(text, entries, current, action);
    if (!edit) return false;
    view.dispatch({
      changes: {from: edit.from, to: edit.to, insert: edit.insert},
      selection: EditorSelection.cursor(edit.cursor),
      scrollIntoView: true,
      annotations: [...annotations, Transaction.userEvent.of(USER_EVENTS.moveSection)],
    });
    return true;
  }
  const level = changeLevel(text, entries, current, action === 'promote' ? -1 : 1);
  if (!level) return false;
  view.dispatch({
    changes: level.changes,
    scrollIntoView: true,
    annotations: [...annotations, Transaction.userEvent.of(USER_EVENTS.section)],
  });
  return true;
}
