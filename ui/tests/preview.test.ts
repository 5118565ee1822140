// @vitest-environment jsdom
import {afterEach, describe, expect, it} from 'vitest';
import {
  EditorSelection,
  EditorState,
  type Extension,
  type TransactionSpec,
} from '@codemirror/state';
import {EditorView, type DecorationSet} from '@codemirror/view';
import {markdown, markdownLanguage} from '@codemirror/lang-markdown';
import {mountEditor, randomEdit, seededRandom, unmountAll} from './previewSupport';
import {noteMarkdown} from '../src/lib/editor/core/dialect';
import {ensureSyntaxTree, forceParsing, syntaxTreeAvailable} from '@codemirror/language';
import {
  buildGutterClasses,
  buildPreviewDecorations,
  gutterClasses,
  livePreview,
  previewDecorations,
  setFrontmatterHidden,
  frontmatterHidden,
  viewDecorations,
} from '../src/lib/editor/preview/livePreview';
import {
  DocText,
  documentScan,
  findCandidates,
  findCallouts,
  findFrontMatter,
  scannedTo,
} from '../src/lib/editor/preview/scan';
import {Spans} from '../src/lib/editor/preview/spans';
import {hoverEffect, leaveEffect, dragEffect, releaseEffect} from '../src/lib/editor/preview/hover';
import {
  cellAlignment,
  renderCellHtml,
  renderMath,
  HTML_REMOVED,
} from '../src/lib/editor/preview/render';
import {foldGutter, foldMarkersOf, freshMarkers} from '../src/lib/editor/core/foldGutter';
import {applyFrontmatterHidden} from '../src/lib/editor/noteParts';
import {foldable, foldedRanges, foldEffect, unfoldAll} from '@codemirror/language';
import {yieldToRunner} from './yieldToRunner';

const extensions = (): Extension[] => [markdown({base: markdownLanguage}), livePreview()];

// The whole tree, as the editor's parse worker would leave it once idle; under load the first
// parse of a state may stop at its time budget.
function settled(s: EditorState): EditorState {
  if (syntaxTreeAvailable(s)) return s;
  ensureSyntaxTree(s, s.doc.length, 10_000);
  return s.update({}).state;
}

function state(doc: string, cursor = doc.length, extra: Extension[] = []) {
  return settled(
    EditorState.create({
      doc,
      selection: EditorSelection.cursor(cursor),
      extensions: [extensions(), extra],
    }),
  );
}

// A comparable listing of a decoration set: ranges, classes, attributes and widget identity.
function listing(set: DecorationSet): string[] {
  const out: string[] = [];
  set.between(0, 1e9, (from, to, deco) => {
    const spec = deco.spec as {
      class?: string;
      attributes?: object;
      widget?: {key?: string; constructor: {name: string}};
      block?: boolean;
    };
    const widget = spec.widget ? `${spec.widget.constructor.name}:${spec.widget.key}` : '';
    out.push(
      `${from}-${to} ${spec.class ?? ''} ${JSON.stringify(spec.attributes ?? {})} ${widget} ${spec.block ?? ''}`,
    );
  });
  return out;
}

const classesAt = (s: EditorState, pos: number) =>
  listing(previewDecorations(s)).filter((l) => l.startsWith(`${pos}-`));
const widgetNames = (s: EditorState) =>
  listing(previewDecorations(s))
    .map((l) => /(\w+Widget):/.exec(l)?.[1])
    .filter(Boolean);

afterEach(unmountAll);
const mount = mountEditor;

describe('incremental decorations equal a rebuild from scratch', () => {
  const pieces = [
    '$',
    '$$',
    '\\$',
    '|',
    '\n',
    '\n\n',
    '- [ ] ',
    '- [x] ',
    '* ',
    '1. ',
    '# ',
    '## ',
    '`',
    '```\n',
    '~~~',
    '**',
    '_',
    '~~',
    '<b>',
    '</b>',
    '<br>',
    '---\n',
    '> [!note] T\n',
    '> ',
    '[[a]]',
    '[x](https://e.org)',
    'x',
    ' ',
    '    ',
    'word',
    '| a | b |\n|---|:-:|\n| 1 | 2 |\n',
    '$$\nx^2\n$$\n',
    'key: [1, 2]\n',
  ];
  // Put at a line start, where they open or close a block that can reach far: fences, display
  // math, HTML blocks, callouts, front matter, tables and indented code.
  const blockPieces = [
    '```\n',
    '~~~\n',
    '$$\n',
    '<div>\n',
    '</div>\n',
    '<!-- c\n',
    '-->\n',
    '> [!warning] W\n',
    '> [!TIP]\n> more\n',
    '> line\n',
    '---\n',
    '    code\n',
    '| x | y |\n|---|---|\n',
    '1. [x] t\n',
  ];
  const start = [
    '---',
    'title: T',
    'tags: [a, b]',
    '---',
    '# Heading',
    '',
    'Text with *em* and `code` and $x$.',
    '',
    '- [ ] task',
    '- [x] done',
    '  - nested',
    '',
    '| h | i |',
    '|:--|--:|',
    '| 1 | 2 |',
    '',
    '```js',
    'let a = 1;',
    '```',
    '',
    '> [!warning] Care',
    '> body',
    '',
    '$$',
    'e = mc^2',
    '$$',
    '',
    '***',
    '',
    'Some <span>html</span> here.',
    '',
  ].join('\n');

  const markerText = (m: unknown) => ((m as {open: boolean}).open ? 'fold' : 'unfold');
  const foldListing = (view: EditorView) => {
    const out: string[] = [];
    foldMarkersOf(view)?.between(0, view.state.doc.length, (from, _to, m) => {
      out.push(`${from}:${markerText(m)}`);
    });
    return out;
  };
  const freshFoldListing = (view: EditorView) => {
    const fresh = freshMarkers(view)
      .filter((e) => e.marker)
      .map((e) => `${e.from}:${markerText(e.marker)}`);
    // The markers' quick answer for headings is the stock answer for every drawn line.
    const stock = view.viewportLineBlocks.flatMap((b) => {
      let folded = false;
      foldedRanges(view.state).between(b.from, b.to, () => {
        folded = true;
      });
      if (folded) return [`${b.from}:unfold`];
      return foldable(view.state, b.from, b.to) ? [`${b.from}:fold`] : [];
    });
    expect(fresh, 'fresh fold markers against the stock answers').toEqual(stock);
    return fresh;
  };

  const gutterListing = (s: EditorState, set: ReturnType<typeof buildGutterClasses>) => {
    const out: string[] = [];
    set.between(0, s.doc.length, (from, _to, m) => {
      out.push(`${from}:${m.elementClass}`);
    });
    return out;
  };

  // The note editor's own dialect parses front matter as a block of its own.
  const languages = {gfm: markdown({base: markdownLanguage}), note: noteMarkdown};
  it.each([
    [1, 'gfm'],
    [2, 'gfm'],
    [3, 'gfm'],
    [4, 'note'],
    [5, 'note'],
    [6, 'note'],
  ] as const)(
    'seed %i, %s dialect: 150 random edits',
    async (seed, dialect) => {
      const rand = seededRandom(seed);
      const language = languages[dialect];
      const extensions = () => [language, livePreview(), foldGutter()];
      let s = settled(
        EditorState.create({
          doc: start,
          selection: EditorSelection.cursor(0),
          extensions: extensions(),
        }),
      );
      // A view updated alongside, drawing only its visible part (all of this small note in jsdom).
      const view = mount(s);
      for (let step = 0; step < 150; step++) {
        if (step % 10 === 9) await yieldToRunner();
        const len = s.doc.length;
        const {at, change} = randomEdit(rand, s.doc, pieces, blockPieces);
        let spec: TransactionSpec;
        if (change) {
          spec = change;
        } else if (rand() < 0.5) {
          const to = Math.min(len, at + Math.floor(rand() * 30));
          spec = {selection: EditorSelection.range(at, to)};
        } else {
          const line = s.doc.lineAt(at);
          spec = {effects: hoverEffect.of({from: line.from, to: line.to})};
        }
        s = s.update(spec).state;
        view.dispatch(spec);
        // The fold gutter's kept markers against all asked again, before and after the parse
        // finishes, and with a fold in place now and then.
        expect(foldListing(view), `fold markers, step ${step}`).toEqual(freshFoldListing(view));
        // The editor finishes an interrupted parse in the background; so does the test.
        s = settled(s);
        forceParsing(view, view.state.doc.length, 10_000);
        expect(foldListing(view), `fold markers, step ${step}`).toEqual(freshFoldListing(view));
        if (rand() < 0.1) {
          const line = view.state.doc.lineAt(Math.floor(rand() * view.state.doc.length));
          const range = foldable(view.state, line.from, line.to);
          if (range) view.dispatch({effects: foldEffect.of(range)});
          expect(foldListing(view), `fold markers, step ${step}`).toEqual(freshFoldListing(view));
          unfoldAll(view);
        }
        const fresh = settled(
          EditorState.create({doc: s.doc, selection: s.selection, extensions: extensions()}),
        );
        // Hover is part of the state; a fresh state only agrees without it.
        const withoutHover = s.update({effects: leaveEffect.of(null)}).state;
        expect(listing(previewDecorations(withoutHover)), `seed ${seed} step ${step}`).toEqual(
          listing(previewDecorations(fresh)),
        );
        expect(listing(previewDecorations(s))).toEqual(listing(buildPreviewDecorations(s)));
        expect(gutterListing(s, gutterClasses(s)), `gutter, step ${step}`).toEqual(
          gutterListing(s, buildGutterClasses(s)),
        );
        const scan = documentScan(s);
        expect(scan.candidates).toEqual(findCandidates(s));
        expect(scan.callouts).toEqual(findCallouts(s.doc.toString()));

        // The view drops its hover likewise before it is compared, and goes on without it.
        view.dispatch({effects: leaveEffect.of(null)});
        const freshView = mount(fresh);
        const drawn = listing(viewDecorations(view));
        expect(drawn, `view, seed ${seed} step ${step}`).toEqual(
          listing(viewDecorations(freshView)),
        );
        expect(drawn).toEqual(listing(previewDecorations(withoutHover)));
        freshView.destroy();
        freshView.dom.parentElement?.remove();
      }
      // Mounting a fresh view after each of 150 edits takes a few seconds alone and more on a
      // loaded two-core machine: the default 5 s would fail the run for time, not for a fault.
    },
    60_000,
  );
  it('equal a rebuild while the tree is still being parsed, edits included', () => {
    // The editor parses a long note in slices; each slice is a tree-only update, and edits
    // land on a tree that stops short of the text.
    const doc = start + start.replace(/^---[^]*?---\n/, '').repeat(150);
    let s = EditorState.create({
      doc,
      selection: EditorSelection.cursor(0),
      extensions: extensions(),
    });
    expect(syntaxTreeAvailable(s)).toBe(false);
    const rand = seededRandom(7);
    for (let upto = 4000; !syntaxTreeAvailable(s); upto += 2000) {
      ensureSyntaxTree(s, upto, 10_000);
      s = s.update({}).state;
      if (rand() < 0.5) {
        const at = Math.floor(rand() * s.doc.length);
        s = s.update({
          changes: {from: at, insert: pieces[Math.floor(rand() * pieces.length)]},
        }).state;
      }
      expect(listing(previewDecorations(s)), `up to ${upto}`).toEqual(
        listing(buildPreviewDecorations(s)),
      );
      expect(gutterListing(s, gutterClasses(s))).toEqual(gutterListing(s, buildGutterClasses(s)));
      expect(documentScan(s).candidates).toEqual(findCandidates(s));
      // The scans stop where the tree does, and go on as it grows.
      expect(documentScan(s).callouts).toEqual(findCallouts(s.doc.sliceString(0, scannedTo(s))));
    }
  });
  // The scans read a long note in slices and rejoin their old results after the changed lines;
  // a note many slices long, with openers whose closing comes lines later or never, holds them
  // against scans from scratch.
  it.each([11, 12, 13])(
    'seed %i: a long note, its scans equal scans from scratch',
    async (seed) => {
      const rand = seededRandom(seed);
      const longPieces = [
        ...pieces,
        '<b>',
        '<i> x',
        '</i>',
        '<br   \n>',
        '$$ x',
        '> [!tip] Z\n> y\n',
      ];
      let s = settled(
        EditorState.create({
          doc: (start + 'A line <i>open and $lone. ' + 'x'.repeat(300) + '\n\n').repeat(60),
          extensions: extensions(),
        }),
      );
      let near = Math.floor(rand() * s.doc.length);
      for (let step = 0; step < 60; step++) {
        if (step % 10 === 9) await yieldToRunner();
        // Mostly near the last edit, as typing goes, sometimes anywhere.
        if (rand() < 0.2) near = Math.floor(rand() * s.doc.length);
        const at = Math.min(s.doc.length, Math.max(0, near + Math.floor((rand() - 0.5) * 200)));
        const roll = rand();
        const line = s.doc.lineAt(at);
        const change =
          roll < 0.6
            ? {from: at, insert: longPieces[Math.floor(rand() * longPieces.length)]}
            : roll < 0.8
              ? {from: line.from, insert: blockPieces[Math.floor(rand() * blockPieces.length)]}
              : {from: at, to: Math.min(s.doc.length, at + 1 + Math.floor(rand() * 40))};
        s = settled(s.update({changes: change}).state);
        near = change.from;
        const scan = documentScan(s);
        const text = s.doc.toString();
        expect(scan.candidates, `seed ${seed} step ${step}`).toEqual(findCandidates(s));
        expect(scan.callouts, `callouts, step ${step}`).toEqual(findCallouts(text));
        expect(scan.frontMatter, `front matter, step ${step}`).toEqual(findFrontMatter(text));
      }
      expect(listing(previewDecorations(s))).toEqual(listing(buildPreviewDecorations(s)));
    },
    60_000,
  );
});

describe('fold markers', () => {
  // Headings whose sections are empty, end at a heading of the same or a higher level, hold only
  // deeper headings, sit in quotes and lists, or end the note; and blocks that fold by syntax.
  it.each([
    '# A\n\ntext\n\n# B\n## C\n### D\ntext\n## E\n# F',
    '# A\n## B\n# C\n\n## D\n\n',
    '> # A\n> text\n\n- ## B\n  text\n- # C\n\n# D\n```\ncode\n```\n',
    '---\ntitle: T\n---\n# A\n| a |\n|---|\n| 1 |\n###### G\nx\n#######\n#',
    '# A\n\n\n',
    'text\n# A\n- a\n  - b\n\n> q\n> r\n# B\n$$\nx\n$$',
  ])('the fold gutter asks every line as the stock gutter does: %j', (doc) => {
    const view = mount(
      settled(EditorState.create({doc, extensions: [noteMarkdown, foldGutter()]})),
    );
    const asked = freshMarkers(view).map((e) => `${e.from}:${e.marker ? 'fold' : ''}`);
    const stock = view.viewportLineBlocks.map(
      (b) => `${b.from}:${foldable(view.state, b.from, b.to) ? 'fold' : ''}`,
    );
    expect(asked).toEqual(stock);
  });
});

describe('scanners', () => {
  it('answers overlaps like a scan over every range', () => {
    const ranges = [
      {from: 10, to: 20},
      {from: 0, to: 5},
      {from: 12, to: 30},
      {from: 30, to: 31},
      {from: 40, to: 40},
    ];
    const spans = new Spans(ranges);
    for (let from = -1; from <= 45; from++)
      for (let to = from; to <= from + 6; to++)
        expect(spans.overlaps(from, to), `${from}-${to}`).toBe(
          ranges.some((r) => r.from < to && r.to > from),
        );
  });

  it.each([
    ['\\$5 and $6 each', []],
    ['a $x$ b $$y$$ c', ['math:x:inline', 'math:y:display']],
    ['$$\nx^2\n$$', ['math:\nx^2\n:block']],
    ['text $$x$$ more', ['math:x:display']],
    ['`$x$` [$y$](https://a) $z$', ['math:z:inline']],
    ['a <b>bold</b> <br> <div>no</div>', ['html:<b>bold</b>:inline', 'html:<br>:inline']],
    ['<div>\nblock\n</div>\n', ['html:<div>\nblock\n</div>:block']],
    ['---\n$a$: 1\n---\n$b$', ['math:b:inline']],
  ])('%j', (doc, expected) => {
    expect(documentScan(state(doc)).candidates).toEqual(findCandidates(state(doc)));
    const found = findCandidates(state(doc)).map(
      (c) => `${c.kind}:${c.source}:${c.block ? 'block' : c.display ? 'display' : 'inline'}`,
    );
    expect(found).toEqual(expected);
  });

  it('reads characters as a slice of the text would, line breaks and jumps included', () => {
    const doc = EditorState.create({doc: '# a  \n\n\tcode\r\n- [ ] x\n'.repeat(40)}).doc;
    const text = new DocText(doc);
    const rand = seededRandom(3);
    const positions = [
      -1,
      0,
      doc.length,
      doc.length - 1,
      ...Array.from({length: 400}, () => Math.floor(rand() * doc.length)),
    ];
    for (const pos of positions) {
      const want = pos < 0 || pos >= doc.length ? undefined : doc.sliceString(pos, pos + 1);
      expect(text.at(pos), `at ${pos}`).toBe(want);
    }
  });
  it('finds front matter, closed or not', () => {
    expect(findFrontMatter('---\na: 1\n---\nbody')).toMatchObject({
      from: 0,
      to: 12,
      closed: true,
      yaml: 'a: 1\n',
    });
    expect(findFrontMatter('---\na: 1\n')).toMatchObject({closed: false});
    expect(findFrontMatter('x\n---\n')).toBeNull();
    expect(findFrontMatter('\ufeff---\r\na: 1\r\n---\r\n')).toMatchObject({from: 1, closed: true});
  });

  it('finds callouts with their body lines', () => {
    expect(findCallouts('> [!TIP] Do it\n> one\n>\n> two\nafter')).toEqual([
      {from: 0, to: 28, kind: 'tip', title: 'Do it', body: ['one', 'two']},
    ]);
    expect(findCallouts('> [!other] x')).toEqual([]);
  });
});

describe('edge cases', () => {
  const table = 'intro\n\n| a | b |\n|:-:|--:|\n| *x* | `y` |\n\nend';

  it('pointer over a table shows its source; moving away shows the table again', () => {
    let s = state(table, 0);
    expect(widgetNames(s)).toEqual(['TableWidget']);
    const line = s.doc.line(4);
    s = s.update({effects: hoverEffect.of({from: line.from, to: line.to})}).state;
    expect(widgetNames(s)).toEqual([]);
    expect(classesAt(s, s.doc.line(3).from).join()).toContain('cm-table-source');
    s = s.update({effects: hoverEffect.of({from: 0, to: 5})}).state;
    expect(widgetNames(s)).toEqual(['TableWidget']);
  });

  it('dragging across a callout keeps its source until released outside', () => {
    const doc = 'top\n> [!note] N\n> body\nbottom';
    let s = state(doc, 0);
    expect(widgetNames(s)).toEqual(['CalloutWidget']);
    s = s.update({effects: [hoverEffect.of({from: 0, to: 3}), dragEffect.of(null)]}).state;
    s = s.update({selection: EditorSelection.range(0, 10)}).state;
    s = s.update({effects: leaveEffect.of(null)}).state;
    s = s.update({selection: EditorSelection.cursor(0)}).state;
    expect(widgetNames(s)).toEqual([]);
    s = s.update({effects: releaseEffect.of(null)}).state;
    expect(widgetNames(s)).toEqual(['CalloutWidget']);
  });

  it('two dollar amounts, the first escaped, show no math', () => {
    expect(widgetNames(state('costs \\$5 and $6 today', 0))).toEqual([]);
  });

  it('display math on its own lines is a block, inside a paragraph inline', () => {
    const block = listing(previewDecorations(state('a\n\n$$\nx\n$$\n\nb', 0))).find((l) =>
      l.includes('MathWidget'),
    );
    expect(block).toMatch(/^3-10 .* true$/s);
    const inline = listing(previewDecorations(state('a $$x$$ b', 0))).find((l) =>
      l.includes('MathWidget'),
    );
    expect(inline).toMatch(/^2-7 .* false$/s);
  });

  it('math shows its source while the cursor is strictly inside', () => {
    expect(widgetNames(state('a $x$ b', 3))).toEqual([]);
    expect(widgetNames(state('a $x$ b', 2))).toEqual(['MathWidget']);
  });

  it('front matter with invalid YAML shows the notice and the raw text', () => {
    const view = mount(state('---\na: [1\nb: }\n---\nbody'));
    const widget = view.dom.querySelector('.cm-frontmatter')!;
    expect(widget.querySelector('p')!.textContent).toBe('Frontmatter could not be parsed');
    expect(widget.querySelector('pre')!.textContent).toBe('a: [1\nb: }\n');
  });

  it('front matter fields, hiding and the source view', () => {
    const doc = '---\ntitle: T\nempty: {}\nnone: []\nnil:\nlist: [a, b]\nnested: {k: v}\n---\nbody';
    const view = mount(state(doc, doc.length));
    const dts = [...view.dom.querySelectorAll('.cm-frontmatter > div > dl > dt')].map(
      (e) => e.textContent,
    );
    const dds = [...view.dom.querySelectorAll('.cm-frontmatter > div > dl > dd')].map(
      (e) => e.textContent,
    );
    expect(dts).toEqual(['title', 'empty', 'none', 'nil', 'list', 'nested']);
    expect(dds).toEqual(['T', 'Empty mapping', 'Empty list', '—', 'ab', 'k v'.replace(' ', '')]);
    const toggle = view.dom.querySelector<HTMLButtonElement>('.cm-frontmatter-toggle')!;
    expect(toggle.textContent).toBe('Hide metadata');
    toggle.click();
    expect(
      view.dom.querySelector('.cm-frontmatter-hidden .cm-frontmatter-toggle')!.textContent,
    ).toBe('Show metadata');
    view.dispatch({effects: setFrontmatterHidden.of(false), selection: {anchor: 5}});
    expect(view.dom.querySelector('.cm-frontmatter')).toBeNull();
    expect(view.dom.querySelectorAll('.cm-frontmatter-source').length).toBe(8);
    // The remembered value, applied once the note shows, updates the editor only to change it.
    const shown = view.state;
    applyFrontmatterHidden(view, false);
    expect(view.state).toBe(shown);
    applyFrontmatterHidden(view, true);
    expect(frontmatterHidden(view.state)).toBe(true);
    expect(view.dom.querySelector('.cm-frontmatter-hidden')).not.toBeNull();
  });

  it('a checked task is struck through even while its source is revealed', () => {
    const doc = '- [x] done\n- [ ] open';
    const hidden = state(doc, doc.length);
    expect(
      listing(previewDecorations(hidden)).some((l) => l.startsWith('6-10 cm-todo-done-text')),
    ).toBe(true);
    expect(widgetNames(hidden)).toEqual(['CheckboxWidget', 'CheckboxWidget']);
    const revealed = hidden.update({effects: hoverEffect.of({from: 0, to: 10})}).state;
    expect(
      listing(previewDecorations(revealed)).some((l) => l.startsWith('6-10 cm-todo-done-text')),
    ).toBe(true);
    expect(
      listing(previewDecorations(revealed)).some((l) => l.startsWith('2-5 cm-task-marker')),
    ).toBe(true);
  });

  it('the check box toggles its task', () => {
    const view = mount(state('- [ ] open\n\nx', 13));
    const box = view.dom.querySelector<HTMLInputElement>('.cm-todo-checkbox')!;
    expect(box.getAttribute('aria-label')).toBe('Mark todo complete');
    box.checked = true;
    box.dispatchEvent(new Event('change'));
    expect(view.state.doc.toString()).toBe('- [x] open\n\nx');
  });

  it('headings, markers, lists, code and dividers get their classes', () => {
    const doc = '## Title ##\n\n**b** ~~s~~\n\n- item\n  - sub\n\n```py\ncode\n```\n\n---\n\nend';
    const view = mount(state(doc, doc.length));
    const q = (sel: string) => view.dom.querySelectorAll(sel).length;
    expect(view.dom.querySelector('.cm-heading-line')!.textContent).toBe('## Title ##');
    expect([...view.dom.querySelectorAll('.cm-heading-marker')].map((e) => e.textContent)).toEqual([
      '## ',
      ' ##',
    ]);
    expect(q('.cm-formatting-marker')).toBe(4);
    expect(q('.cm-list-root-line')).toBe(1);
    expect(q('.cm-bullet-marker')).toBe(2);
    expect(q('.cm-code-block')).toBe(3);
    expect(q('.cm-code-block-first.cm-code-block')).toBe(1);
    expect(view.dom.querySelector('.cm-code-language')!.textContent).toBe('py');
    expect(view.dom.querySelector('.cm-code-copy')!.getAttribute('aria-label')).toBe(
      'Copy code block',
    );
    expect(q('.cm-divider-line')).toBe(1);
  });

  // Vertical motion checks the edge of the line it lands on and skips a line whose edge has no
  // coordinates; a hidden marker at a line's start or end must therefore keep a box (of no width)
  // rather than leave the layout. jsdom lays nothing out, so the styles stand in for the boxes.
  it('hidden markers keep a box of no width; shown ones are inline text', () => {
    const doc = 'top\n## Head ##\nmake this **bold**\n`code` and ~~gone~~';
    const styleOf = (view: EditorView, cls: string) =>
      [...view.dom.querySelectorAll<HTMLElement>(cls)].map((e) => {
        const st = getComputedStyle(e);
        return `${e.textContent}|${st.display}|${st.width}|${st.overflow}`;
      });
    const hidden = mount(state(doc, 0));
    expect(styleOf(hidden, '.cm-heading-marker')).toEqual([
      '## |inline-block|0px|hidden',
      ' ##|inline-block|0px|hidden',
    ]);
    expect(styleOf(hidden, '.cm-formatting-marker')).toEqual(
      ['**', '**', '`', '`', '~~', '~~'].map((t) => `${t}|inline-block|0px|hidden`),
    );
    const line = doc.indexOf('make');
    const shown = mount(state(doc, line));
    expect(styleOf(shown, '.cm-formatting-marker.cm-markdown-marker-active')).toEqual([
      '**|inline|auto|visible',
      '**|inline|auto|visible',
    ]);
  });

  // Only block widgets may stand across a line break; anything else there would move Home, End
  // and the vertical keys off the line they act on.
  it('only block widgets cross line breaks, whatever line the cursor is on', () => {
    const doc =
      'Typed through the X server.\nmake this **bold**\n\n| Key | Action |\n| --- | --- |\n' +
      '| Ctrl+B | bold |\n\n- [x] buy milk\n## Head ##\n> [!note] Title\n> body\n\n$$\nx\n$$\nend';
    for (let cursor = 0; cursor <= doc.length; cursor++) {
      const s = state(doc, cursor);
      previewDecorations(s).between(0, doc.length, (from, to, d) => {
        if (d.spec.block) return;
        const where = `${from}-${to} ${d.spec.class ?? d.spec.widget?.constructor.name} at ${cursor}`;
        expect(s.doc.lineAt(from).number, where).toBe(s.doc.lineAt(to).number);
      });
    }
  });

  it('gutter cells of headings and code lines get their classes', () => {
    const s = state('---\n# no\n---\n# One\n\n### Three\n\n```\ncode\n```\n\n    indented\n', 0);
    const found: string[] = [];
    buildGutterClasses(s).between(0, s.doc.length, (from, _to, m) => {
      found.push(`${s.doc.lineAt(from).number}:${m.elementClass}`);
    });
    expect(found).toEqual([
      '4:cm-heading-gutter-line cm-heading-gutter-line-1',
      '6:cm-heading-gutter-line cm-heading-gutter-line-3',
      '8:cm-code-gutter-line',
      '9:cm-code-gutter-line',
      '10:cm-code-gutter-line',
      '12:cm-code-gutter-line',
    ]);
  });

  it('tables render aligned header and body cells with inline Markdown', () => {
    const view = mount(state(table, 0));
    const ths = [...view.dom.querySelectorAll('.cm-markdown-table th')] as HTMLElement[];
    expect(ths.map((t) => [t.getAttribute('scope'), t.style.textAlign])).toEqual([
      ['col', 'center'],
      ['col', 'right'],
    ]);
    const tds = view.dom.querySelectorAll('.cm-markdown-table td');
    expect([...tds].map((t) => t.innerHTML)).toEqual(['<em>x</em>', '<code>y</code>']);
    expect(view.dom.querySelector('.cm-markdown-table .cm-markup-edit')!.textContent).toBe(
      'Edit table',
    );
  });

  it.each([
    ['a \\| b', 'a | b'],
    ['**s** ~~d~~ [l](https://x)', '<strong>s</strong> <del>d</del> <a>l</a>'],
    ['`` a|b ``', '<code>a|b</code>'],
    ['# not heading', '# not heading'],
    ['<sub>2</sub> &amp;', '<sub>2</sub> &amp;'],
  ])('cell %j', (cell, html) => {
    const holder = document.createElement('div');
    holder.append(renderCellHtml(cell));
    expect(holder.innerHTML).toBe(html);
  });

  it.each([
    [':--', 'left'],
    [':-:', 'center'],
    ['--:', 'right'],
    ['---', 'left'],
  ])('alignment %s', (d, a) => expect(cellAlignment(d)).toBe(a));

  it('read-only editors offer no edit buttons', () => {
    const view = mount(
      state('$x$ and <b>y</b>\n\n| a |\n|---|\n| 1 |', 0, [EditorState.readOnly.of(true)]),
    );
    expect(
      view.dom.querySelectorAll('.cm-math-preview, .cm-html-preview, .cm-markdown-table').length,
    ).toBe(3);
    expect(view.dom.querySelector('.cm-markup-edit')).toBeNull();
  });

  it('edit buttons and the check box act where their widget now is, after text before it grew', () => {
    const doc = 'a $x^2$ b\n\n- [ ] task\n\n| h |\n|---|\n| 1 |\n\n> [!note] N\n> body\n\nend';
    const view = mount(state(doc, doc.length));
    view.dispatch({
      changes: {from: 0, insert: 'grown '},
      selection: {anchor: view.state.doc.length + 6},
    });
    const click = (selector: string) =>
      view.dom
        .querySelector<HTMLElement>(selector)!
        .dispatchEvent(
          new MouseEvent(selector.includes('callout') ? 'mousedown' : 'click', {bubbles: true}),
        );
    const selected = () => {
      const {from, to} = view.state.selection.main;
      return view.state.sliceDoc(from, to) || view.state.sliceDoc(from, from + 6);
    };
    click('.cm-math-preview .cm-markup-edit');
    expect(selected()).toBe('x^2');
    view.dispatch({selection: {anchor: view.state.doc.length}});
    click('.cm-markdown-table .cm-markup-edit');
    expect(selected()).toBe('| h |\n');
    view.dispatch({selection: {anchor: view.state.doc.length}});
    click('.cm-callout');
    expect(selected()).toBe('> [!no');
    view.dispatch({selection: {anchor: view.state.doc.length}});
    const box = view.dom.querySelector<HTMLInputElement>('.cm-todo-checkbox')!;
    box.checked = true;
    box.dispatchEvent(new Event('change'));
    expect(view.state.doc.toString()).toContain('- [x] task');
  });

  it('Escape inside math moves the cursor after it', () => {
    const view = mount(state('a $xy$ b', 4));
    view.contentDOM.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
    expect(view.state.selection.main.head).toBe(6);
  });
});

describe('hostile content draws no script', () => {
  const hostile = [
    '---',
    'title: "<img src=x onerror=window.canary=1>"',
    '"<script>window.canary=2</script>": x',
    '---',
    'Inline <span onclick="window.canary=3">s</span> and <b><img src=x onerror="window.canary=4"></b>',
    '',
    '<script>window.canary=5</script>',
    '',
    '<svg onload="window.canary=6"><circle/></svg>',
    '',
    'Math $\\href{javascript:window.canary=7}{click}$ and $\\url{javascript:x}$ and $\\htmlClass{x}{y}$',
    '',
    '$$\\includegraphics{javascript:alert(1)}$$',
    '',
    '| <img src=x onerror="window.canary=8"> | [l](javascript:alert(1)) |',
    '|---|---|',
    '| <a href="javascript:window.canary=9">a</a> | <iframe src="javascript:1"></iframe> |',
    '',
    '> [!danger] <img src=x onerror=window.canary=10>',
    '> <script>window.canary=11</script>',
    '',
    '<i style="background:url(javascript:1)" data-x="1" aria-label="y">styled</i>',
    '',
    'end',
  ].join('\n');

  it('renders the preview without scripts, handlers or script addresses', () => {
    const w = window as unknown as {canary?: number};
    const view = mount(state(hostile, hostile.length));
    expect(view.dom.querySelectorAll('.cm-math-preview').length).toBeGreaterThanOrEqual(3);
    expect(view.dom.querySelector('.cm-markdown-table')).not.toBeNull();
    expect(view.dom.querySelector('.cm-frontmatter')).not.toBeNull();
    expect(view.dom.querySelector('.cm-callout')).not.toBeNull();
    const all = [...view.dom.querySelectorAll('*')];
    expect(
      view.dom.querySelector(
        'script, iframe, object, embed, img:not(.cm-widgetBuffer), svg, style, form',
      ),
    ).toBeNull();
    for (const el of all) {
      for (const attr of [...el.attributes]) {
        expect(attr.name.startsWith('on'), `${el.tagName} ${attr.name}`).toBe(false);
        expect(
          /javascript:|data:/i.test(attr.value),
          `${el.tagName} ${attr.name}=${attr.value}`,
        ).toBe(false);
      }
    }
    const styled = [...view.dom.querySelectorAll('.cm-html-preview i')];
    expect(
      styled.every(
        (e) =>
          !e.hasAttribute('style') && !e.hasAttribute('data-x') && !e.hasAttribute('aria-label'),
      ),
    ).toBe(true);
    expect(w.canary).toBeUndefined();
  });

  it('KaTeX keeps untrusted commands as text', () => {
    for (const f of [
      '\\href{javascript:alert(1)}{x}',
      '\\url{javascript:alert(1)}',
      '\\htmlData{a=b}{x}',
    ]) {
      const html = renderMath(f, false);
      expect(html).not.toMatch(/\shref=|javascript:|data-a=/i);
    }
  });

  it('HTML that sanitises to nothing shows the safety notice', () => {
    const view = mount(state('x <span><img src=x onerror="window.canary=1"></span> y', 0));
    expect(view.dom.querySelector('.cm-html-preview')!.textContent).toContain(HTML_REMOVED);
  });
});
