import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {
  BROWSER_CAPTURE_LIMIT_MS,
  ClosingFlow,
  type ClosingHost,
  type ClosingState,
  closingBody,
  closingTitle,
} from '../src/lib/workspace/closingFlow';

function fakeHost(overrides: Partial<ClosingHost> = {}) {
  const log: string[] = [];
  const phases: string[] = [];
  const host: ClosingHost = {
    saveEverything: async (capture) => {
      log.push('save');
      await capture();
      log.push('saved');
      return {ok: true};
    },
    captureBrowser: async () => void log.push('capture'),
    finishPendingSync: async () => void log.push('sync'),
    emit: async (event, payload) => void log.push(`emit ${event} ${JSON.stringify(payload)}`),
    status: (t) => void log.push(`status ${t}`),
    changed: (s: ClosingState) => void phases.push(s.phase),
    ...overrides,
  };
  return {host, log, phases};
}

describe('closing flow', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('saves, finishes sync and completes the same request', async () => {
    const {host, log, phases} = fakeHost();
    const flow = new ClosingFlow(host);
    await flow.onGuardTransition({request: 'quit'});
    expect(log).toEqual([
      'save',
      'capture',
      'saved',
      'sync',
      'emit editor-session:complete-lifecycle {"request":"quit"}',
    ]);
    expect(phases).toEqual(['idle', 'saving', 'syncing', 'completing']);
  });

  it('ignores a second guard transition while a close runs, and malformed payloads', async () => {
    let release!: () => void;
    const {host, log} = fakeHost({
      finishPendingSync: () => new Promise<void>((r) => (release = r)),
    });
    const flow = new ClosingFlow(host);
    await flow.onGuardTransition({request: 'minimize'});
    await flow.onGuardTransition('close');
    expect(flow.state.phase).toBe('idle');
    const first = flow.onGuardTransition({request: 'close'});
    await vi.waitFor(() => expect(flow.state.phase).toBe('syncing'));
    await flow.onGuardTransition({request: 'quit'});
    release();
    await first;
    expect(log.filter((l) => l === 'save')).toHaveLength(1);
    expect(log.at(-1)).toBe('emit editor-session:complete-lifecycle {"request":"close"}');
  });

  it('caps the browser capture at three seconds', async () => {
    const {host, log} = fakeHost({captureBrowser: () => new Promise(() => {})});
    const flow = new ClosingFlow(host);
    const done = flow.onGuardTransition({request: 'close'});
    await vi.advanceTimersByTimeAsync(BROWSER_CAPTURE_LIMIT_MS - 1);
    expect(log).toEqual(['save']);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(log).toContain('saved');
    expect(flow.state.phase).toBe('completing');
  });

  it('a failed save reports and cancels', async () => {
    const {host, log, phases} = fakeHost({
      saveEverything: async () => ({ok: false, error: 'disk full'}),
    });
    const flow = new ClosingFlow(host);
    await flow.onGuardTransition({request: 'close'});
    expect(log).toEqual([
      'status Save failed: disk full',
      'emit editor-session:cancel-lifecycle {"request":"close"}',
    ]);
    expect(phases.slice(-3)).toEqual(['saving', 'cancelling', 'idle']);
    const {host: h2, log: l2} = fakeHost({saveEverything: async () => ({ok: false})});
    await new ClosingFlow(h2).onGuardTransition({request: 'quit'});
    expect(l2[0]).toBe('status Save failed: window remains open');
  });

  it('a failed sync offers retry, keep open and close anyway', async () => {
    let syncFails = true;
    const {host, log} = fakeHost({
      finishPendingSync: async () => {
        log.push('sync');
        if (syncFails) throw 'Relay unreachable';
      },
    });
    const flow = new ClosingFlow(host);
    await flow.onGuardTransition({request: 'close'});
    expect(flow.state).toMatchObject({
      phase: 'failed',
      failedOperation: 'sync',
      message: 'Relay unreachable',
    });
    expect(closingTitle(flow.state)).toBe('Sync could not finish');
    expect(closingBody(flow.state)).toMatch(/^Your changes are saved on this device/);

    // Retry fails again; "Close anyway" saves again and completes without syncing.
    await flow.retry();
    expect(flow.state.phase).toBe('failed');
    log.length = 0;
    await flow.closeAnyway();
    expect(log).toEqual([
      'save',
      'capture',
      'saved',
      'emit editor-session:complete-lifecycle {"request":"close"}',
    ]);

    // Keep open (and Escape) cancel.
    const second = fakeHost({finishPendingSync: async () => Promise.reject('offline')});
    const flow2 = new ClosingFlow(second.host);
    await flow2.onGuardTransition({request: 'quit'});
    await flow2.escape();
    expect(flow2.state.phase).toBe('idle');
    expect(second.log.at(-1)).toBe('emit editor-session:cancel-lifecycle {"request":"quit"}');
    syncFails = false;
  });

  it('an emit failure moves to "failed" with operation lifecycle', async () => {
    const {host, log} = fakeHost({
      emit: async () => {
        throw 'no window';
      },
    });
    const flow = new ClosingFlow(host);
    await flow.onGuardTransition({request: 'close'});
    expect(flow.state).toMatchObject({phase: 'failed', failedOperation: 'lifecycle'});
    expect(log).toContain('status Desktop close unavailable: no window');
    expect(closingTitle(flow.state)).toBe('Tavlo could not close');
    expect(closingBody(flow.state)).toBe(
      'Tavlo is still open. Try again or keep working. Closing will recheck your local saves.',
    );
  });

  it('escape does nothing outside "failed"', async () => {
    let release!: () => void;
    const {host} = fakeHost({finishPendingSync: () => new Promise<void>((r) => (release = r))});
    const flow = new ClosingFlow(host);
    const run = flow.onGuardTransition({request: 'close'});
    await vi.waitFor(() => expect(flow.state.phase).toBe('syncing'));
    await flow.escape();
    expect(flow.state.phase).toBe('syncing');
    expect(closingBody(flow.state)).toBe('Finishing Sync before closing…');
    release();
    await run;
  });
});
