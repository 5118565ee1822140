// A started workspace over a Garden of notes and the search and repository commands of a
// SearchWorld, shared by the search and repository tests.

import {expect, vi} from 'vitest';
import type {NoteDocument} from '../src/lib/ipc/types';
import {Workspace} from '../src/lib/workspace/workspace.svelte';
import {
  FakeHistory,
  FakeSignals,
  type FakeCommand,
  type SearchWorld,
  editing,
  fakeNative,
  searchCommands,
} from './fakes';

export function searchGarden(
  world: SearchWorld,
  docs: NoteDocument[] = [],
  extra: Record<string, FakeCommand> = {},
) {
  const byId = (id: unknown) => {
    const d = docs.find((n) => n.id === id);
    if (!d) throw `Note ${String(id)} was not found`;
    return d;
  };
  return fakeNative({
    ...searchCommands(world),
    list_page_history: () => ({visits: [], lastOpenedFile: null}),
    record_page_visit: () => ({visits: [], lastOpenedFile: null}),
    open_editing_note: ({id}) => editing(byId(id)),
    save_editing_note: ({document}) => editing(document as NoteDocument),
    list_notes: () => ({
      notes: docs.map((d) => ({...d, title: d.title ?? '', preview: d.content})),
      failures: [],
    }),
    list_recent_repository_documents: () => ({documents: [], warnings: []}),
    list_web_pages: () => ({pages: [], warnings: []}),
    set_web_browser_chrome: () => null,
    global_shortcut_unavailable: () => null,
    ...extra,
  });
}

// Started on `hash`, once its prepare step has loaded every list.
export async function startedOn(native: ReturnType<typeof fakeNative>, hash = '#/') {
  const ws = new Workspace(native.access, {
    history: new FakeHistory(),
    locationHash: () => hash,
    painted: async () => {},
    ready: () => {},
    signals: new FakeSignals(),
  });
  await ws.start();
  for (const command of ['list_search_documents', 'list_recent_repository_documents'])
    await vi.waitFor(() => expect(native.names()).toContain(command));
  return ws;
}
