// The dictation client's rules, independent of any screen and of the UI framework. Every native
// call runs through one wrapper that counts the calls in flight and drops answers that arrive
// after a reset (the generation counter); a cancellation waits for those calls and cancels once
// more, so no phrase the service was still producing outlives it.
//
// The state the panel shows lives in plain fields: a continuous dictation reads and compares it
// for every phrase, and a phrase that changes none of it publishes nothing. A view reads it
// through the getters, which report each read to `observed`; every change calls `changed`
// (client.svelte.ts turns the pair into one reactive signal).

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

// The text of a continuous answer to insert after the phrases up to `acknowledged`: its text
// when it is the next phrase, null when it has none or repeats one already inserted. Throws the
// reason when the answer cannot be taken: no phrase may be skipped or inserted twice.
function nextPhrase(answer: CheckedDictationState, acknowledged: number): string | null {
  if (typeof answer.listening !== 'boolean' || answer.state === 'missingModel')
    throw new Error(MESSAGES.incomplete);
  const text = answer.text;
  if (text === undefined) return null;
  const sequence = answer.sequence;
  if (sequence === undefined || !Number.isSafeInteger(sequence) || sequence <= 0)
    throw new Error(MESSAGES.noSequence);
  if (sequence > acknowledged + 1) throw new Error(MESSAGES.gap);
  if (sequence !== acknowledged + 1) return null;
  if (isBlank(text)) throw new Error(MESSAGES.blankPhrase);
  return text;
}

// What a view shows.
interface Shown {
  phase: DictationPhase;
  transcript: string;
  error: string;
  cancelError: string;
  canceling: boolean;
  durationSeconds: number;
  continuous: boolean;
  notice: string;
  listening: boolean;
  keepOpen: boolean;
  // The calls in flight as the enabled states read them (see #countCalls).
  inFlight: number;
}

export class DictationEngine {
  readonly #s: Shown = {
    phase: 'closed',
    transcript: '',
    error: '',
    cancelError: '',
    canceling: false,
    durationSeconds: 0,
    continuous: false,
    notice: '',
    listening: false,
    keepOpen: false,
    inFlight: 0,
  };

  #ended = false;
  #acknowledged = 0;
  #polling = false;
  #target: CaptureTarget | null = null;
  #generation = 0;
  #startedAt = 0;
  #calls = new Set<Promise<unknown>>();
  #cancellation: Promise<void> | null = null;
  // The poll in flight (at most one): its generation and its promise.
  #pollGeneration = 0;
  #pollPending: Promise<CheckedDictationState> | null = null;
  readonly #o: DictationClientOptions;
  readonly #now: () => number;

  constructor(options: DictationClientOptions) {
    this.#o = options;
    this.#now = options.now ?? (() => performance.now());
  }

  // A view read the shown state.
  protected observed(): void {}
  // The shown state changed.
  protected changed(): void {}

  #set<K extends keyof Shown>(key: K, value: Shown[K]) {
    if (this.#s[key] === value) return;
    this.#s[key] = value;
    this.changed();
  }
  #shown(): Shown {
    this.observed();
    return this.#s;
  }

  get phase(): DictationPhase {
    return this.#shown().phase;
  }
  get transcript() {
    return this.#shown().transcript;
  }
  get error() {
    return this.#shown().error;
  }
  get cancelError() {
    return this.#shown().cancelError;
  }
  get canceling() {
    return this.#shown().canceling;
  }
  get durationSeconds() {
    return this.#shown().durationSeconds;
  }
  get continuous() {
    return this.#shown().continuous;
  }
  get notice() {
    return this.#shown().notice;
  }
  #enter(phase: DictationPhase) {
    this.#set('phase', phase);
    this.#countCalls();
  }
  #pollable() {
    const now = this.#s;
    return (
      now.continuous &&
      !now.canceling &&
      (now.phase === 'recording' || now.phase === 'transcribing')
    );
  }
  // Publishes the number of calls in flight to the readings that use it. While recording or
  // transcribing none does (they all ask for another phase first), so the poll of every phrase
  // changes no shown state there; entering any other phase publishes the count again.
  #countCalls() {
    const phase = this.#s.phase;
    if (phase !== 'recording' && phase !== 'transcribing') this.#set('inFlight', this.#calls.size);
  }

  get open() {
    return this.phase !== 'closed';
  }
  get needsDialog() {
    const {phase: p, keepOpen} = this.#shown();
    return p === 'missingModel' || p === 'preview' || p === 'error' || (p === 'ready' && keepOpen);
  }
  get listening() {
    const s = this.#shown();
    return s.continuous ? s.listening : s.phase === 'recording';
  }
  get needsPolling() {
    this.observed();
    return this.#pollable();
  }
  // The number of native calls in flight.
  get callsInFlight() {
    return this.#calls.size;
  }
  get acknowledgedSequence() {
    return this.#acknowledged;
  }
  #unblocked() {
    const s = this.#shown();
    return !s.canceling && s.cancelError === '';
  }
  get canOpen() {
    return (
      this.phase === 'closed' &&
      this.#unblocked() &&
      this.#s.inFlight === 0 &&
      this.#o.canUseMicrophone()
    );
  }
  get canToggle() {
    if (!this.#unblocked()) return false;
    if (this.#s.phase === 'closed') return this.#s.inFlight === 0 && this.#o.canUseMicrophone();
    return this.listening;
  }
  get canManageModels() {
    const p = this.phase;
    return (
      this.#unblocked() &&
      this.#s.inFlight === 0 &&
      (p === 'closed' || p === 'ready' || p === 'missingModel' || p === 'error')
    );
  }
  get canInsert() {
    const s = this.#shown();
    return s.phase === 'preview' && !isBlank(s.transcript) && !s.canceling;
  }

  #targetCurrent() {
    return this.#target !== null && this.#target.isCurrent();
  }

  // Runs one native call and hands its answer to `handle`, unless a reset came in between or
  // the note it writes into is gone.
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
    const s = this.#s;
    const kept = s.continuous && s.transcript !== '';
    this.#set('error', kept ? message + MESSAGES.kept : message);
    this.#enter(kept ? 'preview' : 'error');
    if (!s.continuous) return;
    this.#generation += 1;
    this.#set('listening', false);
    this.#ended = true;
    void this.#cancelNative();
  }

  #cancelNative(): Promise<void> {
    if (this.#cancellation) return this.#cancellation;
    const run = async () => {
      this.#set('canceling', true);
      this.#set('cancelError', '');
      const pending = [...this.#calls];
      const cancel = () => failureOf(() => this.#o.native.cancel());
      let failure = await cancel();
      if (pending.length > 0) {
        await Promise.allSettled(pending);
        failure = await cancel();
      }
      if (failure !== null) this.#set('cancelError', MESSAGES.cancelFailed + failure);
      this.#set('canceling', false);
    };
    this.#cancellation = run().finally(() => {
      this.#cancellation = null;
    });
    return this.#cancellation;
  }

  #reset() {
    this.#generation += 1;
    this.#enter('closed');
    this.#set('listening', false);
    this.#target = null;
    this.#set('transcript', '');
    this.#set('error', '');
    this.#set('keepOpen', false);
  }

  // Closes the panel; every close of an open panel cancels the native dictation.
  close(): Promise<void> {
    if (this.phase === 'closed') return this.#cancellation ?? Promise.resolve();
    this.#reset();
    return this.#cancelNative();
  }

  #check(): Promise<void> {
    this.#enter('checking');
    this.#set('error', '');
    return this.#run(
      () => this.#o.native.status(),
      (answer) => {
        if (answer.state !== 'missingModel' && answer.state !== 'ready')
          throw new Error(MESSAGES.stillActive);
        this.#enter(answer.state);
        if (answer.state === 'missingModel') this.#set('keepOpen', true);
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
    this.#set('durationSeconds', 0);
    this.#set('transcript', '');
    this.#set('notice', '');
    this.#set('continuous', false);
    await this.#check();
    if (this.#generation === generation) await this.start();
  }

  async start(): Promise<void> {
    if (this.phase !== 'ready' && this.phase !== 'preview') return;
    if (this.canceling || !this.#o.canUseMicrophone()) return;
    if (!this.#targetCurrent()) return this.close();
    this.#enter('starting');
    this.#set('keepOpen', false);
    this.#set('error', '');
    this.#set('transcript', '');
    await this.#run(
      () => this.#o.native.start(),
      (answer) => {
        if (answer.state !== 'recording') throw new Error(MESSAGES.notStarted);
        this.#set('continuous', answer.listening === true);
        this.#set('listening', true);
        this.#ended = false;
        this.#acknowledged = 0;
        this.#set('durationSeconds', answer.durationSeconds ?? 0);
        this.#startedAt = this.#now() - this.#s.durationSeconds * 1000;
        this.#enter('recording');
      },
    );
  }

  // Runs every TICK_MS while the panel is open, and when the page's visibility changes.
  tick(now = this.#now()): Promise<void> {
    const elapsed = Math.floor((now - this.#startedAt) / 1000);
    const s = this.#s;
    if (s.continuous) {
      if (s.listening) this.#set('durationSeconds', Math.max(s.durationSeconds, elapsed));
      return this.#poll();
    }
    if (s.phase !== 'recording') return Promise.resolve();
    this.#set('durationSeconds', Math.min(SINGLE_RECORDING_LIMIT, Math.max(0, elapsed)));
    return s.durationSeconds >= SINGLE_RECORDING_LIMIT ? this.stop() : Promise.resolve();
  }

  // The poll of every phrase: #run's rules, with the answer handled in the step that receives
  // it and no closure made per phrase.
  #poll(): Promise<void> {
    if (!this.#pollable() || this.#polling) return Promise.resolve();
    if (!this.#targetCurrent()) return this.close();
    this.#polling = true;
    let pending: Promise<CheckedDictationState>;
    try {
      pending = this.#o.native.poll(this.#acknowledged);
    } catch (e) {
      pending = Promise.reject(e);
    }
    this.#pollGeneration = this.#generation;
    this.#pollPending = pending;
    this.#calls.add(pending);
    this.#countCalls();
    return pending.then(this.#polled, this.#pollFailed);
  }
  #pollSettled() {
    if (this.#pollPending) this.#calls.delete(this.#pollPending);
    this.#pollPending = null;
    this.#countCalls();
  }
  readonly #polled = (answer: CheckedDictationState): Promise<void> | undefined => {
    this.#pollSettled();
    try {
      if (this.#pollGeneration !== this.#generation) return;
      if (!this.#targetCurrent()) return this.close();
      this.#phrase(answer);
    } catch (e) {
      if (this.#pollGeneration === this.#generation) this.#fail(errorText(e));
    } finally {
      this.#polling = false;
    }
  };
  readonly #pollFailed = (e: unknown) => {
    this.#pollSettled();
    this.#polling = false;
    if (this.#pollGeneration === this.#generation) this.#fail(errorText(e));
  };
  readonly #onPhrase = (answer: CheckedDictationState) => this.#phrase(answer);

  // An answer of "poll" or of "stop" during continuous listening.
  #phrase(answer: CheckedDictationState) {
    const text = nextPhrase(answer, this.#acknowledged);
    if (text !== null) {
      try {
        this.#target?.insert(text);
      } catch (e) {
        this.#set('transcript', text);
        throw e;
      }
      this.#acknowledged = answer.sequence as number;
    }
    const s = this.#s;
    if (!answer.listening) this.#ended = true;
    this.#set('listening', !this.#ended && answer.listening === true);
    this.#set('durationSeconds', Math.max(s.durationSeconds, answer.durationSeconds ?? 0));
    if (answer.error !== undefined) this.#set('error', answer.error);
    else if (s.error === '') {
      if (answer.endedReason === 'backpressure') this.#set('error', MESSAGES.catchingUp);
      if (answer.endedReason === 'interrupted') this.#set('error', MESSAGES.interrupted);
    }
    if (answer.endedReason === 'silence') this.#set('notice', MESSAGES.silence);
    if (answer.state === 'ready' && !answer.listening) {
      if (s.error !== '') this.#enter('error');
      else this.#reset();
    } else {
      this.#enter(answer.state === 'transcribing' || !s.listening ? 'transcribing' : 'recording');
    }
  }

  async stop(): Promise<void> {
    const s = this.#s;
    if (this.continuous) {
      if (!s.listening || this.#ended || s.canceling) return;
      if (!this.#targetCurrent()) return this.close();
      this.#ended = true;
      this.#set('listening', false);
      this.#enter('transcribing');
      return this.#run(() => this.#o.native.stop(), this.#onPhrase);
    }
    if (this.phase !== 'recording' || s.canceling) return;
    this.#enter('transcribing');
    await this.#run(
      () => this.#o.native.stop(),
      async (answer) => {
        if (answer.state !== 'ready') throw new Error(MESSAGES.notFinished);
        this.#set('transcript', answer.text ?? '');
        if (answer.durationSeconds !== undefined)
          this.#set('durationSeconds', Math.min(answer.durationSeconds, SINGLE_RECORDING_LIMIT));
        this.#set('error', isBlank(s.transcript) ? MESSAGES.blankRecording : '');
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
      this.#set('error', MESSAGES.documentChanged);
      return;
    }
    try {
      this.#target?.insert(this.#s.transcript);
    } catch (e) {
      this.#set('error', errorText(e));
      return;
    }
    await this.close();
  }

  editTranscript(text: string) {
    if (this.phase !== 'preview') return;
    this.#set('transcript', text);
    this.#set('error', '');
  }

  async retry(): Promise<void> {
    if (this.phase !== 'error' || this.canceling) return;
    this.#generation += 1;
    const generation = this.#generation;
    await this.#cancelNative();
    if (generation !== this.#generation || this.#s.cancelError !== '') return;
    if (!this.#targetCurrent()) return this.close();
    await this.#check();
    if (generation === this.#generation && this.#s.phase === 'ready') this.#set('keepOpen', true);
  }

  retryCancel(): Promise<void> {
    return this.#cancelNative();
  }

  dismissNotice() {
    this.#set('notice', '');
  }

  // Run whenever the workspace state the capture target reads changes.
  reconcile(): Promise<void> {
    const keptTranscript = this.continuous && this.phase === 'preview';
    if (this.open && !keptTranscript && !this.#targetCurrent()) return this.close();
    return Promise.resolve();
  }
}

// The panel's clock: ticks every TICK_MS while the panel is open and on visibility changes.
export function startDictationTicks(client: DictationEngine, doc?: Document): () => void {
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
