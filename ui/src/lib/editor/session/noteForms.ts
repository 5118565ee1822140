// The forms a note takes inside the editing session: the comparison form that decides whether two
// documents are the same, the plain document a save sends, a new note and the saved-at text.
// Pure functions, no runes.

import type {EditingNote, NoteDocument} from '../../ipc/types';

// The document as the session holds it: the note plus what the open and save answers add.
export type SessionDocument = EditingNote;

const DEFAULT_TOC_DEPTH = 3;

// The comparison form as one text: equal texts mean the same document. Absent options take
// their defaults so that an option written as its default does not count as a change.
export function comparisonForm(doc: NoteDocument): string {
  const decision = doc.tavlo?.pending_decision;
  const merge = decision?.pairing_merge;
  const version = (v: {title: string | null; content: string} | undefined) =>
    v ? [v.title, v.content] : null;
  return JSON.stringify([
    doc.id,
    doc.kind,
    doc.date ?? null,
    doc.title ?? null,
    doc.content,
    doc.project ?? false,
    doc.pinned ?? false,
    doc.tocDepth ?? DEFAULT_TOC_DEPTH,
    decision
      ? [
          decision.reason,
          decision.detected_at,
          version(merge?.before),
          version(merge?.shared),
          version(merge?.baseline),
        ]
      : null,
  ]);
}

// The note alone, as "save_editing_note" takes it under `document`: the answer-only fields
// (file version, base, history, notice) stay behind.
export function plainDocument(doc: NoteDocument): NoteDocument {
  const out: NoteDocument = {
    id: doc.id,
    kind: doc.kind,
    title: doc.title ?? null,
    date: doc.date ?? null,
    content: doc.content,
    updatedAt: doc.updatedAt,
  };
  if (doc.tocDepth !== undefined) out.tocDepth = doc.tocDepth;
  if (doc.project !== undefined) out.project = doc.project;
  if (doc.pinned !== undefined) out.pinned = doc.pinned;
  if (doc.tavlo !== undefined) out.tavlo = doc.tavlo;
  return out;
}

const blank = (text: string | null | undefined) => !text || text.trim() === '';

// A regular note with nothing in it: never saved, and dropped when left.
export function isBlankDraft(doc: NoteDocument): boolean {
  return (
    doc.kind === 'note' &&
    blank(doc.title) &&
    blank(doc.content) &&
    doc.project === undefined &&
    doc.pinned === undefined &&
    doc.tocDepth === undefined &&
    doc.tavlo === undefined
  );
}

// An unsaved note: a fresh id, no file yet.
export function newNoteDocument(
  now: Date = new Date(),
  id: string = globalThis.crypto.randomUUID(),
): SessionDocument {
  return {
    id,
    kind: 'note',
    title: '',
    date: null,
    content: '',
    updatedAt: now.toISOString(),
    fileVersion: {signature: null},
    editingHistory: null,
    baseMarkdown: null,
    notice: null,
  };
}

// "Saved at" and the local hour with a two-digit minute; "Saved" without a valid time.
export function savedAtText(updatedAt: string | null): string {
  // The native side writes nanoseconds; not every engine parses more than milliseconds.
  const at = updatedAt ? new Date(updatedAt.replace(/(\.\d{3})\d+/, '$1')) : null;
  if (!at || Number.isNaN(at.getTime())) return 'Saved';
  const time = at.toLocaleTimeString(undefined, {hour: 'numeric', minute: '2-digit'});
  return `Saved at ${time}`;
}
