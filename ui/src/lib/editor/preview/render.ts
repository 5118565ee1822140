// What the preview's widgets draw from note text. Note text comes from other tools, peers and
// captured pages and is drawn in the page that holds the command bridge: every piece of markup
// from it passes DOMPurify with a short allow-list, KaTeX runs untrusted, and YAML values and
// labels only ever become text nodes.

import DOMPurify from 'dompurify';
import katex from 'katex';
import 'katex/dist/katex.min.css';
import {markdownLanguage} from '@codemirror/lang-markdown';
import {parseDocument, isMap, isSeq, isScalar, isAlias, type Node as YamlNode} from 'yaml';

const ALLOWED_TAGS = [
  'p',
  'div',
  'span',
  'br',
  'hr',
  'b',
  'strong',
  'i',
  'em',
  'u',
  's',
  'del',
  'mark',
  'small',
  'sub',
  'sup',
  'blockquote',
  'pre',
  'code',
  'ul',
  'ol',
  'li',
  'table',
  'thead',
  'tbody',
  'tr',
  'th',
  'td',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'details',
  'summary',
  'a',
];
const ALLOWED_ATTR = ['colspan', 'rowspan', 'scope', 'title'];

export const HTML_REMOVED = '[HTML content removed for safety]';

// Note HTML as an inert fragment of allowed elements and attributes only (no href, no event
// handler, no style, no data or aria attribute).
export function sanitizeHtml(html: string): DocumentFragment {
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment;
}

// The sanitised fragment, or the safety notice when nothing visible is left.
export function renderInlineHtml(html: string): DocumentFragment {
  const fragment = sanitizeHtml(html);
  const empty = (fragment.textContent ?? '').trim() === '' && !fragment.querySelector('br,hr');
  if (!empty) return fragment;
  const notice = document.createDocumentFragment();
  notice.append(HTML_REMOVED);
  return notice;
}

// The last results of a renderer by their source: a widget drawn again (scrolled back into view,
// its note opened again) reuses the sanitised result instead of rendering it anew.
function remembered<T>(limit: number, render: (key: string) => T): (key: string) => T {
  const cache = new Map<string, T>();
  return (key) => {
    let value = cache.get(key);
    if (value === undefined) {
      value = render(key);
      if (cache.size >= limit) cache.delete(cache.keys().next().value!);
      cache.set(key, value);
    }
    return value;
  };
}

const mathHtml = remembered(500, (key) => {
  const html = katex.renderToString(key.slice(1), {
    displayMode: key[0] === 'D',
    throwOnError: false,
    trust: false,
    maxExpand: 1000,
    maxSize: 20,
    strict: 'ignore',
    output: 'html',
  });
  return DOMPurify.sanitize(html, {FORBID_TAGS: ['a', 'style', 'form'], FORBID_ATTR: ['href']});
});

// KaTeX's HTML for a formula; errors are drawn, never thrown; no trusted command (\href,
// \url, \htmlClass...) produces markup. KaTeX's own output is sanitised again with the default
// profile so a renderer bug still cannot place a script or handler.
export function renderMath(formula: string, display: boolean): string {
  return mathHtml((display ? 'D' : 'I') + formula);
}

const escapeHtml = (s: string) =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

const WRAP: Record<string, string> = {
  Emphasis: 'em',
  StrongEmphasis: 'strong',
  Strikethrough: 'del',
};
const DROPPED_MARKS = new Set(['EmphasisMark', 'StrikethroughMark']);

// A table cell's text as inline Markdown, sanitised. The cell is parsed after a leading letter so
// no block construct (heading, list, quote) can start in it.
export function renderCellHtml(cell: string): DocumentFragment {
  return cellHtml(cell).cloneNode(true) as DocumentFragment;
}

const cellHtml = remembered(2000, (cell: string): DocumentFragment => {
  const source = 'x' + cell.trim().replace(/\\\|/g, '|');
  const tree = markdownLanguage.parser.parse(source);
  const out: string[] = [];
  let pos = 1;
  const text = (to: number) => {
    if (to > pos) out.push(escapeHtml(source.slice(pos, to)));
    pos = Math.max(pos, to);
  };
  tree.iterate({
    enter(node) {
      if (node.to <= 1)
        return node.name === 'Document' || node.name === 'Paragraph' ? undefined : false;
      const name = node.name;
      if (WRAP[name]) {
        text(node.from);
        out.push(`<${WRAP[name]}>`);
        return undefined;
      }
      if (DROPPED_MARKS.has(name)) {
        text(node.from);
        pos = node.to;
        return false;
      }
      if (name === 'InlineCode') {
        text(node.from);
        const raw = source.slice(node.from, node.to);
        const run = /^`+/.exec(raw)![0].length;
        let code = raw.slice(run, raw.length - run).replace(/\n/g, ' ');
        if (code.length > 2 && code.startsWith(' ') && code.endsWith(' ')) code = code.slice(1, -1);
        out.push(`<code>${escapeHtml(code)}</code>`);
        pos = node.to;
        return false;
      }
      if (name === 'Link') {
        text(node.from);
        const inner = node.node.getChildren('LinkMark');
        const labelEnd = inner.length >= 2 ? inner[1].from : node.to;
        out.push('<a>');
        pos = node.from + 1;
        const label = renderCellHtml(source.slice(node.from + 1, labelEnd));
        const holder = document.createElement('div');
        holder.append(label);
        out.push(holder.innerHTML, '</a>');
        pos = node.to;
        return false;
      }
      if (name === 'Escape') {
        text(node.from);
        out.push(escapeHtml(source.slice(node.from + 1, node.to)));
        pos = node.to;
        return false;
      }
      if (name === 'HardBreak') {
        text(node.from);
        out.push('<br>');
        pos = node.to;
        return false;
      }
      if (name === 'HTMLTag' || name === 'Entity') {
        text(node.from);
        out.push(source.slice(node.from, node.to));
        pos = node.to;
        return false;
      }
      return undefined;
    },
    leave(node) {
      if (WRAP[node.name]) {
        text(node.to);
        out.push(`</${WRAP[node.name]}>`);
      }
    },
  });
  text(source.length);
  return sanitizeHtml(out.join(''));
});

export type Alignment = 'left' | 'center' | 'right';

export function cellAlignment(delimiter: string): Alignment {
  const d = delimiter.trim();
  if (d.startsWith(':') && d.endsWith(':') && d.length > 1) return 'center';
  return d.endsWith(':') ? 'right' : 'left';
}

// The cells of one table row line, without the outer pipes; "\|" does not split.
export function splitRow(line: string): string[] {
  let row = line.trim();
  if (row.startsWith('|')) row = row.slice(1);
  if (row.endsWith('|') && !row.endsWith('\\|')) row = row.slice(0, -1);
  const cells: string[] = [];
  let current = '';
  for (let i = 0; i < row.length; i++) {
    if (row[i] === '\\' && row[i + 1] === '|') {
      current += '\\|';
      i++;
    } else if (row[i] === '|') {
      cells.push(current);
      current = '';
    } else current += row[i];
  }
  cells.push(current);
  return cells.map((c) => c.trim());
}

export function renderTable(lines: string[]): HTMLTableElement {
  const table = document.createElement('table');
  const aligns = splitRow(lines[1] ?? '').map(cellAlignment);
  const row = (cells: string[], header: boolean) => {
    const tr = document.createElement('tr');
    cells.forEach((cell, i) => {
      const td = document.createElement(header ? 'th' : 'td');
      if (header) td.setAttribute('scope', 'col');
      td.style.textAlign = aligns[i] ?? 'left';
      td.append(renderCellHtml(cell));
      tr.append(td);
    });
    return tr;
  };
  const head = document.createElement('thead');
  head.append(row(splitRow(lines[0] ?? ''), true));
  const body = document.createElement('tbody');
  for (const line of lines.slice(2)) body.append(row(splitRow(line), false));
  table.append(head, body);
  return table;
}

export const FRONTMATTER_PARSE_ERROR = 'Frontmatter could not be parsed';

function yamlValue(node: unknown): HTMLElement | Text {
  if (isMap(node)) {
    if (node.items.length === 0) return document.createTextNode('Empty mapping');
    const dl = document.createElement('dl');
    dl.className = 'cm-frontmatter-fields';
    for (const pair of node.items) {
      const dt = document.createElement('dt');
      const key = pair.key as YamlNode | null;
      dt.textContent = isScalar(key) ? String(key.value ?? '—') : String(key ?? '—');
      const dd = document.createElement('dd');
      dd.append(yamlValue(pair.value));
      dl.append(dt, dd);
    }
    return dl;
  }
  if (isSeq(node)) {
    if (node.items.length === 0) return document.createTextNode('Empty list');
    const ul = document.createElement('ul');
    ul.className = 'cm-frontmatter-list';
    for (const item of node.items) {
      const li = document.createElement('li');
      li.append(yamlValue(item));
      ul.append(li);
    }
    return ul;
  }
  if (isAlias(node)) return document.createTextNode(`*${node.source}`);
  if (isScalar(node)) {
    if (node.value === null || node.value === undefined) return document.createTextNode('—');
    return document.createTextNode(String(node.value));
  }
  return document.createTextNode(node === null || node === undefined ? '—' : String(node));
}

// The front matter's YAML drawn as text-only definition lists, or the parse notice and the raw
// text.
export function renderFrontMatterFields(yaml: string): HTMLElement {
  const holder = document.createElement('div');
  const doc = parseDocument(yaml, {prettyErrors: false});
  if (doc.errors.length > 0) {
    const p = document.createElement('p');
    p.textContent = FRONTMATTER_PARSE_ERROR;
    const pre = document.createElement('pre');
    pre.textContent = yaml;
    holder.append(p, pre);
    return holder;
  }
  holder.append(yamlValue(doc.contents));
  return holder;
}
