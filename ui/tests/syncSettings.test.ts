// @vitest-environment jsdom
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import type {SyncExchange, SyncStatus} from '../src/lib/ipc/types';
import {SYNC_TEXTS, SyncSettings} from '../src/lib/settings/syncSettings.svelte';
import SyncSection from '../src/lib/settings/SyncSection.svelte';
import {type FakeCommand, fakeNative} from './fakes';

const status = (patch: Partial<SyncStatus> = {}): SyncStatus => ({
  configured: false,
  relayUrl: null,
  lastSyncedAt: null,
  lastError: null,
  retentionDays: 30,
  ...patch,
});

const joined = (changedDocuments: number, lastError: string | null): SyncExchange => ({
  uploadedBundles: 0,
  downloadedBundles: 3,
  changedDocuments,
  status: status({configured: true, relayUrl: 'https://relay.test', lastError}),
});

let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

async function section(commands: Record<string, FakeCommand>) {
  const native = fakeNative({get_sync_status: () => status(), ...commands});
  const sync = new SyncSettings(native.access.client);
  app = mount(SyncSection, {target: document.body, props: {sync, copy: vi.fn()}});
  await vi.waitFor(() => expect(sync.status).not.toBeNull());
  flushSync();
  return {native, sync};
}

const button = (label: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);

async function click(label: string) {
  const b = button(label);
  if (!b) throw new Error(`no button ${label}`);
  b.click();
  await Promise.resolve();
  flushSync();
}

async function reviewCode(sync: SyncSettings, code: string) {
  const field = document.querySelector<HTMLInputElement>('input[type="password"]')!;
  field.value = code;
  field.dispatchEvent(new Event('input', {bubbles: true}));
  flushSync();
  await click('Review pairing');
  await vi.waitFor(() => expect(sync.inspection).not.toBeNull());
  flushSync();
}

describe('joining a sync Garden', () => {
  it('asks merge or delete only when this Garden has notes', async () => {
    for (const hasNotes of [false, true]) {
      const {native, sync} = await section({
        inspect_sync_pairing: () => ({
          relayUrl: 'https://relay.test',
          gardenId: 'g1',
          currentGardenHasNotes: hasNotes,
        }),
        join_sync_garden: () => joined(2, null),
      });
      await reviewCode(sync, '  CODE-1  ');
      expect(sync.flowMessage).toBe(SYNC_TEXTS.reviewed);
      await click('Connect this Garden');
      const dialog = document.querySelector('[role="dialog"]');
      if (hasNotes) {
        expect(dialog?.querySelector('h3')?.textContent).toBe('This Garden already has notes');
        expect(native.names()).not.toContain('join_sync_garden');
        await click('Delete current notes');
      }
      await vi.waitFor(() => expect(sync.status?.configured).toBe(true));
      const join = native.calls.find((c) => c.command === 'join_sync_garden');
      expect(join?.input).toEqual({
        pairingCode: 'CODE-1',
        choice: hasNotes ? 'deleteCurrent' : 'merge',
      });
      expect(sync.code).toBe('');
      expect(sync.inspection).toBeNull();
      unmount(app!);
      app = null;
    }
  });

  it('Cancel in the dialog joins nothing', async () => {
    const {native, sync} = await section({
      inspect_sync_pairing: () => ({relayUrl: 'r', gardenId: 'g', currentGardenHasNotes: true}),
    });
    await reviewCode(sync, 'CODE');
    await click('Connect this Garden');
    await click('Cancel');
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(native.names()).not.toContain('join_sync_garden');
    expect(sync.inspection).not.toBeNull();
  });

  it.each([
    [1, null, 'Connected · 1 document received.'],
    [0, null, 'Connected · 0 documents received.'],
    [
      4,
      'Connected, but local pairing changes are waiting to sync: Sync relay is unavailable: refused',
      'Connected · 4 documents received. Local pairing changes are waiting to sync.',
    ],
  ])('a join of %i documents with lastError %s says %s', async (changed, lastError, text) => {
    const sync = new SyncSettings({
      ...fakeNative().access.client,
      joinSyncGarden: async () => joined(changed, lastError),
    } as never);
    sync.code = 'CODE';
    await sync.join('merge');
    expect(sync.flowMessage).toBe(text);
    expect(sync.flowError).toBe(false);
  });

  it('a failed join shows an alert and keeps the code', async () => {
    const {sync} = await section({
      inspect_sync_pairing: () => ({relayUrl: 'r', gardenId: 'g', currentGardenHasNotes: false}),
      join_sync_garden: () => {
        throw 'Sync relay is unavailable: connection refused';
      },
    });
    await reviewCode(sync, 'CODE');
    await click('Connect this Garden');
    await vi.waitFor(() => expect(sync.flowError).toBe(true));
    flushSync();
    expect(document.querySelector('[role="alert"]')?.textContent).toBe(
      'Could not connect to this Garden: Sync relay is unavailable: connection refused',
    );
    expect(sync.code).toBe('CODE');
  });
});

describe('a configured device', () => {
  const configured = status({configured: true, relayUrl: 'https://relay.test', lastSyncedAt: 1});

  it('syncs now, and on failure shows why and reloads the status', async () => {
    let fail = false;
    const {native, sync} = await section({
      get_sync_status: () => configured,
      sync_now: () => {
        if (fail) throw 'Sync relay is unavailable: timed out';
        return {uploadedBundles: 2, downloadedBundles: 1, changedDocuments: 1, status: configured};
      },
    });
    expect(button('Sync now')).toBeDefined();
    await sync.syncNow();
    expect(sync.message).toBe('Synced · 2 sent, 1 received.');
    fail = true;
    native.calls.length = 0;
    await sync.syncNow();
    expect(sync.message).toBe('Sync needs attention: Sync relay is unavailable: timed out');
    expect(native.names()).toEqual(['sync_now', 'get_sync_status']);
  });

  it('disconnects, dropping the pairing material', async () => {
    let current = configured;
    const {sync} = await section({
      get_sync_status: () => current,
      get_pairing_material: () => ({
        pairingCode: 'P',
        pairingQrSvg: '<svg></svg>',
        status: current,
      }),
      disconnect_sync: () => {
        current = status();
        return null;
      },
    });
    await sync.pair();
    flushSync();
    expect(document.querySelector('.settings-qr svg')).not.toBeNull();
    await sync.disconnect();
    flushSync();
    expect(sync.material).toBeNull();
    expect(sync.message).toBe(SYNC_TEXTS.disconnected);
    expect(button('Review pairing')).toBeDefined();
  });
});

it('creates a relay Garden from the trimmed fields and clears the token', async () => {
  const {native, sync} = await section({
    create_sync_garden: () => ({
      pairingCode: 'P',
      pairingQrSvg: '<svg></svg>',
      status: status({configured: true}),
    }),
  });
  sync.relayUrl = ' https://relay.test ';
  sync.token = '';
  expect(sync.canCreate).toBe(false);
  sync.token = ' t0ken ';
  await sync.create();
  expect(native.calls.at(-1)?.input).toEqual({
    relayUrl: 'https://relay.test',
    creationToken: 't0ken',
  });
  expect(sync.token).toBe('');
  expect(sync.message).toBe(SYNC_TEXTS.created);
});
