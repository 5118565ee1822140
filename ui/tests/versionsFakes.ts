// The native side of a note with saved versions, shared by the history tests.
import type {
  EditingHistory,
  EditingNote,
  NoteDocument,
  NoteVersionSummary,
} from '../src/lib/ipc/types';
import {fakeNative} from './fakes';

// The native side of a few notes with saved versions; saves are answered like the native side
// (the sent note becomes the file), and recorded.
export function versionsGarden(doc: NoteDocument, versions: NoteVersionSummary[] = []) {
  let serial = 0;
  let file = {...doc};
  const state = {listFails: null as string | null};
  const editing = (extra: Partial<EditingNote> = {}): EditingNote => ({
    ...file,
    fileVersion: {signature: `sig-${serial}`},
    baseMarkdown: file.content,
    editingHistory: null,
    notice: null,
    ...extra,
  });
  const native = fakeNative({
    open_editing_note: () => editing(),
    save_editing_note: (input) => {
      const expected = (input.expected as {signature: string | null}).signature;
      if (expected !== `sig-${serial}`) throw 'This note changed outside Tavlo.';
      file = {...(input.document as NoteDocument)};
      serial++;
      return editing();
    },
    list_note_versions: () => {
      if (state.listFails) throw state.listFails;
      return {versions, damaged: []};
    },
    list_note_version_summaries: () => versions.map(({title: _t, content: _c, ...ref}) => ref),
    read_note_version: ({revision}) => versions.find((v) => v.revision === revision),
  });
  const saves = () =>
    native.calls
      .filter((c) => c.command === 'save_editing_note')
      .map((c) => c.input as Record<string, unknown> & {editingHistory: EditingHistory | null});
  return {native, saves, state, editing};
}

export const version = (revision: string, recordedAt: number, content: string, title = 'A') => ({
  revision,
  recordedAt,
  protected: false,
  boundary: false,
  title,
  content,
});
