// The page title behind a pasted URL, read through the command bridge. The fetched page is parsed
// by DOMParser into a detached document (no script runs, nothing loads) and only the text of its
// first title element leaves it.
import type {LinkTitlePage} from '../ipc/types';
import {pageTitle} from './links/urls';

export interface LinkTitleSource {
  readLinkTitlePage(url: string): Promise<LinkTitlePage>;
}

export function readTitleThrough(source: LinkTitleSource) {
  return async (url: string, signal: AbortSignal): Promise<string> => {
    const page = await source.readLinkTitlePage(url);
    if (signal.aborted) throw new Error('aborted');
    return pageTitle(page.html);
  };
}
