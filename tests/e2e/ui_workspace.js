// Runs inside the real window "main" showing the packaged web UI and reports each check with
// the event "e2e:report". window.__E2E_NOTES__ (set by the runner) lists the notes created with
// tavlo-invoke before the start, or is empty when the note commands are not registered yet.
(async () => {
  const ipc = window.__TAVLO_IPC__;
  const report = (name, ok, detail) =>
    ipc.emit('e2e:report', {name, ok: !!ok, detail: detail === undefined ? null : detail});
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (fn, ms) => {
    for (let t = 0; t < ms && !fn(); t += 20) await sleep(20);
    return fn();
  };
  const $ = (s) => document.querySelector(s);
  const notes = window.__E2E_NOTES__ || [];
  try {
    const ready = await until(() => document.documentElement.dataset.workspace === 'ready', 10000);
    await report('workspace-ready', ready, {
      readyAt: window.__tavloWorkspaceReadyAt || null,
      navigationStart: performance.timeOrigin,
      page: document.querySelector('.workspace')?.dataset.page || null,
    });
    await report('entry-page', document.title === 'Tavlo — Local-first knowledge workspace', document.title);

    if (window.__E2E_MODE__ === 'timing') {
      await closeThroughFlow();
      return;
    }
    if (location.hash !== '#/') {
      // The first page is today's daily note when it opens; Current work is one step away.
      history.pushState(null, '', '#/');
      window.dispatchEvent(new PopStateEvent('popstate', {state: null}));
    }
    const home = await until(() => $('.current-work'), 5000);
    await report('current-work-shown', !!home, location.hash);

    if (notes.length) {
      const listed = await until(
        () => notes.every((n) => document.querySelector(`.column[data-group="recent"] [data-key="${n.id}"]`)),
        5000,
      );
      await report('notes-listed', listed, [...document.querySelectorAll('.column[data-group="recent"] .work-item')].map((e) => e.dataset.key));
      await report('screenshot-now', true);
      await sleep(1500);
      document.querySelector(`.column[data-group="recent"] [data-key="${notes[0].id}"]`).click();
      // The note editor replaces the plain text area once its chunk has loaded.
      const opened = await until(() => $(`.note-page[data-note-id="${notes[0].id}"] .cm-content`), 5000);
      await report('note-opened', opened && noteText().includes(notes[0].marker) &&
                   location.hash === `#/notes/${encodeURIComponent(notes[0].id)}`, location.hash);
      // Editing saves through the native side: an autosave, then words typed just before
      // leaving, which the page change must save first (the runner reads the file afterwards).
      await type('\nedited-in-window\n');
      const status = () => $('.save-status')?.textContent || '';
      const saved = await until(() => /Saved at \d/.test(status()), 5000);
      await report('note-saved', saved, status());
      await type('typed-before-back\n');
      await report('typed-in-editor', /marker-\S+\n\nedited-in-window\ntyped-before-back\n$/.test(noteText()), noteText().slice(-80));
      // Back through the native menu accelerator (Ctrl+W -> "workspace:back").
      await ipc.emit('e2e:press-back-accelerator', null);
      const back = await until(() => $('.current-work') && location.hash === '#/', 5000);
      await report('navigated-back', back, location.hash);
      // Ctrl+N: a new note, saved once it has a title and text.
      window.dispatchEvent(new KeyboardEvent('keydown', {key: 'n', ctrlKey: true, bubbles: true}));
      const fresh = await until(() => /^#\/notes\/[0-9a-f-]{36}$/.test(location.hash) && $('.cm-content'), 5000);
      const title = $('.title-field textarea');
      await report('new-note-opened', fresh && title.placeholder === 'Untitled note', location.hash);
      title.value = 'From the window';
      title.dispatchEvent(new Event('input', {bubbles: true}));
      await type('new-note-body\n');
      const newSaved = await until(() => /Saved at \d/.test(status()), 5000);
      await report('new-note-saved', newSaved, status());
    } else {
      await report('note-commands-missing', true, 'list_notes/save_note not registered: list and open skipped');
      await report('screenshot-now', true);
      await sleep(1500);
    }
    await closeThroughFlow();
  } catch (e) {
    await report('script-error', false, String((e && e.stack) || e));
  }

  // The editor's text, line by line as it shows it.
  function noteText() {
    return [...document.querySelectorAll('.cm-content .cm-line')].map((l) => l.textContent).join('\n');
  }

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

  async function closeThroughFlow() {
    // Closing: the native side holds the close and the closing flow settles it.
    await ipc.emit('e2e:request-close', null);
    const dialog = await until(() => $('.closing-dialog'), 5000);
    await report('closing-flow-started', !!dialog, dialog && dialog.textContent);
    const failed = await until(() => $('.closing-dialog .actions'), 3000);
    if (failed) {
      // finish_pending_sync failed (for instance not registered yet): close without syncing.
      await report('closing-flow-sync-failed', /Sync could not finish|Tavlo could not close/.test(dialog.textContent), dialog.textContent);
      [...document.querySelectorAll('.closing-dialog button')].find((b) => b.textContent === 'Close anyway').click();
    }
  }
})();
