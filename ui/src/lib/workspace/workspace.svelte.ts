// The workspace: its start, the status line and the notices, the refresh and the native events,
// composed with its parts by concern (page changes, saving, note navigation, the lists of
// Current work, web openings, daily notes, the layout), whose state and actions it forwards.
// Workspace.svelte is the view of one instance; everything native goes through the command
// client and the event port.

import {tick} from 'svelte';
import {EditingSession} from '../editor/session/editingSession.svelte';
import {NoteMemory} from '../editor/session/noteMemory';
import type {ExtractRequest} from '../editor/sections/sectionMenu.svelte';
import {NoteViewLink} from '../noteContext/noteView.svelte';
import {NoteQuotes} from '../versions/quotes.svelte';
import {errorText} from '../ipc/bridge';
import {MobileDictation} from '../mobile/mobileDictation.svelte';
import type {LinkTitleSource} from '../editor/titleLookup';
import {EVENTS, ListenerScope, localDate, type NativeAccess} from '../ipc/client';
import type {
  EditingNote,
  ReviewTask,
  PageVisit,
  RepositoryIndexProgress,
  SearchHit,
  SyncActivity,
  WebSnapshot,
} from '../ipc/types';
import {ClosingFlow, type ClosingState} from './closingFlow';
import {WORKSPACE_TEXTS} from './texts';
import {DailyNotes} from './dailyNotes.svelte';
import {CurrentWorkLists} from './lists.svelte';
import {WorkspaceLayout} from './layout.svelte';
import {NoteNavigation} from './noteNavigation.svelte';
import {type NoteFocus, PageChanges} from './pageChanges.svelte';
import {WorkspaceSaving} from './saving';
import {WebPages} from './webPages';
import {buildGroups, type WorkItem} from './currentWork';
import {
  PAGE_HISTORY_ERROR,
  PageHistory,
  RollUpPanel,
  dayLayerParts,
  destinationCard,
} from './pageHistory';
import {formatPagePath, notePagePath, pathOfHash} from './pagePath';
import {type HistoryPort, type OpenOutcome, WorkspaceRouter} from './router';
import {SyncWatcher, documentSignals, type WindowSignals} from './syncWatcher';
import {Palette} from '../palette/palette.svelte';
import {
  SearchHistory,
  noteDocumentIdentity,
  sourceDocumentIdentity,
} from '../palette/searchHistory.svelte';
import {RepositoriesDialog, RepositoryIndex} from '../repositories/repositories.svelte';
import {buildOperations} from '../palette/operations';
import {workspaceOperations} from '../palette/workspaceOperations';
import {DesktopUpdates, shellUpdater} from '../settings/desktopUpdates.svelte';
import {GardenController} from '../settings/garden.svelte';
import type {SettingsNative} from '../settings/sections';
import {WebSettings} from '../settings/webSettings.svelte';
import {BrowserController} from '../web/browser.svelte';
import {type DraftStorage, WebTextEditor} from '../web/webText.svelte';

// restoring: the first page is being opened and painted; ready: shown and interactive;
// prepared: the lists of Current work are loaded on every refresh; disposed: the view is gone
// and late answers are dropped.
export type WorkspacePhase = 'restoring' | 'ready' | 'prepared' | 'disposed';

export {WORKSPACE_TEXTS} from './texts';

export interface WorkspaceHost {
  history: HistoryPort;
  // The fragment of the window's location.
  locationHash(): string;
  // Resolves once the first page has been rendered and painted.
  painted(): Promise<void>;
  // Resolves right after the next frame was painted (see EditingSession's quietMoment).
  afterPaint?(): Promise<void>;
  // The first page is restored and painted.
  ready(): void;
  // Where web text drafts survive a crash (the window's local storage); memory when absent.
  draftStorage?: DraftStorage;
  // The window's visibility and network signals; the document's when absent.
  signals?: WindowSignals;
  // Inside the desktop shell, which has the signed updater.
  desktopShell?: boolean;
  // Moves the window to another UI bundle (the Alpha UI section).
  replaceLocation?(url: string): void;
  copy?(text: string): Promise<void>;
}

// Drafts kept only for this page load: the stand-in when the window has no local storage.
function memoryStorage(): DraftStorage {
  const items = new Map<string, string>();
  return {
    getItem: (k) => items.get(k) ?? null,
    setItem: (k, v) => void items.set(k, v),
    removeItem: (k) => void items.delete(k),
  };
}

const MAX_BACK_TRAIL_CARDS = 5;

export class Workspace {
  phase = $state<WorkspacePhase>('restoring');
  // The status line; null when there is nothing to report.
  status = $state<string | null>(null);
  shortcutNotice = $state('');
  syncAttention = $state<SyncActivity['attention']>('none');
  visits = $state<PageVisit[]>([]);
  closing = $state<ClosingState>({
    phase: 'idle',
    request: null,
    failedOperation: null,
    message: '',
  });
  trailExpanded = $state(false);
  trailFocus = $state(0);
  canGoBack = $state(false);
  routerPath = $state('/');

  readonly ready = $derived(this.phase === 'ready' || this.phase === 'prepared');
  // What the open page shows, as a search result's identity (null for other pages).
  readonly documentIdentity = $derived(
    this.page.kind === 'source'
      ? sourceDocumentIdentity(this.page.repositoryId, this.page.path)
      : this.doc
        ? noteDocumentIdentity(this.doc.id)
        : null,
  );
  // The query that found the open note or source, when it was opened from a search.
  readonly foundThrough = $derived(this.originatingQuery());
  readonly groups = $derived(buildGroups(this.notes, this.searchDocs, this.repoDocs));
  readonly fileName = $derived(this.doc ? `${this.doc.id}.md` : '');
  readonly showStatus = $derived(!this.doc && !!this.status);
  readonly projects = $derived(this.notes.filter((n) => n.project));
  readonly day = $derived(this.page.kind === 'daily' ? dayLayerParts(this.page.date) : null);
  readonly destinations = $derived(
    this.visits
      .filter((v) => v.path !== this.routerPath)
      .slice(0, MAX_BACK_TRAIL_CARDS)
      .map((v) =>
        destinationCard(v.path, {
          note: (id) => this.notes.find((n) => n.id === id),
          daily: (date) => this.notes.find((n) => n.kind === 'daily' && n.date === date),
          source: (r, p) => this.repoDocs.find((d) => d.repositoryId === r && d.path === p),
        }),
      ),
  );

  // The web openings: saved pages, addresses, the search engine, the browser's signals.
  readonly web = new WebPages({
    client: () => this.client,
    browser: () => this.browser,
    openPath: (path) => this.openPath(path),
    setStatus: (text) => this.setStatus(text),
  });
  // Which parts of the frame are open (the rail, the context column, the project contents).
  readonly layout = new WorkspaceLayout();
  // The calendar's day and the daily notes' openings.
  readonly days = new DailyNotes({
    page: () => this.page,
    doc: () => this.doc,
    openPage: (path) => this.openPage(path),
    setStatus: (text) => this.setStatus(text),
    refresh: () => this.refresh(),
    saveError: () => this.session.error,
    focusText: (id) => this.pages.requestFocus(id, 'text'),
  });
  // The lists of Current work, reloaded by every refresh once the workspace is prepared.
  readonly lists: CurrentWorkLists = new CurrentWorkLists({
    client: () => this.client,
    disposed: () => this.disposed,
    searchHistory: () => this.searchHistory,
    repositories: () => this.repositories,
  });
  // The page changes: one at a time, saving before and around the switch.
  readonly pages: PageChanges = new PageChanges({
    client: () => this.client,
    session: () => this.session,
    webText: () => this.webText,
    browser: () => this.browser,
    layout: () => this.layout,
    disposed: () => this.disposed,
    trashing: () => this.navigation.trashing,
    takeSnapshot: () => this.web.takeSnapshot(),
    saveWebText: () => this.saving.saveWebText(),
    opened: (doc) => this.days.opened(doc),
    closeDictation: () => void this.dictation.close(),
    setStatus: (text) => (this.status = text),
    recordPath: (path, replace) =>
      void this.router.recordPath(path, replace).then(() => this.syncRouter()),
    remember: (path) => void this.history.remember(path),
  });
  // What is saved before a close, a hide or a Garden change, and what a save changes at once.
  readonly saving: WorkspaceSaving = new WorkspaceSaving({
    session: () => this.session,
    webText: () => this.webText,
    browser: () => this.browser,
    memory: () => this.memory,
    pageChangeSettled: () => this.pages.settled(),
    closing: () => this.flow.running,
    disposed: () => this.disposed,
    setStatus: (text) => this.setStatus(text),
    page: () => this.page,
    notes: () => this.notes,
    listSaved: (entry) => this.lists.saved(entry),
    history: () => (this.client ? this.history : null),
  });
  // Links, review tasks, the quick note, extracting and trashing the open note.
  readonly navigation: NoteNavigation = new NoteNavigation({
    client: () => this.client,
    session: () => this.session,
    memory: () => this.memory,
    openPage: (path, load) => this.openPage(path, load),
    newNote: () => this.newNote(),
    openPath: (path) => this.openPath(path),
    refresh: () => this.refresh(),
    setStatus: (text) => this.setStatus(text),
    busy: () => this.busy,
  });
  readonly trail: RollUpPanel;
  readonly history: PageHistory;
  readonly router: WorkspaceRouter;
  readonly flow: ClosingFlow;
  readonly session: EditingSession;
  // The open note's editor as the context panel reads it, and the panel's quote action.
  readonly noteView = new NoteViewLink();
  readonly quotes: NoteQuotes | null;
  // The open source file's editor as its context column reads it, and its quote action.
  readonly sourceView = new NoteViewLink();
  readonly sourceQuotes: NoteQuotes | null;
  readonly memory: NoteMemory | null;
  readonly browser: BrowserController | null;
  readonly webText: WebTextEditor | null;
  readonly palette: Palette;
  readonly searchHistory: SearchHistory;
  readonly repositories: RepositoryIndex;
  // The Repositories dialog; null without the native side.
  readonly repositoriesDialog: RepositoriesDialog | null;
  readonly webSettings: WebSettings | null;
  readonly garden: GardenController | null;
  readonly desktopUpdates: DesktopUpdates | null;
  readonly settingsNative: SettingsNative | null;
  // Counts Garden changes: whatever was started for an older Garden is stale.
  gardenScope = 0;
  private syncWatcher: SyncWatcher | null = null;

  private readonly access: NativeAccess | null;
  // Dictation: loaded and shown only on Android.
  readonly dictation: MobileDictation;
  private readonly scope: ListenerScope | null;

  constructor(
    access: NativeAccess | null,
    private readonly host: WorkspaceHost,
  ) {
    this.access = access;
    this.dictation = new MobileDictation(
      typeof navigator === 'undefined' ? '' : navigator.userAgent,
      access?.client ?? null,
    );
    this.scope = access ? new ListenerScope(access.events) : null;
    this.trail = new RollUpPanel(() => {
      this.trailExpanded = this.trail.expanded;
      this.trailFocus = this.trail.focusRequests;
    });
    const client = access?.client;
    this.session = new EditingSession(client ?? null, {
      saved: (note) => this.saving.noteSaved(note),
      reconciled: (note) => this.pages.reconciled(note),
      pageStatus: () => this.status,
      quietMoment: host.afterPaint,
    });
    this.memory = client ? new NoteMemory(client, (t) => this.setStatus(t)) : null;
    this.quotes = client ? new NoteQuotes(client) : null;
    this.sourceQuotes = client ? new NoteQuotes(client) : null;
    const refreshPalette = () => this.palette.refresh();
    this.browser = client ? new BrowserController(client, refreshPalette) : null;
    this.webText = client
      ? new WebTextEditor(client, host.draftStorage ?? memoryStorage(), refreshPalette)
      : null;
    this.webSettings = client ? new WebSettings(client) : null;
    this.garden = client
      ? new GardenController(client, {
          guard: () => this.saving.gardenGuard(),
          reset: () => this.gardenReset(),
        })
      : null;
    this.desktopUpdates =
      access && host.desktopShell
        ? new DesktopUpdates(shellUpdater(access.client, access.events), {
            saveEverything: async () =>
              (await this.saving.saveEverything(() => this.lifecycleCapture())).ok,
          })
        : null;
    this.settingsNative = client
      ? {
          client,
          replaceLocation: (url) => host.replaceLocation?.(url),
          copy: (text) => host.copy?.(text) ?? Promise.reject(new Error('Clipboard unavailable')),
        }
      : null;
    this.searchHistory = new SearchHistory({
      client: () => this.client,
      // A recording runs beside the page change that opens its result, which clears the
      // status line: its failure is shown once that change is done.
      status: (t) => void this.statusAfterPageChange(t),
      disposed: () => this.disposed,
    });
    this.repositories = new RepositoryIndex(() => this.client, {reload: () => this.refresh()});
    this.repositoriesDialog = client
      ? new RepositoriesDialog(client, this.repositories, {refresh: () => this.refresh()})
      : null;
    this.palette = new Palette({
      search: (query, scope, limit) =>
        client ? client.search(query, {scope, limit}) : Promise.resolve({hits: [], warnings: []}),
      notes: () => this.notes,
      openNote: (id) => void this.openNote(id),
      openHit: (hit, query) => void this.openSearchDocument(hit, query),
      recordSearch: (query) => void this.searchHistory.recordQuery(query),
      recentQueries: () => this.searchHistory.keywords,
      openAddress: (url) => void this.openAddress(url),
      searchWeb: (query) => void this.searchWeb(query),
      // The closed palette is gone from the page and the browser pane has asked for its view
      // back once the update is applied; a paint adds nothing, since the native commands keep
      // their order.
      rendered: () => tick(),
      operations: (link) => buildOperations(workspaceOperations(this), link),
    });
    this.history = new PageHistory(
      {
        listPageHistory: () => client!.listPageHistory(),
        recordPageVisit: (p) => client!.recordPageVisit(p),
        reopenPageVisit: (p, d) => client!.reopenPageVisit(p, d),
      },
      {
        currentPath: () => this.router.currentPath,
        openPath: async (p) => (await this.openPath(p)) === 'opened',
        status: (t) => this.setStatus(t),
        changed: (v) => (this.visits = v),
      },
    );
    this.router = new WorkspaceRouter(host.history, {
      open: (p) => this.openPage(p),
      saveForBack: async () => (await this.saving.saveWebText()) && this.session.guard(),
      showHome: () => this.openPath('/'),
      status: (t) => this.setStatus(t),
    });
    this.flow = new ClosingFlow({
      saveEverything: (capture) => this.saving.saveEverything(capture),
      captureBrowser: () => this.lifecycleCapture(),
      finishPendingSync: () => client!.finishPendingSync(),
      emit: (event, payload) => access!.events.emit(event, payload),
      status: (t) => this.setStatus(t),
      changed: (s) => (this.closing = s),
    });
  }

  // The open note is the editing session's document.
  get doc() {
    return this.session.document;
  }

  private get client() {
    return this.access?.client ?? null;
  }

  // The command client for the pages that call the native side themselves (Trash, Review);
  // null without the native side.
  get pageClient() {
    return this.client;
  }

  private get disposed() {
    return this.phase === 'disposed';
  }

  setStatus(text: string) {
    this.status = text;
  }

  private async statusAfterPageChange(text: string) {
    await this.pages.settled();
    if (!this.disposed) this.setStatus(text);
  }

  // ---- start ----

  // Listens to the native events, restores the first page, waits until it is painted, reports
  // ready, then prepares the lists. Resolves once the workspace is ready (or disposed); a failure
  // goes to the status line.
  start(): Promise<void> {
    return this.boot().catch((e) => this.setStatus(errorText(e)));
  }

  private async boot(): Promise<void> {
    const client = this.client;
    if (this.scope && client) {
      void this.scope.listen(EVENTS.guardTransition, (p) => void this.flow.onGuardTransition(p));
      void this.scope.listen<string>(EVENTS.globalShortcutUnavailable, (reason) =>
        this.noteShortcutUnavailable(reason),
      );
      void this.scope.listen(EVENTS.workspaceBack, () => this.closeTopMost());
      void this.scope.listen(EVENTS.webPalette, () => this.showPalette());
      void this.scope.listen<unknown>(EVENTS.webNavigate, (url) => void this.navigateSignal(url));
      void this.scope.listen<unknown>(EVENTS.webVisited, (p) => this.visitedSignal(p));
      this.scope
        .listen<unknown>(EVENTS.indexProgress, (p) => this.indexProgress(p))
        .catch(async (e) => {
          // Shown once the first page has opened (opening a page clears the status line).
          while (!this.ready && !this.disposed) await new Promise((r) => setTimeout(r, 20));
          if (!this.disposed) this.setStatus(errorText(e));
        });
      client.globalShortcutUnavailable().then(
        (reason) => reason && this.noteShortcutUnavailable(reason),
        () => {},
      );
    }
    // 1. restore
    const fallback = formatPagePath({kind: 'daily', date: localDate()});
    let first: string | null = pathOfHash(this.host.locationHash());
    if (first === null && client) {
      try {
        first = await this.history.restore();
      } catch (e) {
        this.setStatus(PAGE_HISTORY_ERROR + errorText(e));
      }
    }
    if (this.disposed) return;
    await this.router.initialize(first, client ? fallback : '/');
    this.syncRouter();
    // 2. present
    await this.host.painted();
    if (this.disposed) return;
    // 3. ready
    if (this.doc && !this.notes.some((n) => n.id === this.doc!.id)) this.lists.changedHere();
    this.phase = 'ready';
    this.host.ready();
    // 4. prepare, after the browser has had its turn
    setTimeout(() => {
      if (this.disposed) return;
      this.phase = 'prepared';
      this.startSyncWatcher();
      void this.garden?.initialize();
      void this.desktopUpdates?.autoCheck();
      void this.refresh();
    }, 0);
  }

  private startSyncWatcher() {
    const access = this.access;
    const signals =
      this.host.signals ?? (typeof document === 'undefined' ? null : documentSignals());
    if (!access || !signals) return;
    this.syncWatcher = new SyncWatcher(access.client, access.events, signals, {
      show: (a) => (this.syncAttention = a?.attention ?? 'none'),
      reread: async () => {
        await this.session.refreshExternal();
        await this.refresh();
      },
      status: (t) => this.setStatus(t),
    });
    void this.syncWatcher.start();
  }

  dispose() {
    this.phase = 'disposed';
    void this.dictation.close();
    this.browser?.dispose();
    this.webText?.dispose();
    this.palette.dispose();
    this.session.dispose();
    this.scope?.dispose();
    this.syncWatcher?.dispose();
    this.desktopUpdates?.dispose();
    this.history.dispose();
    this.trail.dispose();
  }

  private noteShortcutUnavailable(reason: string) {
    this.shortcutNotice = WORKSPACE_TEXTS.shortcutUnavailable + reason;
  }

  // ---- page changes ----

  // The open page, and the repository file of a source page.
  get page() {
    return this.pages.page;
  }
  get source() {
    return this.pages.source;
  }
  // Count web and source page openings: each one shows its page afresh.
  get webOpenings() {
    return this.pages.webOpenings;
  }
  get sourceOpenings() {
    return this.pages.sourceOpenings;
  }

  // Opens the page of a path; throws its parse or load error. `load` replaces the note's usual
  // load (a review task opens its note through the review).
  openPage(path: string, load?: () => Promise<EditingNote>): Promise<OpenOutcome> {
    return this.pages.open(path, load);
  }

  // ⌘N: a new unsaved note, after the open one is saved.
  newNote(): Promise<OpenOutcome> {
    return this.pages.newNote();
  }

  // Where the page of note `id` should put the caret when it shows (a new note's title, today's
  // text), and its answer once it did.
  wantedFocus(id: string): NoteFocus | null {
    return this.pages.wantedFocus(id);
  }
  claimFocus(id: string) {
    this.pages.claimFocus(id);
  }

  // ---- Garden change ----

  // After the Garden changed: nothing of the old Garden stays on screen.
  private async gardenReset(): Promise<void> {
    this.gardenScope++;
    this.web.takeSnapshot();
    this.webText?.clear();
    await this.refresh();
  }

  // ---- saving ----

  // The window was hidden: everything is saved unless a close already runs.
  pageHidden(): Promise<void> {
    return this.saving.pageHidden();
  }

  // The page was hidden, the window went to the background or is closing: the browser keeps
  // its page, waiting at most a few seconds.
  lifecycleCapture(): Promise<void> {
    return this.saving.lifecycleCapture();
  }

  // The window gained focus: the open note is checked for changes made outside.
  focused(): Promise<void> {
    return this.session.checkExternal();
  }

  private syncRouter() {
    this.routerPath = this.router.currentPath;
    this.canGoBack = this.router.canGoBack;
  }

  // Opens a page by path from the frame (rail, Back trail, Current work, shortcuts); a failure
  // goes to the status line.
  async openPath(path: string): Promise<OpenOutcome> {
    try {
      const outcome = await this.openPage(path);
      if (outcome === 'opened') void this.refresh();
      return outcome;
    } catch (e) {
      this.setStatus(errorText(e));
      return 'refused';
    }
  }

  // A web link of the note editor opens in the system browser.
  openExternalLink(url: string) {
    const client = this.client;
    if (client)
      void client.openUrl(url).catch((e) => this.setStatus(`Could not open link: ${errorText(e)}`));
  }

  // Where the editor reads the page title of a pasted URL; null without the native side.
  get linkTitleSource(): LinkTitleSource | null {
    return this.client;
  }

  openNote(id: string): Promise<OpenOutcome> {
    return this.openPath(formatPagePath({kind: 'note', id}));
  }

  // ---- note navigation ----

  // A link followed in the note: the note left behind and its cursor are the way back.
  get linkReturn() {
    return this.navigation.linkReturn;
  }
  set linkReturn(back: {path: string; cursor: number | null} | null) {
    this.navigation.linkReturn = back;
  }

  openLinkedNote(id: string): Promise<OpenOutcome> {
    return this.navigation.openLinkedNote(id);
  }

  // A task of the review: its note opens with the cursor at the end of the task's line.
  openReviewTask(note: {id: string}, task: ReviewTask): Promise<OpenOutcome> {
    return this.navigation.openReviewTask(note, task);
  }

  // The note a quick note returns to, with its cursor; null when no quick note is open.
  get quickReturn() {
    return this.navigation.quickReturn;
  }
  set quickReturn(back: {path: string; id: string; cursor: number | null} | null) {
    this.navigation.quickReturn = back;
  }

  // A new note, remembering the open one to come back to.
  quickNote(): Promise<OpenOutcome> {
    return this.navigation.quickNote();
  }

  // Back to the note the quick note was opened from, at its cursor; `withLink` also links the
  // quick note there (not a blank one).
  returnFromQuickNote(withLink: boolean): Promise<OpenOutcome> {
    return this.navigation.returnFromQuickNote(withLink);
  }

  // A part of the open note becomes a note of its own, linked in its place (see NoteNavigation).
  extractSection(request: ExtractRequest, replace: (insert: string) => void): Promise<boolean> {
    return this.navigation.extractSection(request, replace);
  }

  // The daily note of a date picked in the calendar.
  openDay(date: string): Promise<OpenOutcome> {
    return this.chooseDay(date);
  }

  // A trash runs.
  get trashing() {
    return this.navigation.trashing;
  }
  // Inert and marked busy while the open note is being trashed or the closing flow runs.
  get busy(): boolean {
    return this.closing.phase !== 'idle' || this.navigation.trashing;
  }
  set trashing(running: boolean) {
    this.navigation.trashing = running;
  }

  // Moves the open note to the Trash (a blank draft is just dropped) and opens the dashboard.
  trashCurrentNote(): Promise<void> {
    return this.navigation.trashCurrentNote();
  }

  // ---- web ----

  // A saved or cached web page, at a saved version when one is named.
  openWebPage(id: string, snapshotId?: string | null): Promise<OpenOutcome> {
    return this.web.openWebPage(id, snapshotId);
  }

  // Opens a typed or signalled address in the browser, after the one address check.
  openAddress(text: string): Promise<OpenOutcome> {
    return this.web.openAddress(text);
  }

  // Opens the chosen engine's search page (Google when the choice cannot be read).
  searchWeb(query: string): Promise<OpenOutcome> {
    return this.web.searchWeb(query);
  }

  // "Read Markdown" in the browser.
  readBrowserPage(): Promise<OpenOutcome> {
    return this.web.readBrowserPage();
  }

  openWebSnapshot(id: string, snapshotId?: string): Promise<WebSnapshot> {
    return this.web.openWebSnapshot(id, snapshotId);
  }

  startDragging() {
    this.web.startDragging();
  }

  // "web:navigate" and "web:visited" from the browser view.
  navigateSignal(payload: unknown): Promise<OpenOutcome> {
    return this.web.navigateSignal(payload);
  }
  visitedSignal(payload: unknown) {
    this.web.visitedSignal(payload);
  }

  // A search result: a web page at its snapshot, a note or a repository file at its line;
  // anything else opens nothing.
  openHit(hit: SearchHit): Promise<OpenOutcome> {
    if (hit.sourceType === 'web' && hit.webPageId)
      return this.openWebPage(hit.webPageId, hit.snapshotId);
    if (hit.sourceType === 'note' && hit.noteId) return this.openNote(hit.noteId);
    if (hit.repositoryId && hit.path)
      return this.openPath(
        formatPagePath({
          kind: 'source',
          repositoryId: hit.repositoryId,
          path: hit.path,
          ...(hit.sourceLine ? {line: hit.sourceLine} : {}),
        }),
      );
    return Promise.resolve('refused');
  }

  // A search result opened as a search document: once it opened, it is recorded with the query
  // that found it (from Current work, a failure is named as the search history's).
  async openSearchDocument(
    hit: SearchHit,
    query: string,
    fromCurrentWork = false,
  ): Promise<OpenOutcome> {
    const outcome = await this.openHit(hit);
    if (outcome === 'opened') void this.searchHistory.recordDocument(hit, query, fromCurrentWork);
    return outcome;
  }

  private originatingQuery(): string | null {
    return this.searchHistory.originatingQuery(this.documentIdentity);
  }

  // Runs a query in the palette again ("Found through search", a recent keyword).
  repeatSearch(query: string) {
    if (!this.dictation.open) this.palette.repeat(query);
  }

  // "index:progress": the repository's progress is replaced at once; a job that finished
  // (ready or failed) changes what search finds, so the lists and an open palette look again.
  private indexProgress(payload: unknown) {
    if (this.disposed || typeof payload !== 'object' || payload === null) return;
    const p = payload as RepositoryIndexProgress;
    if (typeof p.repositoryId !== 'string' || typeof p.state !== 'string') return;
    this.repositories.progressEvent(p);
    if (p.state === 'ready' || p.state === 'failed') void this.refresh();
  }

  // An item of Current work; a search result opens as a search document again.
  openItem(item: WorkItem): Promise<OpenOutcome> {
    const o = item.open;
    if (o.kind === 'search') return this.openSearchDocument(o.document.hit, o.document.query, true);
    if (o.kind === 'note') return this.openNote(o.id);
    if (o.kind === 'daily') return this.openPath(formatPagePath({kind: 'daily', date: o.date}));
    return this.openPath(
      formatPagePath({kind: 'source', repositoryId: o.repositoryId, path: o.path}),
    );
  }

  // The browser's location changed (a history step or a typed fragment).
  acceptLocation(): Promise<void> {
    if (!this.ready) return Promise.resolve();
    return this.router.acceptLocation().then(() => this.syncRouter());
  }

  closeTopMost(): Promise<void> {
    if (this.flow.running) return Promise.resolve();
    if (this.layout.projectContentsOpen) {
      this.layout.projectContentsOpen = false;
      return Promise.resolve();
    }
    if (this.dictation.open) return this.dictation.close();
    if (this.palette.open) {
      this.palette.close();
      return Promise.resolve();
    }
    if (this.repositoriesDialog?.open) {
      this.repositoriesDialog.close();
      return Promise.resolve();
    }
    return this.goBack();
  }

  // Back to the previous page, or home.
  goBack(): Promise<void> {
    return this.router.backOrHome().then(() => this.syncRouter());
  }

  // ---- daily notes ----

  // The calendar's day (the open daily note's once one opens) and whether a day change runs.
  get dailyDate(): string {
    return this.days.date;
  }
  get changingDay(): boolean {
    return this.days.changing;
  }

  // Opens the daily note of `date`; the calendar goes back to its previous day when that fails.
  chooseDay(date: string): Promise<OpenOutcome> {
    return this.days.choose(date);
  }

  // One day back or forward from the open daily note; one step at a time.
  stepDay(days: number): Promise<OpenOutcome> {
    return this.days.step(days);
  }

  openToday(): Promise<OpenOutcome> {
    return this.days.today();
  }

  // Current work, or back to the open note from Current work.
  toggleCurrentWork(): Promise<OpenOutcome> {
    return this.openPath(this.page.kind === 'home' ? notePagePath(this.doc) : '/');
  }

  syncNow(): Promise<void> {
    return (this.client?.syncNow() ?? Promise.resolve()).then(
      () => {},
      (e) => this.setStatus(WORKSPACE_TEXTS.syncFailed + errorText(e)),
    );
  }

  // ---- refresh ----

  // Re-reads the web index at once and, once the workspace is prepared, the lists of Current
  // work, the repositories with their index status and the recent searches. Answers of commands
  // nothing shows are not asked for.
  async refresh(): Promise<void> {
    const client = this.client;
    if (!client || this.disposed) return;
    client.listWebPages().then(
      (a) => {
        if (a.warnings.length && !this.disposed) this.setStatus(a.warnings.join('\n'));
      },
      (e) => !this.disposed && this.setStatus(WORKSPACE_TEXTS.webIndexFailed + errorText(e)),
    );
    this.palette.refresh();
    if (this.phase !== 'prepared') return;
    await Promise.all([this.lists.reload(), this.reloadSearchDocuments()]);
  }

  private reloadSearchDocuments() {
    return this.searchHistory.reloadDocuments();
  }

  // The notes with their read failures and why the list could not be read, and the recent
  // repository documents with their warnings.
  get notes() {
    return this.lists.notes;
  }
  get failures() {
    return this.lists.failures;
  }
  get listError() {
    return this.lists.error;
  }
  get repoDocs() {
    return this.lists.repoDocs;
  }
  get repoWarnings() {
    return this.lists.repoWarnings;
  }

  // The search documents and why they could not be loaded (Current work, context columns).
  get searchDocs() {
    return this.searchHistory.documents;
  }
  get searchDocsError() {
    return this.searchHistory.documentsError;
  }

  // ---- layout ----

  get commandCenter(): boolean {
    return this.layout.commandCenter;
  }
  get contextOpen(): boolean {
    return this.layout.contextOpen;
  }
  get projectContentsOpen(): boolean {
    return this.layout.projectContentsOpen;
  }
  set projectContentsOpen(open: boolean) {
    this.layout.projectContentsOpen = open;
  }

  toggleSidebars() {
    this.layout.toggleSidebars();
  }

  // The mobile shell's navigation button. Refused while the dictation panel, the palette, the
  // Repositories dialog or a page operation is open, which keep the screen to themselves.
  toggleMobileNavigation() {
    this.layout.toggleMobileNavigation(
      this.dictation.open || this.palette.open || !!this.repositoriesDialog?.open || this.busy,
    );
  }

  // The palette stays shut while the dictation panel is open.
  showPalette() {
    if (!this.dictation.open) this.palette.show();
  }

  showProjectContents() {
    this.layout.showProjectContents(!!this.doc?.project);
  }

  toggleContext() {
    this.layout.toggleContext(!!this.doc || this.page.kind === 'source');
  }
}
