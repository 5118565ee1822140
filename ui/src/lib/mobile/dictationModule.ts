// The dictation chunk: the client, the speech models controller and their views. Loaded only
// on Android, so the desktop never fetches it nor invokes a dictation command.

import type {CommandClient} from '../ipc/client';
import {dictationCommands} from './dictation/answers';
import type {CaptureTarget} from './dictation/capture';
import {DictationClient} from './dictation/client.svelte';
import {speechModelCommands} from './speech/catalogue';
import {SpeechModels} from './speech/models.svelte';

export {editorCaptureTarget} from './dictation/capture';
export {default as DictationPanel} from './components/DictationPanel.svelte';
export {default as DictationSection} from './components/DictationSection.svelte';

// The dictation client and the models controller, each blocking the other.
export function createDictationTools(
  client: CommandClient,
  capture: () => CaptureTarget | null,
): {dictation: DictationClient; models: SpeechModels} {
  const holder: {models: SpeechModels | null} = {models: null};
  const dictation = new DictationClient({
    native: dictationCommands(client),
    canUseMicrophone: () => !(holder.models?.busy ?? false),
    capture,
  });
  const models = new SpeechModels({
    native: speechModelCommands(client),
    canManageModels: () => dictation.canManageModels,
  });
  holder.models = models;
  return {dictation, models};
}
