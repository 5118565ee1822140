// Workspace pages and their paths (the fragment of the window's location). Each variable part is
// percent-encoded as one path segment.

export type Page =
  | {kind: 'home'}
  | {kind: 'note'; id: string}
  | {kind: 'daily'; date: string}
  | {kind: 'web'; id: string}
  | {kind: 'browser'; url: string}
  | {kind: 'source'; repositoryId: string; path: string; line?: number}
  | {kind: 'settings'}
  | {kind: 'trash'}
  | {kind: 'review'};

export type PageParse = {ok: true; page: Page} | {ok: false; error: string};

export const PAGE_ERRORS = {
  webUrl: 'Invalid web URL',
  sourceIdentity: 'Invalid source identity',
  sourceLine: 'Invalid source line',
  identity: 'Invalid page identity',
  unknown: 'Unknown workspace page',
} as const;

const seg = encodeURIComponent;

export function formatPagePath(page: Page): string {
  switch (page.kind) {
    case 'home':
      return '/';
    case 'note':
      return `/notes/${seg(page.id)}`;
    case 'daily':
      return `/daily/${seg(page.date)}`;
    case 'web':
      return `/web/${seg(page.id)}`;
    case 'browser':
      return `/web/browse/${seg(page.url)}`;
    case 'source': {
      const base = `/repositories/${seg(page.repositoryId)}/source/${seg(page.path)}`;
      return page.line === undefined ? base : `${base}?line=${page.line}`;
    }
    case 'settings':
    case 'trash':
    case 'review':
      return `/${page.kind}`;
  }
}

// The page of an open note document: a daily note with a date gives the daily form.
export function notePagePath(
  doc: {id: string; kind: string; date?: string | null} | null | undefined,
): string {
  if (!doc) return '/';
  if (doc.kind === 'daily' && doc.date) return formatPagePath({kind: 'daily', date: doc.date});
  return formatPagePath({kind: 'note', id: doc.id});
}

function decode(part: string): string | null {
  try {
    return decodeURIComponent(part);
  } catch {
    return null;
  }
}

const badIdentity = (s: string | null): boolean => s === null || s === '' || /[/\\\0]/.test(s);

const WEB_PAGE_ID = /^[0-9a-f]{64}$/;

export function isWebAddress(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') && !url.username && !url.password;
}

export function parsePagePath(path: string): PageParse {
  const fail = (error: string): PageParse => ({ok: false, error});
  const ok = (page: Page): PageParse => ({ok: true, page});
  if (path === '/') return ok({kind: 'home'});
  if (path === '/settings' || path === '/trash' || path === '/review')
    return ok({kind: path.slice(1) as 'settings' | 'trash' | 'review'});

  const single = (prefix: string): string | undefined => {
    if (!path.startsWith(prefix)) return undefined;
    return path.slice(prefix.length);
  };

  const browse = single('/web/browse/');
  if (browse !== undefined) {
    if (browse.includes('/')) return fail(PAGE_ERRORS.unknown);
    const url = decode(browse);
    return url !== null && isWebAddress(url)
      ? ok({kind: 'browser', url})
      : fail(PAGE_ERRORS.webUrl);
  }
  const web = single('/web/');
  if (web !== undefined) {
    return WEB_PAGE_ID.test(web) ? ok({kind: 'web', id: web}) : fail(PAGE_ERRORS.unknown);
  }
  for (const [prefix, kind] of [
    ['/notes/', 'note'],
    ['/daily/', 'daily'],
  ] as const) {
    const rest = single(prefix);
    if (rest === undefined) continue;
    if (rest.includes('/')) return fail(PAGE_ERRORS.unknown);
    const id = decode(rest);
    if (badIdentity(id)) return fail(PAGE_ERRORS.identity);
    return ok(kind === 'note' ? {kind, id: id!} : {kind, date: id!});
  }
  const source = /^\/repositories\/([^/?]*)\/source\/([^/?]*)(?:\?line=([^&]*))?$/.exec(path);
  if (source) {
    const repositoryId = decode(source[1]);
    const filePath = decode(source[2]);
    if (badIdentity(repositoryId) || filePath === null) return fail(PAGE_ERRORS.sourceIdentity);
    const parts = filePath.split('/');
    if (parts.some((p) => p === '' || p === '.' || p === '..' || /[\\\0]/.test(p)))
      return fail(PAGE_ERRORS.sourceIdentity);
    if (source[3] === undefined)
      return ok({kind: 'source', repositoryId: repositoryId!, path: filePath});
    const line = Number(source[3]);
    if (!/^[1-9][0-9]*$/.test(source[3]) || !Number.isSafeInteger(line))
      return fail(PAGE_ERRORS.sourceLine);
    return ok({kind: 'source', repositoryId: repositoryId!, path: filePath, line});
  }
  return fail(PAGE_ERRORS.unknown);
}

// The path held in a location's fragment ("#/notes/a" -> "/notes/a"); no fragment gives null.
export function pathOfHash(hash: string): string | null {
  if (!hash || hash === '#') return null;
  return hash.startsWith('#') ? hash.slice(1) : hash;
}
