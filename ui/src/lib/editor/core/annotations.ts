// Transaction annotations shared by the editor's commands and the parts built over it.
import {Annotation, Facet} from '@codemirror/state';
import {isolateHistory} from '@codemirror/commands';

// Marks an edit made by a block-type command, which reading mode lets through.
export const blockEdit = Annotation.define<boolean>();

// Starts a new undo step before, after, or on both sides of the change.
export const historyBoundary = isolateHistory;

// True while reading mode is on: the state is read-only, yet block commands still apply.
export const readingModeActive = Facet.define<boolean, boolean>({
  combine: (values) => values.some(Boolean),
});

// True when Vim bindings are active, so movement keys of its normal mode count as movement.
export const vimActive = Facet.define<boolean, boolean>({
  combine: (values) => values.some(Boolean),
});

// User events the undo history groups by and the note session inspects.
export const USER_EVENTS = {
  block: 'input.block',
  format: 'input.format',
  section: 'input.section',
  moveSection: 'move.section',
  moveLine: 'move.line',
  extract: 'input.extract',
  unlink: 'input.unlink',
  paste: 'input.paste',
  titledPaste: 'input.type.titledPaste',
  pairingMerge: 'input.pairing-merge',
  selectPointer: 'select.pointer',
  select: 'select',
  deleteBackward: 'delete.backward',
  dictation: 'input.dictation',
} as const;

// The note page's walk back through saved checkpoints when undo runs out (Vim's "u" and Ctrl-r
// read it); absent outside the note page.
export interface CheckpointWalk {
  coarse(): boolean;
  previous(): void;
}
export const checkpointWalk = Facet.define<CheckpointWalk, CheckpointWalk | null>({
  combine: (values) => values[0] ?? null,
});
