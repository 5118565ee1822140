// The workspace's page changes: one at a time, each saving the web text and the open note before
// it loads its target and again around the switch, so that a failed save leaves the current page
// in place; then the frame follows the page that opened (layout, browser chrome, dictation,
// status line, calendar, router entry and page history).

import {errorText} from '../ipc/bridge';
import type {CommandClient} from '../ipc/client';
import type {EditingNote, NoteDocument, RepositoryFile, WebPageView} from '../ipc/types';
import type {EditingSession} from '../editor/session/editingSession.svelte';
import {ADDRESS_REFUSED, checkWebAddress} from '../web/address';
import type {BrowserController} from '../web/browser.svelte';
import type {WebTextEditor} from '../web/webText.svelte';
import type {WorkspaceLayout} from './layout.svelte';
import {formatPagePath, notePagePath, parsePagePath, type Page} from './pagePath';
import type {OpenOutcome} from './router';
import {WORKSPACE_TEXTS} from './texts';

// The open repository file of a source page, with the line the page path asked for.
export interface OpenSource {
  repositoryId: string;
  path: string;
  line: number | null;
  file: RepositoryFile;
}

// What the page changes need of the workspace.
export interface PageChangesHost {
  client(): CommandClient | null;
  session(): EditingSession;
  webText(): WebTextEditor | null;
  browser(): BrowserController | null;
  layout(): WorkspaceLayout;
  disposed(): boolean;
  // The open note is being moved to the Trash: no page opens meanwhile.
  trashing(): boolean;
  // The snapshot a web page opening asked for; every page change takes it.
  takeSnapshot(): string | null;
  // Saves the pending web text; true when nothing is pending.
  saveWebText(): Promise<boolean>;
  // The open note after a change (the calendar shows a daily note's day).
  opened(doc: NoteDocument | null): void;
  closeDictation(): void;
  // Replaces the status line; null clears it.
  setStatus(text: string | null): void;
  // Records the path in the router, replacing the current entry when `replace`.
  recordPath(path: string, replace: boolean): void;
  // Remembers the path in the page history (only with the native side).
  remember(path: string): void;
}

// Where the caret goes when a note's page shows: its title (a new note) or its text (today's
// daily note, opened to be written in).
export type NoteFocus = 'title' | 'text';

// How often a waiter looks whether the running page change is done.
const SETTLE_POLL_MS = 20;

export class PageChanges {
  page = $state<Page>({kind: 'home'});
  // Counts web page openings: each one shows the page afresh (no snapshot left open).
  webOpenings = $state(0);
  source = $state.raw<OpenSource | null>(null);
  // Counts source page openings: each one shows its file afresh, at its line.
  sourceOpenings = $state(0);

  private changing = false;
  // The note whose page takes the caret when it shows, and where; claimed once by the page.
  private focusFor = $state.raw<{id: string; where: NoteFocus} | null>(null);

  constructor(private readonly host: PageChangesHost) {}

  // A page change runs.
  get running(): boolean {
    return this.changing;
  }

  // Resolves once no page change runs.
  async settled(): Promise<void> {
    while (this.changing) await new Promise((r) => setTimeout(r, SETTLE_POLL_MS));
  }

  // Asks the page of note `id` to take the caret (in place of any earlier request).
  requestFocus(id: string, where: NoteFocus) {
    this.focusFor = {id, where};
  }

  // Where the page of note `id` should put the caret, while that is asked (reactive).
  wantedFocus(id: string): NoteFocus | null {
    const f = this.focusFor;
    return f && f.id === id ? f.where : null;
  }

  // The page of note `id` took the caret: the request is answered.
  claimFocus(id: string) {
    if (this.focusFor?.id === id) this.focusFor = null;
  }

  // Opens the page of a path; throws its parse or load error. `load` replaces the note's usual
  // load (a review task opens its note through the review).
  async open(path: string, load?: () => Promise<EditingNote>): Promise<OpenOutcome> {
    const host = this.host;
    if (host.disposed() || this.changing || host.trashing()) return 'refused';
    const parsed = parsePagePath(path);
    if (!parsed.ok) throw new Error(parsed.error);
    this.changing = true;
    try {
      const session = host.session();
      const target = parsed.page;
      const asked = host.takeSnapshot();
      const snapshot = target.kind === 'web' ? asked : null;
      // Saved before the load and again around the switch, so edits made while the note
      // loaded are saved too; a failed save leaves the current page in place.
      if (!(await host.saveWebText()) || !(await session.guard())) return 'blocked';
      const loaded = load ? await load() : await this.load(target, snapshot);
      if (host.disposed()) return 'refused';
      const leftDraft = session.discardable;
      if (!(await host.saveWebText())) return 'blocked';
      const switched = await session.guard(() => {
        const webText = host.webText();
        if (loaded && 'fileVersion' in loaded) session.setDocument(loaded, true);
        else session.clearDocument();
        if (loaded && 'page' in loaded) webText?.load(loaded);
        else webText?.clear();
        if (target.kind === 'web') this.webOpenings++;
        this.source =
          target.kind === 'source' && loaded && 'path' in loaded
            ? {
                repositoryId: target.repositoryId,
                path: target.path,
                line: target.line ?? null,
                file: loaded,
              }
            : null;
        if (this.source) this.sourceOpenings++;
        this.page = target;
      });
      if (!switched) return 'blocked';
      this.afterChange(target, path, leftDraft);
      return 'opened';
    } finally {
      this.changing = false;
    }
  }

  // ⌘N: a new unsaved note, after the open one is saved; its title takes the caret.
  async newNote(): Promise<OpenOutcome> {
    const host = this.host;
    if (host.disposed() || this.changing) return 'refused';
    this.changing = true;
    try {
      const session = host.session();
      const leftDraft = session.discardable;
      const switched = await session.guard(() => {
        const id = session.newNote().id;
        this.requestFocus(id, 'title');
        this.source = null;
        this.page = {kind: 'note', id};
      });
      if (!switched) return 'blocked';
      this.afterChange(this.page, formatPagePath(this.page), leftDraft);
      return 'opened';
    } finally {
      this.changing = false;
    }
  }

  // A save answered a reconciled copy under another id: the session holds it now, and the page
  // follows as a visit of that note.
  reconciled(note: EditingNote) {
    const path = notePagePath(note);
    this.page =
      note.kind === 'daily' && note.date
        ? {kind: 'daily', date: note.date}
        : {kind: 'note', id: note.id};
    this.host.recordPath(path, false);
    if (this.host.client()) this.host.remember(path);
  }

  private async load(
    target: Page,
    snapshot: string | null,
  ): Promise<EditingNote | WebPageView | RepositoryFile | null> {
    const client = this.host.client();
    if (!client) return null;
    const session = this.host.session();
    if (target.kind === 'source')
      return client.openRepositoryFile(target.repositoryId, target.path);
    if (target.kind === 'note') return session.open(target.id);
    if (target.kind === 'daily') return session.open(target.date, true);
    if (target.kind === 'web') return client.openWebPage(target.id, snapshot ?? undefined);
    if (target.kind === 'browser') {
      const url = checkWebAddress(target.url);
      if (url === null) throw new Error(ADDRESS_REFUSED);
      await this.host.browser()!.open(url);
    }
    return null;
  }

  // A page left behind that was a blank draft gives its history entry to the next page; a blank
  // draft itself never enters the page history.
  private afterChange(target: Page, path: string, leftDraft: boolean) {
    const host = this.host;
    const layout = host.layout();
    const browsing = target.kind === 'browser';
    if (browsing) layout.browsing();
    if (!browsing) void host.browser()?.leave();
    const client = host.client();
    client
      ?.setWebBrowserChrome(browsing)
      .catch((e) => host.setStatus(WORKSPACE_TEXTS.chromeFailed + errorText(e)));
    host.closeDictation();
    host.setStatus(null);
    const session = host.session();
    const doc = session.document;
    host.opened(doc);
    if (!doc?.project) layout.projectContentsOpen = false;
    host.recordPath(path, leftDraft);
    if (client && !session.discardable) host.remember(path);
  }
}
