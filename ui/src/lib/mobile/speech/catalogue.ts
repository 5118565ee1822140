// The speech-model commands as the Speech models dialog calls them: a choice is checked before
// anything is invoked, and every catalogue answered is checked before the dialog shows it.

import type {CommandClient} from '../../ipc/client';
import type {DictationModel, DictationModelCatalogue} from '../../ipc/types';

export const INVALID_CATALOGUE =
  'Dictation returned an invalid model catalogue. Install a compatible Android update and try again.';
export const INVALID_CHOICE = 'Invalid speech model choice.';

export const SPEECH_LANGUAGES = ['auto', 'id', 'en'] as const;
export type SpeechLanguage = (typeof SPEECH_LANGUAGES)[number];
export const LANGUAGE_NAMES: Record<SpeechLanguage, string> = {
  auto: 'Automatic',
  id: 'Indonesian',
  en: 'English',
};

const MODEL_ID = /^[a-z]+(?:-[a-z]+)*$/;
const MAX_ID = 48;
const MAX_NAME = 80;
const MAX_BYTES = 200_000_000;
const MAX_MODELS = 8;

export function isModelId(value: unknown): value is string {
  return typeof value === 'string' && value.length <= MAX_ID && MODEL_ID.test(value);
}

export function isSpeechLanguage(value: unknown): value is SpeechLanguage {
  return (SPEECH_LANGUAGES as readonly unknown[]).includes(value);
}

// Download sizes in decimal megabytes with one decimal: 2,500,000 bytes is "2.5 MB".
export function formatModelSize(bytes: number): string {
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

export function languageName(language: string): string {
  return isSpeechLanguage(language) ? LANGUAGE_NAMES[language] : language;
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

function isModel(value: unknown): value is DictationModel {
  if (!isObject(value)) return false;
  const {id, name, bytes, downloaded, supportsIndonesian, languageOptions: options} = value;
  return (
    isModelId(id) &&
    typeof name === 'string' &&
    name.length >= 1 &&
    name.length <= MAX_NAME &&
    Number.isSafeInteger(bytes) &&
    (bytes as number) >= 1 &&
    (bytes as number) <= MAX_BYTES &&
    typeof downloaded === 'boolean' &&
    typeof supportsIndonesian === 'boolean' &&
    Array.isArray(options) &&
    options.length >= 1 &&
    options.length <= SPEECH_LANGUAGES.length &&
    options.every(isSpeechLanguage) &&
    new Set(options).size === options.length &&
    supportsIndonesian === options.includes('id')
  );
}

export function checkCatalogue(answer: unknown): DictationModelCatalogue {
  const fail = () => new Error(INVALID_CATALOGUE);
  if (!isObject(answer)) throw fail();
  const {selectedId, language, busy, models} = answer;
  if (typeof selectedId !== 'string' || !isSpeechLanguage(language) || typeof busy !== 'boolean')
    throw fail();
  if (!Array.isArray(models) || models.length < 1 || models.length > MAX_MODELS) throw fail();
  if (!models.every(isModel)) throw fail();
  if (new Set(models.map((m) => m.id)).size !== models.length) throw fail();
  const selected = models.find((m) => m.id === selectedId);
  if (!selected || !selected.languageOptions.includes(language)) throw fail();
  return answer as unknown as DictationModelCatalogue;
}

export interface SpeechModelsNative {
  list(): Promise<DictationModelCatalogue>;
  download(modelId: string): Promise<DictationModelCatalogue>;
  select(modelId: string, language: string): Promise<DictationModelCatalogue>;
  cancel(): Promise<unknown>;
}

export function speechModelCommands(client: CommandClient): SpeechModelsNative {
  return {
    list: async () => checkCatalogue(await client.dictationModels()),
    download: async (modelId) => {
      if (!isModelId(modelId)) throw new Error(INVALID_CHOICE);
      return checkCatalogue(await client.downloadDictationModel(modelId));
    },
    select: async (modelId, language) => {
      if (!isModelId(modelId) || !isSpeechLanguage(language)) throw new Error(INVALID_CHOICE);
      return checkCatalogue(await client.selectDictationModel(modelId, language));
    },
    cancel: () => client.cancelDictation(),
  };
}
