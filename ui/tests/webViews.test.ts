// @vitest-environment jsdom
import {EditorView} from '@codemirror/view';
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import BrowserPane from '../src/lib/components/BrowserPane.svelte';
import Palette from '../src/lib/components/Palette.svelte';
import WebPageView, {type WebPageActions} from '../src/lib/components/WebPageView.svelte';
import type {WebPageView as WebPageAnswer} from '../src/lib/ipc/types';
import {Palette as PaletteController} from '../src/lib/palette/palette.svelte';
import SettingsPage from '../src/lib/settings/SettingsPage.svelte';
import {WebSettings} from '../src/lib/settings/webSettings.svelte';
import {BrowserController} from '../src/lib/web/browser.svelte';
import {type DraftStorage, WebTextEditor} from '../src/lib/web/webText.svelte';
import {stubLayout} from './editorDom';
import {type FakeCommand, WEB_PAGE_ID, fakeNative, webPageAnswer} from './fakes';
import {reactive} from './reactive.svelte';

let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

const texts = (selector: string) =>
  [...document.querySelectorAll(selector)].map((e) => e.textContent?.trim());
const button = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find(
    (b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label,
  );

const ID = WEB_PAGE_ID;
// An edited page whose title is markup.
const answer = (patch: Partial<WebPageAnswer> = {}): WebPageAnswer =>
  webPageAnswer({
    page: {id: ID, url: 'https://x.org/<i>', title: '<img src=x onerror=alert(1)>', visitedAt: ''},
    content: '# Captured',
    edited: true,
    versions: [
      {id: 's1', capturedAt: '2026-01-02T03:04:05Z', htmlAvailable: true},
      {id: 's0', capturedAt: '2025-12-01T00:00:00Z', htmlAvailable: false},
    ],
    ...patch,
  });

const memory = (): DraftStorage => {
  const items = new Map<string, string>();
  return {
    getItem: (k) => items.get(k) ?? null,
    setItem: (k, v) => void items.set(k, v),
    removeItem: (k) => void items.delete(k),
  };
};

function renderPage(view: WebPageAnswer, commands: Record<string, FakeCommand> = {}) {
  stubLayout();
  const native = fakeNative({
    save_web_text: () => Promise.reject('Garden was moved'),
    unsave_web_page: () => answer({saved: false, edited: false}),
    ...commands,
  });
  const text = new WebTextEditor(native.access.client, memory());
  text.load(view);
  const log: string[] = [];
  const actions: WebPageActions = {
    loadSnapshot: async (_id, s) => ({
      id: 's1',
      capturedAt: '',
      html: `<script>parent.canary = 1</script><p>Cached ${s ?? 'automatic cache'}</p>`,
      warnings: ['Image a.png was not captured'],
    }),
    openOriginal: (url) => void log.push(`original ${url}`),
    openPage: (id, s) => void log.push(`page ${s ?? ''}`),
    copy: async (t) => void log.push(`copy ${t}`),
    confirm: () => true,
  };
  app = mount(WebPageView, {target: document.body, props: {text, actions}});
  flushSync();
  return {text, log, native};
}

const settle = async () => {
  await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

describe('web page view', () => {
  it('shows the page title and address as text, with its views and versions', () => {
    renderPage(answer());
    expect(texts('.kind')).toEqual(['Web · Saved · Edited']);
    expect(document.querySelector('h1')!.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(document.querySelector('h1 img')).toBeNull();
    expect(texts('[aria-label="Web page views"] button')).toEqual([
      'Markdown',
      'Cached page',
      'Original page',
      'Edit Markdown',
      'Unsave page',
    ]);
    expect(texts('summary')).toEqual(['Saved versions (2)']);
    expect(texts('.versions li button').filter((_, i) => i % 2 === 1)).toEqual([
      'Saved HTML',
      'HTML unavailable on this device',
    ]);
    expect(document.querySelectorAll<HTMLButtonElement>('.versions button')[3].disabled).toBe(true);
  });

  it('shows the cached page sanitised in a frame with no sandbox permission', async () => {
    renderPage(answer());
    button('Cached page')!.click();
    await settle();
    const frame = document.querySelector('iframe')!;
    expect(frame.getAttribute('sandbox')).toBe('');
    expect(frame.title).toBe('Offline page snapshot');
    const doc = frame.getAttribute('srcdoc')!;
    expect(doc.startsWith('<!doctype html>\n')).toBe(true);
    expect(doc).not.toContain('script>');
    expect(texts('.warning')).toEqual(['Image a.png was not captured']);
    expect(document.querySelector<HTMLElement>('.markdown')!.hidden).toBe(true);
  });

  // The shown version's saved HTML where this device has it; else the automatic cache, which is
  // all a page that was never saved has.
  it.each([
    ['a saved version with its HTML', {}, 'Cached s1'],
    [
      'a page never saved',
      {saved: false, versions: [], snapshotId: 'c1'},
      'Cached automatic cache',
    ],
    ['a saved version without its HTML', {snapshotId: 's0'}, 'Cached automatic cache'],
  ])('Cached page of %s', async (_, patch: Partial<WebPageAnswer>, shown) => {
    renderPage(answer(patch));
    button('Cached page')!.click();
    await settle();
    expect(document.querySelector('iframe')!.getAttribute('srcdoc')).toContain(`<p>${shown}</p>`);
  });

  it("shows the native side's notice about the page's files until an answer has none", async () => {
    const notice =
      'The edited text of this page cannot be read and was left untouched: web/index/p.md: ' +
      'invalid utf-8 sequence of 1 bytes from index 3. Saving a new text keeps a copy of it first.';
    const {text} = renderPage(answer({notice}), {save_web_text: () => answer({version: 'v2'})});
    expect(texts('.web-notice')).toEqual([notice]);
    expect(document.querySelector('.web-notice')!.getAttribute('role')).toBe('status');
    text.update('# Mine');
    expect(await text.save()).toBe(true);
    flushSync();
    expect(texts('.web-notice')).toEqual([]);
  });

  it('says when only the URL and title are known', () => {
    renderPage(answer({content: null, cacheAvailable: false, saved: false, edited: false}));
    expect(texts('.kind')).toEqual(['Web · History']);
    expect(texts('.no-content')).toEqual([
      'Only the URL and title are available. Open the original page to capture its content.',
    ]);
    expect(button('Cached page')).toBeUndefined();
    expect(button('Unsave page')).toBeUndefined();
  });

  it('offers retry, copy and discard while the text cannot be saved', async () => {
    const {text, log} = renderPage(answer());
    text.update('# Captured, edited');
    await text.save();
    flushSync();
    expect(texts('.save-problem > p')).toEqual(['Garden was moved']);
    expect(texts('.pending')).toEqual(['Changes pending']);
    button('Copy pending Markdown')!.click();
    await settle();
    expect(texts('.save-problem [role="status"]')).toEqual(['Pending Markdown copied']);
    button('Discard pending edits and reopen')!.click();
    flushSync();
    expect(text.content).toBe('# Captured');
    expect(log).toEqual(['copy # Captured, edited', 'page ']);
  });

  it('unsaves after asking, then reopens the page', async () => {
    const {log, native} = renderPage(answer());
    button('Unsave page')!.click();
    await vi.waitFor(() => expect(log).toEqual(['page ']));
    expect(native.calls.find((c) => c.command === 'unsave_web_page')!.input).toEqual({
      id: ID,
      expectedVersion: 'v1',
    });
  });

  it('keeps the Markdown read-only until Edit Markdown', async () => {
    const {text} = renderPage(answer());
    const view = await vi.waitFor(
      () => {
        const dom = document.querySelector<HTMLElement>('.cm-editor');
        if (!dom) throw new Error('editor not loaded yet');
        return EditorView.findFromDOM(dom)!;
      },
      {timeout: 20_000},
    );
    expect(view.state.doc.toString()).toBe('# Captured');
    expect(view.state.readOnly).toBe(true);
    button('Edit Markdown')!.click();
    flushSync();
    expect(view.state.readOnly).toBe(false);
    view.dispatch({changes: {from: view.state.doc.length, insert: '!'}});
    expect(text.content).toBe('# Captured!');
    expect(button('Read Markdown')).toBeDefined();
  });
});

describe('browser pane', () => {
  it('reports its area, shows the view only without an overlay, and hides it when it goes', async () => {
    const native = fakeNative({web_browser: () => ({})});
    const browser = new BrowserController(native.access.client);
    const overlay = reactive(false);
    const dragged: string[] = [];
    app = mount(BrowserPane, {
      target: document.body,
      props: {
        browser,
        get overlayOpen() {
          return overlay.value;
        },
        onClose: () => {},
        onRead: () => {},
        startDragging: () => void dragged.push('drag'),
      },
    });
    flushSync();
    const actions = () => native.calls.map((c) => c.input!.action);
    await vi.waitFor(() => expect(actions()).toEqual(['bounds', 'show']));
    expect(native.calls[0].input).toEqual({action: 'bounds', x: 0, y: 0, width: 0, height: 0});
    overlay.value = true;
    flushSync();
    window.dispatchEvent(new Event('resize'));
    await vi.waitFor(() => expect(actions()).toEqual(['bounds', 'show', 'hide', 'bounds']));
    const bar = document.querySelector<HTMLElement>('[aria-label="Web browser controls"]')!;
    bar.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}));
    button('Browser back')!.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
    expect(dragged).toEqual(['drag']);
    expect(texts('.title')).toEqual(['Web']);
    unmount(app);
    app = null;
    await vi.waitFor(() => expect(actions().at(-1)).toBe('hide'));
  });
});

describe('palette view', () => {
  it('shows rows as text and the status line, and closes with Escape', async () => {
    const palette = new PaletteController({
      search: async () => ({hits: [], warnings: []}),
      notes: () => [
        {id: 'n', kind: 'note', title: '<b>bold</b>', preview: 'p', date: null, updatedAt: ''},
      ],
      openNote: () => {},
      openHit: () => {},
      openAddress: () => {},
      searchWeb: () => {},
      rendered: async () => {},
    });
    app = mount(Palette, {target: document.body, props: {palette}});
    palette.show();
    flushSync();
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-label')).toBe('Quick open');
    expect(texts('.row-title')).toEqual(['<b>bold</b>']);
    expect(document.querySelector('.row b')).toBeNull();
    expect(texts('.close-hint')).toEqual(['Close · Esc']);
    const input = document.querySelector<HTMLInputElement>('input')!;
    expect(input.getAttribute('aria-label')).toBe('Search notes and repositories');
    input.value = 'x.org';
    input.dispatchEvent(new Event('input', {bubbles: true}));
    flushSync();
    expect(texts('.row-title')).toEqual(['Open https://x.org/']);
    input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
    flushSync();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });
});

describe('web settings', () => {
  it('sits before Appearance, loads the engine, saves a choice and clears the cache', async () => {
    let engine = 'duckDuckGo';
    const native = fakeNative({
      get_web_search_engine: () => engine,
      set_web_search_engine: ({engine: e}) => void (engine = String(e)),
      clear_web_cache: () => Promise.reject('Cache is locked'),
    });
    const web = new WebSettings(native.access.client);
    app = mount(SettingsPage, {target: document.body, props: {web}});
    flushSync();
    expect(texts('h2').slice(0, 2)).toEqual(['Web', 'Appearance']);
    const select = document.querySelector<HTMLSelectElement>('[aria-label="Web search engine"]')!;
    await vi.waitFor(() => expect(select.value).toBe('duckDuckGo'));
    expect([...select.options].map((o) => o.textContent)).toEqual(['Google', 'DuckDuckGo', 'Bing']);
    select.value = 'bing';
    select.dispatchEvent(new Event('change', {bubbles: true}));
    await vi.waitFor(() =>
      expect(texts('#settings-web [role="status"]')).toEqual(['Search engine saved']),
    );
    expect(engine).toBe('bing');
    button('Clear web cache')!.click();
    await vi.waitFor(() =>
      expect(texts('#settings-web [role="status"]')).toEqual(['Cache is locked']),
    );
    native.calls.length = 0;
    await web.clearCache();
    expect(native.names()).toEqual(['clear_web_cache']);
  });
});
