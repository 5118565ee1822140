// The one check every typed or signalled web address passes before the browser opens it: the
// palette, "web:navigate" and every opening of an address. Addresses handed back by pages go only
// through here and then to the browser's "open".

import type {WebSearchEngine} from '../ipc/types';

export const ADDRESS_REFUSED = 'Enter an HTTP or HTTPS web address';

const WEB_SCHEME = /^https?:\/\//i;

// The normalised address, or null when the text is not a web address the browser may open.
export function checkWebAddress(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === '' || /\s/.test(trimmed)) return null;
  const typedScheme = WEB_SCHEME.test(trimmed);
  let url: URL;
  try {
    url = new URL(typedScheme ? trimmed : `https://${trimmed}`);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  // A bare word is a search, not a host; "localhost" is the one bare host people type.
  if (!typedScheme && !url.hostname.includes('.') && url.hostname !== 'localhost') return null;
  if (url.username || url.password) return null;
  return url.href;
}

export const SEARCH_ENGINES: readonly {id: WebSearchEngine; label: string}[] = [
  {id: 'google', label: 'Google'},
  {id: 'duckDuckGo', label: 'DuckDuckGo'},
  {id: 'bing', label: 'Bing'},
];

const SEARCH_PAGES: Record<WebSearchEngine, string> = {
  google: 'https://www.google.com/search',
  duckDuckGo: 'https://duckduckgo.com/',
  bing: 'https://www.bing.com/search',
};

// The engine's public search page for a query.
export function webSearchUrl(engine: WebSearchEngine, query: string): string {
  return `${SEARCH_PAGES[engine]}?q=${encodeURIComponent(query.trim())}`;
}
