import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {EditingSession} from '../src/lib/editor/session/editingSession.svelte';
import type {NoteDocument} from '../src/lib/ipc/types';
import {WorkspaceLayout} from '../src/lib/workspace/layout.svelte';
import {PageChanges} from '../src/lib/workspace/pageChanges.svelte';
import {WEB_PAGE_ID, editing, fakeNative, note, webPageAnswer} from './fakes';

// The page changes alone: a real editing session over a Garden of note files whose saves can
// fail, and whose openings can be held until released; the frame is a host that records what
// it was asked.

function garden(docs: NoteDocument[]) {
  const files = new Map(docs.map((d) => [d.id, d]));
  const state = {
    fail: null as string | null,
    // Openings wait for this while set.
    opening: null as Promise<void> | null,
  };
  const native = fakeNative({
    open_editing_note: async ({id}) => {
      await state.opening;
      const doc = files.get(String(id));
      if (!doc) throw `Note ${String(id)} was not found`;
      return editing(doc);
    },
    save_editing_note: ({document}) => {
      if (state.fail) throw state.fail;
      const doc = document as NoteDocument;
      files.set(doc.id, doc);
      return editing(doc);
    },
    set_web_browser_chrome: () => null,
    open_repository_file: ({path}) => ({path, title: 'main.rs', content: 'fn main() {}'}),
    open_web_page: ({snapshotId}) => webPageAnswer({snapshotId: String(snapshotId ?? 's1')}),
  });
  return {native, files, state};
}

async function changes(g: ReturnType<typeof garden>, open: string | null = 'a') {
  const session = new EditingSession(g.native.access.client);
  if (open) session.setDocument(await session.open(open), true);
  const seen = {
    paths: [] as [string, boolean][],
    remembered: [] as string[],
    statuses: [] as (string | null)[],
    opened: [] as (string | null)[],
    webSaves: 0,
    webSaved: true,
    snapshot: null as string | null,
    disposed: false,
    trashing: false,
  };
  const layout = new WorkspaceLayout();
  const pages = new PageChanges({
    client: () => g.native.access.client,
    session: () => session,
    webText: () => null,
    browser: () => null,
    layout: () => layout,
    disposed: () => seen.disposed,
    trashing: () => seen.trashing,
    takeSnapshot: () => {
      const snapshot = seen.snapshot;
      seen.snapshot = null;
      return snapshot;
    },
    saveWebText: async () => {
      seen.webSaves++;
      return seen.webSaved;
    },
    opened: (doc) => void seen.opened.push(doc?.id ?? null),
    closeDictation: () => {},
    setStatus: (text) => void seen.statuses.push(text),
    recordPath: (path, replace) => void seen.paths.push([path, replace]),
    remember: (path) => void seen.remembered.push(path),
  });
  if (open) pages.page = {kind: 'note', id: open};
  return {pages, session, seen, layout};
}

const saved = (g: ReturnType<typeof garden>) =>
  g.native.calls
    .filter((c) => c.command === 'save_editing_note')
    .map((c) => (c.input!.document as NoteDocument).id);

describe('page changes', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('saves the open note before the load and around the switch, then the frame follows', async () => {
    const g = garden([note('a'), note('b')]);
    const {pages, session, seen} = await changes(g);
    expect(await pages.open('/notes/b')).toBe('opened');
    // "a" is clean, unchanged since it opened: it is not written, neither before the load nor
    // around the switch.
    expect(g.native.names()).toEqual([
      'open_editing_note',
      'open_editing_note',
      'set_web_browser_chrome',
    ]);
    expect(saved(g)).toEqual([]);
    expect(pages.page).toEqual({kind: 'note', id: 'b'});
    expect(session.document?.id).toBe('b');
    expect(seen.webSaves).toBe(2);
    expect(seen.statuses).toEqual([null]);
    expect(seen.opened).toEqual(['b']);
    expect(seen.paths).toEqual([['/notes/b', false]]);
    expect(seen.remembered).toEqual(['/notes/b']);
    expect(pages.running).toBe(false);
    // "b", saved by its autosave and left unchanged, is not written again when it is left.
    session.edited('b changed');
    expect(await session.saveNow()).toBe(true);
    expect(await pages.open('/notes/a')).toBe('opened');
    expect(saved(g)).toEqual(['b']);
  });

  it.each([
    ['the note cannot be saved', () => {}, 'Disk full'],
    ['the web text cannot be saved', (s: {webSaved: boolean}) => (s.webSaved = false), null],
  ])('a dirty note stays open with its draft when %s', async (_name, setUp, fail) => {
    const g = garden([note('a'), note('b')]);
    const {pages, session, seen} = await changes(g);
    session.edited('a draft');
    setUp(seen);
    g.state.fail = fail;
    const leaving = pages.open('/notes/b');
    await vi.advanceTimersByTimeAsync(11_000);
    expect(await leaving).toBe('blocked');
    expect(pages.page).toEqual({kind: 'note', id: 'a'});
    expect(session.document).toMatchObject({id: 'a', content: 'a draft'});
    // The note's own autosave still runs; only the failed one leaves it dirty.
    expect(session.dirty).toBe(fail !== null);
    expect(g.native.names()).not.toContain('set_web_browser_chrome');
    expect(g.native.names().filter((n) => n === 'open_editing_note')).toHaveLength(1);
    expect(seen.paths).toEqual([]);
  });

  it.each([
    ['saved before the switch', null, 'opened', 'b'],
    ['kept in place when that save fails', 'Disk full', 'blocked', 'a'],
  ] as const)('edits made while the target loads are %s', async (_name, fail, outcome, shown) => {
    const g = garden([note('a'), note('b')]);
    const {pages, session} = await changes(g);
    let release!: () => void;
    g.state.opening = new Promise((r) => (release = r));
    const opening = pages.open('/notes/b');
    // The clean note needed no save before the load, and b is loading.
    await vi.waitFor(() => expect(g.native.names().slice(1)).toEqual(['open_editing_note']));
    session.edited('typed while b loaded');
    g.state.fail = fail;
    release();
    await vi.advanceTimersByTimeAsync(11_000);
    expect(await opening).toBe(outcome);
    expect(pages.page).toEqual({kind: 'note', id: shown});
    expect(session.document?.id).toBe(shown);
    if (fail) expect(session.document?.content).toBe('typed while b loaded');
    else expect(g.files.get('a')?.content).toBe('typed while b loaded');
  });

  it('refuses a change while one runs and after disposal; a waiter settles with it', async () => {
    const g = garden([note('a'), note('b')]);
    const {pages, seen} = await changes(g);
    let release!: () => void;
    g.state.opening = new Promise((r) => (release = r));
    const first = pages.open('/notes/b');
    expect(pages.running).toBe(true);
    expect(await pages.open('/notes/a')).toBe('refused');
    expect(await pages.newNote()).toBe('refused');
    let settled = false;
    const waiting = pages.settled().then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(100);
    expect(settled).toBe(false);
    release();
    expect(await first).toBe('opened');
    await vi.advanceTimersByTimeAsync(100);
    await waiting;
    expect(seen.paths).toEqual([['/notes/b', false]]);
    seen.disposed = true;
    expect(await pages.open('/notes/a')).toBe('refused');
    expect(pages.page).toEqual({kind: 'note', id: 'b'});
  });

  it('refuses to open a page while the open note is being trashed', async () => {
    const g = garden([note('a'), note('b')]);
    const {pages, seen} = await changes(g);
    seen.trashing = true;
    expect(await pages.open('/notes/b')).toBe('refused');
    expect(g.native.names()).toEqual(['open_editing_note']);
    expect(pages.page).toEqual({kind: 'note', id: 'a'});
    seen.trashing = false;
    expect(await pages.open('/notes/b')).toBe('opened');
  });

  it('a path that does not parse throws before anything is saved', async () => {
    const g = garden([note('a')]);
    const {pages} = await changes(g);
    await expect(pages.open('/nowhere')).rejects.toThrow();
    expect(saved(g)).toEqual([]);
    expect(pages.running).toBe(false);
  });

  it('a blank draft never enters the page history and gives its entry to the next page', async () => {
    const g = garden([note('a'), note('b')]);
    const {pages, session, seen} = await changes(g, null);
    expect(await pages.newNote()).toBe('opened');
    const id = session.document!.id;
    expect(pages.page).toEqual({kind: 'note', id});
    expect(pages.wantedFocus('other')).toBe(null);
    expect(pages.wantedFocus(id)).toBe('title');
    pages.claimFocus(id);
    expect(pages.wantedFocus(id)).toBe(null);
    expect(await pages.open('/notes/b')).toBe('opened');
    expect(seen.paths).toEqual([
      [`/notes/${id}`, false],
      ['/notes/b', true],
    ]);
    expect(seen.remembered).toEqual(['/notes/b']);
    expect(saved(g)).toEqual([]);
  });

  it('a source page opens at its line and a web page at the snapshot asked for, afresh each time', async () => {
    const g = garden([note('a')]);
    const {pages, session, layout} = await changes(g);
    layout.projectContentsOpen = true;
    expect(await pages.open('/repositories/repo-1/source/src%2Fmain.rs?line=3')).toBe('opened');
    expect(pages.source).toMatchObject({repositoryId: 'repo-1', path: 'src/main.rs', line: 3});
    expect(pages.sourceOpenings).toBe(1);
    expect(session.document).toBeNull();
    expect(layout.projectContentsOpen).toBe(false);
    await pages.open('/repositories/repo-1/source/src%2Fmain.rs?line=3');
    expect(pages.sourceOpenings).toBe(2);
    const web = await changes(g, null);
    web.seen.snapshot = 's2';
    expect(await web.pages.open(`/web/${WEB_PAGE_ID}`)).toBe('opened');
    expect(web.pages.webOpenings).toBe(1);
    expect(web.pages.source).toBeNull();
    expect(g.native.calls.filter((c) => c.command === 'open_web_page').at(-1)?.input).toEqual({
      id: WEB_PAGE_ID,
      snapshotId: 's2',
    });
    // Any other change takes the snapshot too, so none is left for a later web page.
    web.seen.snapshot = 's3';
    await web.pages.open('/notes/a');
    expect(web.seen.snapshot).toBeNull();
  });

  it('follows a reconciled copy to its page and records it', async () => {
    const g = garden([note('a')]);
    const {pages, seen} = await changes(g);
    pages.reconciled({...editing(note('2024-03-01')), kind: 'daily', date: '2024-03-01'});
    expect(pages.page).toEqual({kind: 'daily', date: '2024-03-01'});
    expect(seen.paths).toEqual([['/daily/2024-03-01', false]]);
    expect(seen.remembered).toEqual(['/daily/2024-03-01']);
  });
});
