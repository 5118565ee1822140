import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import type {NoteSummary, SearchAnswer, SearchHit} from '../src/lib/ipc/types';
import {
  MORE_RESULTS_LABEL,
  PREVIEW_DELAY_MS,
  Palette,
  type PaletteHost,
} from '../src/lib/palette/palette.svelte';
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

function setup(
  answer: (query: string, scope?: 'web', limit?: number) => Promise<SearchAnswer> | SearchAnswer,
) {
  const searches: [string, 'web' | undefined][] = [];
  const limits: (number | undefined)[] = [];
  const log: string[] = [];
  const notes = Array.from({length: 30}, (_, i) => noteSummary(`n${i}`));
  const host: PaletteHost = {
    search: async (q, scope, limit) => {
      searches.push([q, scope]);
      limits.push(limit);
      return answer(q, scope, limit);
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
  return {palette, searches, limits, log};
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
    // No hit of the query before the failure is left.
    expect(palette.hits).toEqual([]);
  });

  it('keeps the last rows, disabled, while the next search runs; its answer selects its first row', async () => {
    const answers: Record<string, (a: SearchAnswer) => void> = {};
    const {palette} = setup((q) => new Promise((r) => (answers[q] = r)));
    const shown = () =>
      palette.rows.map((r) => (r.kind === 'hit' ? r.hit.id : r.kind) + (r.disabled ? '-' : ''));
    palette.setQuery('ab');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    answers['ab']({hits: [hit('note', 'a1'), hit('note', 'a2')], warnings: []});
    await vi.advanceTimersByTimeAsync(0);
    expect(shown()).toEqual(['a1', 'a2', 'web']);
    palette.setQuery('abc');
    // Not blanked: the hits of "ab" stay until those of "abc" come, but cannot be opened.
    expect(shown()).toEqual(['a1-', 'a2-', 'web']);
    expect(palette.status).toBe('Searching files…');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    expect(shown()).toEqual(['a1-', 'a2-', 'web']);
    answers['abc']({hits: [hit('note', 'c1'), hit('note', 'c2'), hit('note', 'c3')], warnings: []});
    await vi.advanceTimersByTimeAsync(0);
    expect(shown()).toEqual(['c1', 'c2', 'c3', 'web']);
    expect(palette.selected).toBe(0);
    // A row the user moved to while the search ran stays chosen when the answer comes.
    palette.setQuery('abcd');
    palette.key({key: 'End'}, false);
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    answers['abcd']({hits: [hit('note', 'd1')], warnings: []});
    await vi.advanceTimersByTimeAsync(0);
    expect(palette.rows[palette.selected].kind).toBe('web');
  });

  it('offers more results while the answer is full, 20 more at a time up to 100', async () => {
    const many = (n: number) => Array.from({length: n}, (_, i) => hit('note', `h${i}`));
    let total = 130;
    const {palette, limits} = setup((_q, _s, limit = 20) => ({
      hits: many(Math.min(limit, total)),
      warnings: [],
    }));
    const hitCount = () => palette.rows.filter((r) => r.kind === 'hit').length;
    palette.setQuery('many');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    expect(limits.at(-1)).toBe(20);
    expect(hitCount()).toBe(20);
    expect(palette.rows.at(-1)).toMatchObject({kind: 'more', label: MORE_RESULTS_LABEL});
    expect(palette.status).toBe('21 results');
    for (const limit of [40, 60, 80, 100]) {
      // End then Enter reaches it from the keyboard.
      palette.key({key: 'End'}, false);
      expect(palette.rows[palette.selected].kind).toBe('more');
      palette.key({key: 'Enter'}, false);
      // The rows stay while more are fetched, with no wait for typing to settle.
      expect(hitCount()).toBe(limit - 20);
      await vi.advanceTimersByTimeAsync(0);
      expect(limits.at(-1)).toBe(limit);
      expect(hitCount()).toBe(limit);
      // The first new hit is selected.
      const chosen = palette.rows[palette.selected];
      expect(chosen.kind === 'hit' && chosen.hit.id).toBe(`h${limit - 20}`);
    }
    expect(palette.rows.some((r) => r.kind === 'more')).toBe(false);
    // A new query starts again at 20; an answer with fewer hits than asked offers no more.
    total = 7;
    palette.setQuery('fewer');
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
    expect(limits.at(-1)).toBe(20);
    expect(hitCount()).toBe(7);
    expect(palette.rows.some((r) => r.kind === 'more')).toBe(false);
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
