import {describe, expect, it} from 'vitest';
import type {CommandClient} from '../src/lib/ipc/client';
import type {NoteDocument} from '../src/lib/ipc/types';
import {ADDRESS_REFUSED} from '../src/lib/web/address';
import {DailyNotes} from '../src/lib/workspace/dailyNotes.svelte';
import {WorkspaceLayout} from '../src/lib/workspace/layout.svelte';
import type {Page} from '../src/lib/workspace/pagePath';
import type {OpenOutcome} from '../src/lib/workspace/router';
import {WORKSPACE_TEXTS} from '../src/lib/workspace/texts';
import {WebPages} from '../src/lib/workspace/webPages';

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
