// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {getOriginalDoc} from '@codemirror/merge';
import {undo} from '@codemirror/commands';
import {EditingSession, SESSION_TEXTS} from '../src/lib/editor/session/editingSession.svelte';
import type {EditingNote, NoteDocument, PendingDecision} from '../src/lib/ipc/types';
import {createPairingMergeEditor} from '../src/lib/versions/pairingMerge';
import PairingDecision, {remainingText} from '../src/lib/versions/PairingDecision.svelte';
import {flushSync, mount, unmount} from 'svelte';
import {stubLayout} from './editorDom';
import {fakeNative, note} from './fakes';

const decision = (before: string, shared: string, baseline: string): PendingDecision => ({
  reason: 'pairing_without_common_base',
  detected_at: '2024-05-01T08:00:00+00:00',
  pairing_merge: {
    before: {title: 'Before', content: before},
    shared: {title: 'Shared', content: shared},
    baseline: {title: 'Before', content: baseline},
  },
});

// One note file behind the save command; a save writes what was sent (a note sent without
// `tavlo` loses its pending decision) and answers it.
function pairedGarden(doc: NoteDocument, duringSave: (n: number) => void = () => {}) {
  let serial = 0;
  let file = doc;
  const answer = (): EditingNote => ({
    ...file,
    fileVersion: {signature: `sig-${serial}`},
    baseMarkdown: file.content,
    editingHistory: null,
    notice: null,
  });
  const native = fakeNative({
    save_editing_note: (input) => {
      duringSave(serial);
      file = {...(input.document as NoteDocument)};
      serial++;
      return answer();
    },
  });
  const session = new EditingSession(native.access.client);
  session.setDocument(answer(), true);
  const sent = () =>
    native.calls
      .filter((c) => c.command === 'save_editing_note')
      .map((c) => c.input!.document as NoteDocument);
  return {session, sent, file: () => file};
}

describe('pairing decision in the session', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('finishes a merge only once reviewed, then saves once more without the decision', async () => {
    const doc = {
      ...note('a', 'draft'),
      title: 'Shared',
      tavlo: {pending_decision: decision('old', 'new', 'old')},
    };
    const {session, sent, file} = pairedGarden(doc);
    session.reviewPairingMerge();
    expect(session.pairingReviewOpen).toBe(true);
    expect(session.pairingReviewed).toBe(false);
    expect(await session.finishPairingMerge()).toBe(false);
    expect(sent()).toEqual([]);

    // Keeping the draft's side moves the baseline; choosing a title settles the title.
    session.updatePairingReview({baseline: 'draft'});
    expect(session.pairingReviewed).toBe(false);
    session.choosePairingTitle('Shared');
    expect(session.pairingReviewed).toBe(true);
    expect(session.pairingMerge!.baseline).toEqual({title: 'Shared', content: 'draft'});

    expect(await session.finishPairingMerge()).toBe(true);
    const [reviewed, resolved] = sent();
    expect(reviewed.tavlo?.pending_decision?.pairing_merge?.baseline.content).toBe('draft');
    expect(resolved).not.toHaveProperty('tavlo');
    expect(file()).not.toHaveProperty('tavlo');
    expect(session.pendingDecision).toBeNull();
    expect(session.pairingReviewOpen).toBe(false);
    expect(session.dirty).toBe(false);
  });

  it('“I’ve sorted it out” takes the note as it stands, with or without a merge', async () => {
    const merged = pairedGarden({
      ...note('a', 'both texts'),
      tavlo: {pending_decision: decision('one', 'two', 'one')},
    });
    expect(await merged.session.resolvePendingDecision()).toBe(true);
    expect(merged.file()).not.toHaveProperty('tavlo');
    expect(merged.file().content).toBe('both texts');

    const {pairing_merge: _m, ...plain} = decision('', '', '');
    const bare = pairedGarden({...note('b', 'together'), tavlo: {pending_decision: plain}});
    expect(await bare.session.resolvePendingDecision()).toBe(true);
    expect(bare.sent().map((d) => 'tavlo' in d)).toEqual([false]);
    expect(bare.session.pendingDecision).toBeNull();
  });

  it('typing while the resolve saves keeps the typing and still drops the decision', async () => {
    const doc = {...note('a', 'same'), tavlo: {pending_decision: decision('x', 'y', 'same')}};
    // The second save is the resolve; the user types while it runs.
    const g = pairedGarden({...doc, title: 'Before'}, (n) => {
      if (n === 0) g.session.update({content: 'same and more'});
    });
    const {session, file} = g;
    expect(await session.finishPairingMerge()).toBe(true);
    await vi.runAllTimersAsync();
    expect(file()).not.toHaveProperty('tavlo');
    expect(file().content).toBe('same and more');
    expect(session.document?.content).toBe('same and more');
  });

  it('a decision the save answer keeps is reported, not hidden', async () => {
    const native = fakeNative({
      // A native side that keeps the decision whatever is sent.
      save_editing_note: (input) => ({
        ...(input.document as NoteDocument),
        tavlo: {pending_decision: decision('a', 'b', 'a')},
        title: 'Before',
        content: 'a',
        fileVersion: {signature: 's'},
        baseMarkdown: 'a',
        editingHistory: null,
      }),
    });
    const session = new EditingSession(native.access.client);
    session.setDocument(
      {
        ...note('n', 'a'),
        title: 'Before',
        tavlo: {pending_decision: decision('a', 'b', 'a')},
        fileVersion: {signature: 's'},
        baseMarkdown: 'a',
        editingHistory: null,
        notice: null,
      },
      true,
    );
    session.reviewPairingMerge();
    expect(await session.finishPairingMerge()).toBe(false);
    expect(session.notice).toBe(SESSION_TEXTS.pairingChanged);
    expect(session.pairingReviewOpen).toBe(true);
  });
});

describe('pairing merge review editor', () => {
  beforeEach(() => stubLayout());

  function setup(draft: string, baseline: string) {
    const changes: [string, string][] = [];
    const parent = document.createElement('div');
    document.body.append(parent);
    const editor = createPairingMergeEditor(parent, draft, baseline, {
      changed: (content, base) => changes.push([content, base]),
    });
    return {editor, changes};
  }

  it.each([
    {keep: 'keepBefore' as const, text: 'one\nold\nthree\n'},
    {keep: 'keepShared' as const, text: 'one\nnew\nthree\n'},
    {keep: 'keepBoth' as const, text: 'one\nold\nnew\nthree\n'},
  ])('$keep settles the difference in both texts', ({keep, text}) => {
    const {editor, changes} = setup('one\nnew\nthree\n', 'one\nold\nthree\n');
    expect(editor.differences()).toBe(1);
    expect(editor[keep]()).toBe(true);
    expect(editor.differences()).toBe(0);
    expect(editor.view.state.doc.toString()).toBe(text);
    expect(getOriginalDoc(editor.view.state).toString()).toBe(text);
    expect(changes.at(-1)).toEqual([text, text]);
    editor.destroy();
  });

  it('keeping both is one undo step', () => {
    const {editor} = setup('a\nnew\n', 'a\nold\n');
    editor.keepBoth();
    undo(editor.view);
    expect(editor.view.state.doc.toString()).toBe('a\nnew\n');
    editor.destroy();
  });

  it('counts what is left', () => {
    expect([0, 1, 2].map(remainingText)).toEqual([
      '0 differences remaining',
      '1 difference remaining',
      '2 differences remaining',
    ]);
  });
});

describe('pending pairing decision on the note page', () => {
  let app: ReturnType<typeof mount> | null = null;
  beforeEach(() => {
    stubLayout();
    vi.useFakeTimers({now: Date.parse('2024-05-01T10:00:00Z'), toFake: ['Date']});
  });
  afterEach(() => {
    if (app) unmount(app);
    app = null;
    document.body.innerHTML = '';
    vi.useRealTimers();
  });

  const buttons = () => [...document.querySelectorAll('button')].map((b) => b.textContent?.trim());

  it('offers the review only with a merge, and finishing only once reviewed', async () => {
    const {session} = pairedGarden({
      ...note('a', 'one\nnew\n'),
      title: 'Before',
      tavlo: {pending_decision: decision('one\nold\n', 'one\nnew\n', 'one\nold\n')},
    });
    app = mount(PairingDecision, {target: document.body, props: {session}});
    flushSync();
    const aside = document.querySelector('[aria-label="Pending pairing decision"]')!;
    expect(aside.textContent).toContain('We found two versions of this note');
    expect(aside.textContent).toContain('2 hours ago');
    expect(aside.textContent).toContain('Both originals are saved. Review only the differences.');
    expect(buttons()).toEqual(['Review differences', 'I’ve sorted it out']);

    session.reviewPairingMerge();
    flushSync();
    await vi.waitFor(() =>
      expect(
        document.querySelector('[aria-label="Pairing merge review"] [role="status"]')?.textContent,
      ).toBe('1 difference remaining'),
    );
    const finish = () =>
      [...document.querySelectorAll('button')].find(
        (b) => b.textContent?.trim() === 'Finish merge',
      )!;
    expect(finish().disabled).toBe(true);
    [...document.querySelectorAll('button')].find((b) => b.textContent === 'Keep shared')!.click();
    flushSync();
    expect(session.pairingMerge?.baseline.content).toBe('one\nnew\n');
    expect(finish().disabled).toBe(false);
  });
});
