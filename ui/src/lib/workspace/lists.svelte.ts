// The lists Current work shows: the notes with their read failures, and the recent repository
// documents; a reload also brings the repositories with their index status and the recent
// search keywords up to date. Each reload carries a sequence number, and only the latest applies
// its answers; a note list changed here after a reload began is not replaced by that reload.

import {errorText} from '../ipc/bridge';
import type {CommandClient} from '../ipc/client';
import type {NoteListFailure, NoteSummary, RecentRepositoryDocument} from '../ipc/types';
import type {SearchHistory} from '../palette/searchHistory.svelte';
import type {RepositoryIndex} from '../repositories/repositories.svelte';

// What the lists need of the workspace.
export interface ListsHost {
  client(): CommandClient | null;
  disposed(): boolean;
  searchHistory(): SearchHistory;
  repositories(): RepositoryIndex;
}

export class CurrentWorkLists {
  notes = $state<NoteSummary[]>([]);
  failures = $state<NoteListFailure[]>([]);
  // Why the note list could not be read; the previous list stays.
  error = $state('');
  repoDocs = $state<RecentRepositoryDocument[]>([]);
  repoWarnings = $state<string[]>([]);

  private seq = 0; // sequence number of the latest reload
  private localChange = 0; // bumped when the note list changed here, not by a reload

  constructor(private readonly host: ListsHost) {}

  // The note list changed here (a note opened that it lacks): a running reload keeps it.
  changedHere() {
    this.localChange++;
  }

  // A saved note's entry goes to the front at once, ahead of the next reload.
  saved(entry: NoteSummary) {
    this.localChange++;
    this.notes = [entry, ...this.notes.filter((n) => n.id !== entry.id)];
  }

  // The notes, then the repositories, their index status and the recent keywords together,
  // then the recent repository documents.
  async reload(): Promise<void> {
    const host = this.host;
    const client = host.client();
    if (!client) return;
    const seq = ++this.seq;
    const localAtStart = this.localChange;
    try {
      const answer = await client.listNotes();
      if (seq !== this.seq || host.disposed()) return;
      if (localAtStart === this.localChange) this.notes = answer.notes;
      this.failures = answer.failures;
      this.error = '';
    } catch (e) {
      if (seq === this.seq) this.error = errorText(e);
    }
    const searchHistory = host.searchHistory();
    const repositories = host.repositories();
    const recentMark = searchHistory.recentMark();
    const [repos, recent, statuses] = await Promise.allSettled([
      client.listRepositories(),
      client.listRecentSearches(),
      client.listIndexStatus(),
    ]);
    if (seq !== this.seq || host.disposed()) return;
    const value = <T>(r: PromiseSettledResult<T>) => (r.status === 'fulfilled' ? r.value : null);
    repositories.applyLists(value(repos), value(statuses));
    const failed = [repos, statuses].find((r) => r.status === 'rejected');
    repositories.error = failed ? errorText(failed.reason) : '';
    if (recent.status === 'fulfilled') searchHistory.applyRecent(recent.value, recentMark);
    try {
      const docs = await client.listRecentRepositoryDocuments();
      if (seq !== this.seq || host.disposed()) return;
      this.repoDocs = docs.documents;
      this.repoWarnings = docs.warnings;
    } catch (e) {
      if (seq === this.seq) this.repoWarnings = [errorText(e)];
    }
  }
}
