// Runs inside the real window "main" (after page_helpers.js): on the desktop, no writing dock,
// microphone or Dictation section appears, on a note page nor on the Settings page. The runner
// then checks the commands the page invoked and the assets it fetched.
(async () => {
  const {report, until, $, closeThroughFlow} = e2e;
  const absent = () =>
    !$('nav[aria-label="Writing tools"], nav[aria-label="Compact writing controls"]') &&
    !$('.dictation-button, .dictation-dialog, .speech-models-dialog, #settings-dictation') &&
    ![...document.querySelectorAll('button')].some((b) =>
      ['Dictation', 'Stop dictation', 'Speech models'].includes(b.getAttribute('aria-label') || b.textContent.trim()));
  try {
    const ready = await until(() => document.documentElement.dataset.workspace === 'ready', 10000);
    await report('workspace-ready', ready);
    // Ctrl+N: a new note in the note editor.
    window.dispatchEvent(new KeyboardEvent('keydown', {key: 'n', ctrlKey: true, bubbles: true}));
    const editor = await until(() => $('.note-page .cm-content'), 8000);
    await report('note-editor-shown', !!editor, location.hash);
    // Give a lazily loaded dock the time it would need to appear.
    await new Promise((r) => setTimeout(r, 1000));
    await report('no-dock-on-note', absent(), document.body.innerText.slice(0, 200));
    history.pushState(null, '', '#/settings');
    window.dispatchEvent(new PopStateEvent('popstate', {state: null}));
    const settings = await until(() => $('.settings-page h1'), 5000);
    await report('settings-shown', !!settings, location.hash);
    await new Promise((r) => setTimeout(r, 1000));
    await report('no-dictation-section', absent(), [...document.querySelectorAll('section h2')].map((h) => h.textContent));
  } catch (e) {
    await report('scenario-error', false, String(e && e.stack || e));
  } finally {
    await closeThroughFlow();
  }
})();
