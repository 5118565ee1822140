// The sections the Settings page shows, top to bottom. The other sections of the page arrive with
// their subjects (updates, Garden, Sync, Repositories, Search). Web needs the native side.

export interface SettingsSection {
  id: string;
  title: string;
}

export const SETTINGS_SECTIONS: readonly SettingsSection[] = [
  {id: 'settings-web', title: 'Web'},
  {id: 'settings-appearance', title: 'Appearance'},
  {id: 'settings-editor', title: 'Editor'},
];

export interface EditorSwitch {
  name: 'vimMode' | 'ninjaCursor' | 'lineNumbers' | 'foldGutter';
  title: string;
  description: string;
}

export const EDITOR_SWITCHES: readonly EditorSwitch[] = [
  {name: 'vimMode', title: 'Vim mode', description: 'Modal Vim keybindings in the note editor.'},
  {
    name: 'ninjaCursor',
    title: 'Ninja cursor',
    description: 'Salmon-colored cursor with movement trail.',
  },
  {
    name: 'lineNumbers',
    title: 'Line numbers',
    description: 'Show document line numbers beside the editor.',
  },
  {
    name: 'foldGutter',
    title: 'Fold markers',
    description: 'Show controls for collapsing foldable lines.',
  },
];

export interface EditorSlider {
  name: 'textSize' | 'lookaheadOffset';
  title: string;
  ariaLabel: string;
  description: string;
  min: number;
  max: number;
  step: number;
  unit: string;
}

export const EDITOR_SLIDERS: readonly EditorSlider[] = [
  {
    name: 'textSize',
    title: 'Text size',
    ariaLabel: 'Editor text size',
    description: 'Scales note text and relative headings.',
    min: 14,
    max: 22,
    step: 0.5,
    unit: 'px',
  },
  {
    name: 'lookaheadOffset',
    title: 'Lookahead scroll',
    ariaLabel: 'Lookahead scroll position',
    description: 'Keeps upcoming lines in view.',
    min: 20,
    max: 80,
    step: 5,
    unit: '%',
  },
];
