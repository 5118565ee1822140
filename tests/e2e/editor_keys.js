// Runs inside the real window "main" for editor_keys_e2e.sh. It never types or clicks: the keys
// and clicks come from the X server. It watches the page and reports, as the event "e2e:report"
// named "state", every change of what the runner waits for and checks: the page address, the
// save status (or its alert), the open note's title, text and cursor, which element has the
// focus, and where the title field, the text, the listed notes and the closing dialog's buttons
// sit in the window. Errors the page logs are reported as "console-error".
(async () => {
  const ipc = window.__TAVLO_IPC__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const $ = (s) => document.querySelector(s);

  // The editor's own state, read from its content element; null while the plain text area
  // stands in for it.
  function editorState() {
    const content = $('.note-page .cm-content');
    const view = content && content.cmTile && content.cmTile.view;
    return view ? view.state : null;
  }

  function rectOf(el) {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return {x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height)};
  }

  function snapshot() {
    const state = editorState();
    const alert = $('.save-status [role="alert"]');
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
      alert: alert ? [...alert.querySelectorAll('p')].map((p) => p.textContent) : null,
      notice: $('.note-notice')?.textContent ?? null,
      focus: focused ? focused.getAttribute('aria-label') || focused.tagName.toLowerCase() : null,
      listed: [...document.querySelectorAll('.work-item')].map((e) => ({key: e.dataset.key || null, rect: rectOf(e)})),
      dialog: dialog && {
        text: dialog.textContent,
        buttons: [...dialog.querySelectorAll('button')].map((b) => ({label: b.textContent, rect: rectOf(b)})),
      },
      titleRect: rectOf($('.title-field textarea')),
      textRect: rectOf($('.note-page .cm-content')),
      viewport: {w: window.innerWidth, h: window.innerHeight},
    };
  }

  // The runner's stand-in for choosing Edit > Undo: the menu bar is hidden, so the runner presses
  // F9 (bound to nothing) and the native hook chooses the menu item itself.
  window.addEventListener(
    'keydown',
    (e) => {
      if (e.key !== 'F9') return;
      e.preventDefault();
      e.stopPropagation();
      void ipc.emit('e2e:choose-menu-item', 'Edit/Undo');
    },
    true,
  );

  // Errors the page logs, with their stacks, for the runner's log.
  const logError = console.error.bind(console);
  console.error = (...args) => {
    logError(...args);
    const text = args.map((a) => (a && a.stack ? `${a}\n${a.stack}` : String(a))).join(' ');
    void ipc.emit('e2e:report', {name: 'console-error', ok: false, detail: text});
  };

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
    await sleep(40);
  }
})();
