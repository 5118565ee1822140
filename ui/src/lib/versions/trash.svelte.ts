// The Trash page: the trashed notes, their restore, and emptying the Trash after a confirmation
// that names exactly the entries it deletes. One operation at a time; each reloads the list,
// also after a failure.

import {errorText} from '../ipc/bridge';
import type {TrashListing} from '../ipc/types';

export const TRASH_TEXTS = {
  heading: 'Trash',
  intro: 'Restore notes here. Emptying Trash permanently deletes the selected trash contents.',
  restored: 'Note restored.',
  empty: 'Trash is empty.',
  loading: 'Loading…',
  emptyButton: 'Empty Trash…',
  confirmDelete: 'Delete permanently',
  cancel: 'Cancel',
  restore: 'Restore',
} as const;

export const confirmText = (count: number) =>
  `Permanently delete ${count} notes? This cannot be undone.`;
export const deletedText = (count: number) =>
  `${count} notes permanently deleted. They cannot be recovered in Tavlo.`;

export interface TrashClient {
  listTrash(): Promise<TrashListing>;
  restoreNote(id: string): Promise<unknown>;
  emptyTrash(ids: string[]): Promise<{deleted: number}>;
}

export class TrashPage {
  trash = $state.raw<TrashListing>({entries: [], warnings: []});
  busy = $state(false);
  error = $state<string | null>(null);
  message = $state<string | null>(null);
  // The ids the open confirmation would delete, or null.
  confirmation = $state.raw<string[] | null>(null);
  private disposed = false;

  constructor(
    private readonly client: TrashClient,
    // A note came back: the workspace's lists are stale.
    private readonly restored: () => void = () => {},
  ) {}

  open(): Promise<void> {
    this.confirmation = null;
    this.message = null;
    return this.run(async () => {});
  }

  restore(id: string): Promise<void> {
    if (this.confirmation) return Promise.resolve();
    return this.run(async () => {
      await this.client.restoreNote(id);
      this.message = TRASH_TEXTS.restored;
      this.restored();
    });
  }

  askEmpty() {
    if (this.busy || this.trash.entries.length === 0) return;
    this.confirmation = this.trash.entries.map((e) => e.id);
  }

  cancel() {
    this.confirmation = null;
  }

  // Deletes the confirmed entries, not whatever the Trash holds by now.
  confirmEmpty(): Promise<void> {
    const ids = this.confirmation;
    if (!ids) return Promise.resolve();
    return this.run(async () => {
      const {deleted} = await this.client.emptyTrash(ids);
      this.confirmation = null;
      this.message = deletedText(deleted);
    });
  }

  dispose() {
    this.disposed = true;
  }

  private async run(operation: () => Promise<void>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = null;
    try {
      await operation();
    } catch (e) {
      if (!this.disposed) this.error = errorText(e);
    }
    try {
      const trash = await this.client.listTrash();
      if (!this.disposed) this.trash = trash;
    } catch (e) {
      if (!this.disposed) this.error ??= errorText(e);
    }
    this.busy = false;
  }
}

// A time the native side wrote (ISO 8601) as the rest of the UI shows times: the local date and
// time; null when it is not a time, so the text is shown as it came.
export function localTime(iso: string): string | null {
  const at = new Date(iso);
  return iso && !Number.isNaN(at.getTime()) ? at.toLocaleString() : null;
}
