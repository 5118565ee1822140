// The Markdown editor of a captured page: the note editor's reduced set (text size 18, the
// "automatic" code theme on the light scheme, the live preview, no line numbers), read-only
// until the user asks to edit. Imports the editor's packages: the view loads this file on demand.
import {noteHighlighting} from '../editor/core/highlighting';
import {Compartment, EditorState} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {capturedPageEditorExtensions, editorBase} from '../editor/core/surface';
import {livePreview} from '../editor/preview/livePreview';
import {codeHighlightStyle} from '../settings/codeHighlight';

export interface WebMarkdownEditor {
  readonly view: EditorView;
  setReadOnly(readOnly: boolean): void;
  // Replaces the text (a reload, a discard); not an edit of the user.
  setText(text: string): void;
  destroy(): void;
}

export function createWebMarkdownEditor(
  parent: HTMLElement,
  text: string,
  readOnly: boolean,
  onChange: (text: string) => void,
): WebMarkdownEditor {
  const editable = new Compartment();
  const lock = (on: boolean) => [EditorState.readOnly.of(on), EditorView.editable.of(!on)];
  let replacing = false;
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: text,
      extensions: [
        editorBase(),
        capturedPageEditorExtensions({
          codeTheme: noteHighlighting(codeHighlightStyle('automatic', 'light')),
          livePreview: livePreview(),
        }),
        editable.of(lock(readOnly)),
        EditorView.contentAttributes.of({'aria-label': 'Captured Markdown'}),
        EditorView.updateListener.of((u) => {
          if (u.docChanged && !replacing) onChange(u.state.doc.toString());
        }),
      ],
    }),
  });
  return {
    view,
    setReadOnly: (on) => view.dispatch({effects: editable.reconfigure(lock(on))}),
    setText(next) {
      if (next === view.state.doc.toString()) return;
      replacing = true;
      try {
        view.dispatch({changes: {from: 0, to: view.state.doc.length, insert: next}});
      } finally {
        replacing = false;
      }
    },
    destroy: () => view.destroy(),
  };
}
