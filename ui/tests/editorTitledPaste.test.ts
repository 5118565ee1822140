// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {stubLayout, paste} from './editorDom';
import {DEFAULT_EDITOR_OPTIONS, readTitleThrough, type TitledUrlPaste} from '../src/lib/editor';
import {createNoteEditorNow} from '../src/lib/editor/core/surface';
import {cleanTitle, pastedUrl, titledLink} from '../src/lib/editor/links/urls';

function setup(readTitle: TitledUrlPaste['readTitle'], text = '', cursor = 0) {
  const reports: string[] = [];
  const config: TitledUrlPaste = {
    identity: () => 'garden/note-1',
    available: () => true,
    readTitle,
    report: (s) => reports.push(s),
  };
  const editor = createNoteEditorNow(document.createElement('div'), {
    ...DEFAULT_EDITOR_OPTIONS,
    titledUrlPaste: config,
  });
  editor.setDocument('note-1', text, cursor);
  const pasteUrl = (url: string) => paste(editor.view.contentDOM, {'text/plain': url});
  return {editor, reports, pasteUrl};
}

const URL_A = 'https://example.com/a?b=1&c=2';

stubLayout();

describe('titled URL paste', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it('links selected text to the pasted URL', () => {
    const {editor, pasteUrl} = setup(() => new Promise(() => {}), 'see the site.', 8);
    editor.view.dispatch({selection: {anchor: 8, head: 12}});
    expect(pasteUrl(URL_A)).toBe(true);
    expect(editor.getText()).toBe('see the [site](<https://example.com/a?b=1&amp;c=2>).');
  });

  it('replaces the raw URL by a titled link when the title arrives', async () => {
    const {editor, reports, pasteUrl} = setup(async () => '  The\n\tPage  [1] ');
    expect(pasteUrl(URL_A)).toBe(true);
    expect(editor.getText()).toBe(URL_A);
    await vi.advanceTimersByTimeAsync(10);
    expect(editor.getText()).toBe(`[The Page \\[1\\]](<https://example.com/a?b=1&amp;c=2>)`);
    expect(reports).toEqual([]);
  });

  it.each([
    [
      'a lookup that never answers',
      () => new Promise<string>(() => {}),
      'URL pasted; its page title lookup timed out.',
    ],
    ['an empty title', async () => ' \n ', 'URL pasted; no page title was available.'],
    [
      'a failed lookup',
      async () => Promise.reject(new Error('offline')),
      'URL pasted; its page title could not be fetched.',
    ],
    [
      'the command answering that it is not available yet',
      readTitleThrough({readLinkTitlePage: () => Promise.reject(new Error('Not available yet'))}),
      'URL pasted; its page title could not be fetched.',
    ],
  ])('reports %s and keeps the raw URL', async (_, readTitle, status) => {
    const {editor, reports, pasteUrl} = setup(readTitle as TitledUrlPaste['readTitle']);
    pasteUrl(URL_A);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(reports).toEqual([status]);
    expect(editor.getText()).toBe(URL_A);
  });

  it('reads the title of a fetched page without putting the page into the document', async () => {
    const html =
      '<html><head><title>Fetched &amp; read</title></head><body><img src=x onerror="globalThis.hit=1"></body></html>';
    const readTitle = readTitleThrough({readLinkTitlePage: async () => ({html})});
    const {editor, pasteUrl} = setup(readTitle);
    pasteUrl(URL_A);
    await vi.advanceTimersByTimeAsync(10);
    expect(editor.getText()).toBe('[Fetched \\& read](<https://example.com/a?b=1&amp;c=2>)');
    expect((globalThis as Record<string, unknown>).hit).toBeUndefined();
  });

  it('drops the lookup when the user types before the title arrives', async () => {
    let answer: (t: string) => void = () => {};
    const {editor, reports, pasteUrl} = setup(() => new Promise((r) => (answer = r)));
    pasteUrl(URL_A);
    editor.view.dispatch({changes: {from: URL_A.length, insert: ' '}, userEvent: 'input.type'});
    answer('Late');
    await vi.advanceTimersByTimeAsync(6_000);
    expect(editor.getText()).toBe(URL_A + ' ');
    expect(reports).toEqual([]);
  });

  it('drops the lookup when the page asks, without a report', async () => {
    let answer: (t: string) => void = () => {};
    const {editor, reports, pasteUrl} = setup(() => new Promise((r) => (answer = r)));
    pasteUrl(URL_A);
    editor.cancelPendingLookup();
    answer('Late');
    await vi.advanceTimersByTimeAsync(6_000);
    expect(editor.getText()).toBe(URL_A);
    expect(reports).toEqual([]);
  });

  it.each([
    ['inside inline code', 'a `co|de` b'],
    ['inside a fenced block', '```\n|\n```'],
    ['inside front matter', '---\nurl: |\n---\n'],
  ])('leaves a paste %s to the plain paste', async (_, doc) => {
    const at = doc.indexOf('|');
    const readTitle = vi.fn(async () => 'T');
    const {editor, pasteUrl} = setup(readTitle, doc.replace('|', ''), at);
    pasteUrl(URL_A);
    await vi.advanceTimersByTimeAsync(10);
    expect(readTitle).not.toHaveBeenCalled();
    expect(editor.getText()).toBe(doc.replace('|', URL_A));
  });
});

describe('what counts as a pasted web URL', () => {
  it.each([
    ['https://example.com', true],
    ['HTTP://EXAMPLE.COM/x', true],
    ['ftp://example.com', false],
    ['https://user:pw@example.com', false],
    ['https://example.com/a b', false],
    ['https://example.com/<x>', false],
    ['https://', false],
    ['https://e.com/' + 'a'.repeat(8_192 - 14), true],
    ['https://e.com/' + 'a'.repeat(8_192 - 13), false],
  ])('%s: %s', (text, ok) => {
    expect(pastedUrl(text) !== null).toBe(ok);
  });

  it('escapes link text and URL and cleans titles', () => {
    expect(titledLink('a*b](c', 'https://x/<\\>&')).toBe(
      '[a\\*b\\]\\(c](<https://x/%3C%5C%3E&amp;>)',
    );
    expect(Array.from(cleanTitle('x'.repeat(600))).length).toBe(512);
    expect(cleanTitle('\u0007a\u0000 \n b ')).toBe('a b');
  });
});
