// The forms a note takes inside the editing session: the comparison form that decides whether two
// documents are the same, the plain document a save sends, a new note, the saved-at text, and
// edits carried over onto a merged answer. Pure functions, no runes.

import type {EditingNote, NoteDocument} from '../../ipc/types';

// The document as the session holds it: the note plus what the open and save answers add.
export type SessionDocument = EditingNote;

const DEFAULT_TOC_DEPTH = 3;

// The comparison form: equal forms mean the same document. The text stands apart and
// everything else is one JSON text, so comparing a long note costs one string comparison
// instead of escaping the whole text into JSON each time. Absent options take their defaults so
// that an option written as its default does not count as a change.
export interface ComparisonForm {
  readonly content: string;
  readonly rest: string;
}

export function comparisonForm(doc: NoteDocument): ComparisonForm {
  const decision = doc.tavlo?.pending_decision;
  const merge = decision?.pairing_merge;
  const version = (v: {title: string | null; content: string} | undefined) =>
    v ? [v.title, v.content] : null;
  const rest = JSON.stringify([
    doc.id,
    doc.kind,
    doc.date ?? null,
    doc.title ?? null,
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
  return {content: doc.content, rest};
}

export function sameForm(a: ComparisonForm | null, b: ComparisonForm | null): boolean {
  if (a === null || b === null) return a === b;
  return a.rest === b.rest && a.content === b.content;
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

// The one stretch in which `after` differs from `before`: before[from, beforeTo) became
// after[from, afterTo). Equal texts give an empty stretch at their end.
export function changedStretch(before: string, after: string) {
  const shorter = Math.min(before.length, after.length);
  let from = 0;
  while (from < shorter && before[from] === after[from]) from++;
  let tail = 0;
  while (
    tail < shorter - from &&
    before[before.length - 1 - tail] === after[after.length - 1 - tail]
  )
    tail++;
  return {from, beforeTo: before.length - tail, afterTo: after.length - tail};
}

// `mine` and `theirs` both grew from `base`: `mine`'s change made on `theirs`, or null when the
// two changes meet (touching counts), which only a merge of the whole note may settle.
export function carryText(base: string, mine: string, theirs: string): string | null {
  if (mine === base) return theirs;
  if (theirs === base) return mine;
  const m = changedStretch(base, mine);
  const t = changedStretch(base, theirs);
  const inserted = mine.slice(m.from, m.afterTo);
  if (m.beforeTo < t.from) return theirs.slice(0, m.from) + inserted + theirs.slice(m.beforeTo);
  if (m.from > t.beforeTo) {
    const shift = theirs.length - base.length;
    return theirs.slice(0, m.from + shift) + inserted + theirs.slice(m.beforeTo + shift);
  }
  return null;
}

// A save answered `merged`, the note `sent` with edits made outside merged in, while the note had
// become `current` (typed on). The merged note with the typing since carried onto it (so the next
// save starts from the merged file), or null when the typing meets the merged edits or changed
// more than body and title.
export function carryOnto(
  sent: NoteDocument,
  current: SessionDocument,
  merged: EditingNote,
): SessionDocument | null {
  if (merged.id !== sent.id) return null;
  if (
    !sameForm(
      comparisonForm({...current, title: sent.title, content: sent.content}),
      comparisonForm(sent),
    )
  )
    return null;
  const title = carryText(sent.title ?? '', current.title ?? '', merged.title ?? '');
  const content = carryText(sent.content, current.content, merged.content);
  if (title === null || content === null) return null;
  const keepsTitle = (current.title ?? '') === (sent.title ?? '');
  return {...merged, title: keepsTitle ? merged.title : title, content};
}

// The title of a note extracted from `text`: its first heading (without the "#" marker), else
// its first non-empty line, trimmed and cut to 80 characters; "Extracted note" when neither.
export function extractedTitle(text: string): string {
  const lines = text.split('\n');
  const heading = lines.find((l) => /^\s{0,3}#{1,6}(\s|$)/.test(l));
  const line = heading
    ? heading.replace(/^\s*#{1,6}\s*/, '').replace(/\s+#+\s*$/, '')
    : (lines.find((l) => l.trim() !== '') ?? '');
  return line.trim().slice(0, 80) || 'Extracted note';
}

// The link left where an extracted section was: a blank line follows unless it ends the note.
export function extractedLink(id: string, title: string, atEnd: boolean): string {
  return `[[${id}|${title}]]${atEnd ? '' : '\n\n'}`;
}
