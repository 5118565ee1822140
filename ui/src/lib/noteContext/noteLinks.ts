// The links of the open note (outgoing and incoming) and the contents tree of a project note,
// from the note list and the open note's current text. Plain data: no editor code.
import {displayTitle} from '../editor/links/noteChoices';

// A note as the note list gives it, with the wiki-link targets of its saved text.
export interface LinkedNote {
  id: string;
  kind: string;
  title: string;
  date: string | null;
  linkTargets?: string[];
}

export interface LinkEntry {
  id: string;
  title: string;
  resolved: boolean;
}

export interface ContentsNode {
  id: string;
  title: string;
  resolved: boolean;
  cycle: boolean;
  children: ContentsNode[];
}

export const CONTENTS_NODE_LIMIT = 200;
const DEFAULT_TOC_DEPTH = 3;

const WIKI_LINK = /\[\[([^[\]\n|]*)(?:\|([^[\]\n]*))?\]\]/g;

type WikiLink = {target: string; alias: string | null};

// The text last read and its links: the open note's text is read again on every save and list
// change, mostly unchanged (and then often the very same string).
let lastRead: {text: string; links: readonly WikiLink[]} | null = null;

// The wiki links of a text in order: target and alias (null without one).
export function wikiLinks(text: string): readonly WikiLink[] {
  if (lastRead?.text === text) return lastRead.links;
  const links: WikiLink[] = [];
  for (const m of text.matchAll(WIKI_LINK))
    links.push({target: m[1].trim(), alias: m[2]?.trim() || null});
  lastRead = {text, links};
  return links;
}

// A link's note: the target whole when it is a known note id, else up to its first "#".
export function resolveTarget(target: string, known: ReadonlyMap<string, LinkedNote>): string {
  if (known.has(target)) return target;
  const hash = target.indexOf('#');
  return hash < 0 ? target : target.slice(0, hash);
}

const byId = (notes: readonly LinkedNote[]) => new Map(notes.map((n) => [n.id, n]));

// Every note the open note links to (not itself), each once, first link first.
export function outgoingLinks(
  noteId: string,
  content: string,
  notes: readonly LinkedNote[],
): LinkEntry[] {
  const known = byId(notes);
  const seen = new Set<string>();
  const entries: LinkEntry[] = [];
  for (const link of wikiLinks(content)) {
    const id = resolveTarget(link.target, known);
    if (!id || id === noteId || seen.has(id)) continue;
    seen.add(id);
    const note = known.get(id);
    const title = (note && displayTitle(note)) || link.alias || link.target;
    entries.push({id, title, resolved: !!note});
  }
  return entries;
}

// Every other note with a link to the open note.
export function incomingLinks(noteId: string, notes: readonly LinkedNote[]): LinkEntry[] {
  const known = byId(notes);
  return notes
    .filter(
      (n) =>
        n.id !== noteId && (n.linkTargets ?? []).some((t) => resolveTarget(t, known) === noteId),
    )
    .map((n) => ({id: n.id, title: displayTitle(n) || n.id, resolved: true}));
}

// The depth of a project's contents: its `tocDepth` (3 when absent) as an integer in 1 to 6.
export function contentsDepth(tocDepth: unknown): number {
  const n = Math.trunc(Number(tocDepth ?? DEFAULT_TOC_DEPTH));
  if (!Number.isFinite(n)) return DEFAULT_TOC_DEPTH;
  return Math.min(6, Math.max(1, n));
}

// The contents tree of a project note: its link targets, theirs below them down to `depth`
// levels. A target already on the path from the root is a cycle and stops there. At most 200
// nodes; `truncated` says the tree was cut.
export function projectContents(
  root: {id: string; content: string},
  notes: readonly LinkedNote[],
  depth: number,
): {nodes: ContentsNode[]; truncated: boolean} {
  const known = byId(notes);
  let count = 0;
  let truncated = false;
  const targetsOf = (id: string, content?: string) =>
    content !== undefined
      ? wikiLinks(content).map((l) => l.target)
      : (known.get(id)?.linkTargets ?? []);
  const level = (targets: string[], path: Set<string>, at: number): ContentsNode[] => {
    const nodes: ContentsNode[] = [];
    const seen = new Set<string>();
    for (const target of targets) {
      const id = resolveTarget(target, known);
      if (!id || seen.has(id)) continue;
      seen.add(id);
      if (count >= CONTENTS_NODE_LIMIT) {
        truncated = true;
        break;
      }
      count++;
      const note = known.get(id);
      const node: ContentsNode = {
        id,
        title: (note && displayTitle(note)) || id,
        resolved: !!note,
        cycle: path.has(id),
        children: [],
      };
      nodes.push(node);
      if (node.resolved && !node.cycle && at < depth)
        node.children = level(targetsOf(id), new Set([...path, id]), at + 1);
    }
    return nodes;
  };
  const nodes = level(targetsOf(root.id, root.content), new Set([root.id]), 1);
  return {nodes, truncated};
}
