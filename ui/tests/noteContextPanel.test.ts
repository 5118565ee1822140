// @vitest-environment jsdom
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import NoteContext from '../src/lib/noteContext/NoteContext.svelte';
import {EditingSession} from '../src/lib/editor/session/editingSession.svelte';
import type {EditingNote, QuoteEntry} from '../src/lib/ipc/types';
import {NoteViewLink} from '../src/lib/noteContext/noteView.svelte';
import {NoteQuotes} from '../src/lib/versions/quotes.svelte';

let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

const editing = (patch: Partial<EditingNote>): EditingNote => ({
  id: 'p',
  kind: 'note',
  title: 'Plan',
  date: null,
  content: '',
  updatedAt: '2024-05-01T10:00:00+00:00',
  fileVersion: {signature: 's'},
  baseMarkdown: '',
  editingHistory: null,
  notice: null,
  ...patch,
});

function render(doc: EditingNote, extra: Partial<Record<string, unknown>> = {}) {
  const session = new EditingSession(null);
  session.setDocument(doc, true);
  const props = {
    session,
    notes: () => [{id: 'p', kind: 'note', title: 'Plan', date: null, linkTargets: ['p']}],
    openNote: vi.fn(),
    trash: vi.fn(),
    stepDay: vi.fn(async () => {}),
    openDay: vi.fn(async () => {}),
    ...extra,
  };
  app = mount(NoteContext, {target: document.body, props});
  flushSync();
  return {session, props};
}

describe('note context panel', () => {
  it('a project linking to itself shows one circular entry; its own link is no outgoing link', () => {
    render(editing({project: true, content: 'See [[p]]'}));
    const toc = document.querySelector('[aria-label="Project table of contents"]')!;
    expect([...toc.querySelectorAll('li')].map((li) => li.textContent?.trim())).toEqual([
      'Plan ↩ circular link',
    ]);
    expect(document.body.textContent).toContain('Links from this note · 0');
    expect(document.body.textContent).toContain('Backlinks · 0');
  });

  it('steps a daily note by day and blocks a second step while one runs', async () => {
    let finish = () => {};
    const stepDay = vi.fn(() => new Promise<void>((r) => (finish = r)));
    render(editing({id: '2024-02-28', kind: 'daily', date: '2024-02-28', title: null}), {stepDay});
    const next = document.querySelector<HTMLButtonElement>('[aria-label="Next day"]')!;
    next.click();
    flushSync();
    expect(next.disabled).toBe(true);
    next.click();
    expect(stepDay).toHaveBeenCalledTimes(1);
    expect(stepDay).toHaveBeenCalledWith(1);
    finish();
    await vi.waitFor(() => expect(next.disabled).toBe(false));
  });

  it('lists the headings with the current one marked, jumps, and quotes the selection', async () => {
    const view = new NoteViewLink();
    const state = {cursor: 12, selection: null as {text: string; line: number} | null};
    const jump = vi.fn();
    view.bridge = {
      headings: () => [
        {from: 0, level: 1, title: 'Top'},
        {from: 10, level: 2, title: 'Inner'},
      ],
      cursor: () => state.cursor,
      jump,
      selection: () => state.selection,
    };
    const saved: QuoteEntry[] = [];
    const quotes = new NoteQuotes({saveQuote: async (q) => void saved.push(q)});
    render(editing({content: '# Top\na\n## Inner\nb'}), {noteView: view, quotes});
    const outline = [...document.querySelectorAll<HTMLButtonElement>('.outline button')];
    expect(
      outline.map((b) => [b.textContent, b.style.paddingLeft, b.getAttribute('aria-current')]),
    ).toEqual([
      ['Top', '8px', null],
      ['Inner', '20px', 'location'],
    ]);
    outline[0].click();
    expect(jump).toHaveBeenCalledWith(0);

    const quote = [...document.querySelectorAll<HTMLButtonElement>('button')].find(
      (b) => b.textContent === 'Save selection as quote',
    )!;
    expect(quote.disabled).toBe(true);
    state.selection = {text: 'b', line: 4};
    view.changed();
    flushSync();
    expect(quote.disabled).toBe(false);
    quote.click();
    await vi.waitFor(() => expect(document.body.textContent).toContain('Quote saved'));
    expect(saved[0]).toMatchObject({text: 'b', sourceType: 'note', sourceId: 'p', sourceLine: 4});
  });
});
