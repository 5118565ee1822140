// The palette's measuring script (bench/ui/run.sh), run in the application's window over the
// notes run.sh saved (palette_notes.py). For each query, in turns:
//   palette: the palette open and empty, the query goes into its input as one input event (a
//            key that completes the query), timed to the paint of the first frame that shows the
//            search's hits (no row disabled, the status "N results");
//   floor:   the "search" command alone with the same request, from the page through the same
//            bridge; the floor of a palette key is the preview's 180 ms pause plus that time.
// The result goes out as the event "e2e:report" named "bench-result" with side "palette".
(async () => {
  const ipc = window.__TAVLO_IPC__;
  const QUERIES = ['tagfourtwo', 'harbor', 'tagthreeseven', 'velvet', 'tagonefivenine'];
  const ROUNDS = 4;
  const WARM = 1; // rounds left out (the first searches fill caches on both sides)
  const PREVIEW_DELAY_MS = 180;

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const afterTask = (fn) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = fn;
    channel.port2.postMessage(null);
  };
  const until = async (fn, ms) => {
    for (let t = 0; t < ms && !fn(); t += 20) await sleep(20);
    return fn();
  };
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
  const round = (x) => Math.round(x * 100) / 100;
  const progress = (what) => console.log(`bench palette: ${what}`);
  const report = (result) =>
    ipc.emit('e2e:report', {name: 'bench-result', ok: !result.error, detail: result});

  const palette = () => document.querySelector('.palette[role="dialog"]');
  const input = () => palette()?.querySelector('input') ?? null;
  const status = () => palette()?.querySelector('.status')?.textContent ?? '';
  const hitsShown = () => {
    const p = palette();
    if (!p || p.querySelector('.row:disabled')) return false;
    const kinds = [...p.querySelectorAll('.row .row-kind')].map((k) => k.textContent.trim());
    return /^\d+ results$/.test(status()) && kinds.includes('· note');
  };
  // The page's own local date, as the palette sends it.
  const today = () => {
    const d = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  };

  async function openEmptyPalette() {
    if (!palette()) {
      const key = {key: 'l', code: 'KeyL', ctrlKey: true, bubbles: true, cancelable: true};
      window.dispatchEvent(new KeyboardEvent('keydown', key));
    }
    if (!(await until(() => input(), 5000))) throw new Error('the palette did not open');
    setQuery('');
    await sleep(400);
  }

  function setQuery(text) {
    const field = input();
    field.value = text;
    field.dispatchEvent(new InputEvent('input', {bubbles: true, inputType: 'insertText'}));
  }

  // From the input event to the paint after the frame that first shows the hits.
  function keyToHits(query) {
    return new Promise((resolve, reject) => {
      const start = performance.now();
      setQuery(query);
      const give_up = start + 30000;
      const frame = () => {
        if (hitsShown()) afterTask(() => resolve(performance.now() - start));
        else if (performance.now() > give_up) reject(new Error(`no hits for ${query}: ${status()}`));
        else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
  }

  async function searchAlone(query) {
    const start = performance.now();
    const answer = await ipc.invoke('search', {request: {query, limit: 20, today: today()}});
    const ms = performance.now() - start;
    if (!answer.hits.length) throw new Error(`the search found nothing for ${query}`);
    return ms;
  }

  try {
    const ready = await until(() => document.documentElement.dataset.workspace === 'ready', 120000);
    if (!ready) {
      const state = document.documentElement.dataset.workspace;
      const shown = document.body.innerText.replace(/\s+/g, ' ').slice(0, 300);
      throw new Error(`the workspace did not become ready (${state}): ${shown}`);
    }
    const notes = (await ipc.invoke('list_notes', {})).notes.length;
    progress(`${notes} notes listed`);
    const palettes = [];
    const searches = [];
    const perQuery = {};
    for (let r = 0; r < ROUNDS; r++) {
      for (const query of QUERIES) {
        await openEmptyPalette();
        const key = await keyToHits(query);
        await sleep(300);
        const alone = await searchAlone(query);
        await sleep(100);
        if (r < WARM) continue;
        palettes.push(key);
        searches.push(alone);
        (perQuery[query] ??= {palette: [], search: []}).palette.push(round(key));
        perQuery[query].search.push(round(alone));
      }
      progress(`round ${r + 1} of ${ROUNDS}`);
    }
    const searchMs = median(searches);
    await report({
      side: 'palette',
      notes,
      samples: palettes.length,
      keyToHitsMs: round(median(palettes)),
      keyToHitsMaxMs: round(Math.max(...palettes)),
      searchMs: round(searchMs),
      floorMs: round(PREVIEW_DELAY_MS + searchMs),
      perQuery,
    });
  } catch (e) {
    await report({side: 'palette', error: `${e}${e && e.stack ? ` at ${e.stack}` : ''}`});
  }
})();
