// The command client: builds each command's argument object and invokes it over the bridge.
// Application commands take their input under "request"; commands without input are invoked
// with no argument object. Every answer is typed as the native side writes it (types.ts); every
// failure reaches the caller as a CommandError carrying the native error text.

import {type TavloBridge, errorText, nativeBridge} from './bridge';
import {COMMANDS, type CommandName, EVENTS, SERVICE_OPERATIONS} from './commands';
import {RequestJson} from './requestJson';
import type {
  AlphaUiBootAnswer,
  AlphaUiRelease,
  AlphaUiStatus,
  BrowserState,
  CursorAnswer,
  DictationModelCatalogue,
  DictationState,
  EditingNote,
  FrontmatterVisibilityAnswer,
  GardenDestinationChoice,
  GardenLocationInfo,
  LinkTitlePage,
  NoteDocument,
  NoteList,
  NoteReview,
  NoteVersionSummary,
  NoteVersionsListing,
  PageCapture,
  PageHistoryAnswer,
  PairingMaterial,
  PortableIndexRefresh,
  QuoteEntry,
  ReadingModeAnswer,
  RecentRepositoryDocuments,
  RecentSearch,
  RegisteredRepository,
  RepositoryCandidate,
  RepositoryFile,
  RepositoryIndexProgress,
  ReviewNote,
  RevisionRef,
  SaveEditingNoteRequest,
  SearchAnswer,
  SearchDocument,
  SearchHit,
  SearchPreferences,
  SyncActivity,
  SyncExchange,
  SyncPairingInspection,
  SyncStatus,
  TrashEntry,
  TrashListing,
  UpdaterRelease,
  WebPage,
  WebPageList,
  WebPageView,
  WebSearchEngine,
  WebSnapshot,
} from './types';

export type {BrowserState, PageCapture} from './types';

export type Invoke = (cmd: string, args?: unknown) => Promise<unknown>;
// The same with the arguments' JSON text already made (the bridge's invokeJson).
export type InvokeJson = (cmd: string, json: string) => Promise<unknown>;

// How a command failed: its native body is not in this build yet, or it ran and failed.
export type CommandFailure = 'notAvailableYet' | 'failed';

// A failed command. `message` is the native error text, word for word.
export class CommandError extends Error {
  constructor(
    readonly command: string,
    readonly kind: CommandFailure,
    message: string,
  ) {
    super(message);
    this.name = 'CommandError';
  }
}

// The bridge carries a failure as its text alone. A command whose body has not landed answers
// exactly this text, so the kind is read from it here, once, where the failure enters the UI.
export function commandError(command: string, rejection: unknown): CommandError {
  const text = errorText(rejection);
  const kind = text === `Command ${command} is not available yet` ? 'notAvailableYet' : 'failed';
  return new CommandError(command, kind, text);
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

// The local calendar date as "YYYY-MM-DD".
export function localDate(at: Date = new Date()): string {
  return `${pad(at.getFullYear(), 4)}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}`;
}

export function readBrowserState(answer: unknown): BrowserState | null {
  if (typeof answer !== 'object' || answer === null || !('url' in answer)) return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.title !== 'string' || typeof a.ready !== 'boolean' || typeof a.idle !== 'number')
    throw new Error('Invalid browser state');
  return a as unknown as BrowserState;
}

export function readPageCapture(answer: unknown): PageCapture {
  if (typeof answer !== 'object' || answer === null) throw new Error('Browser is unavailable');
  const a = answer as Record<string, unknown>;
  if ('error' in a && a.error !== undefined && a.error !== null) throw new Error(String(a.error));
  const texts = ['url', 'title', 'markdown', 'html'].every((k) => typeof a[k] === 'string');
  const resources = Array.isArray(a.resources) && a.resources.every((r) => typeof r === 'string');
  if (!texts || !resources) throw new Error('Invalid page capture');
  return a as unknown as PageCapture;
}

// The browser actions other than "state" and "capture" (which have their own readers); each
// answers {} , or null when no browser is open.
export type BrowserAction =
  | {action: 'open'; url: string; x?: number; y?: number; width?: number; height?: number}
  | {action: 'bounds'; x?: number; y?: number; width?: number; height?: number}
  | {action: 'show' | 'hide' | 'back' | 'forward' | 'reload' | 'close'};

type EmptyAnswer = Record<string, never>;

export class CommandClient {
  // The requests that carry a note's text more than once, and again in the next request, are
  // written here with each long text escaped once (requestJson.ts) when the bridge takes JSON.
  private readonly requestJson = new RequestJson();

  constructor(
    private readonly invokeRaw: Invoke,
    private readonly invokeJson: InvokeJson | null = null,
  ) {}

  // `args` as the bridge would send them, written with the kept long texts.
  private invokeLong(name: string, args: Record<string, unknown>): Promise<unknown> {
    if (!this.invokeJson) return this.invokeRaw(name, args);
    let json: string;
    try {
      json = this.requestJson.stringify(args);
    } catch (e) {
      // As the bridge answers a request it cannot write.
      return Promise.reject(String(e));
    }
    return this.invokeJson(name, json);
  }

  // The one place an answer is taken as its declared type: the native side writes it so.
  // Plain promise steps, not `async`: continuous dictation polls through here for every phrase,
  // and `read`, when given, checks the answer in the same step (its failure stays its own).
  private invoke<T, R = T>(
    name: string,
    args?: Record<string, unknown>,
    read?: (answer: T) => R,
    longTexts = false,
  ): Promise<R> {
    let answer: Promise<unknown>;
    try {
      answer = Promise.resolve(
        args === undefined
          ? this.invokeRaw(name)
          : longTexts
            ? this.invokeLong(name, args)
            : this.invokeRaw(name, args),
      );
    } catch (e) {
      return Promise.reject(commandError(name, e));
    }
    return answer.then(read as ((answer: unknown) => R) | undefined, (e: unknown) => {
      throw commandError(name, e);
    }) as Promise<R>;
  }
  private call<T>(name: CommandName, request?: unknown): Promise<T> {
    return this.invoke<T>(name, request === undefined ? undefined : {request});
  }
  private callDirect<T>(name: CommandName, args: Record<string, unknown>): Promise<T> {
    return this.invoke<T>(name, args);
  }

  // boot and Alpha UI
  resolveAlphaUiBoot(currentOrigin: string) {
    return this.call<AlphaUiBootAnswer>(COMMANDS.resolveAlphaUiBoot, {currentOrigin});
  }
  confirmAlphaUiHealthy(generation: number) {
    return this.call<null>(COMMANDS.confirmAlphaUiHealthy, {generation});
  }
  usePackagedUi() {
    return this.call<{redirectUrl: string}>(COMMANDS.usePackagedUi);
  }
  getAlphaUiStatus() {
    return this.call<AlphaUiStatus>(COMMANDS.getAlphaUiStatus);
  }
  checkAlphaUi() {
    return this.call<{release: AlphaUiRelease | null}>(COMMANDS.checkAlphaUi);
  }
  installAlphaUi(generation: number) {
    return this.call<{activationUrl: string}>(COMMANDS.installAlphaUi, {generation});
  }
  // Refused on the desktop; the mobile build installs the update.
  installAlphaUpdate(apkUrl: string, sha256: string) {
    return this.call<null>(COMMANDS.installAlphaUpdate, {apkUrl, sha256});
  }

  // notes, editor state and review
  openEditingNote(id: string, daily = false) {
    return this.call<EditingNote>(COMMANDS.openEditingNote, {id, daily});
  }
  saveEditingNote(request: SaveEditingNoteRequest) {
    return this.invoke<EditingNote>(COMMANDS.saveEditingNote, {request}, undefined, true);
  }
  saveNote(document: NoteDocument) {
    return this.call<NoteDocument>(COMMANDS.saveNote, {document});
  }
  loadNote(date: string) {
    return this.call<NoteDocument>(COMMANDS.loadNote, {date});
  }
  loadNoteById(id: string) {
    return this.call<NoteDocument>(COMMANDS.loadNoteById, {id});
  }
  listNotes() {
    return this.call<NoteList>(COMMANDS.listNotes);
  }
  revealNote(id: string) {
    return this.call<null>(COMMANDS.revealNote, {id});
  }
  trashNote(id: string) {
    return this.call<TrashEntry>(COMMANDS.trashNote, {id});
  }
  listTrash() {
    return this.call<TrashListing>(COMMANDS.listTrash);
  }
  restoreNote(id: string) {
    return this.call<NoteDocument>(COMMANDS.restoreNote, {id});
  }
  emptyTrash(ids: string[]) {
    return this.call<{deleted: number}>(COMMANDS.emptyTrash, {ids, confirmed: true});
  }
  // The saved versions with their texts, newest first (the walk back through checkpoints).
  // The damaged version files the answer also names are left to the native side's own notices.
  async listNoteVersions(id: string) {
    return (await this.call<NoteVersionsListing>(COMMANDS.listNoteVersions, {id})).versions;
  }
  // The same without texts (the History dialog reads each with readNoteVersion).
  listNoteVersionSummaries(id: string) {
    return this.call<RevisionRef[]>(COMMANDS.listNoteVersionSummaries, {id});
  }
  readNoteVersion(id: string, revision: string) {
    return this.call<NoteVersionSummary>(COMMANDS.readNoteVersion, {id, revision});
  }
  listNoteReview() {
    return this.call<NoteReview>(COMMANDS.listNoteReview);
  }
  openReviewNote(id: string) {
    return this.call<ReviewNote>(COMMANDS.openReviewNote, {id});
  }
  saveQuote(quote: QuoteEntry) {
    return this.call<QuoteEntry>(COMMANDS.saveQuote, {quote});
  }
  loadCursor(documentId: string) {
    return this.call<CursorAnswer>(COMMANDS.loadCursor, {documentId});
  }
  saveCursor(documentId: string, position: number) {
    return this.call<null>(COMMANDS.saveCursor, {documentId, position});
  }
  loadFrontmatterVisibility(documentId: string) {
    return this.call<FrontmatterVisibilityAnswer>(COMMANDS.loadFrontmatterVisibility, {
      documentId,
    });
  }
  saveFrontmatterVisibility(documentId: string, hidden: boolean) {
    return this.call<null>(COMMANDS.saveFrontmatterVisibility, {documentId, hidden});
  }
  loadReadingMode(documentId: string) {
    return this.call<ReadingModeAnswer>(COMMANDS.loadReadingMode, {documentId});
  }
  saveReadingMode(documentId: string, reading: boolean) {
    return this.call<null>(COMMANDS.saveReadingMode, {documentId, reading});
  }
  readLinkTitlePage(url: string) {
    return this.call<LinkTitlePage>(COMMANDS.readLinkTitlePage, {url});
  }

  // page history, search, repositories and indexing
  listPageHistory() {
    return this.call<PageHistoryAnswer>(COMMANDS.listPageHistory);
  }
  recordPageVisit(path: string) {
    return this.call<PageHistoryAnswer>(COMMANDS.recordPageVisit, {path});
  }
  reopenPageVisit(path: string, displacedPath: string) {
    return this.call<PageHistoryAnswer>(COMMANDS.reopenPageVisit, {path, displacedPath});
  }
  search(query: string, options: {limit?: number; today?: string; scope?: 'web'} = {}) {
    const request: Record<string, unknown> = {
      query,
      limit: options.limit ?? 20,
      today: options.today ?? localDate(),
    };
    if (options.scope !== undefined) request.scope = options.scope;
    return this.call<SearchAnswer>(COMMANDS.search, request);
  }
  listRecentSearches() {
    return this.call<RecentSearch[]>(COMMANDS.listRecentSearches);
  }
  recordRecentSearch(query: string) {
    return this.call<RecentSearch[]>(COMMANDS.recordRecentSearch, {query});
  }
  listSearchDocuments() {
    return this.call<SearchDocument[]>(COMMANDS.listSearchDocuments);
  }
  recordSearchDocument(hit: SearchHit, query: string) {
    return this.call<SearchDocument[]>(COMMANDS.recordSearchDocument, {hit, query});
  }
  getSearchPreferences() {
    return this.call<SearchPreferences>(COMMANDS.getSearchPreferences);
  }
  setSemanticSearch(enabled: boolean) {
    return this.call<SearchPreferences>(COMMANDS.setSemanticSearch, {enabled});
  }
  listRepositories() {
    return this.call<RegisteredRepository[]>(COMMANDS.listRepositories);
  }
  listRecentRepositoryDocuments() {
    return this.call<RecentRepositoryDocuments>(COMMANDS.listRecentRepositoryDocuments);
  }
  inspectRepository(path: string) {
    return this.call<RepositoryCandidate>(COMMANDS.inspectRepository, {path});
  }
  registerRepository(path: string, readOnly = true) {
    return this.call<RegisteredRepository>(COMMANDS.registerRepository, {path, readOnly});
  }
  removeRepository(id: string) {
    return this.call<null>(COMMANDS.removeRepository, {id});
  }
  openRepositoryFile(repositoryId: string, path: string) {
    return this.call<RepositoryFile>(COMMANDS.openRepositoryFile, {repositoryId, path});
  }
  indexRepository(repositoryId: string) {
    return this.call<RepositoryIndexProgress>(COMMANDS.indexRepository, {repositoryId});
  }
  setRepositoryIndexSync(repositoryId: string, enabled: boolean) {
    return this.call<RegisteredRepository>(COMMANDS.setRepositoryIndexSync, {
      repositoryId,
      enabled,
    });
  }
  refreshPortableIndexes() {
    return this.call<PortableIndexRefresh>(COMMANDS.refreshPortableIndexes);
  }
  listIndexStatus() {
    return this.call<RepositoryIndexProgress[]>(COMMANDS.listIndexStatus);
  }
  searchRepository(query: string, limit = 20) {
    return this.call<SearchHit[]>(COMMANDS.searchRepository, {query, limit});
  }

  // web pages, embedded browser and Garden
  async browserState(): Promise<BrowserState | null> {
    return readBrowserState(await this.call<unknown>(COMMANDS.webBrowser, {action: 'state'}));
  }
  async browserCapture(): Promise<PageCapture> {
    return readPageCapture(await this.call<unknown>(COMMANDS.webBrowser, {action: 'capture'}));
  }
  webBrowser(request: BrowserAction) {
    return this.call<EmptyAnswer | null>(COMMANDS.webBrowser, request);
  }
  setWebBrowserChrome(browsing: boolean) {
    return this.callDirect<null>(COMMANDS.setWebBrowserChrome, {browsing});
  }
  listWebPages() {
    return this.call<WebPageList>(COMMANDS.listWebPages);
  }
  recordWebVisit(url: string, title: string) {
    return this.call<WebPage>(COMMANDS.recordWebVisit, {url, title});
  }
  openWebPage(id: string, snapshotId?: string) {
    return this.call<WebPageView>(COMMANDS.openWebPage, {id, snapshotId});
  }
  // Without a snapshot: the page's automatic cache.
  openWebSnapshot(id: string, snapshotId?: string) {
    return this.call<WebSnapshot>(COMMANDS.openWebSnapshot, {id, snapshotId});
  }
  saveWebText(id: string, content: string, expectedVersion: string, snapshotId?: string) {
    const request: Record<string, unknown> = {id, content, expectedVersion};
    if (snapshotId !== undefined) request.snapshotId = snapshotId;
    return this.call<WebPageView>(COMMANDS.saveWebText, request);
  }
  unsaveWebPage(id: string, expectedVersion: string, snapshotId?: string) {
    return this.call<WebPageView>(COMMANDS.unsaveWebPage, {id, expectedVersion, snapshotId});
  }
  captureWebPage(capture: PageCapture, save: boolean, expectedEpoch: number) {
    return this.call<WebPageView>(COMMANDS.captureWebPage, {capture, save, expectedEpoch});
  }
  webCacheEpoch() {
    return this.call<number>(COMMANDS.webCacheEpoch);
  }
  clearWebCache() {
    return this.call<null>(COMMANDS.clearWebCache);
  }
  getWebSearchEngine() {
    return this.call<WebSearchEngine>(COMMANDS.getWebSearchEngine);
  }
  setWebSearchEngine(engine: WebSearchEngine) {
    return this.call<null>(COMMANDS.setWebSearchEngine, {engine});
  }
  getGardenLocation() {
    return this.call<GardenLocationInfo>(COMMANDS.getGardenLocation);
  }
  chooseGardenDestination() {
    return this.call<GardenDestinationChoice | null>(COMMANDS.chooseGardenDestination);
  }
  activateGardenDestination(selectionId: string, useExisting: boolean) {
    return this.call<GardenLocationInfo>(COMMANDS.activateGardenDestination, {
      selectionId,
      useExisting,
    });
  }
  dismissGardenDestination(selectionId: string) {
    return this.call<null>(COMMANDS.dismissGardenDestination, {selectionId});
  }

  // sync
  getSyncStatus() {
    return this.call<SyncStatus>(COMMANDS.getSyncStatus);
  }
  // null until an attempt or a join has finished
  getSyncActivity() {
    return this.call<SyncActivity | null>(COMMANDS.getSyncActivity);
  }
  inspectSyncPairing(pairingCode: string) {
    return this.call<SyncPairingInspection>(COMMANDS.inspectSyncPairing, {pairingCode});
  }
  createSyncGarden(relayUrl: string, creationToken: string) {
    return this.call<PairingMaterial>(COMMANDS.createSyncGarden, {relayUrl, creationToken});
  }
  getPairingMaterial() {
    return this.call<PairingMaterial>(COMMANDS.getPairingMaterial);
  }
  joinSyncGarden(pairingCode: string, choice: 'merge' | 'deleteCurrent') {
    return this.call<SyncExchange>(COMMANDS.joinSyncGarden, {pairingCode, choice});
  }
  syncNow() {
    return this.call<SyncExchange>(COMMANDS.syncNow);
  }
  finishPendingSync() {
    return this.call<null>(COMMANDS.finishPendingSync);
  }
  disconnectSync() {
    return this.call<null>(COMMANDS.disconnectSync);
  }
  setSyncForeground(foreground: boolean) {
    return this.call<null>(COMMANDS.setSyncForeground, {foreground});
  }
  requestAutoSync() {
    return this.call<null>(COMMANDS.requestAutoSync);
  }

  // shell and dictation
  globalShortcutUnavailable() {
    return this.call<string | null>(COMMANDS.globalShortcutUnavailable);
  }
  dictationStatus() {
    return this.call<DictationState>(COMMANDS.dictationStatus);
  }
  prepareDictation() {
    return this.call<DictationState>(COMMANDS.prepareDictation);
  }
  startDictation() {
    return this.call<DictationState>(COMMANDS.startDictation);
  }
  stopDictation() {
    return this.call<DictationState>(COMMANDS.stopDictation);
  }
  pollDictation<R = DictationState>(afterSequence: number, read?: (answer: DictationState) => R) {
    return this.invoke<DictationState, R>(COMMANDS.pollDictation, {afterSequence}, read);
  }
  cancelDictation() {
    return this.call<DictationState>(COMMANDS.cancelDictation);
  }
  dictationModels() {
    return this.call<DictationModelCatalogue>(COMMANDS.dictationModels);
  }
  downloadDictationModel(modelId: string) {
    return this.callDirect<DictationModelCatalogue>(COMMANDS.downloadDictationModel, {modelId});
  }
  selectDictationModel(modelId: string, language: string) {
    return this.callDirect<DictationModelCatalogue>(COMMANDS.selectDictationModel, {
      modelId,
      language,
    });
  }

  // shell services
  appVersion() {
    return this.invoke<string>(SERVICE_OPERATIONS.appVersion);
  }
  updaterCheck() {
    return this.invoke<UpdaterRelease | null>(SERVICE_OPERATIONS.updaterCheck);
  }
  // `onEvent` names the event that carries the download's progress (see updaterEvents).
  updaterDownload(rid: number, onEvent: string) {
    return this.invoke<null>(SERVICE_OPERATIONS.updaterDownload, {rid, onEvent});
  }
  updaterInstall(rid: number) {
    return this.invoke<null>(SERVICE_OPERATIONS.updaterInstall, {rid});
  }
  closeResource(rid: number) {
    return this.invoke<null>(SERVICE_OPERATIONS.resourcesClose, {rid});
  }
  restartApp() {
    return this.invoke<null>(SERVICE_OPERATIONS.processRestart);
  }
  openUrl(url: string) {
    return this.invoke<null>(SERVICE_OPERATIONS.openUrl, {url});
  }
  // Moves the window with the pointer (a drag region of the UI).
  startDragging() {
    return this.invoke<null>(SERVICE_OPERATIONS.windowStartDragging);
  }
  // The shell's folder dialog for one folder: its path, or null when it was cancelled (or
  // answered anything but a single path).
  chooseFolder(title: string): Promise<string | null> {
    return this.invoke<unknown, string | null>(
      SERVICE_OPERATIONS.dialogOpen,
      {options: {directory: true, multiple: false, title}},
      (answer) => {
        const one = Array.isArray(answer) && answer.length === 1 ? answer[0] : answer;
        return typeof one === 'string' && one !== '' ? one : null;
      },
    );
  }
}

export type Unlisten = () => void;

// Event access: listen answers a promise of an unlisten function; emit sends a JSON payload.
export interface EventPort {
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  emit(event: string, payload: unknown): Promise<unknown>;
}

export function bridgeEvents(bridge: TavloBridge): EventPort {
  return {
    async listen<T>(event: string, handler: (payload: T) => void) {
      const id = await bridge.listen(event, (e) => handler(e.payload as T));
      return () => void bridge.unlisten(id).catch(() => {});
    },
    emit: (event, payload) => bridge.emit(event, payload),
  };
}

// A set of listeners owned by one component. An unlisten function that arrives after the
// component was disposed is called at once.
export class ListenerScope {
  private disposed = false;
  private unlistens: Unlisten[] = [];
  constructor(private readonly events: EventPort) {}

  async listen<T>(event: string, handler: (payload: T) => void): Promise<void> {
    const unlisten = await this.events.listen<T>(event, (p) => {
      if (!this.disposed) handler(p);
    });
    if (this.disposed) unlisten();
    else this.unlistens.push(unlisten);
  }

  get isDisposed() {
    return this.disposed;
  }

  dispose() {
    this.disposed = true;
    for (const u of this.unlistens.splice(0)) u();
  }
}

// "web:visited" carries {url, title}; anything else is ignored.
export function readWebVisit(payload: unknown): {url: string; title: string} | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const {url, title} = payload as Record<string, unknown>;
  return typeof url === 'string' && typeof title === 'string' ? {url, title} : null;
}

export interface NativeAccess {
  client: CommandClient;
  events: EventPort;
}

export function nativeAccess(bridge: TavloBridge | null = nativeBridge()): NativeAccess | null {
  if (!bridge) return null;
  return {
    client: new CommandClient(
      (cmd, args) => bridge.invoke(cmd, args),
      bridge.invokeJson ? (cmd, json) => bridge.invokeJson!(cmd, json) : null,
    ),
    events: bridgeEvents(bridge),
  };
}

export {EVENTS};
