// The workspace's saving: what is saved before a close, a hide or a Garden change (the browser's
// page, the web text, the note after a running page change, the per-note memory), and what a
// saved note changes at once (its place at the front of the note list, the page history).

import {errorText} from '../ipc/bridge';
import type {EditingNote, NoteSummary} from '../ipc/types';
import type {EditingSession} from '../editor/session/editingSession.svelte';
import type {NoteMemory} from '../editor/session/noteMemory';
import type {BrowserController} from '../web/browser.svelte';
import type {WebTextEditor} from '../web/webText.svelte';
import type {PageHistory} from './pageHistory';
import {notePagePath, type Page} from './pagePath';
import {WORKSPACE_TEXTS} from './texts';

// What the saving needs of the workspace.
export interface SavingHost {
  session(): EditingSession;
  webText(): WebTextEditor | null;
  browser(): BrowserController | null;
  memory(): NoteMemory | null;
  // Resolves once no page change runs.
  pageChangeSettled(): Promise<void>;
  // The closing flow runs (it saves for itself).
  closing(): boolean;
  disposed(): boolean;
  setStatus(text: string): void;
  page(): Page;
  notes(): NoteSummary[];
  // Puts a saved note's entry at the front of the note list, ahead of the next reload.
  listSaved(entry: NoteSummary): void;
  // The page history; null without the native side.
  history(): Pick<PageHistory, 'visits' | 'remember'> | null;
}

// The closing flow's answer: whether everything was saved, and why not.
export interface SavedEverything {
  ok: boolean;
  error?: string;
}

// The first line holding more than white space, found without splitting a long note apart.
export function firstTextLine(text: string): string {
  for (let start = 0; start <= text.length;) {
    let end = text.indexOf('\n', start);
    if (end < 0) end = text.length;
    const line = text.slice(start, end);
    if (line.trim() !== '') return line;
    start = end + 1;
  }
  return '';
}

// The note list's entry of a saved note; what only a reload knows (tags, link targets) is kept
// from the entry it replaces.
export function savedEntry(note: EditingNote, old: NoteSummary | undefined): NoteSummary {
  const entry: NoteSummary = {
    ...(old?.tags ? {tags: old.tags} : {}),
    ...(old?.linkTargets ? {linkTargets: old.linkTargets} : {}),
    id: note.id,
    kind: note.kind,
    title: note.title ?? '',
    preview: firstTextLine(note.content),
    date: note.date,
    updatedAt: note.updatedAt,
  };
  if (note.tocDepth !== undefined) entry.tocDepth = note.tocDepth;
  if (note.project !== undefined) entry.project = note.project;
  if (note.pinned !== undefined) entry.pinned = note.pinned;
  return entry;
}

export class WorkspaceSaving {
  constructor(private readonly host: SavingHost) {}

  // Saves the pending web text; true when nothing is pending.
  saveWebText(): Promise<boolean> {
    return this.host.webText()?.save() ?? Promise.resolve(true);
  }

  // The closing flow's first step (and hiding): the browser's capture, a running page change,
  // the note, then the per-note memory writes. Succeeds when the web text and the note were
  // saved; the memory is written either way.
  async saveEverything(capture: () => Promise<void>): Promise<SavedEverything> {
    const host = this.host;
    await capture();
    const webSaved = await this.saveWebText();
    await host.pageChangeSettled();
    const saved = await host.session().guard();
    await host.memory()?.flush();
    if (!webSaved) return {ok: false, error: host.webText()?.error || undefined};
    return saved ? {ok: true} : {ok: false, error: host.session().error ?? undefined};
  }

  // The page was hidden, the window went to the background or is closing: the browser keeps
  // its page, waiting at most a few seconds.
  lifecycleCapture(): Promise<void> {
    return this.host.browser()?.lifecycleCapture() ?? Promise.resolve();
  }

  // The window was hidden: everything is saved unless a close already runs.
  async pageHidden(): Promise<void> {
    const host = this.host;
    if (host.closing() || host.disposed()) return;
    try {
      // A failed save shows in the note's own save status.
      await this.saveEverything(() => this.lifecycleCapture());
    } catch (e) {
      host.setStatus(WORKSPACE_TEXTS.lifecycleFailed + errorText(e));
    }
  }

  // Before the Garden changes: a running page change settles, the web text and the note are
  // saved, then the browser leaves its page.
  async gardenGuard(): Promise<boolean> {
    const host = this.host;
    await host.pageChangeSettled();
    if (!(await this.saveWebText()) || !(await host.session().guard())) return false;
    await host.browser()?.leave();
    return true;
  }

  // A saved note goes to the front of the note list at once, ahead of the next reload.
  noteSaved(note: EditingNote) {
    const host = this.host;
    host.listSaved(
      savedEntry(
        note,
        host.notes().find((n) => n.id === note.id),
      ),
    );
    // A new note entered no page history while it was a blank draft; its first save makes it a
    // page worth returning to (and the one reopened after a restart).
    const path = notePagePath(note);
    const here = host.page();
    const shown =
      (here.kind === 'note' && here.id === note.id) ||
      (here.kind === 'daily' && note.kind === 'daily' && here.date === note.date);
    const history = host.history();
    if (shown && history && history.visits[0]?.path !== path) void history.remember(path);
  }
}
