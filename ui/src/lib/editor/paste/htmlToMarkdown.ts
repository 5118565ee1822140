// Pasted HTML to Markdown. Loaded on demand: the sanitiser and converter are large and only a
// paste needs them. Hard caps run before any conversion work, and the clipboard's markup never
// reaches the live document: DOMPurify hands back a detached fragment that Turndown reads.
import DOMPurify from 'dompurify';
import TurndownService from 'turndown';
import {gfm} from 'turndown-plugin-gfm';

export const PASTE_MAX_CHARS = 262_144;
export const PASTE_MAX_BYTES = 262_144;
export const PASTE_MAX_NODES = 4_096;
export const PASTE_MAX_DEPTH = 64;

const ALLOWED_TAGS = [
  'p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'b', 'em', 'i', 's', 'strike',
  'del', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'table', 'thead', 'tbody', 'tfoot', 'tr',
  'th', 'td', 'a', 'img', 'span', 'div', 'input',
]; // prettier-ignore
const ALLOWED_ATTR = ['href', 'title', 'src', 'alt', 'start', 'class', 'type', 'checked'];

const utf8Length = (text: string) => new TextEncoder().encode(text).length;
const withinLimits = (text: string) =>
  text.trim() !== '' && text.length <= PASTE_MAX_CHARS && utf8Length(text) <= PASTE_MAX_BYTES;

// False when the fragment holds more nodes than allowed or any node sits deeper than allowed.
function withinShape(root: Node): boolean {
  let count = 0;
  const stack: [Node, number][] = [];
  for (let c = root.firstChild; c; c = c.nextSibling) stack.push([c, 1]);
  while (stack.length > 0) {
    const [node, depth] = stack.pop()!;
    if (++count > PASTE_MAX_NODES || depth > PASTE_MAX_DEPTH) return false;
    for (let c = node.firstChild; c; c = c.nextSibling) stack.push([c, depth + 1]);
  }
  return true;
}

function urlScheme(value: string): string | null {
  try {
    return new URL(value).protocol;
  } catch {
    return null;
  }
}

function tidy(fragment: DocumentFragment): void {
  const doc = fragment.ownerDocument;
  for (const a of Array.from(fragment.querySelectorAll('a'))) {
    const href = a.getAttribute('href');
    const scheme = href === null ? null : urlScheme(href);
    if (href !== null && !['http:', 'https:', 'mailto:', 'tel:'].includes(scheme ?? '')) {
      a.removeAttribute('href');
    }
  }
  for (const img of Array.from(fragment.querySelectorAll('img'))) {
    const src = img.getAttribute('src');
    if (src === null || !['http:', 'https:'].includes(urlScheme(src) ?? '')) {
      img.replaceWith(doc.createTextNode(img.getAttribute('alt') ?? ''));
    }
  }
  for (const input of Array.from(fragment.querySelectorAll('input'))) {
    if ((input.getAttribute('type') ?? '').toLowerCase() !== 'checkbox') input.remove();
  }
  for (const table of Array.from(fragment.querySelectorAll('table'))) {
    const walker = doc.createTreeWalker(table, 4 /* NodeFilter.SHOW_TEXT */);
    const blanks: Node[] = [];
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if ((t.nodeValue ?? '').trim() === '') blanks.push(t);
    }
    for (const t of blanks) t.parentNode?.removeChild(t);
    const firstRow = table.querySelector('tr');
    if (!firstRow) {
      table.remove();
      continue;
    }
    for (const td of Array.from(firstRow.children).filter((c) => c.tagName === 'TD')) {
      const th = doc.createElement('th');
      while (td.firstChild) th.appendChild(td.firstChild);
      td.replaceWith(th);
    }
  }
}

let converter: TurndownService | null = null;

function turndown(): TurndownService {
  if (converter) return converter;
  const service = new TurndownService({
    headingStyle: 'atx',
    codeBlockStyle: 'fenced',
    bulletListMarker: '-',
  });
  service.use(gfm);
  service.addRule('tableCell', {
    filter: ['th', 'td'],
    replacement(content, node) {
      const first = node.parentNode?.firstChild === node;
      const text = content.trim().replace(/\|/g, '\\|').replace(/\n/g, '<br>');
      return (first ? '| ' : ' ') + text + ' |';
    },
  });
  converter = service;
  return service;
}

// The Markdown for pasted HTML, or null when the plain text should be pasted instead.
export function htmlToMarkdown(html: string): string | null {
  if (!withinLimits(html)) return null;
  try {
    const fragment = DOMPurify.sanitize(html, {
      ALLOWED_TAGS,
      ALLOWED_ATTR,
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
      RETURN_DOM_FRAGMENT: true,
    });
    if (!fragment || !withinShape(fragment)) return null;
    tidy(fragment);
    const markdown = turndown().turndown(fragment as unknown as HTMLElement);
    return withinLimits(markdown) ? markdown : null;
  } catch (error) {
    console.error('Converting pasted HTML to Markdown; retaining plain text', error);
    return null;
  }
}
