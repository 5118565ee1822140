// The page side of the typing benchmark (bench/ui/typing/run.sh), the same on every side. run.sh
// puts before it the side (window.__TYPING_SIDE__: "textarea", "plain", "floor" or "tavlo") and the note
// (window.__TYPING_NOTE__, which ends with the line where typing starts). It never types: it
// opens the note, puts the caret at its end, focuses the editor and reports where the caret's
// line and the visible text sit in the window, so the X side can type and read the screen:
//   "textarea": textarea.html in typing_window, one <textarea>;
//   "plain":    plain/index.html in typing_window, a plain CodeMirror page;
//   "floor":    the same page with the note's Markdown language (floor.js);
//   "tavlo":    the application's window (TAVLO_E2E_SCRIPT), the note page's own editor.
// The caret does not blink on either editor page (the textarea's caret is the toolkit's, and
// run.sh switches its blinking off), so a change on screen is the typing.
(async () => {
  const side = window.__TYPING_SIDE__;
  const note = window.__TYPING_NOTE__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const until = async (fn, ms) => {
    for (let t = 0; t < ms && !fn(); t += 20) await sleep(20);
    return fn();
  };
  const post =
    side === 'tavlo'
      ? (what) => window.__TAVLO_IPC__.emit('e2e:report', {name: 'typing', ok: !what.error, detail: what})
      : (what) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(what));
  const box = (left, top, right, bottom) => {
    const x = Math.max(0, Math.floor(left));
    const y = Math.max(0, Math.floor(top));
    return {
      x,
      y,
      w: Math.min(window.innerWidth, Math.ceil(right)) - x,
      h: Math.min(window.innerHeight, Math.ceil(bottom)) - y,
    };
  };
  const noBlink = () => {
    const style = document.createElement('style');
    style.textContent = '.cm-cursorLayer { animation: none !important; }';
    document.head.append(style);
  };

  // The caret's line across the text column, and the text column from the caret's line down
  // by 400 pixels (where a burst of typing goes, wrapping or scrolling; a save status further
  // down is left out).
  function editorRegions(view) {
    const head = view.state.selection.main.head;
    const caret = view.coordsAtPos(head);
    const content = view.contentDOM.getBoundingClientRect();
    const top = Math.max(0, Math.min(caret.top - 2, window.innerHeight - 200));
    return {
      line: box(content.left, caret.top - 2, content.right, caret.bottom + 2),
      view: box(content.left, top, content.right, Math.min(window.innerHeight, top + 400)),
    };
  }

  // The caret at the end, in view; the regions once they stay put for half a second (a long
  // note's lines change height while the parse and the preview catch up after it opens).
  async function openEditor(view) {
    const end = view.state.doc.length;
    view.dispatch({selection: {anchor: end}, scrollIntoView: true});
    view.focus();
    let last = '';
    for (let i = 0; i < 20; i++) {
      await frames();
      await sleep(500);
      view.dispatch({scrollIntoView: true});
      await frames();
      const now = JSON.stringify(editorRegions(view));
      if (now === last) break;
      last = now;
    }
    return JSON.parse(last);
  }

  async function textarea() {
    const area = document.querySelector('textarea');
    area.value = note;
    area.focus();
    area.setSelectionRange(note.length, note.length);
    area.scrollTop = area.scrollHeight;
    await frames();
    await sleep(300);
    const r = area.getBoundingClientRect();
    const style = getComputedStyle(area);
    const pad = parseFloat(style.paddingLeft);
    const lineHeight = parseFloat(style.lineHeight);
    // The caret's line is the last one: at the top for a one-line note, else at the bottom of the
    // scrolled box.
    const lines = note.split('\n').length;
    const lineTop = area.scrollHeight <= area.clientHeight ? r.top + pad + (lines - 1) * lineHeight : r.bottom - pad - lineHeight - 2;
    return {
      line: box(r.left + pad, lineTop - 2, r.right - pad - 16, lineTop + lineHeight + 2),
      view: box(r.left, r.top, r.right - 16, r.bottom),
    };
  }

  async function plain() {
    noBlink();
    window.__plainEditor.setDocument(note);
    return openEditor(window.__plainEditor.view);
  }

  async function tavlo() {
    noBlink();
    const ipc = window.__TAVLO_IPC__;
    const ready = await until(() => document.documentElement.dataset.workspace === 'ready', 30000);
    if (!ready) throw new Error('the workspace did not become ready');
    const document_ = {id: 'typing-note', kind: 'note', title: 'Typing', date: null, updatedAt: new Date().toISOString()};
    const saved = await ipc.invoke('save_note', {request: {document: {...document_, content: note}}});
    if (saved.content !== note) throw new Error('the saved note differs from the generated one');
    history.pushState(null, '', '#/notes/typing-note');
    window.dispatchEvent(new PopStateEvent('popstate', {state: null}));
    const viewOf = () => document.querySelector('.note-page[data-note-id="typing-note"] .cm-content')?.cmTile?.root?.view ?? null;
    const shown = await until(() => viewOf()?.state.doc.length === note.length, 30000);
    if (!shown) throw new Error('the note did not open in the editor');
    await sleep(500);
    const view = viewOf();
    const regions = await openEditor(view);
    return regions;
  }

  try {
    const regions = await (side === 'textarea' ? textarea() : side === 'plain' || side === 'floor' ? plain() : tavlo());
    post({name: 'ready', side, regions, chars: note.length});
  } catch (e) {
    post({name: 'ready', side, error: String(e && e.stack ? e.stack : e)});
  }
})();
