// The JSON answers of the native commands, key for key as the native record writers write them:
// a key the writer leaves out when it has no value is optional here, a value it writes as null is
// `| null`. Commands whose native bodies have not landed yet are typed after the records their
// bodies are designed to write; retype them from the writer when the body lands.

// Any JSON value: the free parts of a record (editor history states).
export type JsonValue = null | boolean | number | string | JsonValue[] | {[key: string]: JsonValue};

// ---- notes ----

export type NoteKind = 'note' | 'daily';

// One note version kept while a pairing decision is pending.
export interface PairingVersion {
  title: string | null;
  content: string;
}

export interface PendingDecision {
  reason: 'pairing_without_common_base';
  detected_at: string;
  pairing_merge?: {before: PairingVersion; shared: PairingVersion; baseline: PairingVersion};
}

export interface TavloNoteMetadata {
  pending_decision?: PendingDecision;
}

// The per-note options: each written only when set.
export interface NoteOptions {
  tocDepth?: number;
  project?: boolean;
  pinned?: boolean;
  tavlo?: TavloNoteMetadata;
}

// Answer of "load_note", "load_note_by_id", "save_note" and "restore_note"; also what "save_note"
// takes under `document`.
export interface NoteDocument extends NoteOptions {
  id: string;
  kind: NoteKind;
  title: string | null;
  date: string | null;
  content: string;
  updatedAt: string;
}

export interface NoteSummary extends NoteOptions {
  tags?: string[];
  linkTargets?: string[];
  id: string;
  kind: NoteKind;
  title: string;
  preview: string;
  date: string | null;
  updatedAt: string;
}

export interface NoteListFailure {
  path: string;
  reason: string;
}

// Answer of "list_notes".
export interface NoteList {
  notes: NoteSummary[];
  failures: NoteListFailure[];
}

// The editor's history as it travels with a note; `state` and `titleState` belong to the editor.
export interface EditingHistory {
  codec: string;
  state: JsonValue;
  titleState?: JsonValue;
  recordedAt: number;
  coarseBefore?: number;
  replacesInvalid: boolean;
}

// The signature of the note file an edit started from; null when there was no file.
export interface FileVersion {
  signature: string | null;
}

// Answer of "open_editing_note" and "save_editing_note".
export interface EditingNote extends NoteDocument {
  fileVersion: FileVersion;
  editingHistory: EditingHistory | null;
  baseMarkdown: string | null;
  notice: string | null;
}

// What "save_editing_note" takes under `request`.
export interface SaveEditingNoteRequest {
  document: NoteDocument;
  baseMarkdown: string | null;
  expected: FileVersion;
  editingHistory: EditingHistory | null;
  restoreFrom?: string;
}

export type ReviewDeadline =
  | {kind: 'none'}
  | {kind: 'date'; date: string}
  | {kind: 'invalid'; reason: 'invalidDate' | 'malformed' | 'ambiguous'};

export interface ReviewTask {
  line: number;
  text: string;
  completed: boolean;
  sourceLine: string;
  deadline: ReviewDeadline;
}

// Answer of "list_note_review".
export interface NoteReview {
  notes: {note: NoteSummary; tasks: ReviewTask[]}[];
  failures: NoteListFailure[];
}

// Answer of "open_review_note".
export interface ReviewNote extends EditingNote {
  tasks: ReviewTask[];
}

export interface TrashEntry {
  id: string;
  noteId: string;
  title: string;
  kind: NoteKind;
  trashedAt: string;
}

// Answer of "list_trash".
export interface TrashListing {
  entries: TrashEntry[];
  warnings: string[];
}

export type RevisionSource =
  'before_pairing' | 'shared_garden' | 'pairing_resolution' | 'before_restore' | 'restored_version';

// One saved version of a note (answer items of "list_note_version_summaries").
export interface RevisionRef {
  revision: string;
  recordedAt: number; // ms since the Unix epoch
  protected: boolean;
  boundary: boolean;
  source?: RevisionSource;
}

// Answer items of "list_note_versions"; answer of "read_note_version".
export interface NoteVersionSummary extends RevisionRef {
  title: string;
  content: string;
}

// Answer of "list_note_versions": the versions that read, newest first, and one text per
// damaged version file (naming it and where its bytes were kept).
export interface NoteVersionsListing {
  versions: NoteVersionSummary[];
  damaged: string[];
}

// A quoted passage: what "save_quote" takes and answers.
export interface QuoteEntry {
  id: string;
  text: string;
  sourceType: 'note' | 'repository';
  sourceId: string | null;
  sourcePath: string | null;
  sourceLine: number | null;
  capturedAt: string;
}

// ---- editor state and page history ----

export interface ReadingModeAnswer {
  reading: boolean;
}

export interface FrontmatterVisibilityAnswer {
  hidden: boolean;
}

export interface CursorAnswer {
  position: number | null;
}

export interface PageVisit {
  path: string;
}

// Answer of "list_page_history", "record_page_visit" and "reopen_page_visit".
export interface PageHistoryAnswer {
  visits: PageVisit[];
  lastOpenedFile: string | null;
}

// ---- Garden ----

export type GardenAvailability = 'ready' | 'offline' | 'permissionRequired' | 'unavailable';

// Answer of "get_garden_location" and "activate_garden_destination".
export interface GardenLocationInfo {
  kind: 'appData' | 'filesystem' | 'scoped';
  displayName: string;
  displayPath: string | null; // null for a scoped Garden
  external: boolean;
  availability: GardenAvailability;
}

// Answer of "choose_garden_destination" (null when the dialog was cancelled).
export interface GardenDestinationChoice {
  selectionId: string;
  displayName: string;
  kind: 'availableDestination' | 'existingGarden' | 'conflict';
  canUseExisting: boolean;
  canMoveCurrent: boolean;
  warning: string | null;
}

// ---- boot and Alpha UI ----

export interface AlphaUiRelease {
  generation: number;
  nativeContract: number;
  sha256: string;
  publishedAt: string;
  compressedBytes: number;
}

export type UiSource = 'packaged' | 'alphaUi';

// Answer of "resolve_alpha_ui_boot".
export interface AlphaUiBootAnswer {
  source: UiSource;
  generation: number | null;
  redirectUrl: string | null;
  rollbackNotice: boolean;
}

// Answer of "get_alpha_ui_status".
export interface AlphaUiStatus {
  configured: boolean;
  runningSource: UiSource;
  active: AlphaUiRelease | null;
  rollbackNotice: boolean;
}

// ---- shell updater ----

// Answer of the shell's "plugin:updater|check" when a release is offered; `rid` names the
// shell's resource that the download, install and close operations take.
export interface UpdaterRelease {
  rid: number;
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

// The progress events of one download.
export type UpdaterDownloadEvent =
  | {event: 'Started'; data: {contentLength: number | null}}
  | {event: 'Progress'; data: {chunkLength: number}}
  | {event: 'Finished'};

// ---- search, repositories and indexing ----

export interface SearchHit {
  webPageId?: string;
  snapshotId?: string;
  id: string;
  title: string;
  preview: string;
  sourceType: 'note' | 'repository' | 'web';
  noteId: string | null;
  repositoryId: string | null;
  path: string | null;
  sourceLine: number | null;
  score: number | null; // null for a score that is not finite
}

// Answer of "search".
export interface SearchAnswer {
  hits: SearchHit[];
  warnings: string[];
}

// One opened search result (answer items of "list_search_documents" and
// "record_search_document").
export interface SearchDocument {
  hit: SearchHit;
  query: string;
  openedAt: string;
}

export interface RecentSearch {
  query: string;
  submittedAt: string;
}

export interface SearchPreferences {
  semanticEnabled: boolean;
}

export type IndexState = 'pending' | 'indexing' | 'ready' | 'failed' | 'unavailable';

export interface RegisteredRepository {
  id: string;
  path: string;
  name: string;
  readOnly: boolean;
  syncIndex: boolean;
  registeredAt: string;
  updatedAt: string;
  indexStatus: IndexState;
}

// Answer items of "list_index_status"; the payload of "index:progress".
export interface RepositoryIndexProgress {
  repositoryId: string;
  state: IndexState;
  filesSeen: number;
  chunksEmbedded: number;
  chunksIndexed: number;
  warnings: string[];
  error: string | null;
  updatedAt: string;
}

export interface RecentRepositoryDocument {
  repositoryId: string;
  repositoryName: string;
  path: string;
  title: string;
  preview: string;
  modifiedAt: string;
}

// Answer of "list_recent_repository_documents".
export interface RecentRepositoryDocuments {
  documents: RecentRepositoryDocument[];
  warnings: string[];
}

// Answer of "inspect_repository".
export interface RepositoryCandidate {
  path: string;
  name: string;
}

// Answer of "open_repository_file".
export interface RepositoryFile {
  path: string;
  title: string;
  content: string;
}

// Answer of "refresh_portable_indexes".
export interface PortableIndexRefresh {
  sources: {sourceId: string; sourceName: string; generationId: string; filesAvailable: number}[];
  warnings: string[];
}

// ---- web pages and the embedded browser ----

export interface WebPage {
  id: string;
  url: string;
  title: string;
  visitedAt: string;
}

// Answer of "list_web_pages".
export interface WebPageList {
  pages: WebPage[];
  warnings: string[];
}

// Answer of "open_web_page", "capture_web_page", "save_web_text" and "unsave_web_page".
export interface WebPageView {
  gardenScope: string;
  page: WebPage;
  content: string | null;
  snapshotId: string | null;
  edited: boolean;
  saved: boolean;
  cacheAvailable: boolean;
  versions: {id: string; capturedAt: string; htmlAvailable: boolean}[];
  version: string;
  // What the user must know about the page's files (its edited text cannot be read); absent
  // when there is nothing.
  notice?: string;
}

// Answer of "open_web_snapshot".
export interface WebSnapshot {
  id: string;
  capturedAt: string;
  html: string;
  warnings: string[];
}

export type WebSearchEngine = 'google' | 'duckDuckGo' | 'bing';

// The page that the browser's capture script hands over ("web_browser" with "capture").
export interface PageCapture {
  url: string;
  title: string;
  markdown: string;
  html: string;
  resources: string[];
}

// The page probe of "web_browser" with "state".
export interface BrowserState {
  url: string;
  title: string;
  ready: boolean;
  idle: number;
}

// Answer of "read_link_title_page": the fetched page, whose first title element is the title.
export interface LinkTitlePage {
  html: string;
}

// ---- sync ----

export interface SyncStatus {
  configured: boolean;
  relayUrl: string | null;
  lastSyncedAt: number | null; // ms since the Unix epoch
  lastError: string | null;
  retentionDays: number;
  // Warnings of runs that succeeded; each key only when there is one.
  skippedBundles?: number; // bundles passed over since connecting: they did not open
  lastSkippedBundle?: {bundleId: string; reason: string};
  leftOutNotes?: {path: string; reason: string}[]; // files the last run could not carry
}

// Answer of "get_sync_activity" (or null) and the payload of "sync-activity".
export interface SyncActivity {
  generation: number;
  materializedGeneration: number;
  phase: 'started' | 'succeeded' | 'failed';
  automatic: boolean;
  changedDocuments: number;
  consecutiveFailures: number;
  attention: 'none' | 'delayed' | 'actionRequired';
  message: string | null;
}

// Answer of "inspect_sync_pairing".
export interface SyncPairingInspection {
  relayUrl: string;
  gardenId: string;
  currentGardenHasNotes: boolean;
}

// Answer of "create_sync_garden" and "get_pairing_material".
export interface PairingMaterial {
  pairingCode: string;
  pairingQrSvg: string;
  status: SyncStatus;
}

// Answer of "sync_now" and "join_sync_garden"; `status` is null when the exchange carries none.
export interface SyncExchange {
  uploadedBundles: number;
  downloadedBundles: number;
  changedDocuments: number;
  status: SyncStatus | null;
}

// ---- dictation ----

export interface DictationState {
  state: 'missingModel' | 'ready' | 'recording' | 'transcribing';
  text?: string;
  durationSeconds?: number | null; // null when not finite
  sequence?: number;
  listening?: boolean;
  endedReason?: 'silence' | 'stopped' | 'interrupted' | 'backpressure';
  error?: string;
}

export interface DictationModel {
  id: string;
  name: string;
  bytes: number;
  languageOptions: string[];
  supportsIndonesian: boolean;
  downloaded: boolean;
}

export interface DictationModelCatalogue {
  selectedId: string;
  language: string;
  busy: boolean;
  models: DictationModel[];
}

// ---- events ----

export type LifecycleRequest = 'close' | 'quit';
