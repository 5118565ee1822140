// The sections the Settings page shows, top to bottom. Desktop updates shows only in the
// desktop shell, Alpha UI only when its status says configured; the sections of native
// subjects (Sync, Repositories, Search) need the native side.

import type {AlphaUiClient} from './alphaUi.svelte';
import type {SearchSettingsClient} from './searchSettings.svelte';
import type {SyncSettingsClient} from './syncSettings.svelte';

// What the native side gives the page's own sections; absent outside the shell.
export interface SettingsNative {
  client: AlphaUiClient & SyncSettingsClient & SearchSettingsClient;
  replaceLocation(url: string): void;
  copy(text: string): Promise<void>;
}

export interface SettingsSection {
  id: string;
  title: string;
}

export const SETTINGS_SECTIONS: readonly SettingsSection[] = [
  {id: 'settings-desktop-updates', title: 'Desktop updates'},
  {id: 'settings-alpha-ui', title: 'Alpha UI'},
  {id: 'settings-garden', title: 'Garden'},
  {id: 'settings-sync', title: 'Sync'},
  {id: 'settings-web', title: 'Web'},
  {id: 'settings-appearance', title: 'Appearance'},
  {id: 'settings-editor', title: 'Editor'},
  {id: 'settings-repositories', title: 'Repositories'},
  {id: 'settings-search', title: 'Search'},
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
