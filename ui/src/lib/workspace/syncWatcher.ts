// The sync lifecycle watcher: tells the native coordinator whether the window is in the
// foreground and when the network came back, and follows "sync-activity" to show sync attention
// and to re-read what another device changed.

import {errorText} from '../ipc/bridge';
import {CommandError, EVENTS, ListenerScope, type EventPort} from '../ipc/client';
import type {SyncActivity} from '../ipc/types';
import {reportDiagnostic, type DiagnosticCode} from '../diagnostics';

export const SYNC_WATCHER_TEXTS = {
  startFailed: 'Automatic sync could not start: ',
} as const;

export interface SyncWatcherClient {
  setSyncForeground(foreground: boolean): Promise<unknown>;
  requestAutoSync(): Promise<unknown>;
  getSyncActivity(): Promise<SyncActivity | null>;
}

// The window's visibility and network signals; each `on…` answers its removal.
export interface WindowSignals {
  visible(): boolean;
  onVisibility(handler: () => void): () => void;
  onOnline(handler: () => void): () => void;
}

export interface SyncWatcherHost {
  // The activity the notices strip shows; null shows nothing.
  show(activity: SyncActivity | null): void;
  // Re-reads the open note from disk and refreshes the workspace.
  reread(): Promise<void>;
  status(text: string): void;
  report?(code: DiagnosticCode): void;
}

export function documentSignals(): WindowSignals {
  return {
    visible: () => document.visibilityState === 'visible',
    onVisibility(handler) {
      document.addEventListener('visibilitychange', handler);
      return () => document.removeEventListener('visibilitychange', handler);
    },
    onOnline(handler) {
      window.addEventListener('online', handler);
      return () => window.removeEventListener('online', handler);
    },
  };
}

export class SyncWatcher {
  private handled = 0; // the highest generation handled
  private applied = 0; // the highest materialised generation applied
  private lifecycleReported = false;
  private disposed = false;
  private readonly scope: ListenerScope;
  private readonly removals: (() => void)[] = [];

  constructor(
    private readonly client: SyncWatcherClient,
    events: EventPort,
    private readonly signals: WindowSignals,
    private readonly host: SyncWatcherHost,
  ) {
    this.scope = new ListenerScope(events);
  }

  // Resolves once listening and the stored activity was handled.
  async start(): Promise<void> {
    this.sendForeground();
    this.removals.push(
      this.signals.onVisibility(() => this.sendForeground()),
      this.signals.onOnline(() => {
        if (!this.disposed && this.signals.visible())
          this.client.requestAutoSync().catch((e) => this.lifecycleFailed(e));
      }),
    );
    try {
      await this.scope.listen<SyncActivity>(EVENTS.syncActivity, (a) => void this.handle(a));
      if (this.disposed) return;
      const stored = await this.client.getSyncActivity();
      if (stored) await this.handle(stored);
    } catch (e) {
      this.lifecycleFailed(e);
    }
  }

  dispose() {
    this.disposed = true;
    this.scope.dispose();
    for (const remove of this.removals.splice(0)) remove();
  }

  private sendForeground() {
    if (this.disposed) return;
    this.client.setSyncForeground(this.signals.visible()).catch((e) => this.lifecycleFailed(e));
  }

  // A build whose native side has no sync yet is not a failure to report.
  private lifecycleFailed(e: unknown) {
    if (this.disposed || (e instanceof CommandError && e.kind === 'notAvailableYet')) return;
    if (!this.lifecycleReported) {
      this.lifecycleReported = true;
      (this.host.report ?? reportDiagnostic)('sync.lifecycle');
    }
    this.host.status(SYNC_WATCHER_TEXTS.startFailed + errorText(e));
  }

  // A "started" activity is shown but leaves its generation open for the outcome that follows.
  async handle(activity: SyncActivity | null): Promise<void> {
    if (this.disposed || !activity || activity.generation <= this.handled) return;
    if (activity.phase !== 'started') this.handled = activity.generation;
    try {
      this.host.show(activity.phase === 'succeeded' ? null : activity);
      if (activity.materializedGeneration > this.applied) {
        this.applied = activity.materializedGeneration;
        await this.host.reread();
      }
    } catch (e) {
      if (this.disposed) return;
      (this.host.report ?? reportDiagnostic)('sync.refresh');
      this.host.status(errorText(e));
    }
  }
}
