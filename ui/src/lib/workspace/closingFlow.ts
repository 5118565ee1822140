// The closing flow: the native side holds a close or quit and asks the UI to settle first. The
// UI saves everything, finishes pending sync, then completes (or cancels) the request.

import {errorText} from '../ipc/bridge';
import {EVENTS} from '../ipc/commands';
import type {LifecycleRequest} from '../ipc/types';

export type ClosingPhase = 'idle' | 'saving' | 'syncing' | 'completing' | 'cancelling' | 'failed';

export interface ClosingState {
  phase: ClosingPhase;
  request: LifecycleRequest | null;
  failedOperation: 'lifecycle' | 'sync' | null;
  message: string;
}

export interface SaveOutcome {
  ok: boolean;
  error?: string;
}

export interface ClosingHost {
  // Saves everything except the browser capture (flush, overlay, web text, page change, note,
  // pending editor-state writes). Succeeds when the web text and the note were saved.
  saveEverything(captureBrowser: () => Promise<void>): Promise<SaveOutcome>;
  // Lets the browser capture its page; capped at BROWSER_CAPTURE_LIMIT_MS.
  captureBrowser(): Promise<void>;
  finishPendingSync(): Promise<unknown>;
  emit(event: string, payload: unknown): Promise<unknown>;
  status(text: string): void;
  changed(state: ClosingState): void;
}

export const BROWSER_CAPTURE_LIMIT_MS = 3000;

export const CLOSING_TEXTS = {
  titleSyncFailed: 'Sync could not finish',
  titleFailed: 'Tavlo could not close',
  title: 'Closing Tavlo',
  bodySyncFailed:
    'Your changes are saved on this device. Retry Sync, keep Tavlo open, or close anyway and sync next time.',
  bodyFailed:
    'Tavlo is still open. Try again or keep working. Closing will recheck your local saves.',
  saving: 'Saving your latest changes…',
  syncing: 'Finishing Sync before closing…',
  finishing: 'Finishing up…',
} as const;

export function closingTitle(s: ClosingState): string {
  if (s.phase !== 'failed') return CLOSING_TEXTS.title;
  return s.failedOperation === 'sync' ? CLOSING_TEXTS.titleSyncFailed : CLOSING_TEXTS.titleFailed;
}

export function closingBody(s: ClosingState): string {
  switch (s.phase) {
    case 'failed':
      return s.failedOperation === 'sync' ? CLOSING_TEXTS.bodySyncFailed : CLOSING_TEXTS.bodyFailed;
    case 'saving':
      return CLOSING_TEXTS.saving;
    case 'syncing':
      return CLOSING_TEXTS.syncing;
    default:
      return CLOSING_TEXTS.finishing;
  }
}

export function readLifecycleRequest(payload: unknown): LifecycleRequest | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const r = (payload as Record<string, unknown>).request;
  return r === 'close' || r === 'quit' ? r : null;
}

export class ClosingFlow {
  state: ClosingState = {phase: 'idle', request: null, failedOperation: null, message: ''};
  private timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(private readonly host: ClosingHost) {}

  get running(): boolean {
    return this.state.phase !== 'idle';
  }

  private set(patch: Partial<ClosingState>) {
    this.state = {...this.state, ...patch};
    this.host.changed(this.state);
  }

  // The browser may capture for at most BROWSER_CAPTURE_LIMIT_MS; its failure does not block.
  private cappedCapture = (): Promise<void> =>
    new Promise<void>((resolve) => {
      const timer = setTimeout(() => {
        this.timers.delete(timer);
        resolve();
      }, BROWSER_CAPTURE_LIMIT_MS);
      this.timers.add(timer);
      this.host.captureBrowser().then(
        () => resolve(),
        () => resolve(),
      );
    }).finally(() => {
      for (const t of this.timers) clearTimeout(t);
      this.timers.clear();
    });

  // "editor-session:guard-transition": ignored unless idle.
  async onGuardTransition(payload: unknown): Promise<void> {
    const request = readLifecycleRequest(payload);
    if (!request || this.state.phase !== 'idle') return;
    this.set({request, failedOperation: null, message: ''});
    await this.run(true);
  }

  private async save(): Promise<boolean> {
    this.set({phase: 'saving'});
    let outcome: SaveOutcome;
    try {
      outcome = await this.host.saveEverything(this.cappedCapture);
    } catch (e) {
      outcome = {ok: false, error: errorText(e)};
    }
    if (outcome.ok) return true;
    this.host.status(`Save failed: ${outcome.error || 'window remains open'}`);
    await this.cancel();
    return false;
  }

  private async run(withSync: boolean): Promise<void> {
    if (!(await this.save())) return;
    if (withSync) {
      this.set({phase: 'syncing'});
      try {
        await this.host.finishPendingSync();
      } catch (e) {
        this.set({phase: 'failed', failedOperation: 'sync', message: errorText(e)});
        return;
      }
    }
    this.set({phase: 'completing'});
    try {
      await this.host.emit(EVENTS.completeLifecycle, {request: this.state.request});
    } catch (e) {
      const message = `Desktop close unavailable: ${errorText(e)}`;
      this.host.status(message);
      this.set({phase: 'failed', failedOperation: 'lifecycle', message});
    }
  }

  private async cancel(): Promise<void> {
    this.set({phase: 'cancelling'});
    try {
      await this.host.emit(EVENTS.cancelLifecycle, {request: this.state.request});
    } catch (e) {
      const message = `Desktop close unavailable: ${errorText(e)}`;
      this.host.status(message);
      this.set({phase: 'failed', failedOperation: 'lifecycle', message});
      return;
    }
    this.set({phase: 'idle', request: null, failedOperation: null, message: ''});
  }

  retry(): Promise<void> {
    if (this.state.phase !== 'failed') return Promise.resolve();
    return this.run(true);
  }

  keepOpen(): Promise<void> {
    if (this.state.phase !== 'failed') return Promise.resolve();
    return this.cancel();
  }

  // Saves again and completes without syncing.
  closeAnyway(): Promise<void> {
    if (this.state.phase !== 'failed') return Promise.resolve();
    return this.run(false);
  }

  // Escape works only in "failed" and means "Keep open".
  escape(): Promise<void> {
    return this.keepOpen();
  }
}
