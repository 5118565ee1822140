// The constructs the live preview draws that the Markdown tree does not name itself: front
// matter, math and inline-HTML candidates, callouts. Pure functions of the text and tree, so a
// rebuild from scratch and the incremental path give the same result.

import {StateField, Text, type EditorState, type Transaction} from '@codemirror/state';
import {syntaxTree} from '@codemirror/language';
import type {Tree} from '@lezer/common';
import {Spans, overlapsSorted} from './spans';
import {mover, treeChange, type Region} from './regions';

export interface FrontMatter {
  from: number; // 0 (or after a byte-order mark)
  to: number; // end of the closing fence line, or of the text when unclosed
  closed: boolean;
  yaml: string; // the lines between the fences
  secondLine: number; // start of the line after the opening fence
}

// The text as lines split at "\n" only, as the string functions below see it.
const asText = (text: string | Text) =>
  typeof text === 'string' ? Text.of(text.split('\n')) : text;

// A document whose first line is "---" starts a front matter; the next line that is "---"
// closes it. Reads the lines up to the closing one only.
export function findFrontMatter(source: string | Text): FrontMatter | null {
  const doc = asText(source);
  if (doc.lines < 2) return null;
  const first = doc.line(1);
  const start = first.text.startsWith('\ufeff') ? 1 : 0;
  if (!/^---\r?$/.test(first.text.slice(start))) return null;
  const lines = doc.iterLines(2);
  for (let at = first.to + 1; !lines.next().done; at += lines.value.length + 1) {
    const line = lines.value;
    if (/^---[ \t]*\r?$/.test(line)) {
      const end = at + line.length;
      return {
        from: start,
        to: line.endsWith('\r') ? end - 1 : end,
        closed: true,
        yaml: doc.sliceString(first.to + 1, at),
        secondLine: first.to + 1,
      };
    }
  }
  return {
    from: start,
    to: doc.length,
    closed: false,
    yaml: doc.sliceString(first.to + 1),
    secondLine: first.to + 1,
  };
}

// The front matter after a change that starts at `fromA` (old positions): the old one where the
// change lies beyond all the text it was read from.
function nextFrontMatter(old: FrontMatter | null, tr: Transaction, fromA: number) {
  const oldDoc = tr.startState.doc;
  if (old ? old.closed && fromA > old.to + 1 : oldDoc.lines > 1 && fromA > oldDoc.line(1).to)
    return old;
  return findFrontMatter(tr.state.doc);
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
// Only the text up to where the scans end (see scannedTo) is searched.
export function findCandidates(state: EditorState): Candidate[] {
  const text = state.doc.sliceString(0, scannedTo(state));
  return matchCandidates(text, findFrontMatter(state.doc), treeSkips(state, 0, text.length));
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

// Where the scans end: the start of the line the syntax tree reaches, or the end of the text.
// Beyond it, what the tree does not hold yet is found once the parse gets there, so that opening
// a long note scans what the editor first shows.
export function scannedTo(state: EditorState): number {
  const doc = state.doc;
  const parsed = syntaxTree(state).length;
  return parsed >= doc.length ? doc.length : doc.lineAt(parsed).from;
}

// ---- the incremental scans ----

// The document's characters for the passes that read a few around each node. They come from
// the document's own line strings: a slice would join many lines into a new string for each.
export class DocText {
  private line: {from: number; to: number; text: string} | null = null;
  constructor(readonly doc: Text) {}
  at(pos: number): string | undefined {
    if (pos < 0 || pos >= this.doc.length) return undefined;
    let line = this.line;
    if (!line || pos < line.from || pos > line.to) line = this.line = this.doc.lineAt(pos);
    return pos === line.to ? '\n' : line.text[pos - line.from];
  }
  slice(from: number, to: number): string {
    return this.doc.sliceString(from, to);
  }
}

type PassKind = 'display' | 'inline' | 'html';
const PASSES: PassKind[] = ['display', 'inline', 'html'];
// Each pass's own pattern, made once (a pass sets its position before every search).
const PASS_PATTERN = new Map(PATTERNS.map(([p, kind]) => [kind, new RegExp(p.source, p.flags)]));
// Where a search that finds nothing depends on text far after: an HTML opener (or a line break
// tag followed by blanks), whose closing the pattern looks for up to the end of the text, and
// "$$" for display math. Every other position fails on the text of its own line.
const HTML_OPENER = new RegExp(`<(?:${HTML_TAGS})[\\s>]|<br\\s`, 'gi');
// Text read past a match's end before its outcome is known, at most.
const LOOK = 8;
const CHUNK = 2048;
const MIN_CHUNK = 256;

// The first opener (see HTML_OPENER) in [from, to) of `chunk`, or -1.
function openerIn(kind: PassKind, chunk: string, from: number, to: number): number {
  if (from >= to || kind === 'inline') return -1;
  if (kind === 'display') {
    const at = chunk.indexOf('$$', from);
    return at >= 0 && at < to ? at : -1;
  }
  HTML_OPENER.lastIndex = from;
  const m = HTML_OPENER.exec(chunk);
  return m && m.index < to ? m.index : -1;
}

// The first opener in [from, to) of the document, or Infinity.
function firstOpener(kind: PassKind, doc: Text, from: number, to: number): number {
  const chunk = doc.sliceString(from, to);
  const at = openerIn(kind, chunk, 0, chunk.length);
  return at < 0 ? Infinity : from + at;
}

// One search of a pattern's pass: it began at `start` and found the match [from, to], which is a
// candidate unless it was refused (escaped, or over taken text). Its outcome depends on the text
// up to `near`, and on all the text after when it passed an opener over (`open`).
interface Step {
  start: number;
  from: number;
  to: number;
  candidate: Candidate | null;
  near: number;
  open: boolean;
}

const reach = (step: Step) => (step.open ? Infinity : step.near);

// A pattern's pass over the text: its searches in order, and where the last, fruitless one began
// (`tailOpen`: the first opener it passed over, or Infinity).
interface Pass {
  steps: Step[];
  tail: number;
  tailOpen: number;
}

// Runs a pass from the search start `start` until `resume(at)` tells that the old pass goes on
// from a search starting at `at`, or to the end of the text. Reads the text in slices; a search
// is taken from a slice only where the whole text would give the same.
function runPass(
  doc: Text,
  kind: PassKind,
  blocked: (from: number, to: number) => boolean,
  start: number,
  resume: (at: number) => boolean,
  length: number,
  firstSize = CHUNK,
): {steps: Step[]; end: number; finished: boolean; tailOpen: number} {
  const pattern = PASS_PATTERN.get(kind)!;
  const steps: Step[] = [];
  let base = start;
  let chunk = '';
  let whole = false;
  const load = (from: number, size: number) => {
    base = from;
    chunk = doc.sliceString(from, Math.min(length, from + size));
    whole = base + chunk.length >= length;
  };
  let size = firstSize;
  load(start, size);
  let at = start;
  let stale = false; // the slice is read again from `at`, unless the old pass goes on there
  for (;;) {
    if (resume(at)) return {steps, end: at, finished: false, tailOpen: Infinity};
    if (stale || (!whole && at - base > chunk.length / 2)) load(at, size);
    stale = false;
    pattern.lastIndex = at - base;
    const m = pattern.exec(chunk);
    const found = m ? base + m.index : base + chunk.length;
    const open = openerIn(kind, chunk, at - base, found - base);
    if (!whole) {
      if (open >= 0) {
        // The outcome depends on all the text after the opener.
        load(at, length);
        continue;
      }
      if (!m) {
        // No search starting on a whole line of the slice before its last finds anything.
        const lastLine = chunk.lastIndexOf('\n');
        if (lastLine >= 0 && base + lastLine + 1 > at) {
          at = base + lastLine + 1;
          stale = true;
        } else {
          size *= 4;
          load(at, size);
        }
        continue;
      }
      if (found + m[0].length + LOOK > base + chunk.length) {
        size *= 4;
        load(at, size);
        continue;
      }
    }
    if (!m) return {steps, end: at, finished: true, tailOpen: open >= 0 ? base + open : Infinity};
    const from = found;
    const to = from + m[0].length;
    const before = from - 1 >= base ? chunk[from - 1 - base] : doc.sliceString(from - 1, from);
    if (before === '\\' || blocked(from, to)) {
      steps.push({start: at, from, to, candidate: null, near: to + LOOK, open: open >= 0});
      at = from + 1;
      continue;
    }
    const delim = kind === 'display' ? 2 : kind === 'inline' ? 1 : 0;
    let block = false;
    let near = to + LOOK;
    if (kind === 'display') {
      const first = doc.lineAt(from);
      const last = doc.lineAt(to);
      block =
        /^\s*$/.test(doc.sliceString(first.from, from)) &&
        /^\s*$/.test(doc.sliceString(to, Math.min(last.to, length)));
      near = Math.max(near, last.to + 1);
    }
    steps.push({
      start: at,
      from,
      to,
      near,
      open: open >= 0,
      candidate: {
        kind: kind === 'html' ? 'html' : 'math',
        from,
        to,
        block,
        display: kind === 'display',
        source: kind === 'html' ? m[0] : m[1],
        innerFrom: from + delim,
        innerTo: to - delim,
      },
    });
    at = to;
  }
}

const candidatesOf = (steps: Step[]) => {
  const out: Candidate[] = [];
  for (const step of steps) if (step.candidate) out.push(step.candidate);
  return out;
};

// What a pass may not match over: skipped nodes, front matter and the earlier passes' candidates.
function blocker(fm: FrontMatter | null, skips: TreeSkip[], earlier: Candidate[][]) {
  return (from: number, to: number) =>
    (fm !== null && fm.from < to && fm.to > from) ||
    overlapsSorted(skips, from, to) ||
    earlier.some((list) => overlapsSorted(list, from, to));
}

function htmlBlocks(doc: Text, skips: TreeSkip[]): Candidate[] {
  const out: Candidate[] = [];
  for (const s of skips) {
    if (!s.html) continue;
    out.push({
      kind: 'html',
      from: s.from,
      to: s.to,
      block: true,
      display: false,
      source: doc.sliceString(s.from, s.to),
      innerFrom: s.from,
      innerTo: s.to,
    });
  }
  return out;
}

// Candidates never overlap one another, so document order is by start alone.
const allCandidates = (lists: Candidate[][]) => lists.flat().sort((a, b) => a.from - b.from);

function freshPasses(doc: Text, fm: FrontMatter | null, skips: TreeSkip[], end: number) {
  const passes: Pass[] = [];
  const lists: Candidate[][] = [];
  for (const kind of PASSES) {
    const run = runPass(doc, kind, blocker(fm, skips, lists), 0, () => false, end);
    const pass = {steps: run.steps, tail: run.end, tailOpen: run.tailOpen};
    passes.push(pass);
    lists.push(candidatesOf(pass.steps));
  }
  return {passes, lists};
}

const moveStep = (step: Step, d: number): Step =>
  d === 0
    ? step
    : {
        start: step.start + d,
        from: step.from + d,
        to: step.to + d,
        near: step.near + d,
        open: step.open,
        candidate: step.candidate && {
          ...step.candidate,
          from: step.candidate.from + d,
          to: step.candidate.to + d,
          innerFrom: step.candidate.innerFrom + d,
          innerTo: step.candidate.innerTo + d,
        },
      };

// A pass again where [dirtyFrom, dirtyTo] (new positions, whole lines holding every text change
// and every change of what the pass may not match over) may read differently. The old searches
// that read nothing from it stand; after it the run rejoins the old pass, moved by `delta`, at
// the first search start they share.
function repass(
  doc: Text,
  kind: PassKind,
  old: Pass,
  delta: number,
  blocked: (from: number, to: number) => boolean,
  dirtyFrom: number,
  dirtyTo: number,
  end: number,
): {pass: Pass; replaced: Step[]; added: Step[]} {
  const steps = old.steps;
  // Where the search after a step began at the latest; a search may also have begun later, past
  // lines that fail on their own (see runPass), so that any position up to its match will do.
  const after = (i: number) => (i < 0 ? 0 : steps[i].candidate ? steps[i].to : steps[i].from + 1);
  let k = 0;
  while (k < steps.length && reach(steps[k]) < dirtyFrom - 1) k++;
  let start = k < steps.length ? steps[k].start : old.tail;
  const firstMatch = k < steps.length ? steps[k].from : Infinity;
  const passedOpen = k < steps.length ? steps[k].open : old.tailOpen < dirtyFrom;
  if (dirtyFrom < start) start = Math.max(after(k - 1), dirtyFrom);
  // Positions before the dirty lines fail on their own lines, unless an opener was passed over.
  else if (!passedOpen && firstMatch >= dirtyFrom) start = dirtyFrom;
  start = Math.min(start, end);
  // The first slice reaches past the line after the dirty ones: where nothing matches, the run
  // rejoins the old pass there without reading further.
  const past = dirtyTo + 1 < doc.length ? doc.lineAt(dirtyTo + 1).to + 1 : doc.length;
  const firstSize = Math.max(MIN_CHUNK, past + LOOK - start);
  let rejoin = -1; // the old step the run rejoins, or steps.length for the tail
  const run = runPass(
    doc,
    kind,
    blocked,
    start,
    (at) => {
      if (at <= dirtyTo + 1) return false;
      const oldAt = at - delta;
      // The first old match at or after `oldAt`: a search from there finds it, unless `oldAt`
      // lies inside the match before.
      let lo = k;
      let hi = steps.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (steps[mid].from < oldAt) lo = mid + 1;
        else hi = mid;
      }
      if (after(lo - 1) > oldAt) return false;
      rejoin = lo;
      return true;
    },
    end,
    firstSize,
  );
  const out: Step[] = steps.slice(0, k);
  for (const step of run.steps) out.push(step);
  // The old steps the run stands for, and its own: the candidates differ only among them.
  const replaced = steps.slice(k, run.finished || rejoin < 0 ? steps.length : rejoin);
  const added = run.steps;
  if (run.finished)
    return {pass: {steps: out, tail: run.end, tailOpen: run.tailOpen}, replaced, added};
  if (rejoin === steps.length) {
    const moved = old.tailOpen + delta;
    const tailOpen = moved >= run.end ? moved : firstOpener(kind, doc, run.end, end);
    return {pass: {steps: out, tail: run.end, tailOpen}, replaced, added};
  }
  // The rejoined search now begins at the run's end; what it passes over is less, perhaps.
  const joined = moveStep(steps[rejoin], delta);
  const open = joined.open && firstOpener(kind, doc, run.end, joined.from) < Infinity;
  out.push({...joined, start: run.end, open});
  for (let i = rejoin + 1; i < steps.length; i++) out.push(moveStep(steps[i], delta));
  return {
    pass: {steps: out, tail: old.tail + delta, tailOpen: old.tailOpen + delta},
    replaced,
    added,
  };
}

export interface DocumentScan {
  frontMatter: FrontMatter | null;
  candidates: Candidate[];
  callouts: Callout[];
  // Stretches of this state whose scan results, tree or text may differ from the previous
  // state's (all of the document when scanned from scratch).
  changed: Region[];
  skips: TreeSkip[];
  passes: Pass[]; // display math, inline math, inline HTML
  lists: Candidate[][]; // their candidates, then the HTML blocks
  end: number; // where the passes and callouts end (see scannedTo)
}

function scanDocument(state: EditorState): DocumentScan {
  const doc = state.doc;
  const frontMatter = findFrontMatter(doc);
  const skips = treeSkips(state, 0, doc.length);
  const end = scannedTo(state);
  const {passes, lists} = freshPasses(doc, frontMatter, skips, end);
  lists.push(htmlBlocks(doc, skips));
  return {
    frontMatter,
    candidates: allCandidates(lists),
    callouts: findCallouts(doc.sliceString(0, end)),
    changed: [{from: 0, to: doc.length}],
    skips,
    passes,
    lists,
    end,
  };
}

// The callouts again where [dirtyFrom, dirtyTo] (whole lines, new positions) changed: from the
// start of a callout reaching the dirty stretch (or the line just before it), up to a line start
// after it that no callout, old or new, covers.
function recallouts(
  doc: Text,
  old: Callout[],
  delta: number,
  dirtyFrom: number,
  dirtyTo: number,
  end: number,
) {
  const moved = (c: Callout): Callout =>
    delta === 0 ? c : {...c, from: c.from + delta, to: c.to + delta};
  // The old callouts are in old positions; those before `dirtyFrom` are where they were.
  let start = dirtyFrom;
  let i = firstAtLeast(old, (c) => c.to + 1, start);
  if (i < old.length && old[i].from < start) start = old[i].from;
  const kept = old.slice(0, i);
  let stop = dirtyTo + 1;
  let found: Callout[] = [];
  // Beyond the dirty lines only a callout's body is read: a short slice, grown while a callout
  // reaches its end.
  for (let size = 256; ;) {
    const sliceEnd = stop + size >= end ? end : doc.lineAt(stop + size).to;
    found = findCallouts(start < sliceEnd ? doc.sliceString(start, sliceEnd) : '').map((c) => ({
      ...c,
      from: c.from + start,
      to: c.to + start,
    }));
    found = found.filter((c) => c.from < stop);
    const last = found[found.length - 1];
    if (last && last.to >= sliceEnd - 1 && sliceEnd < end) {
      size *= 4;
      continue;
    }
    let next = stop;
    if (last && last.to + 1 > next) next = last.to + 1;
    const j = firstAtLeast(old, (c) => c.to + 1 + delta, next);
    if (j < old.length && old[j].from + delta < next && old[j].to + delta >= next)
      next = old[j].to + delta + 1;
    if (next === stop) break;
    stop = next;
  }
  const rest = old.slice(firstAtLeast(old, (c) => c.from + delta, stop)).map(moved);
  return [...kept, ...found, ...rest];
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

// Everything is found again only where it may differ: the tree walk where the tree changed, the
// front matter when a change reaches the lines it was read from, the pattern passes and callouts
// over the changed lines and as far as their results differ. What they find is compared with the
// old results to tell the decorations where to look.
function rescan(value: DocumentScan, tr: Transaction): DocumentScan {
  const change = treeChange(tr);
  if (!change) return value;
  const state = tr.state;
  const doc = state.doc;
  const move = mover(tr);
  const delta = doc.length - tr.startState.doc.length;
  const old = value.skips;
  const skips = [
    ...old.slice(
      0,
      firstAtLeast(old, (s) => s.to, change.from),
    ),
    ...treeSkips(state, change.from, change.toB),
    ...old.slice(firstAtLeast(old, (s) => s.from, change.toA + 1)).map((s) => ({
      from: s.from + change.toB - change.toA,
      to: s.to + change.toB - change.toA,
      html: s.html,
    })),
  ];
  let textFrom = Infinity;
  let textFromA = Infinity;
  let textTo = -1;
  tr.changes.iterChangedRanges((fA, _tA, fB, tB) => {
    textFromA = Math.min(textFromA, fA);
    textFrom = Math.min(textFrom, fB);
    textTo = Math.max(textTo, tB);
  });
  const frontMatter = tr.docChanged
    ? nextFrontMatter(value.frontMatter, tr, textFromA)
    : value.frontMatter;
  const changed: Region[] = [{from: change.from, to: change.toB}];
  const oldFm = value.frontMatter;
  if (
    oldFm !== frontMatter &&
    (!oldFm ||
      !frontMatter ||
      move(oldFm.to, -1) !== frontMatter.to ||
      oldFm.from !== frontMatter.from ||
      oldFm.closed !== frontMatter.closed ||
      oldFm.yaml !== frontMatter.yaml)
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
    changed.push({from: 0, to});
  }
  // The scans reach further (the parse went on) or less far (an edit cut it short).
  const end = scannedTo(state);
  const oldEnd = move(value.end, 1);
  if (end !== oldEnd) changed.push({from: Math.min(end, oldEnd), to: Math.max(end, oldEnd)});
  // The lines the passes read again: the text and tree changes, the front matter's and the
  // scans' end.
  let dirtyFrom = Math.min(change.from, textFrom);
  let dirtyTo = Math.max(change.toB, textTo);
  for (const r of changed.slice(1)) {
    dirtyFrom = Math.min(dirtyFrom, r.from);
    dirtyTo = Math.max(dirtyTo, r.to);
  }
  const lines = (from: number, to: number) => {
    const f = doc.lineAt(Math.max(0, Math.min(from, doc.length))).from;
    return [f, doc.lineAt(Math.max(f, Math.min(to, doc.length))).to];
  };
  [dirtyFrom, dirtyTo] = lines(dirtyFrom, dirtyTo);
  const passes: Pass[] = [];
  const lists: Candidate[][] = [];
  PASSES.forEach((kind, i) => {
    const {pass, replaced, added} = repass(
      doc,
      kind,
      value.passes[i],
      delta,
      blocker(frontMatter, skips, lists),
      dirtyFrom,
      dirtyTo,
      end,
    );
    const list = candidatesOf(pass.steps);
    // A later pass may not match over what this one found: where it differs, it reads again.
    const olds = candidatesOf(replaced);
    const news = candidatesOf(added);
    for (const r of differences(olds, news, move, sameCandidate)) {
      [dirtyFrom, dirtyTo] = lines(Math.min(dirtyFrom, r.from), Math.max(dirtyTo, r.to));
      changed.push(r);
    }
    passes.push(pass);
    lists.push(list);
  });
  const blocks = htmlBlocks(doc, skips);
  changed.push(...differences(value.lists[3], blocks, move, sameCandidate));
  lists.push(blocks);
  let callouts = value.callouts;
  if (end !== oldEnd) {
    textFrom = Math.min(textFrom, end, oldEnd);
    textTo = Math.max(textTo, end, oldEnd);
  }
  if (textTo >= 0) {
    const [from, to] = lines(textFrom, textTo);
    callouts = recallouts(doc, value.callouts, delta, from, to, end);
    changed.push(...differences(value.callouts, callouts, move, sameCallout));
  }
  return {
    frontMatter,
    candidates: allCandidates(lists),
    callouts,
    changed,
    skips,
    passes,
    lists,
    end,
  };
}

// The scans depend on the text and tree only, so a selection or hover change reuses them.
export const documentScanField = StateField.define<DocumentScan>({
  create: scanDocument,
  update: rescan,
});

export function documentScan(state: EditorState): DocumentScan {
  return state.field(documentScanField, false) ?? scanDocument(state);
}
