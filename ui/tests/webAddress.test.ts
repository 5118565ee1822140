import {describe, expect, it} from 'vitest';
import {checkWebAddress, webSearchUrl} from '../src/lib/web/address';

describe('web address check', () => {
  it.each([
    ['localhost', 'https://localhost/'],
    ['localhost:8080/a', 'https://localhost:8080/a'],
    [' HTTPS://X.ORG/a ', 'https://x.org/a'],
    ['x.org', 'https://x.org/'],
    ['http://127.0.0.1:5000/p?q=1', 'http://127.0.0.1:5000/p?q=1'],
    ['hTTp://intranet', 'http://intranet/'],
  ])('%j opens as %s', (text, expected) => {
    expect(checkWebAddress(text)).toBe(expected);
  });

  it.each([
    '',
    '   ',
    'foo',
    'two words',
    'x.org/a b',
    'javascript:alert(1)',
    'http://u:p@x.org',
    'https://u@x.org',
    'ftp://x.org',
    'file:///etc/passwd',
    'data:text/html,hi',
  ])('%j is refused', (text) => {
    expect(checkWebAddress(text)).toBeNull();
  });
});

describe('web search address', () => {
  it.each([
    ['google', 'https://www.google.com/search?q=a%20%26%20b%3F'],
    ['duckDuckGo', 'https://duckduckgo.com/?q=a%20%26%20b%3F'],
    ['bing', 'https://www.bing.com/search?q=a%20%26%20b%3F'],
  ] as const)('%s gets the trimmed, encoded query', (engine, expected) => {
    expect(webSearchUrl(engine, '  a & b? ')).toBe(expected);
  });
});
