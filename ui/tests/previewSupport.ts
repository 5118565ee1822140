// Editors mounted in the test document with their syntax tree complete, as the editor's parse
// worker leaves it once idle; `unmountAll` removes them after each test.
import {EditorState, type Text, type TransactionSpec} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {forceParsing} from '@codemirror/language';

const views: EditorView[] = [];

export function mountEditor(state: EditorState): EditorView {
  const parent = document.createElement('div');
  document.body.append(parent);
  const view = new EditorView({parent, state});
  forceParsing(view, state.doc.length, 10_000);
  views.push(view);
  return view;
}

export function unmountAll() {
  views.splice(0).forEach((v) => v.destroy());
  document.body.innerHTML = '';
}

// Random numbers from a seed, so a failing random-edit run replays.
export function seededRandom(seed: number): () => number {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// One random edit of `doc` for the tests that hold an incremental result against one from
// scratch: a piece typed anywhere, a block piece at a line start (or the document start), a line
// or a stretch deleted; or, one time in five, no change (`change` null) for the caller's own
// step at `at` (a selection, say).
export function randomEdit(
  rand: () => number,
  doc: Text,
  pieces: string[],
  blockPieces: string[],
): {at: number; change: TransactionSpec | null} {
  const len = doc.length;
  const at = Math.floor(rand() * (len + 1));
  const roll = rand();
  const pick = (list: string[]) => list[Math.floor(rand() * list.length)];
  if (roll < 0.4) return {at, change: {changes: {from: at, insert: pick(pieces)}}};
  if (roll < 0.55) {
    const from = rand() < 0.15 ? 0 : doc.lineAt(at).from;
    return {at, change: {changes: {from, insert: pick(blockPieces)}}};
  }
  if (roll < 0.62) {
    const line = doc.lineAt(at);
    return {at, change: {changes: {from: line.from, to: Math.min(len, line.to + 1)}}};
  }
  if (roll < 0.8) {
    const to = Math.min(len, at + 1 + Math.floor(rand() * 12));
    return {at, change: {changes: {from: at, to}}};
  }
  return {at, change: null};
}
