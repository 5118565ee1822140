// What a cached page snapshot becomes before it is shown: a document with no script, no frame,
// no form and no address that leaves the snapshot, under a policy that forbids every remote
// load. It is shown in a frame with every sandbox permission withheld; this is the second wall.
// The stored snapshot itself is never changed.

import DOMPurify from 'dompurify';

export const SNAPSHOT_POLICY =
  "default-src 'none'; img-src data:; style-src 'unsafe-inline' data:; font-src data:; " +
  "media-src data:; script-src 'none'; form-action 'none'; base-uri 'none'";

// Every attribute that can make the frame load or go to another address. The SVG link and the
// media, table-background, ping and button-action forms would otherwise reach the network.
const ADDRESS_ATTRIBUTES = [
  'href',
  'src',
  'srcset',
  'action',
  'xlink:href',
  'poster',
  'background',
  'ping',
  'formaction',
];

// Browsers skip leading spaces and control characters of an address; so does this check.
const staysInside = (value: string): boolean => {
  const v = value.replace(/^[\u0000-\u0020]+/, '').toLowerCase();
  return v.startsWith('data:') || v.startsWith('#');
};

// The last snapshot shown and what it became. Sanitising a large page takes the better part of a
// second, and the same snapshot is shown again whenever the user switches back to it; the result
// depends on the HTML alone, so the earlier one is handed out again.
let last: {html: string; sanitized: string} | null = null;

export function sanitizeSnapshot(html: string): string {
  if (last?.html !== html) last = {html, sanitized: sanitize(html)};
  return last.sanitized;
}

function sanitize(html: string): string {
  const root = DOMPurify.sanitize(html, {
    WHOLE_DOCUMENT: true,
    RETURN_DOM: true,
    FORBID_TAGS: ['script', 'iframe', 'object', 'embed', 'form', 'base', 'meta'],
    FORBID_ATTR: ['srcdoc'],
    ADD_TAGS: ['link'],
    ADD_DATA_URI_TAGS: ['link'],
  });
  // Nothing left of the page still gives an empty document under the policy.
  const doc = root?.ownerDocument ?? document.implementation.createHTMLDocument('');

  for (const el of doc.querySelectorAll('*')) {
    for (const name of ADDRESS_ATTRIBUTES) {
      const value = el.getAttribute(name);
      if (value !== null && !staysInside(value)) el.removeAttribute(name);
    }
  }
  for (const link of doc.querySelectorAll('link')) {
    const rel = (link.getAttribute('rel') ?? '').toLowerCase().split(/\s+/);
    if (!rel.includes('stylesheet')) link.remove();
  }
  const meta = doc.createElement('meta');
  meta.setAttribute('http-equiv', 'Content-Security-Policy');
  meta.setAttribute('content', SNAPSHOT_POLICY);
  doc.head.insertBefore(meta, doc.head.firstChild);
  return `<!doctype html>\n${doc.documentElement.outerHTML}`;
}
