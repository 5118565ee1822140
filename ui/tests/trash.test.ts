import {describe, expect, it} from 'vitest';
import {CommandClient} from '../src/lib/ipc/client';
import type {TrashEntry} from '../src/lib/ipc/types';
import {TRASH_TEXTS, TrashPage, deletedText} from '../src/lib/versions/trash.svelte';
import {fakeNative} from './fakes';

const entry = (id: string): TrashEntry => ({
  id,
  noteId: `n-${id}`,
  title: id.toUpperCase(),
  kind: 'note',
  trashedAt: '2024-05-01T10:00:00+00:00',
});

// A Trash behind the native commands; `fail` makes the next restore fail.
function trashNative(entries: TrashEntry[]) {
  const state = {entries: [...entries], fail: null as string | null, restored: 0};
  const native = fakeNative({
    list_trash: () => ({entries: state.entries, warnings: []}),
    restore_note: ({id}) => {
      if (state.fail) throw state.fail;
      state.entries = state.entries.filter((e) => e.id !== id);
      return null;
    },
    empty_trash: ({ids}) => {
      const gone = state.entries.filter((e) => (ids as string[]).includes(e.id));
      state.entries = state.entries.filter((e) => !(ids as string[]).includes(e.id));
      return {deleted: gone.length};
    },
  });
  return {client: native.access.client as CommandClient, state, native};
}

describe('Trash page', () => {
  it('restores a note, reloads, and marks the workspace lists stale', async () => {
    const t = trashNative([entry('a'), entry('b')]);
    const page = new TrashPage(t.client, () => t.state.restored++);
    await page.open();
    expect(page.trash.entries.map((e) => e.id)).toEqual(['a', 'b']);
    await page.restore('a');
    expect([page.message, t.state.restored]).toEqual([TRASH_TEXTS.restored, 1]);
    expect(page.trash.entries.map((e) => e.id)).toEqual(['b']);
  });

  it('a failed restore shows the error and still reloads', async () => {
    const t = trashNative([entry('a')]);
    const page = new TrashPage(t.client);
    await page.open();
    t.state.fail = 'Note file is locked';
    t.state.entries = [entry('a'), entry('c')];
    await page.restore('a');
    expect(page.error).toBe('Note file is locked');
    expect(page.trash.entries).toHaveLength(2);
  });

  it('empties only the entries the confirmation named', async () => {
    const t = trashNative([entry('a'), entry('b')]);
    const page = new TrashPage(t.client);
    await page.open();
    page.askEmpty();
    expect(page.confirmation).toEqual(['a', 'b']);
    // Another window trashed a note meanwhile; a restore waits for the confirmation.
    t.state.entries = [...t.state.entries, entry('late')];
    await page.restore('a');
    expect(t.native.names()).not.toContain('restore_note');
    await page.confirmEmpty();
    expect(t.native.calls.at(-2)).toEqual({
      command: 'empty_trash',
      input: {ids: ['a', 'b'], confirmed: true},
    });
    expect([page.message, page.confirmation]).toEqual([deletedText(2), null]);
    expect(page.trash.entries.map((e) => e.id)).toEqual(['late']);
  });
});
