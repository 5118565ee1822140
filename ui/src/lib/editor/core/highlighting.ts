// Syntax highlighting that follows an edit instead of redoing the whole view. The stock
// highlighter rebuilds the marks of every visible line on each change of the tree, and the view
// then compares the whole new set with the old one: in a long note that is about two of the ten
// milliseconds a typed key costs, every key. Here the marks are mapped through the change and
// only what the change touched is highlighted again: the top-level blocks of the new tree that
// the parse did not take over from the old one (the parser reuses unchanged blocks as the same
// objects, so a block that is the same object at the same place is highlighted as before), the
// text between blocks that an edit touched, and what newly came into view. The result is the
// set the stock highlighter would build, up to where a span is split in two at a boundary.
//
// The highlighters are still registered with the stock facets (highlightingFor and the packages
// that read it see them); only the stock view plugin is left out. Use these in place of
// syntaxHighlighting in one editor: both in one configuration would mark the text twice.
import {
  HighlightStyle,
  syntaxHighlighting,
  syntaxTree,
  syntaxTreeAvailable,
} from '@codemirror/language';
import {Facet, Prec, type EditorState, type Extension, type Range} from '@codemirror/state';
import {
  Decoration,
  EditorView,
  ViewPlugin,
  type DecorationSet,
  type ViewUpdate,
} from '@codemirror/view';
import {Tree, type SyntaxNode} from '@lezer/common';
import {highlightTree, type Highlighter} from '@lezer/highlight';
import {normalize, type Region} from '../preview/regions';

const mainHighlighters = Facet.define<Highlighter>();
const fallbackHighlighters = Facet.define<Highlighter, readonly Highlighter[] | null>({
  combine: (values) => (values.length ? [values[0]] : null),
});

function highlightersOf(state: EditorState): readonly Highlighter[] | null {
  const main = state.facet(mainHighlighters);
  return main.length ? main : state.facet(fallbackHighlighters);
}

// The stock view plugin: the one extension every syntaxHighlighting() result shares.
const stockPlugin = (syntaxHighlighting(HighlightStyle.define([])) as Extension[])[0];

const markCache: Record<string, Decoration> = Object.create(null);
const markOf = (style: string) => (markCache[style] ??= Decoration.mark({class: style}));

// Puts the marks `highlighters` give the tree in [from, to) into `out`. Walking the tree from its
// top passes every top-level block before `from` one by one (thousands in a long note, about as
// long as the highlighting itself), so each block in the range is walked on its own: the same
// marks, as long as the top node itself has no style (the highlighters are narrowed to the
// language's scope here, as the walk does at the top).
function highlightRange(
  tree: Tree,
  highlighters: readonly Highlighter[],
  from: number,
  to: number,
  out: Range<Decoration>[],
) {
  if (from >= to) return;
  const put = (offset: number) => (a: number, b: number, style: string) =>
    out.push(markOf(style).range(a + offset, b + offset));
  const scoped = highlighters.filter((h) => !h.scope || h.scope(tree.type));
  if (topStyled(tree, highlighters, scoped)) {
    highlightTree(tree, highlighters, put(0), from, to);
    return;
  }
  for (let node = tree.topNode.childAfter(from); node && node.from < to; node = node.nextSibling) {
    const a = Math.max(from, node.from);
    const b = Math.min(to, node.to);
    if (a >= b) continue;
    if (node.tree) highlightTree(node.tree, scoped, put(node.from), a - node.from, b - node.from);
    else highlightTree(tree, highlighters, put(0), a, b);
  }
}

// Whether the highlighters give the top node of `tree` a class (which its text between blocks
// and every block would take): a one-character tree of that type alone tells.
const topStyles = new WeakMap<object, WeakMap<readonly Highlighter[], boolean>>();
function topStyled(
  tree: Tree,
  highlighters: readonly Highlighter[],
  scoped: readonly Highlighter[],
): boolean {
  let byType = topStyles.get(tree.type);
  if (!byType) topStyles.set(tree.type, (byType = new WeakMap()));
  let styled = byType.get(highlighters);
  if (styled === undefined) {
    styled = false;
    highlightTree(new Tree(tree.type, [], [], 1), scoped, () => (styled = true));
    byType.set(highlighters, styled);
  }
  return styled;
}

// The parts of `spans` (sorted, apart) that `others` (sorted, apart) does not cover.
function subtract(spans: readonly Region[], others: readonly Region[]): Region[] {
  const out: Region[] = [];
  let j = 0;
  for (const span of spans) {
    let from = span.from;
    while (j < others.length && others[j].to <= from) j++;
    let k = j;
    while (from < span.to && k < others.length && others[k].from < span.to) {
      if (others[k].from > from) out.push({from, to: others[k].from});
      from = Math.max(from, others[k].to);
      k++;
    }
    if (from < span.to) out.push({from, to: span.to});
  }
  return out;
}

// The top-level block of `tree` that starts at `pos`, if one does.
function blockAt(tree: Tree, pos: number): SyntaxNode | null {
  const node = tree.topNode.childAfter(pos);
  return node && node.from === pos ? node : null;
}

class IncrementalHighlighter {
  decorations: DecorationSet;
  private tree: Tree;
  private highlighters: readonly Highlighter[] | null;
  // The ranges the marks were made for (the visible ranges then), and the end of the last full
  // highlighting (while the parse has not reached the end of the view, marks are only mapped).
  private covered: readonly Region[];
  private decoratedTo: number;
  // Set once marks were only mapped: the tree they were made from is then older than the last
  // change, so the next highlighting starts over.
  private stale = false;
  // Whether the parse had completed the tree the marks were made from. A parse stopped at its
  // time budget (on a busy machine) ends in a tree that can span the whole text and still be cut
  // short inside: blocks missing or ended early, which the next parse replaces or redoes. The
  // comparison of blocks by identity holds only between complete trees, so from or to a cut tree
  // the marks are made again in full, as the stock highlighter makes them on every change.
  private complete: boolean;

  constructor(view: EditorView) {
    this.tree = syntaxTree(view.state);
    this.complete = syntaxTreeAvailable(view.state);
    this.highlighters = highlightersOf(view.state);
    this.decorations = this.build(view);
    this.covered = view.visibleRanges.map(({from, to}) => ({from, to}));
    this.decoratedTo = view.viewport.to;
  }

  update(update: ViewUpdate) {
    const tree = syntaxTree(update.state);
    const highlighters = highlightersOf(update.state);
    const {viewport} = update.view;
    const styleChange = highlighters !== this.highlighters;
    const decoratedTo = update.changes.mapPos(this.decoratedTo, 1);
    // As the stock highlighter does: while the parse is behind the view, the old marks stay.
    if (
      tree.length < viewport.to &&
      !styleChange &&
      tree.type === this.tree.type &&
      decoratedTo >= viewport.to
    ) {
      this.decorations = this.decorations.map(update.changes);
      this.covered = this.covered.map((s) => ({
        from: update.changes.mapPos(s.from, 1),
        to: update.changes.mapPos(s.to, -1),
      }));
      this.decoratedTo = decoratedTo;
      this.stale = true;
      return;
    }
    if (tree === this.tree && !update.viewportChanged && !styleChange && !update.docChanged) return;
    const visible = update.view.visibleRanges.map(({from, to}) => ({from, to}));
    const complete = syntaxTreeAvailable(update.state);
    if (
      this.stale ||
      !this.complete ||
      !complete ||
      styleChange ||
      tree.type !== this.tree.type ||
      !highlighters
    ) {
      this.tree = tree;
      this.highlighters = highlighters;
      this.decorations = this.build(update.view);
      this.stale = false;
    } else {
      this.decorations = this.patch(update, tree, highlighters, visible);
      this.tree = tree;
    }
    this.complete = complete;
    this.covered = visible;
    this.decoratedTo = viewport.to;
  }

  private build(view: EditorView): DecorationSet {
    if (!this.highlighters || !this.tree.length) return Decoration.none;
    const marks: Range<Decoration>[] = [];
    for (const {from, to} of view.visibleRanges)
      highlightRange(this.tree, this.highlighters, from, to, marks);
    return Decoration.set(marks, true);
  }

  private patch(
    update: ViewUpdate,
    tree: Tree,
    highlighters: readonly Highlighter[],
    visible: Region[],
  ): DecorationSet {
    const {changes} = update;
    const old = this.tree;
    // Where the text changed, in the new document.
    const edits: Region[] = [];
    changes.iterChangedRanges((_fa, _ta, fromB, toB) => edits.push({from: fromB, to: toB}));
    const touched = (from: number, to: number) => edits.some((e) => e.from <= to && e.to >= from);
    const dirty: Region[] = [];
    const mappedCovered = this.covered.map((s) => ({
      from: changes.mapPos(s.from, 1),
      to: changes.mapPos(s.to, -1),
    }));
    // What came into view.
    for (const span of subtract(visible, mappedCovered)) dirty.push(span);
    // Within the view: blocks the parse made anew, and edited text between blocks.
    // A block counts as unchanged only as the same object: the preview's tree change
    // (preview/regions.ts) compares blocks by kind and extent, which a block can keep while its
    // inner parse, and so its highlighting, changes (a code block whose language has loaded).
    const inverted = update.docChanged ? changes.invertedDesc : null;
    for (const range of visible) {
      let pos = range.from;
      let node: SyntaxNode | null = tree.topNode.childAfter(range.from);
      for (; node && node.from < range.to; node = node.nextSibling) {
        if (node.from > pos && touched(pos, node.from)) dirty.push({from: pos, to: node.from});
        pos = node.to;
        if (node.tree && !touched(node.from, node.to)) {
          const oldFrom = inverted ? inverted.mapPos(node.from, 1) : node.from;
          const before = blockAt(old, oldFrom);
          if (
            before &&
            before.tree === node.tree &&
            before.to - before.from === node.to - node.from
          )
            continue;
        }
        dirty.push({from: node.from, to: node.to});
      }
      if (pos < range.to && touched(pos, range.to)) dirty.push({from: pos, to: range.to});
    }
    let set = this.decorations.map(changes);
    // Marks that left the view go; so do the marks of each dirty span, which is then marked
    // again (widened to any old mark it cuts, so no mark is left in part).
    const gone = subtract(mappedCovered, visible);
    for (const span of normalize([...dirty, ...gone])) {
      let {from, to} = span;
      set.between(from, to, (a, b) => {
        if (b > from && a < to) {
          from = Math.min(from, a);
          to = Math.max(to, b);
        }
      });
      const add: Range<Decoration>[] = [];
      for (const part of visible) {
        const a = Math.max(from, part.from);
        const b = Math.min(to, part.to);
        if (a < b) highlightRange(tree, highlighters, a, b, add);
      }
      set = set.update({
        filterFrom: from,
        filterTo: to,
        filter: (a, b) => b <= from || a >= to,
        add,
        sort: true,
      });
    }
    return set;
  }
}

export const noteHighlightPlugin = ViewPlugin.fromClass(IncrementalHighlighter, {
  decorations: (v) => v.decorations,
});
// At the stock plugin's precedence, so marks nest as they did.
const plugin = Prec.high(noteHighlightPlugin);

// The highlighting of `highlighter`, as syntaxHighlighting(highlighter, options) but following
// each edit (see above).
export function noteHighlighting(
  highlighter: Highlighter,
  options?: {fallback: boolean},
): Extension {
  const stock = (syntaxHighlighting(highlighter, options) as Extension[]).filter(
    (part) => part !== stockPlugin,
  );
  // A style defined for dark or light themes only (HighlightStyle.define's themeType), which the
  // stock facet also honours.
  const themeType = (highlighter as {themeType?: 'dark' | 'light'}).themeType;
  const own = options?.fallback
    ? fallbackHighlighters.of(highlighter)
    : themeType
      ? mainHighlighters.computeN([EditorView.darkTheme], (state) =>
          state.facet(EditorView.darkTheme) === (themeType === 'dark') ? [highlighter] : [],
        )
      : mainHighlighters.of(highlighter);
  return [stock, own, plugin];
}

// For tests: whether the stock plugin is part of what `syntaxHighlighting` returns as assumed.
export const stockHighlightPlugin: Extension = stockPlugin;
