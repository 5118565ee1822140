// What the note editor reads from the settings: the editor preferences with the colour theme's
// scheme. Reading it inside an effect or $derived tracks every value, so a change reconfigures
// the open editor.

import {DEFAULT_EDITOR_OPTIONS, type EditorOptions, type EditorParts} from '../editor';
import {appearance} from './appearance.svelte';
import {editorSettings, type EditorSettingsOptions} from './editorSettings.svelte';

export function currentEditorOptions(): EditorSettingsOptions {
  return editorSettings.options(appearance.current.scheme);
}

// Builds the editor parts for a code theme and colour scheme (the note parts chunk, once loaded).
export type PartsBuilder = (codeTheme: string, scheme: 'light' | 'dark') => EditorParts;

// Where an editor's links lead.
export interface EditorLinks {
  openNote(id: string): void;
  openExternal(url: string): void;
}

// The options every page's editor takes from the settings, over the defaults: the preferences,
// its links and its parts in the settings' code theme and scheme. A page adds what is its own
// (read-only, paste and section actions) on top.
export function settingsEditorOptions(
  settings: EditorSettingsOptions,
  links: EditorLinks | null,
  build: PartsBuilder | null,
): EditorOptions {
  return {
    ...DEFAULT_EDITOR_OPTIONS,
    colorScheme: settings.colorScheme,
    codeTheme: settings.codeTheme,
    vimMode: settings.vimMode,
    ninjaCursor: settings.ninjaCursor,
    lineNumbers: settings.lineNumbers,
    foldGutter: settings.foldGutter,
    lookaheadOffset: settings.lookaheadOffset,
    textSize: settings.textSize,
    openLink: links?.openNote,
    openExternalLink: links?.openExternal,
    parts: build?.(settings.codeTheme, settings.colorScheme),
  };
}
