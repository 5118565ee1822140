// The workspace router: the window's history holds one entry per visited page of this page
// load; each entry's state carries its index under `tavloPageIndex`. Every history change runs
// through one serial queue.

import {errorText} from '../ipc/bridge';
import {pathOfHash} from './pagePath';

export const NAVIGATION_BLOCKED = 'Navigation blocked: the current note could not be saved.';

// What opening a page came to: opened; blocked because the current note could not be saved; or
// refused at once because another page change runs (or the workspace is gone).
export type OpenOutcome = 'opened' | 'blocked' | 'refused';

export interface HistoryPort {
  readonly state: unknown;
  readonly hash: string;
  pushState(state: unknown, url: string): void;
  replaceState(state: unknown, url: string): void;
  go(delta: number): void;
}

export interface RouterHost {
  // Opens the page of a path; throws the parse or open error.
  open(path: string): Promise<OpenOutcome>;
  // Saves before going back (the web text editor, then the note); false when it failed.
  saveForBack(): Promise<boolean>;
  showHome(): Promise<unknown>;
  status(text: string): void;
}

export const PAGE_INDEX_KEY = 'tavloPageIndex';

export function windowHistory(win: Window = window): HistoryPort {
  return {
    get state() {
      return win.history.state;
    },
    get hash() {
      return win.location.hash;
    },
    pushState: (state, url) => win.history.pushState(state, '', url),
    replaceState: (state, url) => win.history.replaceState(state, '', url),
    go: (delta) => win.history.go(delta),
  };
}

function stateWithIndex(state: unknown, index: number): Record<string, unknown> {
  const base = typeof state === 'object' && state !== null ? {...(state as object)} : {};
  return {...base, [PAGE_INDEX_KEY]: index};
}

export function stampedIndex(state: unknown): number | null {
  if (typeof state !== 'object' || state === null) return null;
  const v = (state as Record<string, unknown>)[PAGE_INDEX_KEY];
  return typeof v === 'number' && Number.isSafeInteger(v) ? v : null;
}

export interface RouterEntry {
  index: number;
  path: string;
}

export class WorkspaceRouter {
  currentPath = '/';
  index = 0;
  entries: RouterEntry[] = [];
  initializing = false;
  goingBack = false;
  private queue: Promise<unknown> = Promise.resolve();
  private acceptSeq = 0;

  constructor(
    private readonly history: HistoryPort,
    private readonly host: RouterHost,
  ) {}

  private enqueue<T>(task: () => Promise<T>): Promise<T> {
    const run = this.queue.then(task, task);
    this.queue = run.catch(() => {});
    return run;
  }

  get canGoBack(): boolean {
    return this.entries.some((e) => e.index < this.index);
  }

  // Tries the path and then the fallback; the first that opens becomes the first entry.
  initialize(path: string | null, fallback: string): Promise<string> {
    return this.enqueue(async () => {
      this.initializing = true;
      this.index = 0;
      this.history.replaceState(stateWithIndex(this.history.state, 0), this.history.hash || '#/');
      let winner: string | null = null;
      const candidates = path === null || path === fallback ? [fallback] : [path, fallback];
      for (const candidate of candidates) {
        try {
          const outcome = await this.host.open(candidate);
          if (outcome === 'opened') {
            winner = candidate;
            break;
          }
          if (outcome === 'blocked') this.host.status(NAVIGATION_BLOCKED);
        } catch (e) {
          this.host.status(errorText(e));
        }
      }
      const chosen = winner ?? '/';
      this.history.replaceState(stateWithIndex(this.history.state, 0), `#${chosen}`);
      this.currentPath = chosen;
      this.entries = [{index: 0, path: chosen}];
      this.initializing = false;
      return chosen;
    });
  }

  // Records a page that the workspace opened. `replace` swaps the current entry instead (the page
  // left behind was a discardable blank draft).
  recordPath(path: string, replace = false): Promise<void> {
    if (this.initializing) return Promise.resolve();
    return this.enqueue(async () => {
      if (path === this.currentPath) return;
      if (replace) {
        this.history.replaceState(stateWithIndex(this.history.state, this.index), `#${path}`);
        this.entries = this.entries.map((e) =>
          e.index === this.index ? {index: e.index, path} : e,
        );
      } else {
        this.index += 1;
        this.entries = [
          ...this.entries.filter((e) => e.index < this.index),
          {index: this.index, path},
        ];
        this.history.pushState(stateWithIndex(null, this.index), `#${path}`);
      }
      this.currentPath = path;
    });
  }

  // The window's location changed (history step or typed fragment). Only the latest completes.
  acceptLocation(): Promise<void> {
    const seq = ++this.acceptSeq;
    return this.enqueue(async () => {
      if (seq !== this.acceptSeq) return;
      const path = pathOfHash(this.history.hash) ?? '/';
      if (path === this.currentPath) return;
      const stamped = stampedIndex(this.history.state);
      const restore = () => {
        if (stamped !== null && stamped !== this.index) this.history.go(this.index - stamped);
        else
          this.history.replaceState(
            stateWithIndex(this.history.state, this.index),
            `#${this.currentPath}`,
          );
      };
      let outcome: OpenOutcome;
      try {
        outcome = await this.host.open(path);
      } catch (e) {
        this.host.status(errorText(e));
        restore();
        return;
      }
      if (outcome !== 'opened') {
        if (outcome === 'blocked') this.host.status(NAVIGATION_BLOCKED);
        restore();
        return;
      }
      const index = stamped ?? this.index + 1;
      if (stamped === null)
        this.history.replaceState(stateWithIndex(this.history.state, index), `#${path}`);
      this.index = index;
      this.currentPath = path;
      const known = this.entries.find((e) => e.index === index);
      if (known) known.path = path;
      else this.entries = [...this.entries.filter((e) => e.index < index), {index, path}];
    });
  }

  async back(): Promise<boolean> {
    if (!this.canGoBack || this.goingBack) return false;
    this.goingBack = true;
    try {
      if (!(await this.host.saveForBack())) {
        this.host.status(NAVIGATION_BLOCKED);
        return false;
      }
      this.history.go(-1);
      return true;
    } finally {
      this.goingBack = false;
    }
  }

  async backOrHome(): Promise<unknown> {
    if (this.index > 0) return this.back();
    return this.host.showHome();
  }
}
