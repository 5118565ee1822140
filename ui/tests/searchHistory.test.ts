// @vitest-environment jsdom
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import CurrentWork from '../src/lib/components/CurrentWork.svelte';
import Palette from '../src/lib/components/Palette.svelte';
import {buildGroups} from '../src/lib/workspace/currentWork';
import FoundThroughSearch from '../src/lib/noteContext/FoundThroughSearch.svelte';
import type {SearchDocument, SearchHit} from '../src/lib/ipc/types';
import {Palette as PaletteController, type PaletteHost} from '../src/lib/palette/palette.svelte';
import {
  SEARCH_HISTORY_TEXTS,
  SearchHistory,
  hitIdentity,
  noteDocumentIdentity,
  sourceDocumentIdentity,
} from '../src/lib/palette/searchHistory.svelte';
import type {Workspace} from '../src/lib/workspace/workspace.svelte';
import {fakeNative, note, registered, searchHit, searchWorld} from './fakes';
import {searchGarden, startedOn} from './searchGarden';

const inputs = (n: ReturnType<typeof fakeNative>, command: string) =>
  n.calls.filter((c) => c.command === command).map((c) => c.input);

// Types the query into the open palette and waits for its search.
async function typed(ws: Workspace, query: string) {
  if (!ws.palette.open) ws.showPalette();
  ws.palette.setQuery(query);
  await vi.waitFor(() => expect(ws.palette.busy).toBe(false));
}

const FILES = {
  'repo-1/docs/guide.md': {path: 'docs/guide.md', title: 'guide.md', content: '# Guide\n\nA\nB'},
};

describe('search histories in the palette', () => {
  it('a query typed and a hit opened records the query once and the document once', async () => {
    const world = searchWorld({hits: [searchHit('note', 'plan')]});
    const n = searchGarden(world, [note('plan')]);
    const ws = await startedOn(n);
    await typed(ws, '  plan ');
    const row = ws.palette.rows.find((r) => r.kind === 'hit')!;
    await ws.palette.run(row);
    await vi.waitFor(() => expect(world.documents).toHaveLength(1));
    expect(ws.doc?.id).toBe('plan');
    expect(ws.palette.open).toBe(false);
    expect(inputs(n, 'record_recent_search')).toEqual([{query: '  plan '}]);
    expect(inputs(n, 'record_search_document')).toEqual([
      {hit: searchHit('note', 'plan'), query: 'plan'},
    ]);
    expect(ws.searchHistory.keywords).toEqual(['  plan ']);
    // The recorded list is the answer's: the open note was found through that query.
    await vi.waitFor(() => expect(ws.foundThrough).toBe('plan'));
  });

  it.each([
    ['a note of the list with an empty query', '', 'notes', 'note', 0, 0],
    ['a repository hit with an empty query', '', 'all', 'hit', 0, 0],
    ['Enter on a blank query with nothing listed', '   ', 'web', null, 0, 0],
    ['Enter on a query with nothing listed', 'zzz', 'notes', null, 1, 0],
    ['a hit that opens nothing', 'ghost', 'all', 'hit', 1, 0],
  ] as const)(
    '%s: %i recent searches, %i documents recorded',
    async (_, query, tab, kind, recent, docs) => {
      const world = searchWorld({
        hits: [searchHit('repository', 'guide'), searchHit('note', 'ghost', {noteId: null})],
        files: FILES,
        repositories: [registered('repo-1')],
      });
      const n = searchGarden(world, [note('plan')]);
      const ws = await startedOn(n);
      ws.showPalette();
      ws.palette.setTab(tab);
      await typed(ws, query);
      if (kind) {
        const row = ws.palette.rows.find((r) => r.kind === kind)!;
        await ws.palette.run(row);
      } else {
        expect(ws.palette.rows).toEqual([]);
        await ws.palette.runSelected();
      }
      await new Promise((r) => setTimeout(r, 20));
      expect(inputs(n, 'record_recent_search')).toHaveLength(recent);
      expect(inputs(n, 'record_search_document')).toHaveLength(docs);
    },
  );

  it('opens a repository hit as a source page at its line and records it', async () => {
    const world = searchWorld({
      hits: [searchHit('repository', 'guide')],
      files: FILES,
      repositories: [registered('repo-1')],
    });
    const n = searchGarden(world, []);
    const ws = await startedOn(n);
    await typed(ws, 'guide');
    await ws.palette.run(ws.palette.rows.find((r) => r.kind === 'hit')!);
    await vi.waitFor(() => expect(ws.page.kind).toBe('source'));
    expect(inputs(n, 'open_repository_file')).toEqual([
      {repositoryId: 'repo-1', path: 'docs/guide.md'},
    ]);
    expect(ws.source).toMatchObject({repositoryId: 'repo-1', path: 'docs/guide.md', line: 3});
    expect(ws.source?.file.title).toBe('guide.md');
    await vi.waitFor(() => expect(ws.foundThrough).toBe('guide'));
  });

  it('"Found through search" shows the first matching document\'s query for a note and a source', async () => {
    const doc = (hit: SearchHit, query: string): SearchDocument => ({hit, query, openedAt: ''});
    const world = searchWorld({
      documents: [
        doc(searchHit('repository', 'guide'), 'repo query'),
        doc(searchHit('note', 'other'), 'other query'),
        doc(searchHit('note', 'plan'), 'first plan query'),
        doc(searchHit('note', 'plan'), 'later plan query'),
      ],
      files: FILES,
      repositories: [registered('repo-1')],
    });
    const n = searchGarden(world, [note('plan')]);
    const ws = await startedOn(n, '#/notes/plan');
    await vi.waitFor(() => expect(ws.searchDocs).toHaveLength(4));
    expect(ws.foundThrough).toBe('first plan query');
    await ws.openPath('/repositories/repo-1/source/docs%2Fguide.md');
    expect(ws.foundThrough).toBe('repo query');
    await ws.openPath('/');
    expect(ws.foundThrough).toBeNull();
    // Clicking it runs the query in the palette again.
    ws.repeatSearch('repo query');
    expect(ws.palette.open).toBe(true);
    expect(ws.palette.query).toBe('repo query');
  });

  it.each([
    [
      'the query',
      {record_recent_search: () => Promise.reject('disk full')},
      'palette',
      'Search history could not be saved: disk full',
    ],
    [
      'the document',
      {record_search_document: () => Promise.reject('Invalid search-documents.yaml: x')},
      'palette',
      'Search document history could not be saved: Invalid search-documents.yaml: x',
    ],
    [
      'the document from Current work',
      {record_search_document: () => Promise.reject('disk full')},
      'current work',
      'Search history could not be saved: disk full',
    ],
  ])(
    'a failure to record %s goes to the status line and never blocks opening',
    async (_, extra, from, text) => {
      const hit = searchHit('repository', 'guide');
      const world = searchWorld({
        hits: [hit],
        files: FILES,
        repositories: [registered('repo-1')],
        documents: [{hit, query: 'guide', openedAt: ''}],
      });
      const n = searchGarden(world, [], extra);
      const ws = await startedOn(n);
      if (from === 'palette') {
        await typed(ws, 'guide');
        await ws.palette.run(ws.palette.rows.find((r) => r.kind === 'hit')!);
      } else {
        await vi.waitFor(() => expect(ws.searchDocs).toHaveLength(1));
        const item = ws.groups.find((g) => g.key === 'searches')!.items[0];
        await ws.openItem(item);
      }
      await vi.waitFor(() => expect(ws.status).toBe(text));
      expect(ws.page.kind).toBe('source');
    },
  );

  it('shows "Search history unavailable" when the search documents cannot be read', async () => {
    const n = searchGarden(searchWorld(), [note('plan')], {
      list_search_documents: () => Promise.reject('Invalid search-documents.yaml: bad'),
    });
    const ws = await startedOn(n, '#/notes/plan');
    await vi.waitFor(() => expect(ws.searchDocsError).toBe('Invalid search-documents.yaml: bad'));
    const target = document.createElement('div');
    document.body.append(target);
    const repeat = vi.fn();
    const app = mount(FoundThroughSearch, {
      target,
      props: {query: 'plan', error: ws.searchDocsError, repeat},
    });
    flushSync();
    expect(target.querySelector('[role="alert"]')?.textContent).toBe(
      'Search history unavailable: Invalid search-documents.yaml: bad',
    );
    expect(target.querySelector('h3')?.textContent).toBe('Found through search');
    target.querySelector<HTMLButtonElement>('.found-query')!.click();
    expect(repeat).toHaveBeenCalledWith('plan');
    unmount(app);
    target.remove();
  });
});

describe('search history lists', () => {
  const hit = (id: string) => searchHit('note', id);
  const doc = (id: string, query = id): SearchDocument => ({hit: hit(id), query, openedAt: ''});

  function history() {
    const pending: {
      command: string;
      resolve: (v: unknown) => void;
      reject: (e: unknown) => void;
    }[] = [];
    const wait = (command: string) =>
      new Promise<never>((resolve, reject) =>
        pending.push({command, resolve: resolve as (v: unknown) => void, reject}),
      );
    const status = vi.fn();
    const h = new SearchHistory({
      client: () => ({
        recordRecentSearch: () => wait('recent'),
        listSearchDocuments: () => wait('list'),
        recordSearchDocument: () => wait('record'),
      }),
      status,
      disposed: () => false,
    });
    return {h, pending, status};
  }

  it('an older "record_search_document" answer never replaces a newer list', async () => {
    const {h, pending} = history();
    const first = h.recordDocument(hit('a'), 'a');
    const second = h.recordDocument(hit('b'), 'b');
    pending[1].resolve([doc('b'), doc('a')]);
    await second;
    pending[0].resolve([doc('a')]);
    await first;
    expect(h.documents.map((d) => d.query)).toEqual(['b', 'a']);
  });

  it('a list reload that a recording overtook, or an older reload, is dropped', async () => {
    const {h, pending} = history();
    const reload = h.reloadDocuments();
    const record = h.recordDocument(hit('b'), ' b ');
    pending[1].resolve([doc('b')]);
    await record;
    pending[0].resolve([]);
    await reload;
    expect(h.documents.map((d) => d.query)).toEqual(['b']);
    const older = h.reloadDocuments();
    const newer = h.reloadDocuments();
    pending[3].resolve([doc('new')]);
    await newer;
    pending[2].reject('late failure');
    await older;
    expect(h.documents.map((d) => d.query)).toEqual(['new']);
    expect(h.documentsError).toBe('');
  });

  it('a recent-search answer replaces the list unless a newer record started', async () => {
    const {h, pending} = history();
    const mark = h.recentMark();
    const first = h.recordQuery('one');
    const second = h.recordQuery('two');
    pending[1].resolve([
      {query: 'two', submittedAt: ''},
      {query: 'one', submittedAt: ''},
    ]);
    await second;
    pending[0].resolve([{query: 'one', submittedAt: ''}]);
    await first;
    // A reload begun before the records is older than them.
    h.applyRecent([], mark);
    expect(h.keywords).toEqual(['two', 'one']);
    await h.recordQuery('   ');
    expect(pending).toHaveLength(2);
  });

  it('names what a hit points at as the pages name themselves', () => {
    expect(hitIdentity(searchHit('note', 'plan'))).toBe(noteDocumentIdentity('plan'));
    expect(hitIdentity(searchHit('repository', 'guide'))).toBe(
      sourceDocumentIdentity('repo-1', 'docs/guide.md'),
    );
    expect(hitIdentity(searchHit('web', 'w'))).toBe(JSON.stringify(['web', 'a'.repeat(64)]));
  });
});

describe('palette keywords and warnings', () => {
  let app: ReturnType<typeof mount> | null = null;
  afterEach(() => {
    if (app) unmount(app);
    app = null;
    document.body.innerHTML = '';
  });

  function render(keywords: string[], warnings: string[], operations = false) {
    const host: PaletteHost = {
      search: async () => ({hits: [], warnings}),
      notes: () => [],
      openNote: () => {},
      openHit: () => {},
      openAddress: () => {},
      searchWeb: () => {},
      rendered: async () => {},
      recentQueries: () => keywords,
      operations: operations
        ? () => ({
            target: null,
            commands: [
              {
                group: 'Navigate',
                id: 'settings',
                label: 'Settings',
                reason: null,
                hint: null,
                keywords: '',
                afterClose: false,
                focusEditor: false,
                text: 'operation operations navigate settings',
                run: () => true,
              },
            ],
          })
        : undefined,
    };
    const palette = new PaletteController(host);
    app = mount(Palette, {target: document.body, props: {palette}});
    palette.show();
    flushSync();
    return palette;
  }

  it('lists the warnings, then the recent keywords as chips; a chip sets and focuses the query', async () => {
    const palette = render(
      ['alpha', 'beta'],
      ['Semantic model is busy indexing; try again shortly'],
    );
    await vi.waitFor(() => {
      flushSync();
      expect(document.querySelector('.warning')).not.toBeNull();
    });
    const results = document.querySelector('.results')!;
    const order = [...results.querySelectorAll('.warning, .keywords h3, .chip')].map((e) =>
      e.textContent?.trim(),
    );
    expect(order).toEqual([
      'Semantic model is busy indexing; try again shortly',
      SEARCH_HISTORY_TEXTS.recentKeywords,
      'alpha',
      'beta',
    ]);
    const chip = document.querySelectorAll<HTMLButtonElement>('.chip')[1];
    chip.focus();
    const selected = palette.selected;
    chip.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown', bubbles: true}));
    expect(palette.selected).toBe(selected);
    chip.click();
    flushSync();
    expect(palette.query).toBe('beta');
    expect(document.activeElement).toBe(document.querySelector('.palette input'));
  });

  it.each([
    ['all', true],
    ['notes', true],
    ['web', false],
    ['operations', false],
  ] as const)('with operations, the %s tab shows keywords: %s', (tab, shown) => {
    const palette = render(['alpha'], [], true);
    palette.setTab(tab);
    flushSync();
    expect(document.querySelectorAll('.chip').length).toBe(shown ? 1 : 0);
  });
});

describe('Current work keywords', () => {
  it('lists the recent keywords under the searches; a chip runs its search, keeping its keys', () => {
    const onOpen = vi.fn();
    const onKeyword = vi.fn();
    const doc: SearchDocument = {hit: searchHit('note', 'plan'), query: 'plan', openedAt: ''};
    const app = mount(CurrentWork, {
      target: document.body,
      props: {
        groups: buildGroups([], [doc], []),
        searchError: '',
        repoWarnings: [],
        onOpen,
        keywords: ['plan', 'guide'],
        onKeyword,
      },
    });
    flushSync();
    const column = document.querySelector('[data-group="searches"]')!;
    const chips = [...column.querySelectorAll<HTMLButtonElement>('.chip')];
    expect(chips.map((c) => c.textContent?.trim())).toEqual(['plan', 'guide']);
    chips[1].dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    expect(onOpen).not.toHaveBeenCalled();
    chips[1].click();
    expect(onKeyword).toHaveBeenCalledWith('guide');
    unmount(app);
    document.body.innerHTML = '';
  });
});
