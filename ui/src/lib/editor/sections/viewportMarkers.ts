// Gutter markers computed for the visible part of the note only, again only when the text, its
// parse, the read-only state or the viewport changed: the gutters read their markers on every
// update, and a marker set over the whole of a long note would cost its length per key.
import {syntaxTree} from '@codemirror/language';
import {RangeSet, type EditorState, type Text} from '@codemirror/state';
import type {EditorView, GutterMarker} from '@codemirror/view';
import type {SyntaxNode, Tree} from '@lezer/common';

interface Memo {
  doc: Text;
  tree: Tree;
  readOnly: boolean;
  from: number;
  to: number;
  markers: RangeSet<GutterMarker>;
}

export function viewportMarkers(
  compute: (state: EditorState, from: number, to: number) => RangeSet<GutterMarker>,
): (view: EditorView) => RangeSet<GutterMarker> {
  const memos = new WeakMap<EditorView, Memo>();
  return (view) => {
    const state = view.state;
    const {from, to} = view.viewport;
    const tree = syntaxTree(state);
    const memo = memos.get(view);
    if (
      memo &&
      memo.doc === state.doc &&
      memo.tree === tree &&
      memo.readOnly === state.readOnly &&
      memo.from === from &&
      memo.to === to
    )
      return memo.markers;
    const markers = compute(state, from, to);
    memos.set(view, {doc: state.doc, tree, readOnly: state.readOnly, from, to, markers});
    return markers;
  };
}

// The top-level nodes of a tree that overlap from..to, in document order.
export function* topLevelNodesIn(tree: Tree, from: number, to: number): Generator<SyntaxNode> {
  for (let node = tree.topNode.childAfter(from); node && node.from <= to; node = node.nextSibling)
    yield node;
}
