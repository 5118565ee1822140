// Test doubles of the window history and of the native side, shared by the test files.

import {CommandClient, type EventPort, type NativeAccess} from '../src/lib/ipc/client';
import type {EditingNote, NoteDocument, WebPageView} from '../src/lib/ipc/types';
import type {HistoryPort} from '../src/lib/workspace/router';

// A window history: entries with state and fragment; go() steps and fires popstate later.
export class FakeHistory implements HistoryPort {
  entries: {state: unknown; hash: string}[] = [{state: null, hash: ''}];
  at = 0;
  onPop: () => void = () => {};
  get state() {
    return this.entries[this.at].state;
  }
  get hash() {
    return this.entries[this.at].hash;
  }
  pushState(state: unknown, url: string) {
    this.entries = [...this.entries.slice(0, this.at + 1), {state, hash: url}];
    this.at += 1;
  }
  replaceState(state: unknown, url: string) {
    this.entries[this.at] = {state, hash: url};
  }
  go(delta: number) {
    this.at = Math.max(0, Math.min(this.entries.length - 1, this.at + delta));
    queueMicrotask(() => this.onPop());
  }
}

// One command's body: takes the command's input (the "request" object, or the argument object
// of a command that reads top-level keys) and answers, or throws/rejects with the error text.
export type FakeCommand = (input: Record<string, unknown>) => unknown;

// The native side: commands answered by `commands`, every other one answered like a command
// whose body has not landed; events delivered to the listeners registered through the port.
export function fakeNative(commands: Record<string, FakeCommand> = {}) {
  const calls: {command: string; input: Record<string, unknown> | undefined}[] = [];
  const listeners = new Map<string, ((payload: unknown) => void)[]>();
  const emitted: {event: string; payload: unknown}[] = [];
  const client = new CommandClient(async (command, args) => {
    const a = args as Record<string, unknown> | undefined;
    const input = (a && 'request' in a ? a.request : a) as Record<string, unknown> | undefined;
    calls.push({command, input});
    const body = commands[command];
    if (!body) throw `Command ${command} is not available yet`;
    return body(input ?? {});
  });
  const events: EventPort = {
    async listen<T>(event: string, handler: (payload: T) => void) {
      const list = listeners.get(event) ?? [];
      const h = handler as (payload: unknown) => void;
      listeners.set(event, [...list, h]);
      return () =>
        listeners.set(
          event,
          (listeners.get(event) ?? []).filter((x) => x !== h),
        );
    },
    async emit(event, payload) {
      emitted.push({event, payload});
      return null;
    },
  };
  const access: NativeAccess = {client, events};
  return {
    access,
    calls,
    emitted,
    // The commands called so far, in order.
    names: () => calls.map((c) => c.command),
    // Delivers a native event to the listeners.
    send(event: string, payload: unknown) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
  };
}

// A stored regular note: its id upper-cased as the title, `{id} text` as the body.
export const note = (id: string, content = `${id} text`): NoteDocument => ({
  id,
  kind: 'note',
  title: id.toUpperCase(),
  date: null,
  content,
  updatedAt: '2024-05-01T10:00:00+00:00',
});

// A note as "open_editing_note" answers it: a file without editing history.
export const editing = (doc: NoteDocument): EditingNote => ({
  ...doc,
  fileVersion: {signature: 'f'.repeat(64)},
  editingHistory: null,
  baseMarkdown: doc.content,
  notice: null,
});

export const WEB_PAGE_ID = 'a'.repeat(64);

// A saved, unedited captured page as the web page commands answer it.
export const webPageAnswer = (patch: Partial<WebPageView> = {}): WebPageView => ({
  gardenScope: 'g',
  page: {id: WEB_PAGE_ID, url: 'https://example.org/', title: 'E', visitedAt: ''},
  content: 'captured',
  snapshotId: 's1',
  edited: false,
  saved: true,
  cacheAvailable: true,
  versions: [],
  version: 'v1',
  ...patch,
});

// The window's visibility and network signals, fired by the test.
export class FakeSignals {
  shown = true;
  private visibility: (() => void)[] = [];
  private online: (() => void)[] = [];
  visible = () => this.shown;
  onVisibility = (h: () => void) => this.add(this.visibility, h);
  onOnline = (h: () => void) => this.add(this.online, h);
  private add(list: (() => void)[], h: () => void) {
    list.push(h);
    return () => list.splice(list.indexOf(h), 1);
  }
  // The page became visible or hidden.
  show(visible: boolean) {
    this.shown = visible;
    for (const h of [...this.visibility]) h();
  }
  // The network came back.
  backOnline() {
    for (const h of [...this.online]) h();
  }
  get listeners() {
    return this.visibility.length + this.online.length;
  }
}
