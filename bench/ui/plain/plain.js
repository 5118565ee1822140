// The plain page of the editor benchmark: CodeMirror 6 from the packages the UI pins, with the
// Markdown language and nothing else. Bundled by run.sh with the UI's esbuild.
import {markdown} from '@codemirror/lang-markdown';
import {EditorState} from '@codemirror/state';
import {EditorView} from '@codemirror/view';

const extensions = [markdown()];
const view = new EditorView({
  parent: document.getElementById('editor'),
  state: EditorState.create({doc: '', extensions}),
});

// What the measuring script (measure.js) uses on this page.
window.__plainEditor = {
  view,
  setDocument(text) {
    view.setState(EditorState.create({doc: text, extensions}));
  },
};
