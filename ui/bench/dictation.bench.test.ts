// @vitest-environment jsdom
// Continuous dictation into a large note: 10,000 phrases polled through the dictation client
// (command client, answer checks, sequence rule, capture target) into a 1 MB note, against the
// same insertions dispatched as bare editor transactions; target: at most 1.2 times. Prints its figures;
// fails only when the insertions go wrong.
//
//   npx vitest run -c bench/vitest.config.ts
import {describe, expect, it} from 'vitest';
import {history} from '@codemirror/commands';
import {EditorState, Transaction, type TransactionSpec} from '@codemirror/state';
import type {EditorView} from '@codemirror/view';
import {DEFAULT_EDITOR_OPTIONS} from '../src/lib/editor';
import {createNoteEditorNow} from '../src/lib/editor/core/surface';
import {historyBoundary, USER_EVENTS} from '../src/lib/editor/core/annotations';
import {CommandClient} from '../src/lib/ipc/client';
import {dictationCommands} from '../src/lib/mobile/dictation/answers';
import {editorCaptureTarget} from '../src/lib/mobile/dictation/capture';
import {DictationClient} from '../src/lib/mobile/dictation/client.svelte';
import {note} from './notes';

// Collects the garbage of the previous run before timing the next, when the runtime allows it
// (node --expose-gc), so that neither run pays for the other's.
const settleHeap = () => (globalThis as {gc?: () => void}).gc?.();

const MOUNTED_PHRASES = Number(process.env.DICTATION_MOUNTED_PHRASES ?? 200);
const phrase = (n: number) => `phrase ${n}`;

// The editor as the two runs see it, the cursor at the end of the note. "state": its state with
// the undo history, dispatch applying each transaction, no drawing; the client's own cost shows
// plainest here. "mounted": the note page's editor mounted in jsdom, where every transaction also
// updates the view (tens of milliseconds over a 1 MB note, since jsdom lays nothing out and the
// view draws every line), so that run takes fewer phrases.
type Kind = 'state' | 'mounted';
function mountEditor(text: string, kind: Kind) {
  if (kind === 'mounted') {
    const parent = document.createElement('div');
    document.body.append(parent);
    const editor = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
    editor.setDocument('n', text, text.length);
    return {
      view: editor.view,
      done() {
        editor.destroy();
        parent.remove();
      },
    };
  }
  const view = {
    state: EditorState.create({
      doc: text,
      selection: {anchor: text.length},
      extensions: [history()],
    }),
    dom: {isConnected: true},
    dispatch(spec: Transaction | TransactionSpec) {
      view.state = (spec instanceof Transaction ? spec : view.state.update(spec)).state;
    },
    focus() {},
  };
  return {view: view as unknown as EditorView, done() {}};
}

// The service answers every poll with the next phrase, as a continuous dictation that keeps up.
async function throughClient(text: string, kind: Kind, phrases: number): Promise<number> {
  const {view, done} = mountEditor(text, kind);
  const client = new CommandClient(async (command, args) => {
    if (command === 'poll_dictation') {
      const n = (args as {afterSequence: number}).afterSequence + 1;
      return {state: 'recording', listening: true, text: phrase(n), sequence: n};
    }
    if (command === 'start_dictation') return {state: 'recording', listening: true};
    return {state: 'ready'};
  });
  const dictation = new DictationClient({
    native: dictationCommands(client),
    canUseMicrophone: () => true,
    // No frames run here: the view is not painted between phrases.
    capture: () => editorCaptureTarget({view, stillShown: () => true, requestFrame: () => {}}),
  });
  await dictation.show();
  settleHeap();
  const start = performance.now();
  for (let i = 0; i < phrases; i++) await dictation.tick();
  const took = performance.now() - start;
  expect(dictation.acknowledgedSequence).toBe(phrases);
  expect(view.state.doc.length).toBeGreaterThan(text.length + phrases * 8);
  done();
  return took;
}

// The same insertions, each one transaction dispatched straight into the view.
function bare(text: string, kind: Kind, phrases: number): number {
  const {view, done} = mountEditor(text, kind);
  settleHeap();
  const start = performance.now();
  for (let i = 1; i <= phrases; i++) {
    const {from, to} = view.state.selection.main;
    const insert = i === 1 ? phrase(i) : ` ${phrase(i)}`;
    view.dispatch({
      changes: {from, to, insert},
      selection: {anchor: from + insert.length},
      userEvent: USER_EVENTS.dictation,
      annotations: historyBoundary.of('full'),
      scrollIntoView: true,
    });
  }
  const took = performance.now() - start;
  done();
  return took;
}

describe('dictation into a 1 MB note', () => {
  for (const [kind, phrases] of [
    ['state', 10_000],
    ['mounted', MOUNTED_PHRASES],
  ] as const)
    it(`${phrases} phrases, ${kind} editor: client vs bare transactions`, async () => {
      const text = note(1_000_000);
      const ratios: number[] = [];
      for (let run = 0; run < 3; run++) {
        const plain = bare(text, kind, phrases);
        const client = await throughClient(text, kind, phrases);
        ratios.push(client / plain);
        console.log(
          `${kind} run ${run + 1}: client ${client.toFixed(0)} ms, bare ${plain.toFixed(0)} ms, ` +
            `ratio ${(client / plain).toFixed(2)}`,
        );
      }
      const median = [...ratios].sort((a, b) => a - b)[1];
      console.log(`${kind} editor, ${phrases} phrases, ratio (median of 3): ${median.toFixed(2)}`);
    });
});

Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();
