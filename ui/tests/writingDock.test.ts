// @vitest-environment jsdom
import {ensureSyntaxTree} from '@codemirror/language';
import {afterEach, describe, expect, it} from 'vitest';
import {DEFAULT_EDITOR_OPTIONS} from '../src/lib/editor';
import {createNoteEditorNow} from '../src/lib/editor/core/surface';
import type {NoteEditorHandle} from '../src/lib/editor/types';
import {WritingDock} from '../src/lib/mobile/dock/dock.svelte';
import {attachWordTap, TAP_MAX_MS} from '../src/lib/mobile/dock/wordTap';
import {stubLayout} from './editorDom';

stubLayout();

let editors: NoteEditorHandle[] = [];
afterEach(() => {
  for (const e of editors) e.destroy();
  editors = [];
  document.body.innerHTML = '';
});

function setup(text: string, cursor = text.length, {editable = true} = {}) {
  const parent = document.createElement('div');
  document.body.append(parent);
  const editor = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
  editors.push(editor);
  editor.setDocument('n1', text, cursor);
  ensureSyntaxTree(editor.view.state, text.length, 5000);
  const mode = {reading: false};
  const dock = new WritingDock({
    view: () => editor.view,
    editable: () => editable,
    reading: () => mode.reading,
    setReading: (on) => {
      mode.reading = on;
      editor.setReadingMode(on);
    },
  });
  const doc = () => editor.view.state.doc.toString();
  const select = (from: number, to: number) =>
    editor.view.dispatch({selection: {anchor: from, head: to}});
  return {editor, dock, mode, doc, select, view: editor.view};
}

describe('text editing', () => {
  it.each([
    ['word', 'one two three', 'one two '],
    ['character', 'one two three', 'one two thre'],
    ['character', 'smile 😀', 'smile '],
    ['word', 'smile 😀', 'smile '],
  ] as const)('delete by %s from %j', (unit, text, expected) => {
    const t = setup(text);
    t.dock.openTextEditing();
    if (unit === 'character') t.dock.toggleUnit();
    expect(t.dock.textEditingUnit).toBe(unit);
    expect(t.dock.editText('delete')).toBe(true);
    expect(t.doc()).toBe(expected);
  });

  it('moves, selects and deletes the line', () => {
    const t = setup('alpha beta\ngamma', 10);
    t.dock.editText('previous');
    expect(t.view.state.selection.main.head).toBe(6);
    t.dock.editText('next');
    expect(t.view.state.selection.main.head).toBe(10);
    t.dock.editText('select');
    const sel = t.view.state.selection.main;
    expect([sel.from, sel.to]).toEqual([6, 10]);
    t.dock.toggleUnit();
    t.dock.editText('previous');
    t.dock.editText('delete-line');
    expect(t.doc()).toBe('gamma');
  });

  it('edits nothing in reading mode or on a source', () => {
    const t = setup('one two');
    t.dock.toggleReading();
    expect(t.mode.reading).toBe(true);
    expect(t.dock.editText('delete')).toBe(false);
    expect(t.dock.undo()).toBe(false);
    expect(t.dock.indent()).toBe(false);
    expect(t.doc()).toBe('one two');
    const s = setup('one two', 7, {editable: false});
    expect(s.dock.editText('delete')).toBe(false);
    s.dock.toggleReading();
    expect(s.mode.reading).toBe(false);
  });

  it('undoes and redoes through the plain history; arranges lines', () => {
    const t = setup('a\nb', 3);
    t.dock.moveLineUp();
    expect(t.doc()).toBe('b\na');
    t.dock.undo();
    expect(t.doc()).toBe('a\nb');
    t.dock.redo();
    expect(t.doc()).toBe('b\na');
    t.dock.indent();
    expect(t.doc()).toMatch(/^b\n\s+a$/);
    t.dock.deindent();
    expect(t.doc()).toBe('b\na');
    t.select(0, 0);
    t.dock.moveLineDown();
    expect(t.doc()).toBe('a\nb');
  });
});

describe('pickers', () => {
  it('open one at a time; Back closes the open one', () => {
    const t = setup('x');
    t.dock.openBlocks();
    t.dock.openFormatting();
    expect([t.dock.blockPickerOpen, t.dock.formatPickerOpen]).toEqual([false, true]);
    t.dock.openArrange();
    t.dock.openTextEditing();
    expect(t.dock.arrangePickerOpen).toBe(false);
    expect(t.dock.textEditingOpen).toBe(true);
    expect(t.dock.popupOpen).toBe(true);
    expect(t.dock.back()).toBe(true);
    expect(t.dock.popupOpen).toBe(false);
    expect(t.dock.back()).toBe(false);
  });

  it('offers selection actions only in reading mode with a selection', () => {
    const t = setup('word here');
    t.dock.openSelection();
    expect(t.dock.selectionPickerOpen).toBe(false);
    t.dock.toggleReading();
    t.dock.openSelection();
    expect(t.dock.selectionPickerOpen).toBe(false);
    t.select(0, 4);
    t.dock.openSelection();
    expect(t.dock.selectionPickerOpen).toBe(true);
  });
});

describe('formats and blocks', () => {
  it('formats a selection and closes the picker', () => {
    const t = setup('word here');
    t.select(0, 4);
    t.dock.openFormatting();
    expect(t.dock.applyFormat('**')).toBe(true);
    expect(t.doc()).toBe('**word** here');
    expect(t.dock.formatPickerOpen).toBe(false);
  });

  it('in reading mode formats need a selection and blocks still apply', () => {
    const t = setup('word here', 0);
    t.dock.toggleReading();
    expect(t.dock.canFormat).toBe(false);
    expect(t.dock.applyFormat('*')).toBe(false);
    t.select(0, 4);
    expect(t.dock.canFormat).toBe(true);
    expect(t.dock.applyFormat('~~')).toBe(true);
    expect(t.doc()).toBe('~~word~~ here');
    expect(t.dock.applyBlock('heading2')).toBe(true);
    expect(t.doc()).toBe('## ~~word~~ here');
    expect(t.dock.currentBlockType()).toBe('heading2');
    // Typing is still refused in reading mode.
    expect(t.dock.editText('delete')).toBe(false);
  });

  it('switching back to writing refocuses nothing unless editable', () => {
    const t = setup('x');
    t.dock.toggleReading();
    t.dock.toggleReading();
    expect(t.mode.reading).toBe(false);
  });
});

describe('word tap', () => {
  function tap(
    t: ReturnType<typeof setup>,
    {
      slide = 0,
      ms = 100,
      detail = 1,
      target,
    }: {slide?: number; ms?: number; detail?: number; target?: Element} = {},
  ) {
    let clock = 0;
    const active = {on: true};
    const detach = attachWordTap(t.view, {
      active: () => active.on,
      now: () => clock,
      locate: () => 6, // inside "beta"
    });
    const at = target ?? t.view.contentDOM.querySelector('.cm-line') ?? t.view.contentDOM;
    const fire = (type: string, x: number, d = 0) =>
      at.dispatchEvent(
        new PointerEvent(type, {
          bubbles: true,
          isPrimary: true,
          button: 0,
          pointerId: 1,
          clientX: x,
          clientY: 0,
          detail: d,
        }),
      );
    fire('pointerdown', 0);
    if (slide) fire('pointermove', slide);
    clock += ms;
    fire('pointerup', slide, detail);
    detach();
    const {from, to} = t.view.state.selection.main;
    return [from, to];
  }

  it('selects the word under a short still tap', () => {
    expect(tap(setup('alpha beta', 0))).toEqual([6, 10]);
    expect(tap(setup('alpha beta', 0), {slide: 8, ms: TAP_MAX_MS})).toEqual([6, 10]);
  });

  it.each([
    ['slides 9 px', {slide: 9}],
    ['lasts 501 ms', {ms: 501}],
    ['is a double click', {detail: 2}],
  ])('selects nothing when the tap %s', (_, how) => {
    expect(tap(setup('alpha beta', 0), how)).toEqual([0, 0]);
  });

  it('ignores presses on links and buttons', () => {
    const t = setup('alpha beta', 0);
    const button = document.createElement('span');
    button.setAttribute('role', 'button');
    t.view.contentDOM.querySelector('.cm-line')?.append(button);
    expect(tap(t, {target: button})).toEqual([0, 0]);
  });
});
