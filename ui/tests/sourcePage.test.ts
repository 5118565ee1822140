// @vitest-environment jsdom
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import type {QuoteEntry} from '../src/lib/ipc/types';
import {NoteViewLink} from '../src/lib/noteContext/noteView.svelte';
import SourceContext from '../src/lib/repositories/SourceContext.svelte';
import SourcePage from '../src/lib/repositories/SourcePage.svelte';
import {NoteQuotes, type QuoteClient} from '../src/lib/versions/quotes.svelte';
import {loadedEditorView, stubLayout} from './editorDom';

const CONTENT = '# Guide\n\nfirst line\nthe third\n\n## Usage\n\nlast';

const apps: ReturnType<typeof mount>[] = [];
afterEach(() => {
  for (const a of apps.splice(0)) unmount(a);
  document.body.innerHTML = '';
});

async function render(
  line: number | null,
  quoteClient: QuoteClient = {saveQuote: vi.fn(async () => null)},
) {
  stubLayout();
  const view = new NoteViewLink();
  const quotes = new NoteQuotes(quoteClient, () => new Date('2024-05-01T10:00:00Z'));
  const page = document.createElement('div');
  const context = document.createElement('div');
  document.body.append(page, context);
  const repeat = vi.fn();
  apps.push(
    mount(SourcePage, {
      target: page,
      props: {
        repositoryId: 'repo-1',
        path: 'docs/guide.md',
        line,
        file: {path: 'docs/guide.md', title: 'guide.md', content: CONTENT},
        view,
      },
    }),
    mount(SourceContext, {
      target: context,
      props: {
        repositoryId: 'repo-1',
        path: 'docs/guide.md',
        view,
        quotes,
        foundThrough: 'guide usage',
        repeatSearch: repeat,
      },
    }),
  );
  flushSync();
  // The file reads as plain text until the editor chunk has loaded.
  expect(page.querySelector('.source-text')?.textContent).toBe(CONTENT);
  const editor = await loadedEditorView(page);
  flushSync();
  return {page, context, editor, view, quotes, quoteClient, repeat};
}

const texts = (root: ParentNode, selector: string) =>
  [...root.querySelectorAll(selector)].map((e) => e.textContent?.trim());

describe('source page', () => {
  it('shows the file read-only under its heading, selected at the line of the page path', async () => {
    const {page, editor} = await render(4);
    expect(texts(page, '.source-kind, h1')).toEqual(['Repository · Read-only', 'guide.md']);
    expect(page.querySelector('.source-text')).toBeNull();
    expect(editor.state.readOnly).toBe(true);
    const {from, to} = editor.state.selection.main;
    expect(editor.state.sliceDoc(from, to)).toBe('the third');
    expect(editor.state.doc.toString()).toBe(CONTENT);
  });

  it.each([
    [null, 0],
    [99, CONTENT.lastIndexOf('last')],
  ])('line %s places the cursor at %i', async (line, at) => {
    const {editor} = await render(line);
    expect(editor.state.selection.main.from).toBe(at);
  });

  it('its context column lists the outline, the search, the path and saves a quote', async () => {
    const saved: QuoteEntry[] = [];
    let fail = true;
    const client = {
      saveQuote: vi.fn(async (q: QuoteEntry) => {
        if (fail) throw 'Garden is read-only';
        saved.push(q);
        return q;
      }),
    };
    const {context, editor, repeat} = await render(null, client);
    await vi.waitFor(() => {
      flushSync();
      expect(texts(context, 'section[aria-label="In this file"] button')).toEqual([
        'Guide',
        'Usage',
      ]);
    });
    expect(texts(context, 'section[aria-label="Found through search"] button')).toEqual([
      'guide usage',
    ]);
    context.querySelector<HTMLButtonElement>('.found-query')!.click();
    expect(repeat).toHaveBeenCalledWith('guide usage');
    expect(texts(context, '.path')).toEqual(['docs/guide.md · Read-only']);
    const save = [...context.querySelectorAll<HTMLButtonElement>('button')].find(
      (b) => b.textContent?.trim() === 'Save selection as quote',
    )!;
    expect(save.disabled).toBe(true);
    const third = CONTENT.indexOf('the third');
    editor.dispatch({selection: {anchor: third, head: third + 9}});
    flushSync();
    expect(save.disabled).toBe(false);
    save.click();
    await vi.waitFor(() => {
      flushSync();
      expect(texts(context, '[role="alert"]')).toEqual(['Quote save failed: Garden is read-only']);
    });
    fail = false;
    const retry = [...context.querySelectorAll<HTMLButtonElement>('button')].find(
      (b) => b.textContent?.trim() === 'Retry quote',
    )!;
    retry.click();
    await vi.waitFor(() => expect(saved).toHaveLength(1));
    expect(saved[0]).toMatchObject({
      text: 'the third',
      sourceType: 'repository',
      sourceId: 'repo-1',
      sourcePath: 'docs/guide.md',
      sourceLine: 4,
    });
    await vi.waitFor(() => {
      flushSync();
      expect(texts(context, '[role="status"]')).toEqual(['Quote saved']);
    });
  });
});
