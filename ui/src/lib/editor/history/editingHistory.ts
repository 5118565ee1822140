// The undo history that travels with every save: the editor state's JSON with its history field,
// each undo event stamped with the time it was made, cut to the limits below. Opening a note
// rebuilds the editor (and the title's own history) from it; a history that cannot be rebuilt
// or replayed fails there, and the note opens with a fresh history instead.
//
// Imports the editor's packages: only the editor chunk and the note page's dynamic imports load
// this file.
import {
  history,
  historyField,
  isolateHistory,
  redo,
  redoDepth,
  undo,
  undoDepth,
} from '@codemirror/commands';
import {EditorSelection, EditorState, Prec, Transaction, type Extension} from '@codemirror/state';
import {keymap, type EditorView} from '@codemirror/view';
import type {EditingHistory, JsonValue} from '../../ipc/types';
import type {CapturedHistory, EditorPort} from '../session/editingSession.svelte';
import {changedStretch} from '../session/noteForms';
import {type CheckpointWalk, checkpointWalk} from '../core/annotations';
import {EDITING_HISTORY_CODEC} from './codec';

export {EDITING_HISTORY_CODEC};
// Of the undo list only the newest events are kept, and of those none older than two days.
export const HISTORY_EVENT_LIMIT = 200;
export const HISTORY_AGE_LIMIT_MS = 172_800_000;
// One more than the limit: a history that replays this often in each direction replays fully.
const REPLAY_STEPS = HISTORY_EVENT_LIMIT + 1;

export const HISTORY_TEXTS = {
  unsupportedCodec: 'Unsupported editing-history codec',
  notRestored: 'Previous undo data could not be restored. Its saved copy is preserved. ',
} as const;

interface EventJson {
  changes?: JsonValue;
  mapped?: JsonValue;
  startSelection?: JsonValue;
  selectionsAfter: JsonValue[];
  recordedAt?: number;
}

export interface HistoryStateJson {
  doc: string;
  selection: JsonValue;
  history: {done: EventJson[]; undone: EventJson[]};
}

// The history extension every restored state carries; the note editor's own set includes it.
export const historyExtension: Extension = history({minDepth: HISTORY_EVENT_LIMIT});

// When each undo event was made, keyed by CodeMirror's event object (which a state keeps as long
// as the event is unchanged; an event that grows by merged typing is a new object).
const eventTimes = new WeakMap<object, number>();

function liveEvents(state: EditorState): {done: object[]; undone: object[]} | null {
  const value = state.field(historyField, false) as {done?: unknown; undone?: unknown} | undefined;
  if (!value || !Array.isArray(value.done) || !Array.isArray(value.undone)) return null;
  return {done: value.done as object[], undone: value.undone as object[]};
}

// Stamps the events made since the last call with `now`. Called on every editor change, so each
// event keeps about the time it was made; events reached only by a capture get the capture time.
export function stampHistory(state: EditorState, now: number) {
  const live = liveEvents(state);
  if (!live) return;
  for (const list of [live.done, live.undone]) {
    for (let i = list.length - 1; i >= 0 && !eventTimes.has(list[i]); i--)
      eventTimes.set(list[i], now);
  }
}

// The state's JSON with its history, each event with its `recordedAt`, cut to the limits: the
// newest 200 undo events less the leading ones older than two days, the newest 200 redo events.
// The state's text, given by whoever already holds it (a long note is then not copied out of
// the editor once more).
export type StateText = (state: EditorState) => string;
const ownText: StateText = (state) => state.doc.toString();

// The history field's own JSON writer, which the state's JSON form uses; reached directly so
// that the form does not copy the text a second time. Without it, the whole form is made.
const historyWriter = (historyField as unknown as {spec?: {toJSON?: unknown}}).spec?.toJSON as
  ((value: unknown, state: EditorState) => HistoryStateJson['history']) | undefined;

function stateJson(state: EditorState, text: StateText): HistoryStateJson {
  const value = state.field(historyField, false);
  if (!historyWriter || value === undefined)
    return state.toJSON({history: historyField}) as unknown as HistoryStateJson;
  return {
    doc: text(state),
    selection: state.selection.toJSON() as JsonValue,
    history: historyWriter(value, state),
  };
}

export function captureState(
  state: EditorState,
  now: number,
  text: StateText = ownText,
): HistoryStateJson {
  const json = stateJson(state, text);
  const live = liveEvents(state);
  const stamp = (list: EventJson[], objects: object[] | undefined) =>
    list.map((event, i) => {
      const object = objects?.[i];
      let at = object ? eventTimes.get(object) : undefined;
      if (at === undefined) {
        at = now;
        if (object) eventTimes.set(object, at);
      }
      return {...event, recordedAt: at};
    });
  let done = stamp(json.history.done, live?.done).slice(-HISTORY_EVENT_LIMIT);
  let old = 0;
  while (old < done.length && done[old].recordedAt! < now - HISTORY_AGE_LIMIT_MS) old++;
  done = done.slice(old);
  const undone = stamp(json.history.undone, live?.undone).slice(-HISTORY_EVENT_LIMIT);
  return {doc: json.doc, selection: json.selection, history: {done, undone}};
}

// The state with its whole text replaced by `text` as one undo step of its own (a checkpoint or
// a restored version).
export function withCheckpoint(state: EditorState, text: string): EditorState {
  if (state.doc.toString() === text) return state;
  return state.update({
    changes: {from: 0, to: state.doc.length, insert: text},
    selection: EditorSelection.cursor(0),
    annotations: [isolateHistory.of('full'), Transaction.userEvent.of('history.checkpoint')],
  }).state;
}

function fromJson(json: HistoryStateJson, extensions: Extension): EditorState {
  const state = EditorState.fromJSON(json, {extensions}, {history: historyField});
  const live = liveEvents(state);
  if (!live) throw new Error('Editing history has no undo list');
  // The rebuilt events keep the times they were saved with.
  json.history.done.forEach((e, i) => {
    if (typeof e.recordedAt === 'number' && live.done[i])
      eventTimes.set(live.done[i], e.recordedAt);
  });
  json.history.undone.forEach((e, i) => {
    if (typeof e.recordedAt === 'number' && live.undone[i])
      eventTimes.set(live.undone[i], e.recordedAt);
  });
  return state;
}

function asStateJson(value: unknown): HistoryStateJson {
  const v = value as Partial<HistoryStateJson> | null;
  if (
    !v ||
    typeof v !== 'object' ||
    typeof v.doc !== 'string' ||
    !v.history ||
    !Array.isArray(v.history.done) ||
    !Array.isArray(v.history.undone)
  )
    throw new Error('Editing history is not an editor state');
  return v as HistoryStateJson;
}

// Undo, then redo, as far as they go on a copy: a history whose events do not fit its text
// throws here instead of on the user's first undo.
function replay(state: EditorState) {
  let copy = state;
  const target = {
    get state() {
      return copy;
    },
    dispatch: (tr: Transaction) => {
      copy = tr.state;
    },
  };
  for (let i = 0; i < REPLAY_STEPS && undo(target); i++);
  for (let i = 0; i < REPLAY_STEPS && redo(target); i++);
}

// Rebuilds a state from its saved JSON (with `extensions`, which must include the history
// extension), applying the limits, and checks that it replays. When its text is not `text` (the
// note changed since), the difference is applied outside the undo history. Throws on any fault.
export function restoreState(
  saved: unknown,
  text: string,
  extensions: Extension,
  now: number,
): EditorState {
  let state = fromJson(asStateJson(saved), extensions);
  state = fromJson(captureState(state, now), extensions);
  replay(state);
  const had = state.doc.toString();
  if (had !== text) {
    const {from, beforeTo, afterTo} = changedStretch(had, text);
    state = state.update({
      changes: {from, to: beforeTo, insert: text.slice(from, afterTo)},
      annotations: Transaction.addToHistory.of(false),
    }).state;
  }
  return state;
}

// Both editors of a note rebuilt from the history it was opened with. Throws when the history
// has another codec or cannot be rebuilt or replayed; the page then starts both fresh.
export function restoreNoteHistory(
  saved: EditingHistory,
  content: string,
  title: string,
  bodyExtensions: Extension,
  now: number,
): {body: EditorState; title: TitleHistory} {
  if (saved.codec !== EDITING_HISTORY_CODEC) throw new Error(HISTORY_TEXTS.unsupportedCodec);
  const body = restoreState(saved.state, content, bodyExtensions, now);
  const titleHistory =
    saved.titleState === undefined || saved.titleState === null
      ? new TitleHistory(title)
      : TitleHistory.restore(saved.titleState, title, now);
  return {body, title: titleHistory};
}

// The title's own undo history: a state without a view. Input from the title field enters it as
// "input.type"; saved text (a save answer) does not.
export class TitleHistory {
  state: EditorState;

  constructor(text: string, state?: EditorState) {
    this.state = state ?? EditorState.create({doc: text, extensions: historyExtension});
  }

  static restore(saved: unknown, text: string, now: number): TitleHistory {
    return new TitleHistory(text, restoreState(saved, text, historyExtension, now));
  }

  get text() {
    return this.state.doc.toString();
  }

  // The field now reads `text`: a typed change (an undo step).
  input(text: string) {
    this.apply(text, true);
  }

  // Text set from outside the field (a save answer): not an undo step.
  set(text: string) {
    this.apply(text, false);
  }

  checkpoint(text: string) {
    this.state = withCheckpoint(this.state, text);
  }

  private apply(text: string, undoable: boolean) {
    const had = this.text;
    if (had === text) return;
    const {from, beforeTo, afterTo} = changedStretch(had, text);
    this.state = this.state.update({
      changes: {from, to: beforeTo, insert: text.slice(from, afterTo)},
      annotations: undoable
        ? Transaction.userEvent.of('input.type')
        : Transaction.addToHistory.of(false),
    }).state;
    stampHistory(this.state, Date.now());
  }

  undo(): boolean {
    return this.run(undo);
  }

  redo(): boolean {
    return this.run(redo);
  }

  private run(command: typeof undo): boolean {
    let next: EditorState | null = null;
    command({state: this.state, dispatch: (tr) => (next = tr.state)});
    if (!next) return false;
    this.state = next;
    return true;
  }
}

// What the page's editor is to the history: its current state and a way to change it. Null
// while no editor shows the note.
export interface BodyHolder {
  readonly state: EditorState;
  dispatch(tr: Transaction): void;
}

// The session's history side of the editor port over the body editor and the title history.
export function historyPort(
  body: () => BodyHolder | null,
  title: () => TitleHistory,
  text: StateText = ownText,
): Required<Pick<EditorPort, 'captureHistory' | 'captureCheckpoint' | 'takeCheckpoint'>> {
  return {
    captureHistory(now): CapturedHistory | null {
      const holder = body();
      if (!holder) return null;
      return {
        state: asJson(captureState(holder.state, now, text)),
        titleState: asJson(captureState(title().state, now)),
      };
    },
    captureCheckpoint(titleText, content, now): CapturedHistory | null {
      const holder = body();
      if (!holder) return null;
      return {
        state: asJson(captureState(withCheckpoint(holder.state, content), now)),
        titleState: asJson(captureState(withCheckpoint(title().state, titleText), now)),
      };
    },
    takeCheckpoint(titleText, content) {
      const holder = body();
      if (holder && holder.state.doc.toString() !== content) {
        holder.dispatch(
          holder.state.update({
            changes: {from: 0, to: holder.state.doc.length, insert: content},
            selection: EditorSelection.cursor(0),
            annotations: [
              isolateHistory.of('full'),
              Transaction.userEvent.of('history.checkpoint'),
            ],
          }),
        );
      }
      title().checkpoint(titleText);
    },
  };
}

const asJson = (state: HistoryStateJson) => state as unknown as JsonValue;

// The histories a note opens with: rebuilt from its saved undo data, or fresh. `body` is null
// when the editor starts fresh; `error` tells why saved undo data was not used.
export function openNoteHistory(
  saved: EditingHistory | null | undefined,
  content: string,
  title: string,
  bodyExtensions: Extension,
  now: number,
): {body: EditorState | null; title: TitleHistory; error: string | null} {
  if (!saved) return {body: null, title: new TitleHistory(title), error: null};
  try {
    const restored = restoreNoteHistory(saved, content, title, bodyExtensions, now);
    return {...restored, error: null};
  } catch (e) {
    const error = e instanceof Error ? e.message : String(e);
    return {body: null, title: new TitleHistory(title), error};
  }
}

// Undo and redo that walk back through saved checkpoints when the undo history runs out. While
// the walk goes on (`coarse`), the gestures swap: redo goes back, undo comes forward again.
export type CheckpointUndo = CheckpointWalk;

export function undoGesture(view: EditorView, walk: CheckpointUndo): boolean {
  if (walk.coarse() && redoDepth(view.state) > 0) return redo(view);
  if (!walk.coarse() && undoDepth(view.state) > 0) return undo(view);
  walk.previous();
  return true;
}

export function redoGesture(view: EditorView, walk: CheckpointUndo): boolean {
  if (!walk.coarse()) return redo(view);
  if (undoDepth(view.state) > 0) return undo(view);
  walk.previous();
  return true;
}

export function checkpointUndoKeys(walk: CheckpointUndo): Extension {
  return [
    checkpointWalk.of(walk),
    Prec.highest(
      keymap.of([
        {key: 'Mod-z', run: (view) => undoGesture(view, walk), preventDefault: true},
        {key: 'Mod-y', run: (view) => redoGesture(view, walk), preventDefault: true},
        {key: 'Mod-Shift-z', run: (view) => redoGesture(view, walk), preventDefault: true},
      ]),
    ),
  ];
}

// Whether an update holds a user's edit (typing or deleting), which ends a walk back.
export function userEdit(trs: readonly Transaction[]): boolean {
  return trs.some((tr) => tr.isUserEvent('input') || tr.isUserEvent('delete'));
}
