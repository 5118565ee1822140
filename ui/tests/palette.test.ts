import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import type {NoteSummary, SearchAnswer, SearchHit} from '../src/lib/ipc/types';
import {PREVIEW_DELAY_MS, Palette, type PaletteHost} from '../src/lib/palette/palette.svelte';
import {parseQuery} from '../src/lib/palette/query';

const noteSummary = (id: string): NoteSummary => ({
  id,
  kind: 'note',
  title: id,
  preview: '',
  date: null,
  updatedAt: '',
});

const hit = (sourceType: SearchHit['sourceType'], id: string): SearchHit => ({
  id,
  title: id,
  preview: '',
  sourceType,
  noteId: sourceType === 'note' ? id : null,
  webPageId: sourceType === 'web' ? id : undefined,
  repositoryId: sourceType === 'repository' ? 'r' : null,
  path: sourceType === 'repository' ? 'a.md' : null,
  sourceLine: null,
  score: 1,
});

function setup(answer: (query: string, scope?: 'web') => Promise<SearchAnswer> | SearchAnswer) {
  const searches: [string, 'web' | undefined][] = [];
  const log: string[] = [];
  const notes = Array.from({length: 30}, (_, i) => noteSummary(`n${i}`));
  const host: PaletteHost = {
    search: async (q, scope) => {
      searches.push([q, scope]);
      return answer(q, scope);
    },
    notes: () => notes,
    openNote: (id) => void log.push(`note ${id}`),
    openHit: (h) => void log.push(`hit ${h.id}`),
    openAddress: (url) => void log.push(`open ${url}`),
    searchWeb: (q) => void log.push(`search ${q}`),
    rendered: async () => void log.push('rendered'),
  };
  const palette = new Palette(host);
  palette.show();
  return {palette, searches, log};
}

const all: SearchAnswer = {
  hits: [hit('note', 'hn'), hit('repository', 'hr'), hit('web', 'hw')],
  warnings: [],
};

const groupTitles = (p: Palette) => p.groups.map((g) => `${g.title}:${g.rows.length}`);

describe('palette query types', () => {
  it.each([
    ['web: two words', 'web', 'two words'],
    ['Web Pages  x', 'web', 'x'],
    ['notes', 'note', ''],
    ['find repository files:  a   b', 'repository', 'find a b'],
    ['website', null, 'website'],
    ['  plain   words ', null, 'plain   words'],
  ] as const)('%j is %s with %j', (query, type, text) => {
    expect(parseQuery(query)).toEqual({type, text});
  });
});

describe('palette', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('searches "web: two words" with scope web and shows only the Web group', async () => {
    const {palette, searches} = setup(() => all);
    palette.setQuery('web: two words');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    expect(searches.at(-1)).toEqual(['two words', 'web']);
    expect(groupTitles(palette)).toEqual(['Web:2']);
    expect(palette.rows.at(-1)).toMatchObject({label: 'Search the web for “two words”'});
  });

  it('lists 20 notes for "notes" alone, with no web action or repository files', async () => {
    const {palette} = setup(() => all);
    palette.setQuery('notes');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    expect(groupTitles(palette)).toEqual(['Notes:20']);
    palette.setQuery('');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    expect(groupTitles(palette)).toEqual(['Notes:5', 'Repository files:1', 'Web:1']);
    expect(palette.status).toBe('Recent notes and indexed files · type to find more');
  });

  it.each([
    ['x.org', 'Open https://x.org/'],
    ['localhost', 'Open https://localhost/'],
    ['x.org y', 'Search the web for “x.org y”'],
    ['foo', 'Search the web for “foo”'],
    ['javascript:alert(1)', 'Search the web for “javascript:alert(1)”'],
  ])('%j offers %j', (query, label) => {
    const {palette} = setup(() => ({hits: [], warnings: []}));
    palette.setQuery(query);
    expect(palette.rows.map((r) => (r.kind === 'web' ? r.label : r.key))).toEqual([label]);
  });

  it('sends one search for two queries within 180 ms; an older answer never replaces a newer one', async () => {
    const answers: Record<string, (a: SearchAnswer) => void> = {};
    const {palette, searches} = setup((q) => new Promise((r) => (answers[q] = r)));
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    palette.setQuery('a');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS - 1);
    palette.setQuery('ab');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    expect(searches).toEqual([
      ['', undefined],
      ['ab', undefined],
    ]);
    palette.setQuery('abc');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    answers['abc']({hits: [hit('note', 'new')], warnings: []});
    answers['ab']({hits: [hit('note', 'old')], warnings: []});
    await vi.advanceTimersByTimeAsync(0);
    expect(palette.hits.map((h) => h.id)).toEqual(['new']);
    expect(palette.busy).toBe(false);
  });

  it('keeps hits disabled while busy, a failure leaves one warning', async () => {
    let fail = false;
    const {palette} = setup(() => {
      if (fail) throw 'Search index is busy';
      return all;
    });
    palette.setQuery('q');
    expect(palette.status).toBe('Searching files…');
    expect(palette.selected).toBe(0); // the web action, the only enabled row
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    expect(palette.rows.every((r) => !r.disabled)).toBe(true);
    expect(palette.status).toBe('4 results');
    fail = true;
    palette.setQuery('qq');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    expect(palette.warnings).toEqual(['Search index is busy']);
  });

  it('the web tab searches the whole query with scope web and returns to all on close', async () => {
    const {palette, searches} = setup(() => all);
    palette.setQuery('notes about x');
    palette.setTab('web');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    expect(searches.at(-1)).toEqual(['notes about x', 'web']);
    palette.close();
    expect(palette.tab).toBe('all');
  });

  it('moves through tabs and enabled rows by key, and runs the web action after closing', async () => {
    const {palette, log} = setup(() => all);
    palette.key({key: 'ArrowLeft'}, true);
    expect(palette.tab).toBe('notes');
    palette.key({key: 'ArrowLeft'}, true);
    expect(palette.tab).toBe('unavailable');
    expect(palette.status).toBe('Unavailable · 0');
    palette.key({key: 'ArrowRight'}, true);
    palette.key({key: 'ArrowRight'}, true);
    expect(palette.tab).toBe('all');
    palette.setQuery('x.org');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    expect(palette.key({key: 'ArrowLeft'}, false)).toBe(false);
    palette.key({key: 'End'}, false);
    expect(palette.rows[palette.selected].kind).toBe('web');
    palette.key({key: 'ArrowDown'}, false);
    expect(palette.selected).toBe(0);
    palette.key({key: 'ArrowUp'}, false);
    await palette.runSelected();
    expect(palette.open).toBe(false);
    expect(log).toEqual(['rendered', 'open https://x.org/']);
  });

  it('opens notes and hits, and does nothing with a disabled row', async () => {
    const {palette, log} = setup(() => all);
    await palette.run(palette.rows[0]); // busy: disabled
    expect(palette.open).toBe(true);
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    await palette.run(palette.rows[0]);
    palette.show();
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    await palette.run(palette.rows.at(-1)!);
    expect(log).toEqual(['note n0', 'hit hw']);
  });
});
