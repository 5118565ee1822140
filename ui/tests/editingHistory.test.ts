import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {historyField, isolateHistory, undo, undoDepth} from '@codemirror/commands';
import {EditorState, Transaction} from '@codemirror/state';
import type {EditorView} from '@codemirror/view';
import {
  HISTORY_AGE_LIMIT_MS,
  HISTORY_TEXTS,
  type BodyHolder,
  TitleHistory,
  captureState,
  historyExtension,
  historyPort,
  openNoteHistory,
  redoGesture,
  restoreState,
  stampHistory,
  undoGesture,
} from '../src/lib/editor/history/editingHistory';
import {EDITING_HISTORY_CODEC} from '../src/lib/editor/history/codec';
import {
  AUTOSAVE_DELAY_MS,
  EditingSession,
  SESSION_TEXTS,
} from '../src/lib/editor/session/editingSession.svelte';
import type {
  EditingHistory,
  EditingNote,
  NoteDocument,
  NoteVersionSummary,
} from '../src/lib/ipc/types';
import {HISTORY_DIALOG_TEXTS, HistoryDialog} from '../src/lib/versions/historyDialog.svelte';
import {note} from './fakes';
import {version, versionsGarden} from './versionsFakes';

const HOUR = 3_600_000;
const NOW = Date.UTC(2024, 4, 1, 12);

// An editor without a view: its state and a dispatch, as the history port sees the editor.
function holder(text = ''): BodyHolder & {state: EditorState} {
  const h = {
    state: EditorState.create({doc: text, extensions: historyExtension}),
    dispatch(tr: Transaction) {
      h.state = tr.state;
      stampHistory(h.state, Date.now());
    },
  };
  return h;
}

// Typing `text` at the end, as an undo event of its own.
function type(h: BodyHolder, text: string) {
  h.dispatch(
    h.state.update({
      changes: {from: h.state.doc.length, insert: text},
      annotations: [isolateHistory.of('full'), Transaction.userEvent.of('input.type')],
    }),
  );
}

function undoAll(state: EditorState): EditorState {
  let s = state;
  while (undo({state: s, dispatch: (tr) => (s = tr.state)}));
  return s;
}

describe('editing history: capture limits', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Edits made at the given hours before NOW (oldest first); what a capture at NOW keeps.
  it.each([
    {
      name: '250 recent edits keep the newest 200',
      hoursAgo: [...Array(250)].map(() => 1),
      kept: 200,
    },
    {name: 'edits older than 48 h are dropped', hoursAgo: [60, 50, 49, 2, 1], kept: 2},
    {name: 'an edit exactly 48 h old stays', hoursAgo: [48, 1], kept: 2},
    {name: 'no edit', hoursAgo: [], kept: 0},
  ])('$name', ({hoursAgo, kept}) => {
    const h = holder();
    hoursAgo.forEach((ago, i) => {
      vi.setSystemTime(NOW - ago * HOUR + i); // distinct times, oldest first
      type(h, `${i},`);
    });
    const captured = captureState(h.state, NOW);
    const done = captured.history.done;
    expect(done).toHaveLength(kept);
    // The newest are the ones kept, each with the time it was made.
    if (kept)
      expect(done.at(-1)!.recordedAt).toBe(NOW - hoursAgo.at(-1)! * HOUR + hoursAgo.length - 1);
    for (const e of done) expect(e.recordedAt!).toBeGreaterThanOrEqual(NOW - HISTORY_AGE_LIMIT_MS);
    // Rebuilt, the kept events undo exactly the kept edits.
    const restored = restoreState(captured, h.state.doc.toString(), historyExtension, NOW);
    expect(undoDepth(restored)).toBe(kept);
    const first = hoursAgo.length - kept;
    expect(undoAll(restored).doc.toString()).toBe(
      hoursAgo
        .slice(0, first)
        .map((_, i) => `${i},`)
        .join(''),
    );
  });

  it('keeps the newest 200 redo events, and event times across a restore', () => {
    vi.setSystemTime(NOW - 3 * HOUR);
    const h = holder();
    for (let i = 0; i < 230; i++) type(h, 'x');
    let s = h.state;
    while (undo({state: s, dispatch: (tr) => (s = tr.state)}));
    expect(captureState(s, NOW).history.undone).toHaveLength(200);

    const captured = captureState(h.state, NOW);
    const restored = restoreState(captured, h.state.doc.toString(), historyExtension, NOW + HOUR);
    expect(captureState(restored, NOW + HOUR).history.done.map((e) => e.recordedAt)).toEqual(
      captured.history.done.map((e) => e.recordedAt),
    );
  });

  it('is the state’s own JSON form, whether or not the caller gives the text', () => {
    vi.setSystemTime(NOW - HOUR);
    const h = holder('start');
    for (const t of [' one', ' two', ' three']) type(h, t);
    undo({state: h.state, dispatch: (tr) => h.dispatch(tr)});
    const own = h.state.toJSON({history: historyField}) as {history: {done: object[]}};
    const stamped = (list: object[]) => list.map((e) => ({...e, recordedAt: NOW - HOUR}));
    const text = h.state.doc.toString();
    for (const captured of [captureState(h.state, NOW), captureState(h.state, NOW, () => text)]) {
      expect(captured).toEqual({
        ...own,
        history: {
          done: stamped(own.history.done),
          undone: stamped((own.history as unknown as {undone: object[]}).undone),
        },
      });
    }
  });

  it('applies a changed note text outside the undo history', () => {
    vi.setSystemTime(NOW);
    const h = holder('one');
    type(h, ' two');
    const restored = restoreState(
      captureState(h.state, NOW),
      'one two three',
      historyExtension,
      NOW,
    );
    expect(restored.doc.toString()).toBe('one two three');
    expect(undoDepth(restored)).toBe(1);
  });
});

describe('editing history: restore on open', () => {
  beforeEach(() => vi.useFakeTimers({now: NOW}));
  afterEach(() => vi.useRealTimers());

  const savedHistory = (text: string, edit: string): EditingHistory => {
    const h = holder(text);
    type(h, edit);
    return {
      codec: EDITING_HISTORY_CODEC,
      state: captureState(h.state, NOW) as never,
      titleState: captureState(new TitleHistory('T').state, NOW) as never,
      recordedAt: NOW,
      replacesInvalid: false,
    };
  };

  it.each([
    {
      name: 'another codec',
      history: {...savedHistory('a', 'b'), codec: 'other'},
      error: HISTORY_TEXTS.unsupportedCodec,
    },
    {
      name: 'events that do not fit the text',
      // The undo event deletes more text than the saved state holds.
      history: {
        ...savedHistory('a long text', '!'),
        state: {...(savedHistory('a long text', '!').state as object), doc: 'ab'},
      } as never,
      error: /./,
    },
    {
      name: 'no editor state',
      history: {...savedHistory('a', 'b'), state: 7},
      error: /not an editor state/,
    },
  ])('$name opens fresh with the reason', ({history, error}) => {
    const opened = openNoteHistory(history as EditingHistory, 'ab', 'T', historyExtension, NOW);
    expect(opened.body).toBeNull();
    expect(opened.title.text).toBe('T');
    expect(opened.error).toMatch(error);
  });

  it('a sound history restores both editors', () => {
    const opened = openNoteHistory(savedHistory('a', 'b'), 'ab', 'T', historyExtension, NOW);
    expect(opened.error).toBeNull();
    expect(undoAll(opened.body!).doc.toString()).toBe('a');
    opened.title.input('To');
    expect(opened.title.undo()).toBe(true);
    expect(opened.title.text).toBe('T');
  });
});

// A session over the fake native side with a view-less editor behind its port, as the note
// page wires them: edits go to the editor and are reported to the session.
function editingSetup(g: ReturnType<typeof versionsGarden>, opened: EditingNote) {
  const session = new EditingSession(g.native.access.client);
  session.setDocument(opened, true);
  const histories = openNoteHistory(
    opened.editingHistory,
    opened.content,
    opened.title ?? '',
    historyExtension,
    Date.now(),
  );
  if (histories.error) session.historyNotRestored(HISTORY_TEXTS.notRestored + histories.error);
  const body = holder(opened.content);
  if (histories.body) body.state = histories.body;
  let title = histories.title;
  let replacing = false;
  const port = historyPort(
    () => body,
    () => title,
  );
  session.attachEditor({
    replaceText: (text, undoStep) => {
      replacing = true;
      body.dispatch(
        body.state.update({
          changes: {from: 0, to: body.state.doc.length, insert: text},
          annotations: Transaction.addToHistory.of(undoStep),
        }),
      );
      replacing = false;
    },
    ...port,
    takeCheckpoint: (t, c) => {
      replacing = true;
      port.takeCheckpoint(t, c);
      replacing = false;
    },
  });
  const edit = (text: string) => {
    type(body, text);
    if (!replacing) {
      session.userEdited();
      session.edited(body.state.doc.toString());
    }
  };
  return {session, body, edit, title: () => title, setTitle: (t: TitleHistory) => (title = t)};
}

describe('editing history: saves', () => {
  beforeEach(() => vi.useFakeTimers({now: NOW}));
  afterEach(() => vi.useRealTimers());

  it('every save carries the undo history of the sent text', async () => {
    const g = versionsGarden(note('a', 'one'));
    const {edit} = editingSetup(g, g.editing());
    edit(' two');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    const sent = g.saves()[0].editingHistory!;
    expect(sent).toMatchObject({codec: EDITING_HISTORY_CODEC, recordedAt: NOW + AUTOSAVE_DELAY_MS});
    expect(sent.replacesInvalid).toBe(false);
    expect(sent).not.toHaveProperty('coarseBefore');
    expect((sent.state as {doc: string}).doc).toBe('one two');
    expect((sent.titleState as {doc: string}).doc).toBe('A');
    // Reopened with it, undo takes the edit back.
    const reopened = openNoteHistory(sent, 'one two', 'A', historyExtension, Date.now());
    expect(undoAll(reopened.body!).doc.toString()).toBe('one');
  });

  it('after a reopen, an undo save and History’s save each send the file the last save wrote', async () => {
    const g = versionsGarden(note('a', 'one'));
    const first = editingSetup(g, g.editing());
    first.edit(' two');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    vi.advanceTimersByTime(6000);
    first.edit(' three');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    first.session.dispose();
    // A new process opens the note with the history its last save stored.
    const {session, body} = editingSetup(
      g,
      g.editing({editingHistory: g.saves().at(-1)!.editingHistory}),
    );
    undo({state: body.state, dispatch: (tr) => body.dispatch(tr)});
    session.edited(body.state.doc.toString());
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(session.statusText).toMatch(/^Saved at/);
    // A refused save would go through the retry delays; they pass at once here.
    const listing = session.noteVersions();
    await vi.advanceTimersByTimeAsync(15_000);
    await expect(listing).resolves.toEqual([]);
    const saves = g.saves();
    expect(saves.map((s) => (s.expected as {signature: string}).signature)).toEqual([
      'sig-0',
      'sig-1',
      'sig-2',
      'sig-3',
    ]);
    expect(saves.map((s) => s.baseMarkdown)).toEqual([
      'one',
      'one two',
      'one two three',
      'one two',
    ]);
    expect(saves.slice(2).map((s) => (s.document as NoteDocument).content)).toEqual([
      'one two',
      'one two',
    ]);
    expect(session.error).toBeNull();
  });

  it('an unreplayable history opens fresh; the next save says it replaces it, later ones not', async () => {
    const g = versionsGarden(note('a', 'one'));
    const broken: EditingHistory = {
      codec: EDITING_HISTORY_CODEC,
      state: {
        doc: 'one',
        selection: {ranges: [{anchor: 0, head: 0}], main: 0},
        history: {done: [{changes: [[40, [0, 'x']]], selectionsAfter: []}], undone: []},
      },
      recordedAt: NOW - HOUR,
      replacesInvalid: false,
    };
    const {session, body, edit} = editingSetup(g, g.editing({editingHistory: broken}));
    expect(session.notice).toMatch(new RegExp(`^${HISTORY_TEXTS.notRestored}.`));
    expect(undoDepth(body.state)).toBe(0);
    edit('!');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    edit('?');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(g.saves().map((s) => s.editingHistory!.replacesInvalid)).toEqual([true, false]);
  });
});

describe('editing history: walking back through saved checkpoints', () => {
  beforeEach(() => vi.useFakeTimers({now: NOW}));
  afterEach(() => vi.useRealTimers());

  // Newest first, as the native side lists them; "v3b" repeats the open text.
  const versions = [
    version('v4', 400, 'now'),
    version('v3b', 350, 'now'),
    version('v3', 300, 'third'),
    version('v2', 200, 'third', 'Renamed'),
    version('v1', 100, 'first'),
  ];

  it('undo at depth 0 walks back version by version; typing ends the walk', async () => {
    const g = versionsGarden(note('a', 'now'), versions);
    g.native.calls.length = 0;
    const {session, body, edit, title} = editingSetup(g, g.editing());
    const walk = {
      coarse: () => session.coarseTraversal,
      previous: () => void session.previousCheckpoint(),
    };
    const view = body as unknown as EditorView;

    expect(undoGesture(view, walk)).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect([session.document!.content, session.coarseBefore, session.notice]).toEqual([
      'third',
      300,
      SESSION_TEXTS.checkpointRestored,
    ]);
    expect(body.state.doc.toString()).toBe('third');
    // The title differs, so v2 is the next step back, then v1.
    redoGesture(view, walk); // swapped while walking: redo undoes the checkpoint step
    expect(body.state.doc.toString()).toBe('now');
    undoGesture(view, walk); // and undo redoes it
    expect(body.state.doc.toString()).toBe('third');
    redoGesture(view, walk);
    redoGesture(view, walk); // at depth 0: the next older checkpoint
    await vi.advanceTimersByTimeAsync(0);
    expect([session.document!.title, session.coarseBefore, title().text]).toEqual([
      'Renamed',
      200,
      'Renamed',
    ]);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(g.saves().at(-1)!.editingHistory!.coarseBefore).toBe(200);

    edit('!');
    expect(session.coarseTraversal).toBe(false);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(g.saves().at(-1)!.editingHistory).not.toHaveProperty('coarseBefore');
  });

  it('continues a walk after reopening, and reports a failed listing', async () => {
    const g = versionsGarden(note('a', 'third'), versions);
    const reopened = g.editing({
      editingHistory: {
        codec: EDITING_HISTORY_CODEC,
        state: {
          doc: 'third',
          selection: {ranges: [{anchor: 0, head: 0}], main: 0},
          history: {done: [], undone: []},
        },
        recordedAt: 0,
        coarseBefore: 300,
        replacesInvalid: false,
      },
    });
    const {session} = editingSetup(g, reopened);
    expect(session.coarseBefore).toBe(300);
    await session.previousCheckpoint();
    expect(session.document!.title).toBe('Renamed');
    g.state.listFails = 'disk gone';
    await session.previousCheckpoint();
    expect(session.notice).toBe(SESSION_TEXTS.olderUnavailable + 'disk gone');
    expect(session.document!.title).toBe('Renamed');
  });

  it('does nothing when the text changed while the versions loaded, or nothing is older', async () => {
    const g = versionsGarden(note('a', 'now'), versions);
    const {session, edit} = editingSetup(g, g.editing());
    const walking = session.previousCheckpoint();
    edit('!');
    await walking;
    expect(session.document!.content).toBe('now!');
    const last = versionsGarden(note('a', 'first'), [version('v1', 100, 'first')]);
    const only = editingSetup(last, last.editing()).session;
    await only.previousCheckpoint();
    expect([only.document!.content, only.coarseTraversal]).toEqual(['first', false]);
  });
});

describe('editing history: restoring a saved version', () => {
  beforeEach(() => vi.useFakeTimers({now: NOW}));
  afterEach(() => vi.useRealTimers());

  const older = version('v1', 100, 'old text', 'Old');

  it('restores as a new edit that undo takes back', async () => {
    const g = versionsGarden(note('a', 'now'), [version('v2', 200, 'now'), older]);
    const {session, body} = editingSetup(g, g.editing());
    const shown = {title: session.document!.title ?? '', content: session.document!.content};
    expect(await session.restoreVersion(older, shown)).toBe(true);
    expect(session.notice).toBe(SESSION_TEXTS.restored);
    const save = g.saves().at(-1)!;
    expect(save.restoreFrom).toBe('v1');
    expect(save.document).toMatchObject({title: 'Old', content: 'old text'});
    expect((save.editingHistory!.state as {doc: string}).doc).toBe('old text');
    expect([session.document!.content, body.state.doc.toString()]).toEqual([
      'old text',
      'old text',
    ]);
    expect(undoAll(body.state).doc.toString()).toBe('now');
    expect(session.dirty).toBe(false);
  });

  it('an edit since History showed the note refuses the restore', async () => {
    const g = versionsGarden(note('a', 'now'), [version('v2', 200, 'now'), older]);
    const {session, edit} = editingSetup(g, g.editing());
    const shown = {title: session.document!.title ?? '', content: session.document!.content};
    edit(' and more');
    expect(await session.restoreVersion(older, shown)).toBe(false);
    expect(session.notice).toBe('The current note changed. Refresh History before restoring.');
    expect(g.saves().filter((s) => s.restoreFrom)).toEqual([]);
    expect(session.document!.content).toBe('now and more');
  });

  it('a version equal to the note is restored without a save', async () => {
    const g = versionsGarden(note('a', 'now'), [version('v2', 200, 'now')]);
    const {session} = editingSetup(g, g.editing());
    expect(
      await session.restoreVersion(version('v2', 200, 'now'), {title: 'A', content: 'now'}),
    ).toBe(true);
    expect(g.saves()).toEqual([]);
  });

  it('History saves first, lists summaries and reads a version for the open note only', async () => {
    const g = versionsGarden(note('a', 'now'), [version('v2', 200, 'now'), older]);
    const {session, edit} = editingSetup(g, g.editing());
    edit('!');
    const list = await session.noteVersions();
    expect(g.saves()).toHaveLength(1);
    expect(list.map((v) => v.revision)).toEqual(['v2', 'v1']);
    expect(list[0]).not.toHaveProperty('content');
    expect((await session.readNoteVersion('v1')).content).toBe('old text');
    const reading = session.readNoteVersion('v1');
    session.setDocument(g.editing({id: 'b'}), true);
    await expect(reading).rejects.toThrow(SESSION_TEXTS.noteChangedWhileLoading);
  });
});

describe('History dialog', () => {
  beforeEach(() => vi.useFakeTimers({now: NOW}));
  afterEach(() => vi.useRealTimers());

  const list = [version('v2', 200, 'now'), version('v1', 100, 'old text', 'Old')];

  it('opens on the newest version and restores an older one, then closes', async () => {
    const g = versionsGarden(note('a', 'now'), list);
    const {session, body} = editingSetup(g, g.editing());
    const dialog = new HistoryDialog(session);
    await dialog.show();
    expect([dialog.open, dialog.selectedRevision, dialog.current]).toEqual([
      true,
      'v2',
      {title: 'A', content: 'now'},
    ]);
    // The newest equals the note: nothing to restore.
    expect(dialog.canRestore).toBe(false);
    expect([dialog.canStep('newer'), dialog.canStep('older')]).toEqual([false, true]);
    await dialog.step('older');
    expect(dialog.selected?.content).toBe('old text');
    expect(dialog.canRestore).toBe(true);
    expect(await dialog.restore()).toBe(true);
    expect([dialog.open, body.state.doc.toString()]).toEqual([false, 'old text']);
  });

  it('an edit while it is open makes the restore fail with the refresh message', async () => {
    const g = versionsGarden(note('a', 'now'), list);
    const {session, edit} = editingSetup(g, g.editing());
    const dialog = new HistoryDialog(session);
    await dialog.show();
    await dialog.inspect('v1');
    edit(' typed');
    expect(await dialog.restore()).toBe(false);
    expect(dialog.failure).toBe('The current note changed. Refresh History before restoring.');
    expect(dialog.retryLabel).toBe(HISTORY_DIALOG_TEXTS.retryRestore);
    expect(session.document!.content).toBe('now typed');
    // Refreshing takes the edited note as the one shown; then the restore goes through.
    await dialog.show();
    await dialog.inspect('v1');
    expect(await dialog.restore()).toBe(true);
  });

  it('shows load failures and drops answers for an older inspection or opening', async () => {
    const g = versionsGarden(note('a', 'now'), list);
    const {session} = editingSetup(g, g.editing());
    const dialog = new HistoryDialog({
      get document() {
        return session.document;
      },
      error: null,
      notice: null,
      noteVersions: () => session.noteVersions(),
      // v1 answers late, after v2 was chosen.
      readNoteVersion: async (revision) => {
        if (revision === 'v1') await new Promise((r) => setTimeout(r, 100));
        if (revision === 'v9') throw 'unreadable';
        return session.readNoteVersion(revision);
      },
      restoreVersion: (v, shown) => session.restoreVersion(v, shown),
    });
    await dialog.show();
    const late = dialog.inspect('v1');
    await dialog.inspect('v2');
    await vi.advanceTimersByTimeAsync(100);
    await late;
    expect(dialog.selected?.revision).toBe('v2');
    dialog.entries = [...dialog.entries, {...list[0], revision: 'v9'}];
    await dialog.inspect('v9');
    expect(dialog.failure).toBe(HISTORY_DIALOG_TEXTS.versionFailed + 'unreadable');
    expect(dialog.retryLabel).toBe(HISTORY_DIALOG_TEXTS.retryHistory);
    const failing = new HistoryDialog({
      document: session.document,
      error: null,
      notice: null,
      noteVersions: () => Promise.reject('no store'),
      readNoteVersion: (r) => session.readNoteVersion(r),
      restoreVersion: (v, s) => session.restoreVersion(v, s),
    });
    await failing.show();
    expect(failing.failure).toBe(HISTORY_DIALOG_TEXTS.loadFailed + 'no store');
  });
});
