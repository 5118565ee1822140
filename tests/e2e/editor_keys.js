// Runs inside the real window "main" (after page_helpers.js) for editor_keys_e2e.sh. It never types
// or clicks: the keys and clicks come from the X server. It watches the page and reports, as the
// event "e2e:report" named "state", every change of what the runner waits for and checks: the page
// address, the save status (or its alert), the open note's title, text and cursor, which element
// has the focus, and where the title field, the text, the listed notes and the closing dialog's
// buttons sit in the window. Errors the page logs are reported as "console-error".
(async () => {
  const {ipc, $, rectOf, noteState, reportStates} = e2e;

  function snapshot() {
    const alert = $('.save-status [role="alert"]');
    return {
      ...noteState(),
      alert: alert ? [...alert.querySelectorAll('p')].map((p) => p.textContent) : null,
      notice: $('.note-notice')?.textContent ?? null,
      listed: [...document.querySelectorAll('.work-item')].map((e) => ({key: e.dataset.key || null, rect: rectOf(e)})),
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

  await reportStates(snapshot);
})();
