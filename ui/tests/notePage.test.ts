// @vitest-environment jsdom
import {EditorView} from '@codemirror/view';
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import NotePage from '../src/lib/components/NotePage.svelte';
import type {EditingSession, EditorPort} from '../src/lib/editor/session/editingSession.svelte';
import type {NoteDocument} from '../src/lib/ipc/types';
import {stubLayout} from './editorDom';

// The parts of the session the page uses; the editor's text goes to `edits`.
function fakeSession(content: string) {
  const document: NoteDocument = {
    id: 'note-1',
    kind: 'note',
    title: 'A note',
    date: null,
    content,
    updatedAt: '2024-05-01T10:00:00Z',
  };
  return {
    document,
    notice: null,
    alert: null,
    statusText: '',
    edits: [] as string[],
    port: null as EditorPort | null,
    edited(text: string) {
      this.edits.push(text);
    },
    update() {},
    retry() {},
    attachEditor(port: EditorPort | null) {
      this.port = port;
    },
  };
}

let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

async function render(content: string) {
  stubLayout();
  const session = fakeSession(content);
  app = mount(NotePage, {
    target: document.body,
    props: {session: session as unknown as EditingSession, memory: null, onClose: () => {}},
  });
  flushSync();
  // The plain text area shows the note until the editor chunk has loaded.
  expect(document.querySelector<HTMLTextAreaElement>('textarea.note-text')?.value).toBe(content);
  // The first test loads and transforms the whole editor chunk: seconds on a busy machine.
  const view = await vi.waitFor(
    () => {
      const editor = document.querySelector<HTMLElement>('.cm-editor');
      const found = editor && EditorView.findFromDOM(editor);
      if (!found) throw new Error('editor not loaded yet');
      return found;
    },
    {timeout: 15_000},
  );
  flushSync();
  return {session, view};
}

describe('note page editor', () => {
  it('shows the note in the editor, which replaces the text area', async () => {
    const {view} = await render('# Title\n\nbody #tag');
    expect(view.state.doc.toString()).toBe('# Title\n\nbody #tag');
    expect(document.querySelector('textarea.note-text')).toBeNull();
    expect(document.querySelector('.cm-content')?.getAttribute('aria-label')).toBe('Note text');
  });

  it('reports typed text to the session', async () => {
    const {session, view} = await render('hello');
    view.dispatch({
      changes: {from: 5, insert: ' world'},
      selection: {anchor: 11},
      userEvent: 'input.type',
    });
    expect(session.edits).toEqual(['hello world']);
    view.dispatch({selection: {anchor: 0}, userEvent: 'select'});
    expect(session.edits).toHaveLength(1);
  });

  it('takes replaced text without reporting it back as an edit', async () => {
    const {session, view} = await render('hello');
    session.port!.replaceText('changed outside', false);
    expect(view.state.doc.toString()).toBe('changed outside');
    expect(session.edits).toEqual([]);
    session.port!.replaceText('once more', true);
    expect(view.state.doc.toString()).toBe('once more');
    expect(session.edits).toEqual([]);
  });
});
