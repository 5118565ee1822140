// @vitest-environment jsdom
// Keystroke-to-rows of the palette: the query typed one character at a time, each key timed from
// the query's change until the result rows are computed, for the palette with the operations
// list of an open note (a mounted editor over a generated note, cursor in a section) and for the
// same palette with an empty list (the floor: the search preview and the note rows alone). Median
// of 9 rounds of 400 typings of each query. Prints the figures and the ratio against the 1.2x
// target as met or MISSED; fails only when the palette stops finding.
//
//   npx vitest run -c bench/vitest.config.ts
import {ensureSyntaxTree} from '@codemirror/language';
import {redo, undo} from '@codemirror/commands';
import {describe, expect, it} from 'vitest';
import {DEFAULT_EDITOR_OPTIONS} from '../src/lib/editor';
import {createNoteEditorNow} from '../src/lib/editor/core/surface';
import type {NoteSummary} from '../src/lib/ipc/types';
import * as kit from '../src/lib/palette/editorKit';
import {
  buildOperations,
  noteIdentity,
  type OperationsHost,
  type PaletteEditor,
} from '../src/lib/palette/operations';
import {Palette, type PaletteHost} from '../src/lib/palette/palette.svelte';
import {note} from './notes';

const TARGET = 1.2;
const QUERIES = ['turn heading', 'bold', 'move section up', 'notes plan', 'xyz'];
const ROUNDS = 9;
const TYPINGS = 400;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const notes: NoteSummary[] = Array.from({length: 2000}, (_, i) => ({
  id: `n${i}`,
  kind: 'note',
  title: `Note ${i}`,
  preview: `preview ${i}`,
  date: null,
  updatedAt: '',
}));

const nothing = () => {};
// The workspace's side of the operations: a note open, nothing running.
const host: OperationsHost = {
  note: () => ({id: 'plan', kind: 'note'}),
  source: () => null,
  busy: () => false,
  quickReturn: () => false,
  dailyOpen: () => false,
  recentVisits: () => 3,
  pinnedNotes: () => 1,
  quoteBusy: () => false,
  saveExhausted: () => false,
  toggleCurrentWork: nothing,
  openToday: nothing,
  newNote: nothing,
  quickNote: nothing,
  returnFromQuickNote: nothing,
  stepDay: nothing,
  back: nothing,
  revealBackTrail: nothing,
  revealPinnedNotes: () => false,
  openPath: nothing,
  toggleSidebars: nothing,
  toggleContext: nothing,
  setPinned: nothing,
  setProject: nothing,
  showProjectContents: nothing,
  saveQuote: nothing,
  retrySave: nothing,
  trashNote: nothing,
};

function palette(editor: PaletteEditor | null): Palette {
  const paletteHost: PaletteHost = {
    search: () => new Promise(() => {}),
    notes: () => notes,
    openNote: nothing,
    openHit: nothing,
    openAddress: nothing,
    searchWeb: nothing,
    rendered: async () => {},
    operations: editor ? (link) => buildOperations(host, link) : undefined,
  };
  const p = new Palette(paletteHost);
  if (editor) p.attachEditor(editor);
  p.show();
  return p;
}

// One round: every query typed TYPINGS times, a key at a time; the time until the rows are
// there, summed over the keys.
function round(p: Palette): number {
  let took = 0;
  let rows = 0;
  for (let t = 0; t < TYPINGS; t++)
    for (const query of QUERIES)
      for (let i = 1; i <= query.length; i++) {
        const start = performance.now();
        p.setQuery(query.slice(0, i));
        rows += p.rows.length;
        took += performance.now() - start;
      }
  expect(rows).toBeGreaterThan(0);
  return took;
}

describe('palette keystroke-to-rows', () => {
  it('with the operations list against an empty list', () => {
    const parent = document.createElement('div');
    document.body.append(parent);
    const editor = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
    const text = note(100_000);
    editor.setDocument('plan', text, Math.floor(text.length / 2));
    ensureSyntaxTree(editor.view.state, text.length, 60_000);
    const lent: PaletteEditor = {
      view: editor.view,
      kit,
      identity: () => noteIdentity('plan'),
      reading: () => false,
      setReading: nothing,
      undo,
      redo,
      copyHeadingLink: async () => {},
      extract: () => false,
    };
    const withList = palette(lent);
    const floor = palette(null);
    expect(withList.commands.length).toBeGreaterThan(50);
    withList.setQuery('turn heading');
    withList.setTab('operations');
    expect(withList.rows.length).toBe(6);
    withList.setTab('all');
    const keys = TYPINGS * QUERIES.reduce((n, q) => n + q.length, 0);
    const ours: number[] = [];
    const floors: number[] = [];
    // Warm-up, then the two alternate so that both see the same machine.
    round(withList);
    round(floor);
    for (let r = 0; r < ROUNDS; r++) {
      globalThis.gc?.();
      ours.push(round(withList));
      globalThis.gc?.();
      floors.push(round(floor));
    }
    const perKey = (ms: number) => ((ms / keys) * 1000).toFixed(2);
    const a = median(ours);
    const b = median(floors);
    const ratio = a / b;
    console.log(
      `palette keystroke-to-rows: with ${withList.commands.length} operations ${perKey(a)} µs/key, ` +
        `empty list (floor) ${perKey(b)} µs/key; ratio ${ratio.toFixed(2)}x ` +
        `(target ≤ ${TARGET}x): ${ratio <= TARGET ? 'met' : 'MISSED'}`,
    );
    withList.dispose();
    floor.dispose();
    editor.destroy();
  });
});
