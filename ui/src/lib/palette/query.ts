// What a palette query looks for: an optional type word ("web", "notes", "repository files", ...)
// and the text without it.

export type QueryType = 'web' | 'note' | 'repository';

export interface ParsedQuery {
  type: QueryType | null;
  text: string;
}

// Longer words first, so "web pages" is not read as "web" followed by "pages".
const TYPE_WORD =
  /(^|\s)(web pages|web page|web|repository files|repository file|repositories|repository|notes|note|files|file)(?=\s|:|$)/i;

const collapse = (s: string) => s.trim().replace(/\s+/g, ' ');

export function parseQuery(query: string): ParsedQuery {
  const m = TYPE_WORD.exec(query);
  if (!m) return {type: null, text: query.trim()};
  const word = m[2].toLowerCase();
  const type: QueryType = word.startsWith('web')
    ? 'web'
    : word.startsWith('note')
      ? 'note'
      : 'repository';
  const start = m.index + m[1].length;
  const before = query.slice(0, start);
  const after = query.slice(start + m[2].length).replace(/^[\s:]+/, '');
  return {type, text: collapse(`${before} ${after}`)};
}
