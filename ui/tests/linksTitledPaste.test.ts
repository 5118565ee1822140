// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {EditorSelection, EditorState} from '@codemirror/state';
import {markdown, markdownLanguage} from '@codemirror/lang-markdown';
import {history, undo} from '@codemirror/commands';
import {mountEditor, unmountAll} from './previewSupport';
import {
  TITLE_FAILED,
  TITLE_MISSING,
  TITLE_TIMED_OUT,
  cancelTitleLookup,
  titledUrlPaste,
} from '../src/lib/editor/links/titledPaste';

const URL_TEXT = 'https://example.org/page';

function setup(doc = 'see ', selection = EditorSelection.cursor(doc.length)) {
  let resolveTitle: (t: string) => void = () => {};
  let rejectTitle: (e: Error) => void = () => {};
  const signals: AbortSignal[] = [];
  const options = {
    readTitle: vi.fn((_url: string, signal: AbortSignal) => {
      signals.push(signal);
      return new Promise<string>((res, rej) => {
        resolveTitle = res;
        rejectTitle = rej;
      });
    }),
    identity: vi.fn(() => 'garden/note-1' as string | null),
    available: vi.fn(() => true),
    report: vi.fn(),
  };
  const view = mountEditor(
    EditorState.create({
      doc,
      selection,
      extensions: [markdown({base: markdownLanguage}), history(), titledUrlPaste(options)],
    }),
  );
  const paste = (text: string, types = ['text/plain']) => {
    const event = new Event('paste', {bubbles: true, cancelable: true});
    Object.defineProperty(event, 'clipboardData', {
      value: {types, getData: (t: string) => (t === 'text/plain' ? text : '')},
    });
    view.contentDOM.dispatchEvent(event);
    return event.defaultPrevented;
  };
  return {
    view,
    options,
    signals,
    paste,
    resolve: async (t: string) => {
      resolveTitle(t);
      await vi.advanceTimersByTimeAsync(0);
    },
    reject: async () => {
      rejectTitle(new Error('offline'));
      await vi.advanceTimersByTimeAsync(0);
    },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  unmountAll();
});

describe('titled URL paste', () => {
  it('inserts the URL, then the titled link as its own undo step', async () => {
    const t = setup();
    expect(t.paste(URL_TEXT)).toBe(true);
    expect(t.view.state.doc.toString()).toBe(`see ${URL_TEXT}`);
    expect(t.options.readTitle).toHaveBeenCalledWith(URL_TEXT, expect.anything());
    await t.resolve('  A [great]\n\tpage  ');
    expect(t.view.state.doc.toString()).toBe(`see [A \\[great\\] page](<${URL_TEXT}>)`);
    expect(t.options.report).not.toHaveBeenCalled();
    undo(t.view);
    expect(t.view.state.doc.toString()).toBe(`see ${URL_TEXT}`);
  });

  it.each([
    ['timeout', TITLE_TIMED_OUT],
    ['empty', TITLE_MISSING],
    ['failure', TITLE_FAILED],
  ])('reports %s and leaves the URL', async (kind, text) => {
    const t = setup();
    t.paste(URL_TEXT);
    if (kind === 'timeout') {
      await vi.advanceTimersByTimeAsync(4999);
      expect(t.options.report).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(t.signals[0].aborted).toBe(true);
    } else if (kind === 'empty') await t.resolve(' \n ');
    else await t.reject();
    expect(t.options.report.mock.calls).toEqual([[text]]);
    expect(t.view.state.doc.toString()).toBe(`see ${URL_TEXT}`);
  });

  it('typing right after the paste cancels the lookup; the URL stays as pasted', async () => {
    const t = setup();
    t.paste(URL_TEXT);
    t.view.dispatch({changes: {from: t.view.state.doc.length, insert: ' x'}});
    expect(t.signals[0].aborted).toBe(true);
    await t.resolve('Title');
    await vi.advanceTimersByTimeAsync(6000);
    expect(t.view.state.doc.toString()).toBe(`see ${URL_TEXT} x`);
    expect(t.options.report).not.toHaveBeenCalled();
  });

  it('a changed identity or an explicit cancel drops the result', async () => {
    const t = setup();
    t.paste(URL_TEXT);
    t.options.identity.mockReturnValue('garden/other');
    await t.resolve('Title');
    expect(t.view.state.doc.toString()).toBe(`see ${URL_TEXT}`);
    const u = setup();
    u.paste(URL_TEXT);
    cancelTitleLookup(u.view);
    expect(u.signals[0].aborted).toBe(true);
  });

  it('pasting over selected text makes a link at once', () => {
    const t = setup('a text!', EditorSelection.range(2, 7));
    expect(t.paste('https://x.org/?a&b')).toBe(true);
    expect(t.view.state.doc.toString()).toBe('a [text\\!](<https://x.org/?a&amp;b>)');
    expect(t.options.readTitle).not.toHaveBeenCalled();
  });

  it.each([
    ['a URL with a user name', 'see ', 4, 'https://me@example.org/'],
    ['a URL with a space', 'see ', 4, 'https://example.org/a b'],
    ['inside inline code', '`a  b`', 3, URL_TEXT],
    ['inside a fenced block', '```\n\n```', 4, URL_TEXT],
    ['inside math', '$a  b$', 3, URL_TEXT],
    ['in front matter', '---\nurl: \n---\n', 9, URL_TEXT],
    ['a mail address', 'see ', 4, 'mailto:a@b.org'],
  ] as const)('%s: an ordinary paste', (_name, doc, at, text) => {
    const t = setup(doc, EditorSelection.cursor(at));
    t.paste(text);
    expect(t.view.state.doc.toString()).toBe(doc.slice(0, at) + text + doc.slice(at));
    expect(t.options.readTitle).not.toHaveBeenCalled();
  });

  it('HTML on the clipboard, no identity, or an unavailable note keeps the paste ordinary', () => {
    const html = setup();
    html.paste(URL_TEXT, ['text/plain', 'text/html']);
    const t = setup();
    t.options.identity.mockReturnValue(null);
    t.paste(URL_TEXT);
    const u = setup();
    u.options.available.mockReturnValue(false);
    u.paste(URL_TEXT);
    for (const s of [html, t, u]) {
      expect(s.view.state.doc.toString()).toBe(`see ${URL_TEXT}`);
      expect(s.options.readTitle).not.toHaveBeenCalled();
    }
  });
});
