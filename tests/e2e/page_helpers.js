// What the page scripts of the end-to-end tests share. The runner puts this file first into the
// one script it hands the window "main" (TAVLO_E2E_SCRIPT); the test's own file follows and takes
// what it needs from `e2e`. Checks go out as "e2e:report" events; requests for real input or for
// changes outside the application go out as reports named "do", which tests/support/e2e.sh
// (e2e_serve) carries out. A page script that only watches (the runner types and clicks) reports
// what the page shows with reportStates.
const e2e = (() => {
  const ipc = window.__TAVLO_IPC__;
  const report = (name, ok, detail) =>
    ipc.emit('e2e:report', {name, ok: !!ok, detail: detail === undefined ? null : detail});
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (fn, ms) => {
    for (let t = 0; t < ms && !fn(); t += 20) await sleep(20);
    return fn();
  };
  const $ = (s) => document.querySelector(s);
  // A promise's outcome, kept: {ok: true, v} or {ok: false, e}.
  const settle = (p) => p.then((v) => ({ok: true, v}), (e) => ({ok: false, e}));

  // Where `el` is in the window, in whole CSS pixels; null without it, and with `shown` also
  // while it takes no room.
  function rectOf(el, {shown = false} = {}) {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    if (shown && r.width === 0 && r.height === 0) return null;
    return {x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height)};
  }

  // The open note's editor view; null while the plain text area stands in for it.
  function editorView() {
    const content = $('.note-page .cm-content');
    return (content && content.cmTile && content.cmTile.view) || null;
  }

  // What the states of the runs driven from outside share: whether the workspace is ready, the
  // page address, the open note's title, text, cursor and save status, the element with the
  // keyboard focus, and the closing flow's dialog with its buttons (which the runner clicks).
  function noteState() {
    const state = editorView()?.state ?? null;
    const focused = document.activeElement;
    const dialog = $('.closing-dialog');
    return {
      ready: document.documentElement.dataset.workspace === 'ready',
      hash: location.hash,
      noteId: $('.note-page')?.dataset.noteId || null,
      editor: !!state,
      title: $('.title-field textarea')?.value ?? null,
      text: state ? state.doc.toString() : null,
      cursor: state ? state.selection.main.head : null,
      status: $('.save-status [role="status"]')?.textContent ?? null,
      focus: focused ? focused.getAttribute('aria-label') || focused.tagName.toLowerCase() : null,
      dialog: dialog && {
        text: dialog.textContent,
        buttons: [...dialog.querySelectorAll('button')].map((b) => ({label: b.textContent, rect: rectOf(b)})),
      },
    };
  }

  // Errors the page logs, with their stacks, go out as failed reports named "console-error".
  function reportConsoleErrors() {
    const logError = console.error.bind(console);
    console.error = (...args) => {
      logError(...args);
      const text = args.map((a) => (a && a.stack ? `${a}\n${a.stack}` : String(a))).join(' ');
      void ipc.emit('e2e:report', {name: 'console-error', ok: false, detail: text});
    };
  }

  // Reports snapshot() as "state" whenever it changes, every `ms` for as long as the page lives,
  // and the page's errors (reportConsoleErrors). The runner waits on these states
  // (tests/support/page_state.py).
  async function reportStates(snapshot, ms = 40) {
    reportConsoleErrors();
    let last = '';
    for (;;) {
      let now;
      try {
        now = JSON.stringify(snapshot());
      } catch (e) {
        now = JSON.stringify({error: String(e)});
      }
      if (now !== last) {
        last = now;
        await ipc.emit('e2e:report', {name: 'state', ok: true, detail: JSON.parse(now)});
      }
      await sleep(ms);
    }
  }

  // The editor's text, line by line as it shows it.
  function noteText() {
    return [...document.querySelectorAll('.cm-content .cm-line')].map((l) => l.textContent).join('\n');
  }

  const saveStatus = () => $('.save-status')?.textContent || '';

  // Types at the end of the note the way the browser's own input does: the caret goes to the
  // end of the last line (the editor takes it up from the selection change), the text goes in
  // through the editing command, which the editor reads back from the page, and each line break
  // is an Enter key.
  async function type(text) {
    const content = $('.cm-content');
    content.focus();
    const lines = content.querySelectorAll('.cm-line');
    const last = lines[lines.length - 1];
    const range = document.createRange();
    if (last.textContent) {
      range.selectNodeContents(last);
      range.collapse(false);
    } else {
      range.setStart(last, 0);
    }
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    await sleep(50);
    for (const [i, part] of text.split('\n').entries()) {
      if (i > 0) {
        content.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', keyCode: 13, bubbles: true, cancelable: true}));
      }
      if (part) document.execCommand('insertText', false, part);
      await sleep(20);
    }
  }

  // Opens a note by its address, as the back and forward buttons would.
  async function openNote(id, ms = 8000) {
    history.pushState(null, '', `#/notes/${encodeURIComponent(id)}`);
    window.dispatchEvent(new PopStateEvent('popstate', {state: null}));
    return until(() => !!$(`.note-page[data-note-id="${CSS.escape(id)}"] .cm-content .cm-line`), ms);
  }

  async function closeThroughFlow() {
    // Closing: the native side holds the close and asks the page (the guard transition); the
    // closing flow saves, finishes pending sync and completes the close, which ends the run at
    // once when nothing is left to sync. The report is sent from the guard transition itself, so
    // it leaves before the flow's first save.
    let asked = null;
    await ipc.listen('editor-session:guard-transition', (e) => {
      asked = e.payload;
      void report('closing-flow-started', true, asked);
    });
    await ipc.emit('e2e:request-close', null);
    await until(() => asked !== null, 5000);
    if (asked === null) await report('closing-flow-started', false, null);
    const failed = await until(() => $('.closing-dialog .actions'), 3000);
    if (failed) {
      // finish_pending_sync failed (for instance a relay that cannot be reached): close without syncing.
      const dialog = $('.closing-dialog');
      await report('closing-flow-sync-failed', /Sync could not finish|Tavlo could not close/.test(dialog.textContent), dialog.textContent);
      [...document.querySelectorAll('.closing-dialog button')].find((b) => b.textContent === 'Close anyway').click();
    }
  }

  // ---- real input, carried out by the runner ----

  // Every input event the window sees, so that a request is known to have arrived.
  const seen = [];
  for (const name of ['mousemove', 'mousedown', 'mouseup', 'click', 'keydown', 'focus', 'blur']) {
    window.addEventListener(
      name,
      (e) => seen.push({type: e.type, x: e.clientX, y: e.clientY, key: e.key, window: e.target === window}),
      true,
    );
  }
  const MODIFIERS = new Set(['Control', 'Shift', 'Alt', 'Meta']);
  const presses = (events) => events.filter((e) => e.type === 'keydown' && !MODIFIERS.has(e.key)).length;
  // Screen position minus page position, found by the first pointer move.
  let offset = null;
  let pointer = null;

  // Sends one request and waits until the events it causes have arrived.
  async function request(words, arrived, ms = 5000) {
    const from = seen.length;
    await report('do', true, words);
    const ok = await until(() => arrived(seen.slice(from)), ms);
    // Not a failure by itself: the caller decides (a click falls back to the page's events).
    if (!ok) await report('request-unanswered', true, {words, events: seen.slice(from).map((e) => e.type)});
    return ok;
  }

  const movedTo = (x, y) => (events) => events.some((e) => e.type === 'mousemove' && e.x === x && e.y === y);

  // The pointer goes to a point of the page (whole CSS pixels; the page is not zoomed).
  async function pointAt(x, y) {
    if (!offset) {
      const probe = {x: 401, y: 301};
      const from = seen.length;
      await report('do', true, `xdo mousemove ${probe.x} ${probe.y}`);
      const moved = await until(() => seen.slice(from).some((e) => e.type === 'mousemove'), 5000);
      if (!moved) throw new Error('the pointer move did not reach the page');
      const e = seen.slice(from).find((ev) => ev.type === 'mousemove');
      offset = {x: probe.x - e.x, y: probe.y - e.y};
      pointer = {x: e.x, y: e.y};
    }
    if (pointer && pointer.x === x && pointer.y === y) return true;
    const ok = await request(`xdo mousemove ${x + offset.x} ${y + offset.y}`, movedTo(x, y));
    if (ok) pointer = {x, y};
    return ok;
  }

  // The middle of the part of `el` inside the window, or null when none of it is.
  function middleOf(el) {
    const r = el.getBoundingClientRect();
    const left = Math.max(r.left, 0);
    const right = Math.min(r.right, innerWidth - 1);
    const top = Math.max(r.top, 0);
    const bottom = Math.min(r.bottom, innerHeight - 1);
    if (right - left < 1 || bottom - top < 1) return null;
    return {x: Math.round((left + right) / 2), y: Math.round((top + bottom) / 2)};
  }

  // The point where a real pointer reaches `el` (scrolled into view first), or null.
  function reachable(el) {
    if (!el.isConnected) return null;
    el.scrollIntoView({block: 'nearest', inline: 'nearest'});
    const at = middleOf(el);
    if (!at) return null;
    const hit = document.elementFromPoint(at.x, at.y);
    return hit && (hit === el || el.contains(hit)) ? at : null;
  }

  // Rests the real pointer on `el` for `dwell` ms; false when the pointer cannot reach it.
  async function hover(el, dwell = 40) {
    const at = reachable(el);
    if (!at || !(await pointAt(at.x, at.y))) return false;
    await sleep(dwell);
    return true;
  }

  // A real primary click at `el`; "real", or "synthetic" when no real pointer can reach it (then
  // the page's own events stand in), or "gone" when it left the page.
  async function click(el) {
    if (!el.isConnected) return 'gone';
    const at = reachable(el);
    if (at && (offset || (await pointAt(at.x, at.y)))) {
      // The press is what counts: when the press replaced the element under the pointer (a
      // widget giving way to its source), the release goes to the element that left the page.
      const there = (type) => (events) => events.some((e) => e.type === type && e.x === at.x && e.y === at.y);
      const from = seen.length;
      if (await request(`xdo mousemove ${at.x + offset.x} ${at.y + offset.y} click 1`, there('mousedown'))) {
        pointer = at;
        await until(() => there('mouseup')(seen.slice(from)), 200);
        return 'real';
      }
    }
    const init = {bubbles: true, cancelable: true, view: window, button: 0};
    for (const name of ['mouseover', 'mousemove', 'mousedown', 'mouseup']) el.dispatchEvent(new MouseEvent(name, init));
    el.click();
    return 'synthetic';
  }

  // Real key presses (xdotool key names, "ctrl+Home"), one after the other.
  async function keys(...names) {
    return request(`xdo key --delay 12 ${names.join(' ')}`, (events) => presses(events) >= names.length);
  }

  // Real typing of `text` (letters, digits and "-" only: the request is words), `delay` ms
  // between keys.
  async function typeKeys(text, delay = 8) {
    if (!/^[A-Za-z0-9-]+$/.test(text)) throw new Error(`cannot type ${text}`);
    return request(`xdo type --delay ${delay} ${text}`, (events) => presses(events) >= text.length, 5000 + text.length * delay);
  }

  // The keyboard focus leaves the window and comes back, through the X server.
  const focusAway = () => request('focus-away', (events) => events.some((e) => e.type === 'blur' && e.window));
  const focusBack = () => request('focus-back', (events) => events.some((e) => e.type === 'focus' && e.window));

  return {
    ipc, report, sleep, until, $, settle, rectOf, editorView, noteState, reportConsoleErrors, reportStates,
    noteText, saveStatus, type, openNote, closeThroughFlow,
    request, pointAt, reachable, hover, click, keys, typeKeys, focusAway, focusBack,
  }; // prettier-ignore
})();
