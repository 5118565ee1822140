// Runs inside the real window "main" (after page_helpers.js) for editor_outside_e2e.sh: notes
// whose files another program changes while they are open. The runner made the notes
// outside-clean, outside-merge and outside-clash and carries out the "outside" requests (the
// other program) and the real input.
(async () => {
  const {ipc, report, sleep, until, $, noteText, saveStatus, openNote, closeThroughFlow} = e2e;
  const {click, keys, typeKeys, focusAway, focusBack} = e2e;

  // Every notice the note page showed, so a short-lived one is not missed.
  const notices = new Set();
  new MutationObserver(() => {
    for (const n of document.querySelectorAll('.note-notice')) notices.add(n.textContent);
  }).observe(document.body, {subtree: true, childList: true, characterData: true});

  // The other program replaces OLD by NEW in the note's file; resolves once the native side
  // reads the new text.
  async function outside(id, old, replacement) {
    await report('do', true, `outside ${id} ${old.replaceAll(' ', '_')} ${replacement.replaceAll(' ', '_')}`);
    return onDisk(id, (text) => text.includes(replacement));
  }

  async function onDisk(id, test, ms = 5000) {
    let content = null;
    const read = async () => {
      try {
        content = (await ipc.invoke('load_note_by_id', {request: {id}})).content;
      } catch (e) {
        content = null;
      }
      return content !== null && test(content);
    };
    for (let t = 0; t < ms; t += 50) {
      if (await read()) return true;
      await sleep(50);
    }
    return read();
  }

  const line = (words) => [...document.querySelectorAll('.cm-content .cm-line')].find((l) => l.textContent.includes(words));
  const savedAt = () => /Saved at \d/.test(saveStatus());

  try {
    const ready = await until(() => document.documentElement.dataset.workspace === 'ready', 10000);
    await report('workspace-ready', ready, location.hash);

    // 1. A clean note, rewritten by another program while the window is in the background.
    let opened = await openNote('outside-clean');
    await report('clean-note-opened', opened && noteText().includes('clean-original') && !session(), saveStatus());
    await report('clean-note-away', await focusAway());
    await report('outside-change-on-disk', await outside('outside-clean', 'clean-original', 'rewritten outside'));
    await sleep(300);
    await report('editor-unchanged-while-away', noteText().includes('clean-original'), noteText());
    const back = await focusBack();
    const shown = await until(() => noteText().includes('rewritten outside') && !noteText().includes('clean-original'), 5000);
    await report('outside-change-shown-on-focus', back && shown, noteText());
    await report('outside-change-saved', await until(savedAt, 5000), saveStatus());

    // 2. Another program changes other lines while the note is open, and the user types: the
    // save finds the file changed since the editor's base, and both changes are kept. (The
    // change comes first: while the window keeps the focus nothing looks at the file before that
    // save does.)
    notices.clear();
    opened = await openNote('outside-merge');
    await report('merge-note-opened', opened && noteText().includes('merge-top-original'), saveStatus());
    await report('merge-outside-on-disk', await outside('outside-merge', 'merge-top-original', 'merge top from outside'));
    await click(line('merge-end'));
    await keys('ctrl+End', 'Return');
    await report('merge-typed', await typeKeys('typed-in-window'), noteText());
    const merged = await onDisk('outside-merge', (t) => t.includes('merge top from outside') && t.includes('typed-in-window'));
    await report('merge-saved', merged && (await until(savedAt, 5000)), saveStatus());
    const both = await until(() => noteText().includes('merge top from outside') && noteText().includes('typed-in-window'), 5000);
    await report('merge-both-in-editor', both, noteText());
    await report('merge-reconciled-notice', notices.has('Outside edits reconciled'), [...notices]);
    // The other program changes the note again, and the typing goes on past the autosave: the
    // save merges while keys still arrive, and the words typed since follow onto the merged note.
    await report('merge-outside-again', await outside('outside-merge', 'nobody touches', 'the other program touched'));
    await keys('ctrl+End', 'Return');
    // Quick keys for a second and more: some arrive while the merging save is answered.
    await report('merge-typed-across-save', await typeKeys(`typing-on-${'and-on-'.repeat(22)}past-the-autosave`, 6), noteText());
    const after = await onDisk('outside-merge', (t) => t.includes('the other program touched') && t.includes('past-the-autosave'));
    await report('merge-saved-after', after && (await until(savedAt, 5000)), saveStatus());
    const all = ['merge top from outside', 'the other program touched', 'typed-in-window', 'past-the-autosave'];
    await report('merge-all-in-editor', all.every((w) => noteText().includes(w)) && location.hash === '#/notes/outside-merge', noteText());

    // 3. The same line changed on both sides: a reconcile note holds both.
    opened = await openNote('outside-clash');
    await report('clash-note-opened', opened && noteText().includes('clash line original'), saveStatus());
    await report('clash-outside-on-disk', await outside('outside-clash', 'clash line original', 'clash line from outside'));
    await click(line('clash line original'));
    await keys('End', 'shift+Home');
    await report('clash-typed', await typeKeys('window-edit'), noteText());
    const copy = await until(
      () =>
        location.hash.startsWith('#/notes/reconcile-') &&
        $('.note-page[data-note-id^="reconcile-"]') &&
        noteText().includes('window-edit') &&
        noteText().includes('clash line from outside'),
      8000,
    );
    await report('reconcile-note-opened', copy, {hash: location.hash, text: noteText(), notices: [...notices]});

    await closeThroughFlow();
  } catch (e) {
    await report('script-error', false, String((e && e.stack) || e));
    await closeThroughFlow();
  }

  // Whether the open note has unsaved or unsettled changes, as its save status says.
  function session() {
    return /Saving|Retrying|Couldn/.test(saveStatus());
  }
})();
