// @vitest-environment jsdom
import {
  codeFolding,
  ensureSyntaxTree,
  foldEffect,
  forceParsing,
  HighlightStyle,
  syntaxTree,
  unfoldEffect,
} from '@codemirror/language';
import {EditorState, type Extension} from '@codemirror/state';
import {EditorView, ViewPlugin, type DecorationSet} from '@codemirror/view';
import {highlightTree, tags as t, type Highlighter} from '@lezer/highlight';
import {describe, expect, it, vi} from 'vitest';
import {stubLayout} from './editorDom';
import {noteMarkdown} from '../src/lib/editor/core/dialect';
import {
  noteHighlightPlugin,
  noteHighlighting,
  stockHighlightPlugin,
} from '../src/lib/editor/core/highlighting';

stubLayout();

// Two styles, as the note editor has (the code theme and the Markdown marks), each giving most
// node types a class of its own, so a stale or missing mark shows.
const styleA = HighlightStyle.define([
  {tag: t.heading, class: 'h'},
  {tag: t.heading1, class: 'h1'},
  {tag: t.emphasis, class: 'em'},
  {tag: t.strong, class: 'strong'},
  {tag: t.monospace, class: 'mono'},
  {tag: t.link, class: 'link'},
  {tag: t.url, class: 'url'},
  {tag: t.quote, class: 'quote'},
  {tag: t.strikethrough, class: 'strike'},
  {tag: t.processingInstruction, class: 'pi'},
  {tag: t.contentSeparator, class: 'hr'},
]);
const styleB = HighlightStyle.define([
  {tag: t.list, class: 'list'},
  {tag: t.atom, class: 'atom'},
  {tag: t.meta, class: 'meta'},
  {tag: t.keyword, class: 'kw'},
  {tag: t.string, class: 'str'},
  {tag: t.comment, class: 'comment'},
]);
const highlighters: Highlighter[] = [styleA, styleB];

type Mark = [number, number, string];

// Marks in order, with neighbours of one class joined (a span split at a block boundary or a
// view edge shows the same).
function joined(marks: Mark[]): Mark[] {
  marks.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const out: Mark[] = [];
  for (const m of marks) {
    const last = out[out.length - 1];
    if (last && last[1] === m[0] && last[2] === m[2]) last[1] = m[1];
    else out.push([...m]);
  }
  return out;
}

// What the stock highlighter builds: the whole tree highlighted over the visible ranges.
function expected(view: EditorView): Mark[] {
  const out: Mark[] = [];
  for (const {from, to} of view.visibleRanges)
    highlightTree(syntaxTree(view.state), highlighters, (a, b, c) => out.push([a, b, c]), from, to);
  return joined(out);
}

function marksOf(view: EditorView, set: DecorationSet): Mark[] {
  const out: Mark[] = [];
  set.between(0, view.state.doc.length, (a, b, deco) => {
    for (const r of view.visibleRanges) {
      const from = Math.max(a, r.from);
      const to = Math.min(b, r.to);
      if (from < to) out.push([from, to, deco.spec.class as string]);
    }
  });
  return joined(out);
}

function actual(view: EditorView): Mark[] {
  const set = view.plugin(noteHighlightPlugin)!.decorations;
  // No mark is kept where nothing is visible.
  set.between(0, view.state.doc.length, (a, b) => {
    expect(view.visibleRanges.some((r) => r.from < b && r.to > a)).toBe(true);
  });
  return marksOf(view, set);
}

// The stock highlighter, run beside ours in a test editor: while the parse is behind the view it
// keeps its earlier marks (mapped through the edits) rather than the few of a tree cut short.
const stockView = (
  stockHighlightPlugin as unknown as {inner: ViewPlugin<{decorations: DecorationSet}>}
).inner;
function stock(view: EditorView): Mark[] {
  return marksOf(view, view.plugin(stockView)!.decorations);
}

// Whether the parse has reached the end of the view.
const parsedToView = (view: EditorView) => syntaxTree(view.state).length >= view.viewport.to;

// Runs `f` as on a machine too busy for the parse: after `after` readings the clock jumps at every
// reading, so the parse of a transaction stops at its next look at its time budget and the tree
// is cut short (at once, or part of the way through the text).
function slowly(f: () => void, after = 0) {
  let now = Date.now();
  let reads = 0;
  const clock = vi.spyOn(Date, 'now').mockImplementation(() => (now += ++reads > after ? 50 : 0));
  try {
    f();
  } finally {
    clock.mockRestore();
  }
}

function editor(doc: string, extra: Extension = []): EditorView {
  const parent = document.createElement('div');
  document.body.append(parent);
  return new EditorView({
    parent,
    state: EditorState.create({
      doc,
      extensions: [
        noteMarkdown,
        codeFolding(),
        noteHighlighting(styleA),
        noteHighlighting(styleB),
        extra,
      ],
    }),
  });
}

const NOTE = [
  '---',
  'title: A note',
  '---',
  '# Heading one',
  '',
  'Some *emphasis* and **strong** text with `code` and a [link](https://example.com).',
  '',
  '- an item',
  '- [ ] a task with ~~strike~~',
  '',
  '> a quote',
  '',
  'A paragraph',
  'that goes on.',
  '',
  '```js',
  'const x = "s"; // comment',
  '```',
  '',
  'The end.',
].join('\n');

describe('highlighting that follows an edit', () => {
  it('registers with the stock facets without the stock plugin', () => {
    const view = editor(NOTE);
    expect(view.state.facet(EditorView.decorations).length).toBeGreaterThan(0);
    const state = EditorState.create({extensions: noteHighlighting(styleA)});
    // The stock plugin would mark the text a second time.
    expect(state.facet(EditorView.decorations).length).toBe(1);
    expect(stockHighlightPlugin).toBeDefined();
    view.destroy();
  });

  it.each<[string, (doc: string) => {from: number; to?: number; insert?: string}]>([
    ['a letter typed at the end', (d) => ({from: d.length, insert: 'x'})],
    ['a fence opened above everything', (d) => ({from: d.indexOf('Some'), insert: '```\n'})],
    ['the code fence closed early', (d) => ({from: d.indexOf('const'), insert: '```\n'})],
    ['a heading made of a line', (d) => ({from: d.indexOf('The end'), insert: '## '})],
    [
      'a setext underline under a paragraph',
      (d) => ({from: d.indexOf('\n\n```'), insert: '\n---'}),
    ],
    ['emphasis opened before a mark', (d) => ({from: d.indexOf('and **'), insert: '*'})],
    ['two paragraphs joined', (d) => ({from: d.indexOf('\n\n> a'), to: d.indexOf('> a')})],
    ['the front matter broken', (d) => ({from: 0, to: 3})],
    ['a list item removed', (d) => ({from: d.indexOf('- an item'), to: d.indexOf('- [ ]')})],
    [
      'a block pasted in the middle',
      (d) => ({from: d.indexOf('> a'), insert: '# New\n\n*x* `y`\n\n'}),
    ],
    ['everything replaced', (d) => ({from: 0, to: d.length, insert: '**all new**'})],
  ])('marks the text as a full rebuild would after %s', (_, change) => {
    const view = editor(NOTE);
    expect(actual(view)).toEqual(expected(view));
    view.dispatch({changes: change(view.state.doc.toString())});
    expect(actual(view)).toEqual(expected(view));
    view.destroy();
  });

  // A random run of edits, folds and unfolds; `busy`, when given, picks the steps that find the
  // machine too busy for the parse and those after which the parse in the background completes
  // the tree (a transaction that changes the tree and nothing else).
  function randomRun(seed: number, busy?: (step: number) => 'slow' | 'catch up' | null, after = 0) {
    const pieces = [
      'x',
      ' ',
      '\n',
      '\n\n',
      '# ',
      '**',
      '*',
      '`',
      '```\n',
      '- ',
      '- [ ] ',
      '> ',
      '---\n',
      '~~',
      '[a](b)',
      'https://e.com ',
      '    ',
      '<b>',
      '|a|b|\n|-|-|\n',
    ];
    let s = seed;
    const rand = (n: number) => ((s = (s * 1103515245 + 12345) % 2147483648), s % n);
    const view = editor(NOTE, stockView);
    let behind = 0;
    for (let step = 0; step < 200; step++) {
      const len = view.state.doc.length;
      const roll = rand(10);
      const load = busy?.(step) ?? null;
      const act = () => {
        if (roll < 6) {
          const at = rand(len + 1);
          view.dispatch({changes: {from: at, insert: pieces[rand(pieces.length)]}});
        } else if (roll < 8 && len > 0) {
          const from = rand(len);
          view.dispatch({changes: {from, to: Math.min(len, from + 1 + rand(12))}});
        } else if (roll < 9 && len > 10) {
          const from = rand(len - 5);
          view.dispatch({
            effects: foldEffect.of({from, to: from + 1 + rand(Math.min(40, len - from - 1))}),
          });
        } else {
          view.dispatch({effects: unfoldEffect.of({from: 0, to: len})});
        }
      };
      if (load === 'slow') slowly(act, after);
      else act();
      if (load === 'catch up') forceParsing(view, view.state.doc.length, 1e9);
      const at = `seed ${seed} step ${step}`;
      if (parsedToView(view)) {
        expect(actual(view), at).toEqual(expected(view));
      } else {
        // The parse (stopped at its time budget) is behind the view: the marks stay as they
        // were, as the stock highlighter keeps its own, until the tree reaches the view.
        behind++;
        expect(marksOf(view, view.plugin(noteHighlightPlugin)!.decorations), at).toEqual(
          stock(view),
        );
      }
    }
    view.destroy();
    return behind;
  }

  it('stays equal to a full rebuild through random edits and folds', () => {
    for (const seed of [1, 2, 3]) randomRun(seed);
  });

  it('stays equal to a full rebuild when the parse falls behind and catches up', () => {
    let behind = 0;
    for (const seed of [1, 2])
      for (const after of [0, 8, 32])
        for (const period of [3, 7]) {
          const busy = (step: number) =>
            step % period === 1 ? 'slow' : step % (period * 2) === 4 ? 'catch up' : null;
          behind += randomRun(seed, busy, after);
        }
    // The runs did leave the parse behind the view.
    expect(behind).toBeGreaterThan(50);
  });

  it('highlights again once a tree cut short is completed without an edit', () => {
    const view = editor(NOTE, stockView);
    slowly(() => view.dispatch({changes: {from: 0, insert: '# '}}));
    expect(parsedToView(view)).toBe(false);
    // Meanwhile the earlier marks stay, mapped through the edit.
    expect(marksOf(view, view.plugin(noteHighlightPlugin)!.decorations)).toEqual(stock(view));
    // The parse in the background completes the tree: a transaction that changes nothing else.
    forceParsing(view, view.state.doc.length, 1e9);
    expect(parsedToView(view)).toBe(true);
    expect(actual(view)).toEqual(expected(view));
    // A tree completed out of sight, which the next transaction (a fold) takes up.
    slowly(() => view.dispatch({changes: {from: view.state.doc.length, insert: '\n\n*x*'}}));
    slowly(() => view.dispatch({changes: {from: 0, to: 2}}));
    ensureSyntaxTree(view.state, view.state.doc.length, 1e9);
    view.dispatch({effects: foldEffect.of({from: 4, to: 10})});
    expect(parsedToView(view)).toBe(true);
    expect(actual(view)).toEqual(expected(view));
    view.destroy();
  });
});
