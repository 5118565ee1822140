// The Markdown of a captured page as the user edits it: saved 500 ms after the last change, and
// kept meanwhile as a draft in the window's local storage so that a crash or a failed save loses
// nothing. A draft that belongs to another saved version is shown, never silently saved over.

import {errorText} from '../ipc/bridge';
import type {WebPageView} from '../ipc/types';

export const WEB_TEXT_TEXTS = {
  recoveredDiffers:
    'Recovered pending edits differ from the saved version. Copy your edits before reopening.',
  restoreFailed: 'Could not restore pending edits: ',
  storeFailed: 'Draft recovery could not be stored: ',
  clearFailed: 'Saved, but draft recovery could not be cleared: ',
  discardFailed: 'Pending draft could not be discarded: ',
} as const;

export const WEB_SAVE_DELAY_MS = 500;
export const WEB_DRAFT_PREFIX = 'tavlo:web-draft:';

export interface WebTextClient {
  saveWebText(
    id: string,
    content: string,
    expectedVersion: string,
    snapshotId?: string,
  ): Promise<WebPageView>;
  unsaveWebPage(id: string, expectedVersion: string, snapshotId?: string): Promise<WebPageView>;
}

// Local storage, or a stand-in; every call may throw (quota, storage switched off).
export interface DraftStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const draftKey = (view: WebPageView) =>
  `${WEB_DRAFT_PREFIX}${view.gardenScope}:${view.page.id}`;

// The snapshot a save or unsave names: only while the text is still the captured one.
const snapshotOf = (view: WebPageView) =>
  !view.edited && view.snapshotId ? view.snapshotId : undefined;

export class WebTextEditor {
  page = $state.raw<WebPageView | null>(null);
  content = $state('');
  savedText = $state('');
  expectedVersion = $state('');
  error = $state('');
  saving = $state(false);
  readonly dirty = $derived(this.page !== null && this.content !== this.savedText);

  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight: Promise<boolean> | null = null;

  constructor(
    private readonly client: WebTextClient,
    private readonly storage: DraftStorage,
    // The open palette re-runs its preview (the saved text is searchable).
    private readonly refreshPalette: () => void = () => {},
  ) {}

  load(view: WebPageView) {
    this.cancelTimer();
    this.page = view;
    this.content = view.content ?? '';
    this.savedText = this.content;
    this.expectedVersion = view.version;
    this.error = '';
    try {
      const raw = this.storage.getItem(draftKey(view));
      if (raw === null) return;
      const draft = JSON.parse(raw) as {content?: unknown; version?: unknown} | null;
      if (typeof draft?.content !== 'string' || typeof draft.version !== 'string') return;
      this.content = draft.content;
      this.expectedVersion = draft.version;
      if (draft.version !== view.version) this.error = WEB_TEXT_TEXTS.recoveredDiffers;
    } catch (e) {
      this.error = WEB_TEXT_TEXTS.restoreFailed + errorText(e);
    }
  }

  // The page went away: nothing is pending any more (the guard saved it first).
  clear() {
    this.cancelTimer();
    this.page = null;
    this.content = '';
    this.savedText = '';
    this.expectedVersion = '';
    this.error = '';
  }

  update(text: string) {
    if (!this.page || text === this.content) return;
    this.content = text;
    this.storeDraft();
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.save();
    }, WEB_SAVE_DELAY_MS);
  }

  // Saves pending text; also the guard before any navigation away. False when it failed.
  async save(): Promise<boolean> {
    this.cancelTimer();
    for (;;) {
      if (this.inFlight) {
        if (!(await this.inFlight)) return false;
        continue;
      }
      if (!this.page || this.content === this.savedText) return true;
      const run = this.runSave(this.page);
      this.inFlight = run;
      try {
        if (!(await run)) return false;
      } finally {
        this.inFlight = null;
      }
    }
  }

  private async runSave(view: WebPageView): Promise<boolean> {
    const sent = this.content;
    this.saving = true;
    try {
      const answer = await this.client.saveWebText(
        view.page.id,
        sent,
        this.expectedVersion,
        snapshotOf(view),
      );
      if (this.page !== view) return true;
      this.page = answer;
      this.expectedVersion = answer.version;
      this.savedText = sent;
      this.error = '';
      if (this.content === sent) this.removeDraft(answer, WEB_TEXT_TEXTS.clearFailed);
      else this.storeDraft();
      this.refreshPalette();
      return true;
    } catch (e) {
      this.error = errorText(e);
      return false;
    } finally {
      this.saving = false;
    }
  }

  // Removes the saved versions and edits of a saved page; its answer becomes the page.
  async unsave(): Promise<boolean> {
    if (!(await this.save())) return false;
    const view = this.page;
    if (!view?.saved) return false;
    try {
      const answer = await this.client.unsaveWebPage(
        view.page.id,
        this.expectedVersion,
        snapshotOf(view),
      );
      this.page = answer;
      this.content = answer.content ?? '';
      this.savedText = this.content;
      this.expectedVersion = answer.version;
      this.error = '';
      return true;
    } catch (e) {
      this.error = errorText(e);
      return false;
    }
  }

  // Drops the pending edits: back to the saved text. False when the draft could not be removed.
  discard(): boolean {
    const view = this.page;
    if (this.saving || !view) return false;
    this.cancelTimer();
    if (!this.removeDraft(view, WEB_TEXT_TEXTS.discardFailed)) return false;
    this.content = this.savedText;
    this.expectedVersion = view.version;
    this.error = '';
    return true;
  }

  dispose() {
    this.cancelTimer();
  }

  private cancelTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private storeDraft() {
    const view = this.page!;
    try {
      this.storage.setItem(
        draftKey(view),
        JSON.stringify({content: this.content, version: this.expectedVersion}),
      );
    } catch (e) {
      this.error = WEB_TEXT_TEXTS.storeFailed + errorText(e);
    }
  }

  private removeDraft(view: WebPageView, failure: string): boolean {
    try {
      this.storage.removeItem(draftKey(view));
      return true;
    } catch (e) {
      this.error = failure + errorText(e);
      return false;
    }
  }
}
