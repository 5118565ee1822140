// Runs inside the real window "main" (after page_helpers.js) for workspace_keys_e2e.sh. It never
// types or clicks: keys and clicks come from the X server. It reports, as the event "e2e:report"
// named "state", every change of what the runner waits for: the page address, the open note's
// title, text and cursor, which element has the focus, the Current work list, the colour theme and
// the palette, where the first letter of the cursor's task line sits against the text column, and
// where the note's first lines end beside the text column and the workspace's main area. When the
// runner put window.__E2E_THEME__ before this script, that colour theme is stored for the next
// start.
(async () => {
  const {$, rectOf, editorView, noteState, reportStates} = e2e;
  if (window.__E2E_THEME__) localStorage.setItem('tavlo:theme', window.__E2E_THEME__);

  // The cursor's line when it is a task: the box of the first letter after the box, and the
  // left edge of the text column.
  function taskLine(view) {
    const head = view.state.selection.main.head;
    const line = view.state.doc.lineAt(head);
    const m = /^\s*[-+*]\s+\[[ xX]\]\s+/.exec(line.text);
    if (!m || m[0].length >= line.text.length) return null;
    const at = line.from + m[0].length;
    const start = view.coordsAtPos(at, 1);
    const end = view.coordsAtPos(at + 1, -1);
    const column = view.contentDOM.getBoundingClientRect();
    if (!start || !end) return null;
    return {
      letter: line.text[m[0].length],
      rect: {
        x: Math.floor(start.left),
        y: Math.floor(start.top),
        w: Math.max(1, Math.ceil(end.right - start.left)),
        h: Math.ceil(start.bottom - start.top),
      },
      columnLeft: Math.floor(column.left),
    };
  }

  // Where each of the note's first lines ends on screen, for clicks beside them.
  function lineEnds(view) {
    const ends = [];
    for (let n = 1; n <= Math.min(view.state.doc.lines, 4); n++) {
      const at = view.coordsAtPos(view.state.doc.line(n).to, -1);
      ends.push(at && {x: Math.round(at.right), y: Math.round((at.top + at.bottom) / 2)});
    }
    return ends;
  }

  function snapshot() {
    const view = editorView();
    const palette = $('.palette');
    return {
      ...noteState(),
      currentWork: !!$('.current-work'),
      // Current work's columns in order, each with its items' keys.
      columns: [...document.querySelectorAll('.current-work .column')].map((c) => ({
        group: c.dataset.group,
        keys: [...c.querySelectorAll('.work-item')].map((e) => e.dataset.key || null),
      })),
      theme: document.documentElement.dataset.theme || null,
      palette: palette && {rect: rectOf(palette), background: getComputedStyle(palette).backgroundColor},
      task: view ? taskLine(view) : null,
      lineEnds: view ? lineEnds(view) : [],
      column: view ? rectOf(view.contentDOM) : null,
      main: rectOf($('main')),
    };
  }

  await reportStates(snapshot);
})();
