import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {
  BrowserController,
  IDLE_CAPTURE_MS,
  LIFECYCLE_CAPTURE_LIMIT_MS,
  POLL_INTERVAL_MS,
} from '../src/lib/web/browser.svelte';
import type {BrowserState, PageCapture} from '../src/lib/ipc/types';
import {type FakeCommand, fakeNative, webPageAnswer} from './fakes';

const page = (url: string): PageCapture => ({
  url,
  title: 'T',
  markdown: '# T',
  html: '<p>T</p>',
  resources: [],
});

// A browser whose native side answers from `state` and `capture`; other actions answer {}.
function setup(
  opts: {
    state?: () => BrowserState | null | Promise<BrowserState | null>;
    capture?: () => PageCapture | Promise<PageCapture>;
    open?: () => void;
    commands?: Record<string, FakeCommand>;
  } = {},
) {
  const native = fakeNative({
    web_browser: (input) => {
      if (input.action === 'state') return opts.state?.() ?? null;
      if (input.action === 'capture') return opts.capture?.() ?? page('https://x.org/');
      if (input.action === 'open') opts.open?.();
      return {};
    },
    web_cache_epoch: () => 7,
    capture_web_page: () => webPageAnswer(),
    record_web_visit: () => ({}),
    ...opts.commands,
  });
  const refreshes = {count: 0};
  const browser = new BrowserController(native.access.client, () => refreshes.count++);
  const actions = () =>
    native.calls
      .filter((c) => c.command === 'web_browser')
      .map((c) => c.input!.action as string)
      .filter((a) => a !== 'state');
  const sent = (command: string) => native.calls.filter((c) => c.command === command);
  return {native, browser, refreshes, actions, sent};
}

describe('browser controller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('opens an address and records it as its own title', async () => {
    const {browser, sent, actions} = setup();
    await browser.open('https://x.org/');
    expect(browser.active).toBe(true);
    expect(actions()).toEqual(['open']);
    expect(sent('web_browser')[0].input).toEqual({action: 'open', url: 'https://x.org/'});
    expect(sent('record_web_visit').map((c) => c.input)).toEqual([
      {url: 'https://x.org/', title: 'https://x.org/'},
    ]);
  });

  it('opens without waiting for the visit to be stored; its failure still shows', async () => {
    let fail!: (e: unknown) => void;
    const {browser, sent} = setup({
      commands: {record_web_visit: () => new Promise((_, reject) => (fail = reject))},
    });
    await browser.open('https://x.org/');
    expect(browser.active).toBe(true);
    expect(sent('record_web_visit')).toHaveLength(1);
    fail('disk full');
    await vi.waitFor(() => expect(browser.error).toBe('History could not be saved: disk full'));
  });

  it('captures the open page before opening another; a refused open keeps it', async () => {
    let refuse = false;
    const {browser, actions, sent} = setup({
      open: () => {
        if (refuse) throw 'Blocked address';
      },
    });
    await browser.open('https://x.org/');
    await browser.open('https://y.org/');
    expect(actions()).toEqual(['open', 'capture', 'open']);
    expect(sent('capture_web_page')[0].input).toMatchObject({save: false, expectedEpoch: 7});
    refuse = true;
    await expect(browser.open('https://z.org/')).rejects.toThrow('Blocked address');
    expect(browser.active).toBe(true);
    expect(browser.url).toBe('https://y.org/');
    expect(browser.error).toBe('Blocked address');
  });

  it('opens the next address once the page left is taken, and leaving waits for its storing', async () => {
    const stores: (() => void)[] = [];
    const {browser, native, actions} = setup({
      capture: () => page('https://x.org/#taken'),
      commands: {
        capture_web_page: () => new Promise((r) => stores.push(() => r(webPageAnswer()))),
      },
    });
    await browser.open('https://x.org/');
    await browser.open('https://y.org/');
    // The epoch is asked for before the page is captured (both sent at once), and the content
    // of the page left was handed over before the view navigated.
    const order = native.names().filter((n) => n !== 'record_web_visit');
    expect(order).toEqual([
      'web_browser',
      'web_cache_epoch',
      'web_browser',
      'capture_web_page',
      'web_browser',
    ]);
    expect(native.calls.find((c) => c.command === 'capture_web_page')!.input).toMatchObject({
      capture: {url: 'https://x.org/#taken'},
      save: false,
    });
    expect(actions()).toEqual(['open', 'capture', 'open']);
    expect(browser.busy).toBe(true);

    // A capture of the new page is its own, not the storing of the page left.
    const second = browser.capture();
    await vi.waitFor(() => expect(stores).toHaveLength(2));
    stores[1]();
    expect(await second).not.toBeNull();
    expect(browser.busy).toBe(true);

    // Leaving captures and hides at once, and is done only when the page left before is stored.
    let left = false;
    const leaving = browser.leave().then(() => (left = true));
    await vi.waitFor(() => expect(stores).toHaveLength(3));
    stores[2]();
    await vi.waitFor(() => expect(actions().at(-1)).toBe('hide'));
    await vi.advanceTimersByTimeAsync(0);
    expect(left).toBe(false);
    stores[0]();
    await leaving;
    expect(browser.busy).toBe(false);
  });

  it('reports the failed storing of a page left after the next one opened', async () => {
    const {browser} = setup({
      commands: {
        capture_web_page: () => Promise.reject('Capture was canceled by cache clearing'),
      },
    });
    await browser.open('https://x.org/');
    await browser.open('https://y.org/');
    await vi.waitFor(() =>
      expect(browser.error).toBe('Page capture failed: Capture was canceled by cache clearing'),
    );
    expect(browser.active).toBe(true);
    expect(browser.url).toBe('https://y.org/');
    expect(browser.busy).toBe(false);
  });

  it('lifecycle capture waits for the storing of a page left', async () => {
    const stores: (() => void)[] = [];
    const {browser} = setup({
      commands: {
        capture_web_page: () => new Promise((r) => stores.push(() => r(webPageAnswer()))),
      },
    });
    await browser.open('https://x.org/');
    await browser.open('https://y.org/');
    browser.dispose();
    let done = false;
    void browser.lifecycleCapture().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(10);
    expect(done).toBe(false);
    stores[0]();
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(true);
  });

  // Closed, or closed and opened again at once (active, but another page).
  it.each([
    ['the browser closed', false],
    ['another page opened', true],
  ])('drops a capture when %s before it came back', async (_label, reopen) => {
    let release!: (p: PageCapture) => void;
    const {browser, sent} = setup({capture: () => new Promise((r) => (release = r))});
    await browser.open('https://x.org/');
    const capture = browser.capture();
    await vi.waitFor(() => expect(release).toBeDefined());
    browser.dispose();
    if (reopen) await browser.open('https://y.org/');
    release(page('https://x.org/'));
    expect(await capture).toBeNull();
    expect(sent('capture_web_page')).toHaveLength(0);
    expect(browser.busy).toBe(false);
  });

  it('shows the view again after opening another address while the pane shows it', async () => {
    const {browser, actions} = setup();
    await browser.open('https://x.org/');
    await browser.setShown(true);
    await browser.open('https://y.org/');
    // The native "open" hides the view; the pane stays in place and does not ask again.
    expect(actions()).toEqual(['open', 'show', 'capture', 'open', 'show']);
    await browser.setShown(false);
    await browser.open('https://z.org/');
    expect(actions().slice(5)).toEqual(['hide', 'capture', 'open']);
  });

  it('joins a plain capture in flight; a save capture runs its own afterwards', async () => {
    let release!: (p: PageCapture) => void;
    let captures = 0;
    const {browser, sent} = setup({
      capture: () => {
        captures++;
        return captures === 1 ? new Promise((r) => (release = r)) : page('https://x.org/');
      },
    });
    await browser.open('https://x.org/');
    const first = browser.capture();
    const joined = browser.capture();
    const saving = browser.capture(true);
    await vi.waitFor(() => expect(release).toBeDefined());
    release(page('https://x.org/'));
    expect(await joined).toEqual(await first);
    await saving;
    expect(sent('capture_web_page').map((c) => c.input!.save)).toEqual([false, true]);
  });

  it('reports a failed capture and clears busy', async () => {
    const {browser} = setup({
      commands: {
        capture_web_page: () => {
          throw 'Cache epoch changed';
        },
      },
    });
    await browser.open('https://x.org/');
    expect(await browser.capture()).toBeNull();
    expect(browser.error).toBe('Page capture failed: Cache epoch changed');
    expect(browser.busy).toBe(false);
  });

  it('records one visit per (URL, title) and forgets a pair that failed', async () => {
    let fail = false;
    const {browser, sent} = setup({
      commands: {
        record_web_visit: () => {
          if (fail) throw 'disk full';
          return {};
        },
      },
    });
    await browser.open('https://x.org/');
    await browser.recordVisit('https://x.org/', 'X');
    await browser.recordVisit('https://x.org/', 'X');
    await browser.recordVisit('https://x.org/', 'X2');
    await browser.recordVisit('about:blank', 'X');
    expect(sent('record_web_visit').map((c) => c.input!.title)).toEqual([
      'https://x.org/',
      'X',
      'X2',
    ]);
    fail = true;
    await browser.recordVisit('https://x.org/b', 'B');
    expect(browser.error).toBe('History could not be saved: disk full');
    fail = false;
    await browser.recordVisit('https://x.org/b', 'B');
    expect(sent('record_web_visit')).toHaveLength(5);
  });

  it('polls every second, never two at once, and takes title and address', async () => {
    let pending = 0;
    let release: (() => void) | null = null;
    const {browser, sent} = setup({
      state: () =>
        new Promise((r) => {
          pending++;
          release = () => r({url: 'https://x.org/b', title: 'B', ready: true, idle: 10});
        }),
    });
    await browser.open('https://x.org/');
    browser.startPolling();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(pending).toBe(1);
    release!();
    await vi.advanceTimersByTimeAsync(0);
    expect(browser.title).toBe('B');
    expect(browser.url).toBe('https://x.org/b');
    expect(sent('record_web_visit').at(-1)!.input).toEqual({url: 'https://x.org/b', title: 'B'});
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(pending).toBe(2);
    browser.stopPolling();
  });

  it('captures an idle page once per interaction', async () => {
    let idle = IDLE_CAPTURE_MS;
    const {browser, sent} = setup({
      state: () => ({url: 'https://x.org/', title: 'X', ready: true, idle}),
    });
    await browser.open('https://x.org/');
    browser.startPolling();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(sent('capture_web_page')).toHaveLength(1);
    idle = 5; // the user touched the page
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    idle = IDLE_CAPTURE_MS + 1;
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(sent('capture_web_page')).toHaveLength(2);
    browser.stopPolling();
  });

  it('does not record or capture a page that is not ready, nor an answer of an older page', async () => {
    let answer!: (s: BrowserState) => void;
    const {browser, sent} = setup({state: () => new Promise((r) => (answer = r))});
    await browser.open('https://x.org/');
    const poll = browser.poll();
    await vi.waitFor(() => expect(answer).toBeDefined());
    await browser.open('https://y.org/');
    answer({url: 'https://x.org/old', title: 'Old', ready: true, idle: IDLE_CAPTURE_MS});
    await poll;
    expect(browser.url).toBe('https://y.org/');
    expect(sent('record_web_visit').map((c) => c.input!.url)).toEqual([
      'https://x.org/',
      'https://y.org/',
    ]);
  });

  it('lifecycle capture stops waiting at three seconds', async () => {
    const {browser} = setup({capture: () => new Promise(() => {})});
    await browser.open('https://x.org/');
    let done = false;
    void browser.lifecycleCapture().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(LIFECYCLE_CAPTURE_LIMIT_MS - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it('leaves with a capture and hide, steps with a capture first, disposes with close', async () => {
    const {browser, actions} = setup();
    await browser.open('https://x.org/');
    await browser.step('back');
    await browser.leave();
    expect(browser.active).toBe(false);
    await browser.leave();
    browser.dispose();
    await vi.advanceTimersByTimeAsync(0);
    expect(actions()).toEqual(['open', 'capture', 'back', 'capture', 'hide', 'close']);
  });
});
