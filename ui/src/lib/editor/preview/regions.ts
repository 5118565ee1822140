// Where a transaction can have changed what the preview draws. Everything the preview derives
// from the text and tree outside these stretches is the old result moved through the changes, so
// an update rebuilds only inside them and stays equal to a rebuild from scratch.

import type {Text, Transaction} from '@codemirror/state';
import {syntaxTree} from '@codemirror/language';
import type {SyntaxNode, Tree} from '@lezer/common';

// A closed stretch [from, to] of the new document.
export interface Region {
  from: number;
  to: number;
}

// Sorted, with overlapping or touching stretches joined.
export function normalize(regions: Region[]): Region[] {
  const sorted = [...regions].sort((a, b) => a.from - b.from);
  const out: Region[] = [];
  for (const r of sorted) {
    const last = out[out.length - 1];
    if (last && r.from <= last.to) last.to = Math.max(last.to, r.to);
    else out.push({from: r.from, to: r.to});
  }
  return out;
}

// Widened to whole lines (a line's decorations depend on all of it), then normalized.
export function wholeLines(doc: Text, regions: Region[]): Region[] {
  return normalize(
    regions.map((r) => {
      const from = Math.max(0, Math.min(r.from, doc.length));
      const to = Math.max(from, Math.min(r.to, doc.length));
      return {from: doc.lineAt(from).from, to: doc.lineAt(to).to};
    }),
  );
}

// Whether [from, to] meets one of the normalized regions (closed on both sides).
export function meets(regions: Region[], from: number, to: number): boolean {
  let lo = 0;
  let hi = regions.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (regions[mid].to < from) lo = mid + 1;
    else if (regions[mid].from > to) hi = mid - 1;
    else return true;
  }
  return false;
}

// The syntax-tree change of a transaction: the old document's [from, toA] became the new
// document's [from, toB]; outside it the top-level blocks (and so everything inside them) are
// the same, moved by the changes. Null when the tree did not change.
export interface TreeChange {
  from: number;
  toA: number;
  toB: number;
}

function top(tree: Tree): SyntaxNode {
  return tree.topNode;
}

// The start of the top-level block holding the line before `pos`, or that line's start: a block
// may end where the next line would have continued it.
function blockStartBefore(tree: Tree, doc: Text, pos: number): number {
  const lineStart = doc.lineAt(Math.min(pos, doc.length)).from;
  if (lineStart === 0) return 0;
  const before = top(tree).childBefore(lineStart);
  return before ? Math.min(before.from, lineStart) : lineStart;
}

const sameBlock = (a: SyntaxNode, b: SyntaxNode) =>
  a.from === b.from && a.to === b.to && a.name === b.name;

// Two parses of the same text (one finished in the background, say): from the first to the last
// top-level block that differs.
function sameTextChange(oldTree: Tree, newTree: Tree): TreeChange | null {
  let a = top(oldTree).firstChild;
  let b = top(newTree).firstChild;
  while (a && b && sameBlock(a, b)) {
    a = a.nextSibling;
    b = b.nextSibling;
  }
  if (!a && !b) return null;
  const from = Math.min(a?.from ?? Infinity, b?.from ?? Infinity);
  let c = top(oldTree).lastChild;
  let d = top(newTree).lastChild;
  while (c && d && c.from > from && d.from > from && sameBlock(c, d)) {
    c = c.prevSibling;
    d = d.prevSibling;
  }
  const to = Math.max(c?.to ?? from, d?.to ?? from);
  return {from, toA: to, toB: to};
}

// The preview's scan and the fold gutter both ask this of each transaction.
const treeChanges = new WeakMap<Transaction, TreeChange | null>();

export function treeChange(tr: Transaction): TreeChange | null {
  let change = treeChanges.get(tr);
  if (change === undefined) treeChanges.set(tr, (change = findTreeChange(tr)));
  return change;
}

function findTreeChange(tr: Transaction): TreeChange | null {
  const oldTree = syntaxTree(tr.startState);
  const newTree = syntaxTree(tr.state);
  if (!tr.docChanged && oldTree === newTree) return null;
  const oldDoc = tr.startState.doc;
  const newDoc = tr.state.doc;
  const changes = tr.changes;
  let fromA = oldDoc.length;
  let fromB = newDoc.length;
  let toB = -1;
  changes.iterChangedRanges((fA, _tA, fB, tB) => {
    fromA = Math.min(fromA, fA);
    fromB = Math.min(fromB, fB);
    toB = Math.max(toB, tB);
  });
  // Where each tree stops (a parse may be unfinished), in new positions.
  const oldEnd =
    oldTree.length >= oldDoc.length ? newDoc.length : changes.mapPos(oldTree.length, -1);
  const newEnd = Math.min(newTree.length, newDoc.length);
  const whole = {from: 0, toA: oldDoc.length, toB: newDoc.length};
  if (oldEnd !== newEnd) {
    const stop = Math.min(oldEnd, newEnd);
    fromB = Math.min(fromB, stop);
    fromA = Math.min(fromA, changes.invertedDesc.mapPos(stop, -1));
    toB = newDoc.length;
  } else if (!tr.docChanged) return sameTextChange(oldTree, newTree);
  const from = Math.min(
    blockStartBefore(newTree, newDoc, fromB),
    changes.mapPos(blockStartBefore(oldTree, oldDoc, fromA), -1),
  );
  if (toB >= newDoc.length || oldEnd !== newEnd) return {...whole, from};
  // The first top-level block after the change that both trees hold, at the same place, of the
  // same kind and length: the parse from there on is the same.
  const inverse = changes.invertedDesc;
  const oldTop = top(oldTree);
  for (let n = top(newTree).childAfter(toB); n; n = n.nextSibling) {
    if (n.from <= toB || n.to >= newEnd) continue;
    const at = inverse.mapPos(n.from, 1);
    const o = oldTop.enter(at, 1);
    if (o && o.from === at && o.name === n.name && changes.mapPos(o.to, 1) === n.to)
      return {from, toA: at, toB: n.from};
  }
  return {...whole, from};
}

// Positions of the old document moved into the new one, quickly for the many that lie before or
// after every change.
export function mover(tr: Transaction): (pos: number, assoc?: -1 | 1) => number {
  if (!tr.docChanged) return (pos) => pos;
  let first = -1;
  let last = -1;
  tr.changes.iterChangedRanges((fA, tA) => {
    if (first < 0) first = fA;
    last = tA;
  });
  const delta = tr.state.doc.length - tr.startState.doc.length;
  return (pos, assoc = 1) =>
    pos < first ? pos : pos > last ? pos + delta : tr.changes.mapPos(pos, assoc);
}
