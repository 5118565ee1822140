// The measuring script of the editor benchmark, the same on both sides. run.sh puts before it
// the data (window.__BENCH_DATA__, from prepare.py) and the side (window.__BENCH_SIDE__):
//   "plain": the plain CodeMirror page (plain/), run by the editor_page program; the result goes
//            to its message handler "bench".
//   "tavlo": the application's own window (TAVLO_E2E_SCRIPT), where the note page shows the
//            notes this script saves; the result goes out as the event "e2e:report".
// Everything goes through the editor's EditorView as the page made it, so the application side
// measures whatever the note page configures.
(async () => {
  const data = window.__BENCH_DATA__;
  const side = window.__BENCH_SIDE__;
  const OPENS = 5;
  const KEYS = 200;
  const WARM_KEYS = 20;
  const KEY_GAP_MS = 50; // a fast typist: one key every 50 ms plus the key's own time
  const YIELD_EVERY = 100; // trace patches between two tasks, so that timers and frames run

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const afterTask = (fn) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = fn;
    channel.port2.postMessage(null);
  };
  const yieldTask = () => new Promise((r) => afterTask(r));
  // A task posted from an animation frame runs once that frame has been painted.
  const paintAfterNextFrame = (resolve) =>
    requestAnimationFrame(() => afterTask(() => resolve(performance.now())));
  const nextPaint = () => new Promise(paintAfterNextFrame);
  const until = async (fn, ms) => {
    for (let t = 0; t < ms && !fn(); t += 20) await sleep(20);
    return fn();
  };
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
  const percentile = (xs, p) => {
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
  };
  const round = (x) => Math.round(x * 100) / 100;
  // Progress on the console (both sides write it to standard output).
  const progress = (what) => console.log(`bench ${side}: ${what}`);

  const report =
    side === 'tavlo'
      ? (result) =>
          window.__TAVLO_IPC__.emit('e2e:report', {
            name: 'bench-result',
            ok: !result.error,
            detail: result,
          })
      : (result) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(result));

  try {
    const editor = side === 'tavlo' ? await tavloSide() : plainSide();
    const result = {side};

    // 1. The editing trace, one transaction per patch, from an empty note. The patches go in as
    // user input, not as typing ("input.type"): the typing aids keyed to that (re-indenting a
    // line as it is typed) would rewrite text the trace already holds in its final form.
    let view = await editor.openTrace();
    progress('replaying the trace');
    const traceStart = performance.now();
    let inDispatch = 0;
    const patches = Math.min(data.patches.length, window.__BENCH_TRACE_PATCHES__ ?? Infinity);
    for (let i = 0; i < patches; i++) {
      const [pos, deleted, text] = data.patches[i];
      const before = performance.now();
      view.dispatch({
        changes: {from: pos, to: pos + deleted, insert: text},
        selection: {anchor: pos + text.length},
        userEvent: text ? 'input' : 'delete',
        scrollIntoView: true,
      });
      inDispatch += performance.now() - before;
      if (i % YIELD_EVERY === YIELD_EVERY - 1) await yieldTask();
    }
    result.traceMs = round((await nextPaint()) - traceStart);
    result.traceDispatchMs = round(inDispatch);
    result.tracePatches = patches;
    const traced = view.state.doc.toString();
    // A shortened replay ends somewhere in the trace: nothing to compare with.
    result.traceMatches = patches < data.patches.length || traced === data.endContent;
    if (!result.traceMatches) {
      let at = 0;
      while (traced[at] === data.endContent[at]) at++;
      result.traceDiffers = {
        at,
        lengths: [traced.length, data.endContent.length],
        got: traced.slice(Math.max(0, at - 40), at + 40),
        want: data.endContent.slice(Math.max(0, at - 40), at + 40),
      };
    }

    progress(`trace replayed in ${result.traceMs} ms`);

    // 2. Opening the 1 MB note: from setting the document to the first paint.
    const opens = [];
    for (let i = 0; i < OPENS; i++) {
      await editor.openOther();
      await sleep(200);
      const opened = await editor.openNote();
      opens.push(opened.ms);
      view = opened.view;
    }
    result.openMs = opens.map(round);
    result.openMedianMs = round(median(opens));
    result.noteChars = view.state.doc.length;
    progress(`opened the note in ${result.openMs.join(', ')} ms`);

    // 3. Key to paint on the open note: one character typed where the note says so, measured
    // from the transaction to the paint of the frame after it.
    await sleep(500);
    let at = view.state.doc.toString().indexOf('Typing starts here: ') + 20;
    const letters = 'the quick brown fox jumps over the lazy dog ';
    const keys = [];
    for (let i = 0; i < WARM_KEYS + KEYS; i++) {
      await sleep(KEY_GAP_MS);
      const start = performance.now();
      view.dispatch({
        changes: {from: at, insert: letters[i % letters.length]},
        selection: {anchor: at + 1},
        userEvent: 'input.type',
        scrollIntoView: true,
      });
      const painted = await nextPaint();
      at++;
      if (i >= WARM_KEYS) keys.push(painted - start);
    }
    result.keyCount = keys.length;
    result.keyP50Ms = round(percentile(keys, 50));
    result.keyP95Ms = round(percentile(keys, 95));
    result.keyMaxMs = round(Math.max(...keys));
    await report(result);
  } catch (e) {
    await report({side, error: String((e && e.stack) || e)});
  }

  // The plain page: its EditorView and a fresh state per document.
  function plainSide() {
    const plain = window.__plainEditor;
    const empty = async () => {
      plain.setDocument('');
      await nextPaint();
      return plain.view;
    };
    return {
      openTrace: empty,
      openOther: empty,
      async openNote() {
        const start = performance.now();
        plain.setDocument(data.note);
        const painted = await nextPaint();
        return {view: plain.view, ms: painted - start};
      },
    };
  }

  // The application: two notes saved through its commands and opened in the note page, whose
  // editor is found from its DOM. Opening is timed from the note page's creation of the editor
  // state with the note's text (EditorState.create, wrapped here) to the paint after it.
  async function tavloSide() {
    const ipc = window.__TAVLO_IPC__;
    const ready = await until(() => document.documentElement.dataset.workspace === 'ready', 20000);
    if (!ready) throw new Error('the workspace did not become ready');
    progress('saving the notes');
    const save = async (id, title, content) => {
      const document = {id, kind: 'note', title, date: null, updatedAt: new Date().toISOString()};
      const answer = await ipc.invoke('save_note', {request: {document: {...document, content}}});
      return answer.content;
    };
    await save('bench-trace', 'Editing trace', '');
    await save('bench-other', 'Another note', 'Another note.\n');
    const noteText = await save('bench-note', 'Benchmark note', data.note);
    if (noteText !== data.note)
      throw new Error(`the saved note differs from the generated one (${noteText.length} chars)`);

    const viewOf = (id) => {
      const content = document.querySelector(`.note-page[data-note-id="${id}"] .cm-content`);
      return content?.cmTile?.root?.view ?? null;
    };
    const open = async (id, length) => {
      history.pushState(null, '', `#/notes/${id}`);
      window.dispatchEvent(new PopStateEvent('popstate', {state: null}));
      const shown = await until(() => viewOf(id)?.state.doc.length === length, 30000);
      if (!shown) throw new Error(`note ${id} did not open in the editor`);
      return viewOf(id);
    };

    let openTimer = null; // set while an opening is being timed
    let wrapped = false;
    const wrapStateCreation = (view) => {
      if (wrapped) return;
      wrapped = true;
      const State = view.state.constructor;
      const create = State.create;
      State.create = function (config) {
        const timer = openTimer;
        if (timer && typeof config?.doc === 'string' && config.doc.length === data.note.length) {
          openTimer = null;
          const start = performance.now();
          paintAfterNextFrame((painted) => timer(painted - start));
        }
        return create.call(this, config);
      };
    };

    return {
      async openTrace() {
        const view = await open('bench-trace', 0);
        wrapStateCreation(view);
        return view;
      },
      openOther: () => open('bench-other', 'Another note.\n'.length),
      async openNote() {
        const timed = new Promise((resolve) => (openTimer = resolve));
        const view = await open('bench-note', data.note.length);
        const ms = await Promise.race([timed, sleep(10000).then(() => null)]);
        if (ms === null) throw new Error('the note page did not create an editor state');
        return {view, ms};
      },
    };
  }
})();
