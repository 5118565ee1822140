import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {
  AUTOSAVE_DELAY_MS,
  EditingSession,
  SESSION_TEXTS,
} from '../src/lib/editor/session/editingSession.svelte';
import {
  MEMORY_TEXTS,
  NoteMemory,
  WriteBehindStore,
  noteKey,
} from '../src/lib/editor/session/noteMemory';
import {carryText, savedAtText} from '../src/lib/editor/session/noteForms';
import type {EditingNote, NoteDocument} from '../src/lib/ipc/types';
import {Workspace} from '../src/lib/workspace/workspace.svelte';
import {FakeHistory, type FakeCommand, fakeNative, note} from './fakes';

const UPDATED = '2024-05-01T10:00:00.123456789+00:00';

// A Garden of note files behind "open_editing_note", "save_editing_note" and "load_note_by_id":
// each file has a signature that changes with every write; a save whose expected signature is
// not the file's is refused, as the native side does. `answer` may rewrite a save's answer;
// `fail` makes saves fail; `hold` keeps saves unanswered until released.
function garden(docs: NoteDocument[], extra: Record<string, FakeCommand> = {}) {
  let serial = 0;
  const files = new Map(docs.map((d) => [d.id, {doc: d, signature: `sig-${serial++}`}]));
  const state = {
    fail: null as string | null,
    held: [] as (() => void)[],
    hold: false,
    answer: (a: EditingNote) => a,
  };
  const editing = (id: string): EditingNote => {
    const f = files.get(id);
    if (!f) throw 'Note file does not exist';
    return {
      ...f.doc,
      fileVersion: {signature: f.signature},
      editingHistory: null,
      baseMarkdown: f.doc.content,
      notice: null,
    };
  };
  const save = (input: Record<string, unknown>) => {
    if (state.fail) throw state.fail;
    const doc = input.document as NoteDocument;
    const expected = (input.expected as {signature: string | null}).signature;
    if ((files.get(doc.id)?.signature ?? null) !== expected)
      throw 'This note changed outside Tavlo.';
    files.set(doc.id, {doc: {...doc, updatedAt: UPDATED}, signature: `sig-${serial++}`});
    return state.answer(editing(doc.id));
  };
  const native = fakeNative({
    open_editing_note: ({id}) => editing(String(id)),
    load_note_by_id: ({id}) => editing(String(id)),
    save_editing_note: (input) =>
      state.hold
        ? new Promise((resolve, reject) =>
            state.held.push(() => {
              try {
                resolve(save(input));
              } catch (e) {
                reject(e);
              }
            }),
          )
        : save(input),
    list_page_history: () => ({visits: [], lastOpenedFile: null}),
    record_page_visit: ({path}) => ({visits: [{path}], lastOpenedFile: null}),
    list_notes: () => ({notes: [], failures: []}),
    list_recent_repository_documents: () => ({documents: [], warnings: []}),
    list_search_documents: () => [],
    list_web_pages: () => ({pages: [], warnings: []}),
    set_web_browser_chrome: () => null,
    global_shortcut_unavailable: () => null,
    finish_pending_sync: () => null,
    ...extra,
  });
  const saves = () =>
    native.calls
      .filter((c) => c.command === 'save_editing_note')
      .map((c) => c.input as Record<string, unknown>);
  const rewrite = (id: string, content: string) =>
    files.set(id, {doc: {...files.get(id)!.doc, content}, signature: `sig-${serial++}`});
  return {native, files, state, saves, rewrite, editing};
}

async function opened(g: ReturnType<typeof garden>, id: string) {
  const session = new EditingSession(g.native.access.client);
  session.setDocument(await session.open(id), true);
  return session;
}

describe('editing session: autosave', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('text typed into a new note and deleted again within 750 ms is never saved', async () => {
    const g = garden([note('a')]);
    const fresh = new EditingSession(g.native.access.client);
    fresh.newNote();
    expect(fresh.discardable).toBe(true);
    fresh.edited('x');
    expect(fresh.statusText).toBe(SESSION_TEXTS.soon);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS - 1);
    fresh.edited('');
    await vi.advanceTimersByTimeAsync(5000);
    expect(fresh.discardable).toBe(true);
    expect(fresh.dirty).toBe(false);
    expect(await fresh.guard()).toBe(true);
    expect(g.saves()).toEqual([]);
  });

  it('saves 750 ms after a change, with all edits made by then and their base', async () => {
    const g = garden([note('a')]);
    const session = await opened(g, 'a');
    expect(session.statusText).toBe(SESSION_TEXTS.saved);
    session.edited('a text 1');
    await vi.advanceTimersByTimeAsync(500);
    // Further edits do not push the save back: typing without pause still saves every 750 ms.
    session.update({title: 'Plan'});
    await vi.advanceTimersByTimeAsync(249);
    expect(g.saves()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(g.saves()).toEqual([
      {
        document: {...note('a', 'a text 1'), title: 'Plan'},
        expected: {signature: 'sig-0'},
        baseMarkdown: 'a text',
        editingHistory: null,
      },
    ]);
    expect(session.state).toBe('saved');
    expect(session.statusText).toBe(savedAtText(UPDATED));
    expect(session.statusText).toMatch(/^Saved at \d{1,2}:\d{2}/);
    expect(session.document?.fileVersion).toEqual({signature: 'sig-1'});
  });

  it('takes the editor’s text only when it saves, then the latest one', async () => {
    const g = garden([note('a')]);
    const session = await opened(g, 'a');
    let text = 'a';
    const read = vi.fn(() => text);
    for (const typed of ['a b', 'a b c']) {
      text = typed;
      session.edited(read);
    }
    expect(session.dirty).toBe(true);
    expect(session.statusText).toBe(SESSION_TEXTS.soon);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS - 1);
    expect(read).not.toHaveBeenCalled();
    // Another change (the title) keeps the typed text.
    session.update({title: 'Plan'});
    expect(session.document?.content).toBe('a b c');
    text = 'a b c d';
    session.edited(read);
    g.state.hold = true;
    await vi.advanceTimersByTimeAsync(1);
    expect(g.saves().map((s) => (s.document as NoteDocument).content)).toEqual(['a b c d']);
    // Typed on while the save runs: the follow-up takes the text once it is sent.
    text = 'a b c d e';
    session.edited(read);
    g.state.hold = false;
    g.state.held.shift()!();
    // The answer replaces the document, which then holds the editor's latest text (a document
    // behind the editor would have the page put the older text back).
    await vi.advanceTimersByTimeAsync(0);
    expect(session.document?.content).toBe('a b c d e');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(g.saves().map((s) => (s.document as NoteDocument).content)).toEqual([
      'a b c d',
      'a b c d e',
    ]);
    expect(read).toHaveBeenCalledTimes(3);
    expect(session.dirty).toBe(false);
    expect(g.files.get('a')?.doc).toMatchObject({title: 'Plan', content: 'a b c d e'});
  });

  it('an autosave waits for the host’s quiet moments to send and to take the answer', async () => {
    const g = garden([note('a')]);
    const waiting: (() => void)[] = [];
    const quietMoment = () => new Promise<void>((resolve) => waiting.push(resolve));
    const session = new EditingSession(g.native.access.client, {quietMoment});
    session.setDocument(await session.open('a'), true);
    session.edited('one');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(waiting).toHaveLength(1);
    expect(g.saves()).toEqual([]);
    waiting.shift()!(); // the save starts and takes the text
    await vi.advanceTimersByTimeAsync(0);
    expect(session.state).toBe('saving');
    expect(g.saves()).toEqual([]);
    waiting.shift()!(); // the request goes out
    await vi.advanceTimersByTimeAsync(0);
    expect(g.saves().map((s) => (s.document as NoteDocument).content)).toEqual(['one']);
    expect(session.state).toBe('saving');
    waiting.shift()!(); // the answer is taken
    await vi.advanceTimersByTimeAsync(0);
    expect(session.state).toBe('saved');
    // A save now while an autosave waits for its moment saves once.
    session.edited('two');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(waiting).toHaveLength(1);
    const saving = session.saveNow();
    await vi.advanceTimersByTimeAsync(0);
    while (waiting.length) {
      waiting.shift()!();
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(await saving).toBe(true);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 2);
    expect(g.saves().map((s) => (s.document as NoteDocument).content)).toEqual(['one', 'two']);
  });

  it('a new note typed into and cleared again through the editor is never saved', async () => {
    const g = garden([note('a')]);
    const fresh = new EditingSession(g.native.access.client);
    fresh.newNote();
    fresh.edited(() => 'x');
    expect(fresh.discardable).toBe(false);
    fresh.edited(() => '');
    await vi.advanceTimersByTimeAsync(5000);
    expect(fresh.discardable).toBe(true);
    expect(fresh.dirty).toBe(false);
    expect(await fresh.guard()).toBe(true);
    expect(g.saves()).toEqual([]);
    // Typed and left at once: leaving saves the text.
    fresh.edited(() => 'kept');
    expect(await fresh.guard()).toBe(true);
    expect(g.saves().map((s) => (s.document as NoteDocument).content)).toEqual(['kept']);
  });

  it('leaving writes a note only when its text, title or undo data changed since it was stored', async () => {
    const g = garden([note('a')]);
    const cases: {what: string; session: () => Promise<EditingSession>; saved: string[]}[] = [
      {what: 'a clean note on disk, only looked at', session: () => opened(g, 'a'), saved: []},
      {
        what: 'a note saved by its autosave, then left unchanged',
        session: async () => {
          const s = await opened(g, 'a');
          s.edited('a, edited');
          expect(await s.saveNow()).toBe(true);
          return s;
        },
        saved: [],
      },
      {
        what: 'a note whose undo data could not be restored: replaced',
        session: async () => {
          const s = await opened(g, 'a');
          s.historyNotRestored('Previous undo data could not be restored.');
          return s;
        },
        saved: ['a'],
      },
      {
        what: "today's daily note, only looked at",
        session: async () => {
          const s = new EditingSession(g.native.access.client);
          const day: NoteDocument = {
            ...note('2024-05-01', ''),
            kind: 'daily',
            date: '2024-05-01',
            title: null,
          };
          s.setDocument(
            {
              ...day,
              fileVersion: {signature: null},
              editingHistory: null,
              baseMarkdown: null,
              notice: null,
            },
            true,
          );
          return s;
        },
        saved: [],
      },
    ];
    for (const c of cases) {
      const session = await c.session();
      const before = g.saves().length;
      expect(session.dirty, c.what).toBe(false);
      expect(await session.guard(), c.what).toBe(true);
      const ids = g
        .saves()
        .slice(before)
        .map((s) => (s.document as NoteDocument).id);
      expect(ids, c.what).toEqual(c.saved);
      expect(session.dirty, c.what).toBe(false);
    }
  });

  it('one save in flight: changes during it queue one follow-up on the new base', async () => {
    const g = garden([note('a')]);
    const session = await opened(g, 'a');
    g.state.hold = true;
    session.edited('one');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(session.statusText).toBe(SESSION_TEXTS.saving);
    session.edited('two');
    session.edited('three');
    const now = session.saveOnce(); // shares the running save
    await vi.advanceTimersByTimeAsync(5000);
    expect(g.saves().map((s) => (s.document as NoteDocument).content)).toEqual(['one']);
    g.state.hold = false;
    g.state.held.shift()!();
    expect(await now).toBe(true);
    expect(session.document?.content).toBe('three');
    expect(session.statusText).toBe(SESSION_TEXTS.soon);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(g.saves().map((s) => [(s.document as NoteDocument).content, s.expected])).toEqual([
      ['one', {signature: 'sig-0'}],
      ['three', {signature: 'sig-1'}],
    ]);
    expect(session.dirty).toBe(false);
  });

  it('retries after 500, 2000 and 8000 ms, then rests exhausted until "Retry save"', async () => {
    const g = garden([note('a')]);
    const session = await opened(g, 'a');
    g.state.fail = 'Garden is unavailable; writing is protected locally';
    session.edited('kept');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(session.state).toBe('retrying');
    expect(session.statusText).toBe(SESSION_TEXTS.retrying);
    for (const [delay, count] of [
      [499, 1],
      [1, 2],
      [2000, 3],
      [8000, 4],
    ])
      await vi.advanceTimersByTimeAsync(delay).then(() => expect(g.saves()).toHaveLength(count));
    expect(session.state).toBe('exhausted');
    expect(session.statusText).toBe('Couldn’t save changes.');
    expect(session.alert).toEqual({
      reason: 'Reason: Garden is unavailable; writing is protected locally',
    });
    expect(session.document?.content).toBe('kept');
    session.edited('kept more');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(g.saves()).toHaveLength(4);

    g.state.fail = null;
    expect(await session.retry()).toBe(true);
    expect(session.state).toBe('saved');
    expect(session.alert).toBeNull();
    expect(g.files.get('a')?.doc.content).toBe('kept more');
  });

  it('shows the answer’s notice and the failed outside-change check', async () => {
    const g = garden([note('a')]);
    const session = await opened(g, 'a');
    g.state.answer = (a) => ({...a, notice: 'Outside edits reconciled'});
    session.edited('new');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(session.notice).toBe('Outside edits reconciled');

    g.files.delete('a');
    await session.checkExternal();
    expect(session.notice).toBe('Note changes could not be checked: Note file does not exist');
  });
});

describe('editing session: outside changes and reconciled answers', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a clean note changed outside is sent again for the native side to reconcile', async () => {
    const g = garden([note('a')]);
    const session = await opened(g, 'a');
    await session.checkExternal();
    expect(g.saves()).toEqual([]);

    g.rewrite('a', 'from elsewhere');
    // The native side reconciles the outside text into its answer.
    g.state.answer = () => ({...g.editing('a'), content: 'from elsewhere'});
    g.files.get('a')!.signature = 'sig-0';
    await session.checkExternal();
    expect(g.saves()).toHaveLength(1);
    expect(g.saves()[0].expected).toEqual({signature: 'sig-0'});
    expect(session.document?.content).toBe('from elsewhere');
    // The reconciled text differs from the one sent: it goes out once more, with the history of
    // the text now in the editor, against the file the answer named.
    expect(session.dirty).toBe(true);
    const answered = session.document?.fileVersion;
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(g.saves()).toHaveLength(2);
    expect((g.saves()[1].document as NoteDocument).content).toBe('from elsewhere');
    expect(g.saves()[1].expected).toEqual(answered);
    expect(session.dirty).toBe(false);
  });

  it('typing on while a save merges outside edits goes onto the merged note', async () => {
    const g = garden([note('a', 'top\n\nend')]);
    const session = await opened(g, 'a');
    const replaced: string[] = [];
    session.attachEditor({replaceText: (text) => replaced.push(text)});
    g.state.hold = true;
    session.edited('top\n\nend\ntyped');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    session.edited('top\n\nend\ntyped on');
    // The native side merged a line changed outside into its answer.
    g.state.answer = (a) => ({...a, content: a.content.replace('top', 'top from outside')});
    g.state.hold = false;
    g.state.held.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    g.state.answer = (a) => a;
    expect(session.document?.content).toBe('top from outside\n\nend\ntyped on');
    expect(replaced).toEqual(['top from outside\n\nend\ntyped on']);
    // The next save starts from the merged file: no second merge, no conflict.
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(g.saves().map((s) => [(s.document as NoteDocument).content, s.expected])).toEqual([
      ['top\n\nend\ntyped', {signature: 'sig-0'}],
      ['top from outside\n\nend\ntyped on', {signature: 'sig-1'}],
    ]);
    expect(session.dirty).toBe(false);
  });

  it('carries typing onto merged text only where the two lie apart', () => {
    const base = 'one\ntwo\nthree';
    const cases: [mine: string, theirs: string, carried: string | null][] = [
      ['one\ntwo\nthree!', 'ONE\ntwo\nthree', 'ONE\ntwo\nthree!'], // typed after the merged line
      ['one!\ntwo\nthree', 'one\ntwo\nTHREE', 'one!\ntwo\nTHREE'], // typed before it
      ['one\ntwo\nthree', 'ONE\ntwo\nthree', 'ONE\ntwo\nthree'], // nothing typed
      ['one\nTwo\nthree', 'one\ntwo\nthree', 'one\nTwo\nthree'], // nothing merged
      ['one\ntwo!\nthree', 'one\ntwo\nTHREE', 'one\ntwo!\nTHREE'], // neighbouring lines
      ['one\ntwo\nthree', 'one\ntwo\nthree', 'one\ntwo\nthree'],
      ['one\nTWO\nthree', 'one\ntwo, too\nthree', null], // the same line
      ['one\ntwo\nthreefour', 'one\ntwo\nthreeFOUR', null], // both typed at the end
      ['oneX\ntwo\nthree', 'one\nY\ntwo\nthree', 'oneX\nY\ntwo\nthree'], // a break apart
      ['one\nXtwo\nthree', 'one\nY\ntwo\nthree', null], // at the same place
      ['', 'ONE\ntwo\nthree', null], // deleted what the merge changed
    ];
    for (const [mine, theirs, carried] of cases)
      expect([mine, theirs, carryText(base, mine, theirs)]).toEqual([mine, theirs, carried]);
  });

  it('skips the check while dirty and for a note never saved', async () => {
    const g = garden([note('a')]);
    const session = await opened(g, 'a');
    session.edited('typing');
    await session.checkExternal();
    const fresh = new EditingSession(g.native.access.client);
    fresh.newNote();
    await fresh.checkExternal();
    expect(g.native.names().filter((n) => n === 'load_note_by_id')).toEqual([]);
  });
});

// The workspace around the session: a note open at "#/notes/a".
async function workspaceWith(g: ReturnType<typeof garden>) {
  const h = new FakeHistory();
  const ws = new Workspace(g.native.access, {
    history: h,
    locationHash: () => '#/notes/a',
    painted: async () => {},
    ready: () => {},
  });
  h.onPop = () => void ws.acceptLocation();
  await ws.start();
  await vi.waitFor(() => expect(ws.phase).toBe('prepared'));
  return {ws, h};
}

describe('editing session in the workspace', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a reconciled id switches the open note and records the visit', async () => {
    const g = garden([note('a')]);
    const {ws, h} = await workspaceWith(g);
    g.state.answer = (a) => ({...a, id: 'reconcile-1', title: 'A — recovered'});
    ws.session.edited('mine');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(ws.doc?.id).toBe('reconcile-1');
    expect(ws.page).toEqual({kind: 'note', id: 'reconcile-1'});
    await vi.waitFor(() => expect(h.hash).toBe('#/notes/reconcile-1'));
    expect(g.native.calls.filter((c) => c.command === 'record_page_visit').at(-1)?.input).toEqual({
      path: '/notes/reconcile-1',
    });
    expect(ws.notes[0]).toMatchObject({id: 'reconcile-1', title: 'A — recovered'});
    // Its title is not the one sent: the copy is saved once more with the editor's history.
    expect(ws.session.dirty).toBe(true);
  });

  it('navigation waits for the pending save, and a failed save blocks it', async () => {
    const g = garden([note('a'), note('b')]);
    const {ws} = await workspaceWith(g);
    g.state.hold = true;
    ws.session.edited('before leaving');
    const opening = ws.openNote('b');
    await vi.advanceTimersByTimeAsync(0);
    expect(ws.doc?.id).toBe('a');
    g.state.hold = false;
    g.state.held.shift()!();
    expect(await opening).toBe('opened');
    expect(ws.doc?.id).toBe('b');
    const names = g.native.names();
    expect(names.indexOf('save_editing_note')).toBeLessThan(names.lastIndexOf('open_editing_note'));
    expect(g.files.get('a')?.doc.content).toBe('before leaving');

    g.state.fail = 'Disk full';
    ws.session.edited('unsaved');
    const leaving = ws.openNote('a');
    await vi.advanceTimersByTimeAsync(11_000);
    expect(await leaving).toBe('blocked');
    expect(ws.doc?.id).toBe('b');
    expect(ws.doc?.content).toBe('unsaved');
    expect(ws.session.state).toBe('exhausted');
  });

  it('close saves the pending text before it completes', async () => {
    const g = garden([note('a')]);
    const {ws} = await workspaceWith(g);
    ws.session.edited('typed just before closing');
    g.native.send('editor-session:guard-transition', {request: 'close'});
    await vi.waitFor(() => expect(g.native.emitted).toHaveLength(1));
    expect(g.files.get('a')?.doc.content).toBe('typed just before closing');
    const names = g.native.names();
    expect(names.indexOf('save_editing_note')).toBeLessThan(names.indexOf('finish_pending_sync'));
    expect(g.native.emitted[0]).toEqual({
      event: 'editor-session:complete-lifecycle',
      payload: {request: 'close'},
    });
  });

  it('a failed save cancels the close and keeps the edits', async () => {
    const g = garden([note('a')]);
    const {ws} = await workspaceWith(g);
    g.state.fail = 'Disk full';
    ws.session.edited('not yet saved');
    g.native.send('editor-session:guard-transition', {request: 'quit'});
    await vi.advanceTimersByTimeAsync(11_000);
    await vi.waitFor(() => expect(g.native.emitted).toHaveLength(1));
    expect(g.native.emitted[0].event).toBe('editor-session:cancel-lifecycle');
    expect(ws.status).toBe('Save failed: Disk full');
    expect(ws.doc?.content).toBe('not yet saved');
  });

  it('a new note replaces nothing in the page history until it is left with text', async () => {
    const g = garden([note('a')]);
    const {ws, h} = await workspaceWith(g);
    const visits = () => g.native.calls.filter((c) => c.command === 'record_page_visit').length;
    const before = visits();
    expect(await ws.newNote()).toBe('opened');
    const id = ws.doc!.id;
    expect(ws.doc).toMatchObject({kind: 'note', title: '', content: ''});
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    await vi.waitFor(() => expect(h.hash).toBe(`#/notes/${id}`));
    expect(visits()).toBe(before);
    // Left blank: dropped, and its history entry goes to the next page.
    const entries = h.entries.length;
    expect(await ws.newNote()).toBe('opened');
    await vi.waitFor(() => expect(h.hash).toBe(`#/notes/${ws.doc!.id}`));
    expect(h.entries.length).toBe(entries);
    // Leaving the clean note "a" wrote nothing (it had not changed); the blank drafts never.
    expect(g.saves().map((s) => (s.document as NoteDocument).id)).toEqual([]);
    ws.session.edited('first words');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(g.saves().at(-1)).toMatchObject({expected: {signature: null}, baseMarkdown: null});
  });
});

describe('per-note memory', () => {
  it('writes behind, one key after the other, again when changed during its write', async () => {
    const writes: string[] = [];
    const pending: (() => void)[] = [];
    const store = new WriteBehindStore<number>(
      async () => 7,
      (key, value) =>
        new Promise<void>((r) => {
          writes.push(`${key}=${value}`);
          pending.push(r);
        }),
      () => {},
    );
    store.remember('note:a', 1);
    store.remember('note:b', 2);
    store.remember('note:a', 3);
    expect(writes).toEqual(['note:a=1']);
    expect(await store.load('note:a')).toBe(3);
    const flushed = store.flush();
    while (pending.length) {
      pending.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    }
    await flushed;
    expect(writes).toEqual(['note:a=1', 'note:b=2', 'note:a=3']);
    expect(await store.load('note:c')).toBe(7);
  });
});

describe('spaced writes of the per-note memory', () => {
  afterEach(() => vi.useRealTimers());

  it('writes a value that changes on every key at most once per spacing, the latest each time', async () => {
    vi.useFakeTimers();
    const writes: string[] = [];
    const store = new WriteBehindStore<number>(
      async () => null,
      async (key, value) => void writes.push(`${key}=${value}`),
      () => {},
      1000,
    );
    for (let i = 1; i <= 20; i++) {
      store.remember('note:a', i);
      await vi.advanceTimersByTimeAsync(40);
    }
    // 800 ms of keys: the first write waits its spacing.
    expect(writes).toEqual([]);
    expect(await store.load('note:a')).toBe(20);
    await vi.advanceTimersByTimeAsync(200);
    expect(writes).toEqual(['note:a=20']);
    store.remember('note:a', 21);
    store.remember('note:b', 5);
    // A flush (close, quit, hiding) writes at once, without waiting for the spacing.
    await store.flush();
    expect(writes).toEqual(['note:a=20', 'note:a=21', 'note:b=5']);
    await vi.advanceTimersByTimeAsync(5000);
    expect(writes.length).toBe(3);
  });
});

describe('per-note memory around the session', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('hiding the window saves the note and waits for the cursor write', async () => {
    let releaseCursor!: () => void;
    const g = garden([note('a')], {
      save_cursor: () => new Promise<null>((r) => (releaseCursor = () => r(null))),
    });
    const {ws} = await workspaceWith(g);
    ws.session.edited('hidden mid-sentence');
    ws.memory!.cursor.remember(noteKey('a'), 6);
    let done = false;
    const hiding = ws.pageHidden().then(() => (done = true));
    await vi.waitFor(() => expect(g.files.get('a')?.doc.content).toBe('hidden mid-sentence'));
    await vi.waitFor(() => expect(releaseCursor).toBeDefined());
    expect(done).toBe(false);
    releaseCursor();
    await hiding;
    expect(g.native.calls.find((c) => c.command === 'save_cursor')?.input).toEqual({
      documentId: 'note:a',
      position: 6,
    });
  });

  it.each([
    ['a stored position wins', 12, '40', 12, false],
    ['a legacy position is used and written back', null, '40', 40, true],
    ['a legacy value that is not digits is ignored', null, '4x', null, false],
    ['no position at all', null, null, null, false],
  ])('cursor: %s', async (_name, stored, legacy, expected, writtenBack) => {
    vi.stubGlobal('localStorage', {
      getItem: (k: string) => (k === 'tavlo:note-cursor:a%2Fb' ? legacy : null),
    });
    const g = garden([], {load_cursor: () => ({position: stored}), save_cursor: () => null});
    const memory = new NoteMemory(g.native.access.client, () => {});
    expect(await memory.cursor.load(noteKey('a/b'))).toBe(expected);
    await memory.flush();
    const writes = g.native.calls.filter((c) => c.command === 'save_cursor');
    expect(writes).toEqual(
      writtenBack ? [{command: 'save_cursor', input: {documentId: 'note:a/b', position: 40}}] : [],
    );
  });

  it('a failed memory write reports its own text', async () => {
    const status: string[] = [];
    const g = garden([], {save_reading_mode: () => Promise.reject('Disk full')});
    const memory = new NoteMemory(g.native.access.client, (t) => status.push(t));
    memory.reading.remember(noteKey('a'), true);
    await memory.flush();
    expect(status).toEqual([MEMORY_TEXTS.reading + 'Disk full']);
  });
});

describe('note-level operations', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A Garden whose "save_note" writes a new file; `during` runs inside it (typing meanwhile).
  function flowGarden(docs: NoteDocument[], during: () => void = () => {}) {
    const cursors = new Map<string, number>();
    const g: ReturnType<typeof garden> = garden(docs, {
      save_note: (input) => {
        during();
        const doc = input.document as NoteDocument;
        g.files.set(doc.id, {doc, signature: `new-${doc.id}`});
        return doc;
      },
      load_cursor: ({documentId}) => ({position: cursors.get(String(documentId)) ?? null}),
      save_cursor: ({documentId, position}) =>
        void cursors.set(String(documentId), Number(position)),
      open_review_note: ({id}) => ({
        ...g.editing(String(id)),
        tasks: [
          {
            line: 2,
            text: 'call',
            completed: false,
            sourceLine: '- [ ] call',
            deadline: {kind: 'none'},
          },
        ],
      }),
    });
    return {g, cursors};
  }

  it('extracts a section into a linked new note and opens it', async () => {
    const source = '# Keep\nk\n# Move me\nm\n# After\n';
    const {g} = flowGarden([note('a', source)]);
    const {ws} = await workspaceWith(g);
    const from = source.indexOf('# Move me');
    const to = source.indexOf('# After');
    let text = source;
    const done = await ws.extractSection({source, from, to, contentFrom: from}, (insert) => {
      text = text.slice(0, from) + insert + text.slice(to);
      ws.session.edited(text);
    });
    expect(done).toBe(true);
    const created = g.native.calls.find((c) => c.command === 'save_note')!.input!
      .document as NoteDocument;
    expect(created).toMatchObject({kind: 'note', title: 'Move me', content: '# Move me\nm\n'});
    expect(g.files.get('a')?.doc.content).toBe(`# Keep\nk\n[[${created.id}|Move me]]\n\n# After\n`);
    expect(ws.doc?.id).toBe(created.id);
    expect(ws.status).toBe('Extracted into a new note');
    // The save status of the opened note says so until something is saved.
    expect(ws.session.statusText).toBe('Extracted into a new note');
  });

  it('refuses a changed source, and keeps the original when typing raced the save', async () => {
    const source = 'intro\n---\nbelow\n';
    const race = flowGarden([note('a', source)], () => ws.session.edited('typed meanwhile'));
    const {ws} = await workspaceWith(race.g);
    const request = {source, from: 6, to: source.length, contentFrom: 10};
    const replace = vi.fn();
    expect(await ws.extractSection(request, replace)).toBe(false);
    expect(replace).not.toHaveBeenCalled();
    expect(ws.status).toBe(
      'Your writing changed while saving. A copy named “below” was saved; your original note is untouched.',
    );
    expect(ws.doc?.content).toBe('typed meanwhile');
    await expect(ws.extractSection(request, replace)).rejects.toThrow(
      'The note changed. Select the section again before extracting.',
    );
    expect(ws.status).toBe(
      'Could not extract note: The note changed. Select the section again before extracting.',
    );
  });

  it('a quick note returns to the note at its cursor and links itself there unless blank', async () => {
    const {g, cursors} = flowGarden([note('a', 'one two')]);
    const {ws} = await workspaceWith(g);
    ws.memory!.cursor.remember('note:a', 3);
    expect(await ws.quickNote()).toBe('opened');
    expect(ws.status).toBe('New quick note');
    const quickId = ws.doc!.id;
    ws.session.edited('a thought');
    expect(await ws.returnFromQuickNote(true)).toBe('opened');
    expect(ws.doc?.id).toBe('a');
    expect(ws.doc?.content).toBe(`one[[${quickId}]] two`);
    await ws.memory!.flush();
    expect(cursors.get('note:a')).toBe(3 + quickId.length + 4);

    // Left blank: no link.
    await ws.quickNote();
    expect(await ws.returnFromQuickNote(true)).toBe('opened');
    expect(ws.doc?.content).toBe(`one[[${quickId}]] two`);
    expect(g.files.has(quickId)).toBe(true);
  });

  it('opens a review task at the end of its line, or says the task changed', async () => {
    const {g, cursors} = flowGarden([note('a'), note('b', '# Tasks\n- [ ] call\nmore')]);
    const {ws} = await workspaceWith(g);
    const task = {
      line: 2,
      text: 'call',
      completed: false,
      sourceLine: '- [ ] call',
      deadline: {kind: 'none' as const},
    };
    expect(await ws.openReviewTask({id: 'b'}, task)).toBe('opened');
    expect(ws.doc?.id).toBe('b');
    await ws.memory!.flush();
    expect(cursors.get('note:b')).toBe('# Tasks\n- [ ] call'.length);

    expect(await ws.openPath('/notes/a')).toBe('opened');
    g.rewrite('b', '# Tasks\n- [x] call\nmore');
    expect(await ws.openReviewTask({id: 'b'}, task)).toBe('refused');
    expect(ws.doc?.id).toBe('a');
    expect(ws.status).toBe(
      'Could not open task: This task changed since the review. Refresh the review and try again.',
    );
  });

  it('a followed link remembers the way back; a missing note says so', async () => {
    const {g} = flowGarden([note('a'), note('b')]);
    const {ws} = await workspaceWith(g);
    ws.memory!.cursor.remember('note:a', 2);
    expect(await ws.openLinkedNote('b')).toBe('opened');
    expect(ws.linkReturn).toEqual({path: '/notes/a', cursor: 2});
    expect(await ws.openLinkedNote('gone')).toBe('refused');
    expect(ws.doc?.id).toBe('b');
    expect(ws.status).toBe('Could not open linked note: Note file does not exist');
  });
});
