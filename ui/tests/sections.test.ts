import {describe, expect, it} from 'vitest';
import {history, undo} from '@codemirror/commands';
import {EditorState, type TransactionSpec} from '@codemirror/state';
import type {EditorView} from '@codemirror/view';
import {noteMarkdown} from '../src/lib/editor/core/dialect';
import {
  changeLevel,
  entryAt,
  moveSection,
  sectionChange,
  sectionEntries,
} from '../src/lib/editor/sections/sectionStructure';

const stateOf = (text: string) =>
  EditorState.create({doc: text, extensions: [noteMarkdown, history()]});

// Each entry as "title level from-to parent".
function outline(text: string) {
  return sectionEntries(stateOf(text)).map(
    (e) => `${e.title} ${e.level} ${e.from}-${e.to} ${e.parent ?? '-'}`,
  );
}

describe('section structure', () => {
  it.each([
    {
      name: 'headings nest by level',
      text: '# A\na\n## A1\nb\n# B #\nc',
      entries: ['A 1 0-14 -', 'A1 2 6-14 0', 'B 1 14-21 -'],
    },
    {
      name: 'a divider in a heading ends with the heading, not at a deeper heading',
      text: '# A\n---\nd\n## A1\ne\n# B\n',
      entries: ['A 1 0-18 -', 'Divider section 0 4-18 0', 'A1 2 10-18 0', 'B 1 18-22 -'],
    },
    {
      name: 'a divider outside headings ends at the next heading or divider',
      text: 'intro\n---\nx\n---\ny\n# H\n#\n',
      entries: [
        'Divider section 0 6-12 -',
        'Divider section 0 12-18 -',
        'H 1 18-22 -',
        'Untitled section 1 22-24 -',
      ],
    },
  ])('$name', ({text, entries}) => {
    expect(outline(text)).toEqual(entries);
  });

  it('finds the innermost entry at a position', () => {
    const entries = sectionEntries(stateOf('# A\na\n## A1\nb\n# B\n'));
    expect(entryAt(entries, 8)?.title).toBe('A1');
    expect(entryAt(entries, 2)?.title).toBe('A');
  });
});

describe('section moves and levels', () => {
  // `at`: a position inside the entry to move; `result` null when the move is not possible.
  it.each([
    {
      name: 'the last section up, without a final newline',
      text: '# A\na\n# B\nb',
      at: 7,
      direction: 'up' as const,
      result: '# B\nb\n\n# A\na\n',
      cursor: 0,
    },
    {
      name: 'a section down',
      text: '# A\na\n# B\nb\n',
      at: 0,
      direction: 'down' as const,
      result: '# B\nb\n# A\na\n',
      cursor: 6,
    },
    {
      name: 'sub-sections move with their heading',
      text: '# A\n## A1\n# B\n## B1\n',
      at: 10,
      direction: 'up' as const,
      result: '# B\n## B1\n# A\n## A1\n',
      cursor: 0,
    },
    {
      name: 'not past a sibling of another parent',
      text: '# A\n## A1\n# B\n## B1\n',
      at: 15,
      direction: 'up' as const,
      result: null,
      cursor: 0,
    },
    {
      name: 'not above the first',
      text: '# A\n# B\n',
      at: 0,
      direction: 'up' as const,
      result: null,
      cursor: 0,
    },
    {
      name: 'dividers swap among dividers',
      text: 'x\n---\none\n---\ntwo\n',
      at: 12,
      direction: 'up' as const,
      result: 'x\n---\ntwo\n---\none\n',
      cursor: 2,
    },
  ])('$name', ({text, at, direction, result, cursor}) => {
    const entries = sectionEntries(stateOf(text));
    const entry = entryAt(entries, at)!;
    const edit = moveSection(text, entries, entry, direction);
    if (result === null) {
      expect(edit).toBeNull();
      return;
    }
    expect(text.slice(0, edit!.from) + edit!.insert + text.slice(edit!.to)).toBe(result);
    expect(edit!.cursor).toBe(cursor);
  });

  it.each([
    {text: '# A\n## A1\n# B\n', delta: 1 as const, result: '## A\n### A1\n# B\n'},
    {text: '## A\n### A1\n# B\n', delta: -1 as const, result: '# A\n## A1\n# B\n'},
    {text: '# A\n###### deep\n', delta: 1 as const, result: null},
    {text: '# A\n', delta: -1 as const, result: null},
    {text: 'x\n---\ny\n', delta: 1 as const, result: null},
  ])('level $delta of "$text"', ({text, delta, result}) => {
    const entries = sectionEntries(stateOf(text));
    const level = changeLevel(text, entries, entries[0], delta);
    if (result === null) return expect(level).toBeNull();
    expect(stateOf(text).update({changes: level!.changes}).state.doc.toString()).toBe(result);
  });

  it('a move in the editor is one undo step named "move.section"', () => {
    let state = stateOf('# A\na\n# B\nb\n');
    const events: (string | undefined)[] = [];
    const view = {
      get state() {
        return state;
      },
      dispatch(spec: TransactionSpec) {
        const tr = state.update(spec);
        events.push(tr.isUserEvent('move.section') ? 'move.section' : undefined);
        state = tr.state;
      },
    } as unknown as EditorView;
    const b = entryAt(sectionEntries(state), 7)!;
    expect(sectionChange(view, b, 'up')).toBe(true);
    expect(state.doc.toString()).toBe('# B\nb\n# A\na\n');
    expect(events).toEqual(['move.section']);
    expect(sectionChange(view, entryAt(sectionEntries(state), 0)!, 'up')).toBe(false);
    undo({state, dispatch: (tr) => (state = tr.state)});
    expect(state.doc.toString()).toBe('# A\na\n# B\nb\n');
  });
});
