// The Sync section's state: the relay status, creating a relay Garden, pairing material for
// another device, joining a Garden from a pairing code, sync now and disconnect.

import {errorText} from '../ipc/bridge';
import type {PairingMaterial, SyncExchange, SyncPairingInspection, SyncStatus} from '../ipc/types';

export const SYNC_TEXTS = {
  loadFailed: 'Could not load sync settings: ',
  synced: (e: SyncExchange) =>
    `Synced · ${e.uploadedBundles} sent, ${e.downloadedBundles} received.`,
  syncFailed: 'Sync needs attention: ',
  pairFailed: 'Could not prepare pairing: ',
  disconnected: 'This device is disconnected. Relay data was left for paired devices until expiry.',
  disconnectFailed: 'Could not disconnect: ',
  reviewed: 'Pairing code is valid. Review it before connecting.',
  inspectFailed: 'Could not inspect pairing code: ',
  connecting: 'Connecting to relay…',
  connected: (e: SyncExchange) =>
    `Connected · ${e.changedDocuments} document${e.changedDocuments === 1 ? '' : 's'} received.` +
    (e.status?.lastError ? ' Local pairing changes are waiting to sync.' : ''),
  joinFailed: 'Could not connect to this Garden: ',
  created: 'Encrypted relay created. Pair another device before closing this code.',
  createFailed: 'Could not create relay: ',
  copied: 'Pairing code copied.',
  copyFailed: 'Could not copy pairing code: ',
} as const;

// The relay address the field starts with: a build setting, empty when the build names none.
export const DEFAULT_RELAY_URL: string = import.meta.env?.VITE_TAVLO_DEFAULT_RELAY_URL ?? '';

export type JoinChoice = 'merge' | 'deleteCurrent';

export interface SyncSettingsClient {
  getSyncStatus(): Promise<SyncStatus>;
  syncNow(): Promise<SyncExchange>;
  getPairingMaterial(): Promise<PairingMaterial>;
  disconnectSync(): Promise<unknown>;
  inspectSyncPairing(pairingCode: string): Promise<SyncPairingInspection>;
  joinSyncGarden(pairingCode: string, choice: JoinChoice): Promise<SyncExchange>;
  createSyncGarden(relayUrl: string, creationToken: string): Promise<PairingMaterial>;
}

export class SyncSettings {
  status = $state<SyncStatus | null>(null);
  material = $state<PairingMaterial | null>(null);
  relayUrl = $state(DEFAULT_RELAY_URL);
  token = $state('');
  code = $state('');
  inspection = $state<SyncPairingInspection | null>(null);
  busy = $state(false);
  message = $state('');
  flowMessage = $state('');
  flowError = $state(false);
  dialogOpen = $state(false);

  constructor(private readonly client: SyncSettingsClient) {}

  async load(): Promise<void> {
    try {
      this.status = await this.client.getSyncStatus();
    } catch (e) {
      this.message = SYNC_TEXTS.loadFailed + errorText(e);
    }
  }

  // Runs one action with the buttons disabled; none starts while another runs.
  private async run(step: () => Promise<void>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      await step();
    } finally {
      this.busy = false;
    }
  }

  syncNow(): Promise<void> {
    return this.run(async () => {
      try {
        const answer = await this.client.syncNow();
        if (answer.status) this.status = answer.status;
        this.message = SYNC_TEXTS.synced(answer);
      } catch (e) {
        this.message = SYNC_TEXTS.syncFailed + errorText(e);
        await this.load();
      }
    });
  }

  pair(): Promise<void> {
    return this.run(async () => {
      try {
        this.material = await this.client.getPairingMaterial();
      } catch (e) {
        this.message = SYNC_TEXTS.pairFailed + errorText(e);
      }
    });
  }

  disconnect(): Promise<void> {
    return this.run(async () => {
      try {
        await this.client.disconnectSync();
        await this.load();
        this.material = null;
        this.message = SYNC_TEXTS.disconnected;
      } catch (e) {
        this.message = SYNC_TEXTS.disconnectFailed + errorText(e);
      }
    });
  }

  private flow(text: string, error = false) {
    this.flowMessage = text;
    this.flowError = error;
  }

  // Typing a code drops what was reviewed for the previous one.
  typeCode(code: string) {
    this.code = code;
    this.inspection = null;
    this.message = '';
    this.flow('');
  }

  get canReview() {
    return !this.busy && this.code.trim() !== '';
  }

  review(): Promise<void> {
    if (!this.canReview) return Promise.resolve();
    return this.run(async () => {
      try {
        this.inspection = await this.client.inspectSyncPairing(this.code.trim());
        this.flow(SYNC_TEXTS.reviewed);
      } catch (e) {
        this.flow(SYNC_TEXTS.inspectFailed + errorText(e), true);
      }
    });
  }

  // "Connect this Garden": a device that already has notes chooses merge or delete first.
  connect(): Promise<void> {
    if (!this.inspection || this.busy) return Promise.resolve();
    if (this.inspection.currentGardenHasNotes) {
      this.dialogOpen = true;
      return Promise.resolve();
    }
    return this.join('merge');
  }

  cancelDialog() {
    this.dialogOpen = false;
  }

  join(choice: JoinChoice): Promise<void> {
    this.dialogOpen = false;
    return this.run(async () => {
      this.flow(SYNC_TEXTS.connecting);
      try {
        const answer = await this.client.joinSyncGarden(this.code.trim(), choice);
        if (answer.status) this.status = answer.status;
        this.code = '';
        this.inspection = null;
        this.flow(SYNC_TEXTS.connected(answer));
      } catch (e) {
        this.flow(SYNC_TEXTS.joinFailed + errorText(e), true);
      }
    });
  }

  get canCreate() {
    return !this.busy && this.relayUrl.trim() !== '' && this.token.trim() !== '';
  }

  create(): Promise<void> {
    if (!this.canCreate) return Promise.resolve();
    return this.run(async () => {
      try {
        const material = await this.client.createSyncGarden(
          this.relayUrl.trim(),
          this.token.trim(),
        );
        this.material = material;
        this.token = '';
        this.status = material.status;
        this.message = SYNC_TEXTS.created;
      } catch (e) {
        this.message = SYNC_TEXTS.createFailed + errorText(e);
      }
    });
  }

  async copyCode(write: (text: string) => Promise<void>): Promise<void> {
    if (!this.material) return;
    try {
      await write(this.material.pairingCode);
      this.message = SYNC_TEXTS.copied;
    } catch (e) {
      this.message = SYNC_TEXTS.copyFailed + errorText(e);
    }
  }
}
