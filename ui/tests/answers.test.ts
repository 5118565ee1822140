// The client's answer types against what the native side really writes: every landed command
// that runs headless is called through the client and tavlo-invoke on a fresh application-data
// directory, and its answer must carry exactly the keys of its declared type. The key tables are
// typed from the answer types, so `npm run check` fails when a table and its type part.

import {execFileSync} from 'node:child_process';
import {existsSync, mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join, resolve} from 'node:path';
import {afterAll, beforeAll, describe, expect, it} from 'vitest';
import {CommandClient, CommandError} from '../src/lib/ipc/client';
import type {
  CursorAnswer,
  EditingNote,
  FileVersion,
  FrontmatterVisibilityAnswer,
  GardenLocationInfo,
  NoteDocument,
  NoteList,
  NoteListFailure,
  NoteSummary,
  PageHistoryAnswer,
  PageVisit,
  QuoteEntry,
  ReadingModeAnswer,
  TrashEntry,
  TrashListing,
} from '../src/lib/ipc/types';

const invokeBinary = process.env.TAVLO_INVOKE ?? resolve(__dirname, '../../build/bin/tavlo-invoke');

// Per key of T: written always, or only when it has a value (an optional key of T).
type Keys<T> = {[K in keyof T]-?: object extends Pick<T, K> ? 'optional' : 'always'};

function expectKeys<T extends object>(answer: T, keys: Keys<T>, what: string) {
  const table = keys as Record<string, 'optional' | 'always'>;
  const written = Object.keys(answer);
  const unknown = written.filter((k) => !(k in table));
  const missing = Object.keys(table).filter((k) => table[k] === 'always' && !written.includes(k));
  expect({what, unknown, missing}).toEqual({what, unknown: [], missing: []});
}

const noteOptionKeys = {
  tocDepth: 'optional',
  project: 'optional',
  pinned: 'optional',
  tavlo: 'optional',
} as const;
const noteDocumentKeys: Keys<NoteDocument> = {
  ...noteOptionKeys,
  id: 'always',
  kind: 'always',
  title: 'always',
  date: 'always',
  content: 'always',
  updatedAt: 'always',
};
const noteSummaryKeys: Keys<NoteSummary> = {
  ...noteOptionKeys,
  tags: 'optional',
  linkTargets: 'optional',
  id: 'always',
  kind: 'always',
  title: 'always',
  preview: 'always',
  date: 'always',
  updatedAt: 'always',
};
const noteListKeys: Keys<NoteList> = {notes: 'always', failures: 'always'};
const failureKeys: Keys<NoteListFailure> = {path: 'always', reason: 'always'};
const editingNoteKeys: Keys<EditingNote> = {
  ...noteDocumentKeys,
  fileVersion: 'always',
  editingHistory: 'always',
  baseMarkdown: 'always',
  notice: 'always',
};
const fileVersionKeys: Keys<FileVersion> = {signature: 'always'};
const trashEntryKeys: Keys<TrashEntry> = {
  id: 'always',
  noteId: 'always',
  title: 'always',
  kind: 'always',
  trashedAt: 'always',
};
const trashListingKeys: Keys<TrashListing> = {entries: 'always', warnings: 'always'};
const quoteKeys: Keys<QuoteEntry> = {
  id: 'always',
  text: 'always',
  sourceType: 'always',
  sourceId: 'always',
  sourcePath: 'always',
  sourceLine: 'always',
  capturedAt: 'always',
};
const pageHistoryKeys: Keys<PageHistoryAnswer> = {visits: 'always', lastOpenedFile: 'always'};
const visitKeys: Keys<PageVisit> = {path: 'always'};
const gardenLocationKeys: Keys<GardenLocationInfo> = {
  kind: 'always',
  displayName: 'always',
  displayPath: 'always',
  external: 'always',
  availability: 'always',
};
const cursorKeys: Keys<CursorAnswer> = {position: 'always'};
const readingKeys: Keys<ReadingModeAnswer> = {reading: 'always'};
const frontmatterKeys: Keys<FrontmatterVisibilityAnswer> = {hidden: 'always'};

// The cases run in order on one application-data directory, each building on the last.
describe.skipIf(!existsSync(invokeBinary))('native answers', () => {
  // Made in beforeAll, not while collecting: a skipped suite is still collected, but its hooks
  // never run, so a folder made here would be left behind.
  let appData = '';
  beforeAll(() => {
    appData = mkdtempSync(join(tmpdir(), 'tavlo-answers-'));
  });
  afterAll(() => rmSync(appData, {recursive: true, force: true}));

  // tavlo-invoke prints the answer, or the error text with exit status 1.
  const client = new CommandClient(async (command, args) => {
    const argv = ['--app-data', appData, command];
    if (args !== undefined) argv.push(JSON.stringify(args));
    try {
      return JSON.parse(execFileSync(invokeBinary, argv, {encoding: 'utf8'}));
    } catch (e) {
      const out = (e as {status?: number; stdout?: string}).stdout;
      if ((e as {status?: number}).status === 1 && out !== undefined) throw out.trim();
      throw e;
    }
  });

  const plan: NoteDocument = {
    id: 'plan',
    kind: 'note',
    title: 'Plan',
    date: null,
    content: 'Ship #idea, see [[reading]]\n- [ ] first task\n',
    updatedAt: '2024-05-01T10:00:00+00:00',
    project: true,
    pinned: true,
    tocDepth: 2,
  };

  it('notes: save, load, list', async () => {
    const saved = await client.saveNote(plan);
    expectKeys(saved, noteDocumentKeys, 'save_note');
    expect(saved).toMatchObject({id: 'plan', project: true, pinned: true, tocDepth: 2});
    expectKeys(await client.loadNoteById('plan'), noteDocumentKeys, 'load_note_by_id');
    const day = await client.loadNote('2024-05-01');
    expectKeys(day, noteDocumentKeys, 'load_note');
    expect(day).toMatchObject({kind: 'daily', date: '2024-05-01', title: null});

    const list = await client.listNotes();
    expectKeys(list, noteListKeys, 'list_notes');
    expect(list.notes).toHaveLength(1);
    expectKeys(list.notes[0], noteSummaryKeys, 'list_notes notes[]');
    expect(list.notes[0]).toMatchObject({tags: ['idea'], linkTargets: ['reading']});
  });

  it('notes: a plain note, and a file that does not read listed as a failure', async () => {
    const {project: _p, pinned: _q, tocDepth: _t, ...plain} = plan;
    await client.saveNote({...plain, id: 'other', content: 'plain'});
    writeFileSync(join(appData, 'notes', 'broken.md'), '---\nid: [unclosed\n---\nx\n');
    const {notes, failures} = await client.listNotes();
    const other = notes.find((n) => n.id === 'other')!;
    expectKeys(other, noteSummaryKeys, 'list_notes plain note');
    expect(Object.keys(other)).not.toContain('tags');
    expect(failures).toHaveLength(1);
    expectKeys(failures[0], failureKeys, 'list_notes failures[]');
    expect(failures[0].path).toBe('notes/broken.md');
    rmSync(join(appData, 'notes', 'broken.md'));
  });

  it('trash: trash, list, restore, empty', async () => {
    const entry = await client.trashNote('plan');
    expectKeys(entry, trashEntryKeys, 'trash_note');
    const listing = await client.listTrash();
    expectKeys(listing, trashListingKeys, 'list_trash');
    expectKeys(listing.entries[0], trashEntryKeys, 'list_trash entries[]');
    expectKeys(await client.restoreNote(entry.id), noteDocumentKeys, 'restore_note');
    const again = await client.trashNote('plan');
    expect(await client.emptyTrash([again.id])).toEqual({deleted: 1});
    await client.saveNote(plan);
  });

  it('editing: open and save with the file version', async () => {
    const open = await client.openEditingNote('plan');
    expectKeys(open, editingNoteKeys, 'open_editing_note');
    expectKeys(open.fileVersion, fileVersionKeys, 'open_editing_note fileVersion');
    const {id, kind, title, date, updatedAt} = open;
    const saved = await client.saveEditingNote({
      document: {id, kind, title, date, updatedAt, content: `${open.content}more\n`},
      baseMarkdown: open.baseMarkdown,
      expected: open.fileVersion,
      editingHistory: null,
    });
    expectKeys(saved, editingNoteKeys, 'save_editing_note');
    expect(saved.fileVersion.signature).not.toBe(open.fileVersion.signature);
  });

  it('quotes, editor state, page history and the Garden location', async () => {
    const quote: QuoteEntry = {
      id: 'q1',
      text: 'Ship it',
      sourceType: 'note',
      sourceId: 'plan',
      sourcePath: null,
      sourceLine: 1,
      capturedAt: '2024-05-01T10:00:00+00:00',
    };
    expectKeys(await client.saveQuote(quote), quoteKeys, 'save_quote');

    expect(await client.saveCursor('doc', 7)).toBeNull();
    expectKeys(await client.loadCursor('doc'), cursorKeys, 'load_cursor');
    expect(await client.loadCursor('doc')).toEqual({position: 7});
    expect(await client.loadCursor('unknown')).toEqual({position: null});
    expect(await client.saveReadingMode('doc', true)).toBeNull();
    expectKeys(await client.loadReadingMode('doc'), readingKeys, 'load_reading_mode');
    expect(await client.saveFrontmatterVisibility('doc', true)).toBeNull();
    const hidden = await client.loadFrontmatterVisibility('doc');
    expectKeys(hidden, frontmatterKeys, 'load_frontmatter_visibility');
    expect(hidden.hidden).toBe(true);

    const visited = await client.recordPageVisit('/notes/plan');
    expectKeys(visited, pageHistoryKeys, 'record_page_visit');
    expectKeys(visited.visits[0], visitKeys, 'record_page_visit visits[]');
    await client.recordPageVisit('/');
    expectKeys(
      await client.reopenPageVisit('/notes/plan', '/'),
      pageHistoryKeys,
      'reopen_page_visit',
    );
    expectKeys(await client.listPageHistory(), pageHistoryKeys, 'list_page_history');

    expectKeys(await client.getGardenLocation(), gardenLocationKeys, 'get_garden_location');
    expect(await client.globalShortcutUnavailable()).toBeNull();
    expect(await client.dismissGardenDestination('no-such-selection')).toBeNull();
  });

  it('a failure arrives as a CommandError with the native text', async () => {
    const error = await client.loadNoteById('../escape').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CommandError);
    expect(error).toMatchObject({
      command: 'load_note_by_id',
      kind: 'failed',
      message: 'note id must be a non-empty filename component',
    });
  });
});
