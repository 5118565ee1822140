// The palette's controller: one input that finds notes, repository files and web pages through
// the native search, offers the workspace's operations as commands (built for the editor context
// captured when it opens), turns a typed address or phrase into a browsing or web-search action,
// and records what the user searched for and opened (the search histories live with the host).

import {errorText} from '../ipc/bridge';
import type {NoteSummary, SearchAnswer, SearchHit} from '../ipc/types';
import {checkWebAddress} from '../web/address';
import {
  OPERATION_GROUPS,
  OPERATION_TEXTS,
  OperationMatcher,
  queryWords,
  type Operation,
  type OperationGroup,
  type OperationsLink,
  type OperationsList,
  type PaletteEditor,
  type PaletteTarget,
} from './operations';
import {parseQuery} from './query';

export type PaletteTab = 'notes' | 'all' | 'web' | 'operations' | 'unavailable';
export const PALETTE_TABS: readonly PaletteTab[] = [
  'notes',
  'all',
  'web',
  'operations',
  'unavailable',
];

export const PREVIEW_DELAY_MS = 180;
// A search lists this many hits first; "Show more results" asks for this many more each time, up
// to the most the native search answers.
export const SEARCH_PAGE = 20;
export const SEARCH_LIMIT_MAX = 100;
export const MORE_RESULTS_LABEL = 'Show more results';

export type PaletteRow =
  | {kind: 'note'; key: string; note: NoteSummary; disabled: boolean}
  | {kind: 'hit'; key: string; hit: SearchHit; disabled: boolean}
  | {
      kind: 'web';
      key: string;
      label: string;
      address: string | null;
      query: string;
      disabled: false;
    }
  | {kind: 'operation'; key: string; op: Operation; disabled: boolean}
  | {kind: 'more'; key: string; label: string; disabled: boolean};

export type SearchGroupTitle = 'Notes' | 'Repository files' | 'Web' | 'More results';

export interface PaletteGroup {
  title: SearchGroupTitle | OperationGroup;
  rows: PaletteRow[];
}

const ORDER_WITH_OPERATIONS: PaletteGroup['title'][] = [
  ...OPERATION_GROUPS,
  'Repository files',
  'Notes',
  'Web',
  'More results',
];
const ORDER_WITHOUT: PaletteGroup['title'][] = [
  'Notes',
  'Repository files',
  'Web',
  ...OPERATION_GROUPS,
  'More results',
];

export interface PaletteHost {
  search(query: string, scope?: 'web', limit?: number): Promise<SearchAnswer>;
  notes(): NoteSummary[];
  openNote(id: string): void;
  // Opens a result as a search document, found with this (trimmed) query.
  openHit(hit: SearchHit, query: string): void;
  // Records a submitted query among the recent searches.
  recordSearch?(query: string): void;
  // The recent search keywords, newest first.
  recentQueries?(): readonly string[];
  openAddress(url: string): void;
  searchWeb(query: string): void;
  // Resolves once the closed palette has been rendered away.
  rendered(): Promise<void>;
  // The operations for what is open now, over the note page's editor when one is shown.
  operations?(link: OperationsLink): OperationsList;
}

export class Palette {
  open = $state(false);
  query = $state('');
  tab = $state<PaletteTab>('all');
  selected = $state(-1);
  error = $state('');
  hits = $state.raw<SearchHit[]>([]);
  warnings = $state.raw<string[]>([]);
  busy = $state(false);
  // How many hits the search asks for; more after "Show more results".
  limit = $state(SEARCH_PAGE);
  // Bumped to ask the view to focus and select the input.
  focusRequests = $state(0);

  // The editor context captured at opening and the operations built for it.
  target = $state.raw<PaletteTarget | null>(null);
  commands = $state.raw<Operation[]>([]);

  readonly parsed = $derived(parseQuery(this.query));
  readonly words = $derived(queryWords(this.query));
  readonly groups = $derived(this.buildGroups());
  readonly rows = $derived(this.groups.flatMap((g) => g.rows));
  readonly status = $derived(this.statusLine());
  readonly hasOperations = $derived(this.commands.length > 0);
  readonly title = $derived(this.hasOperations ? 'Find and command' : 'Quick open');
  readonly inputLabel = $derived(
    this.hasOperations ? 'Search notes, files and commands' : 'Search notes and repositories',
  );
  // The search warnings and the recent keywords show below the results, but not among
  // operations alone.
  readonly showWarnings = $derived(
    !this.hasOperations || this.tab === 'all' || this.tab === 'notes',
  );
  readonly keywords = $derived(this.recentKeywords());
  readonly placeholder = $derived(
    this.hasOperations ? 'Find notes, files, or commands…' : 'Search notes and repositories…',
  );

  private seq = 0;
  // The user moved the selection since the query or tab changed: new hits keep it where it is;
  // otherwise the first row of the new hits is selected when they come.
  private userMoved = false;
  // The hits shown when "Show more results" ran: the first row beyond them is selected next.
  private shownBefore: Set<string> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;
  // The note page's editor while one is shown; lent by the page.
  private editor: PaletteEditor | null = null;
  // The rows of this opening's operations (as listed on the "unavailable" tab and elsewhere),
  // made once, so that typing makes no new ones.
  private operationRows = new Map<Operation, [PaletteRow, PaletteRow]>();
  private matcher = new OperationMatcher([]);

  private readonly link: OperationsLink = {
    editor: () => this.editor,
    target: () => this.target,
  };

  constructor(private readonly host: PaletteHost) {}

  // The note page shows its editor.
  attachEditor(editor: PaletteEditor) {
    this.editor = editor;
  }

  // The editor view went away: the target captured over it is dropped.
  releaseEditor(view: unknown) {
    if (this.editor?.view === view) this.editor = null;
    if (this.target?.view === view) this.target = null;
  }

  show() {
    if (this.disposed) return;
    const built = this.host.operations?.(this.link) ?? {target: null, commands: []};
    this.target = built.target;
    this.commands = built.commands;
    this.operationRows = new Map(
      built.commands.map((op) => [
        op,
        [
          {kind: 'operation', key: `op:${op.id}`, op, disabled: op.reason !== null},
          {kind: 'operation', key: `op:${op.id}`, op, disabled: false},
        ],
      ]),
    );
    this.matcher = new OperationMatcher(built.commands);
    this.open = true;
    this.focusRequests++;
    this.limit = SEARCH_PAGE;
    this.userMoved = false;
    this.preview();
    this.reselect(true);
  }

  close() {
    this.open = false;
    this.tab = 'all';
    this.error = '';
    this.cancelTimer();
    this.seq++;
    this.busy = false;
  }

  setQuery(query: string) {
    this.query = query;
    this.limit = SEARCH_PAGE;
    this.shownBefore = null;
    this.userMoved = false;
    if (this.open) this.preview();
    this.reselect(true);
  }

  setTab(tab: PaletteTab) {
    const webChanged = (tab === 'web') !== (this.tab === 'web');
    this.tab = tab;
    this.userMoved = false;
    if (this.open && webChanged) {
      this.limit = SEARCH_PAGE;
      this.preview();
    }
    this.reselect(true);
  }

  // The same search, asking for more hits; the rows shown stay until they come.
  showMore() {
    if (!this.open || this.busy || !this.canShowMore) return;
    this.limit = Math.min(SEARCH_LIMIT_MAX, this.limit + SEARCH_PAGE);
    this.shownBefore = new Set(this.hits.map((h) => h.id));
    this.preview(0);
  }

  // The search answered as many hits as it was asked for, so it may hold more.
  get canShowMore(): boolean {
    return this.hits.length >= this.limit && this.limit < SEARCH_LIMIT_MAX;
  }

  // Runs a query again: sets it, then opens the palette.
  repeat(query: string) {
    this.query = query;
    this.show();
  }

  stepTab(delta: number) {
    const i = PALETTE_TABS.indexOf(this.tab);
    this.setTab(PALETTE_TABS[(i + delta + PALETTE_TABS.length) % PALETTE_TABS.length]);
  }

  // The workspace refreshed (new history, saved text, notes): the open palette looks again.
  refresh() {
    if (this.open) this.preview();
    else this.reselect(false);
  }

  dispose() {
    this.disposed = true;
    this.cancelTimer();
    this.seq++;
  }

  // ---- preview ----

  private cancelTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  // The rows of the last answer stay shown (disabled, as they may not match what is typed now)
  // until the new answer replaces them, so the list does not blank on every key.
  private preview(delay = PREVIEW_DELAY_MS) {
    const seq = ++this.seq;
    this.cancelTimer();
    this.busy = true;
    this.reselect(false);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.runSearch(seq);
    }, delay);
  }

  private async runSearch(seq: number) {
    const {type, text} = this.parsed;
    let request: [string, 'web'?];
    if (this.tab === 'web' && type !== 'web') request = [this.query.trim(), 'web'];
    else if (type === 'web') request = [text, 'web'];
    else request = [text];
    // A row the user chose stays chosen when the new rows come, found again by its key.
    const chosen = this.userMoved ? this.rows[this.selected]?.key : undefined;
    try {
      const answer = await this.host.search(request[0], request[1], this.limit);
      if (seq !== this.seq) return;
      this.hits = answer.hits;
      this.warnings = answer.warnings;
    } catch (e) {
      if (seq !== this.seq) return;
      this.hits = [];
      this.warnings = [errorText(e)];
    }
    this.busy = false;
    const before = this.shownBefore;
    this.shownBefore = null;
    const next = before
      ? this.rows.findIndex((r) => r.kind === 'hit' && !r.disabled && !before.has(r.hit.id))
      : -1;
    const again = chosen === undefined ? -1 : this.rows.findIndex((r) => r.key === chosen);
    if (next >= 0) this.selected = next;
    else if (again >= 0 && !this.rows[again].disabled) this.selected = again;
    else this.reselect(!this.userMoved);
  }

  // ---- rows ----

  private buildGroups(): PaletteGroup[] {
    const {type, text} = this.parsed;
    const busy = this.busy;
    const hitRow = (hit: SearchHit, i: number): PaletteRow => ({
      kind: 'hit',
      key: `hit:${i}:${hit.id}`,
      hit,
      disabled: busy,
    });
    let notes: PaletteRow[] = [];
    let hits = this.hits.map(hitRow);
    if (text === '') {
      // Without a text the note list stands in for note hits.
      hits = hits.filter((r) => r.kind === 'hit' && r.hit.sourceType !== 'note');
      const count = this.query.trim() === '' ? 5 : 20;
      notes = this.host
        .notes()
        .slice(0, count)
        .map((note) => ({kind: 'note', key: `note:${note.id}`, note, disabled: busy}));
    }
    const ofType = (t: SearchHit['sourceType']) =>
      hits.filter((r) => r.kind === 'hit' && r.hit.sourceType === t);
    const noteRows = type === 'repository' || type === 'web' ? [] : [...notes, ...ofType('note')];
    const repoRows = type === 'note' || type === 'web' ? [] : ofType('repository');
    const webRows = type !== null && type !== 'web' ? [] : ofType('web');
    if (text !== '' && type !== 'note' && type !== 'repository') {
      const address = checkWebAddress(text);
      webRows.push({
        kind: 'web',
        key: 'web-action',
        label: address ? `Open ${address}` : `Search the web for “${text}”`,
        address,
        query: text,
        disabled: false,
      });
    }
    const search: Partial<Record<SearchGroupTitle, PaletteRow[]>> = {
      Notes: noteRows,
      'Repository files': repoRows,
      Web: webRows,
    };
    const tab = this.tab;
    const shown: Partial<Record<PaletteGroup['title'], PaletteRow[]>> =
      tab === 'web'
        ? {Web: webRows}
        : tab === 'notes'
          ? {Notes: noteRows, 'Repository files': repoRows}
          : tab === 'all'
            ? search
            : {};
    if (tab === 'all' || tab === 'operations' || tab === 'unavailable') {
      // Rows of the "unavailable" tab can be selected (they still do nothing).
      const unavailable = tab === 'unavailable';
      // The matcher belongs to the list: a new list recomputes the rows.
      void this.commands;
      for (const op of this.matcher.match(this.words, unavailable))
        (shown[op.group] ??= []).push(this.operationRows.get(op)![unavailable ? 1 : 0]);
    }
    if (this.canShowMore && (shown.Notes || shown['Repository files'] || shown.Web))
      shown['More results'] = [
        {kind: 'more', key: 'more-results', label: MORE_RESULTS_LABEL, disabled: busy},
      ];
    const order = tab === 'all' && this.hasOperations ? ORDER_WITH_OPERATIONS : ORDER_WITHOUT;
    const groups: PaletteGroup[] = [];
    for (const title of order) {
      const rows = shown[title];
      if (rows?.length) groups.push({title, rows});
    }
    return groups;
  }

  private statusLine(): string {
    const count = this.rows.filter((r) => r.kind !== 'more').length;
    if (this.busy && (this.tab === 'all' || this.tab === 'notes' || this.tab === 'web'))
      return 'Searching files…';
    if (this.tab === 'unavailable') return `Unavailable · ${count}`;
    if (this.tab === 'operations') return `Operations · ${count}`;
    if (this.query.trim() !== '') return `${count} results`;
    if (this.tab === 'web') return 'Visited and saved web pages';
    if (this.tab === 'notes') return 'Recent notes and indexed files';
    if (this.hasOperations) return 'Operations, indexed files and recent notes';
    return 'Recent notes and indexed files · type to find more';
  }

  get emptyText(): string {
    switch (this.tab) {
      case 'unavailable':
        return 'No unavailable operations';
      case 'operations':
        return 'No matching operations';
      case 'all':
        return 'No matching notes, files or operations';
      default:
        return 'No matching notes or files';
    }
  }

  private recentKeywords(): readonly string[] {
    return this.showWarnings ? (this.host.recentQueries?.() ?? []) : [];
  }

  // ---- selection and keys ----

  private enabled(i: number) {
    const row = this.rows[i];
    return row !== undefined && !row.disabled;
  }

  private reselect(force: boolean) {
    if (!force && this.enabled(this.selected)) return;
    this.selected = this.rows.findIndex((r) => !r.disabled);
  }

  // Moves to the next (or previous) enabled row, wrapping.
  move(delta: 1 | -1) {
    this.userMoved = true;
    const n = this.rows.length;
    for (let step = 1; step <= n; step++) {
      const i = (((this.selected + delta * step) % n) + n) % n;
      if (this.enabled(i)) {
        this.selected = i;
        return;
      }
    }
  }

  moveToEnd(last: boolean) {
    this.userMoved = true;
    const indexes = this.rows.map((_, i) => i).filter((i) => this.enabled(i));
    if (indexes.length) this.selected = last ? indexes[indexes.length - 1] : indexes[0];
  }

  // The palette's keys; true when the key was used.
  key(e: {key: string}, inputEmpty: boolean): boolean {
    switch (e.key) {
      case 'ArrowLeft':
      case 'ArrowRight':
        if (!inputEmpty) return false;
        this.stepTab(e.key === 'ArrowLeft' ? -1 : 1);
        return true;
      case 'ArrowUp':
        this.move(-1);
        return true;
      case 'ArrowDown':
        this.move(1);
        return true;
      case 'Home':
      case 'End':
        this.moveToEnd(e.key === 'End');
        return true;
      case 'Enter':
        void this.runSelected();
        return true;
      case 'Escape':
        this.close();
        return true;
    }
    return false;
  }

  runSelected(): Promise<void> {
    const row = this.rows[this.selected];
    if (row) return this.run(row);
    // Enter with nothing to run submits the query, unless only operations are listed.
    if (this.showWarnings) this.recordQuery();
    return Promise.resolve();
  }

  private recordQuery() {
    if (this.query.trim() !== '') this.host.recordSearch?.(this.query);
  }

  async run(row: PaletteRow): Promise<void> {
    if (row.disabled) return;
    if (row.kind === 'operation') return this.runOperation(row.op);
    if (row.kind === 'more') {
      this.userMoved = true;
      return this.showMore();
    }
    const query = this.query;
    if (row.kind === 'note' || row.kind === 'hit') this.recordQuery();
    this.close();
    if (row.kind === 'note') return this.host.openNote(row.note.id);
    if (row.kind === 'hit') return this.host.openHit(row.hit, query.trim());
    // The web action runs once the palette is gone, so the browser view is not hidden by it.
    await this.host.rendered();
    if (row.address) this.host.openAddress(row.address);
    else this.host.searchWeb(row.query);
  }

  private async runOperation(op: Operation): Promise<void> {
    // Listed to show why it is unavailable; it does nothing.
    if (op.reason !== null) return;
    const view = this.target?.view;
    if (op.afterClose) {
      this.close();
      await this.host.rendered();
      let failure: string | null = null;
      try {
        if ((await op.run()) === false) failure = OPERATION_TEXTS.refused;
      } catch (e) {
        failure = errorText(e);
      }
      if (failure !== null) {
        this.show();
        this.error = failure;
      }
      return;
    }
    try {
      if ((await op.run()) === false) {
        this.error = OPERATION_TEXTS.refused;
        return;
      }
    } catch (e) {
      this.error = errorText(e);
      return;
    }
    this.close();
    if (op.focusEditor) {
      await this.host.rendered();
      view?.focus();
    }
  }
}
