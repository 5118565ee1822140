// Vimo beside Yjs and Automerge on the recorded editing traces, in one run, printing the ratios
// against their targets.
//   node bench/vimo/peers/peers.mjs [--bin BUILD/bin/bench_vimo_traces] [--runs N] [--smoke]
//   node --expose-gc bench/vimo/peers/peers.mjs --concurrent [--seeds 1,2,3] [--authors 2,3]
//        [--latency 1,5,25] [--txns N] [--base N] [--no-automerge]
//   node --expose-gc bench/vimo/peers/peers.mjs --concurrent --cold [--warm] [--seeds 1,2,3]
//        [--authors 2,3] [--txns N] [--base N] [--save DIR]
// --concurrent replays seeded scripts of concurrent editing instead (concurrent.mjs), with
// bench_vimo_concurrent beside bench_vimo_traces as Vimo's side. --cold replays its transaction
// DAGs with every merge into a document loaded from its snapshot, and the warm mode (documents
// kept open) beside it; --warm alone only the warm mode. --save DIR keeps Vimo's final exports.
// Ours is the C++ program bench_vimo_traces (built with the benches); it prints one JSON line of
// figures, which this script reads. The peers run here, on the same data: every trace replayed
// with one transaction (Yjs) or change (Automerge) per recorded transaction, saved, and loaded
// into a new document. Every side must end at the trace's endContent byte for byte, or the run
// fails; a missed target is reported, not failed. --smoke replays the first 2,000 transactions
// of each trace and a 20,000-character document, to check that the harness works.
// The data folder is $TAVLO_BENCHDATA_DIR/crdt (default ../shared/benchdata beside the checkout).
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import zlib from 'node:zlib';
import * as Automerge from '@automerge/automerge';
import * as Y from 'yjs';
import {runConcurrent, runJsonProgram} from './concurrent.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const TRACES = ['automerge-paper', 'seph-blog1', 'rustcode', 'sveltecomponent'];
const MAIN = 'automerge-paper';

function parseArgs(argv) {
  const args = {bin: null, runs: 5, smoke: false, concurrent: false, noAutomerge: false};
  Object.assign(args, {seeds: '1,2,3', authors: '2,3', latency: '1,5,25', txns: 12000, base: 8000});
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--smoke') args.smoke = true;
    else if (a === '--concurrent') args.concurrent = true;
    else if (a === '--no-automerge') args.noAutomerge = true;
    else if (a === '--cold') args.dag = args.cold = args.warm = true;
    else if (a === '--warm') args.dag = args.warm = true;
    else if (a === '--save') args.save = path.resolve(argv[++i]);
    else if (a === '--seeds') args.seeds = argv[++i];
    else if (a === '--authors') args.authors = argv[++i];
    else if (a === '--latency') args.latency = argv[++i];
    else if (a === '--txns') args.txns = args.dagTxns = Number(argv[++i]);
    else if (a === '--base') args.base = args.dagBase = Number(argv[++i]);
    else if (a === '--runs') args.runs = Math.max(1, Number(argv[++i]));
    else if (a === '--bin') args.bin = argv[++i];
    else if (!a.startsWith('--')) args.bin = a;
    else fail(`unknown option ${a}`);
  }
  return args;
}

function fail(message) {
  console.error(`bench/vimo/peers: ${message}`);
  process.exit(1);
}

function findBinary(given) {
  const candidates = given
    ? [given]
    : [
        path.join(root, 'build/bin/bench_vimo_traces'),
        path.join(process.cwd(), 'build/bin/bench_vimo_traces'),
      ];
  const found = candidates.find((c) => fs.existsSync(c));
  if (!found) fail(`no bench_vimo_traces at ${candidates.join(' or ')}; build it or pass --bin`);
  return path.resolve(found);
}

// A trace as {name, end, txns: [[[pos, removed, inserted], ...], ...]}. Positions are code
// points; the peers index UTF-16 units, which are the same while no character lies outside the
// Basic Multilingual Plane, so a trace with one is refused rather than replayed wrongly.
function loadTrace(folder, name, txnLimit) {
  const file = path.join(folder, `${name}.json.gz`);
  if (!fs.existsSync(file)) fail(`no editing trace at ${file}`);
  const json = JSON.parse(zlib.gunzipSync(fs.readFileSync(file)).toString('utf8'));
  if (json.startContent) fail(`${name}: a trace with startContent is not supported`);
  const txns = json.txns.slice(0, txnLimit ?? json.txns.length).map((t) => t.patches);
  for (const patches of txns) {
    for (const [, , ins] of patches) {
      if (/[\u{10000}-\u{10FFFF}]/u.test(ins)) fail(`${name}: characters outside the BMP`);
    }
  }
  const end = txnLimit === undefined ? json.endContent : plainReplay(txns);
  return {name, end, txns};
}

function plainReplay(txns) {
  let text = '';
  for (const patches of txns) {
    for (const [pos, del, ins] of patches) text = text.slice(0, pos) + ins + text.slice(pos + del);
  }
  return text;
}

function ms(run) {
  const t0 = performance.now();
  const value = run();
  return [performance.now() - t0, value];
}

function bestMs(runs, run) {
  let best = Infinity;
  let value;
  for (let r = 0; r < runs; ++r) {
    const [t, v] = ms(run);
    if (t < best) best = t;
    value = v;
  }
  return [best, value];
}

function checkText(side, trace, text) {
  if (text !== trace.end) {
    fail(
      `${side} on ${trace.name}: final text differs from endContent (${text.length} vs ${trace.end.length} characters)`,
    );
  }
}

function yjs(trace, runs) {
  const doc = new Y.Doc();
  const text = doc.getText('text');
  const [apply] = ms(() => {
    for (const patches of trace.txns) {
      doc.transact(() => {
        for (const [pos, del, ins] of patches) {
          if (del > 0) text.delete(pos, del);
          if (ins.length > 0) text.insert(pos, ins);
        }
      });
    }
  });
  checkText('Yjs', trace, text.toString());
  const saved = Y.encodeStateAsUpdate(doc);
  const [load, loaded] = bestMs(runs, () => {
    const fresh = new Y.Doc();
    Y.applyUpdate(fresh, saved);
    return fresh.getText('text').toString();
  });
  checkText('Yjs load', trace, loaded);
  return {apply_ms: apply, bytes: saved.byteLength, load_ms: load};
}

function automerge(trace, runs) {
  let doc = Automerge.from({text: ''});
  const [apply] = ms(() => {
    for (const patches of trace.txns) {
      doc = Automerge.change(doc, (d) => {
        for (const [pos, del, ins] of patches) Automerge.splice(d, ['text'], pos, del, ins);
      });
    }
  });
  checkText('Automerge', trace, doc.text);
  const saved = Automerge.save(doc);
  const [load, loaded] = bestMs(Math.min(runs, 3), () => Automerge.load(saved).text);
  checkText('Automerge load', trace, loaded);
  return {apply_ms: apply, bytes: saved.byteLength, load_ms: load};
}

function runOurs(bin, folder, args) {
  const argv = ['--data', folder, '--runs', String(args.runs)];
  if (args.smoke) argv.push('--smoke');
  return runJsonProgram(bin, argv);
}

const fmtMs = (v) => (v >= 1000 ? `${(v / 1000).toFixed(2)} s` : `${v.toFixed(1)} ms`);
const fmtKB = (v) => `${(v / 1000).toFixed(1)} KB`;
const ratio = (a, b) => (b > 0 ? a / b : NaN);

function verdict(value, limit) {
  return `${value.toFixed(3)} (target <= ${limit.toFixed(3)}: ${value <= limit ? 'met' : 'MISSED'})`;
}

const args = parseArgs(process.argv.slice(2));
const bin = findBinary(args.bin);
if (args.concurrent) {
  if (args.smoke) Object.assign(args, {txns: 600, base: 2000, dagTxns: 600, dagBase: 2000});
  const rows = runConcurrent(path.join(path.dirname(bin), 'bench_vimo_concurrent'), args);
  console.log(JSON.stringify({concurrent: rows}));
  process.exit(0);
}
const folder = path.join(
  process.env.TAVLO_BENCHDATA_DIR ?? path.resolve(root, '../shared/benchdata'),
  'crdt',
);
const txnLimit = args.smoke ? 2000 : undefined;

const ours = runOurs(bin, folder, args);
const results = {};
for (const name of TRACES) {
  const trace = loadTrace(folder, name, txnLimit);
  const us = ours.traces?.[name];
  if (!us) fail(`bench_vimo_traces reported nothing for ${name}`);
  if (!us.text_equal) fail(`Vimo on ${name}: final text differs from endContent`);
  const patches = trace.txns.reduce((n, t) => n + t.length, 0);
  results[name] = {
    txns: trace.txns.length,
    patches,
    ours: us,
    yjs: yjs(trace, args.runs),
    automerge: automerge(trace, args.runs),
  };
}

for (const [name, r] of Object.entries(results)) {
  console.log(
    `== ${name}: ${r.txns} transactions, ${r.patches} patches, ${r.ours.chars} characters`,
  );
  console.log('               apply        saved       load');
  for (const side of ['ours', 'yjs', 'automerge']) {
    const s = r[side];
    const bytes = side === 'ours' ? s.snapshot_bytes : s.bytes;
    console.log(
      `  ${side.padEnd(10)} ${fmtMs(s.apply_ms).padStart(10)} ${fmtKB(bytes).padStart(11)} ${fmtMs(s.load_ms).padStart(10)}`,
    );
  }
  console.log(
    `  ours updates export ${fmtKB(r.ours.updates_bytes)}, imported into a new document in ${fmtMs(r.ours.import_updates_ms)}`,
  );
  console.log(
    `  ours/Yjs: apply ${ratio(r.ours.apply_ms, r.yjs.apply_ms).toFixed(3)}, saved ${ratio(r.ours.snapshot_bytes, r.yjs.bytes).toFixed(3)}, load ${ratio(r.ours.load_ms, r.yjs.load_ms).toFixed(3)}`,
  );
  console.log(
    `  ours/Automerge: apply ${ratio(r.ours.apply_ms, r.automerge.apply_ms).toFixed(3)}, saved ${ratio(r.ours.snapshot_bytes, r.automerge.bytes).toFixed(3)}, load ${ratio(r.ours.load_ms, r.automerge.load_ms).toFixed(3)}`,
  );
}

const big = ours.doc;
if (big) {
  console.log(
    `== one document of ${big.chars} characters (the traces replayed end to end, ${big.txns} transactions)`,
  );
  console.log(
    `  replay ${fmtMs(big.replay_ms)}, snapshot ${fmtKB(big.snapshot_bytes)}, updates ${fmtKB(big.updates_bytes)}`,
  );
  console.log(
    `  import into a new document: snapshot ${fmtMs(big.import_snapshot_ms)}, updates ${fmtMs(big.import_updates_ms)}`,
  );
  console.log(
    `  heap per character: after replay ${big.heap_per_char_replay.toFixed(1)} B, after load ${big.heap_per_char_load.toFixed(1)} B`,
  );
}

const main = results[MAIN];
const targets = {
  apply_vs_yjs: ratio(main.ours.apply_ms, main.yjs.apply_ms),
  saved_vs_automerge: ratio(main.ours.snapshot_bytes, main.automerge.bytes),
  load_vs_yjs: ratio(main.ours.load_ms, main.yjs.load_ms),
  snapshot_vs_updates_import: big ? ratio(big.import_snapshot_ms, big.import_updates_ms) : NaN,
};
console.log(`== targets (${MAIN}${args.smoke ? ', smoke run: figures mean nothing' : ''})`);
console.log(`  apply, ours/Yjs:             ${verdict(targets.apply_vs_yjs, 1 / 9)}`);
console.log(`  saved size, ours/Automerge:  ${verdict(targets.saved_vs_automerge, 1.3)}`);
console.log(`  load, ours/Yjs:              ${verdict(targets.load_vs_yjs, 1 / 5)}`);
if (big)
  console.log(
    `  1M document, snapshot/updates import: ${verdict(targets.snapshot_vs_updates_import, 1 / 10)}`,
  );
console.log(JSON.stringify({smoke: args.smoke, targets, results, doc: big ?? null}));
