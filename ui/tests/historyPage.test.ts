// @vitest-environment jsdom
// The note page with the real editing session over a fake native side: the undo history that
// opens with a note and goes with its saves, and the History dialog.
import {undoDepth} from '@codemirror/commands';
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import NotePage from '../src/lib/components/NotePage.svelte';
import {EDITING_HISTORY_CODEC} from '../src/lib/editor/history/codec';
import {EditingSession} from '../src/lib/editor/session/editingSession.svelte';
import type {EditingHistory} from '../src/lib/ipc/types';
import {loadedEditorView, stubLayout} from './editorDom';
import {note} from './fakes';
import {version, versionsGarden} from './versionsFakes';

let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

async function page(g: ReturnType<typeof versionsGarden>, history: EditingHistory | null = null) {
  stubLayout();
  const session = new EditingSession(g.native.access.client);
  session.setDocument(g.editing({editingHistory: history}), true);
  app = mount(NotePage, {
    target: document.body,
    props: {session, memory: null, onClose: () => {}},
  });
  const view = await loadedEditorView();
  flushSync();
  return {session, view};
}

const button = (name: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name)!;

describe('note page: editing history', () => {
  it('reopens with the saved undo history: undo takes back the edit made before', async () => {
    const g = versionsGarden(note('a', 'one'));
    const first = await page(g);
    first.view.dispatch({
      changes: {from: 3, insert: ' two'},
      userEvent: 'input.type',
    });
    expect(await first.session.saveNow()).toBe(true);
    const sent = g.saves()[0].editingHistory!;
    expect((sent.state as {doc: string}).doc).toBe('one two');
    unmount(app!);
    app = null;
    document.body.innerHTML = '';

    const again = await page(versionsGarden(note('a', 'one two')), sent);
    expect(undoDepth(again.view.state)).toBe(1);
    again.view.contentDOM.dispatchEvent(
      new KeyboardEvent('keydown', {key: 'z', ctrlKey: true, bubbles: true, cancelable: true}),
    );
    expect(again.view.state.doc.toString()).toBe('one');
  });

  it('undo data that does not replay opens fresh with the notice; the next save replaces it', async () => {
    const g = versionsGarden(note('a', 'one'));
    const broken: EditingHistory = {
      codec: EDITING_HISTORY_CODEC,
      state: {doc: 'one', selection: {ranges: [{anchor: 0, head: 0}], main: 0}, history: 'x'},
      recordedAt: 0,
      replacesInvalid: false,
    };
    const {session, view} = await page(g, broken);
    expect(document.querySelector('.note-notice')?.textContent).toMatch(
      /^Previous undo data could not be restored\. Its saved copy is preserved\. ./,
    );
    view.dispatch({changes: {from: 3, insert: '!'}, userEvent: 'input.type'});
    expect(await session.saveNow()).toBe(true);
    expect(g.saves()[0].editingHistory!.replacesInvalid).toBe(true);
  });

  it('History compares a saved version with the note and restores it', async () => {
    const g = versionsGarden(note('a', 'line 1\nline 2'), [
      version('v2', Date.UTC(2024, 4, 1), 'line 1\nline 2'),
      version('v1', Date.UTC(2024, 3, 1), 'line 1\nold line', 'A'),
    ]);
    const {view} = await page(g);
    button('History').click();
    await vi.waitFor(() => expect(document.querySelector('[role="dialog"]')).not.toBeNull());
    await vi.waitFor(() => expect(document.body.textContent).toContain('Saved edit'));
    await vi.waitFor(() => expect(button('Restore this version').disabled).toBe(true));
    expect(button('History').getAttribute('aria-expanded')).toBe('true');
    button('Older version').click();
    await vi.waitFor(() =>
      expect(document.querySelector('[aria-label="Comparison with current note"]')).not.toBeNull(),
    );
    await vi.waitFor(() => expect(document.body.textContent).toContain('1 body difference'));
    button('Restore this version').click();
    await vi.waitFor(() => expect(document.querySelector('[role="dialog"]')).toBeNull());
    expect(view.state.doc.toString()).toBe('line 1\nold line');
    expect(g.saves().at(-1)!.restoreFrom).toBe('v1');
    expect(document.querySelector('.note-notice')?.textContent).toBe(
      'Restored a saved version as a new edit',
    );
  });

  it('History takes the focus, closes on Escape wherever the focus is, and with its note', async () => {
    const g = versionsGarden(note('a', 'line 1\nline 2'), [
      version('v2', Date.UTC(2024, 4, 1), 'line 1\nline 2'),
      version('v1', Date.UTC(2024, 3, 1), 'line 1\nold line', 'A'),
    ]);
    const {session} = await page(g);
    const dialog = () => document.querySelector('.history-dialog');
    const escape = (target: EventTarget) =>
      target.dispatchEvent(
        new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}),
      );
    const open = async () => {
      button('History').focus();
      button('History').click();
      await vi.waitFor(() => expect(dialog()).not.toBeNull());
      flushSync();
    };

    await open();
    expect(dialog()!.contains(document.activeElement)).toBe(true);
    escape(document.activeElement!);
    flushSync();
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(button('History'));

    // The focus fell out of the dialog (a control that went away): Escape still closes it.
    await open();
    (document.activeElement as HTMLElement).blur();
    escape(document.body);
    flushSync();
    expect(dialog()).toBeNull();

    // Another note opens in the session: the dialog of "a", with its Restore button, goes.
    await open();
    await vi.waitFor(() => expect(button('Restore this version')).toBeDefined());
    session.setDocument({...g.editing(), id: 'b', title: 'B', content: 'other'}, true);
    flushSync();
    expect(dialog()).toBeNull();
    expect(button('Restore this version')).toBeUndefined();
    // A late answer of the dialog's loading does not bring it back.
    await new Promise((r) => setTimeout(r, 20));
    flushSync();
    expect(dialog()).toBeNull();
  });
});
