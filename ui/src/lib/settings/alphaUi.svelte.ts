// The Alpha UI section's controller: the status of the interface bundle, checking for and
// installing a newer one, and going back to the packaged interface.

import {errorText} from '../ipc/bridge';
import type {AlphaUiRelease, AlphaUiStatus} from '../ipc/types';

export const ALPHA_UI_TEXTS = {
  latest: 'This is the latest Alpha UI for this app.',
} as const;

export type AlphaUiPhase = 'idle' | 'loading' | 'checking' | 'installing';

export interface AlphaUiClient {
  getAlphaUiStatus(): Promise<AlphaUiStatus>;
  checkAlphaUi(): Promise<{release: AlphaUiRelease | null}>;
  installAlphaUi(generation: number): Promise<{activationUrl: string}>;
  usePackagedUi(): Promise<{redirectUrl: string}>;
}

// Compressed size in MB with one decimal.
export function releaseSize(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export class AlphaUiSettings {
  phase = $state<AlphaUiPhase>('idle');
  status = $state<AlphaUiStatus | null>(null);
  release = $state<AlphaUiRelease | null>(null);
  error = $state('');
  notice = $state('');

  constructor(
    private readonly client: AlphaUiClient,
    private readonly replaceLocation: (url: string) => void,
  ) {}

  async load(): Promise<void> {
    if (this.phase !== 'idle') return;
    this.phase = 'loading';
    try {
      this.status = await this.client.getAlphaUiStatus();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.phase = 'idle';
    }
  }

  async check(): Promise<void> {
    if (this.phase !== 'idle') return;
    this.phase = 'checking';
    this.error = '';
    this.notice = '';
    try {
      this.release = (await this.client.checkAlphaUi()).release;
      if (!this.release) this.notice = ALPHA_UI_TEXTS.latest;
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.phase = 'idle';
    }
  }

  async install(): Promise<void> {
    const release = this.release;
    if (!release || this.phase !== 'idle') return;
    this.phase = 'installing';
    try {
      const answer = await this.client.installAlphaUi(release.generation);
      this.replaceLocation(answer.activationUrl);
    } catch (e) {
      this.error = errorText(e);
      this.phase = 'idle';
    }
  }

  async usePackaged(): Promise<void> {
    if (this.phase !== 'idle') return;
    this.error = '';
    try {
      this.replaceLocation((await this.client.usePackagedUi()).redirectUrl);
    } catch (e) {
      this.error = errorText(e);
    }
  }
}
