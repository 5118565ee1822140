// What the note context panel reads from the open note's editor: its headings, the cursor, the
// selection, and a jump to a heading. The note page fills it in once its editor is there and
// raises `revision` on every change of text or selection, so the panel follows the editor.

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

export class NoteViewLink {
  bridge = $state.raw<NoteViewBridge | null>(null);
  revision = $state(0);

  changed() {
    this.revision++;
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
