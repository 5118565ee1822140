// The Markdown dialect of the editor and the read-only previews: CommonMark with GFM tables, task
// lists and strikethrough; autolinks only for http(s) URLs; no setext headings (a "---" line under
// text is a divider); a front matter block at the very start of the document.
import {commonmarkLanguage, markdown} from '@codemirror/lang-markdown';
import {LanguageDescription, type Language} from '@codemirror/language';
import {languages} from '@codemirror/language-data';
import {
  Autolink,
  Strikethrough,
  Table,
  TaskList,
  type BlockContext,
  type InlineContext,
  type Line,
  type MarkdownConfig,
} from '@lezer/markdown';

const FRONT_MATTER_OPEN = /^\uFEFF?---[ \t]*\r?$/;
const FRONT_MATTER_CLOSE = /^(?:---|\.\.\.)[ \t]*\r?$/;

const frontMatter: MarkdownConfig = {
  defineNodes: [
    {name: 'Frontmatter', block: true},
    {name: 'UnclosedFrontmatter', block: true},
  ],
  parseBlock: [
    {
      name: 'Frontmatter',
      before: 'HorizontalRule',
      parse(cx: BlockContext, line: Line) {
        if (cx.lineStart !== 0 || !FRONT_MATTER_OPEN.test(line.text)) return false;
        while (cx.nextLine()) {
          if (FRONT_MATTER_CLOSE.test(line.text)) {
            const end = cx.lineStart + line.text.length;
            cx.nextLine();
            cx.addElement(cx.elt('Frontmatter', 0, end));
            return true;
          }
        }
        cx.addElement(cx.elt('UnclosedFrontmatter', 0, cx.prevLineEnd()));
        return true;
      },
    },
  ],
};

// GFM's autolink parser, but only where the text starts with a web URL scheme: bare "www." and
// e-mail words stay plain text.
const autolinkParse = Autolink.parseInline![0];
const webAutolink: MarkdownConfig = {
  defineNodes: Autolink.defineNodes,
  parseInline: [
    {
      name: 'Autolink',
      after: 'InlineCode',
      parse(cx: InlineContext, next: number, pos: number) {
        // Called at every character of inline text: most are ruled out by their first letter
        // (the URL pattern itself wants a lower-case scheme).
        if (next !== 104) return -1; // h
        const head = cx.slice(pos, Math.min(cx.end, pos + 8)).toLowerCase();
        if (!head.startsWith('http://') && !head.startsWith('https://')) return -1;
        return autolinkParse.parse(cx, next, pos);
      },
    },
  ],
};

// Fenced code: the first word of the info string, lower-cased, by name or alias, then by file
// extension. An unknown language stays unhighlighted.
export function codeLanguageFor(info: string): LanguageDescription | null {
  const word = info.trim().split(/\s+/)[0]?.toLowerCase() ?? '';
  if (!word) return null;
  return (
    LanguageDescription.matchLanguageName(languages, word, false) ??
    languages.find((l) => l.extensions.includes(word)) ??
    null
  );
}

export const dialectExtensions: MarkdownConfig[] = [
  Table,
  TaskList,
  Strikethrough,
  webAutolink,
  frontMatter,
  {remove: ['SetextHeading']},
];

const support = markdown({
  base: commonmarkLanguage,
  extensions: dialectExtensions,
  codeLanguages: (info: string) => codeLanguageFor(info) as LanguageDescription | Language | null,
  addKeymap: false,
  // A URL pasted over a selection is the titled paste's to handle.
  pasteURLAsLink: false,
});

// One language object for the editor and the previews.
export const noteMarkdown = support;
export const noteLanguage: Language = support.language;
