// What the writing dock's sheets offer, in display order.
import type {BlockType} from '../../editor/core/blocks';
import type {FormatMarker} from './dock.svelte';

export interface BlockChoice {
  type: BlockType;
  label: string;
}

export const BLOCK_SECTIONS: readonly {title: string; choices: readonly BlockChoice[]}[] = [
  {
    title: 'Text',
    choices: [
      {type: 'paragraph', label: 'Paragraph'},
      {type: 'quote', label: 'Quote'},
    ],
  },
  {
    title: 'Headings',
    choices: [
      {type: 'heading1', label: 'Heading 1'},
      {type: 'heading2', label: 'Heading 2'},
      {type: 'heading3', label: 'H3'},
      {type: 'heading4', label: 'H4'},
      {type: 'heading5', label: 'H5'},
      {type: 'heading6', label: 'H6'},
    ],
  },
  {
    title: 'Lists',
    choices: [
      {type: 'bullet', label: 'Bullet'},
      {type: 'numbered', label: 'Numbered'},
      {type: 'task', label: 'Task'},
    ],
  },
  {
    title: 'Structure',
    choices: [
      {type: 'code', label: 'Code block'},
      {type: 'divider', label: 'Divider'},
    ],
  },
  {
    title: 'Callout',
    choices: [
      {type: 'callout:note', label: 'Note'},
      {type: 'callout:info', label: 'Info'},
      {type: 'callout:tip', label: 'Tip'},
      {type: 'callout:warning', label: 'Warning'},
      {type: 'callout:danger', label: 'Danger'},
    ],
  },
];

export const FORMATS: readonly {marker: FormatMarker; label: string}[] = [
  {marker: '**', label: 'Bold'},
  {marker: '*', label: 'Italic'},
  {marker: '~~', label: 'Strikethrough'},
  {marker: '`', label: 'Inline code'},
];

export const DOCK_SPACE_PROPERTY = '--tv-mobile-writing-dock-space';
