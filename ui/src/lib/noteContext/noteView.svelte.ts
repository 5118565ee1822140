// What the note context panel reads from the open note's editor: its headings, the cursor, the
// selection, and a jump to a heading. The note page fills it in once its editor is there and
// raises `revision` on every change of text or selection, so the panel follows the editor. The
// outline reads the whole note, so a change of text raises `textRevision` only once typing
// pauses.

export interface OutlineHeading {
  from: number;
  level: number;
  title: string;
}

export interface NoteViewBridge {
  headings(): OutlineHeading[];
  cursor(): number;
  // Puts the cursor after the heading's marker and centres it.
  jump(from: number): void;
  // The selected text (trimmed non-empty) and the line (from 1) where it starts.
  selection(): {text: string; line: number} | null;
}

// How long typing must pause before the outline follows the text.
export const OUTLINE_PAUSE_MS = 300;

export class NoteViewLink {
  bridge = $state.raw<NoteViewBridge | null>(null);
  revision = $state(0);
  textRevision = $state(0);
  private textTimer: ReturnType<typeof setTimeout> | null = null;

  // The selection (or anything but the text) changed.
  changed() {
    this.revision++;
  }

  // The text changed: the outline follows after a pause in typing.
  textChanged() {
    this.revision++;
    this.outlineLater(OUTLINE_PAUSE_MS);
  }

  // Another note is shown: the outline follows at once.
  noteChanged() {
    if (this.textTimer) clearTimeout(this.textTimer);
    this.textTimer = null;
    this.revision++;
    this.textRevision++;
  }

  // The outline is read again after `ms` (a long note's outline comes in parts while the editor
  // parses it); changes no state now, so the outline may ask for it while it is read.
  outlineLater(ms: number) {
    if (this.textTimer) clearTimeout(this.textTimer);
    this.textTimer = setTimeout(() => {
      this.textTimer = null;
      this.textRevision++;
    }, ms);
  }

  dispose() {
    if (this.textTimer) clearTimeout(this.textTimer);
    this.textTimer = null;
  }
}

// The heading the cursor is in: the last one starting at or before it.
export function currentHeading(headings: readonly OutlineHeading[], cursor: number): number {
  let found = -1;
  headings.forEach((h, i) => {
    if (h.from <= cursor) found = i;
  });
  return found;
}
