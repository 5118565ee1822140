// Runs inside the real window "main" (after page_helpers.js) for workspace_dialogs_e2e.sh. It never
// types or clicks: keys and clicks come from the X server. It reports, as the event "e2e:report"
// named "state", every change of what the runner waits for: the page address, the open note and its
// text, which element has the focus, the History dialog (open, and for which note its Restore
// button was made), the Repositories dialog, the palette, and where the buttons the runner clicks,
// the Back trail and the context column are on screen.
(async () => {
  const {$, editorView, reportStates} = e2e;

  // A button or panel that takes no room is not shown.
  const rectOf = (el) => e2e.rectOf(el, {shown: true});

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
      // The palette's selected row, once its hits have come (not while it still searches).
      paletteRow: $('.palette .results[aria-busy="true"]')
        ? null
        : ($('.palette .row.selected .row-title')?.textContent ?? null),
      trail: rectOf(trail),
      trailCards: trail ? trail.querySelectorAll('.card').length : 0,
      context: rectOf($('aside.context')),
    };
  }

  await reportStates(snapshot);
})();
