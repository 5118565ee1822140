// The note editor's public surface. Importing this file loads no editor code: the editor is a
// chunk of its own, fetched by the first createNoteEditor call; Vim, the HTML paste converter and
// the code-block language modes are further chunks fetched when first needed.
//
//   const editor = await createNoteEditor(parent, options, {onUpdate});
//   editor.setDocument(note.id, note.text, cursor); // one editor per document identity
//   editor.reconfigure({...options, vimMode: true}); // in place; the undo history stays
//   editor.setReadingMode(true); editor.getText(); editor.focus(); editor.alignCursor();
//   editor.applyBlockType('task'); editor.blockTypeAtCursor(); editor.destroy();
//
// The loaded module (loadEditorModule) also gives `noteLanguage` (the Markdown dialect, for the
// read-only previews) and `capturedPageEditorExtensions` (the reduced set for captured pages).
//
// Other editor parts hand their extensions in through `options.parts`, which places each at its
// fixed position in the extension order; the page adds its own through `options.interactions`.
import type {EditorCallbacks, EditorOptions, NoteEditorHandle} from './types';

export type {
  BlockType,
  EditorCallbacks,
  EditorOptions,
  EditorParts,
  NoteEditorHandle,
  NoteListItem,
  TitledUrlPaste,
} from './types';

export const DEFAULT_EDITOR_OPTIONS: EditorOptions = {
  readOnly: false,
  readingMode: false,
  pairingReview: false,
  colorScheme: 'light',
  codeTheme: 'automatic',
  vimMode: false,
  ninjaCursor: false,
  lineNumbers: false,
  foldGutter: true,
  lookaheadOffset: 40,
  textSize: 18,
};

export function loadEditorModule() {
  return import('./core/module');
}

export async function createNoteEditor(
  parent: HTMLElement,
  options: EditorOptions,
  callbacks: EditorCallbacks = {},
): Promise<NoteEditorHandle> {
  const {createNoteEditorNow} = await loadEditorModule();
  return createNoteEditorNow(parent, options, callbacks);
}

export {readTitleThrough, type LinkTitleSource} from './titleLookup';
