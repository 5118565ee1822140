// The read-only previews of the History dialog: a saved version's text, or the current note as a
// comparison against it. Imports the editor's packages; the dialog loads this file on demand.
import {getChunks, goToNextChunk, goToPreviousChunk, unifiedMergeView} from '@codemirror/merge';
import {EditorState, type Extension} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {noteMarkdown} from '../editor/core/dialect';

const previewTheme = EditorView.theme({
  '&': {fontSize: '14px', maxHeight: '55dvh', backgroundColor: 'var(--tv-paper, #f7f6f2)'},
  '.cm-scroller': {overflow: 'auto'},
  '.cm-content': {padding: '12px'},
  '.cm-deletedChunk': {borderLeft: '3px solid #b65d56', backgroundColor: '#b65d5615'},
  '.cm-insertedLine, .cm-changedLine': {backgroundColor: '#49916a18'},
});

function base(label: string): Extension {
  return [
    noteMarkdown,
    EditorView.lineWrapping,
    EditorState.readOnly.of(true),
    EditorView.editable.of(false),
    EditorView.contentAttributes.of({'aria-label': label}),
    previewTheme,
  ];
}

export interface VersionPreview {
  // The number of differences (0 for the saved text).
  differences(): number;
  next(): void;
  previous(): void;
  destroy(): void;
}

// `original` given: `text` (the current note) compared against it; else `text` alone.
export function createVersionPreview(
  parent: HTMLElement,
  text: string,
  original: string | null,
): VersionPreview {
  const extensions: Extension[] =
    original === null
      ? [base('Saved version content')]
      : [
          base('Comparison with current note'),
          unifiedMergeView({
            original,
            mergeControls: false,
            syntaxHighlightDeletions: false,
            collapseUnchanged: {margin: 3, minSize: 8},
          }),
        ];
  const view = new EditorView({parent, state: EditorState.create({doc: text, extensions})});
  return {
    differences: () => (original === null ? 0 : (getChunks(view.state)?.chunks.length ?? 0)),
    next: () => void goToNextChunk(view),
    previous: () => void goToPreviousChunk(view),
    destroy: () => view.destroy(),
  };
}
