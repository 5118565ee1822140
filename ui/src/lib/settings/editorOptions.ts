// What the note editor reads from the settings: the editor preferences with the colour theme's
// scheme. Reading it inside an effect or $derived tracks every value, so a change reconfigures
// the open editor.

import {appearance} from './appearance.svelte';
import {editorSettings, type EditorSettingsOptions} from './editorSettings.svelte';

export function currentEditorOptions(): EditorSettingsOptions {
  return editorSettings.options(appearance.current.scheme);
}
