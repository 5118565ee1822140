import {afterEach, describe, expect, it, vi} from 'vitest';
import {CommandClient, CommandError} from '../src/lib/ipc/client';
import {LONG_TEXT, RequestJson} from '../src/lib/ipc/requestJson';
import type {SaveEditingNoteRequest} from '../src/lib/ipc/types';

// A long text of its own: built anew each time, so equal texts are distinct strings.
const longText = (seed: string, extra = '') =>
  `${seed}\n`.repeat(Math.ceil(LONG_TEXT / (seed.length + 1))) + extra;

function saveRequest(content: string, base: string | null): SaveEditingNoteRequest {
  return {
    document: {id: 'n1', kind: 'note', title: 'Plan', date: null, content, updatedAt: 'now'},
    baseMarkdown: base,
    expected: {signature: base === null ? null : 'a'.repeat(64)},
    editingHistory: {
      codec: 'codemirror-history-v1',
      state: {doc: content, selection: {ranges: [{anchor: 1, head: 1}], main: 0}, history: {}},
      recordedAt: 5,
      replacesInvalid: false,
    },
  };
}

// How many long texts JSON.stringify escaped while `run` ran.
function longEscapes(run: () => void): number {
  const spy = vi.spyOn(JSON, 'stringify');
  try {
    run();
    return spy.mock.calls.filter(([v]) => typeof v === 'string' && v.length >= LONG_TEXT).length;
  } finally {
    spy.mockRestore();
  }
}

afterEach(() => vi.restoreAllMocks());

describe('request JSON with kept long texts', () => {
  it('writes exactly what JSON.stringify writes', () => {
    const odd = longText('q"\\\u0001\u2028é😀\ud800 tab\t', '\u0000tavlo-text-');
    const cases: [string, unknown][] = [
      ['a save of a long note', saveRequest(longText('a'), longText('b'))],
      ['escapes, control characters and lone surrogates', {request: {a: odd, b: [odd, 'x']}}],
      ['no long text', {request: {id: 'x', n: [1, null, true], s: 'short "q"'}}],
      ['a short text that looks like the marker', {a: '\u0000tavlo-text-0', b: longText('c')}],
      ['a long key', {[longText('k')]: longText('v'), [`\u0000tavlo-text-x`]: 1}],
      ['undefined members and a date', {a: undefined, d: new Date(0), t: longText('d')}],
      ['a long text alone', longText('e')],
    ];
    const json = new RequestJson();
    for (const [name, value] of cases) {
      expect(json.stringify(value), name).toBe(JSON.stringify(value));
      // And once more, from what the first request kept.
      expect(json.stringify(value), `${name}, again`).toBe(JSON.stringify(value));
    }
  });

  it('escapes each long text of a run of saves once', () => {
    const json = new RequestJson();
    const first = longText('first');
    const second = longText('first', 'more');
    // The content and the history's doc are the same text: one escape.
    expect(longEscapes(() => json.stringify({request: saveRequest(first, null)}))).toBe(1);
    // The next save's base is the text saved before (equal, though another string): kept.
    const base = longText('first');
    expect(longEscapes(() => json.stringify({request: saveRequest(second, base)}))).toBe(1);
    expect(json.stringify({request: saveRequest(second, base)})).toBe(
      JSON.stringify({request: saveRequest(second, base)}),
    );
  });

  it('keeps only the texts of the request before', () => {
    const json = new RequestJson();
    const [a, b] = [longText('a'), longText('b')];
    json.stringify({t: a});
    json.stringify({t: b});
    // `a` was not in the request before: escaped again.
    expect(longEscapes(() => json.stringify({t: a}))).toBe(1);
    expect(longEscapes(() => json.stringify({t: a, u: a}))).toBe(0);
  });
});

describe('the command client with a bridge that takes JSON', () => {
  it('sends a save as the JSON text the bridge would write, and other calls as before', async () => {
    const invokeRaw = vi.fn(async (_cmd: string, _args?: unknown): Promise<unknown> => null);
    const sent: [string, string][] = [];
    const client = new CommandClient(invokeRaw, async (cmd, json) => {
      sent.push([cmd, json]);
      return {id: 'n1'};
    });
    const request = saveRequest(longText('a'), longText('b'));
    expect(await client.saveEditingNote(request)).toEqual({id: 'n1'});
    expect(sent).toEqual([['save_editing_note', JSON.stringify({request})]]);
    expect(invokeRaw).not.toHaveBeenCalled();
    await client.loadNoteById('n1');
    expect(invokeRaw).toHaveBeenCalledWith('load_note_by_id', {request: {id: 'n1'}});
  });

  it('answers a refusal as a command error, and without JSON sends the object', async () => {
    const refusing = new CommandClient(
      async () => null,
      async () => Promise.reject('Editing history does not match the note being saved'),
    );
    const failed = await refusing.saveEditingNote(saveRequest('x', null)).catch((e) => e);
    expect(failed).toBeInstanceOf(CommandError);
    expect((failed as CommandError).message).toContain('Editing history does not match');

    const invokeRaw = vi.fn(async (_cmd: string, _args?: unknown): Promise<unknown> => null);
    const request = saveRequest('short', null);
    await new CommandClient(invokeRaw).saveEditingNote(request);
    expect(invokeRaw).toHaveBeenCalledWith('save_editing_note', {request});
  });
});
