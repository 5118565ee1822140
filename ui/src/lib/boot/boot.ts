// The boot step: decides at every start whether the window stays on this UI bundle, and confirms
// an Alpha UI release healthy once the workspace is up.

import {errorText} from '../ipc/bridge';
import {CommandError, type CommandClient} from '../ipc/client';

export const BOOT_TEXTS = {
  failed: 'Tavlo could not finish preparing its interface.',
  usePackaged: 'Use packaged UI',
  rollback: 'Tavlo restored the last working interface.',
} as const;

// starting: asking the native side; ready: this bundle stays and the workspace shows; leaving:
// the window is moving to another bundle; failed: the failure screen shows `error`.
export type BootPhase = 'starting' | 'ready' | 'leaving' | 'failed';

export interface BootState {
  phase: BootPhase;
  rollbackNotice: boolean;
  generation: number | null; // the Alpha UI release served, null for the packaged UI
  error: string; // empty when there is none
}

export const initialBootState = (): BootState => ({
  phase: 'starting',
  rollbackNotice: false,
  generation: null,
  error: '',
});

export interface BootHost {
  origin: string;
  replaceLocation(url: string): void;
  changed(state: BootState): void;
}

export class BootController {
  state: BootState = initialBootState();
  private confirmed = false;

  constructor(
    private readonly client: CommandClient | null,
    private readonly host: BootHost,
  ) {}

  private set(patch: Partial<BootState>) {
    this.state = {...this.state, ...patch};
    this.host.changed(this.state);
  }

  async start(): Promise<void> {
    if (!this.client) {
      this.set({phase: 'ready'});
      return;
    }
    let answer;
    try {
      answer = await this.client.resolveAlphaUiBoot(this.host.origin);
    } catch (e) {
      // Until the native side serves Alpha UI releases its boot command has no body; the
      // packaged UI then stays, exactly as for an answer without a redirect.
      if (e instanceof CommandError && e.kind === 'notAvailableYet') {
        this.set({phase: 'ready'});
        return;
      }
      this.set({phase: 'failed', error: errorText(e)});
      return;
    }
    this.set({rollbackNotice: answer.rollbackNotice, generation: answer.generation});
    if (answer.redirectUrl) {
      this.set({phase: 'leaving'});
      this.host.replaceLocation(answer.redirectUrl);
      return;
    }
    this.set({phase: 'ready'});
  }

  // The workspace restored and painted its first page: confirm an Alpha UI release once.
  async workspaceReady(): Promise<void> {
    if (this.confirmed || !this.client || this.state.phase !== 'ready') return;
    this.confirmed = true;
    if (this.state.generation === null) return;
    try {
      await this.client.confirmAlphaUiHealthy(this.state.generation);
    } catch (e) {
      // Stored only: the workspace is already shown.
      this.state = {...this.state, error: errorText(e)};
    }
  }

  async usePackagedUi(): Promise<void> {
    if (!this.client) return;
    this.set({error: ''});
    try {
      const answer = await this.client.usePackagedUi();
      this.host.replaceLocation(answer.redirectUrl);
    } catch (e) {
      this.set({phase: 'failed', error: errorText(e)});
    }
  }
}
