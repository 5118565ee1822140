// The dictation client: the panel's state and rules, independent of any screen. Every native
// call runs through one wrapper that counts the calls in flight and drops answers that arrive
// after a reset (the generation counter); a cancellation waits for those calls and cancels once
// more, so no phrase the service was still producing outlives it.

import {errorText} from '../../ipc/bridge';
import type {CheckedDictationState, DictationNative} from './answers';
import type {CaptureTarget} from './capture';
import {failureOf} from '../failure';

export type DictationPhase =
  | 'closed'
  | 'checking'
  | 'missingModel'
  | 'ready'
  | 'starting'
  | 'recording'
  | 'transcribing'
  | 'preview'
  | 'error';

// The longest single recording, in seconds.
export const SINGLE_RECORDING_LIMIT = 30;
export const TICK_MS = 500;

export const MESSAGES = {
  stillActive: 'A previous recording is still active. Try again to reset Dictation.',
  notStarted: 'Recording did not start. Try again.',
  notFinished: 'Transcription did not finish. Try again.',
  incomplete: 'Continuous Dictation returned an incomplete response. Try again.',
  noSequence: 'Dictation returned a transcript without a valid sequence.',
  gap: 'Dictation returned a sequence gap. Capture was stopped to avoid skipping a phrase.',
  blankPhrase: 'No speech was recognized in this phrase. Please try again.',
  blankRecording: 'No speech was recognized. Record again or type a transcript.',
  kept: '. Recognized text is kept below; copy it before closing.',
  catchingUp: 'Dictation is catching up. Wait for the remaining phrases before trying again.',
  interrupted: 'Dictation was interrupted. Captured phrases are being finished.',
  silence: 'Dictation stopped after five minutes without speech.',
  cancelFailed: 'Could not cancel Dictation: ',
  documentChanged: 'The document changed; reopen Dictation before inserting.',
} as const;

export interface DictationClientOptions {
  native: DictationNative;
  // False while the Speech models dialog is busy.
  canUseMicrophone: () => boolean;
  // A target bound to the open note, or null when nothing may be dictated into.
  capture: () => CaptureTarget | null;
  // Milliseconds of a monotonic clock.
  now?: () => number;
}

const NOT_BLANK = /\S/;
const isBlank = (text: string) => !NOT_BLANK.test(text);

export class DictationClient {
  #phase = $state<DictationPhase>('closed');
  transcript = $state('');
  error = $state('');
  cancelError = $state('');
  #canceling = $state(false);
  #durationSeconds = $state(0);
  #continuous = $state(false);
  notice = $state('');
  #listening = $state(false);
  // Plain copies of the states above that a continuous dictation reads for every phrase: the
  // poll path reads and compares these, and writes a reactive state only when it changes.
  #plain = {
    phase: 'closed' as DictationPhase,
    canceling: false,
    duration: 0,
    continuous: false,
    listening: false,
  };
  #keepOpen = $state(false);
  #inFlight = $state(0);

  #ended = false;
  #acknowledged = 0;
  #polling = false;
  #target: CaptureTarget | null = null;
  #generation = 0;
  #startedAt = 0;
  #calls = new Set<Promise<unknown>>();
  #cancellation: Promise<void> | null = null;
  readonly #o: DictationClientOptions;
  readonly #now: () => number;

  constructor(options: DictationClientOptions) {
    this.#o = options;
    this.#now = options.now ?? (() => performance.now());
  }

  get phase(): DictationPhase {
    return this.#phase;
  }
  get canceling() {
    return this.#canceling;
  }
  get durationSeconds() {
    return this.#durationSeconds;
  }
  get continuous() {
    return this.#continuous;
  }
  #enter(phase: DictationPhase) {
    if (this.#plain.phase !== phase) this.#phase = this.#plain.phase = phase;
    this.#countCalls();
  }
  #setCanceling(on: boolean) {
    if (this.#plain.canceling !== on) this.#canceling = this.#plain.canceling = on;
  }
  #setDuration(seconds: number) {
    if (this.#plain.duration !== seconds) this.#durationSeconds = this.#plain.duration = seconds;
  }
  #setContinuous(on: boolean) {
    if (this.#plain.continuous !== on) this.#continuous = this.#plain.continuous = on;
  }
  #setListening(on: boolean) {
    if (this.#plain.listening !== on) this.#listening = this.#plain.listening = on;
  }
  #pollable() {
    const now = this.#plain;
    return (
      now.continuous &&
      !now.canceling &&
      (now.phase === 'recording' || now.phase === 'transcribing')
    );
  }
  // Publishes the number of calls in flight to the readings that use it. While recording or
  // transcribing none does (they all ask for another phase first), so the poll of every phrase
  // changes no reactive state there; entering any other phase publishes the count again.
  #countCalls() {
    const phase = this.#plain.phase;
    if (phase !== 'recording' && phase !== 'transcribing') this.#inFlight = this.#calls.size;
  }

  get open() {
    return this.phase !== 'closed';
  }
  get needsDialog() {
    const p = this.phase;
    return (
      p === 'missingModel' || p === 'preview' || p === 'error' || (p === 'ready' && this.#keepOpen)
    );
  }
  get listening() {
    return this.continuous ? this.#listening : this.phase === 'recording';
  }
  get needsPolling() {
    return (
      this.continuous &&
      !this.canceling &&
      (this.phase === 'recording' || this.phase === 'transcribing')
    );
  }
  // The number of native calls in flight.
  get callsInFlight() {
    return this.#calls.size;
  }
  get acknowledgedSequence() {
    return this.#acknowledged;
  }
  #unblocked() {
    return !this.canceling && this.cancelError === '';
  }
  get canOpen() {
    return (
      this.phase === 'closed' &&
      this.#unblocked() &&
      this.#inFlight === 0 &&
      this.#o.canUseMicrophone()
    );
  }
  get canToggle() {
    if (!this.#unblocked()) return false;
    if (this.phase === 'closed') return this.#inFlight === 0 && this.#o.canUseMicrophone();
    return this.listening;
  }
  get canManageModels() {
    const p = this.phase;
    return (
      this.#unblocked() &&
      this.#inFlight === 0 &&
      (p === 'closed' || p === 'ready' || p === 'missingModel' || p === 'error')
    );
  }
  get canInsert() {
    return this.phase === 'preview' && !isBlank(this.transcript) && !this.canceling;
  }

  #targetCurrent() {
    return this.#target !== null && this.#target.isCurrent();
  }

  // Runs one native call and hands its answer to `handle`, unless a reset came in between or
  // the note it writes into is gone. Written with plain promise steps rather than `async`: a
  // continuous dictation polls through here for every phrase, so it takes no step it does not
  // need.
  #run(
    call: () => Promise<CheckedDictationState>,
    handle: (answer: CheckedDictationState) => void | Promise<void>,
  ): Promise<void> {
    const generation = this.#generation;
    let pending: Promise<CheckedDictationState>;
    try {
      pending = call();
    } catch (e) {
      pending = Promise.reject(e);
    }
    const calls = this.#calls;
    calls.add(pending);
    this.#countCalls();
    const settle = () => {
      calls.delete(pending);
      this.#countCalls();
    };
    return pending
      .then(
        (answer) => {
          settle();
          if (generation !== this.#generation) return;
          if (!this.#targetCurrent()) return this.close();
          return handle(answer);
        },
        (e: unknown) => {
          settle();
          throw e;
        },
      )
      .catch((e: unknown) => {
        if (generation !== this.#generation) return;
        this.#fail(errorText(e));
      });
  }

  #fail(message: string) {
    const kept = this.continuous && this.transcript !== '';
    this.error = kept ? message + MESSAGES.kept : message;
    this.#enter(kept ? 'preview' : 'error');
    if (!this.continuous) return;
    this.#generation += 1;
    this.#setListening(false);
    this.#ended = true;
    void this.#cancelNative();
  }

  #cancelNative(): Promise<void> {
    if (this.#cancellation) return this.#cancellation;
    const run = async () => {
      this.#setCanceling(true);
      this.cancelError = '';
      const pending = [...this.#calls];
      const cancel = () => failureOf(() => this.#o.native.cancel());
      let failure = await cancel();
      if (pending.length > 0) {
        await Promise.allSettled(pending);
        failure = await cancel();
      }
      if (failure !== null) this.cancelError = MESSAGES.cancelFailed + failure;
      this.#setCanceling(false);
    };
    this.#cancellation = run().finally(() => {
      this.#cancellation = null;
    });
    return this.#cancellation;
  }

  #reset() {
    this.#generation += 1;
    this.#enter('closed');
    this.#setListening(false);
    this.#target = null;
    this.transcript = '';
    this.error = '';
    this.#keepOpen = false;
  }

  // Closes the panel; every close of an open panel cancels the native dictation.
  close(): Promise<void> {
    if (this.phase === 'closed') return this.#cancellation ?? Promise.resolve();
    this.#reset();
    return this.#cancelNative();
  }

  #check(): Promise<void> {
    this.#enter('checking');
    this.error = '';
    return this.#run(
      () => this.#o.native.status(),
      (answer) => {
        if (answer.state !== 'missingModel' && answer.state !== 'ready')
          throw new Error(MESSAGES.stillActive);
        this.#enter(answer.state);
        if (answer.state === 'missingModel') this.#keepOpen = true;
      },
    );
  }

  async show(): Promise<void> {
    if (!this.canOpen) return;
    const target = this.#o.capture();
    if (!target) return;
    this.#target = target;
    this.#generation += 1;
    const generation = this.#generation;
    this.#setDuration(0);
    this.transcript = '';
    this.notice = '';
    this.#setContinuous(false);
    await this.#check();
    if (this.#generation === generation) await this.start();
  }

  async start(): Promise<void> {
    if (this.phase !== 'ready' && this.phase !== 'preview') return;
    if (this.canceling || !this.#o.canUseMicrophone()) return;
    if (!this.#targetCurrent()) return this.close();
    this.#enter('starting');
    this.#keepOpen = false;
    this.error = '';
    this.transcript = '';
    await this.#run(
      () => this.#o.native.start(),
      (answer) => {
        if (answer.state !== 'recording') throw new Error(MESSAGES.notStarted);
        this.#setContinuous(answer.listening === true);
        this.#setListening(true);
        this.#ended = false;
        this.#acknowledged = 0;
        this.#setDuration(answer.durationSeconds ?? 0);
        this.#startedAt = this.#now() - this.durationSeconds * 1000;
        this.#enter('recording');
      },
    );
  }

  // Runs every TICK_MS while the panel is open, and when the page's visibility changes.
  tick(now = this.#now()): Promise<void> {
    const elapsed = Math.floor((now - this.#startedAt) / 1000);
    const plain = this.#plain;
    if (plain.continuous) {
      if (plain.listening) this.#setDuration(Math.max(plain.duration, elapsed));
      return this.#poll();
    }
    if (this.phase !== 'recording') return Promise.resolve();
    this.#setDuration(Math.min(SINGLE_RECORDING_LIMIT, Math.max(0, elapsed)));
    return this.durationSeconds >= SINGLE_RECORDING_LIMIT ? this.stop() : Promise.resolve();
  }

  #poll(): Promise<void> {
    if (!this.#pollable() || this.#polling) return Promise.resolve();
    if (!this.#targetCurrent()) return this.close();
    this.#polling = true;
    return this.#run(() => this.#o.native.poll(this.#acknowledged), this.#onPhrase).finally(
      this.#pollDone,
    );
  }
  readonly #onPhrase = (answer: CheckedDictationState) => this.#phrase(answer);
  readonly #pollDone = () => {
    this.#polling = false;
  };

  // An answer of "poll" or of "stop" during continuous listening.
  #phrase(answer: CheckedDictationState) {
    if (typeof answer.listening !== 'boolean' || answer.state === 'missingModel')
      throw new Error(MESSAGES.incomplete);
    if (answer.text !== undefined) {
      const sequence = answer.sequence;
      if (sequence === undefined || !Number.isSafeInteger(sequence) || sequence <= 0)
        throw new Error(MESSAGES.noSequence);
      if (sequence > this.#acknowledged + 1) throw new Error(MESSAGES.gap);
      if (sequence === this.#acknowledged + 1) {
        if (isBlank(answer.text)) throw new Error(MESSAGES.blankPhrase);
        try {
          this.#target?.insert(answer.text);
        } catch (e) {
          this.transcript = answer.text;
          throw e;
        }
        this.#acknowledged = sequence;
      }
    }
    if (!answer.listening) this.#ended = true;
    this.#setListening(!this.#ended && answer.listening);
    this.#setDuration(Math.max(this.#plain.duration, answer.durationSeconds ?? 0));
    if (answer.error !== undefined) this.error = answer.error;
    else if (this.error === '') {
      if (answer.endedReason === 'backpressure') this.error = MESSAGES.catchingUp;
      if (answer.endedReason === 'interrupted') this.error = MESSAGES.interrupted;
    }
    if (answer.endedReason === 'silence') this.notice = MESSAGES.silence;
    if (answer.state === 'ready' && !answer.listening) {
      if (this.error !== '') this.#enter('error');
      else this.#reset();
    } else {
      this.#enter(
        answer.state === 'transcribing' || !this.#plain.listening ? 'transcribing' : 'recording',
      );
    }
  }

  async stop(): Promise<void> {
    if (this.continuous) {
      if (!this.#listening || this.#ended || this.canceling) return;
      if (!this.#targetCurrent()) return this.close();
      this.#ended = true;
      this.#setListening(false);
      this.#enter('transcribing');
      return this.#run(() => this.#o.native.stop(), this.#onPhrase);
    }
    if (this.phase !== 'recording' || this.canceling) return;
    this.#enter('transcribing');
    await this.#run(
      () => this.#o.native.stop(),
      async (answer) => {
        if (answer.state !== 'ready') throw new Error(MESSAGES.notFinished);
        this.transcript = answer.text ?? '';
        if (answer.durationSeconds !== undefined)
          this.#setDuration(Math.min(answer.durationSeconds, SINGLE_RECORDING_LIMIT));
        this.error = isBlank(this.transcript) ? MESSAGES.blankRecording : '';
        this.#enter('preview');
        await this.insert();
      },
    );
  }

  // The microphone button.
  toggle(): Promise<void> {
    if (this.listening) return this.stop();
    if (this.phase === 'closed') return this.show();
    return Promise.resolve();
  }

  async insert(): Promise<void> {
    if (!this.canInsert) return;
    if (!this.#targetCurrent()) {
      this.error = MESSAGES.documentChanged;
      return;
    }
    try {
      this.#target?.insert(this.transcript);
    } catch (e) {
      this.error = errorText(e);
      return;
    }
    await this.close();
  }

  editTranscript(text: string) {
    if (this.phase !== 'preview') return;
    this.transcript = text;
    this.error = '';
  }

  async retry(): Promise<void> {
    if (this.phase !== 'error' || this.canceling) return;
    this.#generation += 1;
    const generation = this.#generation;
    await this.#cancelNative();
    if (generation !== this.#generation || this.cancelError !== '') return;
    if (!this.#targetCurrent()) return this.close();
    await this.#check();
    if (generation === this.#generation && (this.phase as DictationPhase) === 'ready')
      this.#keepOpen = true;
  }

  retryCancel(): Promise<void> {
    return this.#cancelNative();
  }

  dismissNotice() {
    this.notice = '';
  }

  // Run whenever the workspace state the capture target reads changes.
  reconcile(): Promise<void> {
    const keptTranscript = this.continuous && this.phase === 'preview';
    if (this.open && !keptTranscript && !this.#targetCurrent()) return this.close();
    return Promise.resolve();
  }
}

// The panel's clock: ticks every TICK_MS while the panel is open and on visibility changes.
export function startDictationTicks(client: DictationClient, doc?: Document): () => void {
  const tick = () => {
    if (client.open && (client.needsPolling || client.phase === 'recording')) void client.tick();
  };
  const timer = setInterval(tick, TICK_MS);
  doc?.addEventListener('visibilitychange', tick);
  return () => {
    clearInterval(timer);
    doc?.removeEventListener('visibilitychange', tick);
  };
}
