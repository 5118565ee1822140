// The workspace's operations as palette commands. The list is built from the target captured
// when the palette opens (the open note or source, its editor view, its text and selection) and
// is never kept: each opening builds it again, so an operation offered for one note cannot run
// on another. Each operation carries why it is unavailable right now; every operation but the
// Navigate ones checks the target again before it runs, and the editing ones put the captured
// selection back, run the editor's own command and hand the focus back to the editor.
//
// The editor's commands come in with the editor (`PaletteEditor.kit`); this file loads no editor
// code.

import type {EditorView} from '@codemirror/view';
import type {BlockType} from '../editor/core/blocks';
import {HEADING_LEVELS_HINT, SHORTCUTS, type ShortcutName} from '../shortcuts';
import type {SectionEntry} from './editorKit';

export type EditorKit = typeof import('./editorKit');

export type OperationGroup = 'Navigate' | 'Note' | 'Text' | 'Block' | 'Arrange' | 'Section';
export const OPERATION_GROUPS: readonly OperationGroup[] = [
  'Navigate',
  'Note',
  'Text',
  'Block',
  'Arrange',
  'Section',
];

export const OPERATION_TEXTS = {
  noTarget: 'Open a document first',
  changed: 'The document changed; reopen commands',
  writableNote: 'Open a writable note first',
  writing: 'Switch to Writing mode first',
  section: 'Place the cursor inside a heading or divider section',
  busy: 'Wait for the current workspace action',
  refused: 'That action is not available at this selection.',
  finishQuickNote: 'Finish the current quick note first',
  noQuickReturn: 'No quick note return point',
  noDaily: 'Open a daily note first',
  noVisits: 'No recent visits',
  noPins: 'No pinned notes',
  noPreviousHeading: 'No previous heading',
  noNextHeading: 'No next heading',
  notProject: 'Mark this note as a project first',
  quoteBusy: 'Quote capture is busy',
  selectText: 'Select text first',
  noFailedSave: 'No failed save to retry',
  selectInReading: 'Select text in Reading mode',
  noBullet: 'Place the cursor on a bullet or task',
  noSibling: 'No adjacent sibling section',
  fixedLevel: 'Heading level cannot change',
  notHeading: 'Place the cursor in a heading',
  notDivider: 'Place the cursor in a divider section',
} as const;

export interface TextSelection {
  anchor: number;
  head: number;
}

// The editor context the palette opened over. `identity` is "note:" and the note's id, or the
// JSON array ["repository", repositoryId, path] of a source; `document` is the editor's text as
// it was (compared by identity: any edit makes a new one).
export interface PaletteTarget {
  identity: string;
  view: EditorView | null;
  document: unknown;
  selection: TextSelection | null;
}

export const noteIdentity = (id: string) => `note:${id}`;
export const sourceIdentity = (repositoryId: string, path: string) =>
  JSON.stringify(['repository', repositoryId, path]);

// What the note page lends the palette: its editor view, the editor's commands and the page's
// own actions over them.
export interface PaletteEditor {
  readonly view: EditorView;
  readonly kit: EditorKit;
  // The identity of the document the view shows, or null.
  identity(): string | null;
  reading(): boolean;
  setReading(on: boolean): void;
  undo(view: EditorView): boolean;
  redo(view: EditorView): boolean;
  // Copies "[[target#title]]" and reports it; throws when the clipboard refused.
  copyHeadingLink(title: string): Promise<void>;
  // Shows the extraction of the section starting at `pos` for confirmation; false when it
  // cannot be shown.
  extract(pos: number, below: boolean): boolean;
}

// The workspace as the operations read and run it.
export interface OperationsHost {
  // The open note (not a source), or null.
  note(): {id: string; kind: string; pinned?: boolean; project?: boolean} | null;
  // The identity of the open repository source, or null.
  source(): string | null;
  // A note operation or a trash runs.
  busy(): boolean;
  // A quick note is open with a note to return to.
  quickReturn(): boolean;
  dailyOpen(): boolean;
  recentVisits(): number;
  pinnedNotes(): number;
  quoteBusy(): boolean;
  saveExhausted(): boolean;

  toggleCurrentWork(): unknown;
  openToday(): unknown;
  newNote(): unknown;
  quickNote(): unknown;
  returnFromQuickNote(withLink: boolean): unknown;
  stepDay(days: number): unknown;
  back(): unknown;
  revealBackTrail(): unknown;
  // Focuses the pinned notes; false when there is nothing to focus them in.
  revealPinnedNotes(): boolean;
  openPath(path: string): unknown;
  toggleSidebars(): unknown;
  toggleContext(): unknown;
  setPinned(on: boolean): unknown;
  setProject(on: boolean): unknown;
  showProjectContents(): unknown;
  saveQuote(noteId: string, selection: {text: string; line: number}): unknown;
  retrySave(): unknown;
  trashNote(): unknown;
}

export type OperationResult = boolean | void;

export interface Operation {
  group: OperationGroup;
  id: string;
  label: string;
  // Why it cannot run now, or null.
  reason: string | null;
  // The shortcut as the shortcut table writes it, or null.
  hint: string | null;
  keywords: string;
  // Runs once the palette has closed.
  afterClose: boolean;
  // The focus goes back to the editor once the palette has closed.
  focusEditor: boolean;
  // What the query's words are looked for in, lower-cased.
  text: string;
  // False: it refused. Throws with the reason when the target no longer holds.
  run(): OperationResult | Promise<OperationResult>;
}

// What the palette holds now: the editor the note page lends it and the target of its latest
// opening (null once dropped).
export interface OperationsLink {
  editor(): PaletteEditor | null;
  target(): PaletteTarget | null;
}

export interface OperationsList {
  target: PaletteTarget | null;
  commands: Operation[];
}

// ---- target ----

export function captureTarget(
  host: Pick<OperationsHost, 'source'>,
  editor: PaletteEditor | null,
): PaletteTarget | null {
  const identity = editor?.identity() ?? null;
  if (editor && identity) {
    const state = editor.view.state;
    const {anchor, head} = state.selection.main;
    return {identity, view: editor.view, document: state.doc, selection: {anchor, head}};
  }
  const source = host.source();
  return source ? {identity: source, view: null, document: null, selection: null} : null;
}

// Why the target no longer stands for what is open, or null.
export function targetReason(
  target: PaletteTarget | null,
  host: Pick<OperationsHost, 'source'>,
  editor: PaletteEditor | null,
): string | null {
  if (!target) return OPERATION_TEXTS.noTarget;
  if (!target.view) return host.source() === target.identity ? null : OPERATION_TEXTS.changed;
  if (
    !editor ||
    editor.view !== target.view ||
    editor.identity() !== target.identity ||
    editor.view.state.doc !== target.document
  )
    return OPERATION_TEXTS.changed;
  return null;
}

// ---- matching ----

const lower = (parts: (string | null)[]) =>
  ['operation operations', ...parts.filter((p) => p)].join(' ').toLowerCase();

// The query's words, lower-cased.
export function queryWords(query: string): string[] {
  return query.toLowerCase().split(/\s+/).filter(Boolean);
}

// The operations whose text holds every word; the unavailable ones only when asked for.
export function matchOperations(
  commands: readonly Operation[],
  words: readonly string[],
  unavailable: boolean,
): Operation[] {
  return commands.filter(
    (op) => (op.reason !== null) === unavailable && words.every((w) => op.text.includes(w)),
  );
}

// Matching as the query is typed: a query whose words each hold the previous query's word at
// the same place can only narrow the previous matches, so only those are looked at again.
export class OperationMatcher {
  private last: {words: readonly string[]; unavailable: boolean; found: Operation[]} | null = null;

  constructor(private readonly commands: readonly Operation[]) {}

  match(words: readonly string[], unavailable: boolean): Operation[] {
    const last = this.last;
    const narrows =
      !!last &&
      last.unavailable === unavailable &&
      words.length >= last.words.length &&
      last.words.every((w, i) => words[i].includes(w));
    const found = matchOperations(narrows ? last!.found : this.commands, words, unavailable);
    this.last = {words, unavailable, found};
    return found;
  }
}

// ---- the list ----

const hintOf = (name: ShortcutName | null) => (name ? SHORTCUTS[name].hint : null);

const BLOCKS: [BlockType, string][] = [
  ['paragraph', 'Paragraph'],
  ['heading1', 'Heading 1'],
  ['heading2', 'Heading 2'],
  ['heading3', 'Heading 3'],
  ['heading4', 'Heading 4'],
  ['heading5', 'Heading 5'],
  ['heading6', 'Heading 6'],
  ['bullet', 'Bullet list'],
  ['numbered', 'Numbered list'],
  ['task', 'Task list'],
  ['quote', 'Quote block'],
  ['code', 'Code block'],
  ['divider', 'Divider'],
  ['callout:note', 'Note callout'],
  ['callout:info', 'Info callout'],
  ['callout:tip', 'Tip callout'],
  ['callout:warning', 'Warning callout'],
  ['callout:danger', 'Danger callout'],
];

const FORMATS: [string, string, string, ShortcutName][] = [
  ['bold', 'Bold', '**', 'bold'],
  ['italic', 'Italic', '*', 'italic'],
  ['strike', 'Strikethrough', '~~', 'strikethrough'],
  ['inline-code', 'Inline code', '`', 'inlineCode'],
];

const BULLET_LINE = /^\s*[-+*]\s/;

// The operations for what is open now, over the note page's editor when one is shown.
export function buildOperations(host: OperationsHost, link: OperationsLink): OperationsList {
  const editor = link.editor();
  const target = captureTarget(host, editor);
  const view = target?.view ?? null;
  const kit = editor?.kit ?? null;
  const state = view?.state ?? null;
  const note = host.note();
  const busy = host.busy() ? OPERATION_TEXTS.busy : null;

  const targetWhy = targetReason(target, host, editor);
  const writableWhy =
    targetWhy ?? (target?.identity.startsWith('note:') ? null : OPERATION_TEXTS.writableNote);
  const reading = !!view && editor!.reading();
  const writingWhy = writableWhy ?? (reading ? OPERATION_TEXTS.writing : null);
  const entry = state && kit ? kit.sectionAtCursor(state) : null;
  const sectionWhy = targetWhy ?? (entry ? null : OPERATION_TEXTS.section);
  const sectionWritableWhy = sectionWhy ?? writableWhy;
  const emptySelection = !target?.selection || target.selection.anchor === target.selection.head;

  // Why the target no longer holds when an operation runs: dropped with its editor view, or
  // another document, view or text.
  const stale = () =>
    link.target() === target ? targetReason(target, host, link.editor()) : OPERATION_TEXTS.noTarget;
  // Every operation but the Navigate ones checks that the target still holds.
  const checked = () => {
    const why = stale();
    if (why) throw new Error(why);
  };
  // An editing operation: the captured selection back, the command on the captured view.
  const editing = (command: (view: EditorView) => boolean) => (): OperationResult => {
    checked();
    view!.dispatch({selection: target!.selection!});
    return command(view!);
  };
  const sectionEdit = (command: (view: EditorView, entry: SectionEntry) => boolean) =>
    editing((v) => command(v, entry!));

  const commands: Operation[] = [];
  const add = (
    group: OperationGroup,
    id: string,
    label: string,
    reason: string | null,
    hint: string | null,
    keywords: string,
    run: () => OperationResult | Promise<OperationResult>,
    afterClose = false,
  ) => {
    const focusEditor =
      group !== 'Navigate' && group !== 'Note' && id !== 'copy-heading' && !afterClose;
    commands.push({
      group,
      id,
      label,
      reason,
      hint,
      keywords,
      afterClose,
      focusEditor,
      text: lower([group, label, keywords, hint]),
      run,
    });
  };
  const nav = (
    id: string,
    label: string,
    reason: string | null,
    hint: ShortcutName | null,
    keywords: string,
    run: () => unknown,
    afterClose = false,
  ) => add('Navigate', id, label, reason, hintOf(hint), keywords, () => void run(), afterClose);
  const noteOp = (
    id: string,
    label: string,
    reason: string | null,
    hint: ShortcutName | null,
    keywords: string,
    run: () => OperationResult | Promise<OperationResult>,
    afterClose = false,
  ) =>
    add(
      'Note',
      id,
      label,
      reason,
      hintOf(hint),
      keywords,
      () => {
        checked();
        return run();
      },
      afterClose,
    );

  // ---- Navigate ----
  const quickOpen = host.quickReturn();
  nav(
    'current-work',
    note || host.source() ? 'Peek at Current work' : 'Current work',
    busy,
    'currentWork',
    'home dashboard recent writing',
    () => host.toggleCurrentWork(),
    true,
  );
  nav('today', "Today's daily note", busy, 'today', 'daily date', () => host.openToday());
  nav('new-note', 'New note', busy, 'newNote', 'create document', () => host.newNote());
  nav(
    'quick-note',
    'Quick note',
    quickOpen ? OPERATION_TEXTS.finishQuickNote : busy,
    'quickNote',
    'capture',
    () => host.quickNote(),
  );
  const returnWhy = quickOpen ? busy : OPERATION_TEXTS.noQuickReturn;
  nav('return-quick-note', 'Return from quick note', returnWhy, null, 'save', () =>
    host.returnFromQuickNote(false),
  );
  nav(
    'return-quick-note-link',
    'Return and insert quick note link',
    returnWhy,
    null,
    'save link',
    () => host.returnFromQuickNote(true),
  );
  const dayWhy = host.dailyOpen() ? busy : OPERATION_TEXTS.noDaily;
  nav('previous-day', 'Previous daily note', dayWhy, 'previousDay', 'yesterday', () =>
    host.stepDay(-1),
  );
  nav('next-day', 'Next daily note', dayWhy, 'nextDay', 'tomorrow', () => host.stepDay(1));
  nav('back', 'Back', busy, 'closeNote', 'close page', () => host.back());
  nav(
    'back-trail',
    'Open Back trail',
    host.recentVisits() > 0 ? null : OPERATION_TEXTS.noVisits,
    'backTrail',
    'recent visits',
    () => host.revealBackTrail(),
    true,
  );
  add(
    'Navigate',
    'pinned-notes',
    'Open pinned notes',
    host.pinnedNotes() > 0 ? null : OPERATION_TEXTS.noPins,
    hintOf('pinnedNotes'),
    'bookmarks',
    () => host.revealPinnedNotes(),
    true,
  );
  for (const forward of [false, true]) {
    const has = !!state && !!kit && kit.gotoHeading(forward)({state, dispatch: () => {}});
    const missing = forward ? OPERATION_TEXTS.noNextHeading : OPERATION_TEXTS.noPreviousHeading;
    add(
      'Navigate',
      forward ? 'next-heading' : 'previous-heading',
      forward ? 'Next heading' : 'Previous heading',
      targetWhy ?? (has ? null : missing),
      hintOf(forward ? 'nextHeading' : 'previousHeading'),
      'outline section',
      // The cursor moves in the editor the palette was opened over, which then has the focus.
      () => {
        if (stale()) return false;
        view!.dispatch({selection: target!.selection!});
        const moved = kit!.gotoHeading(forward)(view!);
        view!.focus();
        return moved;
      },
    );
  }
  nav('settings', 'Settings', busy, 'settings', 'preferences theme editor repositories sync', () =>
    host.openPath('/settings'),
  );
  nav('trash-list', 'Trash', busy, null, 'recover notes', () => host.openPath('/trash'));
  nav(
    'note-review',
    'Review tasks, projects and tags',
    busy,
    null,
    'todo checklist organization #tags',
    () => host.openPath('/review'),
  );
  nav('sidebars', 'Toggle sidebars', null, 'sidebars', 'navigation context', () =>
    host.toggleSidebars(),
  );
  nav(
    'context',
    'Toggle note context',
    note || host.source() ? null : OPERATION_TEXTS.noTarget,
    'context',
    'sidebar',
    () => host.toggleContext(),
  );

  // ---- Note ----
  const pinned = note?.pinned === true;
  noteOp(
    'pin',
    pinned ? 'Unpin note' : 'Pin note',
    writableWhy,
    'togglePin',
    'bookmark',
    () => void host.setPinned(!pinned),
  );
  const project = note?.project === true;
  noteOp(
    'project',
    project ? 'Unmark as project' : 'Mark as project',
    writableWhy,
    null,
    'table of contents',
    () => void host.setProject(!project),
  );
  noteOp(
    'project-contents',
    'Show project contents',
    project ? targetWhy : OPERATION_TEXTS.notProject,
    'projectContents',
    'toc links',
    () => void host.showProjectContents(),
    true,
  );
  noteOp(
    'read-mode',
    reading ? 'Switch to Writing mode' : 'Switch to Reading mode',
    writableWhy,
    null,
    'edit mode',
    () => editor!.setReading(!reading),
  );
  // Read now, from the selection the palette opened over.
  const quote = view && kit ? kit.quoteSelection(view) : null;
  noteOp(
    'quote',
    'Save selection as quote',
    targetWhy ??
      (host.quoteBusy() ? OPERATION_TEXTS.quoteBusy : quote ? null : OPERATION_TEXTS.selectText),
    null,
    'highlight capture',
    () => void host.saveQuote(note!.id, quote!),
  );
  noteOp(
    'retry-save',
    'Retry failed save',
    note && host.saveExhausted() ? null : OPERATION_TEXTS.noFailedSave,
    null,
    'autosave failed',
    () => void host.retrySave(),
  );
  noteOp(
    'trash-note',
    'Move note to Trash',
    writableWhy ?? busy,
    null,
    'delete recover',
    () => void host.trashNote(),
  );

  // ---- Text ----
  add(
    'Text',
    'undo',
    'Undo',
    writingWhy,
    null,
    'history',
    editing((v) => editor!.undo(v)),
  );
  add(
    'Text',
    'redo',
    'Redo',
    writingWhy,
    null,
    'history',
    editing((v) => editor!.redo(v)),
  );
  const formatWhy =
    writableWhy ?? (reading && emptySelection ? OPERATION_TEXTS.selectInReading : null);
  for (const [id, label, marker, hint] of FORMATS)
    add(
      'Text',
      id,
      label,
      formatWhy,
      hintOf(hint),
      'format selection',
      editing((v) => kit!.toggleInlineFormat(marker, true)(v)),
    );

  // ---- Block ----
  for (const [type, name] of BLOCKS)
    add(
      'Block',
      `block-${type}`,
      `Turn into ${name}`,
      writableWhy,
      type.startsWith('heading') ? HEADING_LEVELS_HINT : null,
      'convert line selection markdown',
      editing((v) => kit!.applyBlockType(type)(v)),
    );
  const onBullet =
    !!state &&
    !!target?.selection &&
    BULLET_LINE.test(state.doc.lineAt(target.selection.head).text);
  add(
    'Block',
    'toggle-task',
    'Toggle task on current line',
    writingWhy ?? (onBullet ? null : OPERATION_TEXTS.noBullet),
    hintOf('todo'),
    'check checkbox complete',
    editing((v) => kit!.toggleTodo(v)),
  );

  // ---- Arrange ----
  const arrange: [string, string, keyof EditorKit][] = [
    ['indent', 'Indent selection', 'indentMore'],
    ['deindent', 'Deindent selection', 'indentLess'],
    ['move-up', 'Move selected lines up', 'moveLineUp'],
    ['move-down', 'Move selected lines down', 'moveLineDown'],
  ];
  for (const [id, label, command] of arrange)
    add(
      'Arrange',
      id,
      label,
      writingWhy,
      null,
      'line block',
      editing((v) => (kit![command] as (view: EditorView) => boolean)(v)),
    );

  // ---- Section ----
  add(
    'Section',
    'fold',
    'Fold or unfold current section',
    sectionWhy,
    null,
    'collapse heading divider',
    sectionEdit((v, e) => kit!.toggleSectionFold(v, e)),
  );
  // Whether a move or level change is possible, read once from the captured text.
  let text: string | null = null;
  const possible = (test: (text: string, entries: SectionEntry[], e: SectionEntry) => unknown) => {
    if (!state || !kit || !entry) return false;
    text ??= state.doc.toString();
    return test(text, kit.sectionEntries(state), entry) !== null;
  };
  for (const [id, label, direction] of [
    ['section-up', 'Move section up', 'up'],
    ['section-down', 'Move section down', 'down'],
  ] as const)
    add(
      'Section',
      id,
      label,
      sectionWritableWhy ??
        (possible((t, all, e) => kit!.moveSection(t, all, e, direction))
          ? null
          : OPERATION_TEXTS.noSibling),
      null,
      'heading divider',
      sectionEdit((v, e) => kit!.sectionChange(v, e, direction)),
    );
  for (const [id, label, action, delta] of [
    ['section-promote', 'Promote section', 'promote', -1],
    ['section-demote', 'Demote section', 'demote', 1],
  ] as const)
    add(
      'Section',
      id,
      label,
      sectionWritableWhy ??
        (possible((t, all, e) => kit!.changeLevel(t, all, e, delta))
          ? null
          : OPERATION_TEXTS.fixedLevel),
      null,
      'heading subtree',
      sectionEdit((v, e) => kit!.sectionChange(v, e, action)),
    );
  add(
    'Section',
    'copy-heading',
    'Copy heading link',
    sectionWhy ?? (entry?.kind === 'heading' ? null : OPERATION_TEXTS.notHeading),
    null,
    'reference',
    async () => {
      checked();
      await editor!.copyHeadingLink(entry!.title);
    },
  );
  add(
    'Section',
    'extract',
    'Extract section into new note…',
    sectionWritableWhy,
    null,
    'refactor scissors',
    sectionEdit((v, e) => (v.focus(), editor!.extract(e.from, false))),
    true,
  );
  add(
    'Section',
    'extract-tail',
    'Extract everything below divider…',
    sectionWritableWhy ?? (entry?.kind === 'divider' ? null : OPERATION_TEXTS.notDivider),
    null,
    'refactor scissors',
    sectionEdit((v, e) => (v.focus(), editor!.extract(e.from, true))),
    true,
  );

  return {target, commands};
}
