// The dictation client as the views use it: the rules of engine.ts, with its shown state made
// reactive through one signal that every change bumps and every getter reads.

import {DictationEngine} from './engine';

export {
  type DictationClientOptions,
  type DictationPhase,
  MESSAGES,
  SINGLE_RECORDING_LIMIT,
  startDictationTicks,
  TICK_MS,
} from './engine';

export class DictationClient extends DictationEngine {
  #version = $state(0);
  // Counted apart so that a change never reads the signal: a change made inside an effect
  // would otherwise make the effect depend on it.
  #changes = 0;

  protected override observed(): void {
    void this.#version;
  }
  protected override changed(): void {
    this.#version = ++this.#changes;
  }
}
