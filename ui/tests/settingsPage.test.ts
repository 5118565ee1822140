// @vitest-environment jsdom
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import {Appearance} from '../src/lib/settings/appearance.svelte';
import {EditorSettings} from '../src/lib/settings/editorSettings.svelte';
import {DesktopUpdates} from '../src/lib/settings/desktopUpdates.svelte';
import {GardenController} from '../src/lib/settings/garden.svelte';
import {SETTINGS_SECTIONS} from '../src/lib/settings/sections';
import SettingsPage from '../src/lib/settings/SettingsPage.svelte';
import {WebSettings} from '../src/lib/settings/webSettings.svelte';
import {RepositoryIndex} from '../src/lib/repositories/repositories.svelte';
import {fakeNative} from './fakes';
import type {PreferenceStorage} from '../src/lib/settings/storage';

class FakeStorage implements PreferenceStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem = (key: string) => this.items.get(key) ?? null;
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.items.set(key, value);
  }
}

let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

function render(props: Record<string, unknown> = {}) {
  const storage = new FakeStorage();
  const appearance = new Appearance(() => document.documentElement, storage);
  const editorSettings = new EditorSettings(storage);
  appearance.initialize();
  editorSettings.initialize();
  app = mount(SettingsPage, {target: document.body, props: {appearance, editorSettings, ...props}});
  flushSync();
  return {storage, appearance, editorSettings};
}

// Every section of the desktop shell: native commands answered, the Alpha UI configured.
function renderNative() {
  const native = fakeNative({
    get_alpha_ui_status: () => ({
      configured: true,
      runningSource: 'packaged',
      active: null,
      rollbackNotice: false,
    }),
    get_garden_location: () => ({
      kind: 'appData',
      displayName: 'Garden',
      displayPath: '/data/Garden',
      external: false,
      availability: 'ready',
    }),
    get_sync_status: () => ({
      configured: false,
      relayUrl: null,
      lastSyncedAt: null,
      lastError: null,
      retentionDays: 30,
    }),
    get_search_preferences: () => ({semanticEnabled: true}),
    get_web_search_engine: () => 'google',
  });
  const client = native.access.client;
  const garden = new GardenController(client, {guard: async () => true, reset: async () => {}});
  const updater = {
    version: async () => '0.1.23',
    check: async () => null,
    download: async () => {},
    install: async () => {},
    close: async () => {},
    restart: async () => {},
  };
  const updates = new DesktopUpdates(updater, {saveEverything: async () => true});
  const rendered = render({
    repositories: new RepositoryIndex(() => client, {reload: async () => {}}),
    manageRepositories: () => {},
    web: new WebSettings(client),
    native: {client, replaceLocation: () => {}, copy: async () => {}},
    garden,
    updates,
  });
  return {...rendered, native, garden};
}

const texts = (selector: string) =>
  [...document.querySelectorAll(selector)].map((e) => e.textContent?.trim());

describe('settings page', () => {
  it('shows every section in order inside the shell', async () => {
    const {garden} = renderNative();
    await garden.initialize();
    await vi.waitFor(() => {
      flushSync();
      expect(document.getElementById('settings-alpha-ui')).not.toBeNull();
    });
    expect(document.activeElement?.textContent).toBe('Settings');
    expect(texts('h1, h2')).toEqual([
      'Settings',
      'Desktop updates',
      'Alpha UI',
      'Garden',
      'Sync',
      'Web',
      'Appearance',
      'Editor',
      'Repositories',
      'Search',
    ]);
    expect([...document.querySelectorAll('section')].map((e) => e.id)).toEqual(
      SETTINGS_SECTIONS.map((s) => s.id),
    );
    expect(document.getElementById('settings-repositories')?.textContent).toContain(
      'No registered sources yet.',
    );
    expect(texts('#settings-repositories button')).toEqual(['Manage repositories…']);
    await vi.waitFor(() =>
      expect(
        document.querySelector<HTMLInputElement>('[aria-label="Semantic search"]')?.checked,
      ).toBe(true),
    );
    expect(document.getElementById('settings-garden')?.textContent).toContain('/data/Garden');
  });

  it('outside the shell shows only the sections that need no native side', () => {
    render();
    expect(document.activeElement?.textContent).toBe('Settings');
    expect(texts('h1, h2')).toEqual(['Settings', 'Appearance', 'Editor']);
    expect(document.querySelector('#settings-editor h2')?.textContent).toBe('Editor');
    expect(document.querySelector('section[aria-label="Appearance"]')?.nextElementSibling?.id).toBe(
      'settings-editor',
    );
  });

  it('lays out the Editor section in order', () => {
    render();
    const editor = document.getElementById('settings-editor')!;
    expect([...editor.querySelectorAll('strong')].map((e) => e.textContent)).toEqual([
      'Code theme',
      'Vim mode',
      'Ninja cursor',
      'Line numbers',
      'Fold markers',
      'Text size',
      'Lookahead scroll',
    ]);
    expect(
      [...editor.querySelectorAll('[role="switch"]')].map((e) => e.getAttribute('aria-label')),
    ).toEqual(['Vim mode', 'Ninja cursor', 'Line numbers', 'Fold markers']);
    const sliders = [...editor.querySelectorAll<HTMLInputElement>('input[type="range"]')];
    expect(sliders.map((e) => [e.getAttribute('aria-label'), e.min, e.max, e.step])).toEqual([
      ['Editor text size', '14', '22', '0.5'],
      ['Lookahead scroll position', '20', '80', '5'],
    ]);
    expect(texts('#settings-editor output')).toEqual(['18px', '35%']);
  });

  it('changes a preference, and says when it could not be saved', () => {
    const {storage, editorSettings} = render();
    const vim = document.querySelector<HTMLInputElement>('[aria-label="Vim mode"]')!;
    vim.click();
    flushSync();
    expect(editorSettings.vimMode).toBe(true);
    expect(storage.items.get('tavlo:editor:vim')).toBe('true');
    expect(document.querySelector('#settings-editor [role="status"]')).toBeNull();

    storage.failWrites = true;
    const size = document.querySelector<HTMLInputElement>('[aria-label="Editor text size"]')!;
    size.value = '20.5';
    size.dispatchEvent(new Event('input', {bubbles: true}));
    flushSync();
    expect(editorSettings.textSize).toBe(20.5);
    expect(texts('#settings-editor output')[0]).toBe('20.5px');
    expect(texts('#settings-editor [role="status"]')).toEqual([
      'Editor preference changed for this session; it could not be saved.',
    ]);
  });

  it('picks a code theme and a colour theme from their menus', () => {
    const {storage} = render();
    const codeButton = document.querySelector<HTMLButtonElement>(
      '#settings-editor [aria-haspopup="menu"]',
    )!;
    expect(codeButton.textContent).toContain('Automatic · GitHub');
    expect(codeButton.textContent).toContain('⌄');
    codeButton.click();
    flushSync();
    const items = [...document.querySelectorAll<HTMLButtonElement>('[role="menuitemradio"]')];
    expect(items.map((e) => e.textContent?.trim())).toEqual([
      'Automatic · GitHub ✓',
      'Rosé Pine',
      'Tokyo Night',
      'Kanagawa',
      'Catppuccin Mocha',
      'Gruvbox Dark',
      'Nord',
      'Dracula',
      'One Dark',
    ]);
    items[6].click();
    flushSync();
    expect(storage.items.get('tavlo:editor:code-theme')).toBe('nord');
    expect(codeButton.textContent).toContain('Nord');
    expect(document.querySelector('[role="menu"]')).toBeNull();

    storage.failWrites = true;
    document.querySelector<HTMLButtonElement>('[aria-label^="Color theme"]')!.click();
    flushSync();
    const nord = [...document.querySelectorAll<HTMLButtonElement>('[role="menuitemradio"]')].find(
      (e) => e.textContent?.trim() === 'Nord',
    )!;
    nord.click();
    flushSync();
    expect(document.documentElement.style.getPropertyValue('--tv-muted-text')).toBe('#b7bbc2');
    expect(document.documentElement.dataset.theme).toBe('nord');
    expect(texts('#settings-appearance [role="status"]')).toEqual([
      'Theme applied for this session; preference could not be saved.',
    ]);
  });
});

describe('Garden section', () => {
  it('keeps "Choose folder…" disabled while a chosen folder waits, and says what it is', async () => {
    const {garden, native} = renderNative();
    await garden.initialize();
    const choose = () =>
      [...document.querySelectorAll<HTMLButtonElement>('#settings-garden button')].find(
        (b) => b.textContent?.trim() === 'Choose folder…',
      )!;
    flushSync();
    expect(choose().disabled).toBe(false);
    garden.candidate = {
      selectionId: 's1',
      displayName: 'Shared',
      kind: 'existingGarden',
      canUseExisting: true,
      canMoveCurrent: false,
      warning: 'Notes on the other device will be read here.',
    };
    flushSync();
    expect(choose().disabled).toBe(true);
    const box = document.querySelector('[aria-label="Selected Garden folder"]')!;
    expect(
      [...box.querySelectorAll('strong, p, button')].map((e) => e.textContent?.trim()),
    ).toEqual([
      'Shared',
      'An existing Garden was found.',
      'Notes on the other device will be read here.',
      'Use existing Garden',
      'Cancel',
    ]);
    native.calls.length = 0;
    (box.querySelector('button:last-child') as HTMLButtonElement).click();
    flushSync();
    expect(choose().disabled).toBe(false);
    expect(native.names()).toEqual(['dismiss_garden_destination']);
  });

  it('asks for access again when the Garden is not ready', async () => {
    const {garden} = renderNative();
    garden.location = {
      kind: 'scoped',
      displayName: 'Garden',
      displayPath: null,
      external: true,
      availability: 'permissionRequired',
    };
    flushSync();
    const text = document.getElementById('settings-garden')!.textContent!;
    expect(text).toContain('This Garden needs access again (permissionRequired).');
    expect(text).toContain('Reconnect folder…');
  });
});
