// Runs inside the real window "main" (after page_helpers.js and the runner's SEARCH_E2E: the
// registered repository's id, the file and the line its first hit names) for
// search_ui_e2e.sh: the palette's search, the source page and the Repositories dialog with real
// keys and pointer.
(async () => {
  const {ipc, report, sleep, until, $, closeThroughFlow, click, keys, typeKeys} = e2e;
  const expected = SEARCH_E2E;
  const WORD = 'quillwort';

  const palette = () => $('.palette[role="dialog"]');
  const rows = () =>
    [...(palette()?.querySelectorAll('.row') ?? [])].map((r) => ({
      title: r.querySelector('.row-title')?.textContent ?? '',
      kind: r.querySelector('.row-kind')?.textContent.trim() ?? '',
      selected: r.classList.contains('selected'),
      disabled: r.disabled,
    }));
  const rowOf = (kind) => rows().find((r) => r.kind === `· ${kind}` && !r.disabled);
  const selectedRow = () => rows().find((r) => r.selected);
  const shoot = async (name) => {
    await sleep(300);
    await report('do', true, `screenshot ${name}`);
    await sleep(900);
  };
  const buttonNamed = (within, label) =>
    [...(within?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === label);
  const stateOf = async () => {
    const all = await ipc.invoke('list_index_status', {});
    return all.find((p) => p.repositoryId === expected.repositoryId)?.state ?? null;
  };

  try {
    const ready = await until(() => document.documentElement.dataset.workspace === 'ready', 20000);
    await report('workspace-ready', ready, location.hash);
    // The application queues every registered repository once when it starts; the search below
    // runs on the finished index, as the runner's own search did.
    let state = null;
    for (let t = 0; t < 60000; t += 200) {
      state = await stateOf();
      if (state === 'ready' || state === 'failed') break;
      await sleep(200);
    }
    await report('repository-ready-at-start', state === 'ready', state);

    // The context column stays open from page to page: the source page opens beside it.
    if (!$('.workspace.context-open')) await click(buttonNamed($('.top-bar'), 'Context'));
    await report('context-open', await until(() => $('.workspace.context-open'), 3000));

    // 1. Ctrl+L, the word: the note and the repository file are found.
    await keys('ctrl+l');
    const opened = await until(() => palette() && document.activeElement === palette().querySelector('input'), 5000);
    await report('palette-opened', opened, document.activeElement?.tagName);
    await typeKeys(WORD);
    const found = await until(() => rowOf('note') && rowOf('repository file'), 10000);
    await report('note-found', !!rowOf('note') && rowOf('note').title === 'Quillwort survey', rows());
    await report('file-found', found && rowOf('repository file').title === expected.path, rows());
    await shoot('search-palette');
    // Down until the file's row is the selected one (the groups' order is the palette's own).
    for (let i = 0; i < 8 && selectedRow()?.kind !== '· repository file'; i++) {
      await keys('Down');
      await sleep(50);
    }
    await report('file-row-selected', selectedRow()?.kind === '· repository file', selectedRow());
    await keys('Return');

    // The source page at the hit's line, read-only.
    const page = () => $(`.source-page[data-source="${CSS.escape(expected.path)}"]`);
    const view = () => page()?.querySelector('.cm-content')?.cmTile?.root?.view ?? null;
    const shown = await until(() => !palette() && view(), 10000);
    await report('source-page-opened', shown, {hash: location.hash, palette: !!palette()});
    const cursorLine = () => {
      const v = view();
      return v ? v.state.doc.lineAt(v.state.selection.main.head).number : null;
    };
    // On screen, below the top bar.
    const lineBox = () => {
      const v = view();
      if (!v) return null;
      const at = v.coordsAtPos(v.state.doc.line(expected.line).from);
      const below = $('.top-bar').getBoundingClientRect().bottom;
      return at && at.top >= below && at.bottom <= innerHeight ? Math.round(at.top) : null;
    };
    const atLine = await until(() => cursorLine() === expected.line && lineBox() !== null, 5000);
    await report(
      'source-page-at-line',
      atLine && location.hash.endsWith(`?line=${expected.line}`),
      {hash: location.hash, cursorLine: cursorLine(), expected: expected.line, top: lineBox()},
    );

    // The context column names the search the file was found through.
    const context = () => $('section[aria-label="Source context"]');
    const foundThrough = () => context()?.querySelector('.found-query')?.textContent.trim() ?? null;
    await report('found-through-search', await until(() => foundThrough() === WORD, 5000), context()?.textContent.slice(0, 300));
    await shoot('search-source-page');

    // A key typed into the file changes nothing.
    const text = view().state.doc.toString();
    const heading = page()?.querySelector('.source-kind')?.textContent;
    view().focus();
    await typeKeys('x');
    await sleep(200);
    await report(
      'source-page-read-only',
      heading === 'Repository · Read-only' && view().state.readOnly && view().state.doc.toString() === text,
      {heading, readOnly: view().state.readOnly, changed: view().state.doc.toString() !== text},
    );
    const recent = await ipc.invoke('list_recent_searches', {});
    await report('query-recorded', recent.filter((r) => r.query === WORD).length === 1, recent);

    // 2. Current work: the search is listed and the history could be read.
    history.pushState(null, '', '#/');
    window.dispatchEvent(new PopStateEvent('popstate', {state: null}));
    const searches = () => $('.current-work .column[data-group="searches"]');
    const listed = await until(
      () => [...(searches()?.querySelectorAll('.work-item') ?? [])].some((i) => i.textContent.includes(`Search: ${WORD}`)),
      8000,
    );
    await report('current-work-search-listed', listed, searches()?.textContent.slice(0, 300));
    const work = $('.current-work')?.textContent ?? '';
    await report('current-work-no-history-warning', !!work && !work.includes('Search history unavailable'), work.slice(0, 400));

    // 3. Settings → Repositories, then the dialog.
    history.pushState(null, '', '#/settings');
    window.dispatchEvent(new PopStateEvent('popstate', {state: null}));
    const settings = () => $('#settings-repositories');
    const listedInSettings = await until(() => settings()?.textContent.includes('field-repo'), 8000);
    await report('settings-lists-repository', listedInSettings, settings()?.textContent.slice(0, 300));
    const manage = buttonNamed(settings(), 'Manage repositories…');
    if (manage) await click(manage);
    const dialog = () => $('.repositories[role="dialog"]');
    await report('dialog-opened', await until(() => dialog()?.querySelector('.repository'), 8000), !!dialog());
    const section = () => dialog()?.querySelector('section.repository');
    const status = () => section()?.querySelector('.status')?.textContent.trim() ?? '';
    const reindex = () => buttonNamed(section(), 'Reindex / retry');
    const isReady = await until(() => status().startsWith('ready · Read-only'), 10000);
    await report('dialog-shows-ready', isReady && reindex() && !reindex().disabled, status());
    await shoot('repositories-dialog');

    // Every state the status line takes, with the button's state beside it.
    const seen = [];
    const note = () => {
      const word = status().split(' ')[0];
      const last = seen[seen.length - 1];
      const disabled = !!reindex()?.disabled;
      if (!last || last.state !== word || last.disabled !== disabled) seen.push({state: word, disabled});
    };
    const watcher = new MutationObserver(note);
    watcher.observe(dialog(), {subtree: true, childList: true, characterData: true, attributes: true});
    await click(reindex());
    const again = await until(() => seen.some((s) => s.state === 'pending') && status().startsWith('ready') &&
      !reindex().disabled, 30000);
    watcher.disconnect();
    const pendingAt = seen.findIndex((s) => s.state === 'pending');
    await report('reindex-pending', pendingAt >= 0, seen);
    await report('reindex-disabled-while-pending',
      pendingAt >= 0 && seen.filter((s) => s.state === 'pending' || s.state === 'indexing').every((s) => s.disabled), seen);
    await report('reindex-ready-again', again && seen[seen.length - 1].state === 'ready', {status: status(), seen});
    await click(buttonNamed(dialog(), 'Done'));
    await report('dialog-closed', await until(() => !dialog(), 3000));
  } catch (e) {
    await report('page-script', false, String(e && e.stack ? e.stack : e));
  }
  await closeThroughFlow();
})();
