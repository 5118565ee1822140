// The editor's own commands and readings the palette's editing operations use, gathered in one
// module. It imports the editor's packages, so the note page loads it with its editor chunk and
// lends it to the palette; the operations list itself loads no editor code.
export {indentLess, indentMore, moveLineDown, moveLineUp} from '@codemirror/commands';
export {applyBlockType} from '../editor/core/blocks';
export {toggleInlineFormat, toggleTodo} from '../editor/core/formats';
export {gotoHeading} from '../editor/core/navigation';
export {changeLevel, moveSection, sectionChange} from '../editor/sections/sectionStructure';
export {toggleSectionFold} from '../editor/sections/sectionTools';
export {quoteSelection} from '../editor/noteParts';
import type {EditorState} from '@codemirror/state';
import {type SectionEntry, sectionEntries} from '../editor/sections/sectionStructure';

export type {SectionEntry};

// The section the cursor is in: the innermost heading or divider section holding it (the last
// one also holds the end of the note). Null outside every section.
export function sectionAtCursor(state: EditorState): SectionEntry | null {
  const pos = state.selection.main.head;
  const length = state.doc.length;
  let found: SectionEntry | null = null;
  for (const e of sectionEntries(state))
    if (e.from <= pos && (pos < e.to || (pos === length && e.to === length))) found = e;
  return found;
}

// The entries the section tools compare against, from the same state.
export {sectionEntries};
