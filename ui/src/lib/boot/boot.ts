// The boot step: decides at every start whether the window stays on this UI bundle, and confirms
// an Alpha UI release healthy once the workspace is up.

import {errorText} from '../ipc/bridge';
import type {CommandClient} from '../ipc/client';

export const BOOT_TEXTS = {
  failed: 'Tavlo could not finish preparing its interface.',
  usePackaged: 'Use packaged UI',
  rollback: 'Tavlo restored the last working interface.',
} as const;

export type BootPhase = 'starting' | 'ready' | 'leaving' | 'failed';

export interface BootState {
  phase: BootPhase;
  ready: boolean;
  rollbackNotice: boolean;
  generation: number | null;
  error: string;
}

export interface BootHost {
  origin: string;
  replaceLocation(url: string): void;
  changed(state: BootState): void;
}

// Until the native side serves Alpha UI releases, its boot command is not registered; the
// packaged UI then stays, exactly as for an answer without a redirect.
function notAvailableYet(error: unknown, command: string): boolean {
  return errorText(error) === `Command ${command} is not available yet`;
}

export class BootController {
  state: BootState = {
    phase: 'starting',
    ready: false,
    rollbackNotice: false,
    generation: null,
    error: '',
  };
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
      this.set({phase: 'ready', ready: true});
      return;
    }
    let answer;
    try {
      answer = await this.client.resolveAlphaUiBoot(this.host.origin);
    } catch (e) {
      if (notAvailableYet(e, 'resolve_alpha_ui_boot')) {
        this.set({phase: 'ready', ready: true});
        return;
      }
      this.set({phase: 'failed', error: errorText(e)});
      return;
    }
    const generation = typeof answer?.generation === 'number' ? answer.generation : null;
    this.set({rollbackNotice: answer?.rollbackNotice === true, generation});
    if (typeof answer?.redirectUrl === 'string' && answer.redirectUrl) {
      this.set({phase: 'leaving'});
      this.host.replaceLocation(answer.redirectUrl);
      return;
    }
    this.set({phase: 'ready', ready: true});
  }

  // The workspace restored and painted its first page: confirm an Alpha UI release once.
  async workspaceReady(): Promise<void> {
    if (this.confirmed || !this.client || !this.state.ready) return;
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
