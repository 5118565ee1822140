import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import type {PageHistoryAnswer} from '../src/lib/ipc/types';
import {
  PageHistory,
  PAGE_HISTORY_ERROR,
  ROLL_UP_AFTER_MS,
  RollUpPanel,
  dayLayerParts,
  destinationCard,
} from '../src/lib/workspace/pageHistory';
import {
  NAVIGATION_BLOCKED,
  type OpenOutcome,
  WorkspaceRouter,
  stampedIndex,
} from '../src/lib/workspace/router';
import {FakeHistory} from './fakes';

function setup(
  opts: {open?: (p: string) => Promise<OpenOutcome>; save?: () => Promise<boolean>} = {},
) {
  const h = new FakeHistory();
  const statuses: string[] = [];
  const opened: string[] = [];
  const router = new WorkspaceRouter(h, {
    open: opts.open ?? (async (p) => (opened.push(p), 'opened')),
    saveForBack: opts.save ?? (async () => true),
    showHome: async () => opened.push('home'),
    status: (t) => statuses.push(t),
  });
  let accepting: Promise<void> = Promise.resolve();
  h.onPop = () => (accepting = router.acceptLocation());
  const settle = async () => {
    await new Promise((r) => setTimeout(r, 0));
    await accepting;
  };
  return {h, router, statuses, opened, settle};
}

describe('router and back', () => {
  it('initialises with the first path that opens, else the fallback, else "/"', async () => {
    const a = setup({
      open: async (p) => (p === '/notes/gone' ? Promise.reject('Note not found') : 'opened'),
    });
    expect(await a.router.initialize('/notes/gone', '/daily/2024-05-01')).toBe('/daily/2024-05-01');
    expect(a.statuses).toEqual(['Note not found']);
    expect(a.h.hash).toBe('#/daily/2024-05-01');
    expect(stampedIndex(a.h.state)).toBe(0);

    const b = setup({open: async () => Promise.reject('nothing opens')});
    expect(await b.router.initialize(null, '/daily/2024-05-01')).toBe('/');
    expect(b.h.hash).toBe('#/');
  });

  it('records pages as history entries and goes back one entry', async () => {
    const {h, router, opened, settle} = setup();
    await router.initialize(null, '/daily/2024-05-01');
    await router.recordPath('/notes/a');
    await router.recordPath('/notes/a'); // same page: nothing
    await router.recordPath('/notes/b');
    expect(h.entries.map((e) => e.hash)).toEqual(['#/daily/2024-05-01', '#/notes/a', '#/notes/b']);
    expect(router.index).toBe(2);
    opened.length = 0;
    expect(await router.back()).toBe(true);
    await settle();
    expect(opened).toEqual(['/notes/a']);
    expect(router.currentPath).toBe('/notes/a');
    expect(router.index).toBe(1);
    // Recording after going back drops the entries above.
    await router.recordPath('/notes/c');
    expect(router.entries.map((e) => e.path)).toEqual([
      '/daily/2024-05-01',
      '/notes/a',
      '/notes/c',
    ]);
  });

  it('leaving a blank draft replaces its entry', async () => {
    const {h, router} = setup();
    await router.initialize(null, '/notes/draft');
    await router.recordPath('/notes/real', true);
    expect(h.entries.map((e) => e.hash)).toEqual(['#/notes/real']);
    expect(router.canGoBack).toBe(false);
  });

  it('going back when the note cannot be saved keeps the page', async () => {
    const {h, router, statuses} = setup({save: async () => false});
    await router.initialize(null, '/notes/a');
    await router.recordPath('/notes/b');
    expect(await router.back()).toBe(false);
    expect(statuses).toEqual([NAVIGATION_BLOCKED]);
    expect(h.hash).toBe('#/notes/b');
  });

  it('a history step the page refuses returns the location to the current page', async () => {
    let block = false;
    const {h, router, statuses, settle} = setup({open: async () => (block ? 'blocked' : 'opened')});
    await router.initialize(null, '/notes/a');
    await router.recordPath('/notes/b');
    block = true;
    h.go(-1);
    await settle();
    expect(statuses).toEqual([NAVIGATION_BLOCKED]);
    await settle(); // the restoring step forward is accepted as the current page: nothing opens
    expect(h.hash).toBe('#/notes/b');
    expect(router.currentPath).toBe('/notes/b');
  });

  it('a location that fails to parse shows the parse error and is replaced', async () => {
    const {h, router, statuses} = setup({
      open: async (p) =>
        p.startsWith('/notes/') ? 'opened' : Promise.reject(new Error('Unknown workspace page')),
    });
    await router.initialize(null, '/notes/a');
    h.entries[h.at] = {state: h.state, hash: '#/nowhere'}; // typed fragment, no stamped index change
    h.entries[h.at].state = null;
    await router.acceptLocation();
    expect(statuses).toEqual(['Unknown workspace page']);
    expect(h.hash).toBe('#/notes/a');
  });

  it('back or home shows Current work at the first entry', async () => {
    const {router, opened} = setup();
    await router.initialize(null, '/notes/a');
    await router.backOrHome();
    expect(opened.at(-1)).toBe('home');
  });
});

describe('page history', () => {
  function make(initial: string[], current = '/notes/now') {
    const calls: string[] = [];
    const statuses: string[] = [];
    let cur = current;
    const answer = (visits: string[]): PageHistoryAnswer => ({
      visits: visits.map((path) => ({path})),
      lastOpenedFile: null,
    });
    const ph: PageHistory = new PageHistory(
      {
        listPageHistory: async () => ({...answer(initial), lastOpenedFile: '/notes/last'}),
        recordPageVisit: async (p) => (calls.push(`record ${p}`), answer([p, ...initial])),
        reopenPageVisit: async (p, d) => (calls.push(`reopen ${p} ${d}`), answer([p, d])),
      },
      {
        currentPath: () => cur,
        openPath: async (p) => {
          await ph.remember(p);
          cur = p;
          return true;
        },
        status: (t) => statuses.push(t),
        changed: () => {},
      },
    );
    return {ph, calls, statuses};
  }

  it('restores the visits and answers the last opened file', async () => {
    const {ph} = make(['/notes/a', '/notes/b']);
    expect(await ph.restore()).toBe('/notes/last');
    expect(ph.visits.map((v) => v.path)).toEqual(['/notes/a', '/notes/b']);
  });

  it('remember shows the path first at once, cut to six', async () => {
    const {ph, calls} = make(['/1', '/2', '/3', '/4', '/5', '/6']);
    await ph.restore();
    const p = ph.remember('/notes/x');
    expect(ph.visits.map((v) => v.path)).toEqual(['/notes/x', '/1', '/2', '/3', '/4', '/5']);
    await p;
    expect(calls).toEqual(['record /notes/x']);
  });

  it('a blank draft is never remembered', async () => {
    const {ph, calls} = make([]);
    await ph.remember('/notes/draft', true);
    expect(calls).toEqual([]);
  });

  it('reopening a destination sends reopen_page_visit with the displaced page', async () => {
    const {ph, calls} = make(['/notes/now', '/notes/a', '/notes/b']);
    await ph.restore();
    expect(ph.destinations().map((d) => d.path)).toEqual(['/notes/a', '/notes/b']);
    expect(await ph.reopen('/notes/b')).toBe(true);
    expect(calls).toEqual(['reopen /notes/b /notes/now']);
    expect(ph.pendingReopen).toBeNull();
    // The current page and unknown paths are not reopened.
    expect(await ph.reopen('/notes/b')).toBe(false);
    expect(await ph.reopen('/notes/unknown')).toBe(false);
  });

  it('an older answer does not replace the list after a later remember; failures report', async () => {
    const statuses: string[] = [];
    let resolveFirst!: (a: PageHistoryAnswer) => void;
    let n = 0;
    const ph = new PageHistory(
      {
        listPageHistory: async () => ({visits: [], lastOpenedFile: null}),
        recordPageVisit: (p) =>
          ++n === 1
            ? new Promise((r) => (resolveFirst = r))
            : Promise.resolve({visits: [{path: p}, {path: '/server'}], lastOpenedFile: null}),
        reopenPageVisit: async () => Promise.reject('read-only disk'),
      },
      {
        currentPath: () => '/',
        openPath: async () => true,
        status: (t) => statuses.push(t),
        changed: () => {},
      },
    );
    const first = ph.remember('/a');
    await ph.remember('/b');
    resolveFirst({visits: [{path: '/stale'}], lastOpenedFile: null});
    await first;
    expect(ph.visits.map((v) => v.path)).toEqual(['/b', '/server']);
    ph.pendingReopen = {path: '/c', displacedPath: '/b'};
    await ph.remember('/c');
    expect(statuses).toEqual([PAGE_HISTORY_ERROR + 'read-only disk']);
  });

  it('describes Back trail destinations', () => {
    const lookup = {
      note: (id: string) => (id === 'a' ? {title: 'Alpha', preview: 'first line'} : undefined),
      daily: () => undefined,
      source: () => undefined,
    };
    expect(destinationCard('/notes/a', lookup)).toEqual({
      path: '/notes/a',
      title: 'Alpha',
      preview: 'first line',
    });
    expect(destinationCard('/notes/zz', lookup).title).toBe('zz');
    expect(destinationCard('/daily/2024-02-03', lookup).title).toBe('2024-02-03');
    expect(destinationCard('/', lookup)).toMatchObject({
      title: 'Current work',
      preview: 'Pick up where you left off',
    });
    expect(destinationCard('/repositories/r/source/src%2Fa.ts', lookup)).toMatchObject({
      title: 'a.ts',
      preview: 'src/a.ts',
    });
    expect(destinationCard('/trash', lookup).preview).toBe('Recover or permanently remove notes');
    expect(dayLayerParts('2024-12-07')).toEqual({year: '’24', month: 'DEC', day: '7'});
  });
});

describe('Back trail panel', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('rolls up 30 seconds after its last use', () => {
    const panel = new RollUpPanel();
    panel.reveal();
    vi.advanceTimersByTime(ROLL_UP_AFTER_MS - 1000);
    panel.keepAlive();
    vi.advanceTimersByTime(ROLL_UP_AFTER_MS - 1);
    expect(panel.expanded).toBe(true);
    vi.advanceTimersByTime(1);
    expect(panel.expanded).toBe(false);
  });

  it('a digit picks a card only when expanded; otherwise it expands', () => {
    const panel = new RollUpPanel();
    const key = (k: string, mods = {}) => ({key: k, altKey: false, shiftKey: false, ...mods});
    expect(panel.digit(key('3'), 5)).toBe(2);
    expect(panel.digit(key('3', {altKey: true}), 5)).toBeNull();
    expect(panel.digit(key('6'), 5)).toBeNull();
    expect(panel.digit(key('4'), 3)).toBeNull();
    expect(panel.pick()).toBe(false);
    expect(panel.expanded).toBe(true);
    expect(panel.pick()).toBe(true);
    panel.dispose();
  });
});
