// The capture target: where dictated text goes. Bound to one note in one editor when the panel
// opens; once that note, editor or its writability is gone it stays gone, so no later phrase can
// land in another document.

import type {EditorState} from '@codemirror/state';
import type {EditorView} from '@codemirror/view';
import {historyBoundary, USER_EVENTS} from '../../editor/core/annotations';

export const DOCUMENT_CHANGED = 'The document changed; reopen Dictation before inserting.';
export const NOT_ACCEPTED = 'The editor did not accept the dictation phrase.';

export interface CaptureTarget {
  isCurrent(): boolean;
  // Inserts at the selection, or throws with the reason.
  insert(text: string): void;
}

export interface CaptureBinding {
  view: EditorView;
  // Whether the workspace still shows this note in this editor, writable.
  stillShown(): boolean;
  requestFrame?: (run: () => void) => void;
}

const SPACE = /\s/;

export function editorCaptureTarget(binding: CaptureBinding): CaptureTarget {
  const {view} = binding;
  const frame = binding.requestFrame ?? ((run) => requestAnimationFrame(run));
  let lost = false;
  let inserted = false;
  // The state after this target's last insertion and its last character: while the editor still
  // holds that state, the character before the cursor is known without reading the document.
  let after: EditorState | null = null;
  let lastChar: string | null = null;
  // One focus request per frame, for the latest insertion: an earlier one would find the state
  // changed and do nothing anyway.
  let framePending = false;
  const focusOnFrame = () => {
    framePending = false;
    if (isCurrent() && view.state === after) view.focus();
  };
  const isCurrent = () => {
    if (!lost && (!binding.stillShown() || view.state.readOnly || !view.dom.isConnected))
      lost = true;
    return !lost;
  };
  const charBefore = (state: EditorState, pos: number) =>
    state === after && lastChar !== null && pos === state.selection.main.head
      ? lastChar
      : state.sliceDoc(pos - 1, pos);
  return {
    isCurrent,
    insert(text) {
      if (!isCurrent()) throw new Error(DOCUMENT_CHANGED);
      const state = view.state;
      const {from, to} = state.selection.main;
      // Phrases after the first are separated by one space unless either side has one.
      const spaced =
        inserted && from > 0 && !SPACE.test(charBefore(state, from)) && !SPACE.test(text.charAt(0))
          ? ` ${text}`
          : text;
      const tr = state.update({
        changes: {from, to, insert: spaced},
        selection: {anchor: from + spaced.length},
        userEvent: USER_EVENTS.dictation,
        annotations: historyBoundary.of('full'),
        scrollIntoView: true,
      });
      if (!tr.docChanged) throw new Error(NOT_ACCEPTED);
      view.dispatch(tr);
      if (view.state.doc !== tr.newDoc) {
        if (view.state.doc !== state.doc) lost = true;
        throw new Error(NOT_ACCEPTED);
      }
      inserted = true;
      after = view.state;
      lastChar = spaced === '' ? null : spaced.charAt(spaced.length - 1);
      if (!framePending) {
        framePending = true;
        frame(focusOnFrame);
      }
    },
  };
}
