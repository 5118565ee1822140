// Registered repositories as the UI shows them: the list with each repository's index progress
// (kept by the workspace), the Repositories dialog that registers, reindexes and removes them,
// and the portable-index switches of Settings.
//
// Progress comes from two places: the list reload ("list_index_status") and the native
// "index:progress" events (and the answer of a reindex, which is the queued job's progress). The
// events are newer than any list: what they brought stays until a newer event replaces it, and
// a list reload only fills repositories no event has spoken of.

import {errorText} from '../ipc/bridge';
import type {
  IndexState,
  RegisteredRepository,
  RepositoryCandidate,
  RepositoryIndexProgress,
} from '../ipc/types';

export const REPOSITORY_TEXTS = {
  title: 'Repositories',
  description: 'Local knowledge sources. Indexing never modifies source files.',
  choose: 'Choose directory…',
  folderDialogTitle: 'Register a repository',
  readOnlyPolicy: 'Read-only access policy',
  writableNote: 'Writable policy is metadata only; source editing is not available.',
  register: 'Register repository',
  reindex: 'Reindex / retry',
  remove: 'Remove…',
  removeQuestion: 'Remove registration and derived index? Source files will remain untouched.',
  confirmRemoval: 'Confirm removal',
  cancel: 'Cancel',
  done: 'Done',
  none: 'No registered sources yet.',
  readOnly: 'Read-only',
  writable: 'Writable policy',
  manage: 'Manage repositories…',
  portableIndex: 'Portable index',
  syncLabel: 'Sync portable index for ',
  syncFailed: 'Could not change portable indexing: ',
  warnings: ' indexing warnings',
  sourceHeading: 'Repository · Read-only',
  sourceContext: 'Source context',
  sourceReadOnly: ' · Read-only',
} as const;

export interface RepositoriesClient {
  listRepositories(): Promise<RegisteredRepository[]>;
  listIndexStatus(): Promise<RepositoryIndexProgress[]>;
  inspectRepository(path: string): Promise<RepositoryCandidate>;
  registerRepository(path: string, readOnly: boolean): Promise<RegisteredRepository>;
  indexRepository(repositoryId: string): Promise<RepositoryIndexProgress>;
  removeRepository(id: string): Promise<null>;
  setRepositoryIndexSync(repositoryId: string, enabled: boolean): Promise<RegisteredRepository>;
  chooseFolder(title: string): Promise<string | null>;
}

// Newest first by `updatedAt` (RFC 3339 texts compare as text); equal ones keep their order.
export function newestFirst(list: readonly RegisteredRepository[]): RegisteredRepository[] {
  return [...list].sort((a, b) =>
    a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0,
  );
}

export const policyText = (repo: RegisteredRepository) =>
  repo.readOnly ? REPOSITORY_TEXTS.readOnly : REPOSITORY_TEXTS.writable;

// The dialog's status line of one repository: the progress state (or the listed index status),
// the policy and, with progress, the counts.
export function repositoryStatusLine(
  repo: RegisteredRepository,
  progress: RepositoryIndexProgress | undefined,
): string {
  const head = `${progress?.state ?? repo.indexStatus} · ${policyText(repo)}`;
  if (!progress) return head;
  return `${head} · ${progress.filesSeen} files · ${progress.chunksEmbedded} chunks embedded`;
}

// While a job waits or runs, asking again would only queue the same work.
export const reindexBlocked = (state: IndexState | undefined) =>
  state === 'pending' || state === 'indexing';

export interface RepositoryIndexHost {
  // Reloads the note and repository lists (after a portable-index switch).
  reload(): Promise<void>;
}

export class RepositoryIndex {
  list = $state.raw<RegisteredRepository[]>([]);
  progress = $state.raw<Record<string, RepositoryIndexProgress>>({});
  // Why the list or the index status could not be read; empty when they could.
  error = $state('');
  // Repositories whose portable-index switch is being changed, and the last failure of one.
  switching = $state.raw<ReadonlySet<string>>(new Set());
  switchError = $state('');

  // Repositories whose progress came from an event (or a reindex answer).
  private fromEvents = new Set<string>();
  // Events seen per repository, so that a reindex answer can tell whether one overtook it.
  private eventsSeen = new Map<string, number>();

  constructor(
    private readonly client: () => RepositoriesClient | null,
    private readonly host: RepositoryIndexHost,
  ) {}

  progressOf(id: string): RepositoryIndexProgress | undefined {
    return this.progress[id];
  }

  // A list reload's answers; `statuses` is null when "list_index_status" failed.
  applyLists(repos: RegisteredRepository[] | null, statuses: RepositoryIndexProgress[] | null) {
    if (repos) this.list = newestFirst(repos);
    if (!statuses) return;
    const next: Record<string, RepositoryIndexProgress> = {};
    for (const [id, p] of Object.entries(this.progress)) if (this.fromEvents.has(id)) next[id] = p;
    for (const p of statuses) if (!this.fromEvents.has(p.repositoryId)) next[p.repositoryId] = p;
    this.progress = next;
  }

  // An "index:progress" event: it replaces the stored one.
  progressEvent(p: RepositoryIndexProgress) {
    this.eventsSeen.set(p.repositoryId, this.eventMark(p.repositoryId) + 1);
    this.store(p);
  }

  // How many events of the repository have arrived; a reindex takes it before it asks.
  eventMark(repositoryId: string): number {
    return this.eventsSeen.get(repositoryId) ?? 0;
  }

  // The "pending" progress a reindex answered. The native side emits the same record as an
  // event before it answers, and a short job's "ready" can come in before the answer: an event
  // that arrived since `mark` is at least as new, and the answer must not take its place (else
  // the repository would stay "pending" with nothing left to replace it).
  progressAnswer(p: RepositoryIndexProgress, mark: number) {
    if (this.eventMark(p.repositoryId) === mark) this.store(p);
  }

  private store(p: RepositoryIndexProgress) {
    this.fromEvents.add(p.repositoryId);
    this.progress = {...this.progress, [p.repositoryId]: p};
  }

  // The "Portable index" switch of Settings.
  async setIndexSync(repositoryId: string, enabled: boolean): Promise<void> {
    const client = this.client();
    if (!client || this.switching.has(repositoryId)) return;
    this.switching = new Set([...this.switching, repositoryId]);
    this.switchError = '';
    try {
      await client.setRepositoryIndexSync(repositoryId, enabled);
    } catch (e) {
      this.switchError = REPOSITORY_TEXTS.syncFailed + errorText(e);
      return;
    } finally {
      const rest = new Set(this.switching);
      rest.delete(repositoryId);
      this.switching = rest;
    }
    await this.host.reload();
  }
}

export interface RepositoriesDialogHost {
  // Refreshes the workspace (lists, index status, palette).
  refresh(): Promise<void>;
}

// The Repositories dialog. One action runs at a time; its error shows at the top of the list,
// and the list is refreshed only after an action succeeded.
export class RepositoriesDialog {
  open = $state(false);
  candidate = $state.raw<RepositoryCandidate | null>(null);
  readOnly = $state(true);
  busy = $state(false);
  error = $state('');
  // The repository whose removal is being confirmed.
  confirming = $state<string | null>(null);

  constructor(
    private readonly client: RepositoriesClient,
    private readonly index: RepositoryIndex,
    private readonly host: RepositoriesDialogHost,
  ) {}

  show() {
    this.open = true;
  }

  close() {
    this.open = false;
    this.confirming = null;
  }

  private async run(action: () => Promise<void>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = '';
    try {
      await action();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.busy = false;
    }
  }

  // Choose a folder, then inspect it: a cancelled dialog or a refused folder leaves no candidate.
  choose(): Promise<void> {
    return this.run(async () => {
      this.candidate = null;
      const path = await this.client.chooseFolder(REPOSITORY_TEXTS.folderDialogTitle);
      if (path === null) return;
      const candidate = await this.client.inspectRepository(path);
      this.readOnly = true;
      this.candidate = candidate;
    });
  }

  register(): Promise<void> {
    return this.run(async () => {
      const candidate = this.candidate;
      if (!candidate) return;
      await this.client.registerRepository(candidate.path, this.readOnly);
      this.candidate = null;
      this.readOnly = true;
      await this.host.refresh();
    });
  }

  canReindex(id: string): boolean {
    return !this.busy && !reindexBlocked(this.index.progressOf(id)?.state);
  }

  reindex(id: string): Promise<void> {
    if (!this.canReindex(id)) return Promise.resolve();
    return this.run(async () => {
      const mark = this.index.eventMark(id);
      this.index.progressAnswer(await this.client.indexRepository(id), mark);
      await this.host.refresh();
    });
  }

  askRemoval(id: string) {
    if (!this.busy) this.confirming = id;
  }

  cancelRemoval() {
    this.confirming = null;
  }

  confirmRemoval(): Promise<void> {
    return this.run(async () => {
      const id = this.confirming;
      if (id === null) return;
      await this.client.removeRepository(id);
      this.confirming = null;
      await this.host.refresh();
    });
  }
}
