// Runs inside the real window "main" (after page_helpers.js) for palette_ops_e2e.sh: the
// palette's operations reached with real keys. The runner saved the note "palette-ops".
(async () => {
  const {report, sleep, until, $, openNote, closeThroughFlow, click, keys, typeKeys} = e2e;

  // The editor's text as its state holds it (the preview hides marks the cursor is not on).
  const noteText = () => {
    const content = $('.note-page .cm-content');
    const view = content && content.cmTile && content.cmTile.view;
    return view ? view.state.doc.toString() : null;
  };

  const palette = () => $('.palette[role="dialog"]');
  const selectedTab = () => palette()?.querySelector('[role="tab"][aria-selected="true"]')?.textContent.trim() ?? null;
  const rows = () =>
    [...(palette()?.querySelectorAll('.row') ?? [])].map((r) => ({
      title: r.querySelector('.row-title')?.textContent ?? '',
      kind: r.querySelector('.row-kind')?.textContent.trim() ?? '',
      hint: r.querySelector('.row-hint')?.textContent ?? '',
      reason: r.querySelector('.row-reason')?.textContent ?? '',
      selected: r.classList.contains('selected'),
    }));
  const focusName = () => document.activeElement?.getAttribute('aria-label') || document.activeElement?.tagName || null;
  const reading = () => !!$('.cm-content.tv-reading-mode');
  const firstRow = (title) => rows()[0]?.title === title && rows()[0].selected;

  // Opens the palette with Ctrl+L; true once its input has the focus.
  async function openPalette() {
    await keys('ctrl+l');
    return until(() => palette() && document.activeElement === palette().querySelector('input'), 3000);
  }

  try {
    const ready = await until(() => document.documentElement.dataset.workspace === 'ready', 10000);
    await report('workspace-ready', ready, location.hash);
    const opened = await openNote('palette-ops');
    await report('note-opened', opened && noteText() === 'make this word strong', noteText());

    // 1. A word selected with real keys, then Ctrl+L, "bold", Enter.
    const line = [...document.querySelectorAll('.cm-content .cm-line')][0];
    await click(line);
    await keys('End', 'ctrl+shift+Left');
    const selection = () => getSelection().toString();
    await report('word-selected', await until(() => selection() === 'strong', 3000), selection());
    await report('palette-opened', await openPalette(), focusName());
    await report('palette-titled', palette()?.getAttribute('aria-label') === 'Find and command', palette()?.getAttribute('aria-label'));
    await typeKeys('bold');
    await report('bold-row-first', await until(() => firstRow('Bold'), 3000), rows().slice(0, 3));
    await report('bold-row-shows-group-and-hint', rows()[0]?.kind === '· operation / Text' && rows()[0]?.hint === 'Ctrl+B', rows()[0]);
    await keys('Return');
    const bolded = await until(() => noteText() === 'make this word **strong**', 3000);
    await report('word-bold', bolded, noteText());
    const back = await until(() => !palette() && focusName() === 'Note text', 3000);
    await report('editor-has-focus', back, {palette: !!palette(), focus: focusName()});

    // 2. Reading mode through the palette, then "undo" on the "unavailable" tab.
    await report('palette-opened-again', await openPalette(), focusName());
    await typeKeys('reading');
    await report('reading-row-first', await until(() => firstRow('Switch to Reading mode'), 3000), rows().slice(0, 3));
    await keys('Return');
    await report('reading-mode-on', await until(reading, 3000), $('.cm-content')?.className);
    await report('palette-opened-in-reading', await openPalette(), focusName());
    // The input holds the last query, selected: emptied, then Right moves along the tabs.
    await keys('BackSpace', 'Right', 'Right', 'Right');
    await report('unavailable-tab', await until(() => selectedTab() === 'Unavailable', 3000), selectedTab());
    await typeKeys('undo');
    const undo = await until(() => rows()[0]?.title === 'Undo' && rows()[0].reason === 'Switch to Writing mode first', 3000);
    await report('undo-unavailable-in-reading', undo, rows());
    await report('unavailable-status', $('.palette .status')?.textContent === 'Unavailable · 1', $('.palette .status')?.textContent);
    await sleep(200);
    await report('do', true, 'screenshot palette-unavailable');
    await sleep(800);
    // Enter on that row does nothing: the palette stays, the text too.
    await keys('Return');
    await sleep(300);
    await report('unavailable-row-does-nothing', !!palette() && noteText() === 'make this word **strong**', noteText());
    await keys('Escape');
    await report('palette-closed', await until(() => !palette(), 3000));
  } catch (e) {
    await report('page-script', false, String(e && e.stack ? e.stack : e));
  }
  await closeThroughFlow();
})();
