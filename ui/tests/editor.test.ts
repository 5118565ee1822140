// @vitest-environment jsdom
import {insertNewlineContinueMarkup} from '@codemirror/lang-markdown';
import {ensureSyntaxTree, syntaxTree} from '@codemirror/language';
import {Compartment, EditorSelection, EditorState, type StateCommand} from '@codemirror/state';
import {EditorView, runScopeHandlers} from '@codemirror/view';
import {undoDepth} from '@codemirror/commands';
import {describe, expect, it, vi} from 'vitest';
import {stubLayout} from './editorDom';
import {DEFAULT_EDITOR_OPTIONS} from '../src/lib/editor';
import {applyBlockType, blockTypeAt, type BlockType} from '../src/lib/editor/core/blocks';
import {
  continueTask,
  deleteListItemTextBackward,
  listEnter,
  listEnterAction,
  toggleInlineFormat,
  toggleTodo,
} from '../src/lib/editor/core/formats';
import {TRAIL_FADE_MS, caretJumped, trailOpacity} from '../src/lib/editor/core/cursorAids';
import {createEditorState, createNoteEditorNow} from '../src/lib/editor/core/surface';
import {vimActive} from '../src/lib/editor/core/annotations';
import {codeLanguageFor} from '../src/lib/editor/core/dialect';
import {headingTarget} from '../src/lib/editor/core/navigation';
import {loadVim} from '../src/lib/editor/core/vimMode';
import {checkpointUndoKeys} from '../src/lib/editor/history/editingHistory';
import {replaceDocument} from '../src/lib/editor/noteParts';

// A document with "|" marking the cursor, or "«" and "»" marking a selection.
function stateOf(marked: string, options = DEFAULT_EDITOR_OPTIONS): EditorState {
  let text = marked;
  let selection: EditorSelection;
  const cursor = text.indexOf('|');
  if (cursor >= 0) {
    text = text.slice(0, cursor) + text.slice(cursor + 1);
    selection = EditorSelection.single(cursor);
  } else {
    const from = text.indexOf('«');
    const to = text.indexOf('»', from) - 1;
    text = text.slice(0, from) + text.slice(from + 1, to + 1) + text.slice(to + 2);
    selection = EditorSelection.single(from, to);
  }
  const state = createEditorState(text, 0, new Compartment(), options).update({selection}).state;
  ensureSyntaxTree(state, state.doc.length, 5000);
  return state;
}

function run(command: StateCommand, state: EditorState): {handled: boolean; state: EditorState} {
  let next = state;
  const handled = command({state, dispatch: (tr) => (next = tr.state)});
  return {handled, state: next};
}

const marked = (state: EditorState) => {
  const {from, to} = state.selection.main;
  const doc = state.doc.toString();
  return from === to
    ? doc.slice(0, from) + '|' + doc.slice(from)
    : doc.slice(0, from) + '«' + doc.slice(from, to) + '»' + doc.slice(to);
};

describe('block type at the cursor', () => {
  it.each<[string, BlockType]>([
    ['```js\nco|de\n```', 'code'],
    ['text\n\n|---\n', 'divider'],
    ['> [!Warning] careful\n> mo|re', 'callout:warning'],
    ['> just a qu|ote', 'quote'],
    ['### ti|tle', 'heading3'],
    ['####### not| a heading', 'paragraph'],
    ['- [ ] ta|sk', 'task'],
    ['* bul|let', 'bullet'],
    ['12) num|bered', 'numbered'],
    ['plain |text', 'paragraph'],
  ])('%j is %s', (doc, type) => {
    const state = stateOf(doc);
    expect(blockTypeAt(state, state.selection.main.head)).toBe(type);
  });

  it('reads "text" over "---" as a paragraph and a divider, never a heading', () => {
    const state = stateOf('te|xt\n---\n');
    expect(blockTypeAt(state, 1)).toBe('paragraph');
    expect(blockTypeAt(state, 6)).toBe('divider');
    const names: string[] = [];
    ensureSyntaxTree(state, state.doc.length)!.iterate({enter: (n) => void names.push(n.name)});
    expect(names).toContain('HorizontalRule');
    expect(names.some((n) => n.startsWith('SetextHeading'))).toBe(false);
  });
});

describe('applying a block type', () => {
  it.each<[string, BlockType, string]>([
    ['hel|lo', 'heading2', '## hel|lo'],
    ['## hel|lo', 'heading5', '##### hel|lo'],
    ['- [ ] hel|lo', 'bullet', '- hel|lo'],
    ['«a\nb\nc»', 'numbered', '1. «a\n2. b\n3. c»'],
    ['«a\n1. b\n»c', 'numbered', '1. «a\n1. b\n»c'],
    ['«- a\n- [x] b»', 'task', '«- [ ] a\n- [x] b»'],
    ['  - in|dented', 'quote', '  > in|dented'],
    ['> quo|ted', 'paragraph', 'quo|ted'],
    ['«a\nb»', 'code', '```\n«a\nb»\n```'],
    ['a|b', 'callout:tip', '> [!tip]\n> ab|'],
    ['> [!note] first\n> sec|ond', 'callout:danger', '> [!danger] first\n> sec|ond'],
    ['> [!note]\n> on|e\n> two', 'paragraph', 'one\ntwo|'],
    ['> [!note] head\n> on|e', 'bullet', '- head\n- one|'],
    ['```\nx|\n``', 'paragraph', 'x\n``|'],
    ['~~~~\nx|\n~~~', 'paragraph', 'x\n~~~|'],
    ['```py\nx|\ny\n```', 'numbered', '1. x\n2. y|'],
    ['para|graph\nmore\n\nnext', 'divider', 'paragraph\nmore\n\n---\n|\n\nnext'],
    ['a\n\n|\nb', 'divider', 'a\n\n---\n|\nb'],
    ['|\nb', 'divider', '\n---\n|\nb'],
    ['### sa|me', 'heading3', '### sa|me'],
  ])('%j as %s gives %j', (doc, type, expected) => {
    const {handled, state} = run(applyBlockType(type), stateOf(doc));
    expect(handled).toBe(true);
    expect(marked(state)).toBe(expected);
  });

  it('marks the edit as a block edit with its own undo step', () => {
    const state = stateOf('hel|lo');
    let userEvent: string | undefined;
    applyBlockType('heading1')({
      state,
      dispatch: (tr) => {
        userEvent = tr.isUserEvent('input.block') ? 'input.block' : undefined;
      },
    });
    expect(userEvent).toBe('input.block');
  });

  it.each([
    ['inside closed front matter', '---\nti|tle: x\n---\nbody'],
    ['inside unclosed front matter', '---\ntitle: x\n\nbo|dy'],
    ['on a selection starting in front matter', '---\nti«tle: x\n---\nbo»dy'],
  ])('is refused %s', (_, doc) => {
    const {handled, state} = run(applyBlockType('heading1'), stateOf(doc));
    expect(handled).toBe(false);
    expect(state.doc.toString()).toBe(stateOf(doc).doc.toString());
  });

  it('applies after a closed front matter block', () => {
    const {state} = run(applyBlockType('bullet'), stateOf('---\na: 1\n---\nbo|dy'));
    expect(state.doc.toString()).toBe('---\na: 1\n---\n- body');
  });

  it('is refused for a repository source but applies in reading mode', () => {
    const source = stateOf('li|ne', {...DEFAULT_EDITOR_OPTIONS, readOnly: true});
    expect(run(applyBlockType('quote'), source).handled).toBe(false);
    const reading = stateOf('li|ne', {...DEFAULT_EDITOR_OPTIONS, readingMode: true});
    expect(run(applyBlockType('quote'), reading).state.doc.toString()).toBe('> line');
  });
});

describe('inline formats', () => {
  it.each([
    ['Mod-i on a word selected with its asterisks', 'a «*word*» b', 'a «word» b'],
    ['Mod-i on the word between asterisks', 'a *«word»* b', 'a «word» b'],
    ['Mod-i on a bare word', 'a «word» b', 'a *«word»* b'],
    ['Mod-i on an empty selection', 'a | b', 'a *|* b'],
    ['Mod-i on a lone asterisk', 'a «*» b', 'a *«*»* b'],
  ])('%s', (_, doc, expected) => {
    expect(marked(run(toggleInlineFormat('*'), stateOf(doc)).state)).toBe(expected);
  });

  it('toggles a two-character marker', () => {
    const once = run(toggleInlineFormat('**'), stateOf('«bold»')).state;
    expect(marked(once)).toBe('**«bold»**');
    expect(marked(run(toggleInlineFormat('**'), once).state)).toBe('«bold»');
  });
});

describe('todo toggle', () => {
  it('turns a bullet into a task, checks it, unchecks it', () => {
    let state = stateOf('- bu|y milk');
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      const r = run(toggleTodo, state);
      expect(r.handled).toBe(true);
      state = r.state;
      seen.push(state.doc.toString());
    }
    expect(seen).toEqual(['- [ ] buy milk', '- [x] buy milk', '- [ ] buy milk']);
  });

  it.each(['plain pa|ragraph', '## hea|ding', '1. num|bered'])('leaves %j alone', (doc) => {
    expect(run(toggleTodo, stateOf(doc)).handled).toBe(false);
  });

  it('flips an upper-case X', () => {
    expect(run(toggleTodo, stateOf('* [X] do|ne')).state.doc.toString()).toBe('* [ ] done');
  });
});

describe('task continuation and list deletion', () => {
  it.each([
    ['- [ ] first|', '- [ ] first\n- [ ] |'],
    ['- [x] done|', '- [x] done\n- [ ] |'],
    ['> - [ ] quoted|', '> - [ ] quoted\n> - [ ] |'],
  ])('Enter in %j', (doc, expected) => {
    const {handled, state} = run(continueTask, stateOf(doc));
    expect(handled).toBe(true);
    expect(marked(state)).toBe(expected);
  });

  it('leaves no blank quote line between tasks in a loose quoted list', () => {
    const start = stateOf('> - [ ] a\n>\n> - [ ] b|');
    const plain = run(insertNewlineContinueMarkup, start).state.doc.toString();
    expect(plain.slice(start.doc.length)).toMatch(/\n[ \t>]*\n/);
    expect(run(continueTask, start).state.doc.toString()).toBe('> - [ ] a\n>\n> - [ ] b\n> - [ ] ');
  });

  it.each(['- [ ] |', '- [ ]  |  ', '- plain item|', 'text|'])('does not handle %j', (doc) => {
    expect(run(continueTask, stateOf(doc)).handled).toBe(false);
  });

  // Enter in lists: an empty item ends the list (its marker goes), an item with text before the
  // cursor goes on with a new item of its kind; elsewhere Enter is the plain newline.
  it.each([
    ['- [ ] |', '|'],
    ['- [x] |', '|'],
    ['- |', '|'],
    ['* |', '|'],
    ['3. |', '|'],
    ['  - |', '|'],
    ['- [ ] a\n- [ ] b\n- [ ] |', '- [ ] a\n- [ ] b\n|'],
    ['- a\n- |', '- a\n|'],
    ['> - [ ] |', '> |'],
    ['- buy milk|', '- buy milk\n- |'],
    ['- buy| milk', '- buy\n- | milk'],
    ['- [ ] buy milk|', '- [ ] buy milk\n- [ ] |'],
    ['- [x] done|', '- [x] done\n- [ ] |'],
    ['1. first|', '1. first\n2. |'],
    ['> - quoted|', '> - quoted\n> - |'],
  ])('Enter in a list: %j gives %j', (doc, expected) => {
    const {handled, state} = run(listEnter, stateOf(doc));
    expect(handled).toBe(true);
    expect(marked(state)).toBe(expected);
  });

  it.each(['plain text|', '- |item', '-| item', '---|', '```\n- |\n```', '# heading|'])(
    'Enter is the plain newline in %j',
    (doc) => {
      expect(run(listEnter, stateOf(doc)).handled).toBe(false);
    },
  );

  it.each([
    ['- [ ] ', 6, 'end'],
    ['- [ ]', 5, 'end'],
    ['- ', 2, 'end'],
    ['- item', 6, 'continue'],
    ['- item', 2, null],
    ['- item', 1, null],
    ['- [ ] item', 6, null],
    ['12) x', 5, 'continue'],
    ['text', 4, null],
  ] as const)('the list action of %j at %i is %s', (line, column, action) => {
    expect(listEnterAction(line, column)).toBe(action);
  });

  it.each([
    ['- [ ] some te|xt', '- [ ] |xt', true],
    ['12. item|', '12. |', true],
    ['- |item', '- |item', false],
    ['not a list|', 'not a list|', false],
  ])('Mod-Backspace in %j', (doc, expected, handled) => {
    const r = run(deleteListItemTextBackward, stateOf(doc));
    expect(r.handled).toBe(handled);
    expect(marked(r.state)).toBe(expected);
  });
});

describe('the cursor trail', () => {
  // Each segment fades by time from its starting opacity (by how many newer segments there are)
  // to nothing, so none is left standing however long the cursor rests.
  it.each([
    [0, 0, 0.4],
    [1, 0, 0.22],
    [2, 0, 0.1],
    [3, 0, 0],
    [0, TRAIL_FADE_MS / 2, 0.2],
    [1, TRAIL_FADE_MS / 2, 0.11],
    [0, TRAIL_FADE_MS - 1, 0.4 / TRAIL_FADE_MS],
    [0, TRAIL_FADE_MS, 0],
    [0, 10 * TRAIL_FADE_MS, 0],
    [0, -5, 0.4],
  ])('a segment with %i newer ones, %i ms old, has opacity %f', (newer, age, opacity) => {
    expect(trailOpacity(newer, age)).toBeCloseTo(opacity, 6);
  });

  // What an update the trail measures after holds, as transactions from the state "one two|":
  // only a jump of the caret draws a segment. A typed key that makes its line wrap comes as its
  // typed change and then an update for the change of layout alone (no transaction), which drew
  // a segment across the text while a burst was typed.
  const start = EditorState.create({doc: 'one two', selection: {anchor: 7}});
  const typed = start.update({
    changes: {from: 7, insert: 'x'},
    selection: {anchor: 8},
    userEvent: 'input.type',
  });
  const deleted = start.update({
    changes: {from: 6, to: 7},
    selection: {anchor: 6},
    userEvent: 'delete.backward',
  });
  const jump = start.update({selection: {anchor: 0}, userEvent: 'select'});
  const undone = start.update({
    changes: {from: 4, to: 7},
    selection: {anchor: 4},
    userEvent: 'undo',
  });
  const remote = start.update({changes: {from: 0, insert: 'Z'}});
  it.each([
    ['a typed key', [typed], 'nothing'],
    ['a deletion', [deleted], 'nothing'],
    ['a change of layout alone (a line wrapping, lines above changing height)', [], 'nothing'],
    ['a change from elsewhere that maps the caret', [remote], 'nothing'],
    ['a typed key and a change from elsewhere', [typed, remote], 'nothing'],
    ['a jump', [jump], 'a segment'],
    ['an undo', [undone], 'a segment'],
    ['a typed key, then a jump', [typed, jump], 'a segment'],
  ])('%s draws %s', (_name, transactions, draws) => {
    expect(caretJumped({transactions})).toBe(draws === 'a segment');
  });
});

describe('the dialect', () => {
  const names = (doc: string) => {
    const state = createEditorState(doc, 0, new Compartment(), DEFAULT_EDITOR_OPTIONS);
    const seen: string[] = [];
    ensureSyntaxTree(state, state.doc.length)!.iterate({enter: (n) => void seen.push(n.name)});
    return seen;
  };

  it.each([
    ['front matter', '---\na: 1\n---\ntext', 'Frontmatter'],
    [
      'front matter after a byte-order mark, CR and trailing blanks',
      '\uFEFF--- \r\na: 1\r\n...\r\n',
      'Frontmatter',
    ],
    ['unclosed front matter', '---\na: 1\n\ntext', 'UnclosedFrontmatter'],
    ['a table', '| a | b |\n| - | - |\n| 1 | 2 |', 'Table'],
    ['a task', '- [ ] x', 'Task'],
    ['strikethrough', '~~x~~', 'Strikethrough'],
    ['an http autolink', 'see https://example.com now', 'URL'],
  ])('parses %s', (_, doc, node) => {
    expect(names(doc)).toContain(node);
  });

  it.each([
    ['a rule not at the start', 'text\n\n---\na: 1\n---', 'Frontmatter'],
    ['a www autolink', 'see www.example.com now', 'URL'],
    ['an e-mail autolink', 'mail me@example.com', 'URL'],
    ['an autolink of another scheme', 'see ftp://example.com now', 'URL'],
  ])('does not parse %s', (_, doc, node) => {
    expect(names(doc)).not.toContain(node);
  });
});

describe('the editor in a page', () => {
  it('types nothing in reading mode, yet a block command changes the text', () => {
    const parent = document.createElement('div');
    document.body.appendChild(parent);
    const editor = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
    editor.setDocument('n1', 'line', 4);
    editor.setReadingMode(true);
    editor.view.dispatch({changes: {from: 4, insert: '!'}, userEvent: 'input.type'});
    expect(editor.getText()).toBe('line');
    expect(editor.view.contentDOM.classList.contains('tv-reading-mode')).toBe(true);
    expect(editor.view.contentDOM.getAttribute('inputmode')).toBe('none');
    expect(editor.applyBlockType('heading1')).toBe(true);
    expect(editor.getText()).toBe('# line');
    editor.destroy();
  });

  // Mounting a style module anew rewrites the page's whole editor style sheet (and restyles
  // the page); opening notes and switching options back and forth must not do that.
  it('opens notes and sets options again without adding styles', () => {
    const parent = document.createElement('div');
    document.body.appendChild(parent);
    const styles = () =>
      [...document.querySelectorAll('style')].map((s) => s.textContent ?? '').join('').length;
    const editor = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
    editor.setDocument('n1', 'one', 0);
    editor.reconfigure({...DEFAULT_EDITOR_OPTIONS, textSize: 20, lineNumbers: true});
    editor.setReadingMode(true);
    editor.setReadingMode(false);
    editor.reconfigure(DEFAULT_EDITOR_OPTIONS);
    const before = styles();
    editor.setDocument('n2', 'two', 0);
    editor.reconfigure({...DEFAULT_EDITOR_OPTIONS, textSize: 20, lineNumbers: true});
    editor.setReadingMode(true);
    editor.setReadingMode(false);
    editor.reconfigure(DEFAULT_EDITOR_OPTIONS);
    const other = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
    other.setDocument('n3', 'three', 0);
    expect(styles()).toBe(before);
    // Restoring the mode a note already has leaves its state as it was.
    const state = editor.view.state;
    editor.setReadingMode(false);
    expect(editor.view.state).toBe(state);
    other.destroy();
    editor.destroy();
    parent.remove();
  });

  it('keeps the undo history over a reconfiguration and restarts it for a new document', () => {
    const parent = document.createElement('div');
    const editor = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
    editor.setDocument('n1', 'abc', 3);
    const view = editor.view;
    view.dispatch({changes: {from: 3, insert: 'd'}, userEvent: 'input.type'});
    editor.reconfigure({...DEFAULT_EDITOR_OPTIONS, textSize: 22, lineNumbers: true});
    expect(editor.view).toBe(view);
    expect(view.dom.getAttribute('style')).toContain('--tv-editor-text-size: 22px');
    expect(undoDepth(view.state)).toBe(1);
    expect(editor.documentId).toBe('n1');
    editor.setDocument('n2', 'other', 0);
    expect(editor.getText()).toBe('other');
    expect(editor.documentId).toBe('n2');
    editor.destroy();
  });

  it('takes text the session replaced around the cursor, outside the undo history', () => {
    const view = new EditorView({state: stateOf('top\n\nend\ntyped on|')});
    replaceDocument(view, 'top from outside\n\nend\ntyped on', false);
    expect(marked(view.state)).toBe('top from outside\n\nend\ntyped on|');
    replaceDocument(view, 'top from outside\n\nend!\ntyped on', true);
    expect(marked(view.state)).toBe('top from outside\n\nend!\ntyped on|');
    expect(undoDepth(view.state)).toBe(1);
    view.destroy();
  });

  it('parses a long note ahead of the view after it opens, and stops with its editor', async () => {
    const parent = document.createElement('div');
    document.body.appendChild(parent);
    const editor = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
    const section = '## Part\n\nSome *text* with [[a link]] and #tag.\n\n- [ ] task\n\n';
    const text = section.repeat(Math.ceil(300_000 / section.length));
    editor.setDocument('long', text, 0);
    const goal = editor.view.viewport.to + 100_000;
    expect(syntaxTree(editor.view.state).length).toBeLessThan(goal);
    for (let i = 0; i < 200 && syntaxTree(editor.view.state).length < goal; i++)
      await new Promise((r) => setTimeout(r, 10));
    const reached = syntaxTree(editor.view.state).length;
    expect(reached).toBeGreaterThanOrEqual(goal);
    // Not the whole note: beyond the stretch ahead, the stock worker's rule holds.
    expect(reached).toBeLessThan(text.length);
    editor.setDocument('other', text, 0);
    editor.destroy();
    await new Promise((r) => setTimeout(r, 50));
    expect(syntaxTree(editor.view.state).length).toBeLessThan(goal);
  });

  it('gives a view made from the surface the placeholder text', () => {
    const view = new EditorView({state: stateOf('|')});
    expect(view.dom.textContent).toContain('Start writing…');
    view.destroy();
  });
});

stubLayout();

describe('the editor keys', () => {
  const press = (editor: ReturnType<typeof createNoteEditorNow>, key: string, mods = {}) =>
    runScopeHandlers(
      editor.view,
      new KeyboardEvent('keydown', {key, ctrlKey: true, ...mods}),
      'editor',
    );

  it.each([
    ['i', {}, 'a «word» b', 'a *word* b'],
    ['b', {}, 'a «word» b', 'a **word** b'],
    ['e', {}, 'a «word» b', 'a `word` b'],
    ['X', {shiftKey: true, keyCode: 88}, 'a «word» b', 'a ~~word~~ b'],
    ['Enter', {}, '- it|em', '- [ ] item'],
    ['2', {altKey: true, keyCode: 50}, 'ti|tle', '## title'],
    ['Backspace', {keyCode: 8}, '- [ ] some te|xt', '- [ ] xt'],
  ])('Ctrl+%s', (key, mods, doc, expected) => {
    const editor = createNoteEditorNow(document.createElement('div'), DEFAULT_EDITOR_OPTIONS);
    const start = stateOf(doc);
    editor.setDocument('n', start.doc.toString(), 0);
    editor.view.dispatch({selection: start.selection});
    expect(press(editor, key, mods)).toBe(true);
    expect(editor.getText()).toBe(expected);
    editor.destroy();
  });

  it('continues a task on Enter and consumes Enter in reading mode', () => {
    const editor = createNoteEditorNow(document.createElement('div'), DEFAULT_EDITOR_OPTIONS);
    editor.setDocument('n', '- [ ] first', 11);
    expect(press(editor, 'Enter', {ctrlKey: false})).toBe(true);
    expect(editor.getText()).toBe('- [ ] first\n- [ ] ');
    editor.setReadingMode(true);
    expect(press(editor, 'Enter', {ctrlKey: false})).toBe(true);
    expect(press(editor, 'Backspace', {ctrlKey: false})).toBe(true);
    expect(editor.getText()).toBe('- [ ] first\n- [ ] ');
    editor.destroy();
  });
});

describe('options taking effect in place', () => {
  it('loads Vim on demand and turns it on and off without a new view', async () => {
    const editor = createNoteEditorNow(document.createElement('div'), DEFAULT_EDITOR_OPTIONS);
    editor.setDocument('n', 'text', 0);
    const view = editor.view;
    editor.reconfigure({...DEFAULT_EDITOR_OPTIONS, vimMode: true, ninjaCursor: true});
    await loadVim();
    await Promise.resolve();
    expect(view.state.facet(vimActive)).toBe(true);
    expect(view.dom.classList.contains('tv-ninja-cursor')).toBe(true);
    editor.reconfigure(DEFAULT_EDITOR_OPTIONS);
    expect(view.state.facet(vimActive)).toBe(false);
    expect(view.dom.classList.contains('tv-ninja-cursor')).toBe(false);
    expect(editor.view).toBe(view);
    editor.destroy();
  });
});

describe('heading-line arrow targets', () => {
  it.each([
    ['## ab|c\nplain text', true, '## abc\npl|ain text'],
    ['plain te|xt\n# head', true, 'plain text\n# head|'],
    ['# he|ad\n### sub', true, '# head\n### su|b'],
    ['#| x\nline', true, '# x\n|line'],
    ['line\n## abcd|ef', false, 'line|\n## abcdef'],
  ])('%j moving down=%s lands at %j', (doc, forward, expected) => {
    const state = stateOf(doc);
    const pos = headingTarget(state, forward);
    expect(pos).not.toBeNull();
    expect(marked(state.update({selection: {anchor: pos!}}).state)).toBe(expected);
  });

  it.each([
    ['plain|\nmore', true],
    ['## last| line', true],
    ['## a«b»c\nx', true],
  ])('leaves %j to the normal movement', (doc, forward) => {
    expect(headingTarget(stateOf(doc), forward)).toBeNull();
  });
});

describe('code block languages', () => {
  it.each([
    ['Python', 'Python'],
    ['py extra words', 'Python'],
    ['rs', 'Rust'],
    ['js', 'JavaScript'],
    ['nosuchlanguage', null],
    ['', null],
  ])('%j is %s', (info, name) => {
    expect(codeLanguageFor(info)?.name ?? null).toBe(name);
  });
});

describe('Vim undo keys', () => {
  it('"u" at the start of the undo history walks back; while walking Ctrl-r goes back', async () => {
    stubLayout();
    const vim = await loadVim();
    let coarse = false;
    const previous = vi.fn();
    const options = {
      ...DEFAULT_EDITOR_OPTIONS,
      vimMode: true,
      interactions: [checkpointUndoKeys({coarse: () => coarse, previous})],
    };
    const editor = createNoteEditorNow(document.createElement('div'), options);
    editor.setDocument('n', 'text', 0);
    const cm = vim.getCM(editor.view)!;
    vim.Vim.handleKey(cm, 'u', 'user');
    expect(previous).toHaveBeenCalledTimes(1);
    coarse = true;
    vim.Vim.handleKey(cm, '<C-r>', 'user');
    expect(previous).toHaveBeenCalledTimes(2);
    editor.destroy();
  });
});
