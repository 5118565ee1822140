import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import type {GardenDestinationChoice, GardenLocationInfo} from '../src/lib/ipc/types';
import {GardenController, MoveReportClock, type MoveStage} from '../src/lib/settings/garden.svelte';
import {type FakeCommand, fakeNative} from './fakes';

const location = (displayPath: string): GardenLocationInfo => ({
  kind: 'filesystem',
  displayName: displayPath.split('/').pop()!,
  displayPath,
  external: true,
  availability: 'ready',
});

const candidate: GardenDestinationChoice = {
  selectionId: 's1',
  displayName: 'Synced',
  kind: 'availableDestination',
  canUseExisting: false,
  canMoveCurrent: true,
  warning: null,
};

// A controller whose native activation answers after `activationMs` of fake time.
function controller(commands: Record<string, FakeCommand> = {}, activationMs = 0) {
  const native = fakeNative({
    get_garden_location: () => location('/home/a/Garden'),
    choose_garden_destination: () => candidate,
    activate_garden_destination: () =>
      new Promise((r) => setTimeout(() => r(location('/home/a/Synced')), activationMs)),
    dismiss_garden_destination: () => null,
    ...commands,
  });
  const host = {guard: vi.fn(async () => true), reset: vi.fn(async () => {})};
  const reports: [MoveStage, number][] = [];
  const clock = new MoveReportClock();
  const make = () =>
    new GardenController(native.access.client, host, clock, (stage, ms) =>
      reports.push([stage, ms]),
    );
  return {native, host, reports, make, garden: make()};
}

async function move(garden: GardenController, useExisting = false) {
  await garden.choose();
  const activating = garden.activate(useExisting);
  await vi.runAllTimersAsync();
  await activating;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('Garden move watchdog', () => {
  it('two slow moves within five minutes report once; a third after that reports again', async () => {
    const {garden, make, reports} = controller({}, 45_000);
    await move(garden);
    expect(reports).toEqual([['nativeActivation', 30_000]]);
    vi.advanceTimersByTime(60_000);
    // Another controller of the same page load shares the last report's time.
    await move(make());
    expect(reports.length).toBe(1);
    vi.advanceTimersByTime(300_000);
    await move(garden);
    expect(reports.length).toBe(2);
  });

  it('reports nothing for a quick move or for adopting an existing Garden', async () => {
    const quick = controller({}, 29_999);
    await move(quick.garden);
    expect(quick.reports).toEqual([]);
    const adopt = controller(
      {choose_garden_destination: () => ({...candidate, canUseExisting: true})},
      60_000,
    );
    await move(adopt.garden, true);
    expect(adopt.reports).toEqual([]);
    expect(adopt.native.calls.at(-1)?.input).toEqual({selectionId: 's1', useExisting: true});
  });

  it('names the stage the move is in when it is reported', async () => {
    const {garden, host, reports} = controller({}, 0);
    host.reset.mockImplementation(() => new Promise((r) => setTimeout(r, 40_000)));
    await move(garden);
    expect(reports).toEqual([['refresh', 30_000]]);
  });
});

describe('Garden activation', () => {
  it('activates, then resets the views, and forgets the candidate', async () => {
    const {garden, host} = controller();
    await garden.initialize();
    await move(garden);
    expect(garden.location?.displayPath).toBe('/home/a/Synced');
    expect(garden.candidate).toBeNull();
    expect(host.reset).toHaveBeenCalledTimes(1);
    expect(garden.busy).toBe(false);
  });

  it('a guard that cannot save stops before the native side moves anything', async () => {
    const {garden, host, native, reports} = controller({}, 0);
    host.guard.mockResolvedValue(false);
    await move(garden);
    expect(native.names()).not.toContain('activate_garden_destination');
    expect(garden.candidate).toEqual(candidate);
    expect(garden.error).toBe('');
    vi.advanceTimersByTime(60_000);
    expect(reports).toEqual([]);
  });

  it('a failed activation keeps the candidate and shows the error', async () => {
    const {garden, host} = controller({
      activate_garden_destination: () => {
        throw 'Garden destination is not empty';
      },
    });
    await move(garden);
    expect(garden.error).toBe('Garden destination is not empty');
    expect(garden.candidate).toEqual(candidate);
    expect(host.reset).not.toHaveBeenCalled();
  });

  it('a cancelled dialog leaves no candidate; a dismissal forgets it even when it fails', async () => {
    const cancelled = controller({choose_garden_destination: () => null});
    await cancelled.garden.choose();
    expect([cancelled.garden.candidate, cancelled.garden.error]).toEqual([null, '']);
    const {garden} = controller({
      dismiss_garden_destination: () => {
        throw 'Selection s1 expired';
      },
    });
    await garden.choose();
    await garden.dismiss();
    expect(garden.candidate).toBeNull();
    expect(garden.error).toBe('Selection s1 expired');
  });
});
