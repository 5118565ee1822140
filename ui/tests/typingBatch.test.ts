// @vitest-environment jsdom
import {closeBrackets} from '@codemirror/autocomplete';
import {history, undo} from '@codemirror/commands';
import {EditorSelection, EditorState, type Transaction} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {afterEach, describe, expect, it, vi} from 'vitest';
import {DEFAULT_EDITOR_OPTIONS} from '../src/lib/editor';
import {createNoteEditorNow} from '../src/lib/editor/core/surface';
import {
  batchedCharacter,
  flushTyping,
  typingBatch,
  typingBatchPlugin,
} from '../src/lib/editor/core/typingBatch';

const key = (k: string, mods: Partial<KeyboardEvent> = {}) => ({
  key: k,
  ctrlKey: false,
  altKey: false,
  metaKey: false,
  isComposing: false,
  keyCode: 0,
  ...mods,
});

describe('which keys join a run', () => {
  it.each([
    ['a', {}, 'a'],
    ['Z', {}, 'Z'],
    ['7', {}, '7'],
    [' ', {}, ' '],
    ['é', {}, 'é'],
    ['ж', {}, 'ж'],
    // Brackets, quotes and Markdown marks may be completed or handled by the editor's own input
    // handlers and bindings; named keys are bindings.
    ['(', {}, null],
    ['[', {}, null],
    ['"', {}, null],
    ['*', {}, null],
    ['#', {}, null],
    ['-', {}, null],
    ['Enter', {}, null],
    ['Backspace', {}, null],
    ['Dead', {}, null],
    ['a', {ctrlKey: true}, null],
    ['a', {altKey: true}, null],
    ['a', {metaKey: true}, null],
    ['a', {isComposing: true}, null],
    ['a', {keyCode: 229}, null],
  ] as const)('%j with %j', (k, mods, joins) => {
    expect(batchedCharacter(key(k, mods))).toBe(joins);
  });
});

describe('a run of typed keys', () => {
  const views: EditorView[] = [];
  afterEach(() => {
    vi.useRealTimers();
    for (const v of views.splice(0)) v.destroy();
  });

  function editor(doc: string, anchor: number, head = anchor) {
    const seen: Transaction[] = [];
    const view = new EditorView({
      parent: document.body,
      state: EditorState.create({
        doc,
        selection: EditorSelection.single(anchor, head),
        extensions: [history(), closeBrackets(), typingBatch],
      }),
      dispatchTransactions: (trs, v) => {
        seen.push(...trs);
        v.update(trs);
      },
    });
    views.push(view);
    const batch = view.plugin(typingBatchPlugin)!;
    return {view, seen, type: (text: string) => [...text].forEach((c) => batch.add(c))};
  }

  it('goes in as one typed change and one undo step, replacing the selection', () => {
    const {view, seen, type} = editor('say hello', 4, 9);
    type('bye now');
    expect(view.state.doc.toString()).toBe('say hello');
    expect(flushTyping(view)).toBe(true);
    expect(view.state.doc.toString()).toBe('say bye now');
    expect(view.state.selection.main.head).toBe(11);
    expect(seen).toHaveLength(1);
    expect(seen[0].isUserEvent('input.type')).toBe(true);
    expect(flushTyping(view)).toBe(false);
    undo(view);
    expect(view.state.doc.toString()).toBe('say hello');
  });

  it('goes in right after a single key, and every 50 ms at most during a burst', () => {
    vi.useFakeTimers({toFake: ['setTimeout', 'clearTimeout', 'performance']});
    const {view, seen, type} = editor('', 0);
    type('a');
    vi.advanceTimersByTime(0);
    expect(view.state.doc.toString()).toBe('a');
    vi.advanceTimersByTime(5);
    type('b');
    vi.advanceTimersByTime(5);
    type('c');
    vi.advanceTimersByTime(30);
    expect(view.state.doc.toString()).toBe('a');
    vi.advanceTimersByTime(20);
    expect(view.state.doc.toString()).toBe('abc');
    expect(seen).toHaveLength(2);
    // A pause ends the burst: the next key goes in at once again.
    vi.advanceTimersByTime(200);
    type('d');
    vi.advanceTimersByTime(0);
    expect(view.state.doc.toString()).toBe('abcd');
  });

  it('goes in before any other key, press or focus change, in the order typed', () => {
    const {view, type} = editor('x', 1);
    for (const event of [
      new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}),
      new MouseEvent('mousedown', {bubbles: true}),
      new FocusEvent('focusout'),
    ]) {
      type('ab');
      const target = event.type === 'focusout' ? view.contentDOM : document.body;
      target.dispatchEvent(event);
      expect(view.state.doc.toString().endsWith('ab')).toBe(true);
    }
    expect(view.state.doc.toString()).toBe('xababab');
  });

  it('reaches the editor page: before a new note, and when its text is read', () => {
    const parent = document.createElement('div');
    document.body.appendChild(parent);
    const texts: string[] = [];
    const note = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS, {
      onUpdate: (u) => u.docChanged && texts.push(u.state.doc.toString()),
    });
    note.setDocument('n1', 'one', 3);
    const batch = () => note.view.plugin(typingBatchPlugin)!;
    batch().add('s');
    expect(note.getText()).toBe('ones');
    batch().add('x');
    note.setDocument('n2', 'two', 0);
    expect(texts).toEqual(['ones', 'onesx']);
    expect(note.getText()).toBe('two');
    batch().add('!');
    note.reconfigure({...DEFAULT_EDITOR_OPTIONS, textSize: 20});
    expect(note.getText()).toBe('!two');
    note.destroy();
    parent.remove();
  });
});
