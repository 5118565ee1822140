// The editing session of the one open note: opens it through the native side, turns every edit
// into an autosave with retries, sends each save with the file version and the Markdown it was
// based on, takes the answer back (which may be a reconciled copy under another id) and checks
// for changes made outside Tavlo. It knows no editor: an editor (or the plain text area) reports
// its text through edited() and takes text the session replaces through an EditorPort.

import {errorText} from '../../ipc/bridge';
import type {
  EditingHistory,
  EditingNote,
  JsonValue,
  NoteDocument,
  NoteVersionSummary,
  PendingDecision,
  RevisionRef,
  SaveEditingNoteRequest,
} from '../../ipc/types';
import {flushHeldTyping} from '../core/heldTyping';
import {EDITING_HISTORY_CODEC} from '../history/codec';
import {
  type ComparisonForm,
  type SessionDocument,
  carryOnto,
  comparisonForm,
  isBlankDraft,
  newNoteDocument,
  plainDocument,
  sameForm,
  savedAtText,
} from './noteForms';

export type SaveState = 'idle' | 'scheduled' | 'saving' | 'saved' | 'retrying' | 'exhausted';

export const AUTOSAVE_DELAY_MS = 750;
// The waits before the automatic retries; once all are used the session rests in "exhausted".
export const RETRY_DELAYS_MS = [500, 2000, 8000] as const;

export const SESSION_TEXTS = {
  retrying: 'Retrying automatically…',
  saving: 'Saving…',
  soon: 'Saving soon…',
  saved: 'Saved',
  failedTitle: 'Couldn’t save changes.',
  failedBody: 'Your edits are still here.',
  reason: 'Reason: ',
  retry: 'Retry save',
  checkFailed: 'Note changes could not be checked: ',
  checkpointRestored: 'Restored an older saved checkpoint',
  olderUnavailable: 'Older versions could not be loaded: ',
  saveBeforeHistory: 'Save the current note before opening History',
  readerUnavailable: 'Saved version reading is unavailable',
  noteChangedWhileLoading: 'The active Note changed while loading history',
  restoreNeedsHistory: 'Version restoration requires the history-aware save path',
  refreshBeforeRestore: 'The current note changed. Refresh History before restoring.',
  changedDuringRestore:
    'The note changed during restoration. Your writing and the restored saved version are retained.',
  restored: 'Restored a saved version as a new edit',
  pairingChanged: 'The note changed. Review the remaining differences before finishing.',
} as const;

// The native commands the session uses.
export interface SessionClient {
  openEditingNote(id: string, daily?: boolean): Promise<EditingNote>;
  saveEditingNote(request: SaveEditingNoteRequest): Promise<EditingNote>;
  loadNoteById(id: string): Promise<NoteDocument>;
  // The saved versions: with texts (the walk back), as summaries (History), one read.
  listNoteVersions?(id: string): Promise<NoteVersionSummary[]>;
  listNoteVersionSummaries?(id: string): Promise<RevisionRef[]>;
  readNoteVersion?(id: string, revision: string): Promise<NoteVersionSummary>;
}

// The undo histories of the body and of the title, in the editor's JSON form.
export interface CapturedHistory {
  state: JsonValue;
  titleState?: JsonValue;
}

// A saved version as far as restoring it needs: its revision and texts.
export interface VersionText {
  revision: string;
  title: string;
  content: string;
}

export interface SessionHost {
  // A save succeeded; `sentId` is the id the save was sent under.
  saved?(note: EditingNote, sentId: string): void;
  // The answer came back under another id (a reconciled copy): the session now holds it.
  reconciled?(note: EditingNote): void;
  // The page's status text ("Saved locally", "Extracted into a new note"), which the save status
  // shows while there is nothing to say about saving.
  pageStatus?(): string | null;
  // Resolves when long work holds up no frame the user waits for (right after one was painted).
  // An autosave of a long note copies, serialises and hands over megabytes and takes as much
  // back; it does each of those steps only then. Without it, at once.
  quietMoment?(): Promise<void>;
}

// How the session hands text to the editor when it replaces the body itself (a save answer that
// differs from what was sent, an outside change). `undoStep`: the editor takes the text as one
// new undo step; otherwise outside the undo history.
export interface EditorPort {
  replaceText(text: string, undoStep: boolean): void;
  // The histories as a save sends them (the editor's text is the document's content); null
  // when there is nothing to send. Without these the session sends no history.
  captureHistory?(now: number): CapturedHistory | null;
  // The same, as if body and title had taken `title` and `content` as one undo step.
  captureCheckpoint?(title: string, content: string, now: number): CapturedHistory | null;
  // The editors take `title` and `content` as one new undo step.
  takeCheckpoint?(title: string, content: string): void;
}

interface PendingRestore {
  revision: string;
  document: SessionDocument;
  expected: ComparisonForm; // of the document the restore was made on
  history: EditingHistory | null;
}

// The three versions a pairing left in the note: before pairing, shared, and the baseline the
// review compares the draft with.
export type PairingMerge = NonNullable<NonNullable<PendingDecision>['pairing_merge']>;

const sameText = (a: {title?: string | null; content: string}, b: typeof a) =>
  (a.title ?? '') === (b.title ?? '') && a.content === b.content;

export class EditingSession {
  document = $state<SessionDocument | null>(null);
  // The comparison form of the last document known to be on disk; null before the first save.
  savedSnapshot = $state.raw<ComparisonForm | null>(null);
  state = $state<SaveState>('idle');
  error = $state<string | null>(null);
  lastSavedAt = $state<string | null>(null);
  // Raised when the editor must take a whole new text as one undo step.
  checkpointGeneration = $state(0);
  // Finite while the user walks back through older saved checkpoints: the time of the one
  // reached. Every save during the walk carries it, so reopening the note continues it.
  coarseBefore = $state(Infinity);
  readonly coarseTraversal = $derived(Number.isFinite(this.coarseBefore));
  // Raised whenever the body or title must be sent again; `sentGeneration` is the one last sent
  // successfully.
  private bodyGeneration = $state(0);
  private sentGeneration = $state(0);

  private inFlight = $state<Promise<boolean> | null>(null);
  private checkNotice = $state<string | null>(null);
  private sessionNotice = $state<string | null>(null);

  // The editor's text since its last change, taken only when something reads the body (a save,
  // a closing note, another change): copying a long note on every key would cost more than the
  // key. Until then `document.content` is the text before those changes.
  private pendingText: (() => string) | null = null;
  private textPending = $state(false);
  // The undo data received with the note could not be restored: the next save says so, and the
  // native side keeps the stored copy aside instead of overwriting it.
  private replacesInvalid = false;
  private pendingRestore = $state<PendingRestore | null>(null);
  // A save that drops the pending pairing decision, prepared on the document of this comparison
  // form; it no longer applies once the document changed.
  private pendingResolve = $state.raw<ComparisonForm | null>(null);
  // The pairing merge review is shown in place of the editor.
  pairingReviewOpen = $state(false);
  readonly pendingDecision = $derived(this.document?.tavlo?.pending_decision ?? null);
  readonly pairingMerge = $derived<PairingMerge | null>(
    this.pendingDecision?.pairing_merge ?? null,
  );
  // Every difference is settled: the baseline is the draft.
  readonly pairingReviewed = $derived(
    !!this.pairingMerge && !!this.document && sameText(this.pairingMerge.baseline, this.document),
  );

  readonly saving = $derived(this.inFlight !== null);
  readonly discardable = $derived(
    !!this.document &&
      this.savedSnapshot === null &&
      !this.saving &&
      !this.textPending &&
      isBlankDraft(this.document),
  );
  readonly dirty = $derived(
    !!this.document &&
      !this.discardable &&
      (this.pendingRestore !== null ||
        this.pendingResolve !== null ||
        this.bodyGeneration !== this.sentGeneration ||
        !sameForm(comparisonForm(this.document), this.savedSnapshot)),
  );
  // The check notice first, then the answer's notice.
  readonly notice = $derived(this.checkNotice ?? this.sessionNotice);
  // The save status line; while exhausted, `alert` holds what the page shows instead.
  readonly statusText = $derived(this.status());
  readonly alert = $derived(
    this.state === 'exhausted'
      ? {reason: this.error ? SESSION_TEXTS.reason + this.error : null}
      : null,
  );

  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private retries = 0;
  private refreshQueued = false;
  private checking: string | null = null; // id of the document an outside-change check runs for
  private openSeq = 0; // raised by every document switch; late answers compare it
  private disposed = false;
  private editor: EditorPort | null = null;

  constructor(
    private readonly client: SessionClient | null,
    private readonly host: SessionHost = {},
  ) {}

  // ---- document ----

  // Loads a note for editing without switching to it (the caller switches inside the guard).
  open(id: string, daily = false): Promise<EditingNote> {
    if (!this.client) return Promise.reject(new Error('Editing is unavailable'));
    return this.client.openEditingNote(id, daily);
  }

  // Makes `doc` the open document; `saved`: it is the file on disk (an open answer).
  setDocument(doc: SessionDocument, saved: boolean) {
    // Keys still waiting in the editor belong to the note open until now, not to this one.
    flushHeldTyping();
    this.reset();
    this.dropPendingText();
    this.document = doc;
    this.savedSnapshot = saved ? comparisonForm(doc) : null;
    this.sessionNotice = doc.notice ?? null;
    this.coarseBefore = doc.editingHistory?.coarseBefore ?? Infinity;
  }

  // The page could not rebuild the undo data the note came with and started fresh histories.
  historyNotRestored(notice: string) {
    this.replacesInvalid = true;
    this.sessionNotice = notice;
  }

  // A new note (never saved; saved by the first autosave once it is no longer blank).
  newNote(now: Date = new Date()): SessionDocument {
    const doc = newNoteDocument(now);
    this.setDocument(doc, false);
    return doc;
  }

  clearDocument() {
    flushHeldTyping();
    this.reset();
    this.dropPendingText();
    this.document = null;
    this.savedSnapshot = null;
    this.sessionNotice = null;
  }

  private reset() {
    this.clearTimers();
    this.openSeq++;
    this.retries = 0;
    this.refreshQueued = false;
    this.bodyGeneration = 0;
    this.sentGeneration = 0;
    this.state = 'idle';
    this.error = null;
    this.checkNotice = null;
    this.inFlight = null;
    this.replacesInvalid = false;
    this.pendingRestore = null;
    this.pendingResolve = null;
    this.pairingReviewOpen = false;
    this.coarseBefore = Infinity;
  }

  // The editor that shows the document, or null when it went away.
  attachEditor(port: EditorPort | null) {
    // Without the editor its text is gone: take it now.
    if (!port) this.takePendingText();
    this.editor = port;
  }

  // The editor's body changed (typing, paste, undo): its text, or a function giving it when
  // the session needs it (the text may then differ from the body before).
  edited(content: string | (() => string)) {
    if (typeof content === 'string') {
      this.update({content});
      return;
    }
    if (!this.document) return;
    this.pendingText = content;
    this.textPending = true;
    this.bodyGeneration++;
    this.schedule();
  }

  private takePendingText() {
    // Keys the editor holds back in a fast burst are typed text too: they come in first (and
    // report themselves through edited()).
    flushHeldTyping();
    const take = this.pendingText;
    if (!take) return;
    this.dropPendingText();
    const content = take();
    if (this.document && content !== this.document.content)
      this.document = {...this.document, content};
  }

  private dropPendingText() {
    this.pendingText = null;
    this.textPending = false;
  }

  // The open document with the editor's latest text.
  currentDocument(): SessionDocument | null {
    this.takePendingText();
    return this.document;
  }

  // The user typed or deleted: a walk back through checkpoints ends here.
  userEdited() {
    this.coarseBefore = Infinity;
  }

  // Changes part of the open document (title, content, options) and schedules its save.
  update(patch: Partial<NoteDocument>) {
    if ('content' in patch) this.dropPendingText();
    else this.takePendingText();
    const doc = this.document;
    if (!doc) return;
    const bodyChanged =
      ('content' in patch && patch.content !== doc.content) ||
      ('title' in patch && patch.title !== doc.title);
    this.document = {...doc, ...patch};
    if (bodyChanged) this.bodyGeneration++;
    this.schedule();
  }

  dispose() {
    this.disposed = true;
    this.clearTimers();
  }

  // ---- saving ----

  private clearTimers() {
    if (this.saveTimer) clearTimeout(this.saveTimer);
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.saveTimer = null;
    this.retryTimer = null;
  }

  private schedule() {
    // A save in flight schedules its follow-up itself once it is answered.
    if (this.disposed || !this.dirty || this.saveTimer || this.retryTimer || this.inFlight) return;
    // Only "Retry save" leaves an exhausted session; edits wait for it.
    if (this.state === 'exhausted') return;
    this.state = 'scheduled';
    const timer = setTimeout(() => {
      const start = () => {
        // Cleared meanwhile (a save now, another document): nothing to do.
        if (this.saveTimer !== timer) return;
        this.saveTimer = null;
        void this.scheduledSave();
      };
      const quiet = this.host.quietMoment;
      if (quiet) void quiet().then(start);
      else start();
    }, AUTOSAVE_DELAY_MS);
    this.saveTimer = timer;
  }

  // A save from a timer: a failure of a dirty document waits the next retry delay, or rests in
  // "exhausted" once they are used.
  private async scheduledSave(): Promise<boolean> {
    const seq = this.openSeq;
    const ok = await this.saveOnce();
    if (ok || seq !== this.openSeq || this.disposed || !this.dirty) return ok;
    this.failed();
    return false;
  }

  private failed() {
    if (this.retries >= RETRY_DELAYS_MS.length) {
      this.state = 'exhausted';
      return;
    }
    const delay = RETRY_DELAYS_MS[this.retries++];
    this.state = 'retrying';
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      void this.scheduledSave();
    }, delay);
  }

  // One save. A save already in flight is the result; a clean document succeeds at once.
  saveOnce(): Promise<boolean> {
    if (this.inFlight) return this.inFlight;
    this.takePendingText();
    // A restore prepared on a document that changed since no longer applies.
    const restore = this.pendingRestore;
    if (restore && (!this.document || !sameForm(comparisonForm(this.document), restore.expected)))
      this.pendingRestore = null;
    if (
      this.pendingResolve !== null &&
      (!this.document || !sameForm(comparisonForm(this.document), this.pendingResolve))
    )
      this.pendingResolve = null;
    if (!this.dirty || !this.document || !this.client) return Promise.resolve(true);
    const run = this.send(this.document, this.client);
    this.inFlight = run;
    return run;
  }

  private async send(doc: SessionDocument, client: SessionClient): Promise<boolean> {
    const seq = this.openSeq;
    const generation = this.bodyGeneration;
    const restore = this.pendingRestore;
    const startForm = comparisonForm(doc);
    const resolving = this.pendingResolve !== null;
    const sent = plainDocument(restore ? restore.document : doc);
    if (resolving) delete sent.tavlo;
    const sentForm = comparisonForm(sent);
    this.state = 'saving';
    this.error = null;
    let ok: boolean;
    try {
      const request: SaveEditingNoteRequest = {
        document: sent,
        expected: doc.fileVersion ?? {signature: null},
        baseMarkdown: doc.baseMarkdown ?? null,
        editingHistory: restore ? restore.history : this.captureHistory(sent),
      };
      if (restore) request.restoreFrom = restore.revision;
      // Serialising and handing over the request is the long step: after a paint.
      const quiet = this.host.quietMoment;
      if (quiet) await quiet();
      const answer = await client.saveEditingNote(request);
      // So is taking the answer in (the page follows it).
      if (quiet) await quiet();
      if (seq === this.openSeq && !this.disposed)
        this.accept(answer, sent, {startForm, sentForm}, generation, restore !== null, resolving);
      ok = true;
    } catch (e) {
      if (seq === this.openSeq && !this.disposed) {
        this.error = errorText(e);
        this.state = 'idle'; // the caller moves on to "retrying" or "exhausted"
      }
      ok = false;
    }
    if (seq !== this.openSeq || this.disposed) return true; // answer for a note no longer open
    this.inFlight = null;
    // Cast: the compiler still sees "saving" from above, but accept() moved the state on.
    if ((this.state as SaveState) === 'saved' && this.dirty && !this.retryTimer) this.schedule();
    if (this.refreshQueued) {
      this.refreshQueued = false;
      void this.refreshExternal();
    }
    return ok;
  }

  // The undo history to send with `sent`, or null without an editor that gives one (or when
  // the editor's text is not the sent content, which the native side would refuse).
  private captureHistory(sent: NoteDocument): EditingHistory | null {
    const now = Date.now();
    const captured = this.editor?.captureHistory?.(now) ?? null;
    const state = captured?.state as {doc?: unknown} | null | undefined;
    if (!captured || state?.doc !== sent.content) return null;
    return this.historyOf(captured, now);
  }

  private historyOf(captured: CapturedHistory, now: number): EditingHistory {
    const history: EditingHistory = {
      codec: EDITING_HISTORY_CODEC,
      state: captured.state,
      recordedAt: now,
      replacesInvalid: this.replacesInvalid,
    };
    if (captured.titleState !== undefined) history.titleState = captured.titleState;
    if (Number.isFinite(this.coarseBefore) && !this.pendingRestore)
      history.coarseBefore = this.coarseBefore;
    return history;
  }

  private accept(
    answer: EditingNote,
    sent: NoteDocument,
    {startForm, sentForm}: {startForm: ComparisonForm; sentForm: ComparisonForm},
    generation: number,
    restored: boolean,
    resolved: boolean,
  ) {
    // The document is replaced below: it must hold the editor's latest text first, or the page
    // would find the editor ahead of the document and put the older text back.
    this.takePendingText();
    // The answer's text, when it is what was sent, as the very string sent: later comparisons
    // with the editor's text then end at once instead of reading a long note through.
    if (answer.content === sent.content) answer = {...answer, content: sent.content};
    const current = this.document!;
    const answerForm = comparisonForm(answer);
    this.savedSnapshot = answerForm;
    this.sessionNotice = answer.notice ?? null;
    this.pendingRestore = null;
    this.pendingResolve = null;
    // The stored history is replaced now; later saves carry a sound one again.
    this.replacesInvalid = false;
    // Typing since the send tells at once; only otherwise are the texts compared.
    const unchanged =
      this.bodyGeneration === generation && sameForm(comparisonForm(current), startForm);
    if (unchanged && restored) {
      // The restored text becomes one new undo step, as the history sent with it says.
      this.document = answer;
      this.sentGeneration = generation;
      if (this.editor?.takeCheckpoint)
        this.editor.takeCheckpoint(answer.title ?? '', answer.content);
      else this.editor?.replaceText(answer.content, true);
      this.checkpointGeneration++;
      this.coarseBefore = Infinity;
      if (answer.id !== sent.id) this.host.reconciled?.(answer);
    } else if (restored) {
      // Typed on while the restore saved: the typing stays; the note on disk is the restored
      // version, so the next save sends the typing against it.
      this.document = {
        ...current,
        fileVersion: answer.fileVersion,
        baseMarkdown: answer.baseMarkdown,
      };
      this.bodyGeneration++;
    } else if (unchanged) {
      // A reconciled text goes to the editor outside its undo history. The native side stored it
      // without the editor's history (that history is of the text sent), so a text that differs
      // from the one sent is sent once more, with the history of the text now in the editor.
      this.document = answer;
      this.sentGeneration = generation;
      if (answer.content !== sent.content) this.editor?.replaceText(answer.content, false);
      if (answer.content !== sent.content || (answer.title ?? null) !== (sent.title ?? null))
        this.bodyGeneration++;
      if (answer.id !== sent.id) this.host.reconciled?.(answer);
    } else if (sameForm(answerForm, sentForm)) {
      // Typed on while the save ran: keep the text, take the new file base (and, after a
      // resolve, the note without its pending decision).
      const next: SessionDocument = {
        ...current,
        fileVersion: answer.fileVersion,
        baseMarkdown: answer.baseMarkdown,
      };
      if (resolved) {
        if (answer.tavlo === undefined) delete next.tavlo;
        else next.tavlo = answer.tavlo;
      }
      this.document = next;
      this.sentGeneration = generation;
    } else {
      // Typed on while the save merged outside edits in: the typing goes onto the merged note
      // when the two lie apart. Sent against the older base instead, the next save would find
      // the merge's copy of the earlier typing on disk and keep both sides as a conflict.
      const carried = carryOnto(sent, current, answer);
      if (carried) {
        this.document = carried;
        this.sentGeneration = generation;
        if (carried.content !== current.content) this.editor?.replaceText(carried.content, false);
      }
    }
    this.lastSavedAt = answer.updatedAt;
    this.state = 'saved';
    this.retries = 0;
    this.host.saved?.(answer, sent.id);
  }

  // Saves until clean, waiting the retry delays between failures; false once they are used
  // (the session then rests in "exhausted").
  async saveNow(): Promise<boolean> {
    this.takePendingText();
    const seq = this.openSeq;
    if (!this.client) return !this.dirty;
    for (;;) {
      this.clearTimers();
      if (seq !== this.openSeq || this.disposed) return false;
      if (!this.dirty) return true;
      if (await this.saveOnce()) continue;
      if (seq !== this.openSeq || this.disposed) return false;
      if (this.retries >= RETRY_DELAYS_MS.length) {
        this.state = 'exhausted';
        return false;
      }
      const delay = RETRY_DELAYS_MS[this.retries++];
      this.state = 'retrying';
      await new Promise<void>((resolve) => {
        this.retryTimer = setTimeout(resolve, delay);
      });
    }
  }

  // "Retry save": starts the retries again from the first.
  retry(): Promise<boolean> {
    this.clearTimers();
    this.retries = 0;
    if (this.state === 'exhausted') this.state = 'idle';
    return this.scheduledSave();
  }

  // Before anything replaces or closes the open note: saves it when the note's stored undo
  // history may differ from the one the editor holds now; only on success runs `action` and
  // answers true. The editor's history changes only with the text or the title, each of which
  // raises the body generation, so a note unchanged since it opened or since its last save is
  // not written again: merely looking at a note and leaving it (a page change passes the guard
  // twice) wrote its emergency draft and its editing history each time. Undo data that could not
  // be restored is replaced by the next save all the same. A blank draft is never saved.
  async guard(action?: () => unknown | Promise<unknown>): Promise<boolean> {
    this.takePendingText();
    if (this.document && !this.discardable) {
      const stored = this.bodyGeneration === this.sentGeneration && !this.replacesInvalid;
      if (this.document.fileVersion?.signature != null && !stored) this.bodyGeneration++;
      if (!(await this.saveNow())) return false;
    }
    await action?.();
    return true;
  }

  // ---- outside changes ----

  // On window focus: loads the note and, when the file differs from what this session saved,
  // lets the native side reconcile it through a save.
  async checkExternal(): Promise<void> {
    const doc = this.document;
    const client = this.client;
    if (this.disposed || !doc || !client || this.savedSnapshot === null) return;
    if (doc.fileVersion?.signature == null || this.dirty || this.saving) return;
    if (this.checking === doc.id) return;
    const seq = this.openSeq;
    this.checking = doc.id;
    try {
      const loaded = await client.loadNoteById(doc.id);
      if (seq !== this.openSeq || this.disposed || this.dirty) return;
      this.checkNotice = null;
      if (!sameForm(comparisonForm(loaded), this.savedSnapshot)) await this.refreshExternal();
    } catch (e) {
      if (seq === this.openSeq && !this.disposed)
        this.checkNotice = SESSION_TEXTS.checkFailed + errorText(e);
    } finally {
      if (this.checking === doc.id) this.checking = null;
    }
  }

  // Sends the open note again so the native side compares it with the file and answers the
  // reconciled note (or refuses, which the save status then shows). Queued behind a running save.
  async refreshExternal(): Promise<boolean> {
    this.takePendingText();
    if (this.disposed || !this.document || this.discardable) return true;
    if (this.saving) {
      this.refreshQueued = true;
      return true;
    }
    this.clearTimers();
    this.bodyGeneration++;
    return this.scheduledSave();
  }

  // ---- saved versions ----

  // Undo past the start: the next older saved version whose text differs from the open one
  // becomes one new undo step, and the walk goes on from its time.
  async previousCheckpoint(): Promise<void> {
    this.takePendingText();
    const doc = this.document;
    const client = this.client;
    if (this.disposed || !doc || !client?.listNoteVersions) return;
    const seq = this.openSeq;
    const current = {title: doc.title ?? '', content: doc.content};
    let versions: NoteVersionSummary[];
    try {
      versions = await client.listNoteVersions(doc.id);
    } catch (e) {
      if (seq === this.openSeq && !this.disposed)
        this.sessionNotice = SESSION_TEXTS.olderUnavailable + errorText(e);
      return;
    }
    const now = this.document;
    if (seq !== this.openSeq || this.disposed || !now || !sameText(now, current)) return;
    this.takePendingText();
    if (!sameText(this.document!, current)) return;
    // Versions equal to the open text are where the walk stands; it goes on below them.
    const here = versions.find((v) => sameText(v, current))?.recordedAt ?? Infinity;
    const limit = Math.min(this.coarseBefore, here);
    const older = versions.find((v) => v.recordedAt < limit && !sameText(v, current));
    if (!older) return;
    this.coarseBefore = older.recordedAt;
    this.takeText(older.title, older.content);
    this.sessionNotice = SESSION_TEXTS.checkpointRestored;
  }

  // The editors and the document take a whole text as one undo step; it is saved as an edit.
  private takeText(title: string, content: string) {
    if (this.editor?.takeCheckpoint) this.editor.takeCheckpoint(title, content);
    else this.editor?.replaceText(content, true);
    this.checkpointGeneration++;
    this.document = {...this.document!, title, content};
    this.bodyGeneration++;
    this.schedule();
  }

  // The saved versions for History. Saves first, so the newest version holds the open text
  // and the undo history that led to it.
  async noteVersions(): Promise<RevisionRef[]> {
    this.takePendingText();
    const doc = this.document;
    if (!doc || !this.client?.listNoteVersionSummaries) return [];
    if (!this.discardable) this.bodyGeneration++;
    if (!(await this.saveNow())) throw new Error(this.error ?? SESSION_TEXTS.saveBeforeHistory);
    const list = await this.client.listNoteVersionSummaries(doc.id);
    return this.document?.id === doc.id ? list : [];
  }

  async readNoteVersion(revision: string): Promise<NoteVersionSummary> {
    const doc = this.document;
    if (!doc || !this.client?.readNoteVersion) throw new Error(SESSION_TEXTS.readerUnavailable);
    const version = await this.client.readNoteVersion(doc.id, revision);
    if (this.document?.id !== doc.id) throw new Error(SESSION_TEXTS.noteChangedWhileLoading);
    return version;
  }

  // Restores `version` as a new edit; `shown` is the open note's text the History dialog showed.
  // False (with the reason as the notice or error) when the restore did not land as asked.
  async restoreVersion(
    version: VersionText,
    shown: {title: string | null; content: string},
  ): Promise<boolean> {
    this.takePendingText();
    const doc = this.document;
    if (!doc) return false;
    if (!this.client || !this.editor?.captureCheckpoint) {
      this.sessionNotice = SESSION_TEXTS.restoreNeedsHistory;
      return false;
    }
    if (!sameText(shown, doc)) {
      this.sessionNotice = SESSION_TEXTS.refreshBeforeRestore;
      return false;
    }
    if (!(await this.saveNow())) return false;
    this.takePendingText();
    const saved = this.document;
    if (!saved || saved.id !== doc.id || !sameText(saved, doc)) {
      this.sessionNotice = SESSION_TEXTS.refreshBeforeRestore;
      return false;
    }
    if (sameText(version, saved)) return true;
    const now = Date.now();
    const captured = this.editor.captureCheckpoint(version.title, version.content, now);
    this.pendingRestore = {
      revision: version.revision,
      document: {...saved, title: version.title, content: version.content},
      expected: comparisonForm(saved),
      history: null,
    };
    if (captured) this.pendingRestore.history = this.historyOf(captured, now);
    if (!(await this.saveNow())) return false;
    if (!this.document || !sameText(this.document, version)) {
      this.sessionNotice = SESSION_TEXTS.changedDuringRestore;
      return false;
    }
    this.sessionNotice = SESSION_TEXTS.restored;
    return true;
  }

  // ---- pairing decision ----

  // "Review differences": the merge review replaces the editor.
  reviewPairingMerge() {
    if (this.pairingMerge) this.pairingReviewOpen = true;
  }

  // "Continue writing".
  leavePairingReview() {
    this.pairingReviewOpen = false;
  }

  // A change made in the review: the draft (the note's text), the baseline, or both.
  updatePairingReview(change: {content?: string; baseline?: string}) {
    const merge = this.pairingMerge;
    if (!this.document || !merge) return;
    const patch: Partial<NoteDocument> = {};
    if (change.content !== undefined) patch.content = change.content;
    if (change.baseline !== undefined && change.baseline !== merge.baseline.content)
      patch.tavlo = this.withBaseline({...merge.baseline, content: change.baseline});
    this.update(patch);
  }

  // One of the titles settles the title difference: the note and the baseline take it.
  choosePairingTitle(title: string | null) {
    const merge = this.pairingMerge;
    if (!this.document || !merge) return;
    this.update({title, tavlo: this.withBaseline({...merge.baseline, title})});
  }

  private withBaseline(baseline: PairingMerge['baseline']) {
    const decision = this.pendingDecision!;
    return {
      ...this.document!.tavlo,
      pending_decision: {
        ...decision,
        pairing_merge: {...decision.pairing_merge!, baseline},
      },
    };
  }

  // "Finish merge": once every difference is settled, saves, then saves again without the
  // pending decision. True when none is left.
  async finishPairingMerge(): Promise<boolean> {
    if (!this.pairingReviewed) return false;
    return this.forceResolve();
  }

  // "I’ve sorted it out": the note as it stands is the merge.
  async resolvePendingDecision(): Promise<boolean> {
    const doc = this.document;
    if (!doc || !this.pendingDecision) return false;
    if (this.pairingMerge) {
      this.update({
        tavlo: this.withBaseline({title: doc.title ?? null, content: doc.content}),
      });
      return this.finishPairingMerge();
    }
    return this.forceResolve();
  }

  private async forceResolve(): Promise<boolean> {
    this.takePendingText();
    const doc = this.document;
    if (!doc) return false;
    if (!(await this.saveNow())) return false;
    const saved = this.document;
    if (!saved || saved.id !== doc.id || !saved.tavlo?.pending_decision) {
      this.pairingReviewOpen = false;
      return !!saved && saved.id === doc.id;
    }
    if (this.pairingMerge && !this.pairingReviewed) {
      this.sessionNotice = SESSION_TEXTS.pairingChanged;
      return false;
    }
    this.pendingResolve = comparisonForm(saved);
    if (!(await this.saveNow())) return false;
    if (this.document?.id !== doc.id) return false;
    if (this.document.tavlo?.pending_decision) {
      this.pendingResolve = null;
      this.sessionNotice = SESSION_TEXTS.pairingChanged;
      return false;
    }
    this.pairingReviewOpen = false;
    return true;
  }

  // ---- status ----

  private status(): string {
    switch (this.state) {
      case 'exhausted':
        return SESSION_TEXTS.failedTitle;
      case 'retrying':
        return SESSION_TEXTS.retrying;
      case 'saving':
        return SESSION_TEXTS.saving;
    }
    if (this.state === 'scheduled' || this.dirty) return SESSION_TEXTS.soon;
    if (this.state === 'saved') return savedAtText(this.lastSavedAt);
    return this.host.pageStatus?.() || SESSION_TEXTS.saved;
  }
}
