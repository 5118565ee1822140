// @vitest-environment jsdom
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import type {UpdaterDownloadEvent, UpdaterRelease} from '../src/lib/ipc/types';
import {
  DesktopUpdates,
  UPDATE_TEXTS,
  downloadPercent,
  inDesktopShell,
} from '../src/lib/settings/desktopUpdates.svelte';
import DesktopUpdatesSection from '../src/lib/settings/DesktopUpdatesSection.svelte';

const release = (rid: number, version = '0.2.0'): UpdaterRelease => ({
  rid,
  version,
  currentVersion: '0.1.23',
  body: 'Fixes',
  date: null,
});

// An updater whose check answers `offers` in turn and whose download sends `events`.
function updater(offers: (UpdaterRelease | null)[], events: UpdaterDownloadEvent[] = []) {
  const port = {
    version: vi.fn(async () => '0.1.23'),
    check: vi.fn(async () => offers.shift() ?? null),
    download: vi.fn(async (_r: UpdaterRelease, on: (e: UpdaterDownloadEvent) => void) => {
      for (const e of events) on(e);
    }),
    install: vi.fn(async () => {}),
    close: vi.fn(async (_r: UpdaterRelease) => {}),
    restart: vi.fn(async () => {}),
  };
  return port;
}

let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

describe('desktop update controller', () => {
  it('checks once automatically, reads the version once and closes a replaced release', async () => {
    const port = updater([release(1), release(2), null]);
    const updates = new DesktopUpdates(port, {saveEverything: async () => true});
    await updates.autoCheck();
    await updates.autoCheck();
    expect(port.check).toHaveBeenCalledTimes(1);
    expect([updates.phase, updates.release?.rid]).toEqual(['available', 1]);
    await updates.check();
    expect(port.close.mock.calls.map(([r]) => r.rid)).toEqual([1]);
    await updates.check();
    expect([updates.phase, updates.release]).toEqual(['current', null]);
    expect(port.close.mock.calls.map(([r]) => r.rid)).toEqual([1, 2]);
    expect(port.version).toHaveBeenCalledTimes(1);
  });

  it('counts the download and shows a percentage only with a known total', async () => {
    const cases: [UpdaterDownloadEvent[], string][] = [
      [
        [
          {event: 'Started', data: {contentLength: 3000}},
          {event: 'Progress', data: {chunkLength: 1000}},
        ],
        'Downloading… 33%',
      ],
      [
        [
          {event: 'Started', data: {contentLength: null}},
          {event: 'Progress', data: {chunkLength: 1000}},
        ],
        'Downloading…',
      ],
    ];
    for (const [events, label] of cases) {
      let finish!: () => void;
      const port = updater([release(1)]);
      port.download.mockImplementation(async (_r, on) => {
        for (const e of events) on(e);
        await new Promise<void>((r) => (finish = r));
      });
      const updates = new DesktopUpdates(port, {saveEverything: async () => true});
      await updates.check();
      app = mount(DesktopUpdatesSection, {target: document.body, props: {updates}});
      const downloading = updates.download();
      await vi.waitFor(() => expect(finish).toBeDefined());
      flushSync();
      expect(document.querySelector('button')?.textContent?.trim()).toBe(label);
      finish();
      await downloading;
      flushSync();
      expect(document.querySelector('button')?.textContent?.trim()).toBe('Install and restart');
      unmount(app);
      app = null;
    }
    expect(downloadPercent(5000, 3000)).toBe(100);
  });

  it('keeps the update ready when the note cannot be saved', async () => {
    const port = updater([release(1)]);
    let saves = false;
    const updates = new DesktopUpdates(port, {saveEverything: async () => saves});
    await updates.check();
    await updates.download();
    await updates.installAndRestart();
    expect([updates.phase, updates.error]).toEqual(['ready', UPDATE_TEXTS.saveFailed]);
    expect(port.install).not.toHaveBeenCalled();
    saves = true;
    await updates.installAndRestart();
    expect(port.install).toHaveBeenCalledTimes(1);
    expect(port.restart).toHaveBeenCalledTimes(1);
  });

  it('a failed check can be retried from the same button', async () => {
    const port = updater([]);
    port.check.mockRejectedValueOnce('No update is available');
    const updates = new DesktopUpdates(port, {saveEverything: async () => true});
    app = mount(DesktopUpdatesSection, {target: document.body, props: {updates}});
    await updates.check();
    flushSync();
    expect(document.querySelector('[role="alert"]')?.textContent).toBe(
      'Update failed: No update is available',
    );
    expect(document.querySelector('button')?.textContent?.trim()).toBe('Check for updates');
    await updates.check();
    flushSync();
    expect(document.body.textContent).toContain('Tavlo 0.1.23 is up to date.');
  });

  it.each([
    [true, 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', true],
    [false, 'Mozilla/5.0 (X11; Linux x86_64)', false],
    [true, 'Mozilla/5.0 (Linux; Android 14)', false],
    [true, 'Mozilla/5.0 (iPad; CPU OS 17_0)', false],
  ])('bridge %s with %s is the desktop shell: %s', (bridge, agent, expected) => {
    expect(inDesktopShell(bridge, agent)).toBe(expected);
  });
});
