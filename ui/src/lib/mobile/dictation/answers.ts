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
  const has = (key: string) => answer[key] !== undefined;
  const ok =
    (!has('text') || typeof answer.text === 'string') &&
    (!has('sequence') ||
      (Number.isSafeInteger(answer.sequence) && (answer.sequence as number) >= 0)) &&
    (!has('listening') || typeof answer.listening === 'boolean') &&
    (!has('error') || typeof answer.error === 'string') &&
    (!has('endedReason') || END_REASONS.includes(answer.endedReason)) &&
    (!has('durationSeconds') ||
      answer.durationSeconds === null ||
      (typeof answer.durationSeconds === 'number' &&
        Number.isFinite(answer.durationSeconds) &&
        answer.durationSeconds >= 0));
  if (!ok) throw new Error(INVALID_RESPONSE);
  const checked = {...answer} as CheckedDictationState & {durationSeconds?: number | null};
  if (checked.durationSeconds === null) delete checked.durationSeconds;
  return checked as CheckedDictationState;
}

export function dictationCommands(client: CommandClient): DictationNative {
  return {
    status: async () => checkDictationState(await client.dictationStatus()),
    start: async () => checkDictationState(await client.startDictation()),
    stop: async () => checkDictationState(await client.stopDictation()),
    poll: async (afterSequence) => {
      if (!Number.isSafeInteger(afterSequence) || afterSequence < 0)
        throw new Error(INVALID_ACKNOWLEDGEMENT);
      return checkDictationState(await client.pollDictation(afterSequence));
    },
    cancel: async () => checkDictationState(await client.cancelDictation()),
  };
}
