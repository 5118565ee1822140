// Runs inside the real window "main" (after page_helpers.js) for web_browser_e2e.sh: the
// embedded browser view on a loopback site. window.__E2E_SITE__ is the site's address.
(async () => {
  const {ipc, report, sleep, until, pointAt} = e2e;
  const site = window.__E2E_SITE__;
  const events = [];
  for (const name of ['web:visited', 'web:palette', 'web:navigate']) {
    await ipc.listen(name, (e) => events.push({name, payload: e.payload}));
  }
  const browser = (request) => ipc.invoke('web_browser', {request});
  const seen = (name, test = () => true) => events.filter((e) => e.name === name && test(e.payload));
  // The view covers x 0..800, y 100..500 of the window; page coordinates of the site add to it.
  const VIEW = {x: 0, y: 100, width: 800, height: 400};

  try {
    const ready = await until(() => document.documentElement.dataset.workspace === 'ready', 10000);
    await report('workspace-ready', ready, location.hash);
    // Screen coordinates of the window, from a pointer move over the main page (above the view).
    await pointAt(400, 40);

    // Open, show, and the page load reported.
    const opened = await browser({action: 'open', url: `${site}/page.html`, ...VIEW});
    await report('open-answers-empty-object', JSON.stringify(opened) === '{}', opened);
    await browser({action: 'show'});
    const visited = await until(() => seen('web:visited', (p) => p && p.url === `${site}/page.html`).length > 0, 10000);
    await report('visited-event', visited, events);
    const visit = seen('web:visited')[0]?.payload;
    await report('visited-title', visit && visit.title === 'Fixture page', visit);

    const state = await browser({action: 'state'});
    await report('state-ready', state && state.ready === true && state.url === `${site}/page.html` && typeof state.idle === 'number', state);
    // The page set its own __tavloLastInteraction far in the past: our world does not see it.
    await report('state-idle-own-world', state && state.idle < 60000, state);
    await report('do', true, 'screenshot browser');
    await sleep(500);

    // Ctrl+L inside the page: one "web:palette", no navigation.
    await report('do', true, `xdo-view mousemove 400 ${VIEW.y + 300} click 1`);
    await sleep(300);
    await report('do', true, 'xdo key ctrl+l');
    const palette = await until(() => seen('web:palette').length > 0, 5000);
    await report('ctrl-l-palette', palette && seen('web:palette').length === 1, events);
    const still = await browser({action: 'state'});
    await report('ctrl-l-no-navigation', still && still.url === `${site}/page.html`, still);

    // A plain click on an http link: "web:navigate" with its absolute address; the UI opens it.
    const linked = `${site}/page.html?a=1&b=%C3%A9`;
    await report('do', true, `xdo-view mousemove ${VIEW.x + 60} ${VIEW.y + 40} click 1`);
    const navigate = await until(() => seen('web:navigate').length > 0, 5000);
    await report('link-navigate-event', navigate && seen('web:navigate')[0].payload === linked, events);
    const moved = await until(() => seen('web:visited', (p) => p && p.url === linked).length > 0, 10000);
    await report('link-opened-by-ui', moved, events);
    const page = linked;
    // mailto: and file: links are refused: the page stays.
    await report('do', true, `xdo-view mousemove ${VIEW.x + 60} ${VIEW.y + 100} click 1`);
    await sleep(600);
    const afterMail = await browser({action: 'state'});
    await report('mailto-refused', afterMail && afterMail.url === page, afterMail);
    await report('do', true, `xdo-view mousemove ${VIEW.x + 60} ${VIEW.y + 160} click 1`);
    await sleep(600);
    const afterFile = await browser({action: 'state'});
    await report('file-refused', afterFile && afterFile.url === page, afterFile);

    // Capture: the page's own __tavloCapture cannot forge the result.
    const captured = await browser({action: 'capture'});
    await report('capture-real-page', captured && captured.url === page && captured.title === 'Fixture page' && !('error' in captured), captured && {url: captured.url, title: captured.title, error: captured.error});
    await report('capture-placeholders', captured && captured.resources && captured.resources.length >= 2 && /tavlo-resource:\/\/0\//.test(captured.html), captured && captured.resources);
    const epoch = await ipc.invoke('web_cache_epoch');
    const view = await ipc.invoke('capture_web_page', {request: {capture: captured, save: true, expectedEpoch: epoch}});
    const id = view && (view.id || (view.page && view.page.id));
    await report('capture-saved', !!id, view && Object.keys(view));
    const snapshot = await ipc.invoke('open_web_snapshot', {request: {id, snapshotId: view.snapshotId}}).catch((e) => ({error: String(e)}));
    const html = typeof snapshot === 'string' ? snapshot : snapshot && (snapshot.html || JSON.stringify(snapshot));
    await report('snapshot-inlined', typeof html === 'string' && html.includes('data:image/png;base64,') && html.includes('data:text/css;base64,') && !html.includes('tavlo-resource://'), typeof html === 'string' ? html.slice(0, 400) : html);

    // Close, then every action but open and close finds no view.
    const closed = await browser({action: 'close'});
    const gone = await browser({action: 'state'});
    await report('close-then-null', JSON.stringify(closed) === '{}' && gone === null, {closed, gone});

    // Hostile pages. A tree 100,000 elements deep: a capture or its error, in bounded time.
    await browser({action: 'open', url: `${site}/deep.html`, ...VIEW});
    await until(() => seen('web:visited', (p) => p && p.url === `${site}/deep.html`).length > 0, 15000);
    const deep = await browser({action: 'capture'}).catch((e) => ({thrown: String(e)}));
    await report('deep-page-capture', deep && (typeof deep.html === 'string' || typeof deep.error === 'string' || deep.thrown === 'Browser capture timed out'), deep && {error: deep.error, thrown: deep.thrown, title: deep.title});
    // A page that never yields: the capture gives up after 3 s, and closing still works. A fresh
    // view, so that work the deep page left in its process cannot hold up the busy page's reads.
    await browser({action: 'close'});
    await browser({action: 'open', url: `${site}/busy.html`, ...VIEW});
    await until(() => seen('web:visited', (p) => p && p.url === `${site}/busy.html`).length > 0, 10000);
    // A visit is reported when the page commits, which under load can be long before it has
    // loaded; the capture must meet the loop, not a page still loading.
    // The previous page's teardown can keep the view busy for seconds, so only a read that says
    // the page is complete counts; the loop starts only when the scenario asks for it.
    let busyLoaded = false;
    let lastState = null;
    for (const end = Date.now() + 20000; !busyLoaded && Date.now() < end; ) {
      lastState = await browser({action: 'state'}).catch((e) => ({thrown: String(e)}));
      busyLoaded = !!lastState && lastState.ready === true && lastState.url === `${site}/busy.html`;
      if (!busyLoaded) await sleep(50);
    }
    await report('busy-page-loaded', busyLoaded, lastState);
    await browser({action: 'open', url: `${site}/busy.html#spin`, ...VIEW});
    await sleep(500);
    const started = Date.now();
    const busy = await browser({action: 'capture'}).then((v) => ({value: v}), (e) => ({thrown: String(e)}));
    await report('busy-page-timeout', busy.thrown === 'Browser capture timed out' && Date.now() - started < 6000, busy);
    const shut = await browser({action: 'close'});
    const none = await browser({action: 'state'});
    await report('busy-page-closed', JSON.stringify(shut) === '{}' && none === null, {shut, none});
  } catch (e) {
    await report('scenario-error', false, String(e && e.stack ? e.stack : e));
  }
  await ipc.emit('e2e:request-close', null);
  await sleep(500);
  const dialog = document.querySelector('.closing-dialog button');
  if (dialog) [...document.querySelectorAll('.closing-dialog button')].find((b) => b.textContent === 'Close anyway')?.click();
})();
