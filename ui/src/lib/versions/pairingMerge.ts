// The merge review of a pairing decision: the draft (the note's text) as a merge view against the
// baseline. Red shows the text before pairing, green the draft; each difference can keep either
// side or both. Imports the editor's packages; the note page loads this file on demand.
import {history, historyKeymap, defaultKeymap, isolateHistory} from '@codemirror/commands';
import {
  acceptChunk,
  getChunks,
  getOriginalDoc,
  goToNextChunk,
  goToPreviousChunk,
  originalDocChangeEffect,
  rejectChunk,
  unifiedMergeView,
} from '@codemirror/merge';
import {ChangeSet, EditorState, Transaction, type Extension} from '@codemirror/state';
import {EditorView, keymap} from '@codemirror/view';
import {USER_EVENTS} from '../editor/core/annotations';
import {noteMarkdown} from '../editor/core/dialect';

export const PAIRING_MERGE_TEXTS = {
  keepShared: 'Keep shared',
  keepBefore: 'Keep before pairing',
} as const;

export interface PairingMergeEditor {
  readonly view: EditorView;
  // The differences left between the draft and the baseline.
  differences(): number;
  next(): void;
  previous(): void;
  // The difference under the cursor (or the first) keeps one side, or both.
  keepBefore(): boolean;
  keepShared(): boolean;
  keepBoth(): boolean;
  destroy(): void;
}

export interface PairingMergeCallbacks {
  // The draft or the baseline changed (a choice, typing): both as they now read.
  changed(content: string, baseline: string): void;
}

const reviewTheme = EditorView.theme({
  '.cm-deletedChunk': {borderLeft: '3px solid #b65d56', backgroundColor: '#b65d5615'},
  '.cm-insertedLine, .cm-changedLine': {backgroundColor: '#49916a18'},
  '.cm-chunkButtons button': {font: '12px sans-serif', marginRight: '6px'},
});

// The chunk under `pos`, else the first one.
function chunkAt(state: EditorState, pos: number) {
  const chunks = getChunks(state)?.chunks ?? [];
  return chunks.find((c) => c.fromB <= pos && pos <= c.endB) ?? chunks[0] ?? null;
}

export function createPairingMergeEditor(
  parent: HTMLElement,
  draft: string,
  baseline: string,
  callbacks: PairingMergeCallbacks,
): PairingMergeEditor {
  const button = (label: string, action: (e: MouseEvent) => void) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.addEventListener('mousedown', (e) => e.preventDefault());
    b.addEventListener('click', action);
    return b;
  };
  const extensions: Extension = [
    history(),
    keymap.of([
      {key: 'Alt-ArrowDown', run: goToNextChunk},
      {key: 'Alt-ArrowUp', run: goToPreviousChunk},
      ...historyKeymap,
      ...defaultKeymap,
    ]),
    noteMarkdown,
    EditorView.lineWrapping,
    EditorView.contentAttributes.of({'aria-label': 'Pairing merge review'}),
    reviewTheme,
    unifiedMergeView({
      original: baseline,
      syntaxHighlightDeletions: false,
      collapseUnchanged: {margin: 3, minSize: 8},
      // Accepting makes the baseline take the draft's side (the shared text); rejecting puts the
      // text before pairing back into the draft.
      mergeControls: (type, action) =>
        button(
          type === 'accept' ? PAIRING_MERGE_TEXTS.keepShared : PAIRING_MERGE_TEXTS.keepBefore,
          action,
        ),
    }),
    EditorView.updateListener.of((update) => {
      const originalChanged = getOriginalDoc(update.startState) !== getOriginalDoc(update.state);
      if (update.docChanged || originalChanged)
        callbacks.changed(update.state.doc.toString(), getOriginalDoc(update.state).toString());
    }),
  ];
  const view = new EditorView({parent, state: EditorState.create({doc: draft, extensions})});
  const cursor = () => view.state.selection.main.head;
  const oneStep = (run: (pos: number) => boolean) => {
    const chunk = chunkAt(view.state, cursor());
    return chunk ? run(chunk.fromB) : false;
  };
  return {
    view,
    differences: () => getChunks(view.state)?.chunks.length ?? 0,
    next: () => void goToNextChunk(view),
    previous: () => void goToPreviousChunk(view),
    keepBefore: () => oneStep((pos) => rejectChunk(view, pos)),
    keepShared: () => oneStep((pos) => acceptChunk(view, pos)),
    keepBoth() {
      const state = view.state;
      const chunk = chunkAt(state, cursor());
      if (!chunk) return false;
      const original = getOriginalDoc(state);
      const before = original.sliceString(chunk.fromA, chunk.endA);
      const drafted = state.doc.sliceString(chunk.fromB, chunk.endB);
      const joint = before && drafted && !before.endsWith('\n') ? '\n' : '';
      const both = before + joint + drafted;
      const originalChanges = ChangeSet.of(
        {from: chunk.fromA, to: chunk.endA, insert: both},
        original.length,
      );
      view.dispatch({
        changes: {from: chunk.fromB, to: chunk.endB, insert: both},
        effects: originalDocChangeEffect(state, originalChanges),
        annotations: [
          isolateHistory.of('full'),
          Transaction.userEvent.of(USER_EVENTS.pairingMerge),
        ],
      });
      return true;
    },
    destroy: () => view.destroy(),
  };
}
