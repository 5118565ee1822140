// The workspace's ways to the web: a saved page at a snapshot, an address typed or signalled by
// the browser view (after the one address check), the search engine's page, "Read Markdown",
// the browser's visits and its drag region. Pages open through the workspace's page changes,
// which take the snapshot asked for here.

import type {CommandClient} from '../ipc/client';
import {readWebVisit} from '../ipc/client';
import type {WebSearchEngine, WebSnapshot} from '../ipc/types';
import {ADDRESS_REFUSED, checkWebAddress, webSearchUrl} from '../web/address';
import type {BrowserController} from '../web/browser.svelte';
import {formatPagePath} from './pagePath';
import type {OpenOutcome} from './router';

// What the web openings need of the workspace.
export interface WebPagesHost {
  client(): CommandClient | null;
  browser(): BrowserController | null;
  openPath(path: string): Promise<OpenOutcome>;
  setStatus(text: string): void;
}

export class WebPages {
  // The snapshot the next web page opening asks for; taken by that opening.
  private requestedSnapshot: string | null = null;

  constructor(private readonly host: WebPagesHost) {}

  // The snapshot asked for, taken by the page change that opens a web page (and dropped by any
  // other, and when the Garden changes).
  takeSnapshot(): string | null {
    const snapshot = this.requestedSnapshot;
    this.requestedSnapshot = null;
    return snapshot;
  }

  // A saved or cached web page, at a saved version when one is named.
  openWebPage(id: string, snapshotId?: string | null): Promise<OpenOutcome> {
    this.requestedSnapshot = snapshotId ?? null;
    // Taken at once by the page change; a refused one must not leave it for the next.
    const opening = this.host.openPath(formatPagePath({kind: 'web', id}));
    this.requestedSnapshot = null;
    return opening;
  }

  // Opens a typed or signalled address in the browser, after the one address check.
  openAddress(text: string): Promise<OpenOutcome> {
    const url = checkWebAddress(text);
    if (url === null) {
      this.host.setStatus(ADDRESS_REFUSED);
      return Promise.resolve('refused');
    }
    return this.host.openPath(formatPagePath({kind: 'browser', url}));
  }

  // Opens the chosen engine's search page (Google when the choice cannot be read).
  async searchWeb(query: string): Promise<OpenOutcome> {
    let engine: WebSearchEngine = 'google';
    try {
      const client = this.host.client();
      if (client) engine = await client.getWebSearchEngine();
    } catch {
      // The default engine serves.
    }
    return this.openAddress(webSearchUrl(engine, query));
  }

  // "Read Markdown" in the browser: capture the page, then open what was captured.
  async readBrowserPage(): Promise<OpenOutcome> {
    const view = await this.host.browser()?.capture();
    return view ? this.openWebPage(view.page.id) : 'refused';
  }

  // A snapshot of a captured page, as stored (the view sanitises it before showing it).
  // Only reachable from a web page, which opens only with the native side.
  openWebSnapshot(id: string, snapshotId?: string): Promise<WebSnapshot> {
    return this.host.client()!.openWebSnapshot(id, snapshotId);
  }

  // The browser's control bar is the window's drag region.
  startDragging() {
    void this.host
      .client()
      ?.startDragging()
      .catch(() => {});
  }

  // "web:navigate" from the browser view: a page-supplied address, checked like a typed one.
  navigateSignal(payload: unknown): Promise<OpenOutcome> {
    return this.openAddress(typeof payload === 'string' ? payload : '');
  }

  // "web:visited" from the browser view.
  visitedSignal(payload: unknown) {
    const visit = readWebVisit(payload);
    if (visit) void this.host.browser()?.recordVisit(visit.url, visit.title);
  }
}
