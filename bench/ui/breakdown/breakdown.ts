// Where the note editor's time goes inside WebKit, part by part: the editor the note page builds
// (createNoteEditorNow with the note page's parts, without the page around it) and the plain
// page's editor replay the trace and then type on the 1 MB note, as measure.js does, while the
// view's plugins, its DOM update and its measure cycle are timed one by one. JavaScriptCore
// weighs things differently from V8 (string slices, regular expressions), so a profile taken
// under Node can point at the wrong parts. Run by breakdown.sh; wraps internals of the view, so
// it is a tool for looking, not a benchmark. Times are totals in ms; "view update" holds the
// plugin, DOM update and measure times listed beside it (a measure may also run in a frame).
import {EditorState} from '@codemirror/state';
import {EditorView} from '@codemirror/view';
import {markdown} from '@codemirror/lang-markdown';
import {createNoteEditorNow} from '../../../ui/src/lib/editor/core/surface';
import {notePartsBuilder} from '../../../ui/src/lib/editor/noteParts';
import {DEFAULT_EDITOR_OPTIONS} from '../../../ui/src/lib/editor';

interface Bench {
  __BENCH_DATA__: {patches: [number, number, string][]; note: string};
  __BENCH_TRACE_PATCHES__: number | null;
  webkit: {messageHandlers: {bench: {postMessage(text: string): void}}};
}
const w = window as unknown as Bench;
const data = w.__BENCH_DATA__;
const parent = document.getElementById('editor')!;
const KEYS = 120;
const WARM_KEYS = 20;

type Times = Record<string, number>;
let times: Times = {};
const add = (key: string, ms: number) => (times[key] = (times[key] ?? 0) + ms);
const timed =
  <A extends unknown[], R>(key: string, f: (...a: A) => R) =>
  (...a: A): R => {
    const t = performance.now();
    try {
      return f(...a);
    } finally {
      add(key, performance.now() - t);
    }
  };

// Wraps the update of each plugin (named by the start of its update function), the DOM update
// and the measure cycle; plugins made later (a reconfiguration) are wrapped on the next call.
const wrapped = new WeakSet<object>();
function wrap(view: EditorView) {
  const v = view as unknown as {
    plugins: {
      value: {update?: (u: unknown) => void} | null;
      spec?: unknown;
    }[];
    docView: {update(u: unknown): boolean};
    measure(flush?: boolean): void;
  };
  for (const p of v.plugins) {
    const value = p.value;
    if (!value || wrapped.has(value) || typeof value.update !== 'function') continue;
    wrapped.add(value);
    // Plugins of a named class go by its name, the others by the start of their update.
    const name = value.constructor.name || String(value.update).slice(0, 60).replace(/\s+/g, ' ');
    value.update = timed(`plugin ${name}`, value.update.bind(value));
  }
  if (!wrapped.has(v.docView)) {
    wrapped.add(v.docView);
    v.docView.update = timed('view: DOM update', v.docView.update.bind(v.docView));
  }
  if (!wrapped.has(v)) {
    wrapped.add(v);
    v.measure = timed('view: measure cycle', v.measure.bind(v));
  }
}

const afterTask = () =>
  new Promise<void>((r) => {
    const c = new MessageChannel();
    c.port1.onmessage = () => r();
    c.port2.postMessage(null);
  });
const nextPaint = () =>
  new Promise<number>((r) =>
    requestAnimationFrame(() => afterTask().then(() => r(performance.now()))),
  );
const percentile = (xs: number[], p: number) =>
  [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil((p / 100) * xs.length) - 1)];
const rounded = (t: Times) =>
  Object.fromEntries(
    Object.entries(t)
      .filter(([, ms]) => ms >= 1)
      .sort((a, b) => b[1] - a[1])
      .map(([k, ms]) => [k, Math.round(ms)]),
  );

async function run(view: EditorView) {
  const result: Record<string, unknown> = {};
  await nextPaint();
  times = {};
  const patches = Math.min(data.patches.length, w.__BENCH_TRACE_PATCHES__ ?? Infinity);
  for (let i = 0; i < patches; i++) {
    const [pos, deleted, text] = data.patches[i];
    wrap(view);
    // The state is made first, so the transaction's own work is told apart from the view's.
    const tr = timed('state update', () => {
      const tr = view.state.update({
        changes: {from: pos, to: pos + deleted, insert: text},
        selection: {anchor: pos + text.length},
        userEvent: text ? 'input' : 'delete',
        scrollIntoView: true,
      });
      void tr.state;
      return tr;
    })();
    timed('view update', () => view.dispatch(tr))();
    if (i % 100 === 99) await afterTask();
  }
  result.trace = rounded(times);

  view.dispatch({
    changes: {from: 0, to: view.state.doc.length, insert: data.note},
  });
  await new Promise((r) => setTimeout(r, 1500));
  times = {};
  let at = view.state.doc.toString().indexOf('Typing starts here: ') + 20;
  const paints: number[] = [];
  for (let i = 0; i < WARM_KEYS + KEYS; i++) {
    await new Promise((r) => setTimeout(r, 50));
    if (i === WARM_KEYS) times = {};
    wrap(view);
    const start = performance.now();
    const tr = timed('state update', () => {
      const tr = view.state.update({
        changes: {from: at, insert: 'x'},
        selection: {anchor: at + 1},
        userEvent: 'input.type',
        scrollIntoView: true,
      });
      void tr.state;
      return tr;
    })();
    timed('view update', () => view.dispatch(tr))();
    const painted = await nextPaint();
    at++;
    if (i >= WARM_KEYS) paints.push(painted - start);
  }
  result.keys = {
    ...rounded(times),
    keyToPaintP50: Math.round(percentile(paints, 50) * 10) / 10,
    keyToPaintP95: Math.round(percentile(paints, 95) * 10) / 10,
  };
  view.destroy();
  return result;
}

(async () => {
  const plain = await run(
    new EditorView({
      parent,
      state: EditorState.create({doc: '', extensions: markdown()}),
    }),
  );
  const build = notePartsBuilder(
    {resolveNote: () => null, openNote() {}, openExternal() {}},
    {onFrontmatterToggle() {}},
  );
  const editor = createNoteEditorNow(parent, {
    ...DEFAULT_EDITOR_OPTIONS,
    parts: build('automatic', 'light'),
  });
  editor.setDocument('bench', '', 0);
  const note = await run(editor.view);
  w.webkit.messageHandlers.bench.postMessage(JSON.stringify({side: 'breakdown', plain, note}));
})().catch((e) =>
  w.webkit.messageHandlers.bench.postMessage(JSON.stringify({side: 'breakdown', error: String(e)})),
);
