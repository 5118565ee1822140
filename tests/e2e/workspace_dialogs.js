// Runs inside the real window "main" for workspace_dialogs_e2e.sh. It never types or clicks:
// keys and clicks come from the X server. It reports, as the event "e2e:report" named "state",
// every change of what the runner waits for: the page address, the open note and its text, which
// element has the focus, the History dialog (open, and for which note its Restore button was
// made), the Repositories dialog, the palette, and where the buttons the runner clicks, the Back
// trail and the context column are on screen.
(async () => {
  const ipc = window.__TAVLO_IPC__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const $ = (s) => document.querySelector(s);

  function editorView() {
    const content = $('.note-page .cm-content');
    return (content && content.cmTile && content.cmTile.view) || null;
  }

  function rectOf(el) {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) return null;
    return {x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height)};
  }

  const buttonNamed = (text) =>
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text) || null;

  function focusName(el) {
    if (!el || el === document.body) return 'body';
    if (el.closest('.history-dialog')) return 'history dialog';
    if (el.closest('.repositories')) return 'repositories dialog';
    if (el.closest('.palette')) return 'palette';
    return el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40) || el.tagName.toLowerCase();
  }

  function snapshot() {
    const view = editorView();
    const history = $('.history-dialog');
    const trail = $('.back-trail');
    return {
      ready: document.documentElement.dataset.workspace === 'ready',
      hash: location.hash,
      page: $('.workspace')?.dataset.page || null,
      noteId: $('.note-page')?.dataset.noteId || null,
      editor: !!view,
      // The editor's text, or the stand-in's while the editor loads.
      text: view ? view.state.doc.toString() : ($('.note-page textarea.note-text')?.value ?? null),
      focus: focusName(document.activeElement),
      history: history && {
        note: $('.note-page')?.dataset.noteId || null,
        restore: !!buttonNamed('Restore this version'),
        entries: history.querySelectorAll('[data-revision]').length,
      },
      historyButton: rectOf($('.history-button')),
      repositories: !!$('.repositories'),
      manageButton: rectOf(buttonNamed('Manage repositories…')),
      palette: !!$('.palette'),
      trail: rectOf(trail),
      trailCards: trail ? trail.querySelectorAll('.card').length : 0,
      context: rectOf($('aside.context')),
    };
  }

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
