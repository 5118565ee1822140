// @vitest-environment jsdom
import {
  codeFolding,
  foldEffect,
  HighlightStyle,
  syntaxTree,
  unfoldEffect,
} from '@codemirror/language';
import {EditorState} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {highlightTree, tags as t, type Highlighter} from '@lezer/highlight';
import {describe, expect, it} from 'vitest';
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

function actual(view: EditorView): Mark[] {
  const set = view.plugin(noteHighlightPlugin)!.decorations;
  const out: Mark[] = [];
  set.between(0, view.state.doc.length, (a, b, deco) => {
    // No mark is kept where nothing is visible.
    expect(view.visibleRanges.some((r) => r.from < b && r.to > a)).toBe(true);
    for (const r of view.visibleRanges) {
      const from = Math.max(a, r.from);
      const to = Math.min(b, r.to);
      if (from < to) out.push([from, to, deco.spec.class as string]);
    }
  });
  return joined(out);
}

function editor(doc: string): EditorView {
  const parent = document.createElement('div');
  document.body.append(parent);
  return new EditorView({
    parent,
    state: EditorState.create({
      doc,
      extensions: [noteMarkdown, codeFolding(), noteHighlighting(styleA), noteHighlighting(styleB)],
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

  it('stays equal to a full rebuild through random edits and folds', () => {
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
    for (const seed of [1, 2, 3]) {
      let s = seed;
      const rand = (n: number) => ((s = (s * 1103515245 + 12345) % 2147483648), s % n);
      const view = editor(NOTE);
      for (let step = 0; step < 200; step++) {
        const len = view.state.doc.length;
        const roll = rand(10);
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
        expect(actual(view), `seed ${seed} step ${step}`).toEqual(expected(view));
      }
      view.destroy();
    }
  });
});
