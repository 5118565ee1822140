// @vitest-environment jsdom
import {afterEach, describe, expect, it, vi} from 'vitest';
import {flushSync, mount, unmount} from 'svelte';
import {EditorSelection, EditorState} from '@codemirror/state';
import {closeBrackets} from '@codemirror/autocomplete';
import type {EditorView} from '@codemirror/view';
import LinkPicker from '../src/lib/components/LinkPicker.svelte';
import {
  hintPosition,
  linkContextOfState,
  linkPicker,
  type PickerRequest,
} from '../src/lib/editor/links/linkPicker';
import {displayTitle, type PickerNote} from '../src/lib/editor/links/noteChoices';
import {WIKILINK_ERROR} from '../src/lib/editor/links/wikiLinks';
import {stubLayout} from './editorDom';
import {mountEditor, unmountAll} from './previewSupport';

const NOTES: PickerNote[] = [
  {id: 'alpha', kind: 'note', title: 'Alpha plan', date: null},
  {id: 'beta', kind: 'note', title: 'Beta', date: null},
  {id: 'blank', kind: 'note', title: '', date: null},
  {id: 'day', kind: 'daily', title: '', date: '2024-05-01'},
];

let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  unmountAll();
});

// "^" in a text marks the cursor, or two of them a selection.
function stateOf(marked: string) {
  const [from, to = from] = [...marked.matchAll(/\^/g)].map((m, i) => m.index - i);
  return EditorState.create({
    doc: marked.replace(/\^/g, ''),
    selection: EditorSelection.single(from, to),
  });
}

describe('the link context at a cursor', () => {
  it.each([
    ['cursor on the opening bracket', 'see ^[[alpha|A]] x', 'link alpha'],
    ['cursor after the closing brackets', 'see [[alpha]]^ x', 'link alpha'],
    ['selection inside the inner text', 'see [[al^ph^a]]', 'link alpha'],
    ['selection reaching a bracket', 'see [[alp^ha]^]', null],
    ['trigger with a query', 'x [[a]] and [[que^', 'trigger 12-17 "que"'],
    ['bare trigger before auto-closed brackets', '[[^]]', 'trigger 0-2 ""'],
    ['last trigger on the line', '[[one [[two^', 'trigger 6-11 "two"'],
    ['trigger on an earlier line', '[[abc\nx^', null],
    ['forbidden character in the query', '[[a|b^', null],
    ['closed bracket in the query', '[[a]] b^', null],
    ['a second line of a long note', 'one\n\n[[be^', 'trigger 5-9 "be"'],
  ])('%s', (_name, marked, expected) => {
    const found = linkContextOfState(stateOf(marked));
    const shown =
      found === null
        ? null
        : found.kind === 'link'
          ? `link ${found.link.targetId}`
          : `trigger ${found.from}-${found.to} "${found.query}"`;
    expect(shown).toBe(expected);
  });
});

// An editor with the picker's editor side; Tab hands its request to the picker component.
function editorWithPicker(marked: string) {
  stubLayout();
  const requests: PickerRequest[] = [];
  const base = stateOf(marked);
  const view = mountEditor(
    EditorState.create({
      doc: base.doc,
      selection: base.selection,
      extensions: [
        closeBrackets(),
        linkPicker({
          open: (r) => requests.push(r),
          resolveNote: (id) => {
            const n = NOTES.find((x) => x.id === id);
            return n ? {title: displayTitle(n)} : null;
          },
        }),
      ],
    }),
  );
  return {view, requests};
}

function pressTab(view: EditorView) {
  const event = new KeyboardEvent('keydown', {key: 'Tab', bubbles: true, cancelable: true});
  view.contentDOM.dispatchEvent(event);
  return event.defaultPrevented;
}

function showPicker(request: PickerRequest, closed: {count: number}) {
  app = mount(LinkPicker, {
    target: document.body,
    props: {request, notes: () => NOTES, onClose: () => closed.count++},
  });
  flushSync();
  return document.querySelector<HTMLInputElement>('input[aria-label="Find a note to link"]')!;
}

const labels = () => [...document.querySelectorAll('[role="option"]')].map((o) => o.textContent);

function type(input: HTMLInputElement, text: string) {
  input.value = text;
  input.dispatchEvent(new Event('input', {bubbles: true}));
  flushSync();
}

function key(input: HTMLInputElement, name: string) {
  input.dispatchEvent(new KeyboardEvent('keydown', {key: name, bubbles: true, cancelable: true}));
  flushSync();
}

describe('the link picker', () => {
  it('Tab outside a link context indents as usual; inside it opens the picker once', () => {
    const plain = editorWithPicker('text^');
    expect(pressTab(plain.view)).toBe(false);
    expect(plain.requests).toHaveLength(0);
    const {view, requests} = editorWithPicker('see [[be^');
    expect(pressTab(view)).toBe(true);
    expect(requests).toHaveLength(1);
    expect(requests[0]).toMatchObject({query: 'be', selectQuery: false});
    expect(pressTab(view)).toBe(false);
    requests[0].close(false);
    expect(pressTab(view)).toBe(true);
  });

  it.each([
    ['alias first', '[[beta|B^]]', 'B'],
    ['then the display title', '[[day^]]', '2024-05-01'],
    ['then the id', '[[ghost^]]', 'ghost'],
  ])('a completed link starts with its label selected: %s', (_name, marked, query) => {
    const {view, requests} = editorWithPicker(marked);
    pressTab(view);
    expect(requests[0]).toMatchObject({query, selectQuery: true});
    const input = showPicker(requests[0], {count: 0});
    expect(input.value).toBe(query);
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, query.length]);
  });

  it('lists matching notes, untitled ones as "Untitled", and says when none match', () => {
    const {view, requests} = editorWithPicker('[[^');
    pressTab(view);
    const input = showPicker(requests[0], {count: 0});
    expect(input.placeholder).toBe('Find a note…');
    expect(labels()).toEqual(['Alpha plan', 'Beta', 'Untitled', '2024-05-01']);
    type(input, '  PLAN ');
    expect(labels()).toEqual(['Alpha plan']);
    type(input, 'nothing');
    expect(labels()).toEqual([]);
    expect(document.body.textContent).toContain('No matching notes');
  });

  it.each([
    ['a bare trigger with auto-closed brackets', 'see [[^]] x', 'al', [], 'see [[alpha]] x', 13],
    ['a trigger without closing brackets', 'see [[al^', 'al', [], 'see [[alpha]]', 13],
    ['a trigger, second match', 'x [[^', 'a', ['ArrowDown'], 'x [[beta]]', 10],
    ['a link, renaming first', '[[beta^]] y', 'Alpha', [], '[[beta|Alpha]] y', 14],
    ['a link, a note below', '[[beta|x^]] y', 'alpha', ['ArrowDown'], '[[alpha]] y', 9],
    ['a link, wrapping upwards', '[[beta^]]', 'alpha', ['ArrowUp'], '[[alpha]]', 9],
  ])('choosing from %s', (_name, marked, query, moves, text, cursor) => {
    const {view, requests} = editorWithPicker(marked);
    view.focus();
    pressTab(view);
    const closed = {count: 0};
    const input = showPicker(requests[0], closed);
    type(input, query);
    for (const m of moves) key(input, m);
    key(input, 'Enter');
    expect(view.state.doc.toString()).toBe(text);
    expect(view.state.selection.main.head).toBe(cursor);
    expect(closed.count).toBe(1);
    expect(document.activeElement).toBe(view.contentDOM);
  });

  it('offers renaming only for a completed link with a query, and refuses a bad alias', () => {
    const {view, requests} = editorWithPicker('[[beta^]]');
    pressTab(view);
    const input = showPicker(requests[0], {count: 0});
    expect(labels()[0]).toBe('Change title to “Beta”');
    type(input, '   ');
    expect(labels()[0]).toBe('Alpha plan');
    type(input, 'a|b');
    key(input, 'Enter');
    expect(view.state.doc.toString()).toBe('[[beta]]');
    expect(document.querySelector('[role="alert"]')?.textContent).toBe(WIKILINK_ERROR);

    const trigger = editorWithPicker('[[^');
    pressTab(trigger.view);
    unmount(app!);
    type(showPicker(trigger.requests[0], {count: 0}), 'Beta');
    expect(labels()).toEqual(['Beta']);
  });

  it('only closes when the text changed under it', () => {
    const {view, requests} = editorWithPicker('[[al^');
    pressTab(view);
    const closed = {count: 0};
    const input = showPicker(requests[0], closed);
    view.dispatch({changes: {from: 2, insert: 'x'}});
    key(input, 'Enter');
    expect(view.state.doc.toString()).toBe('[[xal');
    expect(closed.count).toBe(1);
  });

  it.each([
    ['bare trigger with auto-closed brackets', '[[^]]', '', '[]', 1, true],
    ['bare trigger alone', 'a [[^', '', 'a [', 3, true],
    ['trigger with a query emptied', '[[ab^', '', '[[ab', 4, false],
    ['query not empty', '[[^]]', 'x', '[[]]', 2, false],
  ])('Backspace: %s', (_name, marked, query, text, cursor, closes) => {
    const {view, requests} = editorWithPicker(marked);
    pressTab(view);
    const closed = {count: 0};
    const input = showPicker(requests[0], closed);
    type(input, query);
    key(input, 'Backspace');
    expect(view.state.doc.toString()).toBe(text);
    expect(view.state.selection.main.head).toBe(cursor);
    expect(closed.count).toBe(closes ? 1 : 0);
  });

  it('Escape closes and returns the focus to the editor; focus leaving closes too', () => {
    const {view, requests} = editorWithPicker('[[beta^]]');
    pressTab(view);
    const closed = {count: 0};
    const input = showPicker(requests[0], closed);
    key(input, 'Escape');
    expect(closed.count).toBe(1);
    expect(document.activeElement).toBe(view.contentDOM);
    expect(view.state.doc.toString()).toBe('[[beta]]');

    expect(pressTab(view)).toBe(true);
    unmount(app!);
    const other = document.createElement('button');
    document.body.append(other);
    showPicker(requests[1], closed);
    other.focus();
    expect(closed.count).toBe(2);
    expect(document.activeElement).toBe(other);
  });
});

describe('the Tab hint', () => {
  it('shows below the cursor in a link context while the editor has the focus', async () => {
    const {view} = editorWithPicker('x [[^');
    const hint = view.dom.querySelector<HTMLElement>('.cm-link-picker-hint')!;
    expect(hint.textContent).toBe('Tab Edit link');
    expect(hint.hidden).toBe(true);
    view.focus();
    view.dispatch({selection: {anchor: 4}});
    await vi.waitFor(() => expect(hint.hidden).toBe(false));
    expect(hint.style.top).toMatch(/px$/);
    view.dispatch({selection: {anchor: 1}});
    expect(hint.hidden).toBe(true);
  });

  it.each([
    [
      {left: 100, bottom: 50},
      {left: 100, top: 54},
    ],
    [
      {left: 0, bottom: -30},
      {left: 12, top: 12},
    ],
    [
      {left: 990, bottom: 760},
      {left: 804, top: 688},
    ],
    [null, {left: 12, top: 16}],
  ])('sits at %j → %j in a 1024 × 768 window', (cursor, at) => {
    expect(hintPosition(cursor, {innerWidth: 1024, innerHeight: 768})).toEqual(at);
  });
});
