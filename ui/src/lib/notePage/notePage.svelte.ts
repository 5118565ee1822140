// The open note's page: the title field with its own undo history, the body editor (fetched as a
// chunk of its own, a plain text area standing in until it has loaded), reading mode, the
// remembered cursor, front matter visibility and reading mode of each note, the link picker, the
// outline the note context panel reads, and the History dialog. NotePage.svelte is the view of
// one instance: it hands over its elements and calls these methods from its effects. Everything
// edited goes through the session; the page holds no copy of the note.

import {untrack} from 'svelte';
import type {Extension} from '@codemirror/state';
import type {EditorView} from '@codemirror/view';
import {
  createNoteEditor,
  readTitleThrough,
  type EditorOptions,
  type LinkTitleSource,
  type NoteEditorHandle,
} from '../editor';
import type {PickerNote} from '../editor/links/noteChoices';
import type {PickerRequest} from '../editor/links/linkPicker';
import type {EditingSession} from '../editor/session/editingSession.svelte';
import {type NoteMemory, noteKey} from '../editor/session/noteMemory';
import {
  SECTION_MENU_TEXTS,
  SectionMenu,
  type ExtractRequest,
} from '../editor/sections/sectionMenu.svelte';
import {errorText} from '../ipc/bridge';
import type {MobileDictation} from '../mobile/mobileDictation.svelte';
import type {NoteViewLink, OutlineHeading} from '../noteContext/noteView.svelte';
import {noteIdentity, type PaletteEditor} from '../palette/operations';
import {
  currentEditorOptions,
  settingsEditorOptions,
  type PartsBuilder,
} from '../settings/editorOptions';
import type {EditorSettingsOptions} from '../settings/editorSettings.svelte';
import {HistoryDialog} from '../versions/historyDialog.svelte';

// What the editor's links and tags reach: the known notes (their display titles, and the list
// the link picker offers), opening a note, the system browser for web links, and the
// page-title lookup of a pasted URL (null when unavailable).
export interface NoteLinks {
  resolveNote(id: string): {title: string} | null;
  notes?(): PickerNote[];
  openNote(id: string): void;
  openExternal(url: string): void;
  knownTags?(): string[];
  // A hashtag clicked or entered: the search for "#" and the tag.
  searchTag?(tag: string): void;
  titleSource?: LinkTitleSource | null;
}

// The note-level side of the section tools: extraction, the clipboard, the status line.
export interface NoteSections {
  extract(request: ExtractRequest, replace: (insert: string) => void): Promise<boolean>;
  copy(text: string): Promise<void>;
  status(text: string): void;
}

export interface NoteFocusRequests {
  wanted(id: string): 'title' | 'text' | null;
  claim(id: string): void;
}

// The page's inputs, read through on every use so that a page given another session (or other
// links) follows it.
export interface NotePageProps {
  session: EditingSession;
  memory: NoteMemory | null;
  onClose: () => void;
  links?: NoteLinks | null;
  dictation?: MobileDictation | null;
  // Whether the workspace runs a page operation (a trash or the closing flow).
  operationRunning?: () => boolean;
  sections?: NoteSections | null;
  // Where the note context panel reads the editor.
  noteView?: NoteViewLink | null;
  // Where the caret should go when note `id` shows (a new note's title, selected; today's
  // text), and the answer that it went there.
  focus?: NoteFocusRequests | null;
  // The palette, whose operations run on this editor while it is shown.
  palette?: {
    attachEditor(editor: PaletteEditor): void;
    releaseEditor(view: unknown): void;
  } | null;
}

type PartsModule = typeof import('../editor/noteParts');
type HistoryModule = typeof import('../editor/history/editingHistory');
type TitleHistory = import('../editor/history/editingHistory').TitleHistory;

// A long note is parsed to its end for the outline in slices, this far apart; the outline is
// read again once, at the end.
const OUTLINE_STEP_MS = 30;

// Daily notes show their date as the placeholder (for example "Monday, January 6"), taken at
// noon local time so that no time zone moves it to another day.
export function titlePlaceholder(kind: string, date: string | null | undefined): string {
  if (kind !== 'daily' || !date) return 'Untitled note';
  const at = new Date(`${date}T12:00:00`);
  if (Number.isNaN(at.getTime())) return date;
  return at.toLocaleDateString('en-US', {weekday: 'long', month: 'long', day: 'numeric'});
}

// A title is one line: line breaks typed or pasted into the field become spaces.
export function titleLine(value: string): string {
  return value.replace(/[\r\n]+/g, ' ');
}

export class NotePageController {
  // The page's props as they are now.
  private readonly read: () => NotePageProps;

  // Reading mode as the writing tools switch it. Each note's mode is remembered; the remembered
  // one applies once loaded unless the user has switched it first.
  reading = $state(false);
  // The body's editor and its parts, once the chunk has loaded (null until then, and for good
  // when loading failed: the text area stays).
  editor = $state.raw<NoteEditorHandle | null>(null);
  parts = $state.raw<PartsModule | null>(null);
  pasteStatus = $state('');
  // The open link picker (Tab at a wiki link or after "[["), or null.
  picker = $state.raw<PickerRequest | null>(null);
  // The stand-in text area, while it is shown.
  body = $state<HTMLTextAreaElement | null>(null);

  readonly sectionMenu: SectionMenu;
  readonly historyDialog: HistoryDialog;

  private readingToggled = false;
  private readonly updateListeners = new Set<() => void>();
  // The note's undo histories travel with every save: the body's lives in the editor, the
  // title's own here (made with the editor chunk; until then the title has none).
  private histories: HistoryModule | null = null;
  private titleHistory: TitleHistory | null = null;
  // Set while the page itself changes the editor's text, so that the change is not reported
  // back to the session as an edit.
  private replacing = false;
  // Set once the user moved the cursor or typed in the open note: the remembered cursor, read
  // asynchronously, then no longer applies.
  private moved = false;
  // Likewise for the front matter visibility, once the user showed or hid it.
  private frontmatterToggled = false;
  private build: PartsBuilder | null = null;
  // The page's own editor extensions, made once with the editor.
  private interactions: Extension[] = [];
  private gone = false;
  // The caret of the stand-in text area when the editor replaced it while it had the focus: the
  // editor takes over both, so keys typed meanwhile and next go on from there.
  private standInCaret: number | null = null;
  private outlineParse: ReturnType<typeof setTimeout> | null = null;
  // The outline last shown: its note, the text it was read from and its headings.
  private shownOutline: {note: string | null; doc: unknown; headings: OutlineHeading[]} | null =
    null;

  constructor(props: () => NotePageProps) {
    this.read = props;
    this.sectionMenu = new SectionMenu({
      view: () => this.editor?.view ?? null,
      // Section tools are block edits, which reading mode lets through.
      editable: () => !this.session.pairingReviewOpen,
      linkTarget: () => this.session.document?.id ?? '',
      extract: (request, replace) =>
        this.props.sections
          ? this.props.sections.extract(request, replace)
          : Promise.resolve(false),
      copy: (text) =>
        this.props.sections?.copy(text) ?? Promise.reject(new Error('Clipboard unavailable')),
      status: (text) => this.props.sections?.status(text),
    });
    // Reads the session through the props, so the dialog follows a page given another session.
    const page = this;
    this.historyDialog = new HistoryDialog({
      get document() {
        return page.session.document;
      },
      get error() {
        return page.session.error;
      },
      get notice() {
        return page.session.notice;
      },
      noteVersions: () => page.session.noteVersions(),
      readNoteVersion: (revision) => page.session.readNoteVersion(revision),
      restoreVersion: (version, shown) => page.session.restoreVersion(version, shown),
    });
  }

  get props(): NotePageProps {
    return this.read();
  }

  get session(): EditingSession {
    return this.props.session;
  }

  private get memory(): NoteMemory | null {
    return this.props.memory;
  }

  private get links(): NoteLinks | null {
    return this.props.links ?? null;
  }

  get noteId(): string {
    return this.session.document!.id;
  }

  private get key(): string {
    return noteKey(this.noteId);
  }

  private noteIdNow(): string | null {
    return this.session.document?.id ?? null;
  }

  get placeholder(): string {
    const doc = this.session.document!;
    return titlePlaceholder(doc.kind, doc.date);
  }

  // The listeners of editor updates the writing tools add.
  readonly subscribeUpdates = (listener: () => void) => {
    this.updateListeners.add(listener);
    return () => void this.updateListeners.delete(listener);
  };

  readonly setReading = (on: boolean) => {
    this.readingToggled = true;
    this.reading = on;
    this.editor?.setReadingMode(on);
    this.memory?.reading.remember(this.key, on);
  };

  // The title field's new value: one line, into the title's history and the session. Answers
  // the value the field should show.
  titleInput(value: string): string {
    const line = titleLine(value);
    this.titleHistory?.input(line);
    this.session.userEdited();
    this.session.update({title: line});
    return line;
  }

  // The title's own undo and redo. Answers null when the title has no history (the gesture is
  // left to the field), else the title the field should show now, or null in `title` when there
  // was nothing to undo or redo.
  titleUndo(redo: boolean): {title: string | null} | null {
    const history = this.titleHistory;
    if (!history) return null;
    if (!(redo ? history.redo() : history.undo())) return {title: null};
    this.session.update({title: history.text});
    return {title: history.text};
  }

  // A title set from outside the field (a save answer, a reopened note) is not an undo step.
  titleShown(title: string) {
    if (this.titleHistory && this.titleHistory.text !== title) this.titleHistory.set(title);
  }

  // Puts the caret where the workspace asked for note `id` (nothing when it asked nothing):
  // into the title, selected; or into the text, into the stand-in text area until the editor
  // has loaded and then into the editor, unless the user has put the focus elsewhere meanwhile.
  takeFocus(id: string, where: 'title' | 'text' | null, title: HTMLTextAreaElement | null) {
    const requests = this.props.focus;
    if (!where || !requests) return;
    if (where === 'title') {
      if (!title) return;
      title.focus();
      title.select();
      requests.claim(id);
      return;
    }
    const ed = this.editor;
    if (ed && ed.documentId === id) {
      const now = document.activeElement;
      if (!now || now === document.body || now === this.body || now === ed.view.contentDOM)
        ed.focus();
      requests.claim(id);
    } else if (!ed && this.body) {
      // The editor takes over from the stand-in once loaded; the request stays until then.
      if (document.activeElement !== this.body) this.body.focus();
    }
  }

  // Enter in the title goes on to the text.
  focusText() {
    if (this.editor) this.editor.focus();
    else this.body?.focus();
  }

  // A press beside the text, anywhere in the page's column and its margins, puts the caret on
  // that line, so the keys stay in the text.
  marginPress(e: MouseEvent) {
    if (this.editor && this.parts && !this.session.pairingReviewOpen)
      this.parts.caretFromMargin(this.editor.view, e);
  }

  rememberCursor() {
    if (this.body && this.memory) this.memory.cursor.remember(this.key, this.body.selectionStart);
  }

  // Undo past the start of the undo history walks back through saved checkpoints.
  private readonly checkpointWalk = {
    coarse: () => this.session.coarseTraversal,
    previous: () => void this.session.previousCheckpoint(),
  };
  readonly undoGesture = (view: EditorView) =>
    this.histories ? this.histories.undoGesture(view, this.checkpointWalk) : false;
  readonly redoGesture = (view: EditorView) =>
    this.histories ? this.histories.redoGesture(view, this.checkpointWalk) : false;

  private editorOptions(
    settings: EditorSettingsOptions,
    build: PartsBuilder,
    extra: Extension[],
  ): EditorOptions {
    return {
      ...settingsEditorOptions(settings, this.links, build),
      titledUrlPaste: {
        identity: () => this.editor?.documentId ?? null,
        available: () => !!this.links?.titleSource,
        readTitle: (url, signal) => {
          const source = this.links?.titleSource;
          return source
            ? readTitleThrough(source)(url, signal)
            : Promise.reject(new Error('no title source'));
        },
        report: (status) => (this.pasteStatus = status),
      },
      sectionActions: (pos) => {
        if (this.parts) this.sectionMenu.show(this.parts.sectionTools, pos);
      },
      interactions: extra,
    };
  }

  private readonly replaceText = (text: string, undoStep: boolean) => {
    const {editor, parts, body} = this;
    if (editor && parts) {
      if (editor.getText() === text) return;
      this.replacing = true;
      try {
        parts.replaceDocument(editor.view, text, undoStep);
      } finally {
        this.replacing = false;
      }
    } else if (body && body.value !== text) body.value = text;
  };

  // The page is shown: the session reaches the text through it, and the editor chunk loads into
  // `host`. Loading failed leaves the text area, where the note can still be read and edited.
  mount(host: HTMLElement) {
    this.session.attachEditor({replaceText: this.replaceText});
    this.loadEditor(host).catch((error) => {
      console.error('Loading the note editor failed', error);
    });
  }

  private async loadEditor(host: HTMLElement) {
    const [loaded, hist, kit] = await Promise.all([
      import('../editor/noteParts'),
      import('../editor/history/editingHistory'),
      import('../palette/editorKit'),
    ]);
    const build = loaded.notePartsBuilder(
      {
        resolveNote: (id) => this.links?.resolveNote(id) ?? null,
        openNote: (id) => this.links?.openNote(id),
        openExternal: (url) => this.links?.openExternal(url),
        knownTags: () => this.links?.knownTags?.() ?? [],
        searchTag: this.links?.searchTag ? (tag) => this.links?.searchTag?.(tag) : undefined,
      },
      {
        onCopyHeading: async (title) => {
          const id = this.session.document?.id;
          if (!this.props.sections || !id) throw new Error('Clipboard unavailable');
          await this.props.sections.copy(`[[${id}#${title}]]`);
        },
        onSectionActions: (pos) => {
          if (this.parts) this.sectionMenu.show(this.parts.sectionTools, pos);
        },
        onFrontmatterToggle: (hidden) => {
          this.frontmatterToggled = true;
          if (this.memory && this.editor?.documentId === this.noteIdNow())
            this.memory.frontmatterHidden.remember(this.key, hidden);
        },
      },
    );
    this.build = build;
    this.interactions = [
      hist.checkpointUndoKeys(this.checkpointWalk),
      loaded.noteTextLabel,
      loaded.linkPicker({
        open: (request) => (this.picker = request),
        resolveNote: (id) => this.links?.resolveNote(id) ?? null,
      }),
    ];
    const settings = untrack(currentEditorOptions);
    const made = await createNoteEditor(
      host,
      this.editorOptions(settings, build, this.interactions),
      {
        onUpdate: (update) => {
          if (loaded.byUser(update)) this.moved = true;
          // The text is copied only when the session needs it, not on every key.
          const text = update.state.doc;
          if (update.docChanged) hist.stampHistory(update.state, Date.now());
          if (update.docChanged && !this.replacing) {
            if (hist.userEdit(update.transactions)) this.session.userEdited();
            this.session.edited(() =>
              made.view.state.doc === text ? made.getText() : text.toString(),
            );
          }
          if (update.selectionSet && this.memory && made.documentId === this.noteIdNow())
            this.memory.cursor.remember(this.key, update.state.selection.main.head);
          for (const listener of this.updateListeners) listener();
          if (update.docChanged) this.props.noteView?.textChanged();
          else if (update.selectionSet) this.props.noteView?.changed();
        },
      },
    );
    if (this.gone) {
      made.destroy();
      return;
    }
    // Only the editor can give an undo history to save and take a checkpoint as an undo step.
    const port = hist.historyPort(
      () => (this.editor ? this.editor.view : null),
      () => (this.titleHistory ??= new hist.TitleHistory(this.session.document?.title ?? '')),
      // The editor's text as the session took it for the same save.
      (state) => (state.doc === made.view.state.doc ? made.getText() : state.doc.toString()),
    );
    this.session.attachEditor({
      replaceText: this.replaceText,
      captureHistory: (now) => (this.editor ? port.captureHistory(now) : null),
      captureCheckpoint: (title, content, now) =>
        this.editor ? port.captureCheckpoint(title, content, now) : null,
      takeCheckpoint: (title, content) => {
        this.replacing = true;
        try {
          port.takeCheckpoint(title, content);
        } finally {
          this.replacing = false;
        }
      },
    });
    this.histories = hist;
    this.parts = loaded;
    if (this.body && document.activeElement === this.body)
      this.standInCaret = this.body.selectionEnd;
    this.editor = made;
    this.props.palette?.attachEditor({
      view: made.view,
      kit,
      identity: () => (made.documentId ? noteIdentity(made.documentId) : null),
      reading: () => this.reading,
      setReading: this.setReading,
      undo: this.undoGesture,
      redo: this.redoGesture,
      copyHeadingLink: async (title) => {
        const id = this.session.document?.id;
        const sections = this.props.sections;
        if (!sections || !id) throw new Error('Clipboard unavailable');
        try {
          await sections.copy(loaded.sectionTools.headingLink(id, title));
        } catch (e) {
          throw new Error(SECTION_MENU_TEXTS.linkFailed + errorText(e));
        }
        sections.status(SECTION_MENU_TEXTS.linkCopied);
      },
      extract: (pos, below) => {
        this.sectionMenu.show(loaded.sectionTools, pos);
        if (!this.sectionMenu.open) return false;
        this.sectionMenu.prepareExtract(below);
        return true;
      },
    });
    this.bridgeNoteView(loaded);
  }

  private bridgeNoteView(loaded: PartsModule) {
    const noteView = this.props.noteView;
    if (!noteView) return;
    noteView.bridge = {
      headings: () => {
        if (!this.editor) return [];
        const view = this.editor.view;
        const outline = loaded.outlineOf(view);
        if (!outline.complete) {
          this.parseOutlineLater();
          // Until the parse reaches the end again the last whole outline stays.
          if (this.shownOutline?.note === this.noteIdNow()) return this.shownOutline.headings;
        }
        this.shownOutline = {
          note: this.noteIdNow(),
          doc: view.state.doc,
          headings: outline.headings,
        };
        return outline.headings;
      },
      cursor: () => this.editor?.view.state.selection.main.head ?? 0,
      jump: (from) => {
        if (!this.editor) return;
        const view = this.editor.view;
        let at = from;
        // The outline follows typing after a pause: a heading it shows from an older text is
        // found by its place among the headings of the current one.
        const shown = this.shownOutline;
        if (shown && shown.doc !== view.state.doc) {
          const index = shown.headings.findIndex((h) => h.from === from);
          const now = loaded.outlineOf(view, 200).headings;
          at = now[index]?.from ?? Math.min(from, view.state.doc.length);
        }
        loaded.sectionTools.jumpToEntry(view, at);
        this.editor.focus();
      },
      selection: () => (this.editor ? loaded.quoteSelection(this.editor.view) : null),
    };
    noteView.changed();
  }

  private parseOutlineLater() {
    if (this.outlineParse) return;
    const step = () => {
      this.outlineParse = null;
      if (!this.editor || !this.parts) return;
      if (this.parts.parseOutlineSlice(this.editor.view)) this.props.noteView?.outlineLater(0);
      else this.outlineParse = setTimeout(step, OUTLINE_STEP_MS);
    };
    this.outlineParse = setTimeout(step, OUTLINE_STEP_MS);
  }

  // The page is gone: the editor, the bridges to it and late loads are dropped.
  dispose() {
    this.gone = true;
    const noteView = this.props.noteView;
    if (noteView) {
      noteView.bridge = null;
      noteView.dispose();
    }
    if (this.outlineParse) clearTimeout(this.outlineParse);
    this.outlineParse = null;
    this.session.attachEditor(null);
    this.historyDialog.dispose();
    if (this.editor) this.props.palette?.releaseEditor(this.editor.view);
    this.editor?.destroy();
    this.editor = null;
  }

  // Each note gets a fresh editor state (its own undo history) when it opens in the editor. The
  // same note opened again with other text (or text typed into the stand-in before the editor
  // loaded) replaces the editor's text in place. Typing leaves the two equal, so this does
  // nothing then.
  showNote(ed: NoteEditorHandle, id: string, text: string) {
    if (ed.documentId !== id) {
      this.sectionMenu.close();
      this.moved = false;
      this.frontmatterToggled = false;
      this.readingToggled = false;
      this.pasteStatus = '';
      this.picker = null;
      ed.cancelPendingLookup();
      // The note's saved undo history, when it has one that can be rebuilt; else both editors
      // start fresh and the next save says the stored one is replaced.
      const opened = this.session.document;
      const hist = this.histories;
      this.titleHistory = null;
      ed.setDocument(id, text, 0, (extensions) => {
        if (!hist || !opened) return null;
        const restored = hist.openNoteHistory(
          opened.editingHistory,
          text,
          opened.title ?? '',
          extensions,
          Date.now(),
        );
        this.titleHistory = restored.title;
        if (restored.error)
          this.session.historyNotRestored(hist.HISTORY_TEXTS.notRestored + restored.error);
        return restored.body;
      });
      const caret = this.standInCaret;
      this.standInCaret = null;
      if (caret !== null && this.parts) {
        this.moved = true;
        this.parts.placeCursor(ed.view, caret);
        ed.focus();
      }
      this.props.noteView?.noteChanged();
    } else if (ed.getText() !== text) {
      this.replacing = true;
      try {
        ed.setDocument(id, text, ed.view.state.selection.main.head);
      } finally {
        this.replacing = false;
      }
    }
  }

  // The settings reconfigure the open editor in place (its undo history stays).
  applySettings(settings: EditorSettingsOptions) {
    const ed = this.editor;
    if (!ed || !this.parts || !this.build) return;
    ed.reconfigure(this.editorOptions(settings, this.build, this.interactions));
  }

  // The remembered front matter visibility of a note, applied once loaded unless the user
  // toggled it first.
  restoreFrontmatter(id: string, ed: NoteEditorHandle, loaded: PartsModule) {
    const memory = this.memory;
    if (!memory) return;
    void memory.frontmatterHidden.load(noteKey(id)).then((hidden) => {
      if (hidden === null || this.frontmatterToggled || this.editor !== ed) return;
      if (ed.documentId !== id) return;
      loaded.applyFrontmatterHidden(ed.view, hidden);
    });
  }

  // The remembered reading mode of a note, likewise.
  restoreReading(id: string, ed: NoteEditorHandle) {
    const memory = this.memory;
    if (!memory) return;
    void memory.reading.load(noteKey(id)).then((on) => {
      if (on === null || this.readingToggled || this.editor !== ed || ed.documentId !== id) return;
      this.reading = on;
      ed.setReadingMode(on);
    });
  }

  // The remembered cursor of a note, restored once when it opens unless the user has already
  // moved it (in the editor, or by a press or key in `area`, the stand-in). Answers the undoing
  // of the listeners it adds.
  restoreCursor(id: string, ed: NoteEditorHandle | null, area: HTMLElement | null): () => void {
    const memory = this.memory;
    if (!memory) return () => {};
    const mark = () => (this.moved = true);
    area?.addEventListener('pointerdown', mark, {once: true});
    area?.addEventListener('keydown', mark, {once: true});
    void memory.cursor.load(noteKey(id)).then((position) => {
      if (this.moved || position === null || this.session.document?.id !== id) return;
      if (ed && this.parts && ed.documentId === id) {
        this.parts.placeCursor(ed.view, position);
        ed.alignCursor();
      } else if (!ed && this.body) {
        const at = Math.min(position, this.body.value.length);
        this.body.setSelectionRange(at, at);
      }
    });
    return () => {
      area?.removeEventListener('pointerdown', mark);
      area?.removeEventListener('keydown', mark);
    };
  }
}
