// The constructs the live preview draws that the Markdown tree does not name itself: front
// matter, math and inline-HTML candidates, callouts. Pure functions of the text and tree, so a
// rebuild from scratch and the incremental path give the same result.

import {StateField, type EditorState} from '@codemirror/state';
import {syntaxTree} from '@codemirror/language';
import {Spans} from './spans';

export interface FrontMatter {
  from: number; // 0 (or after a byte-order mark)
  to: number; // end of the closing fence line, or of the text when unclosed
  closed: boolean;
  yaml: string; // the lines between the fences
  secondLine: number; // start of the line after the opening fence
}

// A document whose first line is "---" starts a front matter; the next line that is "---"
// closes it.
export function findFrontMatter(text: string): FrontMatter | null {
  const start = text.startsWith('\ufeff') ? 1 : 0;
  const firstEnd = text.indexOf('\n', start);
  if (firstEnd < 0 || !/^---\r?$/.test(text.slice(start, firstEnd))) return null;
  let at = firstEnd + 1;
  while (at <= text.length) {
    let end = text.indexOf('\n', at);
    if (end < 0) end = text.length;
    if (/^---[ \t]*\r?$/.test(text.slice(at, end))) {
      const lineTo = text[end - 1] === '\r' ? end - 1 : end;
      return {
        from: start,
        to: lineTo,
        closed: true,
        yaml: text.slice(firstEnd + 1, at),
        secondLine: firstEnd + 1,
      };
    }
    if (end === text.length) break;
    at = end + 1;
  }
  return {
    from: start,
    to: text.length,
    closed: false,
    yaml: text.slice(firstEnd + 1),
    secondLine: firstEnd + 1,
  };
}

export interface Candidate {
  kind: 'math' | 'html';
  from: number;
  to: number;
  block: boolean;
  display: boolean; // "$$" math
  source: string; // the formula between its delimiters, or the HTML
  innerFrom: number;
  innerTo: number;
}

const SKIPPED = new Set([
  'FencedCode',
  'CodeBlock',
  'InlineCode',
  'Table',
  'Link',
  'Image',
  'Autolink',
]);
const HTML_TAGS = 'span|b|strong|i|em|u|s|del|mark|small|sub|sup|code';
const PATTERNS: [RegExp, 'display' | 'inline' | 'html'][] = [
  [/\$\$([\s\S]+?)\$\$/g, 'display'],
  [/\$([^\n$]+)\$/g, 'inline'],
  [new RegExp(`<(${HTML_TAGS})(?:\\s[^>]*)?>[\\s\\S]*?<\\/\\1\\s*>|<br\\s*\\/?>`, 'gi'), 'html'],
];

function isBlock(text: string, from: number, to: number): boolean {
  const lineStart = text.lastIndexOf('\n', from - 1) + 1;
  let lineEnd = text.indexOf('\n', to);
  if (lineEnd < 0) lineEnd = text.length;
  return /^\s*$/.test(text.slice(lineStart, from)) && /^\s*$/.test(text.slice(to, lineEnd));
}

// Math and inline-HTML candidates of the whole document, in document order. An HTML block is a
// candidate of its own; code, tables, links, images, autolinks and front matter hold none.
export function findCandidates(state: EditorState): Candidate[] {
  const text = state.doc.toString();
  const skipped: {from: number; to: number}[] = [];
  const found: Candidate[] = [];
  const fm = findFrontMatter(text);
  if (fm) skipped.push(fm);
  syntaxTree(state).iterate({
    enter(node) {
      if (node.name === 'HTMLBlock') {
        skipped.push({from: node.from, to: node.to});
        const source = text.slice(node.from, node.to);
        found.push({
          kind: 'html',
          from: node.from,
          to: node.to,
          block: true,
          display: false,
          source,
          innerFrom: node.from,
          innerTo: node.to,
        });
        return false;
      }
      if (SKIPPED.has(node.name)) {
        skipped.push({from: node.from, to: node.to});
        return false;
      }
      return undefined;
    },
  });
  for (const [pattern, kind] of PATTERNS) {
    // Matches of one pattern never overlap each other, so the earlier candidates are fixed here.
    const taken = new Spans([...skipped, ...found]);
    pattern.lastIndex = 0;
    for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
      const from = m.index;
      const to = from + m[0].length;
      if (text[from - 1] === '\\' || taken.overlaps(from, to)) {
        pattern.lastIndex = from + 1;
        continue;
      }
      const delim = kind === 'display' ? 2 : kind === 'inline' ? 1 : 0;
      found.push({
        kind: kind === 'html' ? 'html' : 'math',
        from,
        to,
        block: kind === 'display' && isBlock(text, from, to),
        display: kind === 'display',
        source: kind === 'html' ? m[0] : m[1],
        innerFrom: from + delim,
        innerTo: to - delim,
      });
    }
  }
  return found.sort((a, b) => a.from - b.from);
}

export interface Callout {
  from: number;
  to: number;
  kind: string;
  title: string;
  body: string[];
}

const CALLOUT_HEAD = /^[ \t]*>[ \t]*\[!(note|info|tip|warning|danger)\](?:[ \t]+(.*))?$/i;

export function findCallouts(text: string): Callout[] {
  const lines = text.split('\n');
  const callouts: Callout[] = [];
  let pos = 0;
  for (let i = 0; i < lines.length; i++) {
    const head = CALLOUT_HEAD.exec(lines[i].replace(/\r$/, ''));
    if (!head) {
      pos += lines[i].length + 1;
      continue;
    }
    const from = pos;
    let to = pos + lines[i].replace(/\r$/, '').length;
    const body: string[] = [];
    pos += lines[i].length + 1;
    while (i + 1 < lines.length && /^[ \t]*>/.test(lines[i + 1])) {
      i++;
      const line = lines[i].replace(/\r$/, '');
      to = pos + line.length;
      const content = line.replace(/^[ \t]*> ?/, '');
      if (content.trim() !== '') body.push(content);
      pos += lines[i].length + 1;
    }
    callouts.push({from, to, kind: head[1].toLowerCase(), title: (head[2] ?? '').trim(), body});
  }
  return callouts;
}

export interface DocumentScan {
  text: string;
  frontMatter: FrontMatter | null;
  candidates: Candidate[];
  callouts: Callout[];
}

function scanDocument(state: EditorState): DocumentScan {
  const text = state.doc.toString();
  return {
    text,
    frontMatter: findFrontMatter(text),
    candidates: findCandidates(state),
    callouts: findCallouts(text),
  };
}

// The scans depend on the text and tree only, so a selection or hover change reuses them.
export const documentScanField = StateField.define<DocumentScan>({
  create: scanDocument,
  update: (value, tr) =>
    tr.docChanged || syntaxTree(tr.startState) !== syntaxTree(tr.state)
      ? scanDocument(tr.state)
      : value,
});

export function documentScan(state: EditorState): DocumentScan {
  return state.field(documentScanField, false) ?? scanDocument(state);
}
