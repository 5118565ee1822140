// The constructs the live preview draws that the Markdown tree does not name itself: front
// matter, math and inline-HTML candidates, callouts. Pure functions of the text and tree, so a
// rebuild from scratch and the incremental path give the same result.

import {StateField, type EditorState, type Transaction} from '@codemirror/state';
import {syntaxTree} from '@codemirror/language';
import type {Tree} from '@lezer/common';
import {Spans} from './spans';
import {mover, treeChange, type Region} from './regions';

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

// A stretch the syntax tree keeps free of math and inline HTML; an HTML block is a candidate too.
export interface TreeSkip {
  from: number;
  to: number;
  html: boolean;
}

// The skipped nodes meeting [from, to] (closed), in document order. They never nest, since the
// walk does not enter them.
function treeSkips(state: EditorState, from: number, to: number): TreeSkip[] {
  const skips: TreeSkip[] = [];
  syntaxTree(state).iterate({
    from,
    to,
    enter(node) {
      const html = node.name === 'HTMLBlock';
      if (!html && !SKIPPED.has(node.name)) return undefined;
      skips.push({from: node.from, to: node.to, html});
      return false;
    },
  });
  return skips;
}

function matchCandidates(text: string, fm: FrontMatter | null, skips: TreeSkip[]): Candidate[] {
  const found: Candidate[] = [];
  for (const s of skips) {
    if (!s.html) continue;
    const source = text.slice(s.from, s.to);
    found.push({
      kind: 'html',
      from: s.from,
      to: s.to,
      block: true,
      display: false,
      source,
      innerFrom: s.from,
      innerTo: s.to,
    });
  }
  const skipped: {from: number; to: number}[] = fm ? [fm, ...skips] : skips;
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

// Math and inline-HTML candidates of the whole document, in document order. An HTML block is a
// candidate of its own; code, tables, links, images, autolinks and front matter hold none.
export function findCandidates(state: EditorState): Candidate[] {
  const text = state.doc.toString();
  return matchCandidates(text, findFrontMatter(text), treeSkips(state, 0, text.length));
}

export interface Callout {
  from: number;
  to: number;
  kind: string;
  title: string;
  body: string[];
}

const CALLOUT_HEAD = /^[ \t]*>[ \t]*\[!(note|info|tip|warning|danger)\](?:[ \t]+(.*))?$/i;
// What every head line holds, found across the whole text at once; each hit's line is then
// tested in full.
const CALLOUT_MARK = /\[!(?:note|info|tip|warning|danger)\]/gi;

const lineEnd = (text: string, from: number) => {
  const end = text.indexOf('\n', from);
  return end < 0 ? text.length : end;
};
const withoutCr = (line: string) => line.replace(/\r$/, '');

// A callout is a head line and all directly following lines that start with ">".
export function findCallouts(text: string): Callout[] {
  const callouts: Callout[] = [];
  let consumed = 0; // body lines belong to the callout before and head none of their own
  CALLOUT_MARK.lastIndex = 0;
  for (let m = CALLOUT_MARK.exec(text); m; m = CALLOUT_MARK.exec(text)) {
    const from = text.lastIndexOf('\n', m.index - 1) + 1;
    const end = lineEnd(text, m.index);
    CALLOUT_MARK.lastIndex = end;
    if (from < consumed) continue;
    const head = CALLOUT_HEAD.exec(withoutCr(text.slice(from, end)));
    if (!head) continue;
    let to = from + withoutCr(text.slice(from, end)).length;
    const body: string[] = [];
    let next = end + 1;
    while (next <= text.length && end < text.length) {
      const nextEnd = lineEnd(text, next);
      const raw = text.slice(next, nextEnd);
      if (!/^[ \t]*>/.test(raw)) break;
      const line = withoutCr(raw);
      to = next + line.length;
      const content = line.replace(/^[ \t]*> ?/, '');
      if (content.trim() !== '') body.push(content);
      if (nextEnd === text.length) break;
      next = nextEnd + 1;
    }
    consumed = to + 1;
    CALLOUT_MARK.lastIndex = Math.max(CALLOUT_MARK.lastIndex, to);
    callouts.push({from, to, kind: head[1].toLowerCase(), title: (head[2] ?? '').trim(), body});
  }
  return callouts;
}

export interface DocumentScan {
  text: string;
  frontMatter: FrontMatter | null;
  candidates: Candidate[];
  callouts: Callout[];
  // Stretches of this state whose scan results, tree or text may differ from the previous
  // state's (all of the document when scanned from scratch).
  changed: Region[];
  skips: TreeSkip[];
}

function scanDocument(state: EditorState): DocumentScan {
  const text = state.doc.toString();
  const frontMatter = findFrontMatter(text);
  const skips = treeSkips(state, 0, text.length);
  return {
    text,
    frontMatter,
    candidates: matchCandidates(text, frontMatter, skips),
    callouts: findCallouts(text),
    changed: [{from: 0, to: text.length}],
    skips,
  };
}

// Index of the first entry, in document order, whose `key` is at least `value`.
function firstAtLeast<T>(list: T[], key: (t: T) => number, value: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (key(list[mid]) < value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The stretches of the entries that are not in both lists (the old ones moved), as regions.
function differences<T extends {from: number; to: number}>(
  olds: T[],
  news: T[],
  move: (pos: number, assoc?: -1 | 1) => number,
  same: (a: T, b: T) => boolean,
): Region[] {
  const out: Region[] = [];
  let i = 0;
  let j = 0;
  while (i < olds.length || j < news.length) {
    const o = olds[i];
    const n = news[j];
    const from = o ? move(o.from, 1) : Infinity;
    if (o && n && from === n.from && move(o.to, -1) === n.to && same(o, n)) {
      i++;
      j++;
    } else if (o && (!n || from <= n.from)) {
      out.push({from, to: Math.max(from, move(o.to, -1))});
      i++;
    } else {
      out.push({from: n.from, to: n.to});
      j++;
    }
  }
  return out;
}

const sameCandidate = (a: Candidate, b: Candidate) =>
  a.kind === b.kind &&
  a.block === b.block &&
  a.display === b.display &&
  a.source === b.source &&
  b.innerFrom - b.from === a.innerFrom - a.from &&
  b.to - b.innerTo === a.to - a.innerTo;

const sameCallout = (a: Callout, b: Callout) =>
  a.kind === b.kind &&
  a.title === b.title &&
  a.body.length === b.body.length &&
  a.body.every((line, i) => line === b.body[i]);

// The tree-derived part is walked again only where the tree changed; the text patterns, cheap
// next to the walk, run over the whole text, and their results are compared with the old ones
// to tell the decorations where to look.
function rescan(value: DocumentScan, tr: Transaction): DocumentScan {
  const change = treeChange(tr);
  if (!change) return value;
  const state = tr.state;
  const text = state.doc.toString();
  const move = mover(tr);
  const delta = change.toB - change.toA;
  const old = value.skips;
  const skips = [
    ...old.slice(
      0,
      firstAtLeast(old, (s) => s.to, change.from),
    ),
    ...treeSkips(state, change.from, change.toB),
    ...old
      .slice(firstAtLeast(old, (s) => s.from, change.toA + 1))
      .map((s) => ({from: s.from + delta, to: s.to + delta, html: s.html})),
  ];
  const frontMatter = findFrontMatter(text);
  const candidates = matchCandidates(text, frontMatter, skips);
  const callouts = findCallouts(text);
  const changed: Region[] = [{from: change.from, to: change.toB}];
  const oldFm = value.frontMatter;
  if (
    !oldFm ||
    !frontMatter ||
    move(oldFm.to, -1) !== frontMatter.to ||
    oldFm.from !== frontMatter.from ||
    oldFm.closed !== frontMatter.closed ||
    oldFm.yaml !== frontMatter.yaml
  ) {
    // Whatever starts inside the front matter is left out, even where it reaches beyond it.
    const reach = (tree: Tree, pos: number) => {
      const block = tree.topNode.childAfter(pos);
      return block && block.from <= pos ? Math.max(pos, block.to) : pos;
    };
    const to = Math.max(
      oldFm ? move(reach(syntaxTree(tr.startState), oldFm.to), -1) : 0,
      frontMatter ? reach(syntaxTree(state), frontMatter.to) : 0,
    );
    if (oldFm || frontMatter) changed.push({from: 0, to});
  }
  changed.push(...differences(value.candidates, candidates, move, sameCandidate));
  changed.push(...differences(value.callouts, callouts, move, sameCallout));
  return {text, frontMatter, candidates, callouts, changed, skips};
}

// The scans depend on the text and tree only, so a selection or hover change reuses them.
export const documentScanField = StateField.define<DocumentScan>({
  create: scanDocument,
  update: rescan,
});

export function documentScan(state: EditorState): DocumentScan {
  return state.field(documentScanField, false) ?? scanDocument(state);
}
