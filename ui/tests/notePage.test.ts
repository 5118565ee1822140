// @vitest-environment jsdom
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import NotePage, {type NoteLinks} from '../src/lib/components/NotePage.svelte';
import type {EditingSession, EditorPort} from '../src/lib/editor/session/editingSession.svelte';
import type {NoteDocument} from '../src/lib/ipc/types';
import {loadedEditorView, stubLayout} from './editorDom';
import {reactive} from './reactive.svelte';
import {NoteMemory, type MemoryClient} from '../src/lib/editor/session/noteMemory';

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
  const open = reactive(document);
  return {
    get document() {
      return open.value;
    },
    // Another note in the same page, as when the user follows a link.
    switchTo(next: NoteDocument) {
      open.value = next;
    },
    notice: null,
    alert: null,
    statusText: '',
    edits: [] as string[],
    port: null as EditorPort | null,
    edited(text: string | (() => string)) {
      this.edits.push(typeof text === 'string' ? text : text());
    },
    update() {},
    retry() {},
    userEdited() {},
    historyNotRestored() {},
    coarseTraversal: false,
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

async function render(
  content: string,
  links: NoteLinks | null = null,
  memory: NoteMemory | null = null,
) {
  stubLayout();
  const session = fakeSession(content);
  app = mount(NotePage, {
    target: document.body,
    props: {session: session as unknown as EditingSession, memory, onClose: () => {}, links},
  });
  flushSync();
  // The plain text area shows the note until the editor chunk has loaded.
  expect(document.querySelector<HTMLTextAreaElement>('textarea.note-text')?.value).toBe(content);
  // The first load imports the editor chunk, KaTeX and the rest of the preview with it: more
  // than the default second on a loaded machine.
  const view = await loadedEditorView();
  flushSync();
  return {session, view};
}

// The note memory over a client that remembers nothing, with `patch` replacing its commands.
function noteMemory(patch: Partial<Record<keyof MemoryClient, unknown>> = {}) {
  const client = {
    loadCursor: async () => ({position: null}),
    saveCursor: async () => null,
    loadReadingMode: async () => ({reading: false}),
    saveReadingMode: async () => null,
    loadFrontmatterVisibility: async () => ({hidden: false}),
    saveFrontmatterVisibility: async () => null,
    ...patch,
  };
  return new NoteMemory(client as unknown as MemoryClient, () => {});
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

  it('opens the link picker with Tab after "[[" and writes the chosen link', async () => {
    const links: NoteLinks = {
      resolveNote: () => null,
      openNote: () => {},
      openExternal: () => {},
      notes: () => [
        {id: 'n-2', kind: 'note', title: 'Garden plan', date: null},
        {id: 'n-3', kind: 'daily', title: '', date: '2024-05-02'},
      ],
    };
    const {session, view} = await render('see [[', links);
    view.focus();
    view.dispatch({selection: {anchor: 6}});
    view.contentDOM.dispatchEvent(new KeyboardEvent('keydown', {key: 'Tab', bubbles: true}));
    flushSync();
    const input = document.querySelector<HTMLInputElement>('[aria-label="Find a note to link"]')!;
    expect(document.activeElement).toBe(input);
    expect([...document.querySelectorAll('[role="option"]')].map((o) => o.textContent)).toEqual([
      'Garden plan',
      '2024-05-02',
    ]);
    input.value = '05-02';
    input.dispatchEvent(new Event('input', {bubbles: true}));
    flushSync();
    input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    flushSync();
    expect(session.edits).toEqual(['see [[n-3]]']);
    expect(document.querySelector('[aria-label="Find a note to link"]')).toBeNull();
    expect(document.activeElement).toBe(view.contentDOM);

    // Open again, then another note opens: the picker goes with the note it was for.
    view.dispatch({changes: {from: 11, insert: ' [['}, selection: {anchor: 14}});
    view.contentDOM.dispatchEvent(new KeyboardEvent('keydown', {key: 'Tab', bubbles: true}));
    flushSync();
    expect(document.querySelector('[aria-label="Find a note to link"]')).not.toBeNull();
    session.switchTo({...session.document, id: 'note-2', content: 'other'});
    flushSync();
    expect(view.state.doc.toString()).toBe('other');
    expect(document.querySelector('[aria-label="Find a note to link"]')).toBeNull();
  });

  it('draws the live preview and remembers the front matter visibility of the note', async () => {
    const saved: [string, boolean][] = [];
    const memory = noteMemory({
      loadFrontmatterVisibility: async () => ({hidden: true}),
      saveFrontmatterVisibility: async (key: string, hidden: boolean) => {
        saved.push([key, hidden]);
        return null;
      },
    });
    await render('---\ntitle: T\n---\nbody\n\n| a |\n|---|\n| 1 |\n', null, memory);
    expect(document.querySelector('.cm-markdown-table')).not.toBeNull();
    // The cursor stands in the front matter, which would show its source; hidden it is a button.
    const toggle = await vi.waitFor(() => {
      const found = document.querySelector<HTMLButtonElement>(
        '.cm-frontmatter-hidden .cm-frontmatter-toggle',
      );
      if (!found) throw new Error('remembered visibility not applied yet');
      return found;
    });
    expect(toggle.textContent).toBe('Show metadata');
    toggle.click();
    expect(document.querySelector('.cm-frontmatter dl')).not.toBeNull();
    await memory.flush();
    expect(saved).toEqual([['note:note-1', false]]);
  });
  it('applies the remembered reading mode of each note it opens', async () => {
    const remembered: Record<string, boolean> = {'note:note-1': true, 'note:note-2': false};
    const memory = noteMemory({
      loadReadingMode: async (key: string) => ({reading: remembered[key] ?? false}),
    });
    const {session} = await render('body', null, memory);
    const readingShown = () => document.querySelector('.tv-reading-mode') !== null;
    await vi.waitFor(() => expect(readingShown()).toBe(true));
    session.switchTo({...session.document, id: 'note-2', content: 'other'});
    flushSync();
    await vi.waitFor(() => expect(readingShown()).toBe(false));
  });

  it('remembers the reading mode switched from the writing dock', async () => {
    const realAgent = navigator.userAgent;
    Object.defineProperty(navigator, 'userAgent', {
      value: 'Mozilla/5.0 (Linux; Android 14)',
      configurable: true,
    });
    vi.stubGlobal('matchMedia', (query: string) => ({
      matches: query === '(max-width: 899px)',
      addEventListener() {},
      removeEventListener() {},
    }));
    try {
      const saved: [string, boolean][] = [];
      const memory = noteMemory({
        saveReadingMode: async (key: string, reading: boolean) => {
          saved.push([key, reading]);
          return null;
        },
      });
      await render('body', null, memory);
      const read = await vi.waitFor(
        () => {
          const found = document.querySelector<HTMLButtonElement>('button[aria-label="Read note"]');
          if (!found) throw new Error('dock not loaded yet');
          return found;
        },
        {timeout: 10_000},
      );
      read.click();
      flushSync();
      expect(document.querySelector('.tv-reading-mode')).not.toBeNull();
      await memory.flush();
      expect(saved).toEqual([['note:note-1', true]]);
    } finally {
      Object.defineProperty(navigator, 'userAgent', {value: realAgent, configurable: true});
      vi.unstubAllGlobals();
    }
  });
});
