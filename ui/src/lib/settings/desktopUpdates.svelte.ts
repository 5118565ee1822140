// The desktop update controller: checks, downloads and installs application releases through
// the shell's signed updater. Only the desktop shell has one; elsewhere the section is hidden.

import {errorText} from '../ipc/bridge';
import type {CommandClient, EventPort} from '../ipc/client';
import type {UpdaterDownloadEvent, UpdaterRelease} from '../ipc/types';

export const UPDATE_TEXTS = {
  saveFailed: 'Tavlo could not save your note. Resolve the save problem before restarting.',
} as const;

export type UpdatePhase =
  | 'idle'
  | 'checking'
  | 'available'
  | 'current'
  | 'failed'
  | 'downloading'
  | 'ready'
  | 'saving'
  | 'installing';

export interface UpdaterPort {
  version(): Promise<string>;
  check(): Promise<UpdaterRelease | null>;
  download(release: UpdaterRelease, onEvent: (e: UpdaterDownloadEvent) => void): Promise<void>;
  install(release: UpdaterRelease): Promise<void>;
  close(release: UpdaterRelease): Promise<void>;
  restart(): Promise<void>;
}

export interface UpdateHost {
  // Saves the open note and everything with it; false when something could not be saved.
  saveEverything(): Promise<boolean>;
}

// The IPC bridge is there and the user agent names no mobile platform.
export function inDesktopShell(hasBridge: boolean, userAgent: string): boolean {
  return hasBridge && !/Android|iPhone|iPad|iPod/.test(userAgent);
}

// The downloaded share in whole percent, at most 100; null while the total is unknown.
export function downloadPercent(downloaded: number, total: number | null): number | null {
  if (total === null || total <= 0) return null;
  return Math.min(100, Math.round((downloaded * 100) / total));
}

export class DesktopUpdates {
  phase = $state<UpdatePhase>('idle');
  release = $state<UpdaterRelease | null>(null);
  currentVersion = $state('');
  downloadedBytes = $state(0);
  totalBytes = $state<number | null>(null);
  error = $state('');
  private autoChecked = false;

  constructor(
    private readonly updater: UpdaterPort,
    private readonly host: UpdateHost,
  ) {}

  async check(): Promise<void> {
    if (['checking', 'downloading', 'saving', 'installing'].includes(this.phase)) return;
    this.phase = 'checking';
    this.error = '';
    try {
      if (!this.currentVersion) this.currentVersion = await this.updater.version();
      const found = await this.updater.check();
      const held = this.release;
      if (held && held.rid !== found?.rid) {
        this.release = null;
        void this.updater.close(held).catch(() => {});
      }
      this.release = found;
      this.downloadedBytes = 0;
      this.totalBytes = null;
      this.phase = found ? 'available' : 'current';
    } catch (e) {
      this.phase = 'failed';
      this.error = errorText(e);
    }
  }

  // Once per workspace, from its prepare step.
  autoCheck(): Promise<void> {
    if (this.autoChecked) return Promise.resolve();
    this.autoChecked = true;
    return this.check();
  }

  async download(): Promise<void> {
    const release = this.release;
    if (this.phase !== 'available' || !release) return;
    this.phase = 'downloading';
    this.downloadedBytes = 0;
    this.totalBytes = null;
    try {
      await this.updater.download(release, (e) => {
        if (e.event === 'Started') {
          this.totalBytes = e.data.contentLength ?? null;
          this.downloadedBytes = 0;
        } else if (e.event === 'Progress') {
          this.downloadedBytes += e.data.chunkLength;
        }
      });
      this.phase = 'ready';
    } catch (e) {
      this.phase = 'available';
      this.error = errorText(e);
    }
  }

  async installAndRestart(): Promise<void> {
    const release = this.release;
    if (this.phase !== 'ready' || !release) return;
    this.phase = 'saving';
    let saved = false;
    try {
      saved = await this.host.saveEverything();
    } catch {
      saved = false;
    }
    if (!saved) {
      this.phase = 'ready';
      this.error = UPDATE_TEXTS.saveFailed;
      return;
    }
    this.phase = 'installing';
    try {
      await this.updater.install(release);
      await this.updater.restart();
    } catch (e) {
      this.phase = 'ready';
      this.error = errorText(e);
    }
  }

  dispose() {
    const held = this.release;
    this.release = null;
    if (held) void this.updater.close(held).catch(() => {});
  }
}

// The shell's updater over the command client; a download's progress arrives as events under a
// name the download call gives the shell.
export function shellUpdater(client: CommandClient, events: EventPort): UpdaterPort {
  let downloads = 0;
  return {
    version: () => client.appVersion(),
    check: () => client.updaterCheck(),
    async download(release, onEvent) {
      const channel = `updater:download:${++downloads}`;
      const unlisten = await events.listen<UpdaterDownloadEvent>(channel, onEvent);
      try {
        await client.updaterDownload(release.rid, channel);
      } finally {
        unlisten();
      }
    },
    install: async (release) => void (await client.updaterInstall(release.rid)),
    close: async (release) => void (await client.closeResource(release.rid)),
    restart: async () => void (await client.restartApp()),
  };
}
