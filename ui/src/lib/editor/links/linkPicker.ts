// The editor side of the link picker (wiki-link completion): whether the cursor stands in a wiki
// link or after a "[[" being typed, the "Tab · Edit link" hint below the cursor, and Tab opening
// the picker. The picker itself is a page component; it changes the text only through the
// request handed to it, and every change first checks that the link or trigger is still the text
// it was when the picker opened, since the note may change underneath (an outside edit, a save).
//
// API:
//   linkPicker({open, resolveNote}): Extension
//     open(request: PickerRequest)   show the picker (the page renders it)
//     resolveNote(id)                a known note's display title, or null
//   linkContextOfState(state, from?, to?): LinkContext | null   (at the main selection by default)

import {
  EditorSelection,
  Prec,
  StateEffect,
  StateField,
  type EditorState,
  type Extension,
} from '@codemirror/state';
import {EditorView, ViewPlugin, keymap, type ViewUpdate} from '@codemirror/view';
import {buildWikiLink, linkContextAt, type LinkContext} from './wikiLinks';

export type PickerTarget =
  | {kind: 'link'; from: number; to: number; source: string; id: string}
  | {kind: 'trigger'; from: number; to: number; source: string; query: string};

export interface PickerRequest {
  readonly target: PickerTarget;
  // The first query, and whether it starts selected (replacing a completed link).
  readonly query: string;
  readonly selectQuery: boolean;
  // Where the picker opens: the hint's place below the cursor, in window coordinates.
  readonly left: number;
  readonly top: number;
  // The link becomes "[[id]]" (a trigger with a directly following "]]" included); nothing
  // happens when the text changed under the picker.
  choose(id: string): void;
  // A completed link becomes "[[id|alias]]"; throws the wiki-link builder's error for an alias it
  // refuses.
  changeTitle(alias: string): void;
  // Backspace in an empty query over a bare "[[": its second "[" and a following "]" go. False
  // when the trigger is not bare (or no longer there).
  deleteTrigger(): boolean;
  // The picker closed; `refocus` returns the focus to the editor.
  close(refocus: boolean): void;
}

export interface LinkPickerOptions {
  open(request: PickerRequest): void;
  resolveNote(id: string): {title: string} | null;
}

// The link context at the main selection (or at the given range). Wiki links never span lines,
// so only the cursor's line is read, whatever the length of the note.
export function linkContextOfState(
  state: EditorState,
  from = state.selection.main.from,
  to = state.selection.main.to,
): LinkContext | null {
  const line = state.doc.lineAt(from);
  if (to > line.to) return null;
  const found = linkContextAt(line.text, from - line.from, to - line.from, 0);
  if (!found) return null;
  if (found.kind === 'trigger')
    return {...found, from: found.from + line.from, to: found.to + line.from};
  const link = {...found.link, from: found.link.from + line.from, to: found.link.to + line.from};
  return {kind: 'link', link};
}

const setPickerOpen = StateEffect.define<boolean>();

const pickerOpen = StateField.define<boolean>({
  create: () => false,
  update(value, tr) {
    for (const e of tr.effects) if (e.is(setPickerOpen)) value = e.value;
    return value;
  },
});

const HINT_WIDTH_ROOM = 220;
const HINT_HEIGHT_ROOM = 80;
const EDGE = 12;

// 4px below the cursor, kept 12px inside the window with room for the picker.
export function hintPosition(
  cursor: {left: number; bottom: number} | null,
  win: {innerWidth: number; innerHeight: number} = window,
): {left: number; top: number} {
  const clamp = (v: number, max: number) => Math.max(EDGE, Math.min(v, max));
  return {
    left: clamp(cursor?.left ?? EDGE, win.innerWidth - HINT_WIDTH_ROOM),
    top: clamp((cursor?.bottom ?? EDGE) + 4, win.innerHeight - HINT_HEIGHT_ROOM),
  };
}

function hintWanted(view: EditorView): boolean {
  return (
    view.hasFocus &&
    !view.state.readOnly &&
    !view.state.field(pickerOpen) &&
    linkContextOfState(view.state) !== null
  );
}

const hint = ViewPlugin.fromClass(
  class {
    dom: HTMLElement;
    constructor(readonly view: EditorView) {
      this.dom = document.createElement('div');
      this.dom.className = 'cm-link-picker-hint';
      this.dom.setAttribute('aria-hidden', 'true');
      const key = document.createElement('kbd');
      key.textContent = 'Tab';
      this.dom.append(key, ' Edit link');
      this.dom.hidden = true;
      view.dom.append(this.dom);
      this.place();
    }
    update(update: ViewUpdate) {
      if (
        update.selectionSet ||
        update.docChanged ||
        update.focusChanged ||
        update.geometryChanged ||
        update.startState.field(pickerOpen) !== update.state.field(pickerOpen)
      )
        this.place();
    }
    place() {
      const view = this.view;
      if (!hintWanted(view)) {
        // Set only when it changes: this runs for every key, and every write is a change of
        // the page the browser takes in again.
        if (!this.dom.hidden) this.dom.hidden = true;
        return;
      }
      view.requestMeasure({
        key: this, // the latest placement of a burst of updates is the one that counts
        read: () => view.coordsAtPos(view.state.selection.main.head),
        write: (coords) => {
          const at = hintPosition(coords);
          this.dom.style.left = `${at.left}px`;
          this.dom.style.top = `${at.top}px`;
          const hidden = !hintWanted(view);
          if (this.dom.hidden !== hidden) this.dom.hidden = hidden;
        },
      });
    }
    destroy() {
      this.dom.remove();
    }
  },
);

function targetOf(context: LinkContext, state: EditorState): PickerTarget {
  if (context.kind === 'trigger')
    return {...context, source: state.sliceDoc(context.from, context.to)};
  const {from, to, targetId} = context.link;
  return {kind: 'link', from, to, source: state.sliceDoc(from, to), id: targetId};
}

// Whether the target still stands where it stood: the same text, and for a link still a link.
function stillThere(state: EditorState, target: PickerTarget): boolean {
  if (target.to > state.doc.length || state.sliceDoc(target.from, target.to) !== target.source)
    return false;
  if (target.kind === 'trigger') return true;
  const here = linkContextOfState(state, target.from + 2, target.from + 2);
  return here?.kind === 'link' && here.link.from === target.from && here.link.to === target.to;
}

function openPicker(view: EditorView, options: LinkPickerOptions): boolean {
  const state = view.state;
  if (state.readOnly || state.field(pickerOpen)) return false;
  const context = linkContextOfState(state);
  if (!context) return false;
  const target = targetOf(context, state);
  let query: string;
  if (context.kind === 'trigger') query = context.query;
  else {
    const id = context.link.targetId;
    const note = options.resolveNote(id) ?? options.resolveNote(id.split('#')[0]);
    query = context.link.alias ?? (note?.title || id);
  }
  const at = hintPosition(view.coordsAtPos(state.selection.main.head));
  const replace = (from: number, to: number, insert: string, userEvent: string) =>
    view.dispatch({
      changes: {from, to, insert},
      selection: EditorSelection.cursor(from + insert.length),
      userEvent,
      scrollIntoView: true,
    });
  view.dispatch({effects: setPickerOpen.of(true)});
  options.open({
    target,
    query,
    selectQuery: context.kind === 'link',
    left: at.left,
    top: at.top,
    choose(id) {
      const link = buildWikiLink(id);
      if (!stillThere(view.state, target)) return;
      let to = target.to;
      if (target.kind === 'trigger' && view.state.sliceDoc(to, to + 2) === ']]') to += 2;
      replace(target.from, to, link, 'input');
    },
    changeTitle(alias) {
      if (target.kind !== 'link') return;
      const link = buildWikiLink(target.id, alias);
      if (stillThere(view.state, target)) replace(target.from, target.to, link, 'input');
    },
    deleteTrigger() {
      if (target.kind !== 'trigger' || target.query !== '' || !stillThere(view.state, target))
        return false;
      const to = view.state.sliceDoc(target.to, target.to + 1) === ']' ? target.to + 1 : target.to;
      replace(target.from + 1, to, '', 'delete.backward');
      return true;
    },
    close(refocus) {
      if (view.state.field(pickerOpen, false)) view.dispatch({effects: setPickerOpen.of(false)});
      if (refocus) view.focus();
    },
  });
  return true;
}

export function linkPicker(options: LinkPickerOptions): Extension {
  return [
    pickerOpen,
    hint,
    // Ahead of Tab's indentation, which the editor binds too.
    Prec.highest(keymap.of([{key: 'Tab', run: (view) => openPicker(view, options)}])),
    pickerTheme,
  ];
}

const pickerTheme = EditorView.baseTheme({
  '.cm-link-picker-hint': {
    position: 'fixed',
    zIndex: '20',
    padding: '2px 6px',
    borderRadius: '5px',
    border: '1px solid var(--tv-border, #dedbd2)',
    background: 'var(--tv-panel, #fffdf8)',
    color: 'var(--tv-muted-text, #6b665c)',
    font: '12px sans-serif',
    pointerEvents: 'none',
  },
  '.cm-link-picker-hint kbd': {font: 'inherit', fontWeight: '600'},
});
