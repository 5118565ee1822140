// The writing dock's controller: pickers, text editing by word or character, block types,
// inline formats, line arrangement, undo and redo, and the reading switch, all over the editor's
// own commands. The reading switch and undo/redo also serve other platforms' callers.

import {
  cursorCharBackward,
  cursorCharForward,
  cursorGroupBackward,
  cursorGroupForward,
  deleteCharBackward,
  deleteGroupBackward,
  deleteLine,
  indentLess,
  indentMore,
  moveLineDown,
  moveLineUp,
  redo as historyRedo,
  selectCharBackward,
  selectGroupBackward,
  undo as historyUndo,
} from '@codemirror/commands';
import type {EditorView} from '@codemirror/view';
import {applyBlockType, blockTypeAt, type BlockType} from '../../editor/core/blocks';
import {toggleInlineFormat} from '../../editor/core/formats';

export type TextUnit = 'word' | 'character';
export type TextEdit = 'previous' | 'next' | 'select' | 'delete' | 'delete-line';
export type FormatMarker = '**' | '*' | '~~' | '`';
type Command = (view: EditorView) => boolean;

const TEXT_EDITS: Record<TextUnit, Record<Exclude<TextEdit, 'delete-line'>, Command>> = {
  word: {
    previous: cursorGroupBackward,
    next: cursorGroupForward,
    select: selectGroupBackward,
    delete: deleteGroupBackward,
  },
  character: {
    previous: cursorCharBackward,
    next: cursorCharForward,
    select: selectCharBackward,
    delete: deleteCharBackward,
  },
};

export interface DockHost {
  view(): EditorView | null;
  // A note is shown (not a repository source).
  editable(): boolean;
  reading(): boolean;
  // Sets reading mode and remembers it for the note.
  setReading(on: boolean): void;
  // The session's undo and redo; the plain editor history when not given.
  undo?(view: EditorView): boolean;
  redo?(view: EditorView): boolean;
}

type Picker = 'block' | 'format' | 'arrange' | 'selection' | 'text';

export class WritingDock {
  blockPickerOpen = $state(false);
  formatPickerOpen = $state(false);
  arrangePickerOpen = $state(false);
  selectionPickerOpen = $state(false);
  textEditingOpen = $state(false);
  textEditingUnit = $state<TextUnit>('word');
  // Raised on every editor update, so readings of the editor's state are reactive.
  #revision = $state(0);
  readonly #host: DockHost;

  constructor(host: DockHost) {
    this.#host = host;
  }

  get view(): EditorView | null {
    void this.#revision;
    return this.#host.view();
  }
  // The page calls this from the editor's update callback.
  editorUpdated() {
    this.#revision += 1;
  }
  get hasSelection(): boolean {
    const view = this.view;
    return view !== null && !view.state.selection.main.empty;
  }
  get reading(): boolean {
    return this.#host.reading();
  }
  get editable(): boolean {
    return this.#host.editable();
  }
  // A tap selects a word while text editing is open in word unit, outside reading mode.
  get wordTapActive() {
    return this.textEditingOpen && this.textEditingUnit === 'word' && !this.#host.reading();
  }

  get popupOpen() {
    return (
      this.blockPickerOpen ||
      this.formatPickerOpen ||
      this.arrangePickerOpen ||
      this.selectionPickerOpen ||
      this.textEditingOpen
    );
  }

  #openOnly(picker: Picker) {
    this.blockPickerOpen = picker === 'block';
    this.formatPickerOpen = picker === 'format';
    this.arrangePickerOpen = picker === 'arrange';
    this.selectionPickerOpen = picker === 'selection';
    this.textEditingOpen = picker === 'text';
  }

  openTextEditing() {
    this.#openOnly('text');
  }
  openBlocks() {
    this.#openOnly('block');
  }
  openFormatting() {
    this.#openOnly('format');
  }
  openArrange() {
    this.#openOnly('arrange');
  }
  // The selection actions: in reading mode, with a non-empty selection.
  openSelection() {
    const view = this.#host.view();
    if (!view || !this.#host.reading() || view.state.selection.main.empty) return;
    this.#openOnly('selection');
  }
  toggleUnit() {
    this.textEditingUnit = this.textEditingUnit === 'word' ? 'character' : 'word';
  }

  closePopups(refocus = false) {
    this.blockPickerOpen = false;
    this.formatPickerOpen = false;
    this.arrangePickerOpen = false;
    this.selectionPickerOpen = false;
    this.textEditingOpen = false;
    if (refocus) this.#refocus(this.#host.view());
  }

  // The open picker closed by the system Back action; answers whether one was open.
  back(): boolean {
    if (!this.popupOpen) return false;
    this.closePopups(true);
    return true;
  }

  #refocus(view: EditorView | null) {
    if (view && view === this.#host.view() && view.dom.isConnected && this.#host.editable())
      view.focus();
  }

  // The guard of every editing action: a view of an editable note, in writing mode.
  #writable(): EditorView | null {
    const view = this.#host.view();
    if (!view || !this.#host.editable() || this.#host.reading() || view.state.readOnly) return null;
    return view;
  }

  #edit(command: Command): boolean {
    const view = this.#writable();
    if (!view) return false;
    const done = command(view);
    this.#refocus(view);
    return done;
  }

  editText(action: TextEdit): boolean {
    return this.#edit(
      action === 'delete-line' ? deleteLine : TEXT_EDITS[this.textEditingUnit][action],
    );
  }

  undo() {
    return this.#edit((view) => (this.#host.undo ?? historyUndo)(view));
  }
  redo() {
    return this.#edit((view) => (this.#host.redo ?? historyRedo)(view));
  }
  indent() {
    return this.#edit(indentMore);
  }
  deindent() {
    return this.#edit(indentLess);
  }
  moveLineUp() {
    return this.#edit(moveLineUp);
  }
  moveLineDown() {
    return this.#edit(moveLineDown);
  }

  // Block types apply in reading mode too (the command carries the block-edit marker).
  applyBlock(type: BlockType): boolean {
    const view = this.#host.view();
    if (!view || !this.#host.editable()) return false;
    const done = applyBlockType(type)(view);
    this.closePopups();
    this.#refocus(view);
    return done;
  }

  get canFormat(): boolean {
    const view = this.view;
    if (!view || !this.#host.editable()) return false;
    return !this.#host.reading() || !view.state.selection.main.empty;
  }

  applyFormat(marker: FormatMarker): boolean {
    const view = this.#host.view();
    if (!view || !this.canFormat) return false;
    const done = toggleInlineFormat(marker, true)(view);
    this.closePopups();
    this.#refocus(view);
    return done;
  }

  toggleReading() {
    if (!this.#host.editable()) return;
    const writing = this.#host.reading();
    this.#host.setReading(!writing);
    if (writing) this.#refocus(this.#host.view());
  }

  currentBlockType(): BlockType | null {
    const view = this.view;
    return view ? blockTypeAt(view.state, view.state.selection.main.head) : null;
  }
}
