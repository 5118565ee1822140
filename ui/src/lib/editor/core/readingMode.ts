// Reading mode: the note cannot be typed into, yet block commands from the writing tools still
// change it (they carry the block-edit marker).
import {EditorState, type Extension} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {blockEdit, readingModeActive} from './annotations';

const cancel = (event: Event) => {
  event.preventDefault();
  return true;
};

// Made once, as a theme made per call would be mounted again (see core/theme.ts).
const readingTheme = EditorView.theme({
  '&:has(.tv-reading-mode) .cm-cursorLayer, &:has(.tv-reading-mode) .cm-dropCursor': {
    display: 'none',
  },
  '.tv-reading-mode': {caretColor: 'transparent'},
});

export function readingMode(): Extension {
  return [
    EditorState.readOnly.of(true),
    readingModeActive.of(true),
    EditorState.transactionFilter.of((tr) => {
      if (!tr.docChanged || tr.annotation(blockEdit)) return tr;
      return tr.isUserEvent('input') || tr.isUserEvent('delete') || tr.isUserEvent('move')
        ? []
        : tr;
    }),
    EditorView.contentAttributes.of({inputmode: 'none', class: 'tv-reading-mode'}),
    EditorView.domEventHandlers({beforeinput: cancel, paste: cancel, drop: cancel}),
    readingTheme,
  ];
}
