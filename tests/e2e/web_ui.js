// Runs inside the real window "main" (after page_helpers.js) for web_ui_e2e.sh: the browser pane,
// the palette and the web page view of the real UI, on a loopback site. window.__E2E_SITE__ is the
// site's address; window.__E2E_RUN__ names the run ("browse", "away" or "recover") and
// window.__E2E_PAGE_ID__ the saved page of the later runs.
(async () => {
  const {ipc, report, sleep, until, $, pointAt, click, typeKeys, focusBack} = e2e;
  const site = window.__E2E_SITE__;
  const run = window.__E2E_RUN__;
  const events = [];
  await ipc.listen('web:visited', (e) => events.push(e.payload));
  const visitedTo = (url) => until(() => events.some((p) => p && p.url === url), 15000);
  const canaries = [];
  window.addEventListener('message', (e) => canaries.push(String(e.data)));
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const page = () => document.querySelector('.workspace')?.dataset.page;

  // Where the shell put the browser view, read back through the e2e hook.
  const answers = [];
  await ipc.listen('e2e:browser-allocation-answer', (e) => answers.push(e.payload));
  async function allocation() {
    const from = answers.length;
    await ipc.emit('e2e:browser-allocation', null);
    await until(() => answers.length > from, 3000);
    return answers.length > from ? answers[from] : undefined;
  }
  const areaRect = () => {
    const r = $('.browser .view-area').getBoundingClientRect();
    return {x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height)};
  };
  const sameRect = (a, r) => !!a && a.x === r.x && a.y === r.y && a.width === r.width && a.height === r.height;
  // The view follows the pane after the UI's "bounds"; give it a moment.
  async function coversPane() {
    let last = null;
    for (let t = 0; t < 3000; t += 100) {
      last = await allocation();
      if (last && last.shown && sameRect(last, areaRect())) return {ok: true, last};
      await sleep(100);
    }
    return {ok: false, last, area: areaRect()};
  }

  // Screen coordinates of the window, from a pointer move over the main page.
  let offset = null;
  async function findOffset() {
    await pointAt(400, 20);
    const from = [];
    const onMove = (e) => from.push(e);
    window.addEventListener('mousemove', onMove, true);
    await report('do', true, 'xdo mousemove 402 22');
    await until(() => from.length > 0, 3000);
    window.removeEventListener('mousemove', onMove, true);
    const e = from[from.length - 1];
    offset = e ? {x: 402 - e.clientX, y: 22 - e.clientY} : {x: 0, y: 0};
  }
  // Real input at a point of the browser view (the view itself sends the page no events).
  const inView = (x, y, more = '') => {
    const r = areaRect();
    return report('do', true, `xdo mousemove ${r.x + x + offset.x} ${r.y + y + offset.y} ${more}`.trim());
  };

  // Ctrl+L, the address typed with real keys, Enter: the browser opens it.
  async function browseTo(url) {
    await report('do', true, 'xdo key ctrl+l');
    const opened = await until(() => $('.palette input'), 5000);
    if (!opened) return false;
    await sleep(100);
    await report('do', true, `xdo type --delay 8 ${url}`);
    const row = await until(
      () => [...document.querySelectorAll('.palette .row')].some((r) => r.textContent.includes(`Open ${url}`)),
      5000,
    );
    if (!row) return false;
    await report('do', true, 'xdo key Return');
    return (await visitedTo(url)) && (await until(() => page() === 'browser', 5000));
  }

  async function savePage() {
    const saved = await click(button('Save page'));
    await until(() => $('.browser .capturing'), 1000);
    await until(() => !$('.browser .capturing') && !button('Save page')?.disabled, 10000);
    return saved;
  }

  const pages = () => ipc.invoke('list_web_pages');
  const openPage = (id) => ipc.invoke('open_web_page', {request: {id}});
  const editorText = () => [...document.querySelectorAll('.web-page .markdown .cm-line')].map((l) => l.textContent).join('\n');

  // Edit Markdown, then real keys at the end of the text.
  async function typeAtEnd(word) {
    await click(button('Edit Markdown'));
    await until(() => button('Read Markdown'), 2000);
    const lines = document.querySelectorAll('.web-page .markdown .cm-line');
    await click(lines[lines.length - 1]);
    await report('do', true, 'xdo key ctrl+End');
    await sleep(150);
    return typeKeys(word);
  }

  async function openSaved(id) {
    history.pushState(null, '', `#/web/${encodeURIComponent(id)}`);
    window.dispatchEvent(new PopStateEvent('popstate', {state: null}));
    return until(() => page() === 'web' && editorText().length > 0, 10000);
  }

  try {
    const ready = await until(() => document.documentElement.dataset.workspace === 'ready', 15000);
    await report('workspace-ready', ready, location.hash);
    await focusBack();
    // A later run starts on the page the last one showed; its view may cover the probe point.
    if (run !== 'browse') await report('saved-page-opened', await openSaved(window.__E2E_PAGE_ID__), editorText());
    await findOffset();

    if (run === 'browse') {
      // The palette, real keys, the pane.
      const first = `${site}/page.html`;
      await report('palette-opens-page', await browseTo(first), {events, page: page()});
      // The title comes with the next probe of the page.
      const titled = await until(() => $('.browser .title')?.textContent === 'Fixture page', 3000);
      await report('pane-title', titled, $('.browser .title')?.textContent);
      await sleep(600);
      await report('do', true, 'screenshot web-pane');
      const covered = await coversPane();
      await report('view-covers-pane', covered.ok, covered);
      await report('do', true, 'resize 1100 720');
      await until(() => innerWidth === 1100, 5000);
      const resized = await coversPane();
      await report('view-covers-pane-after-resize', innerWidth === 1100 && resized.ok, {innerWidth, resized});

      // A real click on a link of the page: the UI opens it in the pane.
      const linked = `${site}/page.html?a=1&b=%C3%A9`;
      await inView(60, 40, 'click 1');
      await report('link-click-navigates', await visitedTo(linked), events);

      // Ctrl+L inside the page: the palette, and the view hidden under it.
      await inView(500, 300, 'click 1');
      await sleep(300);
      await report('do', true, 'xdo key ctrl+l');
      const palette = await until(() => $('.palette input'), 5000);
      // The view is hidden once the native side has handled the overlay's message, which can
      // come a little after the palette shows on a busy machine.
      let hidden = await allocation();
      for (let tries = 0; tries < 30 && hidden && hidden.shown !== false; tries++) {
        await sleep(100);
        hidden = await allocation();
      }
      await report('ctrl-l-in-page-palette', !!palette, page());
      await report('ctrl-l-in-page-hides-view', hidden && hidden.shown === false, hidden);
      // A click outside the palette closes it; the view comes back.
      await report('do', true, `xdo mousemove ${offset.x + 4} ${offset.y + innerHeight - 4} click 1`);
      await until(() => !$('.palette input'), 3000);
      const back = await coversPane();
      await report('palette-closed-view-back', !$('.palette input') && back.ok, back);

      // Save page: listed as saved.
      await savePage();
      const listed = (await pages()).pages.find((p) => p.url === linked);
      const savedView = listed && (await openPage(listed.id));
      await report('save-page-saved', !!savedView && savedView.saved === true, {listed, saved: savedView?.saved});
      await report('do', true, `note-id ${listed?.id ?? 'none'}`);

      // Read Markdown: the captured text, read-only.
      await click(button('Read Markdown'));
      const read = await until(() => page() === 'web' && editorText().includes('Some article text'), 10000);
      await report('read-markdown-text', read, editorText());
      await report('hidden-on-web-page', (await allocation())?.shown !== true, null);

      // An edit with real keys is saved within a second.
      await typeAtEnd('typed-edit-one');
      const typedAt = Date.now();
      let shown = null;
      while (Date.now() - typedAt < 3000) {
        const view = await openPage(listed.id);
        if (view.content && view.content.includes('typed-edit-one')) {
          shown = Date.now() - typedAt;
          break;
        }
        await sleep(50);
      }
      await report('edit-saved-within-second', shown !== null && shown <= 1000, {ms: shown});

      // A hostile page: its title is markup; its cached copy runs no script and fetches nothing.
      const hostile = `${site}/hostile.html`;
      const rawTitle = '<img src=x onerror="top.postMessage(\'canary-title\',\'*\')"><b>Bold</b>';
      await report('hostile-opened', await browseTo(hostile), events.slice(-2));
      await until(() => $('.browser .title')?.textContent === rawTitle, 3000);
      const paneTitle = $('.browser .title');
      await report('hostile-title-pane-text', paneTitle?.textContent === rawTitle && paneTitle.children.length === 0, paneTitle?.innerHTML);
      // Not saved: "Read Markdown" captures it into the automatic cache, which "Cached page" shows.
      await click(button('Read Markdown'));
      await until(() => page() === 'web' && $('.web-page h1'), 10000);
      const heading = $('.web-page h1');
      await report('hostile-title-heading-text', heading?.textContent === rawTitle && heading.children.length === 0, heading?.innerHTML);
      await sleep(300);
      await report('do', true, 'log-mark before-cached');
      await click(button('Cached page'));
      const frame = await until(() => $('iframe.snapshot'), 5000);
      await sleep(1500);
      await report('do', true, 'log-mark after-cached');
      await report('cached-frame-shows-page', !!frame && !$('.snapshot-error') && frame.srcdoc.includes('Hostile article text'), $('.snapshot-error')?.textContent);
      await report('cached-frame-sandboxed', frame && frame.getAttribute('sandbox') === '' && frame.title === 'Offline page snapshot', frame?.outerHTML.slice(0, 200));
      await report('cached-no-script-ran', canaries.length === 0, canaries);

      // Closing the window on the browser page: captured, then closed.
      await report('closing-page-opened', await browseTo(`${site}/closing.html`), events.slice(-1));
      await sleep(500);
      await report('do', true, 'close-window');
      const dialog = await until(() => $('.closing-dialog .actions'), 8000);
      if (dialog) button('Close anyway')?.click();
      return;
    }

    if (run === 'away') {
      // The Garden moves away: the save fails and the edit lives on as a draft.
      await report('do', true, 'garden-away');
      await sleep(300);
      await typeAtEnd('draft-while-away');
      const failed = await until(() => $('.web-page .save-problem'), 5000);
      await report('away-save-fails', !!failed, failed?.textContent);
      await sleep(2000);
      await report('do', true, 'kill');
      await sleep(10000);
      return;
    }

    if (run === 'recover') {
      await report('recovered-draft', editorText().includes('draft-while-away'), editorText());
      await report('recovered-draft-pending', !!$('.web-page .pending') || !!$('.web-page .save-problem'), $('.web-page')?.textContent.slice(0, 300));
    }
  } catch (e) {
    await report('scenario-error', false, String(e && e.stack ? e.stack : e));
  }
  await e2e.closeThroughFlow();
})();
