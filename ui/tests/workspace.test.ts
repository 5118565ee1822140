import {describe, expect, it, vi} from 'vitest';
import {localDate} from '../src/lib/ipc/client';
import type {
  EditingNote,
  NoteDocument,
  NoteSummary,
  PageHistoryAnswer,
  SearchDocument,
  SearchHit,
  SyncActivity,
} from '../src/lib/ipc/types';
import {WORKSPACE_TEXTS, Workspace} from '../src/lib/workspace/workspace.svelte';
import {
  FakeHistory,
  FakeSignals,
  type FakeCommand,
  WEB_PAGE_ID,
  editing,
  fakeNative,
  note,
  webPageAnswer,
} from './fakes';

const daily = (date: string): NoteDocument => ({
  ...note(date, ''),
  kind: 'daily',
  date,
  title: null,
});

const summary = (id: string, extra: Partial<NoteSummary> = {}): NoteSummary => ({
  id,
  kind: 'note',
  title: id.toUpperCase(),
  preview: `${id} text`,
  date: null,
  updatedAt: '2024-05-01T10:00:00+00:00',
  ...extra,
});

const hit = (extra: Partial<SearchHit>): SearchHit => ({
  id: 'h',
  title: 'Hit',
  preview: '',
  sourceType: 'note',
  noteId: null,
  repositoryId: null,
  path: null,
  sourceLine: null,
  score: 1,
  ...extra,
});

const history = (visits: string[], lastOpenedFile: string | null = null): PageHistoryAnswer => ({
  visits: visits.map((path) => ({path})),
  lastOpenedFile,
});

// A Garden of notes behind the landed note and page-history commands; `extra` adds or replaces
// command bodies.
function garden(docs: NoteDocument[], extra: Record<string, FakeCommand> = {}) {
  let visits: string[] = [];
  const byId = (id: unknown) => {
    const d = docs.find((n) => n.id === id);
    if (!d) throw `Note ${String(id)} was not found`;
    return d;
  };
  return fakeNative({
    list_page_history: () => history(visits),
    record_page_visit: ({path}) => {
      visits = [String(path), ...visits.filter((v) => v !== path)];
      return history(visits);
    },
    load_note_by_id: ({id}) => byId(id),
    // Every page change saves the open note first when it changed.
    save_editing_note: ({document}) => editing(document as NoteDocument),
    open_editing_note: ({id, daily: isDaily}) =>
      editing(isDaily ? (docs.find((n) => n.date === id) ?? daily(String(id))) : byId(id)),
    list_notes: () => ({notes: docs.map((d) => summary(d.id)), failures: []}),
    list_recent_repository_documents: () => ({documents: [], warnings: []}),
    list_search_documents: () => [],
    list_web_pages: () => ({pages: [], warnings: []}),
    set_web_browser_chrome: () => null,
    global_shortcut_unavailable: () => null,
    web_browser: ({action}) =>
      action === 'capture'
        ? {url: 'https://example.org/', title: 'E', markdown: '# E', html: '', resources: []}
        : {},
    record_web_visit: () => ({}),
    ...extra,
  });
}

function workspace(native: ReturnType<typeof fakeNative> | null, hash = '') {
  const h = new FakeHistory();
  const ready = vi.fn();
  const ws = new Workspace(native?.access ?? null, {
    history: h,
    locationHash: () => hash,
    painted: async () => {},
    ready,
    signals: new FakeSignals(),
  });
  h.onPop = () => void ws.acceptLocation();
  return {ws, h, ready};
}

// Started, and its prepare step has loaded the lists.
async function started(native: ReturnType<typeof fakeNative> | null, hash = '') {
  const w = workspace(native, hash);
  await w.ws.start();
  await vi.waitFor(() => expect(w.ws.phase).toBe('prepared'));
  await vi.waitFor(() =>
    expect(native?.names().includes('list_search_documents') ?? true).toBe(true),
  );
  return w;
}

const activity = (patch: Partial<SyncActivity>): SyncActivity => ({
  generation: 1,
  materializedGeneration: 0,
  phase: 'failed',
  automatic: true,
  changedDocuments: 0,
  consecutiveFailures: 2,
  attention: 'delayed',
  message: null,
  ...patch,
});

const today = formatDaily(localDate());
function formatDaily(date: string) {
  return `/daily/${date}`;
}

describe('workspace start', () => {
  it('restores the last opened page, reports ready once, then loads the lists', async () => {
    const native = garden([note('plan')], {
      list_page_history: () => history(['/notes/plan'], '/notes/plan'),
    });
    const {ws, h, ready} = workspace(native);
    expect(ws.phase).toBe('restoring');
    await ws.start();
    expect(ws.phase).toBe('ready');
    expect(ready).toHaveBeenCalledTimes(1);
    expect(ws.doc?.id).toBe('plan');
    expect(ws.page).toEqual({kind: 'note', id: 'plan'});
    expect(ws.fileName).toBe('plan.md');
    expect(h.hash).toBe('#/notes/plan');
    await vi.waitFor(() => expect(ws.phase).toBe('prepared'));
    await vi.waitFor(() => expect(ws.notes.map((n) => n.id)).toEqual(['plan']));
    await vi.waitFor(() => expect(native.names()).toContain('get_sync_activity'));
    await vi.waitFor(() => expect(native.names()).toContain('list_recent_repository_documents'));
    const names = native.names();
    expect(names.slice(0, 5)).toEqual([
      'global_shortcut_unavailable',
      'list_page_history',
      'open_editing_note',
      'set_web_browser_chrome',
      'record_page_visit',
    ]);
    // The prepare step: the sync watcher, the Garden location, then the lists.
    expect(names.slice(5, 7)).toEqual(['set_sync_foreground', 'get_garden_location']);
    expect(names.slice(7).sort()).toEqual([
      'get_sync_activity',
      'list_index_status',
      'list_notes',
      'list_recent_repository_documents',
      'list_recent_searches',
      'list_repositories',
      'list_search_documents',
      'list_web_pages',
    ]);
  });

  it('a page in the location wins over the page history; a page that fails falls back to today', async () => {
    const fromHash = await started(garden([note('a'), note('b')]), '#/notes/b');
    expect(fromHash.ws.doc?.id).toBe('b');

    const native = garden([], {list_page_history: () => history([], '/notes/gone')});
    const {ws, h} = await started(native);
    expect(ws.page).toEqual({kind: 'daily', date: localDate()});
    expect(ws.doc).toMatchObject({kind: 'daily', date: localDate(), title: null});
    expect(h.hash).toBe(`#${today}`);
    expect(native.calls.filter((c) => c.command === 'open_editing_note').at(-1)?.input).toEqual({
      id: localDate(),
      daily: true,
    });
  });

  it('reports ready only once the first page is painted', async () => {
    let paint!: () => void;
    const ready = vi.fn();
    const ws = new Workspace(null, {
      history: new FakeHistory(),
      locationHash: () => '',
      painted: () => new Promise<void>((r) => (paint = r)),
      ready,
    });
    const starting = ws.start();
    await vi.waitFor(() => expect(paint).toBeDefined());
    expect([ws.phase, ws.ready, ready.mock.calls.length]).toEqual(['restoring', false, 0]);
    paint();
    await starting;
    expect([ws.phase, ws.ready, ready.mock.calls.length]).toEqual(['ready', true, 1]);
  });

  it('outside the shell it shows Current work and asks nothing', async () => {
    const {ws, h, ready} = await started(null);
    expect(ws.page).toEqual({kind: 'home'});
    expect(ws.doc).toBeNull();
    expect(ws.ready).toBe(true);
    expect(ready).toHaveBeenCalledTimes(1);
    expect(h.hash).toBe('#/');
  });

  it('shows the shortcut failure, the sync attention and goes back on the native events', async () => {
    const native = garden([note('a'), note('b')], {
      global_shortcut_unavailable: () => 'no X11 keyboard',
    });
    const {ws, h} = await started(native, '#/notes/a');
    expect(ws.shortcutNotice).toBe(WORKSPACE_TEXTS.shortcutUnavailable + 'no X11 keyboard');
    native.send('editor-session:global-shortcut-unavailable', 'grab failed');
    expect(ws.shortcutNotice).toBe(WORKSPACE_TEXTS.shortcutUnavailable + 'grab failed');
    native.send('sync-activity', activity({generation: 1, attention: 'actionRequired'}));
    expect(ws.syncAttention).toBe('actionRequired');

    expect(await ws.openNote('b')).toBe('opened');
    await vi.waitFor(() => expect(ws.canGoBack).toBe(true));
    native.send('workspace:back', null);
    await vi.waitFor(() => expect(ws.doc?.id).toBe('a'));
    expect(h.hash).toBe('#/notes/a');
  });

  it('re-reads the open note and the lists when another device changed documents', async () => {
    const native = garden([note('a')], {
      save_editing_note: ({document}) =>
        editing({...(document as NoteDocument), content: 'a text, edited on B'}),
    });
    const {ws} = await started(native, '#/notes/a');
    await vi.waitFor(() => expect(native.names()).toContain('get_sync_activity'));
    native.calls.length = 0;
    native.send('sync-activity', activity({generation: 1, phase: 'succeeded', attention: 'none'}));
    native.send(
      'sync-activity',
      activity({generation: 2, phase: 'succeeded', attention: 'none', materializedGeneration: 2}),
    );
    await vi.waitFor(() => expect(ws.doc?.content).toBe('a text, edited on B'));
    await vi.waitFor(() => expect(native.names()).toContain('list_notes'));
    // The refresh, then once more with the editor's history of the text the answer brought.
    await vi.waitFor(() =>
      expect(native.names().filter((n) => n === 'save_editing_note').length).toBe(2),
    );
    expect(native.calls.find((c) => c.command === 'save_editing_note')?.input?.document).toEqual(
      expect.objectContaining({id: 'a'}),
    );
  });

  it('drops late answers once disposed', async () => {
    let release!: (d: NoteDocument) => void;
    const native = garden([], {
      open_editing_note: () => new Promise<NoteDocument>((r) => (release = r)).then(editing),
    });
    const {ws, ready} = workspace(native, '#/notes/slow');
    const starting = ws.start();
    await vi.waitFor(() => expect(release).toBeDefined());
    ws.dispose();
    release(note('slow'));
    await starting;
    expect(ws.doc).toBeNull();
    expect(ready).not.toHaveBeenCalled();
    native.send('sync-activity', activity({generation: 1, attention: 'delayed'}));
    expect(ws.syncAttention).toBe('none');
  });
});

describe('opening pages', () => {
  it('opens a note: page, router entry, browser chrome, page history and a refresh', async () => {
    const native = garden([note('a'), note('b')]);
    const {ws, h} = await started(native, '#/notes/a');
    native.calls.length = 0;
    expect(await ws.openNote('b')).toBe('opened');
    expect(ws.doc?.content).toBe('b text');
    await vi.waitFor(() => expect(ws.routerPath).toBe('/notes/b'));
    expect(h.hash).toBe('#/notes/b');
    // The clean note "a", unchanged since it opened, is not written when it is left.
    expect(native.names()).not.toContain('save_editing_note');
    const others = native.calls;
    expect(others.slice(0, 4)).toEqual([
      {command: 'open_editing_note', input: {id: 'b', daily: false}},
      {command: 'set_web_browser_chrome', input: {browsing: false}},
      {command: 'record_page_visit', input: {path: '/notes/b'}},
      {command: 'list_web_pages', input: undefined},
    ]);
    await vi.waitFor(() => expect(ws.visits.map((v) => v.path)).toEqual(['/notes/b', '/notes/a']));
    expect(ws.destinations.map((d) => d.title)).toEqual(['A']);
  });

  it('a page that cannot open keeps the current page and shows why', async () => {
    const native = garden([note('a')]);
    const {ws} = await started(native, '#/');
    const cases: [string, string][] = [
      ['/nowhere', 'Unknown workspace page'],
      ['/notes/missing', 'Note missing was not found'],
    ];
    for (const [path, message] of cases) {
      expect(await ws.openPath(path)).toBe('refused');
      expect(ws.page).toEqual({kind: 'home'});
      expect(ws.status).toBe(message);
      expect(ws.showStatus).toBe(true);
    }
    // A page change clears the status line; with a note open it is not shown.
    await ws.openNote('a');
    expect(ws.status).toBeNull();
    ws.setStatus('Sync delayed');
    expect(ws.showStatus).toBe(false);
  });

  it('opens web links through the shell and says when that failed', async () => {
    const native = garden([note('a')], {
      'plugin:opener|open_url': ({url}) => {
        throw `No handler for ${String(url)}`;
      },
    });
    const {ws} = await started(native, '#/');
    ws.openExternalLink('https://example.org/');
    await vi.waitFor(() =>
      expect(ws.status).toBe('Could not open link: No handler for https://example.org/'),
    );
  });

  it('opens Current work items and steps through days', async () => {
    const native = garden([note('a'), daily('2024-02-29')]);
    const {ws} = await started(native, '#/');
    const search = (h: SearchHit): SearchDocument => ({hit: h, query: 'q', openedAt: ''});
    await ws.openItem({
      key: 'k',
      title: '',
      detail: '',
      open: {kind: 'search', document: search(hit({noteId: 'a'}))},
    });
    expect(ws.doc?.id).toBe('a');
    const web = search(hit({sourceType: 'web', webPageId: 'f'.repeat(64)}));
    expect(
      await ws.openItem({key: 'w', title: '', detail: '', open: {kind: 'search', document: web}}),
    ).toBe('refused');
    await ws.openItem({key: 'd', title: '', detail: '', open: {kind: 'daily', date: '2024-02-29'}});
    expect(ws.day).toEqual({year: '’24', month: 'FEB', day: '29'});
    await ws.stepDay(1);
    expect(ws.page).toEqual({kind: 'daily', date: '2024-03-01'});
    await ws.toggleCurrentWork();
    expect(ws.page).toEqual({kind: 'home'});
  });

  it('a daily note reports whether it holds text; one that fails keeps the previous day', async () => {
    const native = garden([{...daily('2024-02-28'), content: 'notes of the day'}], {
      open_editing_note: ({id}) => {
        if (id === '2024-03-01') throw 'Daily note is unreadable';
        const doc =
          id === '2024-02-28' ? {...daily(String(id)), content: 'notes'} : daily(String(id));
        return editing(doc);
      },
    });
    const {ws} = await started(native, '#/daily/2024-02-28');
    expect(ws.dailyDate).toBe('2024-02-28');
    expect(await ws.stepDay(1)).toBe('opened');
    expect([ws.dailyDate, ws.status]).toEqual(['2024-02-29', 'New note']);
    expect(await ws.stepDay(-1)).toBe('opened');
    expect([ws.dailyDate, ws.status]).toEqual(['2024-02-28', 'Saved locally']);
    await ws.stepDay(1);
    expect(await ws.stepDay(1)).toBe('refused');
    expect(ws.dailyDate).toBe('2024-02-29');
    expect(ws.doc?.date).toBe('2024-02-29');
    expect(ws.status).toBe('Daily note is unreadable');
  });

  it('project contents open as a modal for a project only; Escape closes the modal first', async () => {
    const native = garden([note('a'), {...note('p'), project: true}]);
    const {ws} = await started(native, '#/notes/a');
    ws.showProjectContents();
    expect(ws.projectContentsOpen).toBe(false);
    await ws.openNote('p');
    ws.showProjectContents();
    expect(ws.projectContentsOpen).toBe(true);
    await ws.closeTopMost();
    expect([ws.projectContentsOpen, ws.doc?.id]).toEqual([false, 'p']);
  });

  it('trashes the open note without saving it back, and reports a failed trash', async () => {
    let fail: string | null = 'Note file is locked';
    const native = garden([note('a')], {
      trash_note: () => {
        if (fail) throw fail;
        return null;
      },
    });
    const {ws} = await started(native, '#/notes/a');
    expect(ws.doc?.id).toBe('a');
    await ws.trashCurrentNote();
    expect([ws.status, ws.doc?.id]).toEqual([WORKSPACE_TEXTS.trashFailed + fail, 'a']);
    fail = null;
    ws.session.update({content: 'edited'});
    await ws.trashCurrentNote();
    expect([ws.status, ws.doc, ws.page]).toEqual([WORKSPACE_TEXTS.trashed, null, {kind: 'home'}]);
    expect(native.names()).not.toContain('save_editing_note');
  });

  it('is busy and opens no page while the open note is being trashed', async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const native = garden([note('a'), note('b')], {
      trash_note: async () => {
        await held;
        return null;
      },
    });
    const {ws} = await started(native, '#/notes/a');
    expect(ws.busy).toBe(false);
    const trashing = ws.trashCurrentNote();
    await Promise.resolve();
    expect([ws.trashing, ws.busy]).toEqual([true, true]);
    await ws.openNote('b');
    expect(ws.doc?.id).toBe('a');
    release();
    await trashing;
    expect([ws.busy, ws.doc, ws.page]).toEqual([false, null, {kind: 'home'}]);
  });

  it('the mobile navigation toggle yields to the dictation panel, the palette, the repositories and a trash', async () => {
    const native = garden([note('a')]);
    const {ws} = await started(native, '#/notes/a');
    ws.toggleContext();
    ws.toggleMobileNavigation();
    expect([ws.commandCenter, ws.contextOpen]).toEqual([true, false]);
    ws.toggleMobileNavigation();
    expect(ws.commandCenter).toBe(false);

    const dictationOpen = vi.spyOn(ws.dictation, 'open', 'get').mockReturnValue(true);
    ws.toggleMobileNavigation();
    ws.showPalette();
    expect([ws.commandCenter, ws.palette.open]).toEqual([false, false]);
    dictationOpen.mockRestore();

    ws.showPalette();
    expect(ws.palette.open).toBe(true);
    ws.toggleMobileNavigation();
    expect(ws.commandCenter).toBe(false);
    ws.palette.close();
    ws.repositoriesDialog!.show();
    ws.toggleMobileNavigation();
    expect(ws.commandCenter).toBe(false);
    ws.repositoriesDialog!.close();
    ws.closing = {...ws.closing, phase: 'saving'};
    ws.toggleMobileNavigation();
    expect(ws.commandCenter).toBe(false);
  });

  it('the browser page hides the sidebars; the context column needs a note or a source', async () => {
    const native = garden([note('a')]);
    const {ws} = await started(native, '#/notes/a');
    ws.toggleSidebars();
    ws.toggleContext();
    expect([ws.commandCenter, ws.contextOpen]).toEqual([true, true]);
    ws.toggleSidebars(); // hides both and remembers the context column
    ws.toggleSidebars();
    expect([ws.commandCenter, ws.contextOpen]).toEqual([true, true]);
    await ws.openPath(`/web/browse/${encodeURIComponent('https://example.org/')}`);
    expect([ws.commandCenter, ws.contextOpen]).toEqual([false, false]);
    expect(
      native.calls.filter((c) => c.command === 'set_web_browser_chrome').at(-1)?.input,
    ).toEqual({
      browsing: true,
    });
    ws.toggleContext();
    expect(ws.contextOpen).toBe(false);
  });
});

describe('refresh', () => {
  it('shows every failure where it belongs', async () => {
    const native = garden([], {
      list_notes: () => Promise.reject('Garden is unavailable'),
      list_recent_repository_documents: () => Promise.reject('Repository index unreadable'),
      list_search_documents: () => Promise.reject('Invalid search-documents.yaml: bad'),
      list_web_pages: () => Promise.reject('Web search index exceeds its 16 MiB text budget'),
    });
    const {ws} = await started(native, '#/');
    await vi.waitFor(() => expect(ws.repoWarnings).toEqual(['Repository index unreadable']));
    expect(ws.listError).toBe('Garden is unavailable');
    expect(ws.searchDocsError).toBe('Invalid search-documents.yaml: bad');
    await vi.waitFor(() =>
      expect(ws.status).toBe(
        WORKSPACE_TEXTS.webIndexFailed + 'Web search index exceeds its 16 MiB text budget',
      ),
    );
  });

  it('shows read failures and web index warnings, and clears a list error once it reads', async () => {
    let fail = true;
    const native = garden([note('a')], {
      list_notes: () =>
        fail
          ? Promise.reject('Garden is unavailable')
          : {
              notes: [summary('a', {project: true})],
              failures: [{path: 'notes/b.md', reason: 'bad front matter'}],
            },
      list_web_pages: () => ({pages: [], warnings: ['web/index: one', 'web/index: two']}),
    });
    const {ws} = await started(native, '#/');
    await vi.waitFor(() => expect(ws.listError).toBe('Garden is unavailable'));
    expect(ws.status).toBe('web/index: one\nweb/index: two');
    fail = false;
    await ws.refresh();
    expect(ws.listError).toBe('');
    expect(ws.failures).toEqual([{path: 'notes/b.md', reason: 'bad front matter'}]);
    expect(ws.projects.map((p) => p.id)).toEqual(['a']);
    expect(ws.groups.find((g) => g.key === 'recent')?.items.map((i) => i.key)).toEqual(['a']);
  });

  it('asks only for the answers it shows', async () => {
    const native = garden([]);
    const {ws} = await started(native, '#/');
    native.calls.length = 0;
    await ws.refresh();
    expect(native.names().sort()).toEqual([
      'list_index_status',
      'list_notes',
      'list_recent_repository_documents',
      'list_recent_searches',
      'list_repositories',
      'list_search_documents',
      'list_web_pages',
    ]);
  });

  it('an older note-list answer never replaces a newer one', async () => {
    const pending: ((notes: NoteSummary[]) => void)[] = [];
    const native = garden([], {
      list_notes: () => new Promise((r) => pending.push((notes) => r({notes, failures: []}))),
    });
    const {ws} = workspace(native, '#/');
    await ws.start();
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    const second = ws.refresh();
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    pending[1]([summary('new')]);
    pending[0]([summary('old')]);
    await second;
    await vi.waitFor(() => expect(ws.notes.map((n) => n.id)).toEqual(['new']));
    await new Promise((r) => setTimeout(r, 0));
    expect(ws.notes.map((n) => n.id)).toEqual(['new']);
  });
});

const WEB_ID = WEB_PAGE_ID;
const webView = webPageAnswer;
const browse = (url: string) => `/web/browse/${encodeURIComponent(url)}`;
const browserActions = (native: ReturnType<typeof fakeNative>) =>
  native.calls.filter((c) => c.command === 'web_browser').map((c) => c.input!.action);

describe('web pages and the browser', () => {
  it('opens an address in the browser; leaving the page captures, then hides', async () => {
    const native = garden([note('a')], {
      web_cache_epoch: () => 1,
      capture_web_page: () => webView(),
    });
    const {ws} = await started(native, '#/notes/a');
    expect(await ws.openAddress(' example.org ')).toBe('opened');
    expect(ws.page).toEqual({kind: 'browser', url: 'https://example.org/'});
    expect(ws.browser!.active).toBe(true);
    await ws.openNote('a');
    await vi.waitFor(() => expect(browserActions(native)).toEqual(['open', 'capture', 'hide']));
    expect(native.calls.filter((c) => c.command === 'capture_web_page')).toHaveLength(1);
  });

  it('refuses a signalled address that is not a web address', async () => {
    const native = garden([note('a')]);
    const {ws} = await started(native, '#/notes/a');
    expect(await ws.navigateSignal('javascript:alert(1)')).toBe('refused');
    expect(await ws.navigateSignal({url: 'https://x.org/'})).toBe('refused');
    expect(ws.status).toBe('Enter an HTTP or HTTPS web address');
    expect(browserActions(native)).toEqual([]);
    native.send('web:navigate', 'x.org/a');
    await vi.waitFor(() => expect(ws.page).toEqual({kind: 'browser', url: 'https://x.org/a'}));
  });

  it('opens a web page at a saved version and blocks leaving while its text cannot be saved', async () => {
    const native = garden([note('a')], {
      open_web_page: () => webView(),
      save_web_text: () => Promise.reject('Garden was moved'),
    });
    const {ws} = await started(native, '#/notes/a');
    expect(await ws.openWebPage(WEB_ID, 'old')).toBe('opened');
    expect(native.calls.find((c) => c.command === 'open_web_page')!.input).toEqual({
      id: WEB_ID,
      snapshotId: 'old',
    });
    expect(ws.webText!.content).toBe('captured');
    ws.webText!.update('captured, edited');
    expect(await ws.openNote('a')).toBe('blocked');
    expect(ws.page).toEqual({kind: 'web', id: WEB_ID});
    expect(ws.webText!.error).toBe('Garden was moved');
  });

  it('the closing flow captures the browser page before it saves', async () => {
    const native = garden([note('a')], {
      web_cache_epoch: () => 1,
      capture_web_page: () => webView(),
      finish_pending_sync: () => null,
    });
    const {ws} = await started(native, '#/notes/a');
    await ws.openPath(browse('https://example.org/'));
    native.send('editor-session:guard-transition', {request: 'close'});
    await vi.waitFor(() => expect(ws.closing.phase).toBe('completing'));
    expect(native.names()).toContain('capture_web_page');
    expect(native.emitted.at(-1)!.event).toBe('editor-session:complete-lifecycle');
  });

  it('reads the browser page as Markdown, and captures it when the window is hidden', async () => {
    const native = garden([note('a')], {
      web_cache_epoch: () => 1,
      capture_web_page: () => webView(),
      open_web_page: () => webView(),
    });
    const {ws} = await started(native, '#/notes/a');
    await ws.openPath(browse('https://example.org/'));
    await ws.pageHidden();
    expect(native.names().filter((n) => n === 'capture_web_page')).toHaveLength(1);
    expect(await ws.readBrowserPage()).toBe('opened');
    expect(ws.page).toEqual({kind: 'web', id: WEB_ID});
    expect(ws.webText!.page?.page.id).toBe(WEB_ID);
    await vi.waitFor(() => expect(browserActions(native).at(-1)).toBe('hide'));
    expect(ws.browser!.active).toBe(false);
  });

  it('records visits the browser signals, once per address and title', async () => {
    const native = garden([note('a')]);
    const {ws} = await started(native, '#/notes/a');
    await ws.openPath(browse('https://example.org/'));
    native.send('web:visited', {url: 'https://example.org/b', title: '<b>B</b>'});
    native.send('web:visited', {url: 'https://example.org/b', title: '<b>B</b>'});
    native.send('web:visited', {url: 'https://example.org/c'});
    await vi.waitFor(() =>
      expect(native.calls.filter((c) => c.command === 'record_web_visit')).toHaveLength(2),
    );
  });
});
