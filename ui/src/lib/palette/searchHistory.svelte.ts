// The two search histories: the recent search keywords (queries the user submitted) and the
// search documents (results opened from a search, each with the query that found it). Each list
// is replaced by the answer of its latest recording; a reload started before a recording never
// overwrites what that recording answered.

import {errorText} from '../ipc/bridge';
import type {RecentSearch, SearchDocument, SearchHit} from '../ipc/types';
import {sourceIdentity} from './operations';

export const SEARCH_HISTORY_TEXTS = {
  notSaved: 'Search history could not be saved: ',
  documentNotSaved: 'Search document history could not be saved: ',
  unavailable: 'Search history unavailable: ',
  foundThrough: 'Found through search',
  recentKeywords: 'Recent search keywords',
} as const;

export interface SearchHistoryClient {
  recordRecentSearch(query: string): Promise<RecentSearch[]>;
  listSearchDocuments(): Promise<SearchDocument[]>;
  recordSearchDocument(hit: SearchHit, query: string): Promise<SearchDocument[]>;
}

export interface SearchHistoryHost {
  // Null outside the native shell: nothing is recorded.
  client(): SearchHistoryClient | null;
  status(text: string): void;
  disposed(): boolean;
}

// What a search result points at: ["web", page id], ["note", note id] or
// ["repository", repository id, path], as JSON text so that identities compare as strings.
export function hitIdentity(hit: SearchHit): string {
  if (hit.sourceType === 'web') return JSON.stringify(['web', hit.webPageId ?? null]);
  if (hit.sourceType === 'note') return JSON.stringify(['note', hit.noteId]);
  return JSON.stringify(['repository', hit.repositoryId, hit.path]);
}

export const noteDocumentIdentity = (id: string) => JSON.stringify(['note', id]);
// The same JSON array the palette's operations name a source with.
export const sourceDocumentIdentity = sourceIdentity;

export class SearchHistory {
  recent = $state.raw<RecentSearch[]>([]);
  documents = $state.raw<SearchDocument[]>([]);
  // Why the search documents could not be loaded or recorded; empty when they could.
  documentsError = $state('');

  // Recordings started; a list answer is applied only when none started since its request.
  private recentRecords = 0;
  private documentRecords = 0;
  private documentLoads = 0;

  constructor(private readonly host: SearchHistoryHost) {}

  // The distinct recent keywords, newest first.
  get keywords(): string[] {
    return [...new Set(this.recent.map((r) => r.query))];
  }

  // The query of the first search document that opened this identity, or null.
  originatingQuery(identity: string | null): string | null {
    if (identity === null) return null;
    return this.documents.find((d) => hitIdentity(d.hit) === identity)?.query ?? null;
  }

  // The user submitted a query (Enter, or a result opened): a blank one records nothing.
  async recordQuery(query: string): Promise<void> {
    const client = this.host.client();
    if (!client || query.trim() === '') return;
    const mark = ++this.recentRecords;
    try {
      const list = await client.recordRecentSearch(query);
      if (mark === this.recentRecords && !this.host.disposed()) this.recent = list;
    } catch (e) {
      if (!this.host.disposed()) this.host.status(SEARCH_HISTORY_TEXTS.notSaved + errorText(e));
    }
  }

  // Marks the start of a reload of the recent keywords; pass the mark to applyRecent.
  recentMark(): number {
    return this.recentRecords;
  }

  applyRecent(list: RecentSearch[], mark: number) {
    if (mark === this.recentRecords && !this.host.disposed()) this.recent = list;
  }

  // A result opened from a search: recorded with the trimmed query, unless that is empty.
  // `fromCurrentWork` names the failure as Current work's own.
  async recordDocument(hit: SearchHit, query: string, fromCurrentWork = false): Promise<void> {
    const client = this.host.client();
    const trimmed = query.trim();
    if (!client || trimmed === '') return;
    const mark = ++this.documentRecords;
    try {
      const list = await client.recordSearchDocument(hit, trimmed);
      if (mark !== this.documentRecords || this.host.disposed()) return;
      this.documents = list;
      this.documentsError = '';
    } catch (e) {
      if (this.host.disposed()) return;
      const text = errorText(e);
      if (mark === this.documentRecords) this.documentsError = text;
      this.host.status(
        (fromCurrentWork ? SEARCH_HISTORY_TEXTS.notSaved : SEARCH_HISTORY_TEXTS.documentNotSaved) +
          text,
      );
    }
  }

  // Reads the search documents again; applied only when no recording and no newer reload
  // started meanwhile.
  async reloadDocuments(): Promise<void> {
    const client = this.host.client();
    if (!client) return;
    const load = ++this.documentLoads;
    const records = this.documentRecords;
    const current = () =>
      load === this.documentLoads && records === this.documentRecords && !this.host.disposed();
    try {
      const list = await client.listSearchDocuments();
      if (!current()) return;
      this.documents = list;
      this.documentsError = '';
    } catch (e) {
      if (current()) this.documentsError = errorText(e);
    }
  }
}
