// The capture function that runs inside the page shown in the embedded browser. It reads the live
// document and answers the article as Markdown plus a copy of the whole document in which every
// external resource is replaced by a numbered placeholder; the native side fetches those
// resources and inlines them. Nothing here writes to the live page: every change is made on a
// clone.
import {Readability} from '@mozilla/readability';
import TurndownService from 'turndown';
import {gfm} from 'turndown-plugin-gfm';

export type CaptureResult =
  | {url: string; title: string; markdown: string; html: string; resources: string[]}
  | {error: string};

export const LOADING_ERROR =
  'The page is still loading. Try capturing it again when loading finishes.';
export const SIZE_ERROR = 'This page exceeds the 2 MiB HTML capture limit.';
// Counted in UTF-16 code units, the script's own string length; the native side repeats the
// check in bytes.
export const MAX_HTML_LENGTH = 2 * 1024 * 1024;

const PLACEHOLDER_PREFIX = 'tavlo-resource://';
// The article extractor's time grows much faster than the tree's depth. An HTML parser nests at
// most 512 elements, so only a script builds a deeper tree; such a page is captured from its
// fallback root instead, in linear time.
export const MAX_ARTICLE_DEPTH = 512;
const STRIPPED = 'script,style,nav,header,footer,form,iframe,noscript';
// url( [space] [quote] inner [same quote] [space] ); the inner part is the shortest run.
const CSS_URL = /url\(\s*(["']?)(.*?)\1\s*\)/gi;

// Absolute http(s) URL -> placeholder, numbered in order of first use.
class ResourceMap {
  readonly #placeholders = new Map<string, string>();

  placeholderFor(absolute: string): string {
    if (!/^https?:/.test(absolute)) return absolute;
    let placeholder = this.#placeholders.get(absolute);
    if (placeholder === undefined) {
      placeholder = `${PLACEHOLDER_PREFIX}${this.#placeholders.size}/`;
      this.#placeholders.set(absolute, placeholder);
    }
    return placeholder;
  }

  get urls(): string[] {
    return [...this.#placeholders.keys()];
  }
}

// What a capture reads of its window: the page's document, address and URL class (the page's
// own, so a capture in another window, the tests', resolves as that page).
type PageWindow = {
  document: Document;
  location: {href: string; hostname: string};
  URL: typeof URL;
};

function absoluteUrl(win: PageWindow, value: string): string {
  return new win.URL(value, win.document.baseURI).href;
}

// Every a[href] (and img[src] when asked) under root gets its absolute address; one that does
// not resolve loses the attribute.
function makeAbsolute(win: PageWindow, root: ParentNode, selectors: [string, string][]): void {
  for (const [selector, attribute] of selectors) {
    for (const element of root.querySelectorAll(selector)) {
      try {
        element.setAttribute(attribute, absoluteUrl(win, element.getAttribute(attribute) ?? ''));
      } catch {
        element.removeAttribute(attribute);
      }
    }
  }
}

// Whether some element lies more than `limit` levels below `root` (an iterative walk).
function deeperThan(root: Element, limit: number): boolean {
  let node: Element | null = root;
  let depth = 0;
  while (node) {
    if (depth > limit) return true;
    if (node.firstElementChild) {
      node = node.firstElementChild;
      depth++;
      continue;
    }
    while (node && node !== root && !node.nextElementSibling) {
      node = node.parentElement;
      depth--;
    }
    if (!node || node === root) break;
    node = node.nextElementSibling;
  }
  return false;
}

function articleMarkdown(win: PageWindow): {markdown: string; articleTitle: string} {
  const doc = win.document;
  const article = deeperThan(doc.documentElement, MAX_ARTICLE_DEPTH)
    ? null
    : new Readability(doc.cloneNode(true) as Document).parse();
  const fallback = doc.querySelector('main, article, [role=main]') ?? doc.body;
  const source = doc.createElement('div');
  source.innerHTML = article?.content || fallback?.innerHTML || '';
  for (const element of source.querySelectorAll(STRIPPED)) element.remove();
  makeAbsolute(win, source, [
    ['a[href]', 'href'],
    ['img[src]', 'src'],
  ]);
  const turndown = new TurndownService({
    headingStyle: 'atx',
    codeBlockStyle: 'fenced',
    bulletListMarker: '-',
  });
  turndown.use(gfm);
  keepCodeAsWritten(turndown);
  return {markdown: turndown.turndown(source), articleTitle: article?.title ?? ''};
}

// Code stays as the page wrote it: every pre element becomes a fenced block of its text (not
// only a pre whose first child is a code element), and the inline code elements that are not
// called code (tt, kbd, samp) become code spans, so that no Markdown escape ever lands inside
// code ("Z_STREAM_END", "do-loop" and "/* ... */" are searched and copied as they are).
function keepCodeAsWritten(turndown: TurndownService): void {
  turndown.addRule('preformattedCode', {
    filter: 'pre',
    replacement: (_content, node) => {
      const element = node as HTMLElement;
      const code = (element.textContent ?? '').replace(/\n$/, '');
      const classes = `${element.querySelector('code')?.className ?? ''} ${element.className}`;
      const language = /(?:^|\s)(?:language|lang|highlight-source)-(\S+)/.exec(classes)?.[1] ?? '';
      let size = 3;
      for (const run of code.match(/^`{3,}/gm) ?? []) size = Math.max(size, run.length + 1);
      const fence = '`'.repeat(size);
      return `\n\n${fence}${language}\n${code}\n${fence}\n\n`;
    },
  });
  turndown.addRule('inlineCodeElements', {
    filter: (node) => ['TT', 'KBD', 'SAMP'].includes(node.nodeName),
    replacement: (_content, node) => {
      const text = (node.textContent ?? '').replace(/\r?\n|\r/g, ' ');
      if (!text) return '';
      const runs: string[] = text.match(/`+/g) ?? [];
      let delimiter = '`';
      while (runs.includes(delimiter)) delimiter += '`';
      const pad = /^`|`$|^ .*[^ ].* $/.test(text) ? ' ' : '';
      return delimiter + pad + text + pad + delimiter;
    },
  });
}

function rewriteCss(win: PageWindow, css: string, resources: ResourceMap): string {
  return css.replace(CSS_URL, (match: string, _quote: string, inner: string) => {
    if (inner.startsWith('data:') || inner.startsWith('#')) return match;
    try {
      const target = resources.placeholderFor(absoluteUrl(win, inner));
      return `url("${target.replaceAll('"', '%22')}")`;
    } catch {
      return match;
    }
  });
}

function snapshotHtml(win: PageWindow, resources: ResourceMap): string {
  const doc = win.document;
  const clone = doc.documentElement.cloneNode(true) as HTMLElement;
  const liveImages = [...doc.querySelectorAll('img')];
  const imageIndex = new Map<Element, number>();
  clone.querySelectorAll('img').forEach((image, index) => imageIndex.set(image, index));
  for (const element of clone.querySelectorAll('[src],link[href]')) {
    const attribute = element.hasAttribute('src') ? 'src' : 'href';
    if (element.tagName === 'LINK') {
      const rel = element.getAttribute('rel') ?? '';
      if (rel !== 'stylesheet' && rel !== 'icon') continue;
    }
    let value = element.getAttribute(attribute) ?? '';
    if (element.tagName === 'IMG') {
      // The source the browser actually chose among srcset candidates.
      const chosen = liveImages[imageIndex.get(element) ?? -1]?.currentSrc;
      if (chosen) value = chosen;
    }
    if (!value) continue;
    try {
      element.setAttribute(attribute, resources.placeholderFor(absoluteUrl(win, value)));
    } catch {
      element.removeAttribute(attribute);
    }
    element.removeAttribute('srcset');
  }
  for (const element of clone.querySelectorAll('[style]'))
    element.setAttribute('style', rewriteCss(win, element.getAttribute('style') ?? '', resources));
  for (const style of clone.querySelectorAll('style'))
    style.textContent = rewriteCss(win, style.textContent ?? '', resources);
  for (const base of clone.querySelectorAll('base')) base.remove();
  makeAbsolute(win, clone, [['a[href]', 'href']]);
  return '<!doctype html>\n' + clone.outerHTML;
}

// Captures the page of `win`; never throws.
export function capturePage(win: Window): CaptureResult {
  try {
    const doc = win.document;
    if (doc.readyState !== 'complete') return {error: LOADING_ERROR};
    if (doc.documentElement.outerHTML.length > MAX_HTML_LENGTH) return {error: SIZE_ERROR};
    return captureDocument(win as unknown as PageWindow);
  } catch (exception) {
    return {error: String(exception)};
  }
}

function captureDocument(win: PageWindow): CaptureResult {
  const doc = win.document;
  const {markdown, articleTitle} = articleMarkdown(win);
  const resources = new ResourceMap();
  const html = snapshotHtml(win, resources);
  return {
    url: win.location.href,
    title: doc.title || articleTitle || win.location.hostname,
    markdown,
    html,
    resources: resources.urls,
  };
}

// A small page that takes the capture through its usual paths: an article with links, an image
// with candidates, a list, a table, code and a quote; a stylesheet link, CSS references and a
// base element.
const SAMPLE_ORIGIN = 'https://sample.invalid/';
const SAMPLE_PARAGRAPH =
  'A paragraph of the sample article, long enough to count as content, with <a href="next.html">' +
  'a relative link</a>, <strong>strong</strong>, <em>emphasised</em> and <code>code</code> text.';
const SAMPLE_BODY =
  '<header><nav><a href="/">Home</a></nav></header><main><article><h1>Sample</h1>' +
  `<p>${SAMPLE_PARAGRAPH}</p><p>${SAMPLE_PARAGRAPH}</p><p>${SAMPLE_PARAGRAPH}</p>` +
  '<img src="a.png" srcset="a.png 1x, b.png 2x" alt="image"><h2>Parts</h2>' +
  '<ul><li>One</li><li><input type="checkbox" checked> Two</li></ul><ol><li>First</li></ol>' +
  '<table><thead><tr><th>Name</th><th>Value</th></tr></thead><tbody><tr><td>a</td><td>1</td>' +
  '</tr></tbody></table><pre><code class="language-js">let x = 1;</code></pre>' +
  '<blockquote><p>Quoted <del>text</del>.</p></blockquote>' +
  '<div style="background:url(\'bg.png\')">styled</div></article></main>' +
  '<footer><form action="/f"><input name="q"></form></footer>';

// The capture of the sample page, made in a detached document of `win`'s own kind: nothing of
// the live page is read or changed.
export function captureSample(win: Window): CaptureResult {
  try {
    const doc = win.document.implementation.createHTMLDocument('');
    doc.head.innerHTML =
      `<title>Sample</title><base href="${SAMPLE_ORIGIN}"><link rel="stylesheet" href="s.css">` +
      '<style>body{background:url("p.png")}</style>';
    doc.body.innerHTML = SAMPLE_BODY;
    const PageUrl = (win as unknown as PageWindow).URL;
    const url = new PageUrl(SAMPLE_ORIGIN);
    return captureDocument({
      document: doc,
      location: {href: url.href, hostname: url.hostname},
      URL: PageUrl,
    });
  } catch (exception) {
    return {error: String(exception)};
  }
}

// A page's first capture pays for compiling the capture's code in that page. Run on the sample
// once the page has loaded, the capture of the page when it is left takes only its own work; the
// sample's result is dropped.
export function warmUpCapture(win: Window): void {
  captureSample(win);
}
