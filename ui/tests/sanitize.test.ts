// @vitest-environment jsdom
import {readFileSync} from 'node:fs';
import {resolve} from 'node:path';
import {describe, expect, it} from 'vitest';
import {SNAPSHOT_POLICY, sanitizeSnapshot} from '../src/lib/web/sanitize';

const fixture = (name: string) => readFileSync(resolve(__dirname, 'fixtures/web', name), 'utf8');

describe('snapshot sanitiser', () => {
  it('turns the hostile fixture page into the expected document, byte for byte', () => {
    const out = sanitizeSnapshot(fixture('snapshot.html'));
    expect(out).toBe(fixture('snapshot.expected.html'));
    expect(out.startsWith('<!doctype html>\n<html lang="en"><head><meta http-equiv')).toBe(true);
    expect(SNAPSHOT_POLICY).toBe(
      "default-src 'none'; img-src data:; style-src 'unsafe-inline' data:; font-src data:; " +
        "media-src data:; script-src 'none'; form-action 'none'; base-uri 'none'",
    );
  });

  it.each([
    ['an address after leading spaces', '<img src="  https://x.org/a.png">', 'src'],
    ['a fragment kept', '<a href="#top">t</a>', 'href="#top"'],
  ])('%s', (_label, html, needle) => {
    const out = sanitizeSnapshot(html);
    if (needle === 'src') expect(out).not.toContain('x.org');
    else expect(out).toContain(needle);
  });

  it('gives a fragment a whole document with the policy first in its head', () => {
    const out = sanitizeSnapshot('<p>hi</p>');
    expect(out).toBe(
      `<!doctype html>\n<html><head><meta http-equiv="Content-Security-Policy" content="${SNAPSHOT_POLICY}"></head><body><p>hi</p></body></html>`,
    );
  });

  it('hands out the same document again for the same snapshot, and a new one for another', () => {
    const page = fixture('snapshot.html');
    const first = sanitizeSnapshot(page);
    const other = sanitizeSnapshot('<p>other</p>');
    expect(other).toContain('<p>other</p>');
    expect(sanitizeSnapshot(`${page} `)).not.toBe(first);
    expect(sanitizeSnapshot(page)).toBe(fixture('snapshot.expected.html'));
  });
});
