// Which link destinations may become clickable, and the texts of a titled URL paste. Only
// web, mail and phone addresses are ever links: javascript:, data:, file: and anything else stay
// text, so a note cannot smuggle a script address into the page.

const ENTITIES: Record<string, string> = {
  amp: '&',
  lt: '<',
  gt: '>',
  quot: '"',
  apos: "'",
  nbsp: '\u00a0',
};

function decodeEntities(text: string): string {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (all, name: string) => {
    if (name[0] === '#') {
      const code =
        name[1] === 'x' || name[1] === 'X'
          ? parseInt(name.slice(2), 16)
          : parseInt(name.slice(1), 10);
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : all;
    }
    return ENTITIES[name.toLowerCase()] ?? all;
  });
}

export type LinkSource = 'markdown' | 'autolink' | 'bare';

// The URL a link's destination text names, or null when it is not an allowed link: enclosing
// "<" ">" dropped, punctuation escapes and entities resolved; autolinks and bare URLs only
// http(s), with backslashes taken as "%5C".
export function linkUrl(raw: string, source: LinkSource): string | null {
  // The editor resolves the links of the lines around every edit again, mostly the same few:
  // their answers are kept (a pure function of its arguments), up to a bound.
  const key = source + ' ' + raw;
  const known = resolved.get(key);
  if (known !== undefined) return known;
  const url = resolveLinkUrl(raw, source);
  if (resolved.size >= RESOLVED_MAX) resolved.clear();
  resolved.set(key, url);
  return url;
}

const RESOLVED_MAX = 2048;
const resolved = new Map<string, string | null>();

function resolveLinkUrl(raw: string, source: LinkSource): string | null {
  let text = raw.trim();
  if (text.startsWith('<') && text.endsWith('>')) text = text.slice(1, -1);
  if (source === 'markdown') text = decodeEntities(text.replace(/\\([!-/:-@[-`{-~])/g, '$1'));
  else text = text.replace(/\\/g, '%5C');
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const allowed =
    source === 'markdown' ? ['https:', 'http:', 'mailto:', 'tel:'] : ['https:', 'http:'];
  return allowed.includes(url.protocol) ? url.href : null;
}

export const MAX_PASTED_URL = 8192;

// A pasted plain text that is one http(s) URL with a host and no credentials.
export function pastedUrl(text: string): string | null {
  if (text.length > MAX_PASTED_URL || !/^https?:\/\//i.test(text)) return null;
  // eslint-disable-next-line no-control-regex
  if (/[\s<>\u0000-\u001f\u007f-\u009f]/.test(text)) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (!url.hostname || url.username || url.password) return null;
  return text;
}

// "[" text "](<" url ">)" with the text's punctuation escaped and the URL safe inside "<>".
export function titledLink(text: string, url: string): string {
  const label = text.replace(/[!-/:-@[-`{-~]/g, (c) => `\\${c}`);
  const dest = url
    .replace(/&/g, '&amp;')
    .replace(/\\/g, '%5C')
    .replace(/</g, '%3C')
    .replace(/>/g, '%3E');
  return `[${label}](<${dest}>)`;
}

export const MAX_TITLE_CODE_POINTS = 512;

// Control characters and white space runs become one space; trimmed; at most 512 code points.
export function cleanTitle(title: string): string {
  // eslint-disable-next-line no-control-regex
  const flat = title.replace(/[\s\u0000-\u001f\u007f-\u009f]+/g, ' ').trim();
  return [...flat].slice(0, MAX_TITLE_CODE_POINTS).join('');
}

// The text of a fetched page's first title element. The page is parsed inert by DOMParser and
// only text leaves it: nothing of it is put into the document.
export function pageTitle(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  return doc.querySelector('title')?.textContent ?? '';
}

// What "Remove link" leaves of a bare URL: "http://" and "https://" not recognised again.
export function unlinkBareUrl(text: string): string {
  return text.replace(/(https?):(?=\/\/)/gi, '$1\\:');
}
