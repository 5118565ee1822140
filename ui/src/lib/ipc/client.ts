// The command client: builds each command's argument object and invokes it over the bridge.
// Application commands take their input under "request"; commands without input are invoked
// with no argument object.

import {type TavloBridge, nativeBridge} from './bridge';
import {COMMANDS, type CommandName, EVENTS, SERVICE_OPERATIONS} from './commands';
import type {
  AlphaUiBootAnswer,
  NoteDocument,
  NoteList,
  PageHistoryAnswer,
  RecentRepositoryDocuments,
  SearchDocument,
  SyncActivity,
} from './types';

export type Invoke = (cmd: string, args?: unknown) => Promise<unknown>;

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

// The local calendar date as "YYYY-MM-DD".
export function localDate(at: Date = new Date()): string {
  return `${pad(at.getFullYear(), 4)}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}`;
}

export interface BrowserState {
  url: string;
  title: string;
  ready: boolean;
  idle: number;
}

export interface PageCapture {
  url: string;
  title: string;
  markdown: string;
  html: string;
  resources: string[];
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

export class CommandClient {
  constructor(private readonly invokeRaw: Invoke) {}

  private call<T>(name: CommandName, request?: unknown): Promise<T> {
    return (
      request === undefined ? this.invokeRaw(name) : this.invokeRaw(name, {request})
    ) as Promise<T>;
  }
  private callDirect<T>(name: CommandName, args: Record<string, unknown>): Promise<T> {
    return this.invokeRaw(name, args) as Promise<T>;
  }

  // boot and Alpha UI
  resolveAlphaUiBoot(currentOrigin: string) {
    return this.call<AlphaUiBootAnswer>(COMMANDS.resolveAlphaUiBoot, {currentOrigin});
  }
  confirmAlphaUiHealthy(generation: number) {
    return this.call<unknown>(COMMANDS.confirmAlphaUiHealthy, {generation});
  }
  usePackagedUi() {
    return this.call<{redirectUrl: string}>(COMMANDS.usePackagedUi);
  }
  getAlphaUiStatus() {
    return this.call<unknown>(COMMANDS.getAlphaUiStatus);
  }
  checkAlphaUi() {
    return this.call<{release: {generation: number; compressedBytes: number} | null}>(
      COMMANDS.checkAlphaUi,
    );
  }
  installAlphaUi(generation: number) {
    return this.call<{activationUrl: string}>(COMMANDS.installAlphaUi, {generation});
  }
  installAlphaUpdate(apkUrl: string, sha256: string) {
    return this.call<unknown>(COMMANDS.installAlphaUpdate, {apkUrl, sha256});
  }

  // notes, editor state and review
  openEditingNote(id: string, daily = false) {
    return this.call<unknown>(COMMANDS.openEditingNote, {id, daily});
  }
  saveEditingNote(request: unknown) {
    return this.call<unknown>(COMMANDS.saveEditingNote, request);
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
    return this.call<unknown>(COMMANDS.trashNote, {id});
  }
  listTrash() {
    return this.call<unknown>(COMMANDS.listTrash);
  }
  restoreNote(id: string) {
    return this.call<unknown>(COMMANDS.restoreNote, {id});
  }
  emptyTrash(ids: string[]) {
    return this.call<unknown>(COMMANDS.emptyTrash, {ids, confirmed: true});
  }
  listNoteVersions(id: string) {
    return this.call<unknown>(COMMANDS.listNoteVersions, {id});
  }
  listNoteVersionSummaries(id: string) {
    return this.call<unknown>(COMMANDS.listNoteVersionSummaries, {id});
  }
  readNoteVersion(id: string, revision: unknown) {
    return this.call<unknown>(COMMANDS.readNoteVersion, {id, revision});
  }
  listNoteReview() {
    return this.call<unknown>(COMMANDS.listNoteReview);
  }
  openReviewNote(id: string) {
    return this.call<unknown>(COMMANDS.openReviewNote, {id});
  }
  saveQuote(quote: unknown) {
    return this.call<unknown>(COMMANDS.saveQuote, {quote});
  }
  loadCursor(documentId: string) {
    return this.call<unknown>(COMMANDS.loadCursor, {documentId});
  }
  saveCursor(documentId: string, position: unknown) {
    return this.call<null>(COMMANDS.saveCursor, {documentId, position});
  }
  loadFrontmatterVisibility(documentId: string) {
    return this.call<boolean>(COMMANDS.loadFrontmatterVisibility, {documentId});
  }
  saveFrontmatterVisibility(documentId: string, hidden: boolean) {
    return this.call<null>(COMMANDS.saveFrontmatterVisibility, {documentId, hidden});
  }
  loadReadingMode(documentId: string) {
    return this.call<unknown>(COMMANDS.loadReadingMode, {documentId});
  }
  saveReadingMode(documentId: string, reading: unknown) {
    return this.call<null>(COMMANDS.saveReadingMode, {documentId, reading});
  }
  readLinkTitlePage(url: string) {
    return this.call<unknown>(COMMANDS.readLinkTitlePage, {url});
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
  search(query: string, options: {limit?: number; today?: string; scope?: string} = {}) {
    const request: Record<string, unknown> = {
      query,
      limit: options.limit ?? 20,
      today: options.today ?? localDate(),
    };
    if (options.scope !== undefined) request.scope = options.scope;
    return this.call<unknown>(COMMANDS.search, request);
  }
  listRecentSearches() {
    return this.call<unknown>(COMMANDS.listRecentSearches);
  }
  recordRecentSearch(query: string) {
    return this.call<unknown>(COMMANDS.recordRecentSearch, {query});
  }
  listSearchDocuments() {
    return this.call<{documents?: SearchDocument[]} | SearchDocument[]>(
      COMMANDS.listSearchDocuments,
    );
  }
  recordSearchDocument(hit: unknown, query: string) {
    return this.call<unknown>(COMMANDS.recordSearchDocument, {hit, query});
  }
  getSearchPreferences() {
    return this.call<unknown>(COMMANDS.getSearchPreferences);
  }
  setSemanticSearch(enabled: boolean) {
    return this.call<unknown>(COMMANDS.setSemanticSearch, {enabled});
  }
  listRepositories() {
    return this.call<unknown>(COMMANDS.listRepositories);
  }
  listRecentRepositoryDocuments() {
    return this.call<RecentRepositoryDocuments>(COMMANDS.listRecentRepositoryDocuments);
  }
  inspectRepository(path: string) {
    return this.call<unknown>(COMMANDS.inspectRepository, {path});
  }
  registerRepository(path: string, readOnly = true) {
    return this.call<unknown>(COMMANDS.registerRepository, {path, readOnly});
  }
  removeRepository(id: string) {
    return this.call<unknown>(COMMANDS.removeRepository, {id});
  }
  openRepositoryFile(repositoryId: string, path: string) {
    return this.call<unknown>(COMMANDS.openRepositoryFile, {repositoryId, path});
  }
  indexRepository(repositoryId: string) {
    return this.call<unknown>(COMMANDS.indexRepository, {repositoryId});
  }
  setRepositoryIndexSync(repositoryId: string, enabled: boolean) {
    return this.call<unknown>(COMMANDS.setRepositoryIndexSync, {repositoryId, enabled});
  }
  refreshPortableIndexes() {
    return this.call<unknown>(COMMANDS.refreshPortableIndexes);
  }
  listIndexStatus() {
    return this.call<unknown>(COMMANDS.listIndexStatus);
  }
  searchRepository(query: string, limit = 20) {
    return this.call<unknown>(COMMANDS.searchRepository, {query, limit});
  }

  // web pages, embedded browser and Garden
  async browserState(): Promise<BrowserState | null> {
    return readBrowserState(await this.call<unknown>(COMMANDS.webBrowser, {action: 'state'}));
  }
  async browserCapture(): Promise<PageCapture> {
    return readPageCapture(await this.call<unknown>(COMMANDS.webBrowser, {action: 'capture'}));
  }
  webBrowser(request: Record<string, unknown> & {action: string}) {
    return this.call<unknown>(COMMANDS.webBrowser, request);
  }
  setWebBrowserChrome(browsing: boolean) {
    return this.callDirect<unknown>(COMMANDS.setWebBrowserChrome, {browsing});
  }
  listWebPages() {
    return this.call<{warnings?: string[]; [key: string]: unknown}>(COMMANDS.listWebPages);
  }
  recordWebVisit(url: string, title: string) {
    return this.call<unknown>(COMMANDS.recordWebVisit, {url, title});
  }
  openWebPage(id: string, snapshotId?: string) {
    return this.call<unknown>(COMMANDS.openWebPage, {id, snapshotId});
  }
  openWebSnapshot(id: string, snapshotId: string) {
    return this.call<unknown>(COMMANDS.openWebSnapshot, {id, snapshotId});
  }
  saveWebText(id: string, content: string, expectedVersion: unknown, snapshotId?: string) {
    const request: Record<string, unknown> = {id, content, expectedVersion};
    if (snapshotId !== undefined) request.snapshotId = snapshotId;
    return this.call<unknown>(COMMANDS.saveWebText, request);
  }
  unsaveWebPage(id: string, expectedVersion: unknown, snapshotId?: string) {
    return this.call<unknown>(COMMANDS.unsaveWebPage, {id, expectedVersion, snapshotId});
  }
  captureWebPage(capture: unknown, save: boolean, expectedEpoch: unknown) {
    return this.call<unknown>(COMMANDS.captureWebPage, {capture, save, expectedEpoch});
  }
  webCacheEpoch() {
    return this.call<unknown>(COMMANDS.webCacheEpoch);
  }
  clearWebCache() {
    return this.call<unknown>(COMMANDS.clearWebCache);
  }
  getWebSearchEngine() {
    return this.call<unknown>(COMMANDS.getWebSearchEngine);
  }
  setWebSearchEngine(engine: string) {
    return this.call<unknown>(COMMANDS.setWebSearchEngine, {engine});
  }
  getGardenLocation() {
    return this.call<{displayPath: string; displayName: string; availability: string}>(
      COMMANDS.getGardenLocation,
    );
  }
  chooseGardenDestination() {
    return this.call<unknown>(COMMANDS.chooseGardenDestination);
  }
  activateGardenDestination(selectionId: string, useExisting: boolean) {
    return this.call<unknown>(COMMANDS.activateGardenDestination, {selectionId, useExisting});
  }
  dismissGardenDestination(selectionId: string) {
    return this.call<unknown>(COMMANDS.dismissGardenDestination, {selectionId});
  }

  // sync
  getSyncStatus() {
    return this.call<unknown>(COMMANDS.getSyncStatus);
  }
  getSyncActivity() {
    return this.call<SyncActivity>(COMMANDS.getSyncActivity);
  }
  inspectSyncPairing(pairingCode: string) {
    return this.call<unknown>(COMMANDS.inspectSyncPairing, {pairingCode});
  }
  createSyncGarden(relayUrl: string, creationToken: string) {
    return this.call<unknown>(COMMANDS.createSyncGarden, {relayUrl, creationToken});
  }
  getPairingMaterial() {
    return this.call<unknown>(COMMANDS.getPairingMaterial);
  }
  joinSyncGarden(pairingCode: string, choice: 'merge' | 'deleteCurrent') {
    return this.call<unknown>(COMMANDS.joinSyncGarden, {pairingCode, choice});
  }
  syncNow() {
    return this.call<unknown>(COMMANDS.syncNow);
  }
  finishPendingSync() {
    return this.call<unknown>(COMMANDS.finishPendingSync);
  }
  disconnectSync() {
    return this.call<unknown>(COMMANDS.disconnectSync);
  }
  setSyncForeground(foreground: boolean) {
    return this.call<unknown>(COMMANDS.setSyncForeground, {foreground});
  }
  requestAutoSync() {
    return this.call<unknown>(COMMANDS.requestAutoSync);
  }

  // shell and dictation
  globalShortcutUnavailable() {
    return this.call<string | null>(COMMANDS.globalShortcutUnavailable);
  }
  dictationStatus() {
    return this.call<unknown>(COMMANDS.dictationStatus);
  }
  prepareDictation() {
    return this.call<unknown>(COMMANDS.prepareDictation);
  }
  startDictation() {
    return this.call<unknown>(COMMANDS.startDictation);
  }
  stopDictation() {
    return this.call<unknown>(COMMANDS.stopDictation);
  }
  pollDictation(afterSequence: number) {
    return this.callDirect<unknown>(COMMANDS.pollDictation, {afterSequence});
  }
  cancelDictation() {
    return this.call<unknown>(COMMANDS.cancelDictation);
  }
  dictationModels() {
    return this.call<unknown>(COMMANDS.dictationModels);
  }
  downloadDictationModel(modelId: string) {
    return this.callDirect<unknown>(COMMANDS.downloadDictationModel, {modelId});
  }
  selectDictationModel(modelId: string, language: string) {
    return this.callDirect<unknown>(COMMANDS.selectDictationModel, {modelId, language});
  }

  // shell services
  appVersion() {
    return this.invokeRaw(SERVICE_OPERATIONS.appVersion) as Promise<string>;
  }
  openUrl(url: string) {
    return this.invokeRaw(SERVICE_OPERATIONS.openUrl, {url});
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
    client: new CommandClient((cmd, args) => bridge.invoke(cmd, args)),
    events: bridgeEvents(bridge),
  };
}

export {EVENTS};
