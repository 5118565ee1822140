// @vitest-environment jsdom
import {closeBrackets} from '@codemirror/autocomplete';
import {defaultKeymap, history, historyKeymap, undo} from '@codemirror/commands';
import {EditorSelection, EditorState, type Extension, type Transaction} from '@codemirror/state';
import {EditorView, keymap} from '@codemirror/view';
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import NotePage from '../src/lib/components/NotePage.svelte';
import {DEFAULT_EDITOR_OPTIONS} from '../src/lib/editor';
import {vimActive} from '../src/lib/editor/core/annotations';
import {flushHeldTyping} from '../src/lib/editor/core/heldTyping';
import {createNoteEditorNow} from '../src/lib/editor/core/surface';
import {
  batchedCharacter,
  flushTyping,
  typingBatch,
  typingBatchPlugin,
} from '../src/lib/editor/core/typingBatch';
import {EditingSession} from '../src/lib/editor/session/editingSession.svelte';
import type {NoteDocument} from '../src/lib/ipc/types';
import {loadedEditorView, stubLayout} from './editorDom';
import {editing, fakeNative, note} from './fakes';

const key = (k: string, mods: Partial<KeyboardEvent> = {}) => ({
  key: k,
  ctrlKey: false,
  altKey: false,
  metaKey: false,
  isComposing: false,
  keyCode: 0,
  repeat: false,
  ...mods,
});

describe('which keys join a run', () => {
  it.each([
    ['a', {}, 'a'],
    ['Z', {shiftKey: true}, 'Z'],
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
    ['Shift', {}, null],
    ['Dead', {}, null],
    ['a', {ctrlKey: true}, null],
    ['a', {altKey: true}, null],
    ['a', {metaKey: true}, null],
    ['a', {isComposing: true}, null],
    ['a', {keyCode: 229}, null],
    // A held key repeats by itself: the ordinary path.
    ['a', {repeat: true}, null],
  ] as const)('%j with %j', (k, mods, joins) => {
    expect(batchedCharacter(key(k, mods))).toBe(joins);
  });
});

const views: EditorView[] = [];
afterEach(() => {
  vi.useRealTimers();
  for (const v of views.splice(0)) v.destroy();
  document.body.innerHTML = '';
});

// An editor with the batch, the history, Enter, arrows and Backspace, and closing brackets.
function editor(doc: string, anchor: number, head = anchor, extra: Extension = []) {
  stubLayout();
  const seen: Transaction[] = [];
  const view = new EditorView({
    parent: document.body,
    state: EditorState.create({
      doc,
      selection: EditorSelection.single(anchor, head),
      extensions: [
        history(),
        closeBrackets(),
        keymap.of([...defaultKeymap, ...historyKeymap]),
        typingBatch,
        extra,
      ],
    }),
    dispatchTransactions: (trs, v) => {
      seen.push(...trs);
      v.update(trs);
    },
  });
  views.push(view);
  const batch = view.plugin(typingBatchPlugin)!;
  const type = (text: string) => [...text].forEach((c) => batch.add(c));
  const text = () => view.state.doc.toString();
  const cursor = () => view.state.selection.main.head;
  return {view, seen, batch, type, text, cursor};
}

// What the batch looks at in a key event, as the browser gives it for a real key.
function realKey(view: EditorView, k: string, mods: Partial<KeyboardEvent> = {}) {
  return {...key(k, mods), isTrusted: true, defaultPrevented: false, target: view.contentDOM};
}

describe('which keys the batch takes', () => {
  it.each([
    ['a plain key in an editor that takes it', {}, [], true],
    ['a synthetic event', {isTrusted: false}, [], false],
    ['a key another handler took', {defaultPrevented: true}, [], false],
    ['a key aimed at something inside the editor', {target: null}, [], false],
    ['a read-only editor', {}, [EditorState.readOnly.of(true)], false],
    ['an editor that cannot be edited', {}, [EditorView.editable.of(false)], false],
    ['Vim bindings', {}, [vimActive.of(true)], false],
    ['a key a binding claims', {}, [keymap.of([{key: 'a', run: () => true}])], false],
    [
      'a key a binding claims with Shift',
      {},
      [keymap.of([{key: 'Shift-a', run: () => true}])],
      false,
    ],
    [
      'a key a binding claims as its second step',
      {},
      [keymap.of([{key: 'Ctrl-k a', run: () => true}])],
      false,
    ],
    ['a key no binding claims', {}, [keymap.of([{key: 'b', run: () => true}])], true],
  ] as const)('%s', (_name, fields, extra, takes) => {
    const {view, batch} = editor('x', 1, 1, [...extra]);
    const event = {...realKey(view, 'a'), ...fields};
    expect(batch.accepts(event as unknown as KeyboardEvent)).toBe(takes);
  });

  it('space is left to a binding of Space, and several cursors to the ordinary path', () => {
    const bound = editor('x', 1, 1, [keymap.of([{key: 'Space', run: () => true}])]);
    expect(bound.batch.accepts(realKey(bound.view, ' ') as unknown as KeyboardEvent)).toBe(false);
    const multi = editor('xy', 0, 0, [EditorState.allowMultipleSelections.of(true)]);
    multi.view.dispatch({
      selection: EditorSelection.create([EditorSelection.cursor(0), EditorSelection.cursor(2)]),
    });
    expect(multi.batch.accepts(realKey(multi.view, 'a') as unknown as KeyboardEvent)).toBe(false);
  });
});

describe('a run of typed keys', () => {
  it('goes in as one typed change and one undo step, replacing the selection', () => {
    const {view, seen, type, text, cursor} = editor('say hello', 4, 9);
    type('bye now');
    expect(text()).toBe('say hello');
    expect(flushTyping(view)).toBe(true);
    expect(text()).toBe('say bye now');
    expect(cursor()).toBe(11);
    expect(seen).toHaveLength(1);
    expect(seen[0].isUserEvent('input.type')).toBe(true);
    expect(flushTyping(view)).toBe(false);
    undo(view);
    expect(text()).toBe('say hello');
  });

  it('goes in right after a single key, and every 50 ms at most during a burst', () => {
    vi.useFakeTimers({toFake: ['setTimeout', 'clearTimeout', 'performance']});
    const {seen, type, text} = editor('', 0);
    type('a');
    vi.advanceTimersByTime(0);
    expect(text()).toBe('a');
    vi.advanceTimersByTime(5);
    type('b');
    vi.advanceTimersByTime(5);
    type('c');
    vi.advanceTimersByTime(30);
    expect(text()).toBe('a');
    vi.advanceTimersByTime(20);
    expect(text()).toBe('abc');
    expect(seen).toHaveLength(2);
    // A pause ends the burst: the next key goes in at once again.
    vi.advanceTimersByTime(200);
    type('d');
    vi.advanceTimersByTime(0);
    expect(text()).toBe('abcd');
  });

  // When typed keys go in: each step is the time since the key before, the key, and the text
  // right after its key event (with every timer due by then run, none later).
  type Step = [number, string, string];
  it.each<[string, Step[]]>([
    ['a key alone goes in inside its key event', [[0, 'a', 'a']]],
    [
      'a key 5 ms after another waits for its run, which comes 50 ms after the one before',
      [
        [0, 'a', 'a'],
        [5, 'b', 'a'],
        [20, 'c', 'a'],
        [20, 'd', 'a'],
        [10, 'e', 'abcd'],
      ],
    ],
    [
      'a key 29 ms after another still waits, one 30 ms after goes in at once',
      [
        [0, 'a', 'a'],
        [29, 'b', 'a'],
        [30, 'c', 'abc'],
      ],
    ],
    [
      'a pause in a burst puts the waiting run in with the key after it',
      [
        [0, 'a', 'a'],
        [5, 'b', 'a'],
        [5, 'c', 'a'],
        [35, 'd', 'abcd'],
        [5, 'e', 'abcd'],
      ],
    ],
    [
      'a long burst goes in one run every 50 ms',
      [
        [0, 'a', 'a'],
        ...[...'bcdefghij'].map((c): Step => [5, c, 'a']),
        [5, 'k', 'abcdefghij'],
        ...[...'lmnopqrst'].map((c): Step => [5, c, 'abcdefghij']),
        [5, 'u', 'abcdefghijklmnopqrst'],
      ],
    ],
  ])('%s', (_name, steps) => {
    vi.useFakeTimers({toFake: ['setTimeout', 'clearTimeout', 'performance']});
    const {batch, text} = editor('', 0);
    vi.advanceTimersByTime(1000);
    steps.forEach(([ms, k, after], i) => {
      vi.advanceTimersByTime(ms);
      batch.type(k);
      expect(text(), `after key ${i + 1}`).toBe(after);
    });
  });

  // Keys as the page receives them: when the key event comes (ms after the first), when the
  // key was typed (its event's time stamp, ms after the first), the key, and the text right
  // after its key event. The page takes key events one at a time, so keys typed during a long
  // update come after it, late and spaced by the page's work rather than by the typing.
  type Arrival = [number, number, string, string];
  it.each<[string, Arrival[]]>([
    [
      'keys typed 5 ms apart that come 40 ms apart are a burst and wait for their run',
      [
        [0, 0, 'a', 'a'],
        [40, 5, 'b', 'a'],
        [45, 10, 'c', 'a'],
        [80, 15, 'd', 'abc'],
      ],
    ],
    [
      'a key typed 30 ms after the one before goes in at once, however late it comes',
      [
        [0, 0, 'a', 'a'],
        [90, 30, 'b', 'ab'],
      ],
    ],
    [
      'while keys come well after they were typed, runs go in 200 ms apart',
      [
        [0, 0, 'a', 'a'],
        [5, 5, 'b', 'a'],
        // The run of "b" went in at 50 ms; "c" comes 150 ms after it was typed.
        [160, 10, 'c', 'ab'],
        [165, 15, 'd', 'ab'],
        [240, 20, 'e', 'ab'],
        [255, 25, 'f', 'abcde'],
        [300, 30, 'g', 'abcde'],
        // Caught up: the keys' time stamps are near now again, and runs are 50 ms apart.
        [310, 305, 'h', 'abcdefgh'],
        [315, 310, 'i', 'abcdefgh'],
        [360, 315, 'j', 'abcdefghi'],
      ],
    ],
    [
      'a time stamp that is no time of the page counts as typed when its event comes',
      [
        [0, 0, 'a', 'a'],
        [40, NaN, 'b', 'ab'],
        [45, -1e9, 'c', 'ab'],
        [100, 1e9, 'd', 'abcd'],
      ],
    ],
  ])('%s', (_name, arrivals) => {
    vi.useFakeTimers({toFake: ['setTimeout', 'clearTimeout', 'performance']});
    const {batch, text} = editor('', 0);
    vi.advanceTimersByTime(1000);
    const start = performance.now();
    arrivals.forEach(([arrives, typed, k, after], i) => {
      vi.advanceTimersByTime(start + arrives - performance.now());
      batch.type(k, start + typed);
      expect(text(), `after key ${i + 1}`).toBe(after);
    });
  });

  it('a shift key alone leaves the run waiting', () => {
    const {view, type, text} = editor('x', 1);
    type('ab');
    view.contentDOM.dispatchEvent(new KeyboardEvent('keydown', {key: 'Shift', bubbles: true}));
    expect(text()).toBe('x');
    type('C');
    flushTyping(view);
    expect(text()).toBe('xabC');
  });
});

const keydown = (k: string, mods: KeyboardEventInit = {}) =>
  new KeyboardEvent('keydown', {key: k, bubbles: true, cancelable: true, ...mods});

// Each way the page may act on the editor while a run waits: the run is in the text before the
// action is, and what the action does applies after the keys, as if each key had gone in alone.
describe('every interleaving keeps the keys in order', () => {
  type Case = [string, (e: ReturnType<typeof editor>) => void, string, number];
  it.each<Case>([
    ['Enter', (e) => e.view.contentDOM.dispatchEvent(keydown('Enter')), 'xab\ny', 4],
    ['Backspace', (e) => e.view.contentDOM.dispatchEvent(keydown('Backspace')), 'xay', 2],
    [
      'an arrow, then more keys',
      (e) => {
        e.view.contentDOM.dispatchEvent(keydown('ArrowLeft'));
        e.type('c');
        flushTyping(e.view);
      },
      'xacby',
      3,
    ],
    [
      'Ctrl+Z: the run is the step undone',
      (e) => e.view.contentDOM.dispatchEvent(keydown('z', {ctrlKey: true})),
      'xy',
      1,
    ],
    [
      "the menu's Undo (an input event of the page)",
      (e) =>
        e.view.contentDOM.dispatchEvent(
          new InputEvent('beforeinput', {
            inputType: 'historyUndo',
            bubbles: true,
            cancelable: true,
          }),
        ),
      'xy',
      1,
    ],
    ['a key elsewhere in the page', (e) => document.body.dispatchEvent(keydown('a')), 'xaby', 3],
    [
      'a mouse press in the sidebar',
      () => document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})),
      'xaby',
      3,
    ],
    [
      'a pointer press elsewhere',
      () => document.body.dispatchEvent(new Event('pointerdown', {bubbles: true})),
      'xaby',
      3,
    ],
    [
      'a touch elsewhere',
      () => document.body.dispatchEvent(new Event('touchstart', {bubbles: true})),
      'xaby',
      3,
    ],
    [
      'a context menu',
      (e) => e.view.contentDOM.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true})),
      'xaby',
      3,
    ],
    [
      'the focus leaving the text',
      (e) => e.view.contentDOM.dispatchEvent(new FocusEvent('focusout', {bubbles: true})),
      'xaby',
      3,
    ],
    ['the window losing the focus', () => window.dispatchEvent(new FocusEvent('blur')), 'xaby', 3],
    [
      'a composition starting',
      (e) =>
        e.view.contentDOM.dispatchEvent(new CompositionEvent('compositionstart', {bubbles: true})),
      'xaby',
      3,
    ],
    [
      'a paste',
      (e) => e.view.contentDOM.dispatchEvent(new Event('paste', {bubbles: true})),
      'xaby',
      3,
    ],
    ['a cut', (e) => e.view.contentDOM.dispatchEvent(new Event('cut', {bubbles: true})), 'xaby', 3],
    [
      'a copy',
      (e) => e.view.contentDOM.dispatchEvent(new Event('copy', {bubbles: true})),
      'xaby',
      3,
    ],
    [
      'a drop',
      (e) => e.view.contentDOM.dispatchEvent(new Event('drop', {bubbles: true})),
      'xaby',
      3,
    ],
    ['the page hidden', () => document.dispatchEvent(new Event('visibilitychange')), 'xaby', 3],
    ['the page going away', () => window.dispatchEvent(new Event('pagehide')), 'xaby', 3],
    ['the editing session taking the text', () => flushHeldTyping(), 'xaby', 3],
  ])('%s', (_name, act, text, cursor) => {
    const e = editor('xy', 1);
    e.type('ab');
    expect(e.text()).toBe('xy');
    act(e);
    expect(e.batch.waiting).toBe('');
    expect(e.text()).toBe(text);
    expect(e.cursor()).toBe(cursor);
  });

  // Changes that come by other ways (a timer, an answer) while the keys wait: the keys go where
  // they were typed, the other change where it was made; keys typed after it follow the cursor.
  it.each<Case>([
    [
      'the cursor moved elsewhere, then more keys',
      (e) => {
        e.view.dispatch({selection: {anchor: 0}});
        e.type('c');
      },
      'cxaby',
      1,
    ],
    ['the cursor moved to the end', (e) => e.view.dispatch({selection: {anchor: 2}}), 'xaby', 4],
    [
      'text inserted before the keys',
      (e) => e.view.dispatch({changes: {from: 0, insert: 'Z'}}),
      'Zxaby',
      4,
    ],
    [
      'text inserted after the keys',
      (e) => e.view.dispatch({changes: {from: 2, insert: 'Z'}}),
      'xabyZ',
      3,
    ],
    [
      'text inserted where the keys go',
      (e) => e.view.dispatch({changes: {from: 1, insert: 'Z'}}),
      'xabZy',
      3,
    ],
    [
      'the text around the keys replaced',
      (e) => e.view.dispatch({changes: {from: 0, to: 2, insert: 'x y'}}),
      'abx y',
      2,
    ],
    [
      'the text changed, then more keys',
      (e) => {
        e.view.dispatch({changes: {from: 0, insert: 'Z'}});
        e.type('c');
      },
      'Zxabcy',
      5,
    ],
    ['an effect alone', (e) => e.view.dispatch({}), 'xaby', 3],
  ])('%s', (_name, act, text, cursor) => {
    const e = editor('xy', 1);
    e.type('ab');
    act(e);
    flushTyping(e.view);
    expect(e.text()).toBe(text);
    expect(e.cursor()).toBe(cursor);
  });

  // Random interleavings of keys, other keys, timers and changes from elsewhere end where keys
  // that each went in alone end.
  it('random interleavings end as keys typed one by one do', () => {
    vi.useFakeTimers({toFake: ['setTimeout', 'clearTimeout', 'performance']});
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let round = 0; round < 150; round++) {
      const batched = editor('one\ntwo', 3);
      const plain = new EditorView({
        parent: document.body,
        state: EditorState.create({
          doc: 'one\ntwo',
          selection: {anchor: 3},
          extensions: [history(), keymap.of([...defaultKeymap, ...historyKeymap])],
        }),
      });
      views.push(plain);
      const both = (act: (v: EditorView) => void) => {
        act(batched.view);
        act(plain);
      };
      const steps: string[] = [];
      for (let step = 0; step < 30; step++) {
        const op = random(10);
        steps.push(String(op));
        if (op < 4) {
          const c = 'ab c'[random(4)];
          batched.batch.type(c);
          plain.dispatch(plain.state.replaceSelection(c), {userEvent: 'input.type'});
        } else if (op === 4) {
          const k = ['Enter', 'ArrowLeft', 'ArrowRight', 'Backspace', 'Home'][random(5)];
          both((v) => v.contentDOM.dispatchEvent(keydown(k)));
        } else if (op === 5) {
          vi.advanceTimersByTime(random(80));
        } else if (op === 6) {
          both((v) => v.dispatch({selection: {anchor: v.state.doc.length}}));
        } else if (op === 7) {
          both((v) => v.dispatch({changes: {from: v.state.doc.length, insert: 'E'}}));
        } else if (op === 8) {
          both((v) => v.dispatch({changes: {from: v.state.selection.main.head, insert: 'Q'}}));
        } else {
          document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
        }
      }
      flushTyping(batched.view);
      const where = `round ${round}, steps ${steps.join(' ')}`;
      expect(batched.text(), where).toBe(plain.state.doc.toString());
      expect(batched.cursor(), where).toBe(plain.state.selection.main.head);
    }
  });
});

describe('the editor surface', () => {
  function surface() {
    const parent = document.createElement('div');
    document.body.appendChild(parent);
    const texts: string[] = [];
    const note = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS, {
      onUpdate: (u) => u.docChanged && texts.push(u.state.doc.toString()),
    });
    const add = (text: string) =>
      [...text].forEach((c) => note.view.plugin(typingBatchPlugin)!.add(c));
    return {note, texts, add};
  }

  it('puts the run in before a new note, a reconfiguration, a block command and going away', () => {
    const {note, texts, add} = surface();
    note.setDocument('n1', 'one', 3);
    add('x');
    note.setDocument('n2', 'two', 0);
    expect(texts).toEqual(['onex']);
    add('!');
    note.reconfigure({...DEFAULT_EDITOR_OPTIONS, textSize: 20});
    expect(note.getText()).toBe('!two');
    add('A');
    note.applyBlockType('heading1');
    expect(note.getText()).toBe('# !Atwo');
    add('z');
    note.setDocument('n2', 'other', 0);
    expect(texts.slice(-2)).toEqual(['# !Aztwo', 'other']);
    add('q');
    note.destroy();
    expect(texts.at(-1)).toBe('qother');
  });

  it('reading the text leaves a waiting run alone: a page comparing the text it has kept loses no key', () => {
    const {note, add} = surface();
    note.setDocument('n1', 'ser', 3);
    add('ve');
    // What the page does when the note's document is replaced by a save's answer: the text it
    // holds is the one sent, the editor's is compared with it and replaced only when it differs.
    const kept = 'ser';
    expect(note.getText()).toBe(kept);
    if (note.getText() !== kept) note.setDocument('n1', kept, 3);
    add('r');
    flushTyping(note.view);
    expect(note.getText()).toBe('server');
    note.destroy();
  });
});

// The note page with the real editing session: a save's answer arriving while keys wait in the
// batch (as under load, when a burst's run waits its turn).
describe('the note page and its session', () => {
  let app: ReturnType<typeof mount> | null = null;
  afterEach(() => {
    if (app) unmount(app);
    app = null;
  });

  // The page over the real session on `native`, with `doc` open; answers its editor view.
  async function page(native: ReturnType<typeof fakeNative>, doc: NoteDocument) {
    stubLayout();
    const session = new EditingSession(native.access.client);
    session.setDocument(editing(doc), true);
    app = mount(NotePage, {
      target: document.body,
      props: {session, memory: null, onClose: () => {}},
    });
    const view = await loadedEditorView();
    flushSync();
    view.dispatch({selection: {anchor: view.state.doc.length}});
    return {session, view, batch: view.plugin(typingBatchPlugin)!};
  }

  it('a save answered while keys wait keeps every key, in the text and in the next save', async () => {
    let file = note('a', 'ser');
    const held: (() => void)[] = [];
    const native = fakeNative({
      open_editing_note: () => editing(file),
      save_editing_note: (input) =>
        new Promise((resolve) =>
          held.push(() => {
            file = {...(input.document as NoteDocument)};
            resolve(editing(file));
          }),
        ),
    });
    const {session, view, batch} = await page(native, file);
    batch.add('v');
    flushTyping(view);
    const saving = session.saveOnce();
    await vi.waitFor(() => expect(held).toHaveLength(1));
    batch.add('e');
    batch.add('r');
    held[0]();
    await saving;
    flushSync();
    flushTyping(view);
    expect(view.state.doc.toString()).toBe('server');
    expect(session.currentDocument()?.content).toBe('server');
    const next = session.saveOnce();
    await vi.waitFor(() => expect(held).toHaveLength(2));
    held[1]();
    await next;
    expect(file.content).toBe('server');
  }, 30_000);

  it('keys waiting when another note opens stay with the note they were typed in', async () => {
    const {session, view, batch} = await page(fakeNative({}), note('a', 'one'));
    batch.add('!');
    session.setDocument(editing(note('b', 'two')), true);
    flushSync();
    expect(session.currentDocument()?.content).toBe('two');
    expect(view.state.doc.toString()).toBe('two');
  }, 30_000);
});
