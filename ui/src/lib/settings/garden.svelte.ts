// The Garden section's controller: where the Garden lives, a chosen folder the native side
// inspected, and activating it (moving the current Garden or adopting an existing one). A move
// that runs longer than 30 seconds is reported to diagnostics, at most once every five minutes.

import {reportDiagnostic} from '../diagnostics';
import {errorText} from '../ipc/bridge';
import type {GardenDestinationChoice, GardenLocationInfo} from '../ipc/types';

export const GARDEN_TEXTS = {
  loading: 'Loading garden location…',
  needsAccess: (availability: string) => `This Garden needs access again (${availability}).`,
  existing: 'An existing Garden was found.',
  available: 'This folder is available for your current Garden.',
  unusable: 'This folder cannot be used yet.',
} as const;

export const MOVE_REPORT_AFTER_MS = 30_000;
export const MOVE_REPORT_INTERVAL_MS = 300_000;

export type MoveStage = 'saveGuard' | 'nativeActivation' | 'refresh';

export interface GardenClient {
  getGardenLocation(): Promise<GardenLocationInfo>;
  chooseGardenDestination(): Promise<GardenDestinationChoice | null>;
  activateGardenDestination(selectionId: string, useExisting: boolean): Promise<GardenLocationInfo>;
  dismissGardenDestination(selectionId: string): Promise<unknown>;
}

export interface GardenHost {
  // Saves everything and leaves the embedded browser; false when the open note could not be
  // saved, which stops the activation before anything moves.
  guard(): Promise<boolean>;
  // Resets every view that showed content of the old Garden.
  reset(): Promise<void>;
}

export type MoveReporter = (stage: MoveStage, durationMs: number) => void;

// When the last slow-move report of this page load was sent; shared by every move.
export class MoveReportClock {
  last: number | null = null;
}

const pageMoveReports = new MoveReportClock();

const reportMove: MoveReporter = (stage, durationMs) =>
  reportDiagnostic('garden.movePending', stage, durationMs);

export class MoveWatchdog {
  stage: MoveStage = 'saveGuard';
  private readonly started = Date.now();
  private stopped = false;
  private readonly timer: ReturnType<typeof setTimeout>;

  constructor(clock: MoveReportClock, report: MoveReporter) {
    this.timer = setTimeout(() => {
      if (this.stopped) return;
      const now = Date.now();
      if (clock.last !== null && now - clock.last < MOVE_REPORT_INTERVAL_MS) return;
      clock.last = now;
      report(this.stage, Math.max(0, Math.round(now - this.started)));
    }, MOVE_REPORT_AFTER_MS);
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
  }
}

export class GardenController {
  location = $state<GardenLocationInfo | null>(null);
  candidate = $state<GardenDestinationChoice | null>(null);
  busy = $state(false);
  error = $state('');

  constructor(
    private readonly client: GardenClient,
    private readonly host: GardenHost,
    private readonly reports: MoveReportClock = pageMoveReports,
    private readonly report: MoveReporter = reportMove,
  ) {}

  async initialize(): Promise<void> {
    this.error = '';
    try {
      this.location = await this.client.getGardenLocation();
    } catch (e) {
      this.error = errorText(e);
    }
  }

  async choose(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = '';
    try {
      this.candidate = await this.client.chooseGardenDestination();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.busy = false;
    }
  }

  async activate(useExisting: boolean): Promise<void> {
    const candidate = this.candidate;
    if (this.busy || !candidate) return;
    this.busy = true;
    this.error = '';
    // Adopting an existing Garden moves nothing, so only a move is watched.
    const watchdog = useExisting ? null : new MoveWatchdog(this.reports, this.report);
    try {
      if (!(await this.host.guard())) return;
      if (watchdog) watchdog.stage = 'nativeActivation';
      this.location = await this.client.activateGardenDestination(
        candidate.selectionId,
        useExisting,
      );
      this.candidate = null;
      if (watchdog) watchdog.stage = 'refresh';
      await this.host.reset();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      watchdog?.stop();
      this.busy = false;
    }
  }

  // The candidate is forgotten at once, even when the native dismissal fails.
  async dismiss(): Promise<void> {
    const candidate = this.candidate;
    if (this.busy || !candidate) return;
    this.candidate = null;
    this.error = '';
    try {
      await this.client.dismissGardenDestination(candidate.selectionId);
    } catch (e) {
      this.error = errorText(e);
    }
  }
}
