// The capture page script: the article as Markdown, the snapshot copy with numbered resource
// placeholders, its guards, and the bundle the native side evaluates.
import {JSDOM} from 'jsdom';
import {describe, expect, it} from 'vitest';
import {
  capturePage,
  captureSample,
  LOADING_ERROR,
  MAX_HTML_LENGTH,
  SIZE_ERROR,
  type CaptureResult,
} from '../capture/capture';
import {bundleCapture} from '../scripts/build-capture.mjs';

type Page = Exclude<CaptureResult, {error: string}>;

async function loaded(html: string, url = 'https://site.test/dir/page.html'): Promise<JSDOM> {
  const dom = new JSDOM(html, {url});
  if (dom.window.document.readyState !== 'complete')
    await new Promise((resolve) => dom.window.addEventListener('load', resolve));
  return dom;
}

async function capture(html: string, url?: string): Promise<Page> {
  const result = capturePage((await loaded(html, url)).window as unknown as Window);
  if ('error' in result) throw new Error(result.error);
  return result;
}

function snapshot(page: Page): Document {
  return new JSDOM(page.html).window.document;
}

describe('capture guards', () => {
  it('refuses a page that is still loading and leaves it untouched', () => {
    const dom = new JSDOM('<p>x</p>', {url: 'https://site.test/'});
    const before = dom.serialize();
    expect(capturePage(dom.window as unknown as Window)).toEqual({error: LOADING_ERROR});
    expect(dom.serialize()).toBe(before);
  });

  it('takes a page of exactly 2 Mi UTF-16 units and refuses one more', async () => {
    const frame = '<html><head></head><body><p></p></body></html>';
    const fill = MAX_HTML_LENGTH - frame.length;
    const at = await loaded(`<p>${'é'.repeat(fill)}</p>`);
    expect(at.window.document.documentElement.outerHTML.length).toBe(MAX_HTML_LENGTH);
    expect('error' in capturePage(at.window as unknown as Window)).toBe(false);
    const over = await loaded(`<p>${'é'.repeat(fill + 1)}</p>`);
    expect(capturePage(over.window as unknown as Window)).toEqual({error: SIZE_ERROR});
  });

  it('answers an exception as its text', async () => {
    const dom = await loaded('<p>x</p>');
    const win = dom.window as unknown as Window;
    Object.defineProperty(win.document, 'documentElement', {
      get() {
        throw new TypeError('boom');
      },
    });
    expect(capturePage(win)).toEqual({error: 'TypeError: boom'});
  });
});

describe('hostile pages', () => {
  // Past 512 levels the article extractor is skipped (its time grows far faster than the depth).
  // jsdom's own tree code is slow per level, so the page here is 1,000 levels deep; the real
  // view takes 100,000 in the end-to-end run.
  it('answers a very deep DOM without throwing', async () => {
    const dom = await loaded('<body></body>');
    const doc = dom.window.document;
    let parent: Element = doc.body;
    for (let i = 0; i < 1_000; i++) {
      const child = doc.createElement('div');
      parent.appendChild(child);
      parent = child;
    }
    parent.textContent = 'deep';
    const result = capturePage(dom.window as unknown as Window);
    // Either a capture or the exception's text: never a throw out of the capture function.
    expect(typeof ('error' in result ? result.error : result.html)).toBe('string');
  });

  it('keeps a title with NUL and a lone surrogate as text', async () => {
    const dom = await loaded('<p>x</p>');
    dom.window.document.title = 'a\u0000b\ud800c';
    const result = capturePage(dom.window as unknown as Window) as Page;
    expect(result.title).toBe('a\u0000b\ud800c');
    expect(JSON.parse(JSON.stringify(result)).title).toBe('a\u0000b\ud800c');
  });
});

describe('snapshot copy', () => {
  it('numbers http(s) resources in order of first use, once each', async () => {
    const page = await capture(
      `<head><link rel="stylesheet" href="/a.css"><link rel="preload" href="/p.js">
        <link rel="icon" href="fav.ico"><link rel="icon shortcut" href="other.ico"></head>
       <body><img src="x.png"><script src="https://cdn.test/s.js"></script><img src="x.png">
        <img src="data:image/png;base64,AA=="><video><source src="//media.test/v.mp4"></video>
        <iframe src="ftp://files.test/f"></iframe></body>`,
    );
    expect(page.resources).toEqual([
      'https://site.test/a.css',
      'https://site.test/dir/fav.ico',
      'https://site.test/dir/x.png',
      'https://cdn.test/s.js',
      'https://media.test/v.mp4',
    ]);
    const doc = snapshot(page);
    const attr = (selector: string, name: string) =>
      [...doc.querySelectorAll(selector)].map((e) => e.getAttribute(name));
    expect(attr('link', 'href')).toEqual([
      'tavlo-resource://0/',
      '/p.js',
      'tavlo-resource://1/',
      'other.ico',
    ]);
    expect(attr('img', 'src')).toEqual([
      'tavlo-resource://2/',
      'tavlo-resource://2/',
      'data:image/png;base64,AA==',
    ]);
    expect(attr('script', 'src')).toEqual(['tavlo-resource://3/']);
    expect(attr('source', 'src')).toEqual(['tavlo-resource://4/']);
    expect(attr('iframe', 'src')).toEqual(['ftp://files.test/f']);
    expect(page.html.startsWith('<!doctype html>\n<html>')).toBe(true);
  });

  it('takes the image source the browser chose and drops every srcset', async () => {
    const dom = await loaded(
      '<img src="small.png" srcset="small.png 1x, big.png 2x"><img src="plain.png" srcset="a.png 2x">',
    );
    const [chosen] = dom.window.document.querySelectorAll('img');
    Object.defineProperty(chosen, 'currentSrc', {value: 'https://site.test/dir/big.png'});
    const result = capturePage(dom.window as unknown as Window) as Page;
    expect(result.resources).toEqual([
      'https://site.test/dir/big.png',
      'https://site.test/dir/plain.png',
    ]);
    expect(snapshot(result).querySelectorAll('[srcset]')).toHaveLength(0);
    // The live page keeps its own attributes.
    expect(chosen.getAttribute('srcset')).toBe('small.png 1x, big.png 2x');
  });

  it('rewrites CSS url() references in style attributes and elements', async () => {
    const page = await capture(
      `<head><style>.a{background:URL( 'bg.png' )} .b{mask:url(#m)} .c{src:url(data:font/woff2;base64,AA)}</style></head>
       <body><div style='background-image: url("img/a.png"); list-style: url(#dot)'></div>
        <div style="background: url(https://other.test/q&quot;x.png)"></div></body>`,
    );
    expect(page.resources).toEqual([
      'https://site.test/dir/img/a.png',
      'https://other.test/q%22x.png',
      'https://site.test/dir/bg.png',
    ]);
    const doc = snapshot(page);
    const styles = [...doc.querySelectorAll('div')].map((d) => d.getAttribute('style'));
    expect(styles[0]).toBe('background-image: url("tavlo-resource://0/"); list-style: url(#dot)');
    expect(styles[1]).toBe('background: url("tavlo-resource://1/")');
    expect(doc.querySelector('style')?.textContent).toBe(
      '.a{background:url("tavlo-resource://2/")} .b{mask:url(#m)} .c{src:url(data:font/woff2;base64,AA)}',
    );
  });

  it('drops base elements and makes links absolute against the base', async () => {
    const page = await capture(
      '<head><base href="https://base.test/b/"></head><body><a href="x.html">x</a><a href="http://[bad">bad</a><img src="i.png"></body>',
    );
    const doc = snapshot(page);
    expect(doc.querySelector('base')).toBeNull();
    const links = [...doc.querySelectorAll('a')];
    expect(links[0].getAttribute('href')).toBe('https://base.test/b/x.html');
    expect(links[1].hasAttribute('href')).toBe(false);
    expect(page.resources).toEqual(['https://base.test/b/i.png']);
  });
});

describe('article', () => {
  const article = `<html><head><title>Doc title</title></head><body>
    <nav><a href="/home">Home</a></nav>
    <article><h1>Heading</h1>
      <p>First paragraph with a <a href="rel/link">relative link</a> and enough words to count as
      an article for the extractor, which wants a reasonable amount of running text here.</p>
      <ul><li>one</li><li>two</li></ul>
      <pre><code class="language-js">let x = 1;</code></pre>
      <table><thead><tr><th>A</th><th>B</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>
      <p><del>gone</del> <img src="pic.png" alt="pic"></p>
      <script>alert(1)</script><form><input></form></article></body></html>`;

  it('converts the article to Markdown with absolute links, no scripts or forms', async () => {
    const page = await capture(article);
    expect(page.title).toBe('Doc title');
    expect(page.url).toBe('https://site.test/dir/page.html');
    expect(page.markdown).toContain('[relative link](https://site.test/dir/rel/link)');
    expect(page.markdown).toContain('![pic](https://site.test/dir/pic.png)');
    expect(page.markdown).toMatch(/^- +one\n- +two$/m);
    expect(page.markdown).toContain('```\nlet x = 1;\n```');
    expect(page.markdown).toContain('| A | B |');
    expect(page.markdown).toContain('~gone~');
    expect(page.markdown).not.toContain('alert');
    expect(page.markdown).not.toContain('Home');
  });

  it('keeps code as written: no Markdown escape inside code, any form of it', async () => {
    const page = await capture(`<body><main>
      <p>Call <code>inflate()</code> until <tt>Z_STREAM_END</tt>, press <kbd>Ctrl-_</kbd>.</p>
      <pre class="programlisting">if (ret == Z_STREAM_END) /* done */
    do-loop *ptr [x]</pre>
      <pre> <code>first_child_is_text * 2</code></pre>
      <pre><code>\`\`\`
inner fence
\`\`\`</code></pre>
      <p>Prose keeps its escapes: a_b *c*.</p></main></body>`);
    const md = page.markdown;
    expect(md).toContain('`inflate()`');
    expect(md).toContain('`Z_STREAM_END`');
    expect(md).toContain('`Ctrl-_`');
    expect(md).toContain('```\nif (ret == Z_STREAM_END) /* done */\n    do-loop *ptr [x]\n```');
    expect(md).toContain('first_child_is_text * 2');
    expect(md).toContain('````\n```\ninner fence\n```\n````');
    // Outside code the writer still escapes what Markdown would read as markup.
    expect(md).toContain('a\\_b');
    const code = md.split('Prose')[0];
    expect(code).not.toMatch(/\\[_*\-\[\]]/);
  });

  it('falls back to the main element and to the host name for the title', async () => {
    const page = await capture(
      '<body><header>Top</header><main><p>Short <b>main</b> text.</p><footer>f</footer></main></body>',
      'https://host.test/x',
    );
    expect(page.markdown).toContain('Short **main** text.');
    expect(page.markdown).not.toContain('Top');
    expect(page.markdown).not.toMatch(/^f$/m);
    expect(page.title).toBe('host.test');
  });
});

describe('warm-up', () => {
  // The warm-up is only worth its time when the sample takes the capture's usual paths.
  it('captures the sample through the article, the placeholders and the CSS rewriting', async () => {
    const dom = await loaded('<title>Live</title><p>Live text</p>');
    const sample = captureSample(dom.window as unknown as Window);
    if ('error' in sample) throw new Error(sample.error);
    expect(sample.url).toBe('https://sample.invalid/');
    expect(sample.title).toBe('Sample');
    expect(sample.markdown).toContain('[a relative link](https://sample.invalid/next.html)');
    expect(sample.markdown).toContain('| Name | Value |');
    expect(sample.markdown).toContain('```\nlet x = 1;\n```');
    // Elements first, then style attributes, then style elements.
    expect(sample.resources).toEqual(
      ['s.css', 'a.png', 'bg.png', 'p.png'].map((f) => `https://sample.invalid/${f}`),
    );
  });

  it('leaves the live page alone: its capture is the same with or without a warm-up', async () => {
    const html = '<title>Live</title><base href="https://base.test/"><p><img src="i.png"></p>';
    const cold = await loaded(html);
    const warm = await loaded(html);
    const before = warm.serialize();
    captureSample(warm.window as unknown as Window);
    expect(warm.serialize()).toBe(before);
    expect(capturePage(warm.window as unknown as Window)).toEqual(
      capturePage(cold.window as unknown as Window),
    );
  });
});

describe('bundle', () => {
  it('defines __tavloCapture, carries the licence notices and captures when evaluated', async () => {
    const bundle: string = await bundleCapture();
    expect(bundle.startsWith('/*!\n * Tavlo capture script.')).toBe(true);
    for (const name of ['@mozilla/readability', 'turndown', 'turndown-plugin-gfm'])
      expect(bundle).toContain(` * ${name} `);
    const dom = new JSDOM('<title>T</title><p>Hello <a href="/x">x</a></p>', {
      url: 'https://site.test/',
      runScripts: 'outside-only',
    });
    await new Promise((resolve) => dom.window.addEventListener('load', resolve));
    const first = dom.window.eval(bundle + '\n\n globalThis.__tavloCapture();') as Page;
    // Evaluating it again only redefines the function.
    const again = dom.window.eval(bundle + '\n\n globalThis.__tavloCapture();');
    expect(JSON.parse(JSON.stringify(first))).toEqual(JSON.parse(JSON.stringify(again)));
    expect(first.title).toBe('T');
    expect(first.markdown).toContain('[x](https://site.test/x)');
    // The warm-up the browser runs once a page has loaded answers nothing and changes nothing.
    const before = dom.serialize();
    expect(dom.window.eval('globalThis.__tavloCaptureWarmUp()')).toBeUndefined();
    expect(dom.serialize()).toBe(before);
  });
});
