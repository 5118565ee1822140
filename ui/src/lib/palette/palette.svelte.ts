// The palette's controller: one input that finds notes and web pages through the native search,
// and turns a typed address or phrase into a browsing or web-search action. The operations list
// and the search histories plug into the same frame; until they do, the operation tabs are empty.

import {errorText} from '../ipc/bridge';
import type {NoteSummary, SearchAnswer, SearchHit} from '../ipc/types';
import {checkWebAddress} from '../web/address';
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
    };

export interface PaletteGroup {
  title: 'Notes' | 'Repository files' | 'Web';
  rows: PaletteRow[];
}

export interface PaletteHost {
  search(query: string, scope?: 'web'): Promise<SearchAnswer>;
  notes(): NoteSummary[];
  openNote(id: string): void;
  openHit(hit: SearchHit): void;
  openAddress(url: string): void;
  searchWeb(query: string): void;
  // Resolves once the closed palette has been rendered away.
  rendered(): Promise<void>;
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
  // Bumped to ask the view to focus and select the input.
  focusRequests = $state(0);

  readonly parsed = $derived(parseQuery(this.query));
  readonly groups = $derived(this.buildGroups());
  readonly rows = $derived(this.groups.flatMap((g) => g.rows));
  readonly status = $derived(this.statusLine());
  readonly title = 'Quick open';
  readonly inputLabel = 'Search notes and repositories';
  readonly placeholder = 'Search notes and repositories…';

  private seq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;

  constructor(private readonly host: PaletteHost) {}

  show() {
    if (this.disposed) return;
    this.open = true;
    this.focusRequests++;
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
    if (this.open) this.preview();
    this.reselect(true);
  }

  setTab(tab: PaletteTab) {
    const webChanged = (tab === 'web') !== (this.tab === 'web');
    this.tab = tab;
    if (this.open && webChanged) this.preview();
    this.reselect(true);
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

  private preview() {
    const seq = ++this.seq;
    this.cancelTimer();
    this.hits = [];
    this.warnings = [];
    this.busy = true;
    this.reselect(false);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.runSearch(seq);
    }, PREVIEW_DELAY_MS);
  }

  private async runSearch(seq: number) {
    const {type, text} = this.parsed;
    let request: [string, 'web'?];
    if (this.tab === 'web' && type !== 'web') request = [this.query.trim(), 'web'];
    else if (type === 'web') request = [text, 'web'];
    else request = [text];
    try {
      const answer = await this.host.search(...request);
      if (seq !== this.seq) return;
      this.hits = answer.hits;
      this.warnings = answer.warnings;
    } catch (e) {
      if (seq !== this.seq) return;
      this.warnings = [errorText(e)];
    }
    this.busy = false;
    this.reselect(false);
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
    const notesGroup: PaletteGroup = {title: 'Notes', rows: noteRows};
    const repoGroup: PaletteGroup = {title: 'Repository files', rows: repoRows};
    const webGroup: PaletteGroup = {title: 'Web', rows: webRows};
    let shown: PaletteGroup[];
    switch (this.tab) {
      case 'web':
        shown = [webGroup];
        break;
      case 'notes':
        shown = [notesGroup, repoGroup];
        break;
      case 'operations':
      case 'unavailable':
        shown = [];
        break;
      case 'all':
        shown = [notesGroup, repoGroup, webGroup];
    }
    return shown.filter((g) => g.rows.length > 0);
  }

  private statusLine(): string {
    const count = this.rows.length;
    if (this.busy && (this.tab === 'all' || this.tab === 'notes' || this.tab === 'web'))
      return 'Searching files…';
    if (this.tab === 'unavailable') return `Unavailable · ${count}`;
    if (this.tab === 'operations') return `Operations · ${count}`;
    if (this.query.trim() !== '') return `${count} results`;
    if (this.tab === 'web') return 'Visited and saved web pages';
    if (this.tab === 'notes') return 'Recent notes and indexed files';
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
    return row ? this.run(row) : Promise.resolve();
  }

  async run(row: PaletteRow): Promise<void> {
    if (row.disabled) return;
    this.close();
    if (row.kind === 'note') return this.host.openNote(row.note.id);
    if (row.kind === 'hit') return this.host.openHit(row.hit);
    // The web action runs once the palette is gone, so the browser view is not hidden by it.
    await this.host.rendered();
    if (row.address) this.host.openAddress(row.address);
    else this.host.searchWeb(row.query);
  }
}
