import {describe, expect, it, vi} from 'vitest';
import type {CommandClient} from '../src/lib/ipc/client';
import type {NoteDocument, NoteSummary} from '../src/lib/ipc/types';
import {SearchHistory} from '../src/lib/palette/searchHistory.svelte';
import {RepositoryIndex} from '../src/lib/repositories/repositories.svelte';
import {ADDRESS_REFUSED} from '../src/lib/web/address';
import {DailyNotes} from '../src/lib/workspace/dailyNotes.svelte';
import {CurrentWorkLists} from '../src/lib/workspace/lists.svelte';
import {WorkspaceLayout} from '../src/lib/workspace/layout.svelte';
import type {Page} from '../src/lib/workspace/pagePath';
import type {OpenOutcome} from '../src/lib/workspace/router';
import {WORKSPACE_TEXTS} from '../src/lib/workspace/texts';
import {WebPages} from '../src/lib/workspace/webPages';
import {type FakeCommand, fakeNative, registered} from './fakes';

// The parts of the workspace alone, each against a host that records what it was asked.

function daily(date: string, content = ''): NoteDocument {
  return {id: date, kind: 'daily', title: null, date, content, updatedAt: '2024-01-01T00:00:00Z'};
}

function dailyHost(open: (path: string) => OpenOutcome | Error) {
  const host = {
    page: {kind: 'daily', date: '2024-02-28'} as Page,
    doc: daily('2024-02-28', 'written') as NoteDocument | null,
    paths: [] as string[],
    statuses: [] as string[],
    refreshes: 0,
    focused: [] as string[],
  };
  const days = new DailyNotes({
    page: () => host.page,
    doc: () => host.doc,
    openPage: async (path) => {
      host.paths.push(path);
      const outcome = open(path);
      if (outcome instanceof Error) throw outcome;
      if (outcome === 'opened') {
        const date = path.split('/').at(-1)!;
        host.doc = daily(date);
        host.page = {kind: 'daily', date};
      }
      return outcome;
    },
    setStatus: (text) => void host.statuses.push(text),
    refresh: async () => void host.refreshes++,
    saveError: () => null,
    focusText: (id) => void host.focused.push(id),
  });
  return {host, days};
}

describe('daily notes', () => {
  it('steps one day at a time and shows the day that opened', async () => {
    const {host, days} = dailyHost(() => 'opened');
    expect(await days.step(1)).toBe('opened');
    expect(days.date).toBe('2024-02-29');
    expect(host.statuses).toEqual([WORKSPACE_TEXTS.newNote]);
    expect(await days.step(-2)).toBe('opened');
    expect(days.date).toBe('2024-02-27');
    expect(days.changing).toBe(false);
  });

  it.each([
    ['blocked', [WORKSPACE_TEXTS.saveFailed + WORKSPACE_TEXTS.currentRemains]],
    ['refused', []],
    [new Error('unreadable day'), ['unreadable day']],
  ] as const)('goes back to the previous day when the opening is %s', async (outcome, said) => {
    const {host, days} = dailyHost(() => outcome);
    expect(await days.choose('2024-03-10')).toBe(outcome instanceof Error ? 'refused' : outcome);
    expect(days.date).toBe('2024-02-28');
    expect(host.statuses).toEqual(said);
    expect(host.refreshes).toBe(1);
  });

  it("today's note takes the caret in its text, also when it was open; a step or a failure does not", async () => {
    const {host, days} = dailyHost(() => 'opened');
    expect(await days.today()).toBe('opened');
    expect(await days.today()).toBe('opened');
    const today = host.doc!.id;
    expect(host.focused).toEqual([today, today]);
    await days.step(-1);
    expect(host.focused).toEqual([today, today]);
    for (const outcome of ['blocked', 'refused', new Error('unreadable')] as const) {
      const other = dailyHost(() => outcome);
      await other.days.today();
      expect(other.host.focused).toEqual([]);
    }
  });

  it('refuses a step away from a daily note and a second step while one runs', async () => {
    let finish: (o: OpenOutcome) => void = () => {};
    const {host, days} = dailyHost(() => 'opened');
    host.page = {kind: 'home'};
    expect(await days.step(1)).toBe('refused');
    expect(host.paths).toEqual([]);
    const slow = dailyHost(() => 'opened');
    const pending = new DailyNotes({
      page: () => slow.host.page,
      doc: () => slow.host.doc,
      openPage: () => new Promise((resolve) => (finish = resolve)),
      setStatus: () => {},
      refresh: async () => {},
      saveError: () => null,
      focusText: () => {},
    });
    const first = pending.step(1);
    expect(await pending.step(1)).toBe('refused');
    finish('refused');
    await first;
    expect(pending.changing).toBe(false);
  });
});

describe('workspace layout', () => {
  it('hides both sidebars and brings back the context column it hid', () => {
    const layout = new WorkspaceLayout();
    layout.toggleSidebars();
    expect([layout.commandCenter, layout.contextOpen]).toEqual([true, false]);
    layout.toggleContext(true);
    layout.toggleSidebars();
    expect([layout.commandCenter, layout.contextOpen]).toEqual([false, false]);
    layout.toggleSidebars();
    expect([layout.commandCenter, layout.contextOpen]).toEqual([true, true]);
    layout.browsing();
    expect([layout.commandCenter, layout.contextOpen]).toEqual([false, false]);
  });

  it('leaves the frame alone when the page has no context or the screen is taken', () => {
    const layout = new WorkspaceLayout();
    layout.toggleContext(false);
    layout.toggleMobileNavigation(true);
    layout.showProjectContents(false);
    expect([layout.commandCenter, layout.contextOpen, layout.projectContentsOpen]).toEqual([
      false,
      false,
      false,
    ]);
    layout.toggleMobileNavigation(false);
    expect(layout.commandCenter).toBe(true);
  });
});

describe('web openings', () => {
  function webHost(engine: () => Promise<string>) {
    const host = {paths: [] as string[], statuses: [] as string[], snapshots: [] as unknown[]};
    const client = {getWebSearchEngine: engine} as unknown as CommandClient;
    const web: WebPages = new WebPages({
      client: () => client,
      browser: () => null,
      openPath: async (path) => {
        host.paths.push(path);
        host.snapshots.push(web.takeSnapshot());
        return 'opened';
      },
      setStatus: (text) => void host.statuses.push(text),
    });
    return {host, web};
  }

  it('hands the asked snapshot to one opening only', async () => {
    const {host, web} = webHost(async () => 'google');
    await web.openWebPage('page-1', 'snap-2');
    await web.openWebPage('page-1');
    expect(host.snapshots).toEqual(['snap-2', null]);
    expect(web.takeSnapshot()).toBeNull();
  });

  it('refuses an address that is not a web address, before any page change', async () => {
    const {host, web} = webHost(async () => 'google');
    expect(await web.openAddress('javascript:alert(1)')).toBe('refused');
    expect(await web.navigateSignal(42)).toBe('refused');
    expect(host.paths).toEqual([]);
    expect(host.statuses).toEqual([ADDRESS_REFUSED, ADDRESS_REFUSED]);
  });

  it('searches with the default engine when the chosen one cannot be read', async () => {
    const {host, web} = webHost(() => Promise.reject(new Error('settings unreadable')));
    expect(await web.searchWeb('tide tables')).toBe('opened');
    expect(host.paths).toHaveLength(1);
    expect(decodeURIComponent(host.paths[0])).toContain('google');
    expect(decodeURIComponent(host.paths[0])).toContain('tide');
  });
});

describe('current work lists', () => {
  const entry = (id: string): NoteSummary => ({
    id,
    kind: 'note',
    title: id,
    preview: '',
    date: null,
    updatedAt: '2024-05-01T10:00:00+00:00',
  });

  // Every list command answered by `answers`; a command may hold its answer until released.
  function lists(answers: Record<string, FakeCommand>) {
    const native = fakeNative({
      list_notes: () => ({notes: [entry('listed')], failures: []}),
      list_repositories: () => [],
      list_recent_searches: () => [],
      list_index_status: () => [],
      list_recent_repository_documents: () => ({documents: [], warnings: []}),
      ...answers,
    });
    const client = native.access.client;
    const searchHistory = new SearchHistory({
      client: () => client,
      status: () => {},
      disposed: () => false,
    });
    const repositories = new RepositoryIndex(() => client, {reload: async () => {}});
    const part = new CurrentWorkLists({
      client: () => client,
      disposed: () => false,
      searchHistory: () => searchHistory,
      repositories: () => repositories,
    });
    return {part, searchHistory, repositories};
  }

  it('a note saved while a reload runs keeps its entry; the next reload replaces the list', async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    let hold = true;
    const {part} = lists({
      list_notes: async () => {
        if (hold) await held;
        return {notes: [entry('listed')], failures: [{path: 'notes/x.md', reason: 'bad'}]};
      },
    });
    const reload = part.reload();
    part.saved(entry('typed'));
    release();
    await reload;
    expect(part.notes.map((n) => n.id)).toEqual(['typed']);
    // What the reload knows that was not changed here still applies.
    expect(part.failures).toEqual([{path: 'notes/x.md', reason: 'bad'}]);
    hold = false;
    await part.reload();
    expect(part.notes.map((n) => n.id)).toEqual(['listed']);
    part.saved(entry('listed'));
    part.saved(entry('typed'));
    expect(part.notes.map((n) => n.id)).toEqual(['typed', 'listed']);
  });

  it('only the latest reload applies its answers', async () => {
    const pending: (() => void)[] = [];
    let round = 0;
    const {part, repositories} = lists({
      list_repositories: async () => {
        const mine = ++round;
        if (mine === 1) await new Promise<void>((r) => pending.push(r));
        return [registered(`repo-${mine}`)];
      },
      list_recent_repository_documents: () => ({documents: [], warnings: [`round ${round}`]}),
    });
    const first = part.reload();
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    await part.reload();
    pending[0]();
    await first;
    expect(repositories.list.map((r) => r.id)).toEqual(['repo-2']);
    expect(part.repoWarnings).toEqual(['round 2']);
  });

  it('each failure is kept where it shows, and the previous note list stays', async () => {
    let fail = false;
    const {part, repositories} = lists({
      list_notes: () =>
        fail ? Promise.reject('Garden is unavailable') : {notes: [entry('a')], failures: []},
      list_index_status: () => (fail ? Promise.reject('Index status unreadable') : []),
      list_recent_repository_documents: () =>
        fail ? Promise.reject('Repository index unreadable') : {documents: [], warnings: []},
    });
    await part.reload();
    fail = true;
    await part.reload();
    expect(part.notes.map((n) => n.id)).toEqual(['a']);
    expect(part.error).toBe('Garden is unavailable');
    expect(repositories.error).toBe('Index status unreadable');
    expect(part.repoWarnings).toEqual(['Repository index unreadable']);
    fail = false;
    await part.reload();
    expect([part.error, repositories.error, part.repoWarnings]).toEqual(['', '', []]);
  });
});
