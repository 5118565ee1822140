// The plain CodeMirror page itself: a bare editor with the given extensions and nothing else,
// and what the measuring scripts use on it (window.__plainEditor).
import {EditorState} from '@codemirror/state';
import {EditorView} from '@codemirror/view';

export function plainPage(extensions) {
  const view = new EditorView({
    parent: document.getElementById('editor'),
    state: EditorState.create({doc: '', extensions}),
  });
  window.__plainEditor = {
    view,
    setDocument(text) {
      view.setState(EditorState.create({doc: text, extensions}));
    },
  };
}
