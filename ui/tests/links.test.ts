// @vitest-environment jsdom
import {readFileSync} from 'node:fs';
import {resolve} from 'node:path';
import {afterEach, describe, expect, it, vi} from 'vitest';
import {EditorSelection, EditorState, type TransactionSpec} from '@codemirror/state';
import {EditorView, type DecorationSet} from '@codemirror/view';
import {ensureSyntaxTree, forceParsing, syntaxTreeAvailable} from '@codemirror/language';
import {markdown, markdownLanguage} from '@codemirror/lang-markdown';
import {noteMarkdown} from '../src/lib/editor/core/dialect';
import {
  CompletionContext,
  completionStatus,
  currentCompletions,
  startCompletion,
  type CompletionResult,
} from '@codemirror/autocomplete';
import {mountEditor, randomEdit, seededRandom, unmountAll} from './previewSupport';
import {
  buildWikiLink,
  extractHashtags,
  findHashtags,
  parseWikiLinks,
  wikiLinkTargets,
  WIKILINK_ERROR,
} from '../src/lib/editor/links/wikiLinks';
import {
  cleanTitle,
  linkUrl,
  pageTitle,
  pastedUrl,
  titledLink,
  unlinkBareUrl,
} from '../src/lib/editor/links/urls';
import {
  noteSuggestions,
  hashtagCompletion,
  linkRecords,
  linkScanOf,
  linksAndTags,
  scannedLinks,
  tagsFromScan,
  tagsFromText,
  type LinksOptions,
} from '../src/lib/editor/links/linksAndTags';
import {yieldToRunner} from './yieldToRunner';

interface TableCase {
  name: string;
  text: string;
  hashtags: string[];
  wikiLinks: string[];
}
const table = JSON.parse(
  readFileSync(resolve(__dirname, '../../tests/fixtures/domain/hashtags_and_links.json'), 'utf8'),
) as {cases: TableCase[]};

const notes: Record<string, string> = {alpha: 'Alpha title', plain: ''};
function options(extra: Partial<LinksOptions> = {}): LinksOptions {
  return {
    resolveNote: (id) => (id in notes ? {title: notes[id]} : null),
    openNote: vi.fn(),
    openExternal: vi.fn(),
    searchTag: vi.fn(),
    ...extra,
  };
}

afterEach(unmountAll);

// A focused editor: the actions tooltip of the cursor's link shows only while it has the focus.
function mount(doc: string, opts: LinksOptions = options(), cursor = 0, readOnly = false) {
  const view = mountEditor(
    EditorState.create({
      doc,
      selection: EditorSelection.cursor(cursor),
      extensions: [
        markdown({base: markdownLanguage}),
        linksAndTags(opts),
        EditorState.readOnly.of(readOnly),
      ],
    }),
  );
  view.focus();
  return view;
}

describe('the shared hashtag and wiki-link table', () => {
  it.each(table.cases.map((c) => [c.name, c]))('%s', (_name, c) => {
    expect(extractHashtags(c.text)).toEqual(c.hashtags);
    expect(wikiLinkTargets(c.text)).toEqual(c.wikiLinks);
    // What the editor draws: tag marks and wiki-link widgets.
    const view = mount(c.text, options({resolveNote: () => null}));
    const tags = [...view.dom.querySelectorAll('.cm-hashtag')].map((e) =>
      e.getAttribute('data-hashtag')!,
    );
    expect([...new Set(tags)].sort()).toEqual(c.hashtags);
    const targets = [
      ...view.dom.querySelectorAll(
        '.cm-wikilink-group:not(.cm-markdown-link) .cm-wikilink-rendered',
      ),
    ].map((e) => e.getAttribute('title')!.replace(/^Unavailable note: /, ''));
    expect([...new Set(targets)]).toEqual(c.wikiLinks);
  });
});

describe('wiki links', () => {
  it('parses positions and aliases; two pipes hold no link', () => {
    expect(parseWikiLinks('a [[x|y]] [[a|b|c]] [[z]]')).toEqual([
      {from: 2, to: 9, targetId: 'x', alias: 'y'},
      {from: 20, to: 25, targetId: 'z'},
    ]);
  });

  it.each([
    ['  id ', undefined, '[[id]]'],
    ['id', ' alias ', '[[id|alias]]'],
    ['', undefined, WIKILINK_ERROR],
    ['a|b', undefined, WIKILINK_ERROR],
    ['id', '  ', WIKILINK_ERROR],
    ['id', 'a]b', WIKILINK_ERROR],
    ['a\nb', undefined, WIKILINK_ERROR],
  ])('builds %j %j', (id, alias, expected) => {
    if (expected === WIKILINK_ERROR) expect(() => buildWikiLink(id, alias)).toThrow(WIKILINK_ERROR);
    else expect(buildWikiLink(id, alias)).toBe(expected);
  });

  it('draws labels: alias, display title, id; unknown ids dashed and not openable', () => {
    const view = mount('[[alpha]] [[plain]] [[alpha|Al]] [[ghost]]', options(), 0);
    const labels = [...view.dom.querySelectorAll('.cm-wikilink-rendered')];
    expect(labels.map((l) => l.textContent)).toEqual(['Alpha title', 'plain', 'Al', 'ghost']);
    expect(labels.map((l) => l.getAttribute('title'))).toEqual([
      'Alpha title',
      'plain',
      'Alpha title',
      'Unavailable note: ghost',
    ]);
    expect(labels[3].classList.contains('cm-wikilink-unresolved')).toBe(true);
    expect(labels[0].classList.contains('cm-wikilink-unresolved')).toBe(false);
    view.dispatch({selection: {anchor: 37}});
    const open = view.dom.querySelector<HTMLButtonElement>('.cm-link-open')!;
    expect(open.disabled).toBe(true);
    expect(open.title).toBe('Unavailable note: ghost');
  });

  it('shows source while the cursor is strictly inside, and opens notes from the tooltip', () => {
    const opts = options();
    const view = mount('x [[alpha]] y', opts, 2);
    expect(view.dom.querySelectorAll('.cm-wikilink-group')).toHaveLength(1);
    view.dispatch({selection: {anchor: 4}});
    expect(view.dom.querySelectorAll('.cm-wikilink-group')).toHaveLength(0);
    const open = view.dom.querySelector<HTMLButtonElement>('.cm-link-open')!;
    expect(open.title).toBe('Open note: Alpha title');
    open.click();
    expect(opts.openNote).toHaveBeenCalledWith('alpha');
  });

  it('keeps the cursor tooltip while the focus stays in the editor or the tooltip', () => {
    const view = mount('x [[alpha]] y', options(), 4);
    const actions = () => view.dom.querySelector('.cm-link-actions');
    expect(actions()).not.toBeNull();
    view.contentDOM.dispatchEvent(
      new KeyboardEvent('keydown', {key: 'ArrowDown', altKey: true, bubbles: true}),
    );
    expect(document.activeElement).toBe(view.dom.querySelector('.cm-link-open'));
    expect(actions()).not.toBeNull();
    const outside = document.createElement('input');
    document.body.append(outside);
    outside.focus();
    expect(actions()).toBeNull();
    view.focus();
    expect(actions()).not.toBeNull();
    view.contentDOM.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
    expect(actions()).toBeNull();
  });

  it('a click on a label puts the cursor inside the link and shows its source', () => {
    const view = mount('[[alpha|Al]] x', options(), 14);
    const group = view.dom.querySelector('.cm-wikilink-group')!;
    const before = view.state;
    group.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}));
    expect(view.state.selection.main.head).toBe(8);
    expect(view.state).not.toBe(before);
    expect(view.dom.querySelector('.cm-wikilink-group')).toBeNull();
  });

  it('suggests at most five notes whose title holds the trimmed query', () => {
    const notes = ['Alpha', 'alphabet', 'Beta', 'ALPHA 2', 'x alpha', 'Alpha y', 'alpha z'].map(
      (title, i) => ({id: `n${i}`, title}),
    );
    expect(noteSuggestions(notes, '  ALPHA ').map((n) => n.id)).toEqual([
      'n0',
      'n1',
      'n3',
      'n4',
      'n5',
    ]);
    expect(noteSuggestions(notes, '').length).toBe(5);
    expect(noteSuggestions(notes, 'gamma')).toEqual([]);
  });

  it('removing a link leaves its label escaped', () => {
    const view = mount('[[alpha|a *b* [c]]] and [[x|y*z]]', options(), 0);
    view.dispatch({selection: {anchor: 27}});
    view.dom.querySelector<HTMLButtonElement>('.cm-link-remove')!.click();
    expect(view.state.doc.toString()).toBe('[[alpha|a *b* [c]]] and y\\*z');
  });
});

describe('external links', () => {
  it.each([
    ['https://example.org/a?b=c', 'markdown', 'https://example.org/a?b=c'],
    ['<https://example.org/a b>', 'markdown', 'https://example.org/a%20b'],
    ['https://x.org/a\\_b&amp;c', 'markdown', 'https://x.org/a_b&c'],
    ['mailto:a@b.org', 'markdown', 'mailto:a@b.org'],
    ['tel:+123', 'markdown', 'tel:+123'],
    ['mailto:a@b.org', 'autolink', null],
    ['javascript:alert(1)', 'markdown', null],
    ['JaVaScRiPt:alert(1)', 'markdown', null],
    ['java&#115;cript:alert(1)', 'markdown', null],
    ['data:text/html,<script>x</script>', 'markdown', null],
    ['file:///etc/passwd', 'markdown', null],
    ['vbscript:x', 'markdown', null],
    ['https://x.org/a\\b', 'bare', 'https://x.org/a%5Cb'],
  ] as const)('%s as %s', (raw, source, expected) => {
    expect(linkUrl(raw, source)).toBe(expected);
  });

  it('draws only allowed destinations, never as a navigating element', () => {
    const opts = options();
    const doc =
      '[ok](https://example.org) [js](javascript:alert(1)) [d](data:text/html,x) [f](file:///x) <https://auto.org> see https://bare.org/p';
    const view = mount(doc, opts, doc.length);
    const labels = [...view.dom.querySelectorAll('.cm-markdown-link .cm-wikilink-rendered')].map(
      (e) => e.textContent,
    );
    expect(labels).toEqual(['ok', 'https://auto.org', 'https://bare.org/p']);
    expect(view.dom.querySelector('a[href]')).toBeNull();
    view.dispatch({selection: {anchor: 3}});
    const open = view.dom.querySelector<HTMLButtonElement>('.cm-link-open')!;
    expect(open.title).toBe('Open link: https://example.org/');
    open.click();
    expect(opts.openExternal).toHaveBeenCalledWith('https://example.org/');
  });

  it('records edit and unlink ranges', () => {
    const state = EditorState.create({
      doc: 'a [*x* \\_](<https://e.org>) https://b.org',
      extensions: markdown({base: markdownLanguage}),
    });
    const [md, bare] = linkRecords(state, {resolveNote: () => null});
    expect(md).toMatchObject({
      kind: 'external',
      label: 'x _',
      unlinkText: '*x* \\_',
      target: 'https://e.org/',
    });
    expect(state.sliceDoc(md.editFrom, md.editTo)).toBe('https://e.org');
    expect(bare.unlinkText).toBe('https\\://b.org');
    expect(unlinkBareUrl('see http://a and https://b')).toBe('see http\\://a and https\\://b');
  });

  it('skips links in code, tables and math', () => {
    const state = EditorState.create({
      doc: '`https://a.org` $https://b.org$\n\n| h |\n|---|\n| https://c.org |\n\n```\nhttps://d.org\n```\n',
      extensions: markdown({base: markdownLanguage}),
    });
    expect(
      linkRecords(state, {resolveNote: () => null}).filter((l) => l.kind === 'external'),
    ).toEqual([]);
  });
});

describe('hashtags in the editor', () => {
  it('marks tags with search attributes; click and Enter search', () => {
    const searchTag = vi.fn();
    const view = mount('(#Work) and `#code`', options({searchTag}));
    const tags = [...view.dom.querySelectorAll<HTMLElement>('.cm-hashtag')];
    expect(tags).toHaveLength(1);
    expect(tags[0].getAttribute('role')).toBe('link');
    expect(tags[0].getAttribute('tabindex')).toBe('0');
    expect(tags[0].title).toBe('Search #work');
    tags[0].dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}));
    tags[0].dispatchEvent(new KeyboardEvent('keydown', {bubbles: true, key: 'Enter'}));
    expect(searchTag.mock.calls).toEqual([['work'], ['work']]);
  });

  it('completes known tags only where a tag may start', () => {
    const source = hashtagCompletion(() => ['alpha', 'beta']);
    const at = (doc: string, readOnly = false) =>
      source(
        new CompletionContext(
          EditorState.create({doc, extensions: EditorState.readOnly.of(readOnly)}),
          doc.length,
          false,
        ),
      );
    expect(at('text #al')).toMatchObject({
      from: 6,
      options: [{label: 'alpha', type: 'keyword', detail: 'tag'}, {label: 'beta'}],
    });
    // The note's own tags join the known ones, sorted; the word being typed is not one of them.
    const own = at('#zeta #Alpha #gamma\n#ne') as CompletionResult;
    expect(own.options.map((o) => o.label)).toEqual(['alpha', 'beta', 'gamma', 'zeta']);
    expect((own.validFor as RegExp).test('a/b-c_1')).toBe(true);
    expect((own.validFor as RegExp).test('ab c')).toBe(false);
    expect(at('word#al')).toBeNull();
    expect(at('```\n#')).toBeNull();
    expect(at('text #', true)).toBeNull();
  });

  it('offers the tags in the editor as its only completion', async () => {
    // Unfocused: jsdom's selection events on focus would move the cursor away from the "#".
    const view = mountEditor(
      EditorState.create({
        doc: 'intro #',
        selection: EditorSelection.cursor(7),
        extensions: [
          markdown({base: markdownLanguage}),
          linksAndTags(options({knownTags: () => ['work', 'home']})),
        ],
      }),
    );
    startCompletion(view);
    await vi.waitFor(() =>
      expect(currentCompletions(view.state).map((c) => c.label)).toEqual(['home', 'work']),
    );
  });

  // Typed text asks for completion only where a tag is being typed; elsewhere no answer of the
  // source comes back to update the editor after the key.
  // Where the scan cannot say, the completion reads the whole text; either way the same tags.
  // "|" is the cursor; the scan can say (true) or not.
  const filler = 'Words and more words.\n\n'.repeat(20_000);
  it.each([
    ['a parsed note', 'Text #work and (#home)\n```\n#hidden\n```\n#w|', true, ['home', 'work']],
    ['a tag typed in its middle', 'Text #work #home\n#w|or', true, ['home', 'work']],
    ['a "#" where no tag starts', 'Text #work and word#|', true, null],
    ['a "#" inside a fence', '```\n#work\n#|', true, null],
    [
      'a note not parsed to its end',
      filler + 'Far down #far and #work\n#w|',
      false,
      ['far', 'work'],
    ],
    [
      'a line that becomes a fence line without the tag',
      'Text #work\n#wo|```\n#after\n```',
      false,
      ['work'],
    ],
  ] as const)('%s', (_name, marked, scanned, tags) => {
    const pos = marked.indexOf('|');
    const doc = marked.slice(0, pos) + marked.slice(pos + 1);
    const hash = doc.lastIndexOf('#', pos - 1);
    const end = pos + /^[A-Za-z0-9_/-]*/.exec(doc.slice(pos))![0].length;
    const state = EditorState.create({
      doc,
      selection: EditorSelection.cursor(pos),
      extensions: [noteMarkdown, linksAndTags(options({knownTags: () => []}))],
    });
    // A short note is parsed as it opens; the long one only as far as its opening parse went.
    expect(tagsFromScan(state, hash, end) !== null).toBe(scanned);
    expect(tagsFromScan(state, hash, end) ?? tagsFromText(state, hash, end)).toEqual(
      tagsFromText(state, hash, end),
    );
    const result = hashtagCompletion(() => [])(
      new CompletionContext(state, pos, false),
    ) as CompletionResult | null;
    expect(result && result.options.map((o) => o.label)).toEqual(tags);
  });

  it('opens as a tag is typed, and sends no update after other typed text', async () => {
    let later = 0;
    const view = mountEditor(
      EditorState.create({
        doc: 'intro ',
        selection: EditorSelection.cursor(6),
        extensions: [
          markdown({base: markdownLanguage}),
          linksAndTags(options({knownTags: () => ['work', 'home']})),
          EditorView.updateListener.of((u) => {
            if (!u.docChanged) later++;
          }),
        ],
      }),
    );
    const typeText = (text: string) => {
      for (const c of text) {
        const at = view.state.selection.main.head;
        view.dispatch({
          changes: {from: at, insert: c},
          selection: {anchor: at + 1},
          userEvent: 'input.type',
        });
      }
    };
    typeText('plain words and c# code');
    await new Promise((r) => setTimeout(r, 300));
    expect(later).toBe(0);
    expect(completionStatus(view.state)).toBeNull();
    typeText(' #w');
    await vi.waitFor(() =>
      expect(currentCompletions(view.state).map((c) => c.label)).toEqual(['work']),
    );
    // Open, the completion follows the typing by itself, and closes where no tag goes on.
    typeText('o');
    await vi.waitFor(() =>
      expect(currentCompletions(view.state).map((c) => c.label)).toEqual(['work']),
    );
    typeText(' ');
    await vi.waitFor(() => expect(completionStatus(view.state)).toBeNull());
  });
});

describe('titled URL paste texts', () => {
  it.each([
    ['https://example.org/a', 'https://example.org/a'],
    ['http://x.org', 'http://x.org'],
    ['https://user@x.org', null],
    ['https://u:p@x.org', null],
    ['https://x.org/a b', null],
    ['ftp://x.org', null],
    ['https://', null],
    ['https://x.org/<', null],
    ['https://x.org/' + 'a'.repeat(8200), null],
  ])('%s', (text, expected) => {
    expect(pastedUrl(text)).toBe(expected);
  });

  it('builds the titled link and cleans the title', () => {
    expect(titledLink('A [b] & c!', 'https://x.org/?a=1&b=<\\>')).toBe(
      '[A \\[b\\] \\& c\\!](<https://x.org/?a=1&amp;b=%3C%5C%3E>)',
    );
    expect(cleanTitle('  a\n\t b\u0000\u0007c ')).toBe('a b c');
    expect([...cleanTitle('é'.repeat(600))]).toHaveLength(512);
  });

  it('reads a fetched title as text without running the page', () => {
    const w = window as unknown as {canary?: number};
    const html =
      '<html><head><title>Hi &amp; <b>there</b></title><script>window.canary=1</script></head><body><img src=x onerror="window.canary=2"></body></html>';
    expect(pageTitle(html)).toBe('Hi & <b>there</b>');
    expect(pageTitle('<p>no title</p>')).toBe('');
    expect(w.canary).toBeUndefined();
  });
});

describe('hostile link text draws no script', () => {
  it('aliases, titles, labels and destinations stay text', () => {
    const w = window as unknown as {canary?: number};
    const doc = [
      '[[x|<img src=x onerror="window.canary=1">]] [[evil]]',
      '[<script>window.canary=2</script>](https://a.org/"><svg onload=window.canary=3>)',
      '[<b onclick="window.canary=4">b</b>](javascript:window.canary=5) <javascript:alert(1)>',
      '#tag<img src=x onerror=window.canary=6>',
    ].join('\n');
    const view = mount(
      doc,
      options({
        resolveNote: (id) => (id === 'evil' ? {title: '<svg onload="window.canary=7">'} : null),
      }),
      0,
    );
    const labels = [...view.dom.querySelectorAll('.cm-wikilink-rendered')].map(
      (e) => e.textContent,
    );
    expect(labels).toContain('<img src=x onerror="window.canary=1">');
    expect(labels).toContain('<svg onload="window.canary=7">');
    // Open the actions of the evil note so the tooltip is drawn too.
    view.dispatch({selection: {anchor: doc.indexOf('[[evil]]') + 3}});
    expect(view.dom.querySelector('.cm-link-actions')).not.toBeNull();
    expect(
      view.dom.querySelector('script, img:not(.cm-widgetBuffer), svg, iframe, a[href]'),
    ).toBeNull();
    for (const el of view.dom.querySelectorAll('*'))
      for (const attr of el.attributes) {
        expect(attr.name.startsWith('on'), `${el.tagName} ${attr.name}`).toBe(false);
        expect(/javascript:/i.test(attr.value), `${el.tagName} ${attr.name}`).toBe(false);
      }
    expect(w.canary).toBeUndefined();
  });
});

describe('links and tags found again after an edit equal a scan from scratch', () => {
  const settled = (s: EditorState) => {
    if (syntaxTreeAvailable(s)) return s;
    ensureSyntaxTree(s, s.doc.length, 10_000);
    return s.update({}).state;
  };
  const pieces = [
    '[[a]]',
    '[[alpha|x]]',
    '[[',
    ']]',
    '[',
    ']',
    '|',
    '#tag',
    ' #t/x',
    '#',
    '[x](https://e.org)',
    'https://e.org/p ',
    '<https://a.b>',
    '`',
    '``',
    '$',
    '$x$',
    '<b>',
    '</b>',
    '\n',
    '\n\n',
    'x',
    ' ',
    '    ',
    '\\',
  ];
  // At a line start, where they open or close what hides tags and links far below.
  const blockPieces = ['```\n', '````\n', '~~~\n', '    code #c\n', '---\n', '$$\n', '<div>\n'];
  const start = [
    '---',
    'tags: [a]',
    '---',
    '# Head #notatag',
    '',
    'Text #one and [[alpha]] and [[plain|P]] and [[gone]] [x](https://a.org) <https://b.org>.',
    'A bare https://c.org/x and `#code [[a]]` and (#two) [brackets].',
    '',
    '```',
    '#hidden [[a]] https://d.org',
    '```',
    '',
    '    #indented',
    '',
    '~~~~',
    'still #hidden',
    '~~~',
    '~~~~',
    '',
    '- item #three [[alpha|al]]',
    '> quote https://e.org #four',
    '',
    '| a | [[alpha]] |',
    '|---|---|',
    '| #t | https://f.org |',
    '',
    '$[[a]]$ <span>[[a]]</span>',
    '',
    'A [label over',
    'two lines](https://g.org/[[alpha]]) and [[[plain]]](https://h.org).',
  ].join('\n');

  const listing = (s: EditorState, set: DecorationSet) => {
    const out: string[] = [];
    set.between(0, s.doc.length, (from, to, d) => {
      const link = (d.spec.widget as {link?: {source: string; label: string}} | undefined)?.link;
      out.push(
        `${from}-${to}:${d.spec.class ?? ''}:${d.spec.attributes?.['data-hashtag'] ?? ''}:` +
          (link ? `${link.source}:${link.label}` : ''),
      );
    });
    return out;
  };
  const drawn = (s: EditorState) =>
    s
      .facet(EditorView.decorations)
      .filter((d): d is DecorationSet => typeof d !== 'function')
      .map((set) => listing(s, set));

  const languages = {gfm: markdown({base: markdownLanguage}), note: noteMarkdown};
  it.each([
    [1, 'gfm'],
    [2, 'gfm'],
    [3, 'note'],
    [4, 'note'],
  ] as const)(
    'seed %i, %s dialect: 200 random edits',
    async (seed, dialect) => {
      const rand = seededRandom(seed);
      const opts = options();
      const extensions = () => [languages[dialect], linksAndTags(opts)];
      const make = (doc: string, selection: EditorSelection) =>
        settled(EditorState.create({doc, selection, extensions: extensions()}));
      let s = make(start, EditorSelection.single(0));
      let readings = 0;
      const view = mountEditor(s);
      for (let step = 0; step < 200; step++) {
        if (step % 10 === 9) await yieldToRunner();
        const len = s.doc.length;
        const {at, change} = randomEdit(rand, s.doc, pieces, blockPieces);
        let spec: TransactionSpec;
        if (change) {
          spec = change;
        } else {
          spec = {selection: EditorSelection.range(at, Math.min(len, at + Math.floor(rand() * 8)))};
        }
        s = settled(s.update(spec).state);
        view.dispatch(spec);
        const fresh = make(s.doc.toString(), s.selection);
        const where = `seed ${seed} step ${step}`;
        const scan = linkScanOf(s)!;
        const freshScan = linkScanOf(fresh)!;
        expect(scannedLinks(scan), where).toEqual(scannedLinks(freshScan));
        expect(scannedLinks(scan)).toEqual(linkRecords(s, opts));
        expect(scan.fences).toEqual(freshScan.fences);
        expect(listing(s, scan.marks), where).toEqual(listing(fresh, freshScan.marks));
        expect(listing(s, scan.widgets), where).toEqual(listing(fresh, freshScan.widgets));
        expect(drawn(s), where).toEqual(drawn(fresh));
        // The tags drawn are the ones the note list derives.
        expect(
          listing(s, scan.marks).filter((m) => m.includes('cm-hashtag')),
          where,
        ).toEqual(
          findHashtags(s.doc.toString()).map((h) => `${h.from}-${h.to}:cm-hashtag:${h.tag}:`),
        );
        // A completion at each "#" reads the same tags from the scan as from the whole text.
        const text = s.doc.toString();
        for (let hash = text.indexOf('#'); hash >= 0; hash = text.indexOf('#', hash + 1)) {
          const end = hash + 1 + /^[A-Za-z0-9_/-]*/.exec(text.slice(hash + 1))![0].length;
          const fromScan = tagsFromScan(s, hash, end);
          if (fromScan) readings++;
          expect(fromScan ?? tagsFromText(s, hash, end), `${where} # at ${hash}`).toEqual(
            tagsFromText(s, hash, end),
          );
        }
      }
      expect(readings).toBeGreaterThan(200);
      expect(view.state.doc.toString()).toBe(s.doc.toString());
      // The view parses within a time budget; on a busy machine it may not have reached the end.
      forceParsing(view, view.state.doc.length, 10_000);
      expect(drawn(view.state)).toEqual(drawn(s));
    },
    60_000,
  );
});
