// Editors mounted in the test document with their syntax tree complete, as the editor's parse
// worker leaves it once idle; `unmountAll` removes them after each test.
import {EditorState} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {forceParsing} from '@codemirror/language';

const views: EditorView[] = [];

export function mountEditor(state: EditorState): EditorView {
  const parent = document.createElement('div');
  document.body.append(parent);
  const view = new EditorView({parent, state});
  forceParsing(view, state.doc.length, 10_000);
  views.push(view);
  return view;
}

export function unmountAll() {
  views.splice(0).forEach((v) => v.destroy());
  document.body.innerHTML = '';
}
