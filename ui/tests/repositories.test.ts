// @vitest-environment jsdom
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import type {PortableIndexRefresh, RepositoryIndexProgress} from '../src/lib/ipc/types';
import RepositoriesDialog from '../src/lib/repositories/RepositoriesDialog.svelte';
import {repositoryStatusLine} from '../src/lib/repositories/repositories.svelte';
import RepositoriesSection from '../src/lib/settings/RepositoriesSection.svelte';
import SearchSection from '../src/lib/settings/SearchSection.svelte';
import {SearchSettings, portableRefreshText} from '../src/lib/settings/searchSettings.svelte';
import {
  type FakeCommand,
  type SearchWorld,
  indexProgress,
  registered,
  searchCommands,
  searchWorld,
} from './fakes';
import {searchGarden, startedOn} from './searchGarden';

let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

const texts = (selector: string) =>
  [...document.querySelectorAll(selector)].map((e) => e.textContent?.trim());
const button = (label: string, within: ParentNode = document) =>
  [...within.querySelectorAll<HTMLButtonElement>('button')].find(
    (b) => b.textContent?.trim() === label,
  )!;
const section = (name: string) =>
  document.querySelector<HTMLElement>(`section[aria-label="${name}"]`)!;

// The workspace with its dialog shown, as Settings opens it.
async function dialogOf(world: SearchWorld, extra: Record<string, FakeCommand> = {}) {
  const n = searchGarden(world, [], extra);
  const ws = await startedOn(n);
  const dialog = ws.repositoriesDialog!;
  dialog.show();
  app = mount(RepositoriesDialog, {
    target: document.body,
    props: {dialog, index: ws.repositories},
  });
  flushSync();
  const settle = async () => {
    await vi.waitFor(() => expect(dialog.busy).toBe(false));
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  };
  return {n, ws, dialog, settle};
}

describe('Repositories dialog', () => {
  it('with nothing registered says so; a refused folder shows its text and no candidate', async () => {
    const world = searchWorld({picked: '/home/me/file.txt'});
    const {n, dialog, settle} = await dialogOf(world);
    expect(texts('.empty')).toEqual(['No registered sources yet.']);
    expect(document.querySelector('[role="dialog"]')?.getAttribute('aria-labelledby')).toBe(
      'repositories-title',
    );
    button('Choose directory…').click();
    await settle();
    expect(n.calls.find((c) => c.command === 'plugin:dialog|open')?.input).toEqual({
      options: {directory: true, multiple: false, title: 'Register a repository'},
    });
    expect(texts('[role="alert"]')).toEqual(['Repository path is not a directory']);
    expect(dialog.candidate).toBeNull();
    expect(document.querySelector('.candidate')).toBeNull();
    // A cancelled dialog asks nothing more and leaves no candidate.
    world.picked = null;
    button('Choose directory…').click();
    await settle();
    expect(n.names().filter((c) => c === 'inspect_repository')).toHaveLength(1);
    expect(texts('[role="alert"]')).toEqual([]);
  });

  it.each([
    [true, 'Read-only'],
    [false, 'Writable policy'],
  ])('registers with readOnly %s, labelled "%s"', async (readOnly, label) => {
    const world = searchWorld({picked: '/src/docs', folders: {'/src/docs': 'docs'}});
    const {n, dialog, settle} = await dialogOf(world);
    button('Choose directory…').click();
    await settle();
    expect(texts('.candidate .path')).toEqual(['/src/docs']);
    const box = document.querySelector<HTMLInputElement>('.candidate input[type="checkbox"]')!;
    expect(box.checked).toBe(true);
    expect(box.parentElement?.textContent?.trim()).toBe('Read-only access policy');
    if (!readOnly) box.click();
    button('Register repository').click();
    await settle();
    expect(n.calls.find((c) => c.command === 'register_repository')?.input).toEqual({
      path: '/src/docs',
      readOnly,
    });
    expect(dialog.candidate).toBeNull();
    await vi.waitFor(() => {
      flushSync();
      expect(texts('.repository .status')).toEqual([
        `pending · ${label} · 0 files · 0 chunks embedded`,
      ]);
    });
  });

  it.each([
    ['pending', true],
    ['indexing', true],
    ['ready', false],
    ['failed', false],
    ['unavailable', false],
  ] as const)('"Reindex / retry" with state %s: disabled %s', async (state, disabled) => {
    const world = searchWorld({
      repositories: [registered('repo-1')],
      progress: [indexProgress('repo-1', state)],
    });
    await dialogOf(world);
    await vi.waitFor(() => {
      flushSync();
      expect(button('Reindex / retry').disabled).toBe(disabled);
    });
  });

  it('"Reindex / retry" goes through pending and comes back on "ready" or "failed"', async () => {
    const world = searchWorld({
      repositories: [registered('repo-1')],
      progress: [indexProgress('repo-1', 'ready')],
    });
    const {n, ws, settle} = await dialogOf(world);
    await vi.waitFor(() => expect(ws.repositories.list).toHaveLength(1));
    flushSync();
    button('Reindex / retry').click();
    await settle();
    expect(n.calls.filter((c) => c.command === 'index_repository').map((c) => c.input)).toEqual([
      {repositoryId: 'repo-1'},
    ]);
    expect(button('Reindex / retry').disabled).toBe(true);
    n.send('index:progress', indexProgress('repo-1', 'indexing', {filesSeen: 3}));
    flushSync();
    expect(button('Reindex / retry').disabled).toBe(true);
    const refreshes = n.names().filter((c) => c === 'list_repositories').length;
    n.send(
      'index:progress',
      indexProgress('repo-1', 'failed', {
        filesSeen: 4,
        chunksEmbedded: 9,
        error: 'Embedding failed',
        warnings: ['Skipped binary file: a.bin', 'Skipped oversized file: b.txt'],
      }),
    );
    flushSync();
    expect(button('Reindex / retry').disabled).toBe(false);
    expect(texts('.repository .status')).toEqual([
      'failed · Read-only · 4 files · 9 chunks embedded',
    ]);
    expect(texts('.repository .error')).toEqual(['Embedding failed']);
    expect(texts('.repository summary')).toEqual(['2 indexing warnings']);
    // A finished job refreshes the workspace.
    await vi.waitFor(() =>
      expect(n.names().filter((c) => c === 'list_repositories').length).toBe(refreshes + 1),
    );
  });

  it('a short job whose "ready" overtakes the reindex answer stays "ready"', async () => {
    const world = searchWorld({
      repositories: [registered('repo-1')],
      progress: [indexProgress('repo-1', 'ready')],
    });
    let answer: (() => void) | null = null;
    const index = searchCommands(world).index_repository;
    const {n, ws, settle} = await dialogOf(world, {
      index_repository: (input) =>
        new Promise((resolve) => {
          answer = () => resolve(index(input));
        }),
    });
    await vi.waitFor(() => expect(ws.repositories.list).toHaveLength(1));
    flushSync();
    button('Reindex / retry').click();
    await vi.waitFor(() => expect(answer).not.toBeNull());
    // The job's own events come in first, then the answer ("pending").
    n.send('index:progress', indexProgress('repo-1', 'pending'));
    n.send('index:progress', indexProgress('repo-1', 'ready', {filesSeen: 2, chunksEmbedded: 5}));
    answer!();
    await settle();
    expect(texts('.repository .status')).toEqual([
      'ready · Read-only · 2 files · 5 chunks embedded',
    ]);
    expect(button('Reindex / retry').disabled).toBe(false);
  });

  it('a progress event arriving during a list refresh still shows after it', async () => {
    const world = searchWorld({
      repositories: [registered('repo-1')],
      progress: [indexProgress('repo-1', 'ready')],
    });
    let hold: (() => void) | null = null;
    const base = searchCommands(world).list_index_status;
    const n = searchGarden(world, [], {
      list_index_status: (input) =>
        hold === null
          ? base(input)
          : new Promise((r) => {
              const answer = base(input);
              const prev = hold!;
              hold = () => {
                prev();
                r(answer);
              };
            }),
    });
    const ws = await startedOn(n);
    await vi.waitFor(() => expect(ws.repositories.progressOf('repo-1')?.state).toBe('ready'));
    hold = () => {};
    const refresh = ws.refresh();
    await vi.waitFor(() =>
      expect(n.names().filter((c) => c === 'list_index_status').length).toBe(2),
    );
    n.send('index:progress', indexProgress('repo-1', 'indexing', {filesSeen: 7}));
    (hold as () => void)();
    hold = null;
    await refresh;
    expect(ws.repositories.progressOf('repo-1')).toMatchObject({state: 'indexing', filesSeen: 7});
    // Repositories no event spoke of take the list's progress.
    world.repositories = [...world.repositories, registered('repo-2')];
    world.progress = [...world.progress, indexProgress('repo-2', 'pending')];
    await ws.refresh();
    expect(ws.repositories.progressOf('repo-2')?.state).toBe('pending');
    expect(ws.repositories.progressOf('repo-1')?.state).toBe('indexing');
  });

  it('removes after an in-place confirmation; actions never overlap and errors show on top', async () => {
    const world = searchWorld({
      repositories: [
        registered('repo-1'),
        registered('repo-2', {updatedAt: '2025-01-01T00:00:00+00:00'}),
      ],
      progress: [indexProgress('repo-1', 'ready'), indexProgress('repo-2', 'ready')],
    });
    let release: (() => void) | null = null;
    const remove = searchCommands(world).remove_repository;
    const {n, ws, dialog, settle} = await dialogOf(world, {
      remove_repository: (input) =>
        new Promise((resolve, reject) => {
          release = () =>
            input.id === 'repo-2' ? reject('Database not initialized') : resolve(remove(input));
        }),
    });
    await vi.waitFor(() => expect(ws.repositories.list).toHaveLength(2));
    flushSync();
    // Newest first.
    expect(texts('.repository h3')).toEqual(['repo-2', 'repo-1']);
    const first = section('repo-2');
    button('Remove…', first).click();
    flushSync();
    expect(first.textContent).toContain(
      'Remove registration and derived index? Source files will remain untouched.',
    );
    button('Cancel', first).click();
    flushSync();
    expect(first.textContent).not.toContain('Confirm removal');
    button('Remove…', first).click();
    flushSync();
    button('Confirm removal', first).click();
    flushSync();
    // While the removal runs nothing else starts.
    expect(dialog.busy).toBe(true);
    await dialog.reindex('repo-1');
    await dialog.choose();
    expect(n.names().filter((c) => c === 'index_repository' || c === 'plugin:dialog|open')).toEqual(
      [],
    );
    const lists = n.names().filter((c) => c === 'list_repositories').length;
    release!();
    await settle();
    expect(texts('[role="alert"]')).toEqual(['Database not initialized']);
    // Refreshed only after success.
    expect(n.names().filter((c) => c === 'list_repositories').length).toBe(lists);
    button('Remove…', section('repo-1')).click();
    flushSync();
    button('Confirm removal', section('repo-1')).click();
    await vi.waitFor(() => expect(release).not.toBeNull());
    release!();
    await settle();
    await vi.waitFor(() => {
      flushSync();
      expect(texts('.repository h3')).toEqual(['repo-2']);
    });
    expect(texts('[role="alert"]')).toEqual([]);
    button('Done').click();
    expect(dialog.open).toBe(false);
  });

  it('takes the focus; Escape or the top-most close shuts it before going back', async () => {
    const {ws, dialog} = await dialogOf(searchWorld());
    const box = document.querySelector<HTMLElement>('[role="dialog"]')!;
    expect(document.activeElement).toBe(box);
    box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
    expect(dialog.open).toBe(false);
    dialog.show();
    await ws.closeTopMost();
    expect(dialog.open).toBe(false);
    expect(ws.page.kind).toBe('home');
  });
});

describe('Settings → Repositories', () => {
  async function renderSection(world: SearchWorld, extra: Record<string, FakeCommand> = {}) {
    const n = searchGarden(world, [], extra);
    const ws = await startedOn(n);
    const manage = vi.fn();
    app = mount(RepositoriesSection, {
      target: document.body,
      props: {index: ws.repositories, manage},
    });
    flushSync();
    return {n, ws, manage};
  }

  it('lists each repository with its status, policy and "Portable index" switch', async () => {
    const world = searchWorld({
      repositories: [
        registered('notes-src', {readOnly: false, syncIndex: true, indexStatus: 'failed'}),
      ],
    });
    const {ws, manage} = await renderSection(world);
    await vi.waitFor(() => expect(ws.repositories.list).toHaveLength(1));
    flushSync();
    expect(texts('.settings-row-text span')).toEqual([
      '/src/notes-src',
      'failed · Writable policy',
    ]);
    const toggle = document.querySelector<HTMLInputElement>('[role="switch"]')!;
    expect(toggle.getAttribute('aria-label')).toBe('Sync portable index for notes-src');
    expect(toggle.checked).toBe(true);
    button('Manage repositories…').click();
    expect(manage).toHaveBeenCalledOnce();
  });

  it('switching sets the portable index and reloads; the switch waits for its own change', async () => {
    const world = searchWorld({repositories: [registered('a')]});
    let release: (() => void) | null = null;
    const set = searchCommands(world).set_repository_index_sync;
    const {n, ws} = await renderSection(world, {
      set_repository_index_sync: (input) => new Promise((r) => (release = () => r(set(input)))),
    });
    await vi.waitFor(() => expect(ws.repositories.list).toHaveLength(1));
    flushSync();
    const toggle = document.querySelector<HTMLInputElement>('[role="switch"]')!;
    toggle.click();
    flushSync();
    expect(toggle.disabled).toBe(true);
    const lists = n.names().filter((c) => c === 'list_repositories').length;
    release!();
    await vi.waitFor(() => {
      flushSync();
      expect(toggle.disabled).toBe(false);
    });
    expect(n.calls.find((c) => c.command === 'set_repository_index_sync')?.input).toEqual({
      repositoryId: 'a',
      enabled: true,
    });
    await vi.waitFor(() => expect(ws.repositories.list[0].syncIndex).toBe(true));
    expect(n.names().filter((c) => c === 'list_repositories').length).toBe(lists + 1);
  });

  it('says "Could not change portable indexing: " and keeps the switch as listed', async () => {
    const world = searchWorld({repositories: [registered('a')]});
    const {ws} = await renderSection(world, {
      set_repository_index_sync: () => Promise.reject('Repository not found'),
    });
    await vi.waitFor(() => expect(ws.repositories.list).toHaveLength(1));
    flushSync();
    const toggle = document.querySelector<HTMLInputElement>('[role="switch"]')!;
    toggle.click();
    await vi.waitFor(() => {
      flushSync();
      expect(texts('[role="alert"]')).toEqual([
        'Could not change portable indexing: Repository not found',
      ]);
    });
    expect(toggle.checked).toBe(false);
  });

  it('with nothing registered says so', async () => {
    await renderSection(searchWorld());
    expect(texts('#settings-repositories p')).toEqual(['No registered sources yet.']);
  });
});

describe('portable index refresh', () => {
  const source = (files: number) => ({
    sourceId: `s${files}`,
    sourceName: 'Docs',
    generationId: 'g',
    filesAvailable: files,
  });

  it.each([
    [[source(12)], [], 'Ready: 1 portable source, 12 files.'],
    [
      [source(12), source(3)],
      ['Source s9 is stale.'],
      'Ready: 2 portable sources, 15 files. Source s9 is stale.',
    ],
    [
      [],
      ['One is damaged.', 'Two is damaged.'],
      'No portable indexes refreshed. One is damaged. Two is damaged.',
    ],
    [[], [], 'No portable indexes found in this Garden.'],
  ])('%j with warnings %j reads %j', (sources, warnings, text) => {
    expect(portableRefreshText({sources, warnings} as PortableIndexRefresh)).toBe(text);
  });

  it('runs from the Search section, waits for the switch, and names a failure', async () => {
    let answer: () => Promise<PortableIndexRefresh> = async () => ({
      sources: [source(12)],
      warnings: [],
    });
    let releaseSwitch: (() => void) | null = null;
    const client = {
      getSearchPreferences: async () => ({semanticEnabled: false}),
      setSemanticSearch: (enabled: boolean) =>
        new Promise<{semanticEnabled: boolean}>(
          (r) => (releaseSwitch = () => r({semanticEnabled: enabled})),
        ),
      refreshPortableIndexes: vi.fn(() => answer()),
    };
    const search = new SearchSettings(client);
    app = mount(SearchSection, {target: document.body, props: {search}});
    flushSync();
    const refresh = button('Refresh portable indexes');
    refresh.click();
    await vi.waitFor(() => {
      flushSync();
      expect(texts('#settings-search [role="status"]')).toEqual([
        'Ready: 1 portable source, 12 files.',
      ]);
    });
    document.querySelector<HTMLInputElement>('[aria-label="Semantic search"]')!.click();
    flushSync();
    expect(refresh.disabled).toBe(true);
    refresh.click();
    expect(client.refreshPortableIndexes).toHaveBeenCalledTimes(1);
    releaseSwitch!();
    await vi.waitFor(() => {
      flushSync();
      expect(refresh.disabled).toBe(false);
    });
    answer = () => Promise.reject('Portable index latest pointer is invalid');
    refresh.click();
    await vi.waitFor(() => {
      flushSync();
      expect(texts('#settings-search [role="status"]')).toEqual([
        'Could not refresh portable indexes: Portable index latest pointer is invalid',
      ]);
    });
  });
});

describe('index progress', () => {
  it('an event replaces the stored progress and a finished job refreshes an open palette', async () => {
    const world = searchWorld({repositories: [registered('repo-1')]});
    const n = searchGarden(world);
    const ws = await startedOn(n);
    ws.showPalette();
    await vi.waitFor(() => expect(ws.palette.busy).toBe(false));
    const searches = () => n.names().filter((c) => c === 'search').length;
    const before = searches();
    const progress: RepositoryIndexProgress = indexProgress('repo-1', 'indexing');
    n.send('index:progress', progress);
    expect(ws.repositories.progressOf('repo-1')).toEqual(progress);
    expect(ws.palette.busy).toBe(false);
    n.send('index:progress', indexProgress('repo-1', 'ready', {filesSeen: 2}));
    expect(ws.palette.busy).toBe(true);
    await vi.waitFor(() => expect(searches()).toBe(before + 1));
    // Payloads that are not progress are ignored.
    n.send('index:progress', {state: 'ready'});
    n.send('index:progress', null);
    expect(Object.keys(ws.repositories.progress)).toEqual(['repo-1']);
  });

  it('shows the index state and counts in the dialog status line', () => {
    const repo = registered('r', {indexStatus: 'unavailable', readOnly: false});
    expect(repositoryStatusLine(repo, undefined)).toBe('unavailable · Writable policy');
    expect(
      repositoryStatusLine(
        repo,
        indexProgress('r', 'indexing', {filesSeen: 5, chunksEmbedded: 40}),
      ),
    ).toBe('indexing · Writable policy · 5 files · 40 chunks embedded');
  });

  it('a failure to listen goes to the status line', async () => {
    const n = searchGarden(searchWorld());
    const events = n.access.events;
    const listen = events.listen.bind(events);
    events.listen = (event, handler) =>
      event === 'index:progress' ? Promise.reject('listen refused') : listen(event, handler);
    const ws = await startedOn(n);
    await vi.waitFor(() => expect(ws.status).toBe('listen refused'));
  });
});
