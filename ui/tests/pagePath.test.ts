import {describe, expect, it} from 'vitest';
import {
  formatPagePath,
  notePagePath,
  PAGE_ERRORS,
  parsePagePath,
  type Page,
} from '../src/lib/workspace/pagePath';

const webId = 'a'.repeat(64);

describe('page paths', () => {
  const pages: [string, Page][] = [
    ['/', {kind: 'home'}],
    ['/notes/alpha', {kind: 'note', id: 'alpha'}],
    ['/notes/caf%C3%A9%20plan', {kind: 'note', id: 'café plan'}],
    ['/daily/2024-03-05', {kind: 'daily', date: '2024-03-05'}],
    [`/web/${webId}`, {kind: 'web', id: webId}],
    [
      '/web/browse/https%3A%2F%2Fexample.org%2Fa%3Fq%3D1',
      {kind: 'browser', url: 'https://example.org/a?q=1'},
    ],
    [
      '/repositories/repo-1/source/src%2Fmain.cpp',
      {kind: 'source', repositoryId: 'repo-1', path: 'src/main.cpp'},
    ],
    [
      '/repositories/repo-1/source/README.md?line=42',
      {kind: 'source', repositoryId: 'repo-1', path: 'README.md', line: 42},
    ],
    ['/settings', {kind: 'settings'}],
    ['/trash', {kind: 'trash'}],
    ['/review', {kind: 'review'}],
  ];
  it.each(pages)('%s parses and formats back', (path, page) => {
    expect(parsePagePath(path)).toEqual({ok: true, page});
    expect(formatPagePath(page)).toBe(path);
  });

  const invalid: [string, string][] = [
    ['/web/browse/ftp%3A%2F%2Fexample.org', PAGE_ERRORS.webUrl],
    ['/web/browse/https%3A%2F%2Fuser%3Apw%40example.org%2F', PAGE_ERRORS.webUrl],
    ['/web/browse/not%20a%20url', PAGE_ERRORS.webUrl],
    ['/repositories//source/a.md', PAGE_ERRORS.sourceIdentity],
    ['/repositories/a%2Fb/source/a.md', PAGE_ERRORS.sourceIdentity],
    ['/repositories/a%5Cb/source/a.md', PAGE_ERRORS.sourceIdentity],
    ['/repositories/r/source/a%2F..%2Fb', PAGE_ERRORS.sourceIdentity],
    ['/repositories/r/source/.%2Fa', PAGE_ERRORS.sourceIdentity],
    ['/repositories/r/source/a%2F%2Fb', PAGE_ERRORS.sourceIdentity],
    ['/repositories/r/source/a%00b', PAGE_ERRORS.sourceIdentity],
    ['/repositories/r/source/', PAGE_ERRORS.sourceIdentity],
    ['/repositories/r/source/a.md?line=0', PAGE_ERRORS.sourceLine],
    ['/repositories/r/source/a.md?line=07', PAGE_ERRORS.sourceLine],
    ['/repositories/r/source/a.md?line=1.5', PAGE_ERRORS.sourceLine],
    ['/repositories/r/source/a.md?line=99999999999999999999', PAGE_ERRORS.sourceLine],
    ['/notes/', PAGE_ERRORS.identity],
    ['/notes/a%2Fb', PAGE_ERRORS.identity],
    ['/notes/a%5Cb', PAGE_ERRORS.identity],
    ['/notes/a%00', PAGE_ERRORS.identity],
    ['/notes/%E0%A4%A', PAGE_ERRORS.identity],
    ['/daily/', PAGE_ERRORS.identity],
    ['/web/ABC', PAGE_ERRORS.unknown],
    [`/web/${'A'.repeat(64)}`, PAGE_ERRORS.unknown],
    ['/notes/a/b', PAGE_ERRORS.unknown],
    ['/elsewhere', PAGE_ERRORS.unknown],
    ['', PAGE_ERRORS.unknown],
    ['/settings/x', PAGE_ERRORS.unknown],
  ];
  it.each(invalid)('%s is refused with "%s"', (path, error) => {
    expect(parsePagePath(path)).toEqual({ok: false, error});
  });

  it('builds a note page path from the open document', () => {
    expect(notePagePath(null)).toBe('/');
    expect(notePagePath({id: '2024-01-02', kind: 'daily', date: '2024-01-02'})).toBe(
      '/daily/2024-01-02',
    );
    expect(notePagePath({id: 'x y', kind: 'note', date: null})).toBe('/notes/x%20y');
    expect(notePagePath({id: 'n', kind: 'daily', date: null})).toBe('/notes/n');
  });
});
