// @vitest-environment jsdom
import {describe, expect, it, vi} from 'vitest';
import {paste} from './editorDom';
import {DEFAULT_EDITOR_OPTIONS} from '../src/lib/editor';
import {loadHtmlConverter} from '../src/lib/editor/core/htmlPaste';
import {createNoteEditorNow} from '../src/lib/editor/core/surface';
import {htmlToMarkdown} from '../src/lib/editor/paste/htmlToMarkdown';

const nested = (depth: number) => '<div>'.repeat(depth) + 'x' + '</div>'.repeat(depth);

describe('HTML paste conversion', () => {
  it.each([
    [
      'headings, emphasis, lists',
      '<h2>Title</h2><p><b>bold</b> and <i>it</i></p><ul><li>one</li></ul>',
      '## Title\n\n**bold** and _it_\n\n-   one',
    ],
    ['a fenced code block', '<pre><code>let a = 1;</code></pre>', '```\nlet a = 1;\n```'],
    ['a web link', '<a href="https://example.com/a">site</a>', '[site](https://example.com/a)'],
    ['a mail link', '<a href="mailto:a@b.c">mail</a>', '[mail](mailto:a@b.c)'],
    [
      'a table whose first row becomes the header',
      '<table><tr><td>a|b</td><td>c</td></tr><tr><td>1</td><td>2</td></tr></table>',
      '| a\\|b | c |\n| --- | --- |\n| 1 | 2 |',
    ],
    ['a task list', '<ul><li><input type="checkbox" checked>done</li></ul>', '-   [x] done'],
    [
      'an image served over https',
      '<img src="https://e.com/i.png" alt="pic">',
      '![pic](https://e.com/i.png)',
    ],
    [
      'an image from elsewhere as its alt text',
      '<p><img src="file:///etc/x.png" alt="local pic"></p>',
      'local pic',
    ],
  ])('converts %s', (_, html, markdown) => {
    expect(htmlToMarkdown(html)).toBe(markdown);
  });

  it.each([
    [
      'a script and a javascript: link',
      '<p>Hi <a href="javascript:alert(1)">click me</a></p><script>alert(2)</script>',
      'Hi click me',
    ],
    ['an image with onerror', '<img src="x" onerror="alert(3)" alt="photo"> after', 'photo after'],
    ['an event handler on a paragraph', '<p onclick="alert(4)">text</p>', 'text'],
    ['a data: link', '<a href="data:text/html,<script>alert(5)</script>">data</a>', 'data'],
    [
      'an iframe, style and svg',
      '<iframe src="https://e.com"></iframe><style>p{}</style><svg onload="alert(6)"></svg>words',
      'words',
    ],
    ['a text input', '<p><input type="text" value="secret">kept</p>', 'kept'],
  ])('leaves only text from %s', (_, html, markdown) => {
    const result = htmlToMarkdown(html);
    expect(result).toBe(markdown);
    expect(result).not.toMatch(/alert|javascript|script|onerror|onload|data:/i);
  });

  it.each([
    ['262,144 characters', '<p>' + 'a'.repeat(262_144 - 7) + '</p>', true],
    ['262,145 characters', '<p>' + 'a'.repeat(262_145 - 7) + '</p>', false],
    ['over 262,144 UTF-8 bytes', '<p>' + 'é'.repeat(131_070) + '</p>', false],
    ['4,096 nodes', '<i>a</i>'.repeat(2_048), true],
    ['4,097 nodes', '<i>a</i>'.repeat(2_048) + 'z', false],
    ['depth 64', nested(63), true],
    ['depth 65', nested(64), false],
    ['blank markup', '  <p> </p> ', false],
    ['a table without rows only', '<table></table>', false],
  ])('with %s converts: %s', (_, html, converts) => {
    expect(htmlToMarkdown(html) !== null).toBe(converts);
  });

  it('logs a failed conversion and gives the plain text back', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const spy = vi.spyOn(DocumentFragment.prototype, 'querySelectorAll').mockImplementation(() => {
      throw new Error('boom');
    });
    expect(htmlToMarkdown('<p>x</p>')).toBeNull();
    expect(error).toHaveBeenCalledWith(
      'Converting pasted HTML to Markdown; retaining plain text',
      expect.any(Error),
    );
    spy.mockRestore();
    error.mockRestore();
  });
});

describe('pasting into the editor', () => {
  it('pastes converted Markdown, the plain text when refused, and nothing in reading mode', async () => {
    await loadHtmlConverter();
    const parent = document.createElement('div');
    document.body.appendChild(parent);
    const editor = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
    editor.setDocument('n', '', 0);
    const content = editor.view.contentDOM;

    expect(
      paste(content, {'text/html': '<b>x</b> <script>bad()</script>', 'text/plain': 'x'}),
    ).toBe(true);
    expect(editor.getText()).toBe('**x**');

    editor.setDocument('n', '', 0);
    paste(content, {'text/html': nested(64), 'text/plain': 'plain'});
    expect(editor.getText()).toBe('plain');

    editor.setDocument('n', 'keep', 4);
    editor.setReadingMode(true);
    expect(paste(content, {'text/html': '<b>y</b>', 'text/plain': 'y'})).toBe(true);
    expect(editor.getText()).toBe('keep');
    editor.destroy();
  });
});
