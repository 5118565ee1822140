// Builds the note editor: the base every editor has, then the option-dependent extensions in
// their fixed order inside one compartment, so an option change reconfigures the editor in place
// and keeps its undo history.
import {closeBrackets} from '@codemirror/autocomplete';
import {defaultKeymap, history, historyKeymap, indentWithTab} from '@codemirror/commands';
import {
  bracketMatching,
  defaultHighlightStyle,
  foldKeymap,
  indentOnInput,
  indentUnit,
} from '@codemirror/language';
import {highlightSelectionMatches, searchKeymap} from '@codemirror/search';
import {
  Compartment,
  EditorSelection,
  EditorState,
  Prec,
  type Extension,
  type Text,
} from '@codemirror/state';
import {
  crosshairCursor,
  drawSelection,
  dropCursor,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
  placeholder,
  rectangularSelection,
} from '@codemirror/view';
import type {EditorCallbacks, EditorOptions, EditorParts, NoteEditorHandle} from '../types';
import {applyBlockType, blockTypeAt, type BlockType} from './blocks';
import {noteMarkdown} from './dialect';
import {htmlPaste} from './htmlPaste';
import {foldGutter} from './foldGutter';
import {parseAhead} from './parseAhead';
import {editorKeymaps, headingLineNavigation} from './keymaps';
import {alignCursorEffect, lookaheadScrolling} from './lookahead';
import {readingMode} from './readingMode';
import {ninjaCursor, writingFade} from './cursorAids';
import {stableScroller} from './stableScroller';
import {flushTyping, typingBatch} from './typingBatch';
import {cancelTitleLookup, titledUrlPaste} from './titledPaste';
import {noteHighlighting} from './highlighting';
import {baseTheme, gutterVisibility, markdownHighlight, textSize} from './theme';
import {loadVim, vimLoaded, vimMode} from './vimMode';

export const HISTORY_MIN_DEPTH = 200;

// What every editor starts from, outside the options compartment.
export function editorBase(): Extension {
  return [
    indentUnit.of('  '),
    EditorState.allowMultipleSelections.of(true),
    highlightActiveLineGutter(),
    dropCursor(),
    indentOnInput(),
    highlightSpecialChars(),
    history({minDepth: HISTORY_MIN_DEPTH}),
    foldGutter(),
    drawSelection(),
    bracketMatching(),
    closeBrackets(),
    rectangularSelection(),
    crosshairCursor(),
    highlightSelectionMatches(),
    keymap.of([...defaultKeymap, ...searchKeymap, ...historyKeymap, ...foldKeymap, indentWithTab]),
    placeholder('Start writing…'),
    noteMarkdown,
    parseAhead,
    typingBatch,
  ];
}

// Theme, highlighting and, unless a review strips it, the live preview.
function commonBlock(parts: EditorParts, textSizePx: number, preview: boolean): Extension {
  const none: Extension = [];
  return [
    baseTheme,
    textSize(textSizePx),
    parts.hoverRange ?? none,
    parts.linkActions ?? none,
    parts.codeTheme ?? noteHighlighting(defaultHighlightStyle, {fallback: true}),
    markdownHighlight,
    highlightActiveLine(),
    parts.gutterMarkers ?? none,
    EditorView.lineWrapping,
    preview ? [parts.livePreview ?? none, writingFade()] : none,
  ];
}

// The reduced set of the Markdown editor of captured pages: text size 18 and the parts for the
// "automatic" code theme on the light scheme (supplied by the caller), no line numbers.
export function capturedPageEditorExtensions(parts: EditorParts = {}): Extension {
  return [
    commonBlock(parts, 18, true),
    parts.externalLinks ?? [],
    gutterVisibility(false, true),
    headingLineNavigation,
    parts.shortcutGutter ?? [],
    htmlPaste(),
    editorKeymaps,
  ];
}

// The option-dependent extensions, in the editor's fixed order.
export function buildEditorExtensions(options: EditorOptions): Extension {
  const parts = options.parts ?? {};
  const none: Extension = [];
  const writable = !options.readOnly;
  return [
    // Hidden line numbers cost a gutter element per line drawn, kept on every edit; they come in
    // only when shown, first of the gutters as before.
    options.lineNumbers ? Prec.high(lineNumbers()) : none,
    parts.sections ?? none,
    options.sectionActions ? (parts.sectionGutter ?? none) : none,
    options.vimMode ? vimMode() : none,
    commonBlock(parts, options.textSize, !options.pairingReview),
    stableScroller(),
    parts.externalLinks ?? none,
    options.readingMode && !options.readOnly && !options.pairingReview ? readingMode() : none,
    options.readOnly ? EditorState.readOnly.of(true) : none,
    gutterVisibility(options.lineNumbers, options.foldGutter),
    headingLineNavigation,
    htmlPaste(),
    editorKeymaps,
    options.ninjaCursor ? ninjaCursor() : none,
    lookaheadScrolling(options.lookaheadOffset),
    parts.hashtags ?? none,
    writable
      ? [
          options.sectionActions ? none : (parts.dividerGutter ?? none),
          options.titledUrlPaste ? titledUrlPaste(options.titledUrlPaste) : none,
          parts.shortcutGutter ?? none,
          parts.lineDrag ?? none,
          parts.wikiLinks ?? none,
        ]
      : none,
    parts.headingDecorations ?? none,
    parts.annotationGutter ?? none,
    options.interactions ?? none,
  ];
}

export function createEditorState(
  text: string,
  cursor: number,
  compartment: Compartment,
  options: EditorOptions,
  extra: Extension = [],
): EditorState {
  const at = Math.max(0, Math.min(cursor, text.length));
  return EditorState.create({
    doc: text,
    selection: EditorSelection.cursor(at),
    extensions: stateExtensions(compartment, options, extra),
  });
}

function stateExtensions(compartment: Compartment, options: EditorOptions, extra: Extension) {
  return [editorBase(), compartment.of(buildEditorExtensions(options)), extra];
}

export function createNoteEditorNow(
  parent: HTMLElement,
  initial: EditorOptions,
  callbacks: EditorCallbacks = {},
): NoteEditorHandle {
  const compartment = new Compartment();
  let options = initial;
  let documentId: string | null = null;
  let destroyed = false;
  let text: {doc: Text; string: string} | null = null;
  const listener = EditorView.updateListener.of((update) => callbacks.onUpdate?.(update));
  const view = new EditorView({
    parent,
    state: createEditorState('', 0, compartment, options, listener),
  });

  const apply = () => {
    if (destroyed) return;
    flushTyping(view);
    view.dispatch({effects: compartment.reconfigure(buildEditorExtensions(options))});
  };
  const ensureVim = () => {
    if (options.vimMode && !vimLoaded()) {
      loadVim().then(
        () => options.vimMode && apply(),
        (error) => console.error('Loading Vim mode failed', error),
      );
    }
  };
  ensureVim();

  return {
    view,
    get documentId() {
      return documentId;
    },
    setDocument(id, text, cursor = 0, restore) {
      flushTyping(view);
      if (id === documentId) {
        const at = Math.max(0, Math.min(cursor, text.length));
        view.dispatch({
          changes: {from: 0, to: view.state.doc.length, insert: text},
          selection: EditorSelection.cursor(at),
        });
        return;
      }
      documentId = id;
      // A note that brings its saved undo history starts from it (null: it starts fresh).
      const restored = restore?.(stateExtensions(compartment, options, listener)) ?? null;
      view.setState(restored ?? createEditorState(text, cursor, compartment, options, listener));
    },
    reconfigure(next) {
      options = next;
      ensureVim();
      apply();
    },
    setReadingMode(on) {
      // The page restores each note's remembered mode once it opens, mostly the mode it has;
      // reconfiguring rebuilds every decoration and scan of the note, so only a change does.
      if (options.readingMode === on) return;
      options = {...options, readingMode: on};
      apply();
    },
    getText() {
      // A long note's text is made once per change, however often it is asked for; joining its
      // lines at once costs the engine a fraction of adding them up one by one (toString).
      // Keys still waiting in a run (typingBatch.ts) are not in it: a read never changes the text.
      const doc = view.state.doc;
      if (text?.doc !== doc) text = {doc, string: doc.toJSON().join('\n')};
      return text.string;
    },
    focus: () => view.focus(),
    cancelPendingLookup: () => view.dispatch({effects: cancelTitleLookup.of(null)}),
    alignCursor: () => view.dispatch({effects: alignCursorEffect.of(null)}),
    applyBlockType: (type: BlockType) => {
      flushTyping(view);
      return applyBlockType(type)(view);
    },
    blockTypeAtCursor: () => blockTypeAt(view.state, view.state.selection.main.head),
    destroy() {
      flushTyping(view);
      destroyed = true;
      view.destroy();
    },
  };
}
