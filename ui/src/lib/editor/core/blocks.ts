// Block types at the cursor and the command that applies one. Works on the syntax tree of the
// note's Markdown (fenced code, block quotes, rules, front matter) and on line prefixes.
import {ensureSyntaxTree, syntaxTree} from '@codemirror/language';
import {
  EditorSelection,
  Transaction,
  type ChangeSet,
  type SelectionRange,
  type ChangeSpec,
  type EditorState,
  type StateCommand,
} from '@codemirror/state';
import type {SyntaxNode, Tree} from '@lezer/common';
import {blockEdit, historyBoundary, readingModeActive, USER_EVENTS} from './annotations';

export const CALLOUT_KINDS = ['note', 'info', 'tip', 'warning', 'danger'] as const;
export type CalloutKind = (typeof CALLOUT_KINDS)[number];
export type BlockType =
  | 'paragraph'
  | 'heading1'
  | 'heading2'
  | 'heading3'
  | 'heading4'
  | 'heading5'
  | 'heading6'
  | 'bullet'
  | 'numbered'
  | 'task'
  | 'quote'
  | 'code'
  | 'divider'
  | `callout:${CalloutKind}`;

const CALLOUT_LINE = /^\s*>\s*\[!(note|info|tip|warning|danger)\]/i;
const HEADING = /^\s*(#{1,6})\s/;
const TASK = /^\s*[-+*]\s+\[[ xX]\]/;
const BULLET = /^\s*[-+*]\s/;
const NUMBERED = /^\s*\d+[.)](?:\s|$)/;
const QUOTE = /^\s*>/;
const DIVIDER_LINE = /^\s*---\s*$/;
// The block prefix a line loses before it gets a new one; the indentation before it is kept.
const BLOCK_PREFIX =
  /^(\s*)(?:#{1,6}[ \t]+|[-+*][ \t]+(?:\[[ xX]\][ \t]*)?|\d+[.)][ \t]+|>[ \t]?)?/;

// The parse reaches the cursor before a block command looks at it; the language caches it per
// document version.
function treeUpTo(state: EditorState, pos: number): Tree {
  return ensureSyntaxTree(state, pos, 200) ?? syntaxTree(state);
}

function enclosing(state: EditorState, pos: number, names: string[]): SyntaxNode | null {
  const tree = treeUpTo(state, Math.min(state.doc.length, pos + 1));
  for (const side of [1, -1] as const) {
    for (let n: SyntaxNode | null = tree.resolveInner(pos, side); n; n = n.parent) {
      if (names.includes(n.name) && n.from <= pos && pos <= n.to) return n;
    }
  }
  return null;
}

// The front matter block at the start of the document, closed or not.
export function frontMatterAt(state: EditorState): SyntaxNode | null {
  const tree = treeUpTo(state, Math.min(state.doc.length, 1));
  const first = tree.topNode.firstChild;
  return first && (first.name === 'Frontmatter' || first.name === 'UnclosedFrontmatter')
    ? first
    : null;
}

function calloutAt(state: EditorState, pos: number): {node: SyntaxNode; kind: CalloutKind} | null {
  const quote = enclosing(state, pos, ['Blockquote']);
  if (!quote) return null;
  // The outermost quote decides: a callout is a top-level construct.
  let top = quote;
  for (let p = quote.parent; p; p = p.parent) if (p.name === 'Blockquote') top = p;
  const m = CALLOUT_LINE.exec(state.doc.lineAt(top.from).text);
  return m ? {node: top, kind: m[1].toLowerCase() as CalloutKind} : null;
}

function codeAt(state: EditorState, pos: number): SyntaxNode | null {
  return enclosing(state, pos, ['FencedCode']);
}

export function blockTypeAt(state: EditorState, pos: number): BlockType {
  if (codeAt(state, pos)) return 'code';
  if (enclosing(state, pos, ['HorizontalRule'])) return 'divider';
  const callout = calloutAt(state, pos);
  if (callout) return `callout:${callout.kind}`;
  const text = state.doc.lineAt(pos).text;
  const heading = HEADING.exec(text);
  if (heading) return `heading${heading[1].length}` as BlockType;
  if (TASK.test(text)) return 'task';
  if (BULLET.test(text)) return 'bullet';
  if (NUMBERED.test(text)) return 'numbered';
  if (QUOTE.test(text)) return 'quote';
  if (DIVIDER_LINE.test(text)) return 'divider';
  return 'paragraph';
}

function linesOf(state: EditorState, from: number, to: number): string[] {
  return state.doc.sliceString(from, to).split('\n');
}

// The text inside a callout: its first line without the marker (dropped when nothing is left),
// the other lines without their ">" and one space.
function calloutSource(state: EditorState, node: SyntaxNode): string[] {
  const lines = linesOf(state, state.doc.lineAt(node.from).from, state.doc.lineAt(node.to).to);
  const first = lines[0].replace(CALLOUT_LINE, '').replace(/^[ \t]/, '');
  const rest = lines.slice(1).map((l) => l.replace(/^\s*> ?/, ''));
  return first.trim() === '' ? rest : [first, ...rest];
}

// The lines between the fences; the last line is a closing fence only when it repeats the
// opening character at least as often.
function codeSource(state: EditorState, node: SyntaxNode): string[] {
  const lines = linesOf(state, state.doc.lineAt(node.from).from, state.doc.lineAt(node.to).to);
  const open = /^\s*(`{3,}|~{3,})/.exec(lines[0]);
  const body = lines.slice(1);
  if (open && body.length > 0) {
    const close = /^\s*(`+|~+)\s*$/.exec(body[body.length - 1]);
    if (close && close[1][0] === open[1][0] && close[1].length >= open[1].length) body.pop();
  }
  return body;
}

function prefixFor(type: BlockType, index: number): string {
  if (type.startsWith('heading')) return '#'.repeat(Number(type.slice(7))) + ' ';
  switch (type) {
    case 'bullet':
      return '- ';
    case 'numbered':
      return `${index + 1}. `;
    case 'task':
      return '- [ ] ';
    case 'quote':
      return '> ';
    default:
      return '';
  }
}

function blockTransaction(
  state: EditorState,
  changes: ChangeSpec,
  selection: (mapped: ChangeSet) => EditorSelection | SelectionRange,
) {
  const set = state.changes(changes);
  const chosen = selection(set);
  return state.update({
    changes: set,
    selection: chosen instanceof EditorSelection ? chosen : EditorSelection.create([chosen]),
    scrollIntoView: true,
    annotations: [
      blockEdit.of(true),
      Transaction.userEvent.of(USER_EVENTS.block),
      historyBoundary.of('full'),
    ],
  });
}

// Why a block command does not apply: a repository source (read-only without reading mode), or
// the selection touches the front matter at the start of the document.
function blockCommandRefused(state: EditorState): boolean {
  if (state.readOnly && !state.facet(readingModeActive)) return true;
  const fm = frontMatterAt(state);
  return fm !== null && state.selection.main.from <= fm.to;
}

export function applyBlockType(type: BlockType): StateCommand {
  return ({state, dispatch}) => {
    if (blockCommandRefused(state)) return false;
    const sel = state.selection.main;
    const current = blockTypeAt(state, sel.head);
    if (sel.empty && current === type) return true;

    const callout = calloutAt(state, sel.from);
    const code = callout ? null : codeAt(state, sel.from);
    const block = callout?.node ?? code;
    const blockFrom = block ? state.doc.lineAt(block.from).from : 0;
    const blockTo = block ? state.doc.lineAt(block.to).to : 0;
    const source = callout
      ? calloutSource(state, callout.node)
      : code
        ? codeSource(state, code)
        : null;

    if (type === 'paragraph' && block && source) {
      const text = source.join('\n');
      dispatch(
        blockTransaction(state, {from: blockFrom, to: blockTo, insert: text}, () =>
          EditorSelection.cursor(blockFrom + text.length),
        ),
      );
      return true;
    }

    if (type === 'code') {
      if (code) return true;
      const [from, to, lines] =
        callout && source ? [blockFrom, blockTo, source] : selectedLines(state);
      const text = lines.join('\n');
      const insert = '```\n' + text + '\n```';
      dispatch(
        blockTransaction(state, {from, to, insert}, () =>
          EditorSelection.range(from + 4, from + 4 + text.length),
        ),
      );
      return true;
    }

    if (type.startsWith('callout:')) {
      const kind = type.slice(8);
      if (callout) {
        const line = state.doc.lineAt(callout.node.from);
        const at = line.text.indexOf('[!') + 2;
        const end = line.text.indexOf(']', at);
        const from = line.from + at;
        dispatch(
          blockTransaction(state, {from, to: line.from + end, insert: kind}, (set) =>
            state.selection.map(set),
          ),
        );
        return true;
      }
      const [from, to, lines] =
        code && source ? [blockFrom, blockTo, source] : selectedLines(state);
      const insert = `> [!${kind}]\n` + lines.map((l) => '> ' + l).join('\n');
      dispatch(
        blockTransaction(state, {from, to, insert}, () =>
          EditorSelection.cursor(from + insert.length),
        ),
      );
      return true;
    }

    if (type === 'divider') return insertDivider(state, dispatch, block);

    if (block && source) {
      const insert = source.map((l, i) => prefixFor(type, i) + l).join('\n');
      dispatch(
        blockTransaction(state, {from: blockFrom, to: blockTo, insert}, () =>
          EditorSelection.cursor(blockFrom + insert.length),
        ),
      );
      return true;
    }

    const changes: ChangeSpec[] = [];
    const [first, last] = selectedLineNumbers(state);
    for (let n = first; n <= last; n++) {
      const line = state.doc.line(n);
      if (type === 'task' && TASK.test(line.text)) continue;
      if (type === 'numbered' && NUMBERED.test(line.text)) continue;
      const m = BLOCK_PREFIX.exec(line.text)!;
      changes.push({
        from: line.from + m[1].length,
        to: line.from + m[0].length,
        insert: prefixFor(type, n - first),
      });
    }
    dispatch(blockTransaction(state, changes, (set) => state.selection.map(set, 1)));
    return true;
  };
}

// The lines the selection covers; a selection that ends at the start of a line leaves it out.
function selectedLineNumbers(state: EditorState): [number, number] {
  const sel = state.selection.main;
  const first = state.doc.lineAt(sel.from);
  let last = state.doc.lineAt(sel.to);
  if (!sel.empty && sel.to === last.from && last.number > first.number) {
    last = state.doc.line(last.number - 1);
  }
  return [first.number, last.number];
}

function selectedLines(state: EditorState): [number, number, string[]] {
  const [a, b] = selectedLineNumbers(state);
  const from = state.doc.line(a).from;
  const to = state.doc.line(b).to;
  return [from, to, linesOf(state, from, to)];
}

function insertDivider(
  state: EditorState,
  dispatch: (tr: Transaction) => void,
  block: SyntaxNode | null,
): boolean {
  const head = state.selection.main.head;
  const line = state.doc.lineAt(head);
  if (!block && line.text.trim() === '') {
    const insert = line.from === 0 ? '\n---\n' : '---\n';
    dispatch(
      blockTransaction(state, {from: line.from, to: line.to, insert}, () =>
        EditorSelection.cursor(line.from + insert.length),
      ),
    );
    return true;
  }
  // After the top-level block that holds the cursor.
  let end = line.to;
  const tree = treeUpTo(state, line.to);
  for (let n: SyntaxNode | null = block ?? tree.resolveInner(head, -1); n; n = n.parent) {
    if (n.parent && n.parent.name === 'Document') {
      end = state.doc.lineAt(n.to).to;
      break;
    }
  }
  const insert = '\n\n---\n';
  dispatch(
    blockTransaction(state, {from: end, insert}, () => EditorSelection.cursor(end + insert.length)),
  );
  return true;
}

// Sets heading level 1 to 6.
export const setHeadingLevel = (level: 1 | 2 | 3 | 4 | 5 | 6): StateCommand =>
  applyBlockType(`heading${level}` as BlockType);
