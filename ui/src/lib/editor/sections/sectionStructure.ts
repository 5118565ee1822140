// The sections of a note: each top-level ATX heading and each divider ("---" line) starts one.
// A heading's section runs to the next heading of the same or a higher level; a divider's to the
// next divider, the end of its heading's section, or (outside any heading) the next heading.
// The section tools move sections among their siblings and promote or demote headings.
import {ensureSyntaxTree, syntaxTree} from '@codemirror/language';
import {EditorSelection, type EditorState, Transaction} from '@codemirror/state';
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

// The entries of a text from its top-level nodes, in document order.
export function sectionsFrom(text: string, nodes: readonly SectionNode[]): SectionEntry[] {
  const entries: SectionEntry[] = [];
  const lineStart = (pos: number) => text.lastIndexOf('\n', pos - 1) + 1;
  const open: SectionEntry[] = []; // the headings whose sections are open, outermost first
  for (const node of nodes) {
    const atx = ATX.exec(node.name);
    if (!atx && node.name !== 'HorizontalRule') continue;
    const from = lineStart(node.from);
    if (atx) {
      const level = Number(atx[1]);
      while (open.length && open[open.length - 1].level >= level) open.pop();
      const entry: SectionEntry = {
        from,
        headingEnd: node.to,
        level,
        kind: 'heading',
        title: headingTitle(text.slice(from, node.to)),
        to: text.length,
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
        to: text.length,
        parent: open.length ? open[open.length - 1].from : null,
      });
    }
  }
  const byFrom = new Map(entries.map((e) => [e.from, e]));
  entries.forEach((entry, i) => {
    const later = entries.slice(i + 1);
    if (entry.kind === 'heading') {
      const next = later.find((e) => e.kind === 'heading' && e.level <= entry.level);
      entry.to = next ? next.from : text.length;
    }
  });
  entries.forEach((entry, i) => {
    if (entry.kind !== 'divider') return;
    const later = entries.slice(i + 1);
    const ends: number[] = [text.length];
    const divider = later.find((e) => e.kind === 'divider');
    if (divider) ends.push(divider.from);
    if (entry.parent !== null) ends.push(byFrom.get(entry.parent)!.to);
    else {
      const heading = later.find((e) => e.kind === 'heading');
      if (heading) ends.push(heading.from);
    }
    entry.to = Math.min(...ends);
  });
  return entries;
}

// The entries of an editor state (the whole document is parsed for it).
export function sectionEntries(state: EditorState): SectionEntry[] {
  const tree = ensureSyntaxTree(state, state.doc.length, 200) ?? syntaxTree(state);
  const nodes: SectionNode[] = [];
  const cursor = tree.topNode.firstChild;
  for (let node = cursor; node; node = node.nextSibling)
    nodes.push({name: node.name, from: node.from, to: node.to});
  return sectionsFrom(state.doc.toString(), nodes);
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
