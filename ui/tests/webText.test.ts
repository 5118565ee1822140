import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {
  type DraftStorage,
  WEB_SAVE_DELAY_MS,
  WebTextEditor,
  draftKey,
} from '../src/lib/web/webText.svelte';
import {type FakeCommand, WEB_PAGE_ID, fakeNative, webPageAnswer} from './fakes';

const ID = WEB_PAGE_ID;
const pageView = webPageAnswer;

class FakeStorage implements DraftStorage {
  items = new Map<string, string>();
  fail: 'get' | 'set' | 'remove' | null = null;
  getItem(key: string) {
    if (this.fail === 'get') throw new Error('SecurityError');
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.fail === 'set') throw new Error('QuotaExceededError');
    this.items.set(key, value);
  }
  removeItem(key: string) {
    if (this.fail === 'remove') throw new Error('SecurityError');
    this.items.delete(key);
  }
}

const KEY = `tavlo:web-draft:g:${ID}`;

function setup(commands: Record<string, FakeCommand> = {}) {
  let version = 1;
  const native = fakeNative({
    save_web_text: (input) =>
      pageView({content: input.content as string, edited: true, version: `v${++version}`}),
    unsave_web_page: () => pageView({saved: false, edited: false, content: 'captured'}),
    ...commands,
  });
  const storage = new FakeStorage();
  const editor = new WebTextEditor(native.access.client, storage);
  const saves = () => native.calls.filter((c) => c.command === 'save_web_text').map((c) => c.input);
  return {native, storage, editor, saves};
}

describe('web text editor', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps a draft while typing and saves 500 ms after the last change', async () => {
    const {editor, storage, saves} = setup();
    expect(draftKey(pageView())).toBe(KEY);
    editor.load(pageView());
    editor.update('captured!');
    await vi.advanceTimersByTimeAsync(WEB_SAVE_DELAY_MS - 1);
    editor.update('captured!!');
    expect(JSON.parse(storage.items.get(KEY)!)).toEqual({content: 'captured!!', version: 'v1'});
    await vi.advanceTimersByTimeAsync(WEB_SAVE_DELAY_MS - 1);
    expect(saves()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves()).toEqual([
      {id: ID, content: 'captured!!', expectedVersion: 'v1', snapshotId: 's1'},
    ]);
    expect(storage.items.has(KEY)).toBe(false);
    expect(editor.dirty).toBe(false);
    expect(editor.expectedVersion).toBe('v2');
  });

  it('names the snapshot only while the page is unedited', async () => {
    const {editor, saves} = setup();
    editor.load(pageView({edited: true}));
    editor.update('a');
    await editor.save();
    editor.load(pageView({snapshotId: null}));
    editor.update('b');
    await editor.save();
    expect(saves().map((s) => 'snapshotId' in s!)).toEqual([false, false]);
  });

  it('saves again when the text changed while saving, keeping the draft meanwhile', async () => {
    let release!: () => void;
    let first = true;
    const {editor, storage, saves} = setup({
      save_web_text: async (input) => {
        if (first) {
          first = false;
          await new Promise<void>((r) => (release = r));
        }
        return pageView({content: input.content as string, edited: true, version: 'v9'});
      },
    });
    editor.load(pageView());
    editor.update('one');
    const saving = editor.save();
    await vi.waitFor(() => expect(release).toBeDefined());
    editor.update('one two');
    release();
    expect(await saving).toBe(true);
    expect(saves().map((s) => s!.content)).toEqual(['one', 'one two']);
    expect(storage.items.has(KEY)).toBe(false);
    expect(editor.savedText).toBe('one two');
  });

  it('a failed save keeps the text and the draft, and the guard answers not saved', async () => {
    const {editor, storage} = setup({
      save_web_text: () => {
        throw 'Garden is unavailable';
      },
    });
    editor.load(pageView());
    editor.update('mine');
    expect(await editor.save()).toBe(false);
    expect(editor.error).toBe('Garden is unavailable');
    expect(editor.content).toBe('mine');
    expect(JSON.parse(storage.items.get(KEY)!).content).toBe('mine');
  });

  it('recovers a draft; one of another version warns and keeps its text', () => {
    const {editor, storage} = setup();
    storage.items.set(KEY, JSON.stringify({content: 'draft', version: 'v1'}));
    editor.load(pageView());
    expect([editor.content, editor.error, editor.dirty]).toEqual(['draft', '', true]);
    storage.items.set(KEY, JSON.stringify({content: 'old draft', version: 'v0'}));
    editor.load(pageView());
    expect(editor.content).toBe('old draft');
    expect(editor.expectedVersion).toBe('v0');
    expect(editor.error).toBe(
      'Recovered pending edits differ from the saved version. Copy your edits before reopening.',
    );
    storage.items.set(KEY, '{"content": 3}');
    editor.load(pageView({content: null}));
    expect([editor.content, editor.error]).toEqual(['', '']);
  });

  it.each([
    ['get', 'load', 'Could not restore pending edits: SecurityError'],
    ['set', 'type', 'Draft recovery could not be stored: QuotaExceededError'],
    ['remove', 'save', 'Saved, but draft recovery could not be cleared: SecurityError'],
    ['remove', 'discard', 'Pending draft could not be discarded: SecurityError'],
  ] as const)(
    'storage failing on %s while it %ss tells which step failed',
    async (fail, step, text) => {
      const {editor, storage} = setup();
      if (step === 'load') storage.fail = fail;
      editor.load(pageView());
      if (step !== 'load') {
        storage.fail = fail === 'set' ? 'set' : null;
        editor.update('typed');
        editor.update('typed on');
        expect(editor.content).toBe('typed on');
        storage.fail = fail;
      }
      if (step === 'save') await editor.save();
      if (step === 'discard') expect(editor.discard()).toBe(false);
      expect(editor.error).toBe(text);
      if (step === 'discard') expect(editor.content).toBe('typed on');
    },
  );

  it('discards back to the saved text, not while saving', async () => {
    let release!: () => void;
    const {editor, storage} = setup({
      save_web_text: async (input) => {
        await new Promise<void>((r) => (release = r));
        return pageView({content: input.content as string, version: 'v2'});
      },
    });
    editor.load(pageView());
    editor.update('edit');
    expect(editor.discard()).toBe(true);
    expect([editor.content, editor.dirty, storage.items.has(KEY)]).toEqual([
      'captured',
      false,
      false,
    ]);
    await vi.advanceTimersByTimeAsync(WEB_SAVE_DELAY_MS);
    editor.update('edit');
    const saving = editor.save();
    await vi.waitFor(() => expect(release).toBeDefined());
    expect(editor.discard()).toBe(false);
    release();
    await saving;
  });

  it('unsaves after saving, with the snapshot only for an unedited page', async () => {
    const {editor, native} = setup();
    editor.load(pageView());
    expect(await editor.unsave()).toBe(true);
    editor.load(pageView({edited: true, version: 'v5'}));
    await editor.unsave();
    expect(native.calls.filter((c) => c.command === 'unsave_web_page').map((c) => c.input)).toEqual(
      [
        {id: ID, expectedVersion: 'v1', snapshotId: 's1'},
        {id: ID, expectedVersion: 'v5'},
      ],
    );
    expect(editor.page!.saved).toBe(false);
    editor.load(pageView({saved: false}));
    expect(await editor.unsave()).toBe(false);
  });
});
