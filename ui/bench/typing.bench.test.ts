// @vitest-environment jsdom
// Key-to-update of the note editor: one typed character dispatched into a mounted editor over a
// dense generated note, until the view has updated, median of 30 keys (after 3 to warm up). The
// editor is timed as the note page builds it and without some of its parts, to tell what each
// costs. Prints its figures; fails only when the editor stops working.
//
//   npx vitest run -c bench/vitest.config.ts
import {describe, expect, it} from 'vitest';
import {forceParsing} from '@codemirror/language';
import {DEFAULT_EDITOR_OPTIONS, type EditorParts} from '../src/lib/editor';
import {createNoteEditorNow} from '../src/lib/editor/core/surface';
import {codeLanguageFor} from '../src/lib/editor/core/dialect';
import {notePartsBuilder} from '../src/lib/editor/noteParts';
import {note} from './notes';

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const pageParts = notePartsBuilder(
  {resolveNote: () => null, openNote: () => {}, openExternal: () => {}, knownTags: () => []},
  {onFrontmatterToggle: () => {}},
)('automatic', 'light');

const configurations: [string, EditorParts][] = [
  ['code theme only', {codeTheme: pageParts.codeTheme}],
  ['code theme + preview', {codeTheme: pageParts.codeTheme, livePreview: pageParts.livePreview}],
  ['page parts without preview', {...pageParts, livePreview: undefined}],
  ['page parts (links, preview, code theme)', pageParts],
];

function keyToUpdate(text: string, parts: EditorParts): number {
  const parent = document.createElement('div');
  document.body.append(parent);
  const editor = createNoteEditorNow(parent, {...DEFAULT_EDITOR_OPTIONS, parts});
  editor.setDocument('n', text, 0);
  const view = editor.view;
  forceParsing(view, text.length, 60_000);
  // Type into a paragraph in the middle of the note.
  let line = view.state.doc.lineAt(Math.floor(text.length / 2));
  while (!line.text.startsWith('A paragraph')) line = view.state.doc.line(line.number + 1);
  let at = line.from + 12;
  view.dispatch({selection: {anchor: at}, scrollIntoView: true});
  const times: number[] = [];
  for (let i = 0; i < 33; i++) {
    const start = performance.now();
    view.dispatch({
      changes: {from: at, insert: 'x'},
      selection: {anchor: at + 1},
      userEvent: 'input.type',
      scrollIntoView: true,
    });
    const took = performance.now() - start;
    at++;
    // The editor finishes an interrupted parse when idle, between keys.
    forceParsing(view, view.state.doc.length, 60_000);
    if (i >= 3) times.push(took);
  }
  expect(view.state.doc.length).toBe(text.length + 33);
  editor.destroy();
  parent.remove();
  return median(times);
}

describe('key-to-update', () => {
  for (const size of [100_000, 1_000_000])
    it(`${size / 1000} KB note`, async () => {
      // Loaded as the editor loads it once a note shows such a block; until then the parse
      // skips those blocks and cannot reuse the old tree around them.
      await codeLanguageFor('js')!.load();
      const text = note(size);
      for (const [name, parts] of configurations)
        console.log(`${size / 1000} KB, ${name}: ${keyToUpdate(text, parts).toFixed(1)} ms`);
    });
});
