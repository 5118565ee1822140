// Runs inside the real window "main" (after page_helpers.js) for note_versions_e2e.sh, twice:
// E2E_RUN 1 types two edits into the note "versions-note" and asks the runner to kill the
// process once the second is saved; E2E_RUN 2 opens the note again in a new process, undoes the
// last edit with a real Ctrl+Z, then opens History, compares the oldest saved version with the
// note (the runner takes a screenshot) and restores it.
(async () => {
  const {report, sleep, until, $, saveStatus, type, openNote, click, keys, request, closeThroughFlow} = e2e;
  // The note's own editor: the History dialog's comparison is an editor view of its own.
  const noteText = () => {
    const content = [...document.querySelectorAll('.cm-content')].find((c) => !c.closest('.history-dialog'));
    return [...(content?.querySelectorAll('.cm-line') ?? [])].map((l) => l.textContent).join('\n');
  };
  const id = 'versions-note';
  const original = 'First paragraph.\n\nSecond paragraph.';
  const first = `${original}\nTyped first.`;
  const second = `${first}\nTyped second.`;
  const saved = (text) => until(() => saveStatus().startsWith('Saved at') && noteText() === text, 15000);
  const buttonNamed = (root, label) =>
    [...(root ?? document).querySelectorAll('button')].find((b) => b.textContent.trim() === label);

  try {
    if (!(await until(() => document.documentElement.dataset.workspace === 'ready', 20000))) {
      await report('workspace-ready', false, null);
      return;
    }
    await report('workspace-ready', true, null);
    await report('note-opened', await openNote(id), noteText());

    if (E2E_RUN === 1) {
      await type('\nTyped first.');
      await report('first-edit-saved', await saved(first), {text: noteText(), status: saveStatus()});
      // Saves less than 5 s apart share one saved version; these two stay apart, and the undo
      // history keeps them as two steps.
      await sleep(6000);
      await type('\nTyped second.');
      await report('second-edit-saved', await saved(second), {text: noteText(), status: saveStatus()});
      await request('kill', () => false, 1000);
      return;
    }

    await report('reopened-with-both-edits', noteText() === second, noteText());
    $('.cm-content').focus();
    await sleep(100);
    await keys('ctrl+z');
    await report('ctrl-z-undid-the-last-edit', await until(() => noteText() === first, 5000), noteText());
    await report('undo-saved', await saved(first), {text: noteText(), status: saveStatus()});

    await click($('.history-button'));
    const dialog = () => $('.history-dialog');
    const listed = () => [...(dialog()?.querySelectorAll('[data-revision]') ?? [])];
    await report('history-lists-versions', await until(() => listed().length >= 3, 8000), listed().length);
    // The dialog grows (and, centred, moves) once the newest version's preview is in: a real
    // click waits for that, so it lands where the entry stays.
    const previewShown = () => !!dialog()?.querySelector('.history-preview .cm-content');
    await report('newest-version-previewed', await until(previewShown, 8000), null);
    await sleep(200);
    const oldest = listed().at(-1);
    await click(oldest);
    await report('oldest-version-chosen', await until(() => oldest.getAttribute('aria-current') === 'true', 3000), null);
    // The dialog opens comparing; its switch reads "Show saved text" then.
    const compare = buttonNamed(dialog(), 'Compare with current');
    if (compare) await click(compare);
    // The newest version, shown first, is the note itself (no differences); the oldest lacks
    // the typed line.
    const comparing = await until(
      () => /\b[1-9]\d* body differences?/.test(dialog()?.textContent ?? '') && dialog().querySelector('.history-preview *'),
      8000,
    );
    await report('comparison-shown', !!comparing, dialog()?.textContent?.slice(0, 400));
    await sleep(300);
    await request('screenshot', () => false, 1500);
    const restore = buttonNamed(dialog(), 'Restore this version');
    await until(() => restore && !restore.disabled, 5000);
    await click(restore);
    await report('restored-in-editor', await until(() => noteText() === original, 10000), noteText());
    await report('restore-saved', await saved(original), {text: noteText(), status: saveStatus()});
    await report('history-closed-after-restore', await until(() => !dialog(), 5000), null);
  } catch (e) {
    await report('page-error', false, `${e}\n${e.stack}`);
  }
  await report('done', true, null);
  // Run 1 ends by SIGKILL; run 2 closes the way a user does, so the closing flow's save shows.
  if (E2E_RUN === 2) await closeThroughFlow();
})();
