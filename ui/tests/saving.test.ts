import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {AUTOSAVE_DELAY_MS, EditingSession} from '../src/lib/editor/session/editingSession.svelte';
import type {NoteMemory} from '../src/lib/editor/session/noteMemory';
import type {EditingNote, NoteDocument, NoteSummary} from '../src/lib/ipc/types';
import type {BrowserController} from '../src/lib/web/browser.svelte';
import type {WebTextEditor} from '../src/lib/web/webText.svelte';
import type {Page} from '../src/lib/workspace/pagePath';
import {WorkspaceSaving, firstTextLine, savedEntry} from '../src/lib/workspace/saving';
import {WORKSPACE_TEXTS} from '../src/lib/workspace/texts';
import {editing, fakeNative, note} from './fakes';

// The workspace's saving alone: a real editing session over note files whose saves can be held
// (to overlap them) or fail; the web text, the browser, the memory and a running page change are
// stand-ins that log what they were asked, in one log with the saves.

function saves() {
  const state = {
    fail: null as string | null,
    hold: false,
    held: [] as (() => void)[],
    running: 0,
    mostAtOnce: 0,
    log: [] as string[],
  };
  const save = (doc: NoteDocument) => {
    if (state.fail) throw state.fail;
    return editing(doc);
  };
  const native = fakeNative({
    open_editing_note: ({id}) => editing(note(String(id))),
    save_editing_note: async ({document}) => {
      const doc = document as NoteDocument;
      state.running++;
      state.mostAtOnce = Math.max(state.mostAtOnce, state.running);
      state.log.push(`save ${doc.content}`);
      try {
        if (state.hold) await new Promise<void>((r) => state.held.push(r));
        return save(doc);
      } finally {
        state.running--;
      }
    },
  });
  return {native, state};
}

async function saving(s: ReturnType<typeof saves>) {
  const session = new EditingSession(s.native.access.client);
  session.setDocument(await session.open('a'), true);
  const log = s.state.log;
  const world = {
    webSaved: true,
    closing: false,
    page: {kind: 'note', id: 'a'} as Page,
    notes: [] as NoteSummary[],
    listed: [] as NoteSummary[],
    visits: [] as {path: string}[],
    remembered: [] as string[],
    statuses: [] as string[],
    history: true,
    // Set while a page change runs; the saving waits for it.
    pageChange: null as Promise<void> | null,
  };
  const webText = {
    error: 'Web text could not be saved: disk full',
    save: async () => {
      log.push('web text');
      return world.webSaved;
    },
  } as unknown as WebTextEditor;
  const browser = {
    leave: async () => void log.push('browser leaves'),
    lifecycleCapture: async () => void log.push('capture'),
  } as unknown as BrowserController;
  const memory = {flush: async () => void log.push('memory')} as unknown as NoteMemory;
  const history = {
    get visits() {
      return world.visits;
    },
    remember: async (path: string) => void world.remembered.push(path),
  };
  const part = new WorkspaceSaving({
    session: () => session,
    webText: () => webText,
    browser: () => browser,
    memory: () => memory,
    pageChangeSettled: async () => {
      await world.pageChange;
      log.push('page change settled');
    },
    closing: () => world.closing,
    disposed: () => false,
    setStatus: (text) => void world.statuses.push(text),
    page: () => world.page,
    notes: () => world.notes,
    listSaved: (entry) => void world.listed.push(entry),
    history: () => (world.history ? history : null),
  });
  return {part, session, world, log};
}

describe('saving everything', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('captures, saves the web text, waits for a running page change, saves the note, then the memory', async () => {
    const s = saves();
    const {part, session, world, log} = await saving(s);
    session.edited('closing now');
    let finish!: () => void;
    world.pageChange = new Promise((r) => (finish = r));
    const all = part.saveEverything(() => part.lifecycleCapture());
    await vi.advanceTimersByTimeAsync(50);
    expect(log).toEqual(['capture', 'web text']);
    finish();
    expect(await all).toEqual({ok: true});
    expect(log).toEqual([
      'capture',
      'web text',
      'page change settled',
      'save closing now',
      'memory',
    ]);
    expect(session.dirty).toBe(false);
  });

  it.each([
    ['the web text', false, 'Web text could not be saved: disk full'],
    ['the note', true, 'Disk full'],
  ])('a failure to save %s is answered with its error', async (_name, noteFails, error) => {
    const s = saves();
    const {part, session, world, log} = await saving(s);
    session.edited('not saved yet');
    world.webSaved = noteFails;
    if (noteFails) s.state.fail = 'Disk full';
    const all = part.saveEverything(async () => {});
    await vi.advanceTimersByTimeAsync(11_000);
    expect(await all).toEqual({ok: false, error});
    // The memory is written either way, and a failed note save keeps the draft open.
    expect(log.at(-1)).toBe('memory');
    expect(session.document).toMatchObject({id: 'a', content: 'not saved yet'});
    if (noteFails) {
      expect(session.dirty).toBe(true);
      expect(session.state).toBe('exhausted');
    }
  });

  it('waits for a save in flight and never runs two at once', async () => {
    const s = saves();
    const {part, session} = await saving(s);
    s.state.hold = true;
    session.edited('first');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(s.state.running).toBe(1);
    session.edited('second');
    const all = part.saveEverything(async () => {});
    await vi.advanceTimersByTimeAsync(10);
    expect(s.state.running).toBe(1);
    s.state.hold = false;
    s.state.held.shift()!();
    expect(await all).toEqual({ok: true});
    expect(s.state.mostAtOnce).toBe(1);
    expect(s.state.log).toEqual([
      'save first',
      'web text',
      'page change settled',
      'save second',
      'memory',
    ]);
  });

  it('hiding saves everything unless a close runs; a failure of its own goes to the status line', async () => {
    const s = saves();
    const {part, session, world, log} = await saving(s);
    session.edited('hidden');
    world.closing = true;
    await part.pageHidden();
    expect(log).toEqual([]);
    world.closing = false;
    await part.pageHidden();
    expect(log).toEqual(['capture', 'web text', 'page change settled', 'save hidden', 'memory']);
    part.lifecycleCapture = () => Promise.reject(new Error('window gone'));
    await part.pageHidden();
    expect(world.statuses).toEqual([WORKSPACE_TEXTS.lifecycleFailed + 'window gone']);
  });

  it('before a Garden change the browser leaves only once everything was saved', async () => {
    const s = saves();
    const {part, session, log} = await saving(s);
    session.edited('old Garden');
    s.state.fail = 'Disk full';
    const refused = part.gardenGuard();
    await vi.advanceTimersByTimeAsync(11_000);
    expect(await refused).toBe(false);
    expect(log).not.toContain('browser leaves');
    s.state.fail = null;
    await session.retry();
    expect(await part.gardenGuard()).toBe(true);
    expect(log.at(-1)).toBe('browser leaves');
  });
});

describe('a saved note', () => {
  const answer = (patch: Partial<EditingNote> = {}): EditingNote => ({
    ...editing(note('a', '\n  \nFirst line\nSecond')),
    ...patch,
  });

  it('takes the front of the note list, keeping what only a reload knows', () => {
    const old: NoteSummary = {
      id: 'a',
      kind: 'note',
      title: 'Old',
      preview: 'old',
      date: null,
      updatedAt: '',
      tags: ['garden'],
      linkTargets: ['b'],
      pinned: true,
    };
    expect(savedEntry(answer({title: null, project: true}), old)).toEqual({
      tags: ['garden'],
      linkTargets: ['b'],
      id: 'a',
      kind: 'note',
      title: '',
      preview: 'First line',
      date: null,
      updatedAt: '2024-05-01T10:00:00+00:00',
      project: true,
    });
  });

  it.each([
    ['', ''],
    ['one', 'one'],
    ['\n\n  \t\nlast', 'last'],
    ['  lead\nnext', '  lead'],
    ['\n \n', ''],
  ])('its preview of %j is %j', (text, preview) => {
    expect(firstTextLine(text)).toBe(preview);
  });

  it.each([
    ['the open note, first saved', {kind: 'note', id: 'a'}, [], true, ['/notes/a']],
    ['the open note, already the latest visit', {kind: 'note', id: 'a'}, ['/notes/a'], true, []],
    ['a note not shown', {kind: 'note', id: 'b'}, [], true, []],
    ['the open note without the native side', {kind: 'note', id: 'a'}, [], false, []],
  ] as const)(
    'enters the page history when it is %s',
    async (_name, page, visits, history, remembered) => {
      const {part, world} = await saving(saves());
      world.page = page;
      world.visits = visits.map((path) => ({path}));
      world.history = history;
      part.noteSaved(answer());
      expect(world.listed.map((n) => n.id)).toEqual(['a']);
      expect(world.remembered).toEqual(remembered);
    },
  );

  it('a daily note is shown by its date', async () => {
    const {part, world} = await saving(saves());
    world.page = {kind: 'daily', date: '2024-03-01'};
    part.noteSaved(answer({id: '2024-03-01', kind: 'daily', date: '2024-03-01'}));
    expect(world.remembered).toEqual(['/daily/2024-03-01']);
  });
});
