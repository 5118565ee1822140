// A scriptable dictation service speaking the dictation commands' records, behind the fake
// command client. By default it behaves like a working service; tests queue scripted answers,
// failures or held calls per command, and feed phrases for continuous listening.

import type {DictationModel, DictationModelCatalogue, DictationState} from '../src/lib/ipc/types';
import {fakeNative} from './fakes';

type Status = DictationState['state'];

// One scripted reply: an answer (any JSON, checked by the client), a failure text, or a call
// held until the test releases it.
export type Scripted = {answer: unknown} | {fail: string} | {hold: Promise<void>; then?: Scripted};

export const model = (id: string, patch: Partial<DictationModel> = {}): DictationModel => ({
  id,
  name: id,
  bytes: 2_500_000,
  languageOptions: ['auto', 'en'],
  supportsIndonesian: false,
  downloaded: false,
  ...patch,
});

export class FakeDictation {
  state: Status = 'ready';
  // Start continuous listening (phrases by poll) instead of a single recording.
  continuous = false;
  listening = false;
  // What a single recording's stop answers as its transcript.
  transcript = 'hello';
  // Phrases of continuous listening not yet taken, in delivery order.
  phrases: DictationState[] = [];
  catalogue: DictationModelCatalogue = {
    selectedId: 'base',
    language: 'auto',
    busy: false,
    models: [
      model('base', {
        downloaded: true,
        languageOptions: ['auto', 'id', 'en'],
        supportsIndonesian: true,
      }),
      model('small-en'),
    ],
  };
  private scripts = new Map<string, Scripted[]>();
  readonly native = fakeNative({
    dictation_status: () => this.reply('dictation_status', () => ({state: this.state})),
    start_dictation: () =>
      this.reply('start_dictation', () => {
        this.state = 'recording';
        this.listening = this.continuous;
        return this.continuous ? {state: 'recording', listening: true} : {state: 'recording'};
      }),
    stop_dictation: () =>
      this.reply('stop_dictation', () => {
        if (this.continuous) {
          this.listening = false;
          this.state = this.phrases.length > 0 ? 'transcribing' : 'ready';
          return {state: this.state, listening: false, endedReason: 'stopped'};
        }
        this.state = 'ready';
        return {state: 'ready', text: this.transcript, durationSeconds: 3};
      }),
    poll_dictation: (input) =>
      this.reply('poll_dictation', () => {
        const after = input.afterSequence as number;
        const next = this.phrases.find((p) => (p.sequence ?? 0) > after);
        if (next) this.phrases = this.phrases.filter((p) => p !== next);
        if (!this.listening && this.phrases.length === 0) this.state = 'ready';
        return next
          ? {listening: this.listening, ...next}
          : {state: this.state, listening: this.listening};
      }),
    cancel_dictation: () =>
      this.reply('cancel_dictation', () => {
        this.state = 'ready';
        this.listening = false;
        return {state: 'ready'};
      }),
    dictation_models: () => this.reply('dictation_models', () => this.catalogue),
    download_dictation_model: (input) =>
      this.reply('download_dictation_model', () => {
        this.catalogue = {
          ...this.catalogue,
          models: this.catalogue.models.map((m) =>
            m.id === input.modelId ? {...m, downloaded: true} : m,
          ),
        };
        return this.catalogue;
      }),
    select_dictation_model: (input) =>
      this.reply('select_dictation_model', () => {
        this.catalogue = {
          ...this.catalogue,
          selectedId: input.modelId as string,
          language: input.language as string,
        };
        return this.catalogue;
      }),
  });

  // Queues scripted replies for the next calls of `command`, before its default behaviour.
  script(command: string, ...replies: Scripted[]) {
    this.scripts.set(command, [...(this.scripts.get(command) ?? []), ...replies]);
  }

  // Holds the next call of `command` until the returned function runs.
  hold(command: string, then?: Scripted): () => void {
    let release = () => {};
    const hold = new Promise<void>((resolve) => (release = resolve));
    this.script(command, {hold, then});
    return release;
  }

  // A phrase of continuous listening.
  phrase(sequence: number, text: string, patch: Partial<DictationState> = {}) {
    this.phrases.push({state: 'recording', text, sequence, ...patch});
  }

  names() {
    return this.native.names();
  }
  count(command: string) {
    return this.names().filter((n) => n === command).length;
  }

  private async reply(command: string, fallback: () => unknown): Promise<unknown> {
    let next = this.scripts.get(command)?.shift();
    while (next && 'hold' in next) {
      await next.hold;
      next = next.then;
    }
    if (!next) return fallback();
    if ('fail' in next) throw next.fail;
    return next.answer;
  }
}
