// The speech models controller behind the Speech models dialog. At most one operation and one
// cancellation run at a time; a close during a download or a selection cancels, waits for the
// call and cancels once more, and a failed cancellation blocks everything until it is retried.

import {errorText} from '../../ipc/bridge';
import type {DictationModel, DictationModelCatalogue} from '../../ipc/types';
import type {SpeechModelsNative} from './catalogue';
import {failureOf} from '../failure';

export type ModelsPhase =
  'idle' | 'loading' | 'downloading' | 'selecting' | 'canceling' | 'blocked';

export const CANCEL_FAILED = 'Could not cancel model setup: ';

export interface SpeechModelsOptions {
  native: SpeechModelsNative;
  // The dictation client's `canManageModels`.
  canManageModels: () => boolean;
}

export class SpeechModels {
  open = $state(false);
  phase = $state<ModelsPhase>('idle');
  catalogue = $state.raw<DictationModelCatalogue | null>(null);
  candidateId = $state('');
  language = $state('auto');
  error = $state('');
  #generation = 0;
  #operation: Promise<void> | null = null;
  #cancellation: Promise<void> | null = null;
  readonly #o: SpeechModelsOptions;

  constructor(options: SpeechModelsOptions) {
    this.#o = options;
  }

  get candidate(): DictationModel | null {
    return this.catalogue?.models.find((m) => m.id === this.candidateId) ?? null;
  }
  get selectedModel(): DictationModel | null {
    const c = this.catalogue;
    return c?.models.find((m) => m.id === c.selectedId) ?? null;
  }
  get candidateSelected() {
    const c = this.catalogue;
    return c !== null && this.candidateId === c.selectedId && this.language === c.language;
  }
  get busy() {
    return this.phase !== 'idle';
  }
  get editable() {
    return (
      this.open &&
      this.phase === 'idle' &&
      this.catalogue !== null &&
      !this.catalogue.busy &&
      this.#o.canManageModels()
    );
  }
  get canDownload() {
    const c = this.candidate;
    return this.editable && c !== null && !c.downloaded;
  }
  get canSelect() {
    const c = this.candidate;
    return this.editable && c !== null && c.downloaded && !this.candidateSelected;
  }

  #run(phase: ModelsPhase, call: () => Promise<DictationModelCatalogue>): Promise<void> {
    if (this.#operation) return this.#operation;
    this.#generation += 1;
    const generation = this.#generation;
    this.phase = phase;
    this.error = '';
    const current = () => generation === this.#generation && this.open;
    const operation = (async () => {
      try {
        const answer = await call();
        if (!current()) return;
        this.catalogue = answer;
        if (!answer.models.some((m) => m.id === this.candidateId)) {
          this.candidateId = answer.selectedId;
          this.language = answer.language;
        }
      } catch (e) {
        if (current()) this.error = errorText(e);
      } finally {
        this.#operation = null;
        if (generation === this.#generation || (!this.open && this.phase === 'loading'))
          this.phase = 'idle';
      }
    })();
    this.#operation = operation;
    return operation;
  }

  // The Settings button.
  show(): Promise<void> {
    if (this.open || this.#operation || this.#cancellation || this.phase === 'blocked')
      return this.#operation ?? Promise.resolve();
    this.open = true;
    this.catalogue = null;
    this.candidateId = '';
    return this.#run('loading', () => this.#o.native.list());
  }

  choose(modelId: string) {
    const c = this.catalogue;
    if (!this.editable || !c?.models.some((m) => m.id === modelId)) return;
    this.candidateId = modelId;
    this.language = modelId === c.selectedId ? c.language : 'auto';
  }

  chooseLanguage(language: string) {
    if (!this.editable || !this.candidate?.languageOptions.includes(language)) return;
    this.language = language;
  }

  download(): Promise<void> {
    const c = this.candidate;
    if (!this.canDownload || !c) return Promise.resolve();
    return this.#run('downloading', () => this.#o.native.download(c.id));
  }

  select(): Promise<void> {
    const c = this.candidate;
    if (!this.canSelect || !c) return Promise.resolve();
    const language = this.language;
    return this.#run('selecting', () => this.#o.native.select(c.id, language));
  }

  reload(): Promise<void> {
    if (!this.open || this.phase !== 'idle') return Promise.resolve();
    return this.#run('loading', () => this.#o.native.list());
  }

  close(): Promise<void> {
    if (this.#cancellation) return this.#cancellation;
    this.#generation += 1;
    if (this.phase === 'idle' || this.phase === 'loading') {
      this.open = false;
      return Promise.resolve();
    }
    const pending = this.#operation;
    this.phase = 'canceling';
    const cancel = () => failureOf(() => this.#o.native.cancel());
    const run = async () => {
      let failure = await cancel();
      if (pending) {
        await pending;
        failure = await cancel();
      }
      if (failure === null) {
        this.open = false;
        this.phase = 'idle';
      } else {
        this.error = CANCEL_FAILED + failure;
        this.phase = 'blocked';
      }
    };
    this.#cancellation = run().finally(() => {
      this.#cancellation = null;
    });
    return this.#cancellation;
  }
}
