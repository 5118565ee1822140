// The embedded browser's controller: which page is open, when it is captured and which visits are
// recorded. Pages run in the native browser view; what comes back from them (URLs, titles,
// captures) is only ever shown as text. The generation counter goes up whenever the browser moves
// to another page, so an answer that belongs to an earlier page is dropped.
//
// A capture has two halves: taking the page's content (the capture script in the page) and
// storing it (the native side writes the snapshot and the page text). Opening another address
// needs only the first before it navigates: once the content is in hand nothing of the page left
// depends on the view any more, and its storing finishes alongside the next page's load.
// Leaving the browser and the lifecycle capture wait for every storing still running.

import {errorText} from '../ipc/bridge';
import type {BrowserAction} from '../ipc/client';
import type {BrowserState, PageCapture, WebPageView} from '../ipc/types';

export const BROWSER_TEXTS = {
  captureFailed: 'Page capture failed: ',
  historyFailed: 'History could not be saved: ',
} as const;

export const POLL_INTERVAL_MS = 1000;
export const IDLE_CAPTURE_MS = 60_000;
export const LIFECYCLE_CAPTURE_LIMIT_MS = 3000;

// The commands the browser uses (a CommandClient in the app).
export interface BrowserClient {
  webBrowser(request: BrowserAction): Promise<unknown>;
  browserState(): Promise<BrowserState | null>;
  browserCapture(): Promise<PageCapture>;
  webCacheEpoch(): Promise<number>;
  captureWebPage(capture: PageCapture, save: boolean, expectedEpoch: number): Promise<WebPageView>;
  recordWebVisit(url: string, title: string): Promise<unknown>;
}

export type BrowserStep = 'back' | 'forward' | 'reload';

const isWebUrl = (url: string): boolean => {
  try {
    const p = new URL(url).protocol;
    return p === 'http:' || p === 'https:';
  } catch {
    return false;
  }
};

export class BrowserController {
  active = $state(false);
  url = $state('');
  title = $state('');
  busy = $state(false);
  error = $state('');

  private capturedUrl: string | null = null;
  private visitKey: string | null = null;
  private generation = 0;
  private polling = false;
  private inFlight: Promise<WebPageView | null> | null = null;
  // Captures whose content is taken and whose storing still runs after the browser moved on.
  private storing = new Set<Promise<WebPageView | null>>();
  // Captures running (their storing included); `busy` while any is.
  private running = 0;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  // What the pane last asked for: "open" hides the view, and a pane that stays in place (one
  // address after another) shows it again only through this.
  private shown = false;

  constructor(
    private readonly client: BrowserClient,
    // The open palette re-runs its preview (new history, new captures).
    private readonly refreshPalette: () => void = () => {},
  ) {}

  // Opens a checked address; throws the browser's error, keeping the previous page.
  async open(url: string): Promise<void> {
    const wasActive = this.active;
    if (this.active) {
      await this.takeBeforeLeaving();
      this.active = false;
    }
    try {
      await this.client.webBrowser({action: 'open', url});
      if (this.shown) await this.command({action: 'show'});
    } catch (e) {
      this.active = wasActive;
      this.error = errorText(e);
      throw e;
    }
    this.active = true;
    this.url = url;
    this.title = '';
    this.capturedUrl = null;
    this.visitKey = null;
    this.generation++;
    // Not awaited: storing the visit can queue behind the storing of the page left, and the page
    // change that opened this address (during which every other one is refused) ends here. A
    // failure still shows in the pane.
    void this.recordVisit(url, url);
  }

  // One history entry per (URL, title) in a row.
  async recordVisit(url: string, title: string): Promise<void> {
    if (!this.active || !isWebUrl(url)) return;
    const key = `${url}\n${title}`;
    if (key === this.visitKey) return;
    this.visitKey = key;
    try {
      await this.client.recordWebVisit(url, title);
      this.refreshPalette();
    } catch (e) {
      if (this.visitKey === key) this.visitKey = null;
      this.error = BROWSER_TEXTS.historyFailed + errorText(e);
    }
  }

  // Captures the open page into the cache (or saves it); null when nothing was captured. A plain
  // capture joins one in flight; a saving one runs after it.
  async capture(save = false): Promise<WebPageView | null> {
    for (;;) {
      if (!this.active) return null;
      if (!this.inFlight) break;
      const joined = await this.inFlight;
      if (!save) return joined;
    }
    const run = this.runCapture(save);
    this.inFlight = run.done;
    try {
      return await run.done;
    } finally {
      if (this.inFlight === run.done) this.inFlight = null;
    }
  }

  // The plain capture before another address opens, up to the point where the page's content is
  // taken; its storing goes on among `storing`.
  private async takeBeforeLeaving(): Promise<void> {
    if (this.inFlight) {
      await this.capture();
      return;
    }
    const run = this.runCapture(false);
    this.inFlight = run.done;
    this.storing.add(run.done);
    void run.done.finally(() => this.storing.delete(run.done));
    await run.taken;
    if (this.inFlight === run.done) this.inFlight = null;
  }

  // Every storing of a page already left has finished.
  private async stored(): Promise<void> {
    while (this.storing.size) await Promise.all([...this.storing]);
  }

  // `taken` settles once the page's content is in hand (or the capture ended without it);
  // `done` once it is stored.
  private runCapture(save: boolean): {taken: Promise<void>; done: Promise<WebPageView | null>} {
    let took!: () => void;
    const taken = new Promise<void>((r) => (took = r));
    const done = (async (): Promise<WebPageView | null> => {
      const generation = this.generation;
      this.running++;
      this.busy = true;
      try {
        // Both asked at once: the epoch is answered on arrival, before the page runs the capture
        // script, so a cache clearing after it still cancels this capture.
        const [expectedEpoch, page] = await Promise.all([
          this.client.webCacheEpoch(),
          this.client.browserCapture(),
        ]);
        if (generation !== this.generation || !this.active) return null;
        const storing = this.client.captureWebPage(page, save, expectedEpoch);
        took();
        const view = await storing;
        if (generation === this.generation) {
          this.capturedUrl = page.url;
          this.error = '';
        }
        // Also after the browser moved on: the palette shows the page left as captured.
        this.refreshPalette();
        return view;
      } catch (e) {
        this.error = BROWSER_TEXTS.captureFailed + errorText(e);
        return null;
      } finally {
        took();
        this.busy = --this.running > 0;
      }
    })();
    return {taken, done};
  }

  // One probe of the page: title and address, the visit, and the capture of a page left idle.
  async poll(): Promise<void> {
    if (this.polling || !this.active) return;
    this.polling = true;
    const generation = this.generation;
    try {
      const state = await this.client.browserState();
      if (!state || !this.active || generation !== this.generation) return;
      this.url = state.url;
      this.title = state.title;
      if (state.idle < IDLE_CAPTURE_MS) this.capturedUrl = null;
      if (!state.ready) return;
      await this.recordVisit(state.url, state.title);
      if (state.idle >= IDLE_CAPTURE_MS && this.capturedUrl !== state.url) await this.capture();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.polling = false;
    }
  }

  // Polling runs while the browser pane is shown.
  startPolling() {
    if (this.pollTimer !== null) return;
    this.pollTimer = setInterval(() => void this.poll(), POLL_INTERVAL_MS);
  }

  stopPolling() {
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    this.pollTimer = null;
  }

  // Any navigation to another workspace page: capture, then hide the view. Done once the pages
  // left before are stored too (the Garden may change next).
  async leave(): Promise<void> {
    if (this.active) {
      await this.capture();
      this.generation++;
      this.active = false;
      await this.command({action: 'hide'});
    }
    await this.stored();
  }

  // The window is going away or to the background: capture, but never hold it up for long.
  async lifecycleCapture(): Promise<void> {
    if (!this.active && !this.storing.size) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<void>((r) => (timer = setTimeout(r, LIFECYCLE_CAPTURE_LIMIT_MS)));
    const captured = Promise.all([this.stored(), this.capture()]).then(() => {});
    try {
      await Promise.race([captured, limit]);
    } finally {
      clearTimeout(timer);
    }
  }

  async step(action: BrowserStep): Promise<void> {
    await this.capture();
    this.generation++;
    this.capturedUrl = null;
    this.visitKey = null;
    await this.command({action});
  }

  // Places the native view over the pane's content area.
  bounds(rect: {x: number; y: number; width: number; height: number}): Promise<void> {
    return this.command({action: 'bounds', ...rect});
  }

  setShown(shown: boolean): Promise<void> {
    this.shown = shown;
    return this.command({action: shown ? 'show' : 'hide'});
  }

  dispose() {
    this.stopPolling();
    this.generation++;
    this.active = false;
    void this.command({action: 'close'});
  }

  // A failing browser command shows its error in the pane.
  private async command(request: BrowserAction): Promise<void> {
    try {
      await this.client.webBrowser(request);
    } catch (e) {
      this.error = errorText(e);
    }
  }
}
