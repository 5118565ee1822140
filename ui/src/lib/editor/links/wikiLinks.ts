// Wiki links ("[[id]]" or "[[id|alias]]") and hashtags, found exactly as the native side finds
// them for the note list: the editor's marks and the list items derived after a save must agree,
// so these scanners follow the domain rules line by line rather than the Markdown parser.

export interface WikiLink {
  from: number;
  to: number;
  targetId: string;
  alias?: string;
}

export const WIKILINK_ERROR =
  'Wikilink IDs must be non-empty; IDs and aliases cannot contain brackets, pipes, or newlines';

const FORBIDDEN = /[[\]|\r\n]/;

// Every wiki link of a text, left to right. The text is cut at each "[[" (without overlap); a
// piece holds a link when the text before its first "]]" is "id" or "id|alias" with no
// bracket, line break or second pipe.
export function parseWikiLinks(text: string): WikiLink[] {
  const links: WikiLink[] = [];
  const starts: number[] = [];
  for (let at = text.indexOf('[['); at >= 0; at = text.indexOf('[[', at + 2)) starts.push(at);
  starts.forEach((start, i) => {
    const bodyFrom = start + 2;
    const pieceEnd = i + 1 < starts.length ? starts[i + 1] : text.length;
    const close = text.indexOf(']]', bodyFrom);
    if (close < 0 || close + 2 > pieceEnd) return;
    const candidate = text.slice(bodyFrom, close);
    if (/[\r\n[\]]/.test(candidate)) return;
    const parts = candidate.split('|');
    if (parts.length > 2 || parts.some((p) => p === '')) return;
    const link: WikiLink = {from: start, to: close + 2, targetId: parts[0]};
    if (parts.length === 2) link.alias = parts[1];
    links.push(link);
  });
  return links;
}

// The distinct link targets in order of first appearance.
export function wikiLinkTargets(text: string): string[] {
  return [...new Set(parseWikiLinks(text).map((l) => l.targetId))];
}

// "[[id]]" or "[[id|alias]]" from trimmed parts; throws WIKILINK_ERROR on a bad part.
export function buildWikiLink(id: string, alias?: string): string {
  const target = id.trim();
  const label = alias?.trim();
  if (!target || FORBIDDEN.test(target) || label === '' || (label && FORBIDDEN.test(label)))
    throw new Error(WIKILINK_ERROR);
  return label ? `[[${target}|${label}]]` : `[[${target}]]`;
}

// What "Remove link" leaves of a label: Markdown-active characters escaped.
export function escapeLabel(label: string): string {
  return label.replace(/[\\`*_[\]<>]/g, (c) => `\\${c}`);
}

export interface Hashtag {
  from: number; // the "#"
  to: number;
  tag: string; // lower-cased, without "#"
}

const WHITE_SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/;
const TAG_BODY = /[A-Za-z0-9_/-]/;
const LETTER = /[A-Za-z]/;

// A fence line's mark: its first non-blank characters, three or more backticks or tildes.
export interface FenceMark {
  char: string;
  run: number;
}

export function fenceMark(line: string): FenceMark | null {
  let first = 0;
  while (first < line.length && WHITE_SPACE.test(line[first])) first++;
  const c = line[first];
  let run = 0;
  if (c === '`' || c === '~') while (line[first + run] === c) run++;
  return run >= 3 ? {char: c, run} : null;
}

// The fence open after a fence line, given the one open before it: a line opens a fence, or
// closes the open one with the same character in a run at least as long.
export function afterFenceLine(open: FenceMark | null, mark: FenceMark): FenceMark | null {
  if (!open) return mark;
  return open.char === mark.char && mark.run >= open.run ? null : open;
}

// Every hashtag with its position. Fenced blocks (any indentation, closed by the same character
// in a run at least as long), indented code lines and code spans (ending with their line) hide
// tags.
export function findHashtags(text: string): Hashtag[] {
  return hashtagsIn(text, 0, null);
}

// The hashtags of whole lines `text` starting at `offset`, with `open` the fence open before
// them (the editor rescans only the lines an edit touched).
export function hashtagsIn(text: string, offset: number, open: FenceMark | null): Hashtag[] {
  const found: Hashtag[] = [];
  let fence = open;
  let lineStart = 0;
  while (lineStart <= text.length) {
    let lineEnd = text.indexOf('\n', lineStart);
    const hasBreak = lineEnd >= 0;
    if (!hasBreak) lineEnd = text.length;
    let contentEnd = lineEnd;
    if (hasBreak && contentEnd > lineStart && text[contentEnd - 1] === '\r') contentEnd--;
    const line = text.slice(lineStart, contentEnd);
    if (line !== '') {
      const mark = fenceMark(line);
      if (mark) fence = afterFenceLine(fence, mark);
      else if (!fence && !line.startsWith('    ') && line[0] !== '\t') {
        scanLine(line, offset + lineStart, found);
      }
    }
    if (!hasBreak) break;
    lineStart = lineEnd + 1;
  }
  return found;
}

// Only "#", "`" and brackets matter to a line's tags; the scan jumps from one to the next.
const SCANNED = /[#`[\]]/g;

// Just past the ")" that closes the inline link destination whose "(" is at `open` (nested
// parentheses balanced, a backslash escaping the next character); -1 when the line does not
// close it, which makes it no link.
function linkDestinationEnd(line: string, open: number): number {
  let depth = 0;
  for (let i = open; i < line.length; i++) {
    const c = line[i];
    if (c === '\\') i++;
    else if (c === '(') depth++;
    else if (c === ')' && --depth === 0) return i + 1;
  }
  return -1;
}

// Where prose starts on a link reference definition line ("[label]: destination"): just past
// its destination, whose "#" is a fragment; 0 on any other line.
function afterReferenceDefinition(line: string): number {
  let i = 0;
  while (i < 3 && line[i] === ' ') i++;
  if (line[i] !== '[') return 0;
  let blank = true;
  for (i++; i < line.length && line[i] !== ']'; i++) {
    if (line[i] === '[') return 0;
    if (line[i] === '\\' && i + 1 < line.length) i++;
    if (line[i] !== ' ' && line[i] !== '\t') blank = false;
  }
  if (blank || line[i + 1] !== ':') return 0;
  i += 2;
  while (line[i] === ' ' || line[i] === '\t') i++;
  if (line[i] === '<') {
    const close = line.indexOf('>', i);
    return close < 0 ? 0 : close + 1;
  }
  while (i < line.length && line[i] !== ' ' && line[i] !== '\t') i++;
  return i;
}

// A "#" may start a tag at the line's start, after white space or an opening bracket, but not
// right after "[[": "[[#heading]]" points at a heading.
function mayPrecedeTag(line: string, i: number): boolean {
  if (i === 0) return true;
  const before = line[i - 1];
  if (before === '[') return i < 2 || line[i - 2] !== '[';
  return WHITE_SPACE.test(before) || before === '(' || before === '{';
}

function scanLine(line: string, offset: number, found: Hashtag[]) {
  let span = 0;
  let brackets = 0;
  let i = afterReferenceDefinition(line);
  while (i < line.length) {
    SCANNED.lastIndex = i;
    const next = SCANNED.exec(line);
    if (!next) break;
    i = next.index;
    const c = line[i];
    if (c === '`') {
      let r = 0;
      while (line[i + r] === '`') r++;
      if (span === 0) span = r;
      else if (span === r) span = 0;
      i += r;
      continue;
    }
    const escaped = i > 0 && line[i - 1] === '\\';
    if (c === '[') {
      if (span === 0 && !escaped) brackets++;
      i++;
      continue;
    }
    if (c === ']') {
      i++;
      if (span !== 0 || escaped || brackets === 0) continue;
      brackets--;
      // "[text](destination)": a "#" in the destination is a fragment, not a tag.
      if (line[i] === '(') {
        const end = linkDestinationEnd(line, i);
        if (end >= 0) i = end;
      }
      continue;
    }
    if (span === 0 && LETTER.test(line[i + 1] ?? '') && mayPrecedeTag(line, i)) {
      let end = i + 1;
      while (end < line.length && TAG_BODY.test(line[end])) end++;
      found.push({from: offset + i, to: offset + end, tag: line.slice(i + 1, end).toLowerCase()});
    }
    i++;
  }
}

// The sorted distinct tags of a text (byte order; tags are ASCII).
export function extractHashtags(text: string): string[] {
  return [...new Set(findHashtags(text).map((h) => h.tag))].sort((a, b) =>
    a < b ? -1 : a > b ? 1 : 0,
  );
}

export type LinkContext =
  {kind: 'link'; link: WikiLink} | {kind: 'trigger'; from: number; to: number; query: string};

// The wiki link or composition trigger at a selection: a completed link holds an empty cursor
// between its outer brackets (inclusive) or a selection within its inner text; a trigger is the
// last "[[" on the cursor's line before it, followed only by allowed characters.
export function linkContextAt(
  text: string,
  from: number,
  to: number,
  lineStart: number,
): LinkContext | null {
  for (const link of parseWikiLinks(text)) {
    if (
      from === to
        ? from >= link.from && from <= link.to
        : from >= link.from + 2 && to <= link.to - 2
    )
      return {kind: 'link', link};
  }
  if (from !== to) return null;
  const open = text.lastIndexOf('[[', from - 2);
  if (open < lineStart || open < 0) return null;
  const query = text.slice(open + 2, from);
  if (FORBIDDEN.test(query)) return null;
  return {kind: 'trigger', from: open, to: from, query};
}
