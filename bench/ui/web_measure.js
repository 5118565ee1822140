// The measuring script of bench/ui/web_run.sh. window.__BENCH_SIDE__ is "tavlo" (run inside the
// application's window "main" as TAVLO_E2E_SCRIPT) or "plain" (run by editor_page in a bare
// page). window.__BENCH__ holds {runs, big, first, second} (the site's addresses); the plain side
// also gets window.__BENCH_HTML__, the sanitised snapshot the application's frame showed.
//   tavlo: "Cached page" of the 2 MB snapshot, from the click to the frame's load and the paint
//          after it; then the palette's Enter on a second address to its "web:visited".
//   plain: the same HTML set as srcdoc of the same sandboxed frame, to its load and paint.
(async () => {
  const side = window.__BENCH_SIDE__;
  const {runs, big, first, second} = window.__BENCH__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (fn, ms) => {
    for (let t = 0; t < ms && !fn(); t += 10) await sleep(10);
    return fn();
  };
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  // The next sandboxed frame that enters the page, and its load.
  const nextFrameLoad = () =>
    new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        const frame = document.querySelector('iframe[sandbox]');
        if (!frame) return;
        observer.disconnect();
        frame.addEventListener('load', () => resolve(frame), {once: true});
      });
      observer.observe(document.body, {childList: true, subtree: true});
    });

  if (side === 'plain') {
    const html = window.__BENCH_HTML__;
    const cachedMs = [];
    for (let i = 0; i < runs; i++) {
      await sleep(300);
      const started = performance.now();
      const loaded = nextFrameLoad();
      const frame = document.createElement('iframe');
      frame.setAttribute('sandbox', '');
      frame.title = 'Offline page snapshot';
      frame.style.cssText = 'width:884px;min-height:70vh;border:1px solid #ddd;background:#fff';
      frame.srcdoc = html;
      document.body.appendChild(frame);
      await loaded;
      await frames();
      cachedMs.push(performance.now() - started);
      frame.remove();
    }
    window.webkit.messageHandlers.bench.postMessage(JSON.stringify({side, cachedMs}));
    return;
  }

  const ipc = window.__TAVLO_IPC__;
  const result = (detail) => ipc.emit('e2e:report', {name: 'bench-result', ok: true, detail});
  const progress = (detail) => ipc.emit('e2e:report', {name: 'bench-progress', ok: true, detail});
  try {
    const $ = (s) => document.querySelector(s);
    const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
    const visits = [];
    // Addresses whose "web:visited" never came (with where the workspace was).
    const navMissed = [];
    // When each address's "web:visited" arrived: the figure ends there, not at the next poll.
    const visitedAt = new Map();
    await ipc.listen('web:visited', (e) => {
      visits.push(e.payload?.url);
      visitedAt.set(e.payload?.url, performance.now());
    });
    await until(() => document.documentElement.dataset.workspace === 'ready', 20000);

    // The 2 MB page, captured by the browser view into the automatic cache.
    const browser = (request) => ipc.invoke('web_browser', {request});
    await browser({action: 'open', url: big, x: 0, y: 100, width: 800, height: 400});
    await until(() => visits.includes(big), 30000);
    // On a busy machine the 2 MB page can outlast one capture's 3 s; it is only the fixture.
    let captured;
    for (let tries = 1; !captured; tries++) {
      captured = await browser({action: 'capture'}).catch((e) => {
        if (tries >= 5) throw e;
        return undefined;
      });
    }
    await browser({action: 'close'});
    const epoch = await ipc.invoke('web_cache_epoch');
    const view = await ipc.invoke('capture_web_page', {request: {capture: captured, save: false, expectedEpoch: epoch}});
    history.pushState(null, '', `#/web/${encodeURIComponent(view.page.id)}`);
    window.dispatchEvent(new PopStateEvent('popstate', {state: null}));
    if (!(await until(() => button('Cached page'), 10000))) {
      const {content, ...rest} = view || {};
      throw new Error(`no cached page: ${JSON.stringify(rest)} ${location.hash} ${captured.html?.length} ${captured.error}`);
    }

    await progress('cached page');
    const cachedMs = [];
    let html = '';
    for (let i = 0; i < runs; i++) {
      await sleep(300);
      const started = performance.now();
      const loaded = nextFrameLoad();
      button('Cached page').click();
      const frame = await Promise.race([loaded, until(() => $('.snapshot-error'), 60000)]);
      if (!(frame instanceof HTMLIFrameElement)) {
        throw new Error(`no cached frame: ${$('.snapshot-error')?.textContent ?? 'no load within 60 s'}`);
      }
      await frames();
      cachedMs.push(performance.now() - started);
      html = frame.srcdoc;
      button('Markdown').click();
      await until(() => !$('iframe.snapshot'), 2000);
    }

    // The palette: an address typed, Enter, until the browser reports the page.
    const input = () => $('.palette input');
    async function enter(url) {
      window.dispatchEvent(new KeyboardEvent('keydown', {key: 'l', code: 'KeyL', ctrlKey: true, bubbles: true, cancelable: true}));
      await until(input, 5000);
      input().value = url;
      input().dispatchEvent(new Event('input', {bubbles: true}));
      await until(() => [...document.querySelectorAll('.palette .row')].some((r) => r.textContent.includes(`Open ${url}`)), 5000);
      const started = performance.now();
      input().dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
      const visited = await until(() => visits.includes(url), 20000);
      // The page change ends when the browser's page is recorded in the address; only then does
      // the next Enter open anything (one page change at a time, a later one is refused).
      const browsing = `#/web/browse/${encodeURIComponent(url)}`;
      const settled = await until(() => location.hash === browsing, 20000);
      if (!visited) {
        navMissed.push({url, hash: location.hash, settled});
        return null;
      }
      return visitedAt.get(url) - started;
    }
    // Of which: the snapshot's own trip over the bridge.
    const snapshotMs = [];
    for (let i = 0; i < runs; i++) {
      const started = performance.now();
      await ipc.invoke('open_web_snapshot', {request: {id: view.page.id}});
      snapshotMs.push(performance.now() - started);
    }
    await progress({cachedMs, snapshotMs});
    await enter(first);
    await sleep(1500);
    const navMs = [];
    for (let i = 1; i <= runs; i++) {
      const ms = await enter(`${second}?n=${i}`);
      if (ms !== null) navMs.push(ms);
      await progress({navMs, navMissed});
      await sleep(500);
    }
    // Of which: taking the page left (the cache epoch and the capture, asked at once), which
    // opening another address waits for; its storing runs alongside the next load. Each is the
    // first capture of a page loaded 500 ms before, as in the navigations above.
    const captureMs = [];
    for (let i = 1; i <= runs; i++) {
      const url = `${second}?c=${i}`;
      // The browser pane stays in place: the view is shown again as after the palette's opening.
      await browser({action: 'open', url});
      await browser({action: 'show'});
      await until(() => visits.includes(url), 20000);
      await sleep(500);
      const started = performance.now();
      await Promise.all([ipc.invoke('web_cache_epoch'), browser({action: 'capture'})]);
      captureMs.push(performance.now() - started);
    }
    await result({side, cachedMs, snapshotMs, navMs, navMissed, captureMs, html, snapshotBytes: captured.html.length});
  } catch (e) {
    await result({side, error: `${e && e.message ? e.message : e} ${e && e.stack ? e.stack : ""}`});
  }
})();
