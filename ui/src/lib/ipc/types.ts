// Answer shapes the UI reads. Fields the UI does not read are left out.

export type NoteKind = 'note' | 'daily';

export interface NoteDocument {
  id: string;
  kind: NoteKind;
  title: string | null;
  date: string | null;
  content: string;
  updatedAt?: string;
  pinned?: boolean;
  project?: boolean;
  tocDepth?: number;
  [key: string]: unknown;
}

export interface NoteSummary {
  id: string;
  kind: NoteKind;
  title: string;
  date: string | null;
  updatedAt: string;
  preview: string;
  project?: boolean;
  pinned?: boolean;
  tocDepth?: number;
  tags?: string[];
  linkTargets?: string[];
}

export interface NoteListFailure {
  path: string;
  reason: string;
}

export interface NoteList {
  notes: NoteSummary[];
  failures: NoteListFailure[];
}

export interface PageVisit {
  path: string;
}

export interface PageHistoryAnswer {
  visits: PageVisit[];
  lastOpenedFile?: string | null;
}

export interface AlphaUiBootAnswer {
  generation?: number | null;
  redirectUrl?: string | null;
  rollbackNotice?: boolean;
}

export interface RecentRepositoryDocument {
  repositoryId: string;
  repositoryName?: string;
  path: string;
  title?: string;
  preview?: string;
}

export interface RecentRepositoryDocuments {
  documents: RecentRepositoryDocument[];
  warnings: string[];
}

export interface SearchDocument {
  query: string;
  hit: {
    sourceType: 'note' | 'repository' | 'web';
    title?: string;
    preview?: string;
    noteId?: string;
    webPageId?: string;
    snapshotId?: string;
    repositoryId?: string;
    path?: string;
    sourceLine?: number;
  };
  [key: string]: unknown;
}

export interface SyncActivity {
  generation: number;
  phase: string;
  materializedGeneration: number;
  attention: 'none' | 'attention' | 'delayed' | 'actionRequired';
}

export type LifecycleRequest = 'close' | 'quit';
