// @vitest-environment jsdom
import {afterEach, describe, expect, it, vi} from 'vitest';
import type {EditingSession, EditorPort} from '../src/lib/editor/session/editingSession.svelte';
import {NoteMemory, type MemoryClient} from '../src/lib/editor/session/noteMemory';
import type {NoteDocument} from '../src/lib/ipc/types';
import type {NoteViewLink} from '../src/lib/noteContext/noteView.svelte';
import {
  NotePageController,
  titleLine,
  titlePlaceholder,
  type NotePageProps,
} from '../src/lib/notePage/notePage.svelte';
import {stubLayout} from './editorDom';

// The parts of the session the page uses, recording what the page tells it.
function fakeSession(document: Partial<NoteDocument> = {}) {
  return {
    document: {
      id: 'note-1',
      kind: 'note',
      title: 'A note',
      date: null,
      content: 'body',
      updatedAt: '2024-05-01T10:00:00Z',
      ...document,
    } as NoteDocument,
    notice: null,
    error: null,
    pairingReviewOpen: false,
    coarseTraversal: false,
    updates: [] as Partial<NoteDocument>[],
    userEdits: 0,
    ports: [] as (EditorPort | null)[],
    update(patch: Partial<NoteDocument>) {
      this.updates.push(patch);
    },
    userEdited() {
      this.userEdits++;
    },
    edited() {},
    historyNotRestored() {},
    attachEditor(port: EditorPort | null) {
      this.ports.push(port);
    },
  };
}

function memoryWith(cursor: number | null) {
  const client = {
    loadCursor: async () => ({position: cursor}),
    saveCursor: async () => null,
    loadReadingMode: async () => ({reading: false}),
    saveReadingMode: async () => null,
    loadFrontmatterVisibility: async () => ({hidden: false}),
    saveFrontmatterVisibility: async () => null,
  };
  return new NoteMemory(client as unknown as MemoryClient, () => {});
}

function controller(props: Partial<NotePageProps> = {}, document: Partial<NoteDocument> = {}) {
  const session = fakeSession(document);
  const all: NotePageProps = {
    session: session as unknown as EditingSession,
    memory: null,
    onClose: () => {},
    ...props,
  };
  return {page: new NotePageController(() => all), session};
}

let pages: NotePageController[] = [];
afterEach(() => {
  for (const page of pages) page.dispose();
  pages = [];
  document.body.innerHTML = '';
});

describe('note page controller: the title', () => {
  it.each([
    ['note', '2025-01-06', 'Untitled note'],
    ['daily', null, 'Untitled note'],
    ['daily', '2025-01-06', 'Monday, January 6'],
    ['daily', 'not a date', 'not a date'],
  ])('a %s note dated %s shows "%s" as its placeholder', (kind, date, shown) => {
    expect(titlePlaceholder(kind, date)).toBe(shown);
    const {page} = controller({}, {kind: kind as NoteDocument['kind'], date});
    expect(page.placeholder).toBe(shown);
  });

  it('keeps a typed or pasted title on one line and hands it to the session', () => {
    expect(titleLine('a\r\nb\n\nc')).toBe('a b c');
    const {page, session} = controller();
    expect(page.titleInput('First\nSecond')).toBe('First Second');
    expect(session.updates).toEqual([{title: 'First Second'}]);
    expect(session.userEdits).toBe(1);
  });

  it('leaves undo to the field until the title has a history of its own', () => {
    const {page, session} = controller();
    expect(page.titleUndo(false)).toBeNull();
    expect(page.titleUndo(true)).toBeNull();
    expect(session.updates).toEqual([]);
  });

  it('undoes and redoes the title once the editor has loaded', async () => {
    stubLayout();
    const {page, session} = controller();
    pages.push(page);
    const host = document.createElement('div');
    document.body.append(host);
    page.mount(host);
    const editor = await vi.waitFor(
      () => {
        if (!page.editor) throw new Error('editor not loaded yet');
        return page.editor;
      },
      {timeout: 10_000},
    );
    page.showNote(editor, 'note-1', 'body');
    expect(editor.getText()).toBe('body');
    page.titleInput('A note, renamed');
    expect(page.titleUndo(false)).toEqual({title: 'A note'});
    expect(page.titleUndo(false)).toEqual({title: null});
    expect(page.titleUndo(true)).toEqual({title: 'A note, renamed'});
    expect(session.updates.at(-1)).toEqual({title: 'A note, renamed'});
  });
});

describe('note page controller: what each note remembers', () => {
  it('puts the remembered cursor into the stand-in text area, within its text', async () => {
    const {page} = controller({memory: memoryWith(99)});
    const area = document.createElement('textarea');
    area.value = 'short';
    page.body = area;
    page.restoreCursor('note-1', null, area);
    await vi.waitFor(() => expect(area.selectionStart).toBe(5));
  });

  it('keeps the cursor where the user put it before the remembered one arrived', async () => {
    const {page} = controller({memory: memoryWith(2)});
    const area = document.createElement('textarea');
    area.value = 'some text';
    area.setSelectionRange(7, 7);
    page.body = area;
    page.restoreCursor('note-1', null, area);
    area.dispatchEvent(new Event('keydown'));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(area.selectionStart).toBe(7);
  });

  it('ignores a remembered cursor that arrives after another note opened', async () => {
    const {page, session} = controller({memory: memoryWith(2)});
    const area = document.createElement('textarea');
    area.value = 'some text';
    area.setSelectionRange(7, 7);
    page.body = area;
    page.restoreCursor('note-1', null, area);
    session.document = {...session.document, id: 'note-2'};
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(area.selectionStart).toBe(7);
  });

  it('remembers reading mode switched by the writing tools for the open note', () => {
    const memory = memoryWith(null);
    const remember = vi.spyOn(memory.reading, 'remember');
    const {page} = controller({memory});
    page.setReading(true);
    expect(page.reading).toBe(true);
    expect(remember).toHaveBeenCalledWith(expect.stringContaining('note-1'), true);
  });
});

describe('note page controller: attaching and leaving', () => {
  it('gives the session its text port when shown and takes it back when gone', () => {
    const noteView = {bridge: {}, dispose: vi.fn()} as unknown as NoteViewLink;
    const {page, session} = controller({noteView});
    page.mount(document.createElement('div'));
    expect(session.ports[0]?.replaceText).toBeTypeOf('function');
    page.dispose();
    expect(session.ports.at(-1)).toBeNull();
    expect(noteView.bridge).toBeNull();
    expect(noteView.dispose).toHaveBeenCalled();
  });

  it('writes text replaced by the session into the stand-in until the editor has loaded', () => {
    const {page, session} = controller();
    const area = document.createElement('textarea');
    area.value = 'old';
    page.body = area;
    page.mount(document.createElement('div'));
    session.ports[0]!.replaceText('new text', false);
    expect(area.value).toBe('new text');
    page.dispose();
  });
});
