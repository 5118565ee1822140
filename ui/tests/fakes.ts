// Test doubles of the window history and of the native side, shared by the test files.

import {CommandClient, type EventPort, type NativeAccess} from '../src/lib/ipc/client';
import type {
  EditingNote,
  NoteDocument,
  PortableIndexRefresh,
  RecentSearch,
  RegisteredRepository,
  RepositoryFile,
  RepositoryIndexProgress,
  SearchDocument,
  SearchHit,
  WebPageView,
} from '../src/lib/ipc/types';
import type {HistoryPort} from '../src/lib/workspace/router';

// A window history: entries with state and fragment; go() steps and fires popstate later.
export class FakeHistory implements HistoryPort {
  entries: {state: unknown; hash: string}[] = [{state: null, hash: ''}];
  at = 0;
  onPop: () => void = () => {};
  get state() {
    return this.entries[this.at].state;
  }
  get hash() {
    return this.entries[this.at].hash;
  }
  pushState(state: unknown, url: string) {
    this.entries = [...this.entries.slice(0, this.at + 1), {state, hash: url}];
    this.at += 1;
  }
  replaceState(state: unknown, url: string) {
    this.entries[this.at] = {state, hash: url};
  }
  go(delta: number) {
    this.at = Math.max(0, Math.min(this.entries.length - 1, this.at + delta));
    queueMicrotask(() => this.onPop());
  }
}

// One command's body: takes the command's input (the "request" object, or the argument object
// of a command that reads top-level keys) and answers, or throws/rejects with the error text.
export type FakeCommand = (input: Record<string, unknown>) => unknown;

// The native side: commands answered by `commands`, every other one answered like a command
// whose body has not landed; events delivered to the listeners registered through the port.
export function fakeNative(commands: Record<string, FakeCommand> = {}) {
  const calls: {command: string; input: Record<string, unknown> | undefined}[] = [];
  const listeners = new Map<string, ((payload: unknown) => void)[]>();
  const emitted: {event: string; payload: unknown}[] = [];
  const client = new CommandClient(async (command, args) => {
    const a = args as Record<string, unknown> | undefined;
    const input = (a && 'request' in a ? a.request : a) as Record<string, unknown> | undefined;
    calls.push({command, input});
    const body = commands[command];
    if (!body) throw `Command ${command} is not available yet`;
    return body(input ?? {});
  });
  const events: EventPort = {
    async listen<T>(event: string, handler: (payload: T) => void) {
      const list = listeners.get(event) ?? [];
      const h = handler as (payload: unknown) => void;
      listeners.set(event, [...list, h]);
      return () =>
        listeners.set(
          event,
          (listeners.get(event) ?? []).filter((x) => x !== h),
        );
    },
    async emit(event, payload) {
      emitted.push({event, payload});
      return null;
    },
  };
  const access: NativeAccess = {client, events};
  return {
    access,
    calls,
    emitted,
    // The commands called so far, in order.
    names: () => calls.map((c) => c.command),
    // Delivers a native event to the listeners.
    send(event: string, payload: unknown) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
  };
}

// A stored regular note: its id upper-cased as the title, `{id} text` as the body.
export const note = (id: string, content = `${id} text`): NoteDocument => ({
  id,
  kind: 'note',
  title: id.toUpperCase(),
  date: null,
  content,
  updatedAt: '2024-05-01T10:00:00+00:00',
});

// A note as "open_editing_note" answers it: a file without editing history.
export const editing = (doc: NoteDocument): EditingNote => ({
  ...doc,
  fileVersion: {signature: 'f'.repeat(64)},
  editingHistory: null,
  baseMarkdown: doc.content,
  notice: null,
});

export const WEB_PAGE_ID = 'a'.repeat(64);

// A saved, unedited captured page as the web page commands answer it.
export const webPageAnswer = (patch: Partial<WebPageView> = {}): WebPageView => ({
  gardenScope: 'g',
  page: {id: WEB_PAGE_ID, url: 'https://example.org/', title: 'E', visitedAt: ''},
  content: 'captured',
  snapshotId: 's1',
  edited: false,
  saved: true,
  cacheAvailable: true,
  versions: [],
  version: 'v1',
  ...patch,
});

// The window's visibility and network signals, fired by the test.
export class FakeSignals {
  shown = true;
  private visibility: (() => void)[] = [];
  private online: (() => void)[] = [];
  visible = () => this.shown;
  onVisibility = (h: () => void) => this.add(this.visibility, h);
  onOnline = (h: () => void) => this.add(this.online, h);
  private add(list: (() => void)[], h: () => void) {
    list.push(h);
    return () => list.splice(list.indexOf(h), 1);
  }
  // The page became visible or hidden.
  show(visible: boolean) {
    this.shown = visible;
    for (const h of [...this.visibility]) h();
  }
  // The network came back.
  backOnline() {
    for (const h of [...this.online]) h();
  }
  get listeners() {
    return this.visibility.length + this.online.length;
  }
}

// ---- search, repositories and indexing ----

// A search result; `sourceType` decides which identity fields are filled.
export function searchHit(
  sourceType: SearchHit['sourceType'],
  id: string,
  patch: Partial<SearchHit> = {},
): SearchHit {
  return {
    id,
    title: id.toUpperCase(),
    preview: `${id} preview`,
    sourceType,
    noteId: sourceType === 'note' ? id : null,
    ...(sourceType === 'web' ? {webPageId: WEB_PAGE_ID, snapshotId: 's1'} : {}),
    repositoryId: sourceType === 'repository' ? 'repo-1' : null,
    path: sourceType === 'repository' ? `docs/${id}.md` : null,
    sourceLine: sourceType === 'repository' ? 3 : null,
    score: 1,
    ...patch,
  };
}

export const indexProgress = (
  repositoryId: string,
  state: RepositoryIndexProgress['state'],
  patch: Partial<RepositoryIndexProgress> = {},
): RepositoryIndexProgress => ({
  repositoryId,
  state,
  filesSeen: 0,
  chunksEmbedded: 0,
  chunksIndexed: 0,
  warnings: [],
  error: null,
  updatedAt: '2024-05-01T10:00:00+00:00',
  ...patch,
});

// What the native search and repository commands know: the test reads and changes it freely.
export interface SearchWorld {
  // What "search" finds: the hits whose title or preview holds the query (all for a blank one).
  hits: SearchHit[];
  warnings: string[];
  recent: RecentSearch[];
  documents: SearchDocument[];
  // In registry order; "list_repositories" answers them so.
  repositories: RegisteredRepository[];
  progress: RepositoryIndexProgress[];
  // Folders that can be registered, by path; every other path is not a directory.
  folders: Record<string, string>;
  // Repository files by "repositoryId/path".
  files: Record<string, RepositoryFile>;
  portable: PortableIndexRefresh;
  // The folder dialog's answer (null: cancelled).
  picked: string | null;
  // The clock of the records, one second per change.
  clock: number;
}

export function searchWorld(patch: Partial<SearchWorld> = {}): SearchWorld {
  return {
    hits: [],
    warnings: [],
    recent: [],
    documents: [],
    repositories: [],
    progress: [],
    folders: {},
    files: {},
    portable: {sources: [], warnings: []},
    picked: null,
    clock: 0,
    ...patch,
  };
}

const stamp = (world: SearchWorld) =>
  new Date(Date.UTC(2024, 4, 1, 10, 0, ++world.clock)).toISOString().replace('.000Z', '+00:00');

// One record per target, as the native side keeps the search documents.
const documentTarget = (hit: SearchHit) =>
  hit.sourceType === 'web'
    ? `web:${hit.webPageId}`
    : hit.sourceType === 'note'
      ? `note:${hit.noteId}`
      : `repository:${hit.repositoryId}:${hit.path}`;

// The search, history and repository commands over a SearchWorld, answering as the native
// commands do (their answers, refusals and error texts), plus the shell's folder dialog.
export function searchCommands(world: SearchWorld): Record<string, FakeCommand> {
  const repository = (id: unknown) => {
    const found = world.repositories.find((r) => r.id === id);
    if (!found) throw 'Repository not found';
    return found;
  };
  const setProgress = (p: RepositoryIndexProgress) => {
    world.progress = [...world.progress.filter((x) => x.repositoryId !== p.repositoryId), p];
    return p;
  };
  const folder = (path: unknown) => {
    const name = world.folders[String(path)];
    if (name === undefined) throw 'Repository path is not a directory';
    return {path: String(path), name};
  };
  return {
    search: ({query, limit, scope}) => {
      const q = String(query).toLowerCase();
      const found = world.hits.filter(
        (h) =>
          (scope !== 'web' || h.sourceType === 'web') &&
          (q === '' || `${h.title}\n${h.preview}`.toLowerCase().includes(q)),
      );
      return {hits: found.slice(0, Number(limit ?? 20)), warnings: [...world.warnings]};
    },
    list_recent_searches: () => [...world.recent],
    record_recent_search: ({query}) => {
      const q = String(query);
      world.recent = [
        {query: q, submittedAt: stamp(world)},
        ...world.recent.filter((r) => r.query !== q),
      ];
      return [...world.recent];
    },
    list_search_documents: () => [...world.documents],
    record_search_document: ({hit, query}) => {
      const q = String(query ?? '').trim();
      if (q === '') throw 'A searched document requires a nonempty query';
      const h = hit as SearchHit;
      const target = documentTarget(h);
      world.documents = [
        {hit: h, query: q, openedAt: stamp(world)},
        ...world.documents.filter((d) => documentTarget(d.hit) !== target),
      ];
      return [...world.documents];
    },
    list_repositories: () =>
      world.repositories.map((r) => ({
        ...r,
        indexStatus: world.progress.find((p) => p.repositoryId === r.id)?.state ?? r.indexStatus,
      })),
    list_index_status: () => [...world.progress],
    inspect_repository: ({path}) => folder(path),
    register_repository: ({path, readOnly}) => {
      const {name} = folder(path);
      if (world.repositories.some((r) => r.path === path)) throw 'Repository is already registered';
      const at = stamp(world);
      const repo: RegisteredRepository = {
        id: `repo-${world.repositories.length + 1}`,
        path: String(path),
        name,
        readOnly: readOnly === true,
        syncIndex: false,
        registeredAt: at,
        updatedAt: at,
        indexStatus: 'pending',
      };
      world.repositories = [...world.repositories, repo];
      setProgress(indexProgress(repo.id, 'pending'));
      return repo;
    },
    index_repository: ({repositoryId}) =>
      setProgress(indexProgress(repository(repositoryId).id, 'pending')),
    remove_repository: ({id}) => {
      world.repositories = world.repositories.filter((r) => r.id !== id);
      world.progress = world.progress.filter((p) => p.repositoryId !== id);
      return null;
    },
    set_repository_index_sync: ({repositoryId, enabled}) => {
      const changed = {...repository(repositoryId), syncIndex: enabled === true};
      changed.updatedAt = stamp(world);
      world.repositories = world.repositories.map((r) => (r.id === changed.id ? changed : r));
      return changed;
    },
    // A file the repository cannot give falls back to the portable indexes, of which the
    // native side has imported none: every failure reads "Portable source not found".
    open_repository_file: ({repositoryId, path}) => {
      const file = world.files[`${String(repositoryId)}/${String(path)}`];
      if (!file || !world.repositories.some((r) => r.id === repositoryId))
        throw 'Portable source not found';
      return file;
    },
    refresh_portable_indexes: () => world.portable,
    'plugin:dialog|open': () => world.picked,
  };
}

// A registered repository as "list_repositories" answers it.
export const registered = (
  id: string,
  patch: Partial<RegisteredRepository> = {},
): RegisteredRepository => ({
  id,
  path: `/src/${id}`,
  name: id,
  readOnly: true,
  syncIndex: false,
  registeredAt: '2024-05-01T10:00:00+00:00',
  updatedAt: '2024-05-01T10:00:00+00:00',
  indexStatus: 'ready',
  ...patch,
});
