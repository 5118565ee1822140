// The History dialog of the open note: its saved versions, one of them inspected (compared with
// the note as the dialog found it, or shown as text), and its restore as a new edit. Everything
// goes through the editing session, which saves before listing and makes the restore a save.
// Two counters void late answers: one per opening, one per inspected version.

import {errorText} from '../ipc/bridge';
import type {NoteVersionSummary, RevisionRef, RevisionSource} from '../ipc/types';
import type {VersionText} from '../editor/session/editingSession.svelte';

export const HISTORY_DIALOG_TEXTS = {
  title: 'Note history',
  close: 'Close history',
  intro:
    'Browse saved versions without changing your note or undo/redo. Restoring creates a new saved version and keeps the current one.',
  loading: 'Loading history…',
  loadFailed: 'History could not be loaded: ',
  differentVersion: 'History returned a different saved version',
  versionFailed: 'Saved version could not be loaded: ',
  notSaved: 'Restored version was not saved. Your draft and saved versions are retained.',
  restoreFailed: 'Version could not be restored: ',
  retryRestore: 'Retry restore',
  retryHistory: 'Retry history',
  empty: 'No saved versions yet.',
  newer: 'Newer version',
  older: 'Older version',
  compare: 'Compare with current',
  showSaved: 'Show saved text',
  refresh: 'Refresh history',
  list: 'Saved versions',
  unknownTime: 'Unknown time',
  kept: 'Kept in history',
  preview: 'Saved version preview',
  previewLoading: 'Loading saved version…',
  restore: 'Restore this version',
  restoring: 'Saving restored version…',
} as const;

const SOURCE_LABELS: Record<RevisionSource, string> = {
  before_pairing: 'Before pairing',
  shared_garden: 'Shared Garden',
  pairing_resolution: 'Resolved merge',
  before_restore: 'Before restore',
  restored_version: 'Restored version',
};

export function sourceLabel(source: RevisionSource | undefined | null): string {
  return (source && SOURCE_LABELS[source]) || 'Saved edit';
}

// What the dialog needs of the editing session.
export interface HistorySession {
  readonly document: {id: string; title?: string | null; content: string} | null;
  readonly error: string | null;
  readonly notice: string | null;
  noteVersions(): Promise<RevisionRef[]>;
  readNoteVersion(revision: string): Promise<NoteVersionSummary>;
  restoreVersion(
    version: VersionText,
    shown: {title: string | null; content: string},
  ): Promise<boolean>;
}

export class HistoryDialog {
  open = $state(false);
  loading = $state(false);
  previewLoading = $state(false);
  restoring = $state(false);
  entries = $state.raw<RevisionRef[]>([]);
  selected = $state.raw<NoteVersionSummary | null>(null);
  selectedRevision = $state<string | null>(null);
  // The note as the dialog found it: what a restore compares against.
  current = $state.raw<{title: string; content: string} | null>(null);
  failure = $state<string | null>(null);
  retryRestore = $state(false);
  comparison = $state(true);
  private noteId: string | null = null;
  private opening = 0;
  private inspecting = 0;

  constructor(private readonly session: HistorySession) {}

  readonly index = $derived(this.entries.findIndex((e) => e.revision === this.selectedRevision));

  // A loaded version of the same note whose text differs from the note as shown.
  get canRestore(): boolean {
    return (
      this.open &&
      this.session.document?.id === this.noteId &&
      this.selected !== null &&
      !this.restoring &&
      !this.previewLoading &&
      this.current !== null &&
      (this.selected.content !== this.current.content || this.selected.title !== this.current.title)
    );
  }

  readonly retryLabel = $derived(
    this.retryRestore ? HISTORY_DIALOG_TEXTS.retryRestore : HISTORY_DIALOG_TEXTS.retryHistory,
  );

  private clear() {
    this.loading = false;
    this.previewLoading = false;
    this.restoring = false;
    this.entries = [];
    this.selected = null;
    this.selectedRevision = null;
    this.current = null;
    this.failure = null;
    this.retryRestore = false;
    this.comparison = true;
  }

  async show(): Promise<void> {
    const doc = this.session.document;
    if (!doc) return;
    const opening = ++this.opening;
    this.clear();
    this.open = true;
    this.noteId = doc.id;
    this.loading = true;
    try {
      const entries = await this.session.noteVersions();
      if (!this.live(opening)) return;
      const now = this.session.document!;
      this.current = {title: now.title ?? '', content: now.content};
      this.entries = entries;
      this.loading = false;
      if (entries.length) await this.inspect(entries[0].revision);
    } catch (e) {
      if (!this.live(opening)) return;
      this.loading = false;
      this.failure = HISTORY_DIALOG_TEXTS.loadFailed + errorText(e);
    }
  }

  // Whether an answer of `opening` still belongs to the open dialog of the same note.
  private live(opening: number) {
    return this.open && opening === this.opening && this.session.document?.id === this.noteId;
  }

  async inspect(revision: string): Promise<void> {
    if (this.restoring || !this.entries.some((e) => e.revision === revision)) return;
    const opening = this.opening;
    const inspecting = ++this.inspecting;
    this.selectedRevision = revision;
    this.selected = null;
    this.previewLoading = true;
    this.failure = null;
    this.retryRestore = false;
    try {
      const version = await this.session.readNoteVersion(revision);
      if (!this.live(opening) || inspecting !== this.inspecting) return;
      this.previewLoading = false;
      if (version.revision !== revision) {
        this.failure = HISTORY_DIALOG_TEXTS.differentVersion;
        return;
      }
      this.selected = version;
    } catch (e) {
      if (!this.live(opening) || inspecting !== this.inspecting) return;
      this.previewLoading = false;
      this.failure = HISTORY_DIALOG_TEXTS.versionFailed + errorText(e);
    }
  }

  // Older is further down the list.
  step(direction: 'older' | 'newer'): Promise<void> {
    const next = this.index + (direction === 'older' ? 1 : -1);
    if (this.restoring || this.index < 0 || next < 0 || next >= this.entries.length)
      return Promise.resolve();
    return this.inspect(this.entries[next].revision);
  }

  canStep(direction: 'older' | 'newer'): boolean {
    if (this.restoring || this.index < 0) return false;
    return direction === 'older' ? this.index < this.entries.length - 1 : this.index > 0;
  }

  async restore(): Promise<boolean> {
    if (!this.canRestore) return false;
    const version = this.selected!;
    const shown = this.current!;
    const opening = this.opening;
    this.restoring = true;
    this.failure = null;
    try {
      const ok = await this.session.restoreVersion(
        {revision: version.revision, title: version.title, content: version.content},
        shown,
      );
      if (opening !== this.opening) return ok;
      this.restoring = false;
      if (ok) {
        this.close();
        return true;
      }
      this.failure = this.session.error ?? this.session.notice ?? HISTORY_DIALOG_TEXTS.notSaved;
    } catch (e) {
      if (opening !== this.opening) return false;
      this.restoring = false;
      this.failure = HISTORY_DIALOG_TEXTS.restoreFailed + errorText(e);
    }
    this.retryRestore = true;
    return false;
  }

  retry(): Promise<unknown> {
    if (this.retryRestore) return this.restore();
    if (this.entries.length && this.selectedRevision) return this.inspect(this.selectedRevision);
    return this.show();
  }

  // Another note opened (or none is open): the dialog belonged to the one left, so it goes,
  // with its late answers; a restore still being saved finishes in the session, which checks
  // the note it was started for.
  noteChanged(id: string | null) {
    if (this.open && id !== this.noteId) {
      this.dispose();
      this.noteId = null;
    }
  }

  close() {
    if (this.restoring) return;
    this.opening++;
    this.inspecting++;
    this.clear();
    this.open = false;
    this.noteId = null;
  }

  dispose() {
    this.opening++;
    this.inspecting++;
    this.clear();
    this.open = false;
  }
}
