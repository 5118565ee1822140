// The daily notes of the workspace: the calendar's day (the open daily note's once one opens),
// choosing a day, stepping one day back or forward, and today. Opening goes through the
// workspace's page changes; this keeps the day the calendar shows in step with what opened.

import {errorText} from '../ipc/bridge';
import {localDate} from '../ipc/client';
import type {NoteDocument} from '../ipc/types';
import {shiftDate} from './pageHistory';
import {formatPagePath, type Page} from './pagePath';
import {WORKSPACE_TEXTS} from './texts';
import type {OpenOutcome} from './router';

// What the daily notes need of the workspace.
export interface DailyNotesHost {
  page(): Page;
  // The open note, or null.
  doc(): NoteDocument | null;
  openPage(path: string): Promise<OpenOutcome>;
  setStatus(text: string): void;
  refresh(): Promise<void>;
  // Why the open note could not be saved, when it could not.
  saveError(): string | null;
  // The page of note `id` should take the caret in its text when it shows.
  focusText(id: string): void;
}

export class DailyNotes {
  // The calendar's day and whether a day change runs.
  date = $state(localDate());
  changing = $state(false);

  constructor(private readonly host: DailyNotesHost) {}

  // A daily note opened (by any way in): the calendar shows its day.
  opened(doc: NoteDocument | null) {
    if (doc?.kind === 'daily' && doc.date) this.date = doc.date;
  }

  // Opens the daily note of `date`; the calendar goes back to its previous day when that fails.
  async choose(date: string): Promise<OpenOutcome> {
    const host = this.host;
    const open = host.doc();
    const previous = open?.kind === 'daily' && open.date ? open.date : this.date;
    this.date = date;
    let outcome: OpenOutcome;
    try {
      outcome = await host.openPage(formatPagePath({kind: 'daily', date}));
    } catch (e) {
      this.date = previous;
      host.setStatus(errorText(e));
      void host.refresh();
      return 'refused';
    }
    const doc = host.doc();
    if (outcome === 'opened' && doc) {
      if (doc.date) this.date = doc.date;
      host.setStatus(doc.content.trim() ? WORKSPACE_TEXTS.savedLocally : WORKSPACE_TEXTS.newNote);
    } else {
      this.date = previous;
      // A refusal means another navigation runs, which reports for itself.
      if (outcome === 'blocked')
        host.setStatus(
          WORKSPACE_TEXTS.saveFailed + (host.saveError() ?? WORKSPACE_TEXTS.currentRemains),
        );
    }
    void host.refresh();
    return outcome;
  }

  // One day back or forward from the open daily note; one step at a time.
  async step(days: number): Promise<OpenOutcome> {
    const doc = this.host.doc();
    if (this.host.page().kind !== 'daily' || !doc || doc.kind !== 'daily' || this.changing)
      return 'refused';
    const next = shiftDate(doc.date ?? this.date, days);
    if (!next) return 'refused';
    this.changing = true;
    try {
      return await this.choose(next);
    } finally {
      this.changing = false;
    }
  }

  // Today's daily note, opened to be written in: its text takes the caret, so what the user
  // types next lands there (also when it was open already).
  async today(): Promise<OpenOutcome> {
    const outcome = await this.choose(localDate());
    const doc = this.host.doc();
    if (outcome === 'opened' && doc?.kind === 'daily') this.host.focusText(doc.id);
    return outcome;
  }
}
