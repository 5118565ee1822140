import {describe, expect, it, vi} from 'vitest';
import type {SyncActivity} from '../src/lib/ipc/types';
import {SYNC_WATCHER_TEXTS, SyncWatcher} from '../src/lib/workspace/syncWatcher';
import {type FakeCommand, FakeSignals, fakeNative} from './fakes';

const activity = (patch: Partial<SyncActivity>): SyncActivity => ({
  generation: 1,
  materializedGeneration: 0,
  phase: 'succeeded',
  automatic: true,
  changedDocuments: 0,
  consecutiveFailures: 0,
  attention: 'none',
  message: null,
  ...patch,
});

// A watcher over a fake native side; `shown` is what the notices strip would show.
async function watcher(commands: Record<string, FakeCommand> = {}) {
  const native = fakeNative({
    set_sync_foreground: () => null,
    request_auto_sync: () => null,
    get_sync_activity: () => null,
    ...commands,
  });
  const signals = new FakeSignals();
  const host = {
    shown: [] as (SyncActivity['attention'] | null)[],
    reread: vi.fn(async () => {}),
    statuses: [] as string[],
    reports: [] as string[],
  };
  const w = new SyncWatcher(native.access.client, native.access.events, signals, {
    show: (a) => host.shown.push(a ? a.attention : null),
    reread: host.reread,
    status: (t) => host.statuses.push(t),
    report: (code) => host.reports.push(code),
  });
  await w.start();
  return {w, native, signals, host};
}

describe('sync lifecycle watcher', () => {
  it('tells the coordinator the foreground state and asks for sync when back online', async () => {
    const {w, native, signals} = await watcher();
    signals.backOnline();
    signals.show(false);
    signals.backOnline(); // hidden: no request
    signals.show(true);
    expect(native.calls.map((c) => [c.command, c.input?.foreground])).toEqual([
      ['set_sync_foreground', true],
      ['get_sync_activity', undefined],
      ['request_auto_sync', undefined],
      ['set_sync_foreground', false],
      ['set_sync_foreground', true],
    ]);
    w.dispose();
    expect(signals.listeners).toBe(0);
    native.send('sync-activity', activity({generation: 9}));
    signals.show(false);
    expect(native.names().length).toBe(5);
  });

  it('handles the stored activity first, then newer events only', async () => {
    const {native, host} = await watcher({
      get_sync_activity: () =>
        activity({generation: 3, phase: 'failed', attention: 'delayed', materializedGeneration: 2}),
    });
    expect(host.shown).toEqual(['delayed']);
    expect(host.reread).toHaveBeenCalledTimes(1);
    // A stale generation, and the same one again, change nothing.
    native.send('sync-activity', activity({generation: 2, attention: 'actionRequired'}));
    native.send('sync-activity', activity({generation: 3, attention: 'actionRequired'}));
    expect(host.shown).toEqual(['delayed']);
    // "started" is shown, but its outcome of the same generation is still handled; a succeeded
    // activity clears the notice.
    native.send('sync-activity', activity({generation: 4, phase: 'started', attention: 'delayed'}));
    native.send('sync-activity', activity({generation: 4, phase: 'succeeded'}));
    native.send('sync-activity', activity({generation: 4, phase: 'failed', attention: 'delayed'}));
    await vi.waitFor(() => expect(host.shown).toEqual(['delayed', 'delayed', null]));
  });

  it('re-reads once for each newer materialised generation', async () => {
    const {native, host} = await watcher();
    const cases: [number, number, number][] = [
      // generation, materialised generation, re-reads so far
      [1, 0, 0],
      [2, 2, 1],
      [3, 2, 1], // a later attempt that changed nothing
      [4, 1, 1], // never backwards
      [5, 5, 2],
    ];
    for (const [generation, materializedGeneration, rereads] of cases) {
      native.send('sync-activity', activity({generation, materializedGeneration}));
      await vi.waitFor(() => expect(host.reread).toHaveBeenCalledTimes(rereads));
    }
    expect(host.reports).toEqual([]);
  });

  it('reports a failed refresh as sync.refresh and shows its error', async () => {
    const {native, host} = await watcher();
    host.reread.mockRejectedValueOnce(new Error('Note a could not be read'));
    native.send('sync-activity', activity({generation: 1, materializedGeneration: 1}));
    await vi.waitFor(() => expect(host.statuses).toEqual(['Note a could not be read']));
    expect(host.reports).toEqual(['sync.refresh']);
  });

  it('a lifecycle failure is reported once and shown every time', async () => {
    const {signals, host} = await watcher({
      set_sync_foreground: () => {
        throw 'Auto-sync coordinator has not started';
      },
    });
    signals.show(false);
    await vi.waitFor(() => expect(host.statuses.length).toBe(2));
    expect(host.statuses[0]).toBe(
      SYNC_WATCHER_TEXTS.startFailed + 'Auto-sync coordinator has not started',
    );
    expect(host.reports).toEqual(['sync.lifecycle']);
  });

  it('a build without native sync says nothing', async () => {
    const native = fakeNative();
    const host = {show: vi.fn(), reread: vi.fn(), status: vi.fn(), report: vi.fn()};
    const w = new SyncWatcher(native.access.client, native.access.events, new FakeSignals(), host);
    await w.start();
    await Promise.resolve();
    expect(native.names()).toEqual(['set_sync_foreground', 'get_sync_activity']);
    expect(host.status).not.toHaveBeenCalled();
    expect(host.report).not.toHaveBeenCalled();
  });
});
