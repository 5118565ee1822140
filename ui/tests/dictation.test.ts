// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {EditorState} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {history, undo} from '@codemirror/commands';
import {
  checkDictationState,
  dictationCommands,
  INVALID_RESPONSE,
} from '../src/lib/mobile/dictation/answers';
import {editorCaptureTarget} from '../src/lib/mobile/dictation/capture';
import {
  DictationClient,
  MESSAGES,
  startDictationTicks,
} from '../src/lib/mobile/dictation/client.svelte';
import {FakeDictation} from './fakeDictation';
import {stubLayout} from './editorDom';

stubLayout();

// Lets every pending promise chain run (the fake service answers asynchronously).
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

// `refuse` makes the editor drop dictation transactions; `events` collects their user events.
function setup(text = '', {continuous = false} = {}) {
  const refuse = {on: false};
  const events: string[] = [];
  const service = new FakeDictation();
  service.continuous = continuous;
  const parent = document.createElement('div');
  document.body.append(parent);
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: text,
      selection: {anchor: text.length},
      extensions: [
        history(),
        EditorState.transactionFilter.of((tr) => {
          if (tr.isUserEvent('input.dictation')) events.push('input.dictation');
          return refuse.on && tr.isUserEvent('input.dictation') ? [] : tr;
        }),
      ],
    }),
  });
  const shown = {note: true};
  const frames: (() => void)[] = [];
  let clock = 0;
  const client = new DictationClient({
    native: dictationCommands(service.native.access.client),
    canUseMicrophone: () => true,
    capture: () =>
      shown.note
        ? editorCaptureTarget({
            view,
            stillShown: () => shown.note,
            requestFrame: (f) => frames.push(f),
          })
        : null,
    now: () => clock,
  });
  return {
    service,
    view,
    client,
    shown,
    refuse,
    events,
    doc: () => view.state.doc.toString(),
    advance: (ms: number) => (clock += ms),
    dispose: () => {
      view.destroy();
      parent.remove();
    },
  };
}

let current: ReturnType<typeof setup> | null = null;
const make = (...args: Parameters<typeof setup>) => (current = setup(...args));
afterEach(() => {
  current?.dispose();
  current = null;
  vi.useRealTimers();
});

describe('answer check', () => {
  it.each([
    ['not an object', 'ready'],
    ['null', null],
    ['a list', [{state: 'ready'}]],
    ['unknown state', {state: 'idle'}],
    ['text not a string', {state: 'ready', text: 3}],
    ['negative sequence', {state: 'recording', sequence: -1}],
    ['fractional sequence', {state: 'recording', sequence: 1.5}],
    ['unsafe sequence', {state: 'recording', sequence: 2 ** 53}],
    ['listening not boolean', {state: 'recording', listening: 'yes'}],
    ['error not a string', {state: 'ready', error: null}],
    ['unknown end reason', {state: 'ready', endedReason: 'tired'}],
    ['negative duration', {state: 'ready', durationSeconds: -1}],
    ['duration as text', {state: 'ready', durationSeconds: '3'}],
    ['null text', {state: 'ready', text: null}],
  ])('refuses %s', (_, answer) => {
    expect(() => checkDictationState(answer)).toThrow(INVALID_RESPONSE);
  });

  it('takes a full answer, and a null duration as absent', () => {
    const full = {
      state: 'transcribing',
      text: 'a',
      durationSeconds: 2.5,
      sequence: 0,
      listening: false,
      endedReason: 'backpressure',
      error: 'e',
    };
    expect(checkDictationState(full)).toEqual(full);
    expect(checkDictationState({state: 'ready', durationSeconds: null})).toEqual({state: 'ready'});
    expect(checkDictationState({state: 'ready', text: undefined})).toEqual({
      state: 'ready',
      text: undefined,
    });
  });

  it('refuses an acknowledgement of 2^53 before invoking anything', async () => {
    const service = new FakeDictation();
    const native = dictationCommands(service.native.access.client);
    await expect(native.poll(2 ** 53)).rejects.toThrow('Invalid Dictation acknowledgement.');
    await expect(native.poll(-1)).rejects.toThrow('Invalid Dictation acknowledgement.');
    expect(service.names()).toEqual([]);
    await native.poll(2 ** 53 - 1);
    expect(service.native.calls).toEqual([
      {command: 'poll_dictation', input: {afterSequence: 2 ** 53 - 1}},
    ]);
  });
});

describe('single recording', () => {
  it('opens, records, stops and inserts the transcript, then closes with a cancel', async () => {
    const t = make('Start');
    await t.client.show();
    expect(t.client.phase).toBe('recording');
    expect(t.client.continuous).toBe(false);
    expect(t.client.listening).toBe(true);
    await t.client.toggle();
    await settle();
    expect(t.doc()).toBe('Starthello');
    expect(t.client.phase).toBe('closed');
    expect(t.service.names()).toEqual([
      'dictation_status',
      'start_dictation',
      'stop_dictation',
      'cancel_dictation',
    ]);
  });

  it('stops itself at 30 seconds, counting the timer up to 30', async () => {
    vi.useFakeTimers();
    const t = make();
    const stopTicks = startDictationTicks(t.client, document);
    await t.client.show();
    for (let s = 0; s < 29; s++) {
      t.advance(1000);
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(t.client.durationSeconds).toBe(29);
    expect(t.service.count('stop_dictation')).toBe(0);
    t.advance(1000);
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(t.service.count('stop_dictation')).toBe(1);
    expect(t.doc()).toBe('hello');
    stopTicks();
  });

  it('shows a blank transcript for review; typing enables Insert', async () => {
    const t = make();
    t.service.transcript = '   ';
    await t.client.show();
    await t.client.stop();
    expect(t.client.phase).toBe('preview');
    expect(t.client.needsDialog).toBe(true);
    expect(t.client.error).toBe('No speech was recognized. Record again or type a transcript.');
    expect(t.client.canInsert).toBe(false);
    t.client.editTranscript('typed');
    expect(t.client.error).toBe('');
    expect(t.client.canInsert).toBe(true);
    await t.client.insert();
    expect(t.doc()).toBe('typed');
    expect(t.client.phase).toBe('closed');
  });

  it('reports a previous recording still active, and Try again resets it', async () => {
    const t = make();
    t.service.state = 'recording';
    await t.client.show();
    expect(t.client.phase).toBe('error');
    expect(t.client.error).toBe(MESSAGES.stillActive);
    expect(t.client.needsDialog).toBe(true);
    await t.client.retry();
    expect(t.client.phase).toBe('ready');
    expect(t.client.needsDialog).toBe(true);
    expect(t.service.names()).toEqual(['dictation_status', 'cancel_dictation', 'dictation_status']);
  });

  it('keeps the dialog open on a missing model without starting', async () => {
    const t = make();
    t.service.state = 'missingModel';
    await t.client.show();
    expect(t.client.phase).toBe('missingModel');
    expect(t.client.needsDialog).toBe(true);
    expect(t.service.names()).toEqual(['dictation_status']);
  });

  it('does not open without a capture target', async () => {
    const t = make();
    t.shown.note = false;
    await t.client.show();
    expect(t.client.phase).toBe('closed');
    expect(t.service.names()).toEqual([]);
  });
});

// One row per transition of the state table.
describe('state table', () => {
  type Row = [string, (t: ReturnType<typeof setup>) => Promise<void>, string];
  const rows: Row[] = [
    [
      'closed, show → checking',
      async (t) => {
        t.service.hold('dictation_status');
        void t.client.show();
      },
      'checking',
    ],
    [
      'checking, status missingModel → missingModel',
      async (t) => {
        t.service.state = 'missingModel';
        await t.client.show();
      },
      'missingModel',
    ],
    [
      'checking, status ready → ready, then start',
      async (t) => {
        t.service.hold('start_dictation');
        void t.client.show();
        await settle();
      },
      'starting',
    ],
    [
      'checking, failure → error',
      async (t) => {
        t.service.script('dictation_status', {fail: 'boom'});
        await t.client.show();
      },
      'error',
    ],
    ['starting, answer recording → recording', (t) => t.client.show(), 'recording'],
    [
      'starting, failure → error',
      async (t) => {
        t.service.script('start_dictation', {answer: {state: 'ready'}});
        await t.client.show();
        expect(t.client.error).toBe(MESSAGES.notStarted);
      },
      'error',
    ],
    [
      'recording (single), stop → transcribing',
      async (t) => {
        await t.client.show();
        t.service.hold('stop_dictation');
        void t.client.stop();
      },
      'transcribing',
    ],
    [
      'transcribing (single), ready with text → inserted and closed',
      async (t) => {
        await t.client.show();
        await t.client.stop();
      },
      'closed',
    ],
    [
      'transcribing (single), not ready → error',
      async (t) => {
        await t.client.show();
        t.service.script('stop_dictation', {answer: {state: 'transcribing'}});
        await t.client.stop();
        expect(t.client.error).toBe(MESSAGES.notFinished);
      },
      'error',
    ],
    [
      'recording (continuous), phrase answer → recording',
      async (t) => {
        t.service.continuous = true;
        await t.client.show();
        t.service.phrase(1, 'one');
        await t.client.tick();
      },
      'recording',
    ],
    [
      'recording (continuous), transcribing answer → transcribing',
      async (t) => {
        t.service.continuous = true;
        await t.client.show();
        t.service.phrase(1, 'one', {state: 'transcribing'});
        await t.client.tick();
      },
      'transcribing',
    ],
    [
      'continuous, ready and not listening → closed',
      async (t) => {
        t.service.continuous = true;
        await t.client.show();
        await t.client.stop();
        expect(t.client.phase).toBe('closed');
      },
      'closed',
    ],
    [
      'continuous, ready, not listening with an error → error',
      async (t) => {
        t.service.continuous = true;
        await t.client.show();
        t.service.script('poll_dictation', {
          answer: {state: 'ready', listening: false, error: 'mic lost'},
        });
        await t.client.tick();
        expect(t.client.error).toBe('mic lost');
      },
      'error',
    ],
    [
      'continuous, failure with a kept transcript → preview',
      async (t) => {
        t.service.continuous = true;
        await t.client.show();
        t.refuse.on = true;
        t.service.phrase(1, 'one');
        await t.client.tick();
      },
      'preview',
    ],
    [
      'continuous, failure without a transcript → error',
      async (t) => {
        t.service.continuous = true;
        await t.client.show();
        t.service.script('poll_dictation', {fail: 'mic gone'});
        await t.client.tick();
      },
      'error',
    ],
    [
      'error, retry → checking then ready',
      async (t) => {
        t.service.script('dictation_status', {fail: 'boom'});
        await t.client.show();
        await t.client.retry();
      },
      'ready',
    ],
    [
      'any, close → closed',
      async (t) => {
        await t.client.show();
        await t.client.close();
      },
      'closed',
    ],
  ];
  it.each(rows)('%s', async (_, act, phase) => {
    const t = make();
    await act(t);
    expect(t.client.phase).toBe(phase);
  });
});

describe('continuous listening', () => {
  it('inserts phrases 1, 1, 2 once each, in order, one space apart', async () => {
    const t = make('Note.', {continuous: true});
    await t.client.show();
    expect(t.client.continuous).toBe(true);
    t.service.script(
      'poll_dictation',
      {answer: {state: 'recording', listening: true, text: 'first', sequence: 1}},
      {answer: {state: 'recording', listening: true, text: 'first', sequence: 1}},
      {answer: {state: 'recording', listening: true, text: 'second', sequence: 2}},
    );
    for (let i = 0; i < 3; i++) await t.client.tick();
    expect(t.doc()).toBe('Note.first second');
    expect(t.client.acknowledgedSequence).toBe(2);
    expect(
      t.service.native.calls.filter((c) => c.command === 'poll_dictation').map((c) => c.input),
    ).toEqual([{afterSequence: 0}, {afterSequence: 1}, {afterSequence: 1}]);
    expect(t.client.phase).toBe('recording');
  });

  it('stops on a sequence gap and cancels the native side', async () => {
    const t = make('', {continuous: true});
    await t.client.show();
    t.service.phrase(1, 'one');
    t.service.phrase(3, 'three');
    t.service.script('poll_dictation', {
      answer: {state: 'recording', listening: true, text: 'one', sequence: 1},
    });
    await t.client.tick();
    t.service.script('poll_dictation', {
      answer: {state: 'recording', listening: true, text: 'three', sequence: 3},
    });
    await t.client.tick();
    await settle();
    expect(t.doc()).toBe('one');
    expect(t.client.error).toBe(MESSAGES.gap);
    expect(t.client.phase).toBe('error');
    expect(t.client.listening).toBe(false);
    expect(t.service.names().at(-1)).toBe('cancel_dictation');
  });

  it.each([
    ['no white space on either side', 'end', 'word', 'endfirst word'],
    ['a space before the cursor', 'end ', 'word', 'end first word'],
    ['a phrase starting with a space', 'end', ' word', 'endfirst word'],
    ['a line break before', 'end\n', 'word', 'end\nfirst word'],
  ])('spacing: %s', async (_, start, second, expected) => {
    const t = make(start, {continuous: true});
    await t.client.show();
    t.service.phrase(1, 'first');
    await t.client.tick();
    t.service.phrase(2, second);
    await t.client.tick();
    expect(t.doc()).toBe(expected);
  });

  it('puts no space before a phrase at the start of the document', async () => {
    const t = make('', {continuous: true});
    await t.client.show();
    t.service.phrase(1, 'a');
    await t.client.tick();
    t.view.dispatch({selection: {anchor: 0}});
    t.service.phrase(2, 'b');
    await t.client.tick();
    expect(t.doc()).toBe('ba');
  });

  it('inserts each phrase as its own undo step with the dictation user event', async () => {
    const t = make('', {continuous: true});
    await t.client.show();
    t.service.phrase(1, 'a');
    await t.client.tick();
    t.service.phrase(2, 'b');
    await t.client.tick();
    expect(t.events).toEqual(['input.dictation', 'input.dictation']);
    expect(t.view.state.selection.main.head).toBe(3);
    undo(t.view);
    expect(t.doc()).toBe('a');
  });

  it('keeps a phrase the editor refuses in the transcript box and cancels', async () => {
    const t = make('', {continuous: true});
    await t.client.show();
    t.service.phrase(1, 'one');
    await t.client.tick();
    t.refuse.on = true;
    t.service.phrase(2, 'two');
    await t.client.tick();
    await settle();
    expect(t.doc()).toBe('one');
    expect(t.client.phase).toBe('preview');
    expect(t.client.transcript).toBe('two');
    expect(t.client.error).toBe('The editor did not accept the dictation phrase.' + MESSAGES.kept);
    expect(t.service.names().at(-1)).toBe('cancel_dictation');
    // The kept transcript survives reconciling with a lost target.
    t.shown.note = false;
    await t.client.reconcile();
    expect(t.client.phase).toBe('preview');
  });

  it('stops on a blank phrase', async () => {
    const t = make('', {continuous: true});
    await t.client.show();
    t.service.phrase(1, '   ');
    await t.client.tick();
    await settle();
    expect(t.client.error).toBe(MESSAGES.blankPhrase);
    expect(t.client.phase).toBe('error');
  });

  it('reads end reasons: backpressure, interruption and silence', async () => {
    const t = make('', {continuous: true});
    await t.client.show();
    t.service.script('poll_dictation', {
      answer: {state: 'transcribing', listening: false, endedReason: 'backpressure'},
    });
    await t.client.tick();
    expect(t.client.error).toBe(MESSAGES.catchingUp);
    expect(t.client.phase).toBe('transcribing');
    expect(t.client.needsDialog).toBe(false);

    const u = setup('', {continuous: true});
    await u.client.show();
    u.service.script('poll_dictation', {
      answer: {state: 'transcribing', listening: true, endedReason: 'interrupted'},
    });
    await u.client.tick();
    expect(u.client.error).toBe(MESSAGES.interrupted);
    u.dispose();

    const v = setup('', {continuous: true});
    await v.client.show();
    v.service.script('poll_dictation', {
      answer: {state: 'ready', listening: false, endedReason: 'silence'},
    });
    await v.client.tick();
    expect(v.client.phase).toBe('closed');
    expect(v.client.notice).toBe(MESSAGES.silence);
    v.dispose();
  });

  it('refuses an answer without listening', async () => {
    const t = make('', {continuous: true});
    await t.client.show();
    t.service.script('poll_dictation', {answer: {state: 'recording'}});
    await t.client.tick();
    expect(t.client.error).toBe(MESSAGES.incomplete);
  });

  it('stops on request and polls until the service is ready and not listening', async () => {
    const t = make('', {continuous: true});
    await t.client.show();
    t.service.phrase(1, 'late');
    await t.client.stop();
    expect(t.client.phase).toBe('transcribing');
    await t.client.tick();
    expect(t.doc()).toBe('late');
    await t.client.tick();
    expect(t.client.phase).toBe('closed');
  });
});

describe('cancellation', () => {
  it('switching notes while recording sends cancel_dictation', async () => {
    const t = make('', {continuous: true});
    await t.client.show();
    t.shown.note = false;
    await t.client.reconcile();
    expect(t.client.phase).toBe('closed');
    expect(t.service.count('cancel_dictation')).toBe(1);
  });

  it('cancels twice when a call was in flight, after it settled', async () => {
    const t = make('', {continuous: true});
    await t.client.show();
    const release = t.service.hold('poll_dictation');
    const polling = t.client.tick();
    await settle();
    expect(t.client.callsInFlight).toBe(1);
    t.shown.note = false;
    const closing = t.client.reconcile();
    await settle();
    expect(t.service.count('cancel_dictation')).toBe(1);
    expect(t.client.canceling).toBe(true);
    release();
    await closing;
    await polling;
    expect(t.service.count('cancel_dictation')).toBe(2);
    expect(t.client.canceling).toBe(false);
  });

  it('a failed cancel blocks the microphone until a retried cancel succeeds', async () => {
    const t = make();
    await t.client.show();
    t.service.script('cancel_dictation', {fail: 'busy'});
    await t.client.close();
    expect(t.client.cancelError).toBe('Could not cancel Dictation: busy');
    expect(t.client.canToggle).toBe(false);
    expect(t.client.canManageModels).toBe(false);
    await t.client.show();
    expect(t.service.count('dictation_status')).toBe(1);
    t.service.script('cancel_dictation', {fail: 'still busy'});
    await t.client.retryCancel();
    expect(t.client.cancelError).toBe('Could not cancel Dictation: still busy');
    await t.client.retryCancel();
    expect(t.client.cancelError).toBe('');
    expect(t.client.canToggle).toBe(true);
  });

  it('ignores an answer that arrives after the panel closed', async () => {
    const t = make();
    const release = t.service.hold('start_dictation');
    const showing = t.client.show();
    await settle();
    const closing = t.client.close();
    release();
    await Promise.all([showing, closing]);
    expect(t.client.phase).toBe('closed');
    expect(t.client.error).toBe('');
  });
});
