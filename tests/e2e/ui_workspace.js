// Runs inside the real window "main" showing the packaged web UI (after page_helpers.js) and
// reports each check with the event "e2e:report". window.__E2E_NOTES__ (set by the runner) lists
// the notes created with tavlo-invoke before the start, or is empty when the note commands are
// not registered yet.
(async () => {
  const {ipc, report, sleep, until, $, noteText, saveStatus: status, type, closeThroughFlow} = e2e;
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
})();
