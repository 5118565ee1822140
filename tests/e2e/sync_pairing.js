// Runs inside the real window "main" (after page_helpers.js) for sync_pairing_e2e.sh. The
// runner puts the relay's address and creation token first (window.__E2E_RELAY__,
// window.__E2E_TOKEN__). With real pointer and keys: the sidebar's Settings, Sync's "Create a new
// relay" filled in and sent; the pairing code's QR is shown and photographed (the runner reads
// it back and a second device joins with it, saves a project note and syncs); "Sync now" then
// brings that note into the sidebar's project list while Settings stays open.
//
// The runner answers the requests that take it a while ("screenshot", "device-b") by moving
// the real pointer to the screen point the request names, which is what the page waits for.
(async () => {
  const {report, sleep, until, $, click, keys, request, closeThroughFlow} = e2e;
  const relay = window.__E2E_RELAY__;
  const token = window.__E2E_TOKEN__;
  const bNote = 'From device B';
  const section = () => $('#settings-sync');
  const buttonNamed = (root, label) =>
    [...(root ?? document).querySelectorAll('button')].find((b) => b.textContent.trim() === label);
  const message = () => section()?.querySelector('.settings-message')?.textContent.trim() ?? '';
  const projects = () =>
    [...document.querySelectorAll('.rail section')]
      .find((s) => s.querySelector('h2')?.textContent === 'Projects')
      ?.querySelectorAll('button') ?? [];
  const projectTitles = () => [...projects()].map((b) => b.textContent.trim());
  // The same window all along: a reload would drop this.
  window.__E2E_SYNC_MARK__ = true;

  // The page's offset on the screen, from one pointer move.
  let offset = null;
  async function findOffset() {
    const at = {x: 501, y: 401};
    const moved = (events) => events.find((e) => e.type === 'mousemove');
    let seen = null;
    await request(`xdo mousemove ${at.x} ${at.y}`, (events) => (seen = moved(events) ?? null), 5000);
    if (!seen) throw new Error('the pointer move did not reach the page');
    offset = {x: at.x - seen.x, y: at.y - seen.y};
  }

  // Asks the runner for WORDS and waits until it answers by moving the pointer to a page point,
  // whose screen position ends the request.
  let answerAt = {x: 300, y: 200};
  async function ask(words, ms) {
    const at = (answerAt = {x: answerAt.x === 300 ? 320 : 300, y: 200});
    return request(`${words} ${at.x + offset.x} ${at.y + offset.y}`, (events) =>
      events.some((e) => e.type === 'mousemove' && e.x === at.x && e.y === at.y), ms);
  }

  // Types TEXT into the field with real keys, replacing what it held.
  async function fill(input, text) {
    await click(input);
    await until(() => document.activeElement === input, 2000);
    await keys('ctrl+a', 'BackSpace');
    // The text has no spaces: the request is split into words.
    await request(`xdo type --delay 10 ${text}`, () => input.value === text, 5000 + text.length * 30);
    return input.value === text;
  }

  try {
    if (!(await until(() => document.documentElement.dataset.workspace === 'ready', 20000))) {
      await report('workspace-ready', false, null);
      return;
    }
    await report('workspace-ready', true, null);
    // The screen's size: room for the sidebar and the Sync section in the screenshots.
    await report('do', true, 'resize 1280 800');
    await until(() => innerWidth === 1280, 5000);
    await findOffset();

    // The sidebar, then its Settings button.
    await click(document.querySelector('.top-bar button.icon'));
    await report('sidebar-opened', await until(() => projects().length > 0, 5000), projectTitles());
    await click(buttonNamed($('.rail footer'), 'Settings'));
    const opened = await until(() => section() && /Connect this device/.test(section().textContent), 10000);
    await report('sync-section-not-configured', opened, section()?.textContent.slice(0, 300));
    await report('b-note-not-listed-yet', !projectTitles().includes(bNote), projectTitles());

    // "Create a new relay": the relay address and the creation token, typed.
    const summary = [...section().querySelectorAll('summary')].find((s) => s.textContent === 'Create a new relay');
    await click(summary);
    await until(() => summary.parentElement.open, 3000);
    const [urlField, tokenField] = summary.parentElement.querySelectorAll('input');
    const typedUrl = await fill(urlField, relay);
    const typedToken = await fill(tokenField, token);
    await report('relay-form-typed', typedUrl && typedToken, {url: urlField.value, tokenLength: tokenField.value.length});
    const create = buttonNamed(section(), 'Create encrypted relay');
    await until(() => !create.disabled, 3000);
    await click(create);
    const qr = () => section()?.querySelector('.settings-qr svg');
    const created = await until(() => qr() && message().startsWith('Encrypted relay created.'), 30000);
    await report('relay-created', created, message());
    // The creation form leaves with the configured status; no field holds the token any more.
    const holding = [...document.querySelectorAll('input')].filter((i) => i.value === token);
    await report('token-not-kept-in-a-field', holding.length === 0 && !tokenField.isConnected, holding.length);
    await report('sync-now-offered', !!buttonNamed(section(), 'Sync now'), null);

    // The code the window gives: "Copy pairing code" writes it to the clipboard.
    let copied = null;
    const clipboard = navigator.clipboard;
    const write = clipboard.writeText.bind(clipboard);
    clipboard.writeText = (text) => {
      copied = text;
      return write(text).catch(() => undefined);
    };
    await click(buttonNamed(section(), 'Copy pairing code'));
    await until(() => copied !== null && message() === 'Pairing code copied.', 5000);
    await report('pairing-code-copied', copied !== null && message() === 'Pairing code copied.', message());
    await report('copied-code', typeof copied === 'string' && copied.length > 0, copied);

    // The QR in full view, then its photograph: the runner reads the code from it.
    section().querySelector('.settings-qr').scrollIntoView({block: 'center'});
    await sleep(300);
    const box = qr().getBoundingClientRect();
    await report('qr-in-view', box.width >= 100 && box.top >= 0 && box.bottom <= innerHeight, {
      width: box.width, height: box.height, top: box.top, bottom: box.bottom, innerHeight,
    }); // prettier-ignore
    await report('screenshot-taken', await ask('screenshot sync-pairing-qr', 15000), null);

    // The second device joins with the code read from the QR, saves a note and syncs.
    await report('device-b-done', await ask('device-b', 120000), null);
    await report('b-note-not-listed-before-sync-now', !projectTitles().includes(bNote), projectTitles());

    const syncNow = buttonNamed(section(), 'Sync now');
    await click(syncNow);
    const synced = await until(() => message().startsWith('Synced · '), 30000);
    await report('synced-message', synced && /^Synced · \d+ sent, [1-9]\d* received\.$/.test(message()), message());
    const listed = await until(() => projectTitles().includes(bNote), 10000);
    await report('b-note-listed-without-reload', listed && window.__E2E_SYNC_MARK__ === true, projectTitles());
    const status = section().textContent;
    await report('status-shows-relay', status.includes(relay) && !status.includes('Not synchronized yet'), status.slice(0, 300));
    // The page scrolls as a whole: one screenshot of the message, one of the list at the top.
    section().querySelector('.settings-message').scrollIntoView({block: 'end'});
    await sleep(200);
    await ask('screenshot sync-synced', 15000);
    window.scrollTo(0, 0);
    await sleep(200);
    await ask('screenshot sync-note-listed', 15000);
    // The note opens from the list.
    await click(projects()[projectTitles().indexOf(bNote)]);
    const text = () => [...document.querySelectorAll('.cm-content .cm-line')].map((l) => l.textContent).join('\n');
    await report('b-note-opens', await until(() => text().includes('Written on device B.'), 10000), text());
  } catch (e) {
    await report('page-error', false, `${e}\n${e.stack}`);
  }
  await report('done', true, null);
  await closeThroughFlow();
})();
