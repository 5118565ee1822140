// The notes a wiki link may point to, as the link picker offers them. Plain data only: the page
// imports this with the picker component, before the editor chunk has loaded.

export interface PickerNote {
  id: string;
  kind: string;
  title: string;
  date: string | null;
}

export interface NoteChoice {
  id: string;
  title: string;
}

export type PickerChoice =
  {kind: 'rename'; label: string} | {kind: 'note'; id: string; label: string};

// A note's title, or the date of an untitled daily note, else empty.
export function displayTitle(note: Pick<PickerNote, 'kind' | 'title' | 'date'>): string {
  return note.title || (note.kind === 'daily' && note.date ? note.date : '');
}

// The notes whose display title contains the trimmed query (case-insensitively; all for an empty
// query), the first five.
export function noteSuggestions(notes: NoteChoice[], query: string): NoteChoice[] {
  const q = query.trim().toLowerCase();
  const found: NoteChoice[] = [];
  for (const n of notes) {
    if (found.length === 5) break;
    if (n.title.toLowerCase().includes(q)) found.push(n);
  }
  return found;
}

// What the picker lists for a query: when it replaces a completed link and the query is not
// blank, renaming that link comes first; then the matching notes, untitled ones as "Untitled".
export function pickerChoices(
  notes: PickerNote[],
  query: string,
  replacingLink: boolean,
): {choices: PickerChoice[]; matches: number} {
  const found = noteSuggestions(
    notes.map((n) => ({id: n.id, title: displayTitle(n)})),
    query,
  );
  const choices: PickerChoice[] = found.map((n) => ({
    kind: 'note',
    id: n.id,
    label: n.title || 'Untitled',
  }));
  const alias = query.trim();
  if (replacingLink && alias)
    choices.unshift({kind: 'rename', label: `Change title to “${alias}”`});
  return {choices, matches: found.length};
}
