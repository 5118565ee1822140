// The fold gutter: the markers and clicks of the stock one, but its markers are kept from one
// update to the next. The stock gutter asks every visible line whether it folds on each edit;
// typing in a long note asks that of a hundred lines per key. Here only the lines whose answer
// can differ are asked again: those in the syntax-tree change of the edit (and the block before
// it, a heading whose section the edit may have emptied), and lines whose block the view drew
// differently; a reconfiguration, a fold, an unfold or a tree-only update asks all of them.
import {
  codeFolding,
  foldable,
  foldedRanges,
  foldEffect,
  language,
  syntaxTree,
  unfoldEffect,
} from '@codemirror/language';
import {RangeSet, type EditorState, type Extension, type Range} from '@codemirror/state';
import type {SyntaxNode} from '@lezer/common';
import {
  BlockInfo,
  EditorView,
  gutter,
  GutterMarker,
  ViewPlugin,
  type ViewUpdate,
} from '@codemirror/view';
import {treeChange} from '../preview/regions';

class FoldMarker extends GutterMarker {
  constructor(readonly open: boolean) {
    super();
  }
  eq(other: GutterMarker): boolean {
    return other instanceof FoldMarker && other.open === this.open;
  }
  toDOM(view: EditorView): Node {
    const span = document.createElement('span');
    span.textContent = this.open ? '⌄' : '›';
    span.title = view.state.phrase(this.open ? 'Fold line' : 'Unfold line');
    return span;
  }
}

const canFold = new FoldMarker(true);
const canUnfold = new FoldMarker(false);

function findFold(state: EditorState, from: number, to: number) {
  let found: {from: number; to: number} | null = null;
  foldedRanges(state).between(from, to, (a, b) => {
    if (!found || found.from > a) found = {from: a, to: b};
  });
  return found as {from: number; to: number} | null;
}

const HEADING = /^(?:ATX|Setext)Heading(\d)$/;

// Whether the Markdown language's heading fold service (part of the language) folds at the line
// [start, end]: a heading that ends on it, or holds it, is followed by a block other than a
// heading of its level or above that reaches past the line. That service answers with the whole
// section, found by walking every block up to the next such heading: under the title of a long
// note that is thousands of blocks, asked again on every key. A yes here is a yes of the service;
// anything else is left to `foldable`, which then walks no further than the next block.
function headingFolds(state: EditorState, start: number, end: number): boolean {
  for (let node: SyntaxNode | null = syntaxTree(state).resolveInner(end, -1); node;) {
    if (node.from < start) break;
    const level = HEADING.exec(node.name);
    const next = level ? node.nextSibling : null;
    if (next && next.to > end) {
      const nextLevel = HEADING.exec(next.name);
      if (!nextLevel || Number(nextLevel[1]) > Number(level![1])) return true;
    }
    node = node.parent;
  }
  return false;
}

// The marker of one drawn line (a block may hold several lines when a widget replaces breaks).
export function markerFor(state: EditorState, from: number, to: number): FoldMarker | null {
  if (findFold(state, from, to)) return canUnfold;
  return headingFolds(state, from, to) || foldable(state, from, to) ? canFold : null;
}

interface Entry {
  from: number;
  to: number;
  marker: FoldMarker | null;
}

// The markers of all drawn lines, asked afresh (what the stock gutter does on every update).
export function freshMarkers(view: EditorView): Entry[] {
  return view.viewportLineBlocks.map((b: BlockInfo) => ({
    from: b.from,
    to: b.to,
    marker: markerFor(view.state, b.from, b.to),
  }));
}

// The stretch of the new document where answers may differ, or null when none may; 'all' when
// the update cannot be followed block by block.
function changedStretch(update: ViewUpdate): {from: number; to: number} | null | 'all' {
  const {startState, state} = update;
  if (
    update.transactions.some((tr) => tr.reconfigured) ||
    startState.facet(language) !== state.facet(language) ||
    foldedRanges(startState) !== foldedRanges(state)
  )
    return 'all';
  if (!update.docChanged) {
    // A parse that went on (or a code block's language that came in) without a text change:
    // asked again everywhere, as it happens a few times per opening.
    return syntaxTree(startState) === syntaxTree(state) ? null : 'all';
  }
  if (update.transactions.length !== 1) return 'all';
  const change = treeChange(update.transactions[0]);
  if (!change) return null;
  // A heading folds when its next block is not a heading of its level or above: the block before
  // the change may have lost or gained that next block.
  const before = syntaxTree(state).topNode.childBefore(change.from);
  return {from: before ? Math.min(before.from, change.from) : change.from, to: change.toB};
}

class FoldMarkers {
  entries: Entry[];
  blocks: readonly BlockInfo[];
  markers: RangeSet<GutterMarker>;

  constructor(view: EditorView) {
    this.blocks = view.viewportLineBlocks;
    this.entries = freshMarkers(view);
    this.markers = toSet(this.entries);
  }

  update(update: ViewUpdate) {
    const view = update.view;
    const stretch = changedStretch(update);
    if (!stretch && view.viewportLineBlocks === this.blocks) return;
    this.blocks = view.viewportLineBlocks;
    if (stretch === 'all') {
      this.entries = freshMarkers(view);
      this.markers = toSet(this.entries);
      return;
    }
    // The old entries moved into the new document; an entry is kept for a drawn block of the
    // same extent outside the stretch.
    const changes = update.changes;
    const old = this.entries;
    const next: Entry[] = [];
    let i = 0;
    let same = old.length === view.viewportLineBlocks.length;
    for (const b of view.viewportLineBlocks) {
      let kept: Entry | null = null;
      if (!stretch || b.to < stretch.from || b.from > stretch.to) {
        for (; i < old.length; i++) {
          const from = changes.mapPos(old[i].from, 1);
          if (from < b.from) continue;
          if (from === b.from && changes.mapPos(old[i].to, -1) === b.to) kept = old[i];
          break;
        }
      }
      if (kept) {
        next.push(kept.from === b.from ? kept : {from: b.from, to: b.to, marker: kept.marker});
      } else {
        same = false;
        next.push({from: b.from, to: b.to, marker: markerFor(update.state, b.from, b.to)});
      }
    }
    this.entries = next;
    if (!same) this.markers = toSet(next);
    else if (update.docChanged) this.markers = this.markers.map(changes);
  }
}

function toSet(entries: Entry[]): RangeSet<GutterMarker> {
  const ranges: Range<GutterMarker>[] = [];
  for (const e of entries) if (e.marker) ranges.push(e.marker.range(e.from));
  return RangeSet.of(ranges);
}

// In place of the stock `foldGutter()`: the same markers, spacer, clicks and folding state.
const markers = ViewPlugin.fromClass(FoldMarkers);

export function foldGutter(): Extension {
  return [
    markers,
    gutter({
      class: 'cm-foldGutter',
      markers: (view) => view.plugin(markers)?.markers ?? RangeSet.empty,
      initialSpacer: () => canUnfold,
      domEventHandlers: {
        click(view, line) {
          const folded = findFold(view.state, line.from, line.to);
          if (folded) {
            view.dispatch({effects: unfoldEffect.of(folded)});
            return true;
          }
          const range = foldable(view.state, line.from, line.to);
          if (range) {
            view.dispatch({effects: foldEffect.of(range)});
            return true;
          }
          return false;
        },
      },
    }),
    codeFolding(),
  ];
}

// The plugin's markers of a view, for the tests that hold them against `freshMarkers`.
export function foldMarkersOf(view: EditorView): RangeSet<GutterMarker> | null {
  return view.plugin(markers)?.markers ?? null;
}
