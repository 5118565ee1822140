// The page history kept by the native side: the visited page paths, most recent first. The list
// is shown optimistically; a native answer replaces it only when no later remember started.

import {addDays, format, isValid, parse} from 'date-fns';
import {errorText} from '../ipc/bridge';
import type {PageHistoryAnswer, PageVisit} from '../ipc/types';
import {parsePagePath} from './pagePath';

export const PAGE_HISTORY_ERROR = 'Page history could not be saved or loaded: ';
export const MAX_SHOWN_VISITS = 6;
export const MAX_DESTINATIONS = 5;

export interface PageHistoryPort {
  listPageHistory(): Promise<PageHistoryAnswer>;
  recordPageVisit(path: string): Promise<PageHistoryAnswer>;
  reopenPageVisit(path: string, displacedPath: string): Promise<PageHistoryAnswer>;
}

export interface PageHistoryHost {
  currentPath(): string;
  openPath(path: string): Promise<boolean>;
  status(text: string): void;
  changed(visits: PageVisit[]): void;
}

export class PageHistory {
  visits: PageVisit[] = [];
  pendingReopen: {path: string; displacedPath: string} | null = null;
  private rememberSeq = 0;
  private disposed = false;

  constructor(
    private readonly port: PageHistoryPort,
    private readonly host: PageHistoryHost,
  ) {}

  private show(visits: PageVisit[]) {
    this.visits = visits;
    this.host.changed(visits);
  }

  // Reads the native history; answers the last opened file.
  async restore(): Promise<string | null> {
    const answer = await this.port.listPageHistory();
    if (this.disposed) return null;
    this.show(Array.isArray(answer?.visits) ? answer.visits : []);
    return typeof answer?.lastOpenedFile === 'string' && answer.lastOpenedFile
      ? answer.lastOpenedFile
      : null;
  }

  // Remembers a visited path; temporary pages (a blank draft) are never remembered.
  async remember(path: string, temporary = false): Promise<void> {
    if (temporary || this.disposed) return;
    const seq = ++this.rememberSeq;
    let write: Promise<PageHistoryAnswer>;
    if (this.pendingReopen && this.pendingReopen.path === path) {
      const {displacedPath} = this.pendingReopen;
      this.pendingReopen = null;
      this.show(this.visits.filter((v) => v.path !== path && v.path !== displacedPath));
      write = this.port.reopenPageVisit(path, displacedPath);
    } else {
      this.show([{path}, ...this.visits.filter((v) => v.path !== path)].slice(0, MAX_SHOWN_VISITS));
      write = this.port.recordPageVisit(path);
    }
    try {
      const answer = await write;
      if (seq === this.rememberSeq && !this.disposed && Array.isArray(answer?.visits))
        this.show(answer.visits);
    } catch (e) {
      if (!this.disposed) this.host.status(PAGE_HISTORY_ERROR + errorText(e));
    }
  }

  destinations(currentPath = this.host.currentPath()): PageVisit[] {
    return this.visits.filter((v) => v.path !== currentPath).slice(0, MAX_DESTINATIONS);
  }

  async reopen(path: string): Promise<boolean> {
    const current = this.host.currentPath();
    if (this.pendingReopen || path === current || !this.visits.some((v) => v.path === path))
      return false;
    this.pendingReopen = {path, displacedPath: current};
    try {
      return await this.host.openPath(path);
    } finally {
      this.pendingReopen = null;
    }
  }

  reopenLatest(): Promise<boolean> {
    const first = this.destinations()[0];
    return first ? this.reopen(first.path) : Promise.resolve(false);
  }

  dispose() {
    this.disposed = true;
  }
}

// Titles and previews of Back trail cards.
export interface CardLookup {
  note(id: string): {title: string; preview: string} | undefined;
  daily(date: string): {title: string; preview: string} | undefined;
  source(repositoryId: string, path: string): {title?: string; preview?: string} | undefined;
}

export interface DestinationCard {
  path: string;
  title: string;
  preview: string;
}

export function destinationCard(path: string, lookup: CardLookup): DestinationCard {
  const parsed = parsePagePath(path);
  const card = (title: string, preview: string) => ({path, title, preview});
  if (!parsed.ok) return card(path, '');
  const page = parsed.page;
  switch (page.kind) {
    case 'web':
      return card('Web page', 'Saved or cached page');
    case 'browser':
      return card('Web browser', page.url);
    case 'home':
      return card('Current work', 'Pick up where you left off');
    case 'daily': {
      const n = lookup.daily(page.date);
      return card(n?.title || page.date, n?.preview ?? '');
    }
    case 'note': {
      const n = lookup.note(page.id);
      return card(n?.title || page.id, n?.preview ?? '');
    }
    case 'source': {
      const d = lookup.source(page.repositoryId, page.path);
      const last = page.path.split('/').pop() ?? page.path;
      return card(d?.title || last, d?.preview || page.path);
    }
    case 'review':
      return card('Review', 'Tasks, projects and tags');
    case 'settings':
      return card('Settings', 'Appearance, editor, and repositories');
    case 'trash':
      return card('Trash', 'Recover or permanently remove notes');
  }
}

// The expanded flag of the Back trail and the pinned tray: it rolls up by itself 30 s after it
// was last revealed, focused or used.
export const ROLL_UP_AFTER_MS = 30_000;

export class RollUpPanel {
  expanded = false;
  focusRequests = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly changed: () => void = () => {}) {}

  private arm() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.expanded = false;
      this.changed();
    }, ROLL_UP_AFTER_MS);
  }

  reveal() {
    this.expanded = true;
    this.focusRequests += 1;
    this.arm();
    this.changed();
  }

  keepAlive() {
    if (this.expanded) this.arm();
  }

  rollUp() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.expanded = false;
    this.changed();
  }

  // A card of a collapsed panel expands it; of an expanded one it opens the card. Answers
  // whether the card should open.
  pick(): boolean {
    if (!this.expanded) {
      this.expanded = true;
      this.arm();
      this.changed();
      return false;
    }
    this.arm();
    return true;
  }

  // Digits 1 to 5 without Alt or Shift pick the card of that number.
  digit(e: {key: string; altKey: boolean; shiftKey: boolean}, count: number): number | null {
    if (e.altKey || e.shiftKey || !/^[1-5]$/.test(e.key)) return null;
    const n = Number(e.key);
    return n <= count ? n - 1 : null;
  }

  dispose() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

const MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

// The day layer: year "’" plus its last two digits, a three-letter month and the day.
export function dayLayerParts(date: string): {year: string; month: string; day: string} | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return null;
  const month = MONTHS[Number(m[2]) - 1];
  if (!month) return null;
  return {year: `’${m[1].slice(2)}`, month, day: String(Number(m[3]))};
}

// The daily note `days` calendar days away; taken at noon local time, so that no time-zone
// change (a summer-time switch) moves it to another day. Null for a date that is not one.
export function shiftDate(date: string, days: number): string | null {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) return null;
  const noon = parse(`${date} 12`, 'yyyy-MM-dd HH', new Date());
  if (!isValid(noon)) return null;
  return format(addDays(noon, days), 'yyyy-MM-dd');
}
