// @vitest-environment jsdom
import {redo, undo} from '@codemirror/commands';
import {ensureSyntaxTree} from '@codemirror/language';
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import PaletteView from '../src/lib/components/Palette.svelte';
import {DEFAULT_EDITOR_OPTIONS} from '../src/lib/editor';
import {createNoteEditorNow} from '../src/lib/editor/core/surface';
import type {NoteEditorHandle} from '../src/lib/editor/types';
import type {EditingNote, NoteDocument, NoteSummary} from '../src/lib/ipc/types';
import * as kit from '../src/lib/palette/editorKit';
import {OPERATION_TEXTS, noteIdentity, type PaletteEditor} from '../src/lib/palette/operations';
import type {Palette} from '../src/lib/palette/palette.svelte';
import {Workspace} from '../src/lib/workspace/workspace.svelte';
import {stubLayout} from './editorDom';
import {FakeHistory, FakeSignals, editing, fakeNative, note} from './fakes';

stubLayout();

let editors: NoteEditorHandle[] = [];
let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  for (const e of editors) e.destroy();
  editors = [];
  document.body.innerHTML = '';
});

const summary = (doc: NoteDocument, extra: Partial<NoteSummary> = {}): NoteSummary => ({
  id: doc.id,
  kind: doc.kind,
  title: doc.title ?? '',
  preview: '',
  date: doc.date,
  updatedAt: doc.updatedAt,
  ...extra,
});

interface Setup {
  // The page the workspace opens on; a note "plan" holding `text` unless given.
  hash?: string;
  text?: string;
  // The selection in the editor (anchor, head); the end of the text when absent.
  select?: [number, number];
  pinned?: boolean;
  reading?: boolean;
}

// A started workspace on a note of the Garden, its editor lent to the palette as the note page
// lends it. The page's own actions over the editor are recorded in `calls`.
async function open({hash = '#/notes/plan', text = '# One\n\nbody', select, pinned}: Setup = {}) {
  const plan: NoteDocument = {...note('plan', text)};
  const day: NoteDocument = {...note('2024-05-01', 'day'), kind: 'daily', date: '2024-05-01'};
  const docs = [plan, day, note('other')];
  const native = fakeNative({
    list_page_history: () => ({visits: [], lastOpenedFile: null}),
    record_page_visit: () => ({visits: [], lastOpenedFile: null}),
    open_editing_note: ({id}) => editing(docs.find((d) => d.id === id || d.date === id)!),
    list_notes: () => ({
      notes: docs.map((d) => summary(d, {pinned: pinned && d.id === 'other'})),
      failures: [],
    }),
    list_recent_repository_documents: () => ({documents: [], warnings: []}),
    list_search_documents: () => [],
    list_web_pages: () => ({pages: [], warnings: []}),
    set_web_browser_chrome: () => null,
    global_shortcut_unavailable: () => null,
    search: () => ({hits: [], warnings: []}),
    open_repository_file: ({path}) => ({path, title: String(path), content: '# A'}),
  });
  const ws = new Workspace(native.access, {
    history: new FakeHistory(),
    locationHash: () => hash,
    painted: async () => {},
    ready: () => {},
    signals: new FakeSignals(),
  });
  await ws.start();
  await vi.waitFor(() => expect(ws.notes.length).toBe(3), {timeout: 10_000});
  const calls: string[] = [];
  const mode = {reading: false};
  let handle: NoteEditorHandle | null = null;
  let link: PaletteEditor | null = null;
  if (ws.doc) {
    const parent = document.createElement('div');
    document.body.append(parent);
    const made = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
    handle = made;
    editors.push(made);
    const content = ws.doc.content;
    made.setDocument(ws.doc.id, content, content.length);
    ensureSyntaxTree(made.view.state, content.length, 5000);
    if (select) made.view.dispatch({selection: {anchor: select[0], head: select[1]}});
    link = {
      view: made.view,
      kit,
      identity: () => (made.documentId ? noteIdentity(made.documentId) : null),
      reading: () => mode.reading,
      setReading: (on) => {
        mode.reading = on;
        made.setReadingMode(on);
        calls.push(`reading ${on}`);
      },
      undo,
      redo,
      copyHeadingLink: async (title) => void calls.push(`copy ${title}`),
      extract: (pos, below) => (calls.push(`extract ${pos} ${below}`), true),
    };
    ws.palette.attachEditor(link);
  }
  const palette = ws.palette;
  const op = (id: string) => {
    const found = palette.commands.find((c) => c.id === id);
    if (!found) throw new Error(`no operation ${id}`);
    return found;
  };
  const view = handle?.view ?? null;
  const doc = () => view!.state.doc.toString();
  const setReading = (on: boolean) => {
    mode.reading = on;
    handle!.setReadingMode(on);
  };
  return {ws, palette, op, view, doc, calls, handle, link, setReading};
}

const ids = (p: Palette) =>
  p.rows.map((r) => (r.kind === 'operation' ? r.op.id : r.kind)).filter((k) => k !== 'note');

describe('palette operations: matching', () => {
  it.each([
    [
      'turn heading',
      [
        'block-heading1',
        'block-heading2',
        'block-heading3',
        'block-heading4',
        'block-heading5',
        'block-heading6',
      ],
    ],
    ['bookmark', ['pinned-notes', 'pin']],
    ['BOLD', ['bold']],
    // The hint is part of the text (as this platform writes it: Ctrl outside the Mac).
    ['ctrl+shift+x', ['strike']],
    ['operations arrange', ['indent', 'deindent', 'move-up', 'move-down']],
    ['navigate heading', ['previous-heading']],
    ['#tags', ['note-review']],
  ])('%j finds %j', async (query, expected) => {
    const {palette} = await open({pinned: true});
    palette.show();
    palette.setQuery(query);
    palette.setTab('operations');
    expect(ids(palette)).toEqual(expected);
  });

  it('narrows while typing and widens again when the query is shortened or changed', async () => {
    const {palette} = await open();
    palette.show();
    palette.setTab('operations');
    const typed = (query: string) => {
      for (let i = 1; i <= query.length; i++) palette.setQuery(query.slice(0, i));
      return ids(palette).length;
    };
    expect(typed('turn heading')).toBe(6);
    palette.setQuery('turn');
    expect(ids(palette).length).toBe(18);
    expect(typed('bolx')).toBe(0);
    palette.setQuery('bol');
    expect(ids(palette)).toEqual(['bold']);
    palette.setQuery('turn heading');
    palette.setQuery('heading turn');
    expect(ids(palette).length).toBe(6);
  });

  it('lists unavailable operations only on the "unavailable" tab, with their reasons', async () => {
    const {palette, setReading} = await open();
    setReading(true);
    palette.show();
    palette.setQuery('undo');
    expect(ids(palette)).toEqual(['web']);
    palette.setTab('operations');
    expect(ids(palette)).toEqual([]);
    palette.setTab('unavailable');
    expect(palette.rows.map((r) => r.kind === 'operation' && [r.op.id, r.op.reason])).toEqual([
      ['undo', OPERATION_TEXTS.writing],
    ]);
    // Selectable there, not disabled.
    expect(palette.rows[0].disabled).toBe(false);
    expect(palette.selected).toBe(0);
  });
});

describe('palette operations: reasons', () => {
  type Case = [
    string,
    Setup & {before?: (s: Awaited<ReturnType<typeof open>>) => void},
    string,
    string | null,
  ];
  // [case, setup, operation, reason]
  const cases: Case[] = [
    ['no target: editing', {hash: '#/'}, 'bold', 'Open a document first'],
    ['no target: note', {hash: '#/'}, 'pin', 'Open a document first'],
    ['no target: context', {hash: '#/'}, 'context', 'Open a document first'],
    ['no target: section', {hash: '#/'}, 'fold', 'Open a document first'],
    ['no target: navigate', {hash: '#/'}, 'today', null],
    ['a source: note', {hash: '#/repositories/r/source/a.md'}, 'pin', 'Open a writable note first'],
    [
      'a source: text',
      {hash: '#/repositories/r/source/a.md'},
      'undo',
      'Open a writable note first',
    ],
    [
      'a source: section',
      {hash: '#/repositories/r/source/a.md'},
      'fold',
      'Place the cursor inside a heading or divider section',
    ],
    ['a source: context', {hash: '#/repositories/r/source/a.md'}, 'context', null],
    ['reading: undo', {reading: true}, 'undo', 'Switch to Writing mode first'],
    ['reading: indent', {reading: true}, 'indent', 'Switch to Writing mode first'],
    ['reading: bold without selection', {reading: true}, 'bold', 'Select text in Reading mode'],
    ['reading: bold with selection', {reading: true, select: [7, 11]}, 'bold', null],
    ['reading: blocks apply', {reading: true}, 'block-heading2', null],
    ['reading: label', {reading: true}, 'read-mode', null],
    [
      'outside a section',
      {text: 'no headings here'},
      'fold',
      'Place the cursor inside a heading or divider section',
    ],
    [
      'outside a section: move',
      {text: 'plain\n\n# Later', select: [0, 0]},
      'section-up',
      'Place the cursor inside a heading or divider section',
    ],
    [
      'a trash runs',
      {before: ({ws}) => (ws.trashing = true)},
      'new-note',
      'Wait for the current workspace action',
    ],
    [
      'the closing flow runs',
      {before: ({ws}) => (ws.closing = {...ws.closing, phase: 'saving'})},
      'trash-note',
      'Wait for the current workspace action',
    ],
    [
      'a quick note open',
      {before: ({ws}) => (ws.quickReturn = {path: '/notes/other', id: 'other', cursor: null})},
      'quick-note',
      'Finish the current quick note first',
    ],
    [
      'a quick note open: return',
      {before: ({ws}) => (ws.quickReturn = {path: '/notes/other', id: 'other', cursor: null})},
      'return-quick-note-link',
      null,
    ],
    ['no quick note', {}, 'return-quick-note', 'No quick note return point'],
    [
      'no heading before',
      {text: '# One\ntext', select: [0, 0]},
      'previous-heading',
      'No previous heading',
    ],
    ['a heading after', {text: '# One\ntext\n## Two', select: [0, 0]}, 'next-heading', null],
    ['no heading after', {text: '# One\ntext'}, 'next-heading', 'No next heading'],
    ['no sibling', {text: '# One\ntext'}, 'section-up', 'No adjacent sibling section'],
    ['a sibling below', {text: '# One\n\n# Two', select: [0, 0]}, 'section-down', null],
    ['level 1 promoted', {text: '# One\ntext'}, 'section-promote', 'Heading level cannot change'],
    [
      'level 6 demoted',
      {text: '###### Six\ntext'},
      'section-demote',
      'Heading level cannot change',
    ],
    ['copy a divider', {text: 'a\n\n---\n\nb'}, 'copy-heading', 'Place the cursor in a heading'],
    [
      'tail of a heading',
      {text: '# One\ntext'},
      'extract-tail',
      'Place the cursor in a divider section',
    ],
    ['tail of a divider', {text: 'a\n\n---\n\nb'}, 'extract-tail', null],
    [
      'task on a paragraph',
      {text: 'plain line'},
      'toggle-task',
      'Place the cursor on a bullet or task',
    ],
    ['task on "1."', {text: '1. item'}, 'toggle-task', 'Place the cursor on a bullet or task'],
    ['task on "-"', {text: '- item'}, 'toggle-task', null],
    ['task on "+"', {text: '  + item'}, 'toggle-task', null],
    ['task on "*"', {text: '* [ ] item'}, 'toggle-task', null],
    ['not a project', {}, 'project-contents', 'Mark this note as a project first'],
    ['no selection to quote', {}, 'quote', 'Select text first'],
    ['a selection to quote', {select: [7, 11]}, 'quote', null],
    ['no failed save', {}, 'retry-save', 'No failed save to retry'],
    ['not a daily note', {}, 'previous-day', 'Open a daily note first'],
    ['a daily note', {hash: '#/daily/2024-05-01'}, 'next-day', null],
    ['no visits', {}, 'back-trail', 'No recent visits'],
    ['no pins', {}, 'pinned-notes', 'No pinned notes'],
    ['pins', {pinned: true}, 'pinned-notes', null],
    ['sidebars', {hash: '#/'}, 'sidebars', null],
  ];
  it.each(cases)('%s: %s', async (_name, setup, id, reason) => {
    const s = await open(setup);
    if (setup.reading) s.setReading(true);
    setup.before?.(s);
    s.palette.show();
    expect(s.op(id).reason).toBe(reason);
  });

  it.each([
    [false, false, 'Pin note', 'Mark as project', 'Switch to Reading mode', 'Peek at Current work'],
    [
      true,
      true,
      'Unpin note',
      'Unmark as project',
      'Switch to Writing mode',
      'Peek at Current work',
    ],
  ])('labels follow the note (pinned %s, reading %s)', async (on, reading, ...labels) => {
    const s = await open();
    s.ws.session.update({pinned: on, project: on});
    if (reading) s.setReading(true);
    s.palette.show();
    expect(['pin', 'project', 'read-mode', 'current-work'].map((id) => s.op(id).label)).toEqual(
      labels,
    );
  });

  it('says "Current work" without a document, and gives hints as the shortcut table writes them', async () => {
    const {palette, op} = await open({hash: '#/'});
    palette.show();
    expect(op('current-work').label).toBe('Current work');
    expect(
      [
        'bold',
        'strike',
        'block-heading3',
        'block-paragraph',
        'toggle-task',
        'back',
        'trash-list',
      ].map((id) => op(id).hint),
    ).toEqual(['Ctrl+B', 'Ctrl+Shift+X', 'Ctrl+Alt+1–6', null, 'Ctrl+Enter', 'Ctrl+W', null]);
  });
});

describe('palette operations: running', () => {
  it('bolds the captured selection, closes, and gives the focus back to the editor', async () => {
    const s = await open({text: 'make this word bold', select: [10, 14]});
    s.palette.show();
    // The selection moved while the palette was open (the palette's input took the focus).
    s.view!.dispatch({selection: {anchor: 0}});
    s.palette.setQuery('bold');
    await s.palette.runSelected();
    expect(s.doc()).toBe('make this **word** bold');
    expect(s.palette.open).toBe(false);
    expect(s.view!.hasFocus).toBe(true);
  });

  it.each([
    ['block-heading2', '## One\n\nbody', 0],
    ['indent', '# One\n\n  body', 13],
    ['toggle-task', '# One\n\n- [ ] body', 13],
  ])('runs %s on the line of the captured cursor', async (id, expected) => {
    const s = await open({
      text: id === 'toggle-task' ? '# One\n\n- body' : '# One\n\nbody',
      select: id === 'block-heading2' ? [2, 2] : undefined,
    });
    s.palette.show();
    await s.palette.run({kind: 'operation', key: id, op: s.op(id), disabled: false});
    expect(s.doc()).toBe(expected);
    expect(s.view!.hasFocus).toBe(true);
  });

  it('moves a section and folds, through the section tools', async () => {
    const s = await open({text: '# A\na\n\n# B\nb\n', select: [0, 0]});
    s.palette.show();
    await s.palette.run({kind: 'operation', key: 'd', op: s.op('section-down'), disabled: false});
    expect(s.doc()).toBe('# B\nb\n# A\na\n\n');
  });

  it('copies a heading link without taking the focus back; its failure keeps the palette open', async () => {
    const s = await open({text: '# Plan A\n\ntext', select: [3, 3]});
    s.palette.show();
    await s.palette.run({kind: 'operation', key: 'c', op: s.op('copy-heading'), disabled: false});
    expect(s.calls).toEqual(['copy Plan A']);
    expect(s.palette.open).toBe(false);
    expect(s.view!.hasFocus).toBe(false);

    s.link!.copyHeadingLink = async () => {
      throw new Error('Could not copy heading link: denied');
    };
    s.palette.show();
    await s.palette.run({kind: 'operation', key: 'c', op: s.op('copy-heading'), disabled: false});
    expect(s.palette.open).toBe(true);
    expect(s.palette.error).toBe('Could not copy heading link: denied');
  });

  it('keeps the palette open with the refusal when an operation refuses', async () => {
    // A heading with nothing below it has nothing to fold.
    const s = await open({text: '# Only'});
    s.palette.show();
    await s.palette.run({kind: 'operation', key: 'f', op: s.op('fold'), disabled: false});
    expect(s.palette.open).toBe(true);
    expect(s.palette.error).toBe('That action is not available at this selection.');
  });

  it('reopens the palette when an after-close operation answers false', async () => {
    const s = await open({pinned: true});
    s.palette.show();
    s.palette.setQuery('pinned');
    await s.palette.runSelected();
    expect(s.palette.open).toBe(true);
    expect(s.palette.error).toBe('That action is not available at this selection.');
    expect(s.palette.query).toBe('pinned');
  });

  it.each([
    [
      'its text',
      (s: Awaited<ReturnType<typeof open>>) => s.view!.dispatch({changes: {from: 0, insert: 'x'}}),
    ],
    [
      'its identity',
      (s: Awaited<ReturnType<typeof open>>) => s.handle!.setDocument('other', s.doc()),
    ],
    [
      'its view',
      (s: Awaited<ReturnType<typeof open>>) => {
        const parent = document.createElement('div');
        const other = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
        editors.push(other);
        other.setDocument('plan', s.doc());
        s.ws.palette.attachEditor({...s.link!, view: other.view});
      },
    ],
  ])(
    'refuses with "The document changed; reopen commands" once %s changed',
    async (_what, change) => {
      const s = await open({text: '# One\n\n---\n\nbody'});
      s.palette.show();
      const bold = s.op('bold');
      const pin = s.op('pin');
      const extract = s.op('extract-tail');
      change(s);
      const before = s.doc();
      await s.palette.run({kind: 'operation', key: 'b', op: bold, disabled: false});
      expect(s.palette.error).toBe(OPERATION_TEXTS.changed);
      expect(s.doc()).toBe(before);
      await s.palette.run({kind: 'operation', key: 'p', op: pin, disabled: false});
      expect(s.palette.error).toBe(OPERATION_TEXTS.changed);
      expect(s.ws.doc?.pinned).toBeUndefined();
      // After close: the palette opens again with the reason.
      await s.palette.run({kind: 'operation', key: 'e', op: extract, disabled: false});
      expect(s.palette.open).toBe(true);
      expect(s.palette.error).toBe(OPERATION_TEXTS.changed);
      expect(s.calls).toEqual([]);
    },
  );

  it("extracts the cursor's divider section after closing, through the page", async () => {
    const s = await open({text: '# One\n\n---\n\nbody'});
    s.palette.show();
    await s.palette.run({kind: 'operation', key: 'e', op: s.op('extract-tail'), disabled: false});
    expect(s.calls).toEqual(['extract 7 true']);
    expect(s.palette.open).toBe(false);
  });

  it('drops the target when the editor view goes away', async () => {
    const s = await open();
    s.palette.show();
    expect(s.palette.target?.identity).toBe('note:plan');
    const bold = s.op('bold');
    s.palette.releaseEditor(s.view);
    expect(s.palette.target).toBeNull();
    await s.palette.run({kind: 'operation', key: 'b', op: bold, disabled: false});
    expect(s.palette.error).toBe(OPERATION_TEXTS.noTarget);
    // The next opening has no editor to offer.
    s.palette.close();
    s.palette.show();
    expect(s.op('bold').reason).toBe(OPERATION_TEXTS.noTarget);
  });

  it('opens pages from Navigate operations', async () => {
    const s = await open({hash: '#/'});
    s.palette.show();
    await s.palette.run({kind: 'operation', key: 's', op: s.op('settings'), disabled: false});
    expect(s.palette.open).toBe(false);
    await vi.waitFor(() => expect(s.ws.page.kind).toBe('settings'), {timeout: 10_000});
    s.palette.show();
    await s.palette.run({kind: 'operation', key: 't', op: s.op('trash-list'), disabled: false});
    await vi.waitFor(() => expect(s.ws.page.kind).toBe('trash'), {timeout: 10_000});
  });

  it('runs workspace actions: pin, reading mode, sidebars', async () => {
    const s = await open();
    s.palette.show();
    await s.palette.run({kind: 'operation', key: 'p', op: s.op('pin'), disabled: false});
    expect(s.ws.doc?.pinned).toBe(true);
    s.palette.show();
    expect(s.op('pin').label).toBe('Unpin note');
    await s.palette.run({kind: 'operation', key: 'r', op: s.op('read-mode'), disabled: false});
    expect(s.calls).toEqual(['reading true']);
    s.palette.show();
    await s.palette.run({kind: 'operation', key: 's', op: s.op('sidebars'), disabled: false});
    expect(s.ws.commandCenter).toBe(true);
  });

  it('does nothing with a row of the "unavailable" tab', async () => {
    const s = await open({text: 'plain'});
    s.palette.show();
    s.palette.setTab('unavailable');
    s.palette.setQuery('fold');
    expect(ids(s.palette)).toEqual(['fold']);
    await s.palette.runSelected();
    expect(s.palette.open).toBe(true);
    expect(s.palette.error).toBe('');
    expect(s.doc()).toBe('plain');
  });
});

describe('palette operations: rows and order', () => {
  const titles = (p: Palette) => p.groups.map((g) => g.title);

  it('puts operations first on "all", in group order, then Repository files, Notes and Web', async () => {
    const s = await open({text: '# One\n\n- item'});
    s.palette.show();
    s.palette.setQuery('e');
    expect(titles(s.palette)).toEqual([
      'Navigate',
      'Note',
      'Text',
      'Block',
      'Arrange',
      'Section',
      'Web',
    ]);
    s.palette.setQuery('');
    await vi.waitFor(() => expect(s.palette.busy).toBe(false), {timeout: 10_000});
    expect(titles(s.palette)).toEqual([
      'Navigate',
      'Note',
      'Text',
      'Block',
      'Arrange',
      'Section',
      'Notes',
    ]);
    expect(s.palette.status).toBe('Operations, indexed files and recent notes');
  });

  it('without operations keeps Notes, Repository files, Web', async () => {
    const s = await open();
    s.ws.palette.close();
    // A palette whose host offers no operations.
    const bare = new (s.palette.constructor as typeof Palette)({
      search: async () => ({hits: [], warnings: []}),
      notes: () => s.ws.notes,
      openNote: () => {},
      openHit: () => {},
      openAddress: () => {},
      searchWeb: () => {},
      rendered: async () => {},
    });
    bare.show();
    bare.setQuery('e');
    expect(titles(bare)).toEqual(['Web']);
    expect(bare.title).toBe('Quick open');
    bare.setTab('operations');
    expect(bare.emptyText).toBe('No matching operations');
  });

  it('counts rows in the status line and names the empty tabs', async () => {
    // The cursor on a bullet: "toggle" finds the sidebars, the note context and the task.
    const s = await open({text: '# One\n\n- item'});
    const shown = (query: string, tab: 'operations' | 'unavailable') => {
      s.palette.setQuery(query);
      s.palette.setTab(tab);
      return [s.palette.status, s.palette.rows.length ? '' : s.palette.emptyText];
    };
    s.palette.show();
    expect(shown('toggle', 'operations')).toEqual(['Operations · 3', '']);
    expect(shown('bold', 'unavailable')).toEqual(['Unavailable · 0', 'No unavailable operations']);
    s.palette.close();
    s.setReading(true);
    s.palette.show();
    expect(shown('history', 'unavailable')).toEqual(['Unavailable · 2', '']);
    expect(shown('history', 'operations')).toEqual(['Operations · 0', 'No matching operations']);
  });

  it('shows label, group, hint and reason in the rows, and the texts for operations', async () => {
    const s = await open();
    s.setReading(true);
    app = mount(PaletteView, {target: document.body, props: {palette: s.palette}});
    s.palette.show();
    flushSync();
    const dialog = document.querySelector('.palette[role="dialog"]')!;
    expect(dialog.getAttribute('aria-label')).toBe('Find and command');
    const input = dialog.querySelector('input')!;
    expect(input.getAttribute('aria-label')).toBe('Search notes, files and commands');
    expect(input.placeholder).toBe('Find notes, files, or commands…');
    s.palette.setQuery('italic');
    s.palette.setTab('unavailable');
    flushSync();
    const row = dialog.querySelector('.row')!;
    expect(row.querySelector('.row-title')?.textContent).toBe('Italic');
    expect(row.querySelector('.row-kind')?.textContent).toBe('· operation / Text');
    expect(row.querySelector('.row-hint')?.textContent).toBe('Ctrl+I');
    expect(row.querySelector('.row-reason')?.textContent).toBe('Select text in Reading mode');
    s.palette.setTab('operations');
    flushSync();
    expect(dialog.querySelector('.empty')?.textContent).toBe('No matching operations');
    // The search's warnings show on "all" and "notes", not among the operations.
    s.palette.warnings = ['Search failed'];
    flushSync();
    expect(dialog.querySelector('.warning')).toBeNull();
    s.palette.setTab('all');
    s.palette.warnings = ['Search failed'];
    flushSync();
    expect(dialog.querySelector('.warning')?.textContent).toBe('Search failed');
  });
});
