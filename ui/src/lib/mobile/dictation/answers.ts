// The dictation commands as the panel calls them: each answer is checked before use, and the
// phrase acknowledgement is checked before anything is invoked.

import type {CommandClient} from '../../ipc/client';
import type {DictationState} from '../../ipc/types';

export const INVALID_RESPONSE = 'Dictation returned an invalid response. Try again.';
export const INVALID_ACKNOWLEDGEMENT = 'Invalid Dictation acknowledgement.';

const STATES: readonly unknown[] = ['missingModel', 'ready', 'recording', 'transcribing'];
const END_REASONS: readonly unknown[] = ['silence', 'stopped', 'interrupted', 'backpressure'];

// A checked answer: `durationSeconds` is a finite number when present.
export type CheckedDictationState = Omit<DictationState, 'durationSeconds'> & {
  durationSeconds?: number;
};

export interface DictationNative {
  status(): Promise<CheckedDictationState>;
  start(): Promise<CheckedDictationState>;
  stop(): Promise<CheckedDictationState>;
  poll(afterSequence: number): Promise<CheckedDictationState>;
  cancel(): Promise<CheckedDictationState>;
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

// Refuses anything the panel cannot act on. A null `durationSeconds` reads as absent: the
// native side writes null for a duration that is not finite, and a display value must not stop
// a running dictation. Any other null fails.
export function checkDictationState(answer: unknown): CheckedDictationState {
  if (!isObject(answer) || !STATES.includes(answer.state)) throw new Error(INVALID_RESPONSE);
  const {text, sequence, listening, error, endedReason, durationSeconds} = answer;
  const ok =
    (text === undefined || typeof text === 'string') &&
    (sequence === undefined || (Number.isSafeInteger(sequence) && (sequence as number) >= 0)) &&
    (listening === undefined || typeof listening === 'boolean') &&
    (error === undefined || typeof error === 'string') &&
    (endedReason === undefined || END_REASONS.includes(endedReason)) &&
    (durationSeconds === undefined ||
      durationSeconds === null ||
      (typeof durationSeconds === 'number' &&
        Number.isFinite(durationSeconds) &&
        durationSeconds >= 0));
  if (!ok) throw new Error(INVALID_RESPONSE);
  // Copied only to drop a null duration; every other answer is used as it came.
  if (durationSeconds !== null) return answer as CheckedDictationState;
  const checked = {...answer};
  delete checked.durationSeconds;
  return checked as CheckedDictationState;
}

const check = (answer: Promise<unknown>) => answer.then(checkDictationState);

export function dictationCommands(client: CommandClient): DictationNative {
  return {
    status: () => check(client.dictationStatus()),
    start: () => check(client.startDictation()),
    stop: () => check(client.stopDictation()),
    poll: (afterSequence) => {
      if (!Number.isSafeInteger(afterSequence) || afterSequence < 0)
        return Promise.reject(new Error(INVALID_ACKNOWLEDGEMENT));
      return client.pollDictation(afterSequence, checkDictationState);
    },
    cancel: () => check(client.cancelDictation()),
  };
}
