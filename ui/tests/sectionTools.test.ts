// @vitest-environment jsdom
import {beforeEach, describe, expect, it, vi} from 'vitest';
import {history, undo} from '@codemirror/commands';
import {codeFolding, foldedRanges, forceParsing} from '@codemirror/language';
import {EditorState} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {noteMarkdown} from '../src/lib/editor/core/dialect';
import {sectionTools} from '../src/lib/editor/noteParts';
import {
  SECTION_MENU_TEXTS,
  SectionMenu,
  type SectionMenuHost,
} from '../src/lib/editor/sections/sectionMenu.svelte';
import {
  SECTION_TOOL_TEXTS,
  sectionActionsGutter,
  sectionPreviewField,
} from '../src/lib/editor/sections/sectionTools';
import {extractedTitle} from '../src/lib/editor/session/noteForms';
import {annotationMarkers} from '../src/lib/editor/sections/contentAnnotations';
import {dropLine, lineDrag, moveLines} from '../src/lib/editor/sections/lineDrag';
import {shortcutGutter} from '../src/lib/editor/sections/shortcutGutter';
import {EditorSelection, StateEffect} from '@codemirror/state';
import type {GutterMarker} from '@codemirror/view';
import {stubLayout} from './editorDom';
import {flushSync, mount, unmount} from 'svelte';
import SectionMenuView from '../src/lib/editor/sections/SectionMenu.svelte';

function setup(text: string, host: Partial<SectionMenuHost> = {}) {
  const opened: number[] = [];
  const parent = document.createElement('div');
  document.body.append(parent);
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: text,
      extensions: [
        noteMarkdown,
        history(),
        codeFolding(),
        sectionPreviewField,
        sectionActionsGutter((pos) => opened.push(pos)),
      ],
    }),
  });
  // The first parse has a time budget; on a busy machine it can stop short of these few lines,
  // and the markers follow the tree the editor holds.
  forceParsing(view, view.state.doc.length, 5000);
  const menu = new SectionMenu({
    view: () => view,
    editable: () => true,
    linkTarget: () => 'note-1',
    extract: async () => false,
    copy: async () => {},
    status: () => {},
    ...host,
  });
  const show = (pos: number) => menu.show(sectionTools, pos);
  return {view, menu, show, opened};
}

describe('section tools', () => {
  beforeEach(() => stubLayout());

  it('puts a "Section actions" button on every heading and divider line', () => {
    const {view, opened} = setup('# A\na\n---\nb\n## C\n');
    const buttons = [...view.dom.querySelectorAll<HTMLElement>('.cm-section-action')];
    expect(buttons.map((b) => b.getAttribute('aria-label'))).toEqual([
      'Section actions',
      'Section actions',
      'Section actions',
    ]);
    expect(buttons[1].classList.contains('cm-divider-refactor')).toBe(true);
    expect(buttons[1].querySelector('.cm-divider-refactor-icon')?.textContent).toBe('✂');
    buttons[1].dispatchEvent(new MouseEvent('click', {bubbles: true}));
    expect(opened).toEqual([6]);
  });

  it('lets assistive technology read the after-text gutters, also once they are rebuilt', () => {
    const {view} = setup('# A\na\n');
    const hidden = () =>
      [...view.dom.querySelectorAll('.cm-gutters-after')].map((el) =>
        el.hasAttribute('aria-hidden'),
      );
    view.dispatch({changes: {from: 5, insert: 'b'}});
    expect(hidden()).toEqual([false]);
    // A reconfiguration without the after-text gutters and one with them again: a new element.
    const gutterless = [noteMarkdown, history(), codeFolding(), sectionPreviewField];
    view.dispatch({effects: StateEffect.reconfigure.of(gutterless)});
    expect(hidden()).toEqual([]);
    view.dispatch({
      effects: StateEffect.reconfigure.of([...gutterless, sectionActionsGutter(() => {})]),
    });
    expect(hidden()).toEqual([false]);
    // Hidden again from outside: revealed on the next update.
    view.dom.querySelector('.cm-gutters-after')!.setAttribute('aria-hidden', 'true');
    view.dispatch({changes: {from: 0, insert: 'x'}});
    expect(hidden()).toEqual([false]);
  });

  it('moves, promotes and folds only on the text it was opened on', () => {
    const {view, menu, show} = setup('# A\na\n# B\nb');
    show(6);
    expect(menu.possible('up')).toBe(true);
    expect(menu.possible('down')).toBe(false);
    expect(menu.possible('promote')).toBe(false);
    menu.change('up');
    // The last section had no newline: two come between the swapped sections.
    expect(view.state.doc.toString()).toBe('# B\nb\n\n# A\na\n');
    expect(menu.open).toBe(false);

    show(0);
    view.dispatch({changes: {from: view.state.doc.length, insert: 'typed'}});
    menu.change('demote');
    expect(menu.message).toBe(SECTION_TOOL_TEXTS.changed);
    expect(view.state.doc.toString()).toBe('# B\nb\n\n# A\na\ntyped');

    show(0);
    menu.fold();
    expect(foldedRanges(view.state).size).toBe(1);
    show(0);
    menu.fold();
    expect(foldedRanges(view.state).size).toBe(0);
  });

  it('extracts a section after confirming, as one undo step, and copies heading links', async () => {
    const text = '# A\na\n# B\nb\n# C\n';
    const copied: string[] = [];
    const extract = vi.fn(async (_request, replace: (insert: string) => void) => {
      replace('[[n|B]]\n\n');
      return true;
    });
    const {view, menu, show} = setup(text, {
      extract,
      copy: async (t) => void copied.push(t),
    });
    show(6);
    menu.prepareExtract();
    expect(menu.extracting).toEqual({from: 6, to: 12, contentFrom: 6});
    expect(view.dom.querySelector('.cm-section-preview')?.textContent).toBe('# B');
    await menu.confirmExtract();
    expect(extract.mock.calls[0][0]).toEqual({source: text, from: 6, to: 12, contentFrom: 6});
    expect(view.state.doc.toString()).toBe('# A\na\n[[n|B]]\n\n# C\n');
    expect(view.dom.querySelector('.cm-section-preview')).toBeNull();
    undo(view);
    expect(view.state.doc.toString()).toBe(text);

    show(0);
    await menu.copyLink();
    expect(copied).toEqual(['[[note-1#A]]']);
  });

  it('refuses a blank section and reports an unfinished extraction', async () => {
    const {menu, show} = setup('x\n---\n\n  \n', {extract: async () => false});
    show(2);
    menu.prepareExtract(true);
    expect(menu.message).toBe(SECTION_TOOL_TEXTS.noContent);
    expect(menu.extracting).toBeNull();

    const other = setup('# H\nbody\n', {extract: async () => false});
    other.show(0);
    other.menu.prepareExtract();
    await other.menu.confirmExtract();
    expect(other.menu.message).toBe(SECTION_MENU_TEXTS.notFinished);
    expect(other.menu.open).toBe(true);
  });

  it.each([
    {text: 'intro\n## Plan ##\nmore', title: 'Plan'},
    {text: '\n\n  first line  \nsecond', title: 'first line'},
    {text: 'x'.repeat(100), title: 'x'.repeat(80)},
    {text: '#\n', title: 'Extracted note'},
  ])('an extracted note from "$text" is titled "$title"', ({text, title}) => {
    expect(extractedTitle(text)).toBe(title);
  });

  // Each marker as "position:text:title".
  function annotations(text: string, readOnly = false) {
    const state = EditorState.create({
      doc: text,
      extensions: [noteMarkdown, EditorState.readOnly.of(readOnly)],
    });
    return annotationMarkers(state, async () => {}).map((r) => {
      const el = (r.value as GutterMarker).toDOM!(null as never) as HTMLElement;
      return `${r.from}:${el.textContent}:${el.title}`;
    });
  }

  // Dividers with only blank lines after them (at 8 and at the end) get no ordinal.
  it('labels headings, numbers divider sections with text, and shows task progress', () => {
    const text = '# A #\nx\n---\n\n---\ny\n- [x] one\n- [ ] two\n\n## Sub ##\n---\n\n';
    expect(annotations(text)).toEqual([
      '0:h1:Copy link: A',
      '13:1:Divider section 1',
      '19::1 of 2 todos complete',
      '40:h2:Copy link: Sub',
    ]);
    // Read-only: no task progress.
    expect(annotations('- [x] a\n', true)).toEqual([]);
  });

  it.each([
    {source: 0, target: 2, after: true, text: 'b\nc\na'},
    {source: 2, target: 0, after: false, text: 'c\na\nb'},
    {source: 1, target: 1, after: true, text: null},
    {source: 1, target: 0, after: true, text: null},
    {source: 1, target: 2, after: false, text: null},
  ])('line $source dropped on $target (after: $after)', ({source, target, after, text}) => {
    expect(moveLines('a\nb\nc', source, target, after)?.text ?? null).toBe(text);
  });

  it('a dropped line keeps the selection on its text and undoes in one step', () => {
    const parent = document.createElement('div');
    document.body.append(parent);
    const view = new EditorView({
      parent,
      state: EditorState.create({
        doc: 'one\ntwo\nthree',
        selection: EditorSelection.create([EditorSelection.range(5, 7), EditorSelection.cursor(1)]),
        extensions: [history(), lineDrag(), EditorState.allowMultipleSelections.of(true)],
      }),
    });
    expect(view.dom.querySelectorAll('.cm-line-drag-handle').length).toBe(3);
    expect(dropLine(view, 1, 2, true)).toBe(true);
    expect(view.state.doc.toString()).toBe('one\nthree\ntwo');
    const ranges = view.state.selection.ranges;
    const moved = ranges.find((r) => !r.empty)!;
    const cursor = ranges.find((r) => r.empty)!;
    expect(view.state.sliceDoc(moved.from, moved.to)).toBe('wo');
    expect(cursor.head).toBe(1);
    undo(view);
    expect(view.state.doc.toString()).toBe('one\ntwo\nthree');
  });

  it('dragging is impossible in a read-only state', () => {
    const view = new EditorView({
      state: EditorState.create({doc: 'a\nb', extensions: [EditorState.readOnly.of(true)]}),
    });
    expect(dropLine(view, 0, 1, true)).toBe(false);
  });

  it('the menu offers the tools the section allows', () => {
    const {view, menu, show} = setup('# A\na\n# B\nb\n---\nc\n');
    const app = mount(SectionMenuView, {target: document.body, props: {menu}});
    show(0);
    flushSync();
    const items = () =>
      [
        ...document.querySelectorAll<HTMLButtonElement>('[aria-label="Section actions"] button'),
      ].map((b) => `${b.textContent}${b.disabled ? ' (off)' : ''}`);
    expect(items()).toEqual([
      'Fold / unfold',
      'Move up (off)',
      'Move down',
      'Promote (off)',
      'Demote',
      'Extract this section',
      'Copy heading link',
      'Cancel',
    ]);
    document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')[2].click();
    flushSync();
    expect(view.state.doc.toString()).toBe('# B\nb\n---\nc\n# A\na\n');
    show(view.state.doc.toString().indexOf('---'));
    flushSync();
    expect(items()).toContain('Extract everything below');
    expect(items()).not.toContain('Copy heading link');
    unmount(app);
  });

  it('hints the shortcut of the cursor line; a click turns a bullet into a task', () => {
    const parent = document.createElement('div');
    document.body.append(parent);
    const view = new EditorView({
      parent,
      state: EditorState.create({doc: '# H\n- item\nplain', extensions: [shortcutGutter()]}),
    });
    const hint = () => view.dom.querySelector<HTMLElement>('.tv-shortcut-hint');
    expect([hint()?.className, hint()?.title]).toEqual([
      'cm-heading-level-shortcut tv-shortcut-hint',
      'Change heading type (Ctrl+Alt+1–6)',
    ]);
    view.dispatch({selection: {anchor: 8}});
    expect(hint()?.title).toBe('Turn bullet into task (Ctrl+Enter)');
    hint()!.click();
    expect(view.state.doc.line(2).text).toBe('- [ ] item');
    expect(hint()?.title).toBe('Toggle todo (Ctrl+Enter)');
    view.dispatch({selection: {anchor: view.state.doc.length}});
    expect(hint()).toBeNull();
    view.destroy();
  });
});
