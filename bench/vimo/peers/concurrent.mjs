// The concurrent mode of peers.mjs: the seeded scripts of bench_vimo_concurrent (two or three
// authors typing at once, one document each, updates exchanged from the receiver's version after
// a latency of k transactions, forks by snapshot) replayed on Yjs and Automerge with the same
// protocol, beside Vimo's figures from that program, in one run. With --cold or --warm, the
// transaction DAGs of bench_vimo_concurrent --dag instead, on Yjs (replayDag). Every library must end at the
// script's final text on every author, or the run fails; a missed target is reported, not failed.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as Automerge from '@automerge/automerge';
import * as Y from 'yjs';

const EDIT = 0;
const SEND = 1;
const SAVE = 3;
const FORK = 4;
const MERGE = 5;
const CLOSE = 6;
// Memory is sampled this often (in events), outside the clock.
const SAMPLE_EVERY = 500;

function fail(message) {
  console.error(`bench/vimo/peers: ${message}`);
  process.exit(1);
}

// CPU time of the process (user and system), in milliseconds: on a loaded machine the wall clock
// of one merge also counts the time the processor was away.
function cpuMs() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
}

function percentile(values, p) {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
}

// Bytes the JavaScript heap holds, after a full collection when node runs with --expose-gc.
// Automerge keeps its documents in WebAssembly memory, which this does not see: its peak is not
// reported.
function liveBytes() {
  if (globalThis.gc) globalThis.gc();
  return process.memoryUsage().heapUsed;
}

// The heap's peak over a replay, sampled every SAMPLE_EVERY events with the bytes `outside()`
// names (kept blobs the heap figure leaves out), and the CPU time less the sampling's.
function meter(outside) {
  const base = liveBytes();
  const cpu0 = cpuMs();
  let peak = 0;
  let sample = 0;
  let pausedCpu = 0;
  const measure = () => Math.max(peak, liveBytes() - base + outside());
  return {
    event() {
      if (++sample !== SAMPLE_EVERY) return;
      sample = 0;
      const c0 = cpuMs();
      peak = measure();
      pausedCpu += cpuMs() - c0;
    },
    finish() {
      const cpu = cpuMs() - cpu0 - pausedCpu;
      peak = measure();
      return {cpu, peak};
    },
  };
}

function mergeFigures(merges, mergesCpu) {
  return {
    merges: merges.length,
    merge_cpu_p50_ms: percentile(mergesCpu, 0.5),
    merge_cpu_p99_ms: percentile(mergesCpu, 0.99),
    merge_p50_ms: percentile(merges, 0.5),
    merge_p99_ms: percentile(merges, 0.99),
    merge_max_ms: percentile(merges, 1),
  };
}

// The replay loop both peers share; `lib` gives the operations on one author's document.
function replay(script, lib) {
  const merges = [];
  const mergesCpu = [];
  const messages = new Map();
  let inFlight = 0;  // bytes of the messages on their way, which the heap figure leaves out
  const sampled = meter(() => inFlight);
  let clock = 0;
  let t0 = performance.now();
  const docs = lib.fork(script.base, script.authors);
  clock += performance.now() - t0;
  for (const e of script.events) {
    sampled.event();
    t0 = performance.now();
    if (e[0] === EDIT) {
      lib.edit(docs, e[1], e[2], e[3], e[4]);
      clock += performance.now() - t0;
    } else if (e[0] === SEND) {
      const blob = lib.delta(docs, e[1], e[2]);
      clock += performance.now() - t0;
      messages.set(e[3], blob);
      inFlight += blob.byteLength;
    } else {
      const blob = messages.get(e[3]);
      messages.delete(e[3]);
      inFlight -= blob.byteLength;
      const c0 = cpuMs();
      const m0 = performance.now();
      lib.merge(docs, e[2], blob);
      const m1 = performance.now();
      mergesCpu.push(cpuMs() - c0);
      clock += m1 - t0;
      merges.push(m1 - m0);
    }
  }
  const {cpu: replayCpu, peak} = sampled.finish();
  for (let a = 0; a < script.authors; ++a) {
    const text = lib.text(docs, a);
    if (text !== script.final) {
      fail(
        `${lib.name} on script ${script.name}, author ${a}: final text differs (${text.length} vs ${script.final.length} characters)`,
      );
    }
  }
  return {
    replay_ms: clock,
    replay_cpu_ms: replayCpu,
    ...mergeFigures(merges, mergesCpu),
    peak_bytes: lib.heapIsWasm ? null : peak,
  };
}

const yjs = {
  name: 'Yjs',
  fork(base, n) {
    const first = new Y.Doc();
    first.clientID = 1;
    first.getText('text').insert(0, base);
    const snapshot = Y.encodeStateAsUpdate(first);
    const docs = [first];
    for (let a = 1; a < n; ++a) {
      const doc = new Y.Doc();
      doc.clientID = a + 1;
      Y.applyUpdate(doc, snapshot);
      docs.push(doc);
    }
    return docs;
  },
  edit(docs, a, pos, del, ins) {
    const doc = docs[a];
    const text = doc.getText('text');
    doc.transact(() => {
      if (del > 0) text.delete(pos, del);
      if (ins.length > 0) text.insert(pos, ins);
    });
  },
  delta: (docs, from, to) => Y.encodeStateAsUpdate(docs[from], Y.encodeStateVector(docs[to])),
  merge: (docs, to, blob) => Y.applyUpdate(docs[to], blob),
  text: (docs, a) => docs[a].getText('text').toString(),
};

const actor = (a) => (a + 1).toString(16).padStart(32, '0');

const automerge = {
  name: 'Automerge',
  heapIsWasm: true,
  fork(base, n) {
    const first = Automerge.from({text: base}, actor(0));
    const snapshot = Automerge.save(first);
    const docs = [first];
    for (let a = 1; a < n; ++a) docs.push(Automerge.load(snapshot, {actor: actor(a)}));
    return docs;
  },
  edit(docs, a, pos, del, ins) {
    docs[a] = Automerge.change(docs[a], (d) => Automerge.splice(d, ['text'], pos, del, ins));
  },
  // The changes after the receiver's heads that the sender knows (heads it lacks are the
  // receiver's own news).
  delta(docs, from, to) {
    const known = Automerge.getHeads(docs[to]).filter((h) => Automerge.hasHeads(docs[from], [h]));
    return Automerge.saveSince(docs[from], known);
  },
  merge(docs, to, blob) {
    docs[to] = Automerge.loadIncremental(docs[to], blob);
  },
  text: (docs, a) => docs[a].text,
};

// The transaction DAGs of bench_vimo_concurrent --dag: branch documents forked from kept
// snapshots (past versions), merges of the sender's updates beyond the receiver's version, and
// in the cold mode every merge into a document freshly loaded from the receiver's snapshot. The
// same events and clocks as Vimo's side: the replay counts everything but the generator; a merge
// is the import of the updates alone, a fork the snapshot import into a new document.
function replayDag(script, lib, cold) {
  const merges = [];
  const mergesCpu = [];
  const forks = [];
  const loads = [];
  const slots = new Map();
  let slotBytes = 0;  // kept snapshots, which the heap figure leaves out
  const sampled = meter(() => slotBytes);
  const branches = new Map();
  let clock = 0;
  let t0 = performance.now();
  branches.set(0, lib.start(script.base));
  clock += performance.now() - t0;
  for (const e of script.events) {
    sampled.event();
    t0 = performance.now();
    const kind = e[0];
    if (kind === EDIT) {
      lib.edit(branches.get(e[1]), e[2], e[3], e[4]);
    } else if (kind === SAVE) {
      const blob = lib.save(branches.get(e[1]));
      slots.set(e[2], blob);
      slotBytes += blob.byteLength;
      if (e[3] >= 0 && slots.has(e[3])) {
        slotBytes -= slots.get(e[3]).byteLength;
        slots.delete(e[3]);
      }
    } else if (kind === FORK) {
      const f0 = performance.now();
      branches.set(e[2], lib.load(slots.get(e[1]), e[3]));
      forks.push(performance.now() - f0);
    } else if (kind === MERGE) {
      let to = branches.get(e[1]);
      const blob = lib.delta(branches.get(e[2]), to);
      if (cold) {
        const l0 = performance.now();
        to = lib.load(lib.save(to), to.peer);
        branches.set(e[1], to);
        loads.push(performance.now() - l0);
      }
      const c0 = cpuMs();
      const m0 = performance.now();
      lib.merge(to, blob);
      merges.push(performance.now() - m0);
      mergesCpu.push(cpuMs() - c0);
    } else if (kind === CLOSE) {
      branches.delete(e[1]);
      for (const slot of e[2]) {
        if (!slots.has(slot)) continue;
        slotBytes -= slots.get(slot).byteLength;
        slots.delete(slot);
      }
    }
    clock += performance.now() - t0;
  }
  const {cpu: replayCpu, peak} = sampled.finish();
  for (const [id, b] of branches) {
    const text = lib.text(b);
    if (text !== script.final) {
      fail(
        `${lib.name} on script ${script.name}, branch ${id}: final text differs (${text.length} vs ${script.final.length} characters)`,
      );
    }
  }
  const forkTotal = forks.reduce((a, b) => a + b, 0);
  return {
    replay_ms: clock,
    replay_cpu_ms: replayCpu,
    ...mergeFigures(merges, mergesCpu),
    fork_total_ms: forkTotal,
    fork_p50_ms: percentile(forks, 0.5),
    fork_p99_ms: percentile(forks, 0.99),
    load_p99_ms: percentile(loads, 0.99),
    peak_bytes: peak,
  };
}

// Yjs with one document per branch; a branch is {doc, peer}.
const yjsBranches = {
  name: 'Yjs',
  start(base) {
    const doc = new Y.Doc();
    doc.clientID = 1;
    doc.getText('text').insert(0, base);
    return {doc, peer: 1};
  },
  edit(b, pos, del, ins) {
    const text = b.doc.getText('text');
    b.doc.transact(() => {
      if (del > 0) text.delete(pos, del);
      if (ins.length > 0) text.insert(pos, ins);
    });
  },
  save: (b) => Y.encodeStateAsUpdate(b.doc),
  // The client id is set after the load: Yjs gives a document a new one when an update brings
  // changes of its own id that it did not make, which a branch's own saved state does.
  load(blob, peer) {
    const doc = new Y.Doc();
    Y.applyUpdate(doc, blob);
    doc.clientID = peer;
    return {doc, peer};
  },
  delta: (from, to) => Y.encodeStateAsUpdate(from.doc, Y.encodeStateVector(to.doc)),
  merge: (b, blob) => Y.applyUpdate(b.doc, blob),
  text: (b) => b.doc.getText('text').toString(),
};

// Runs one of our benchmark programs and answers the JSON line it printed.
export function runJsonProgram(bin, argv) {
  let out;
  try {
    out = execFileSync(bin, argv, {
      encoding: 'utf8',
      maxBuffer: 64 << 20,
      stdio: ['ignore', 'pipe', 'inherit'],
    });
  } catch (e) {
    fail(`${bin} failed (${e.status ?? e.signal})`);
  }
  const line = out.split('\n').find((l) => l.startsWith('{'));
  if (!line) fail(`${bin} printed no JSON line`);
  return JSON.parse(line);
}

function runOurs(bin, args, folder) {
  const argv = ['--emit', folder, '--seeds', args.seeds, '--authors', args.authors];
  if (args.dag) {
    argv.push('--dag');
    if (args.cold) argv.push('--cold');
    if (args.warm) argv.push('--warm');
    if (args.dagTxns) argv.push('--txns', String(args.dagTxns));
    if (args.dagBase) argv.push('--base', String(args.dagBase));
    if (args.save) argv.push('--save', args.save);
  } else {
    argv.push('--latency', args.latency, '--txns', String(args.txns), '--base', String(args.base));
  }
  return runJsonProgram(bin, argv).scripts;
}

const fmtMs = (v) => (v >= 1000 ? `${(v / 1000).toFixed(2)} s` : `${v.toFixed(1)} ms`);
const fmtKB = (v) => `${(v / 1000).toFixed(0)} KB`;
const met = (ok) => (ok ? 'met' : 'MISSED');

// The DAG scripts, cold and warm as asked, on Vimo and Yjs in one run.
function runDags(bin, args, folder) {
  const ours = runOurs(bin, args, folder);
  const rows = [];
  for (const us of ours) {
    const script = JSON.parse(fs.readFileSync(path.join(folder, `${us.name}.json`), 'utf8'));
    script.name = us.name;
    if (!us.text_equal) fail(`Vimo on script ${us.name} (${us.mode}): final text differs`);
    rows.push({
      name: us.name,
      mode: us.mode,
      authors: us.authors,
      txns: us.txns,
      forks: us.forks,
      peers: us.peers,
      most_open: us.most_open,
      chars: us.chars,
      ours: {...us, peak_bytes: us.peak_heap},
      yjs: replayDag(script, yjsBranches, us.mode === 'cold'),
    });
  }
  reportDags(rows);
  return rows;
}

function reportDags(rows) {
  console.log(
    '== transaction DAGs (seed-authors): replay wall (cpu), per-merge p50/p99 wall (cpu), forks, peak memory',
  );
  for (const mode of ['cold', 'warm']) {
    const these = rows.filter((r) => r.mode === mode);
    if (these.length === 0) continue;
    const worst = {time: 0, p99: 0, cpuP99: 0, memory: 0, fork: 0};
    console.log(`-- ${mode}${mode === 'cold' ? ': every merge into a document loaded from its snapshot' : ': branch documents kept open'}`);
    for (const r of these) {
      console.log(
        `  ${r.name.padEnd(8)} ${String(r.txns).padStart(6)} txns ${String(r.forks).padStart(5)} forks ${String(r.ours.merges).padStart(5)} merges ${String(r.peers).padStart(3)} peers ${r.most_open} open ${String(r.chars).padStart(6)} chars`,
      );
      for (const side of ['ours', 'yjs']) {
        const s = r[side];
        console.log(
          `    ${side.padEnd(5)} ${fmtMs(s.replay_ms).padStart(10)} (${fmtMs(s.replay_cpu_ms)})  merge p50 ${s.merge_p50_ms.toFixed(3)} p99 ${s.merge_p99_ms.toFixed(3)} (${s.merge_cpu_p99_ms.toFixed(3)}) ms  forks ${fmtMs(s.fork_total_ms)} (p50 ${s.fork_p50_ms.toFixed(3)} p99 ${s.fork_p99_ms.toFixed(3)} ms)` +
            (mode === 'cold' ? `  load p99 ${s.load_p99_ms.toFixed(3)} ms` : '') +
            `  peak ${fmtKB(s.peak_bytes)}`,
        );
      }
      if (r.ours.floor_p99_ms !== undefined) {
        console.log(
          `    floor (the walk and texts our bytes force) p50 ${r.ours.floor_p50_ms.toFixed(3)} p99 ${r.ours.floor_p99_ms.toFixed(3)} ms, merge less floor p50 ${r.ours.over_floor_p50_ms.toFixed(3)} p99 ${r.ours.over_floor_p99_ms.toFixed(3)} ms`,
        );
        worst.floorP99 = Math.max(worst.floorP99 ?? 0, r.ours.floor_p99_ms);
        worst.overP99 = Math.max(worst.overP99 ?? 0, r.ours.over_floor_p99_ms);
      }
      const time = r.ours.replay_ms / r.yjs.replay_ms;
      const memory = r.ours.peak_bytes / r.yjs.peak_bytes;
      const fork = r.ours.fork_total_ms / r.yjs.fork_total_ms;
      worst.time = Math.max(worst.time, time);
      worst.p99 = Math.max(worst.p99, r.ours.merge_p99_ms);
      worst.cpuP99 = Math.max(worst.cpuP99, r.ours.merge_cpu_p99_ms);
      worst.memory = Math.max(worst.memory, memory);
      worst.fork = Math.max(worst.fork, fork);
      console.log(
        `    ours/Yjs: replay ${time.toFixed(3)} (cpu ${(r.ours.replay_cpu_ms / r.yjs.replay_cpu_ms).toFixed(3)}), forks ${fork.toFixed(3)}, merge p99 ${(r.ours.merge_p99_ms / r.yjs.merge_p99_ms).toFixed(3)}, peak memory ${memory.toFixed(3)}`,
      );
    }
    console.log(`== ${mode} targets (${these.length} scripts)`);
    console.log(`  replay, ours/Yjs, worst script:  ${worst.time.toFixed(3)} (target <= 1.000: ${met(worst.time <= 1)})`);
    console.log(`  per-merge p99, worst script:     wall ${worst.p99.toFixed(3)} ms, cpu ${worst.cpuP99.toFixed(3)} ms (target <= 2.000: ${met(worst.p99 <= 2)})` +
      (worst.floorP99 === undefined ? '' : `; floor p99 ${worst.floorP99.toFixed(3)} ms, merge less floor p99 ${worst.overP99.toFixed(3)} ms`));
    console.log(`  forks, ours/Yjs, worst script:   ${worst.fork.toFixed(3)} (target <= 1.000: ${met(worst.fork <= 1)})`);
    console.log(`  peak memory, ours/Yjs, worst:    ${worst.memory.toFixed(3)} (target <= 2.000: ${met(worst.memory <= 2)})`);
  }
  console.log('  final texts equal on every library run: yes (checked for every open branch)');
}

export function runConcurrent(bin, args) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vimo-concurrent-'));
  if (args.dag) {
    try {
      return runDags(bin, args, folder);
    } finally {
      fs.rmSync(folder, {recursive: true, force: true});
    }
  }
  try {
    const ours = runOurs(bin, args, folder);
    const rows = [];
    for (const us of ours) {
      const script = JSON.parse(fs.readFileSync(path.join(folder, `${us.name}.json`), 'utf8'));
      script.name = us.name;
      if (!us.text_equal) fail(`Vimo on script ${us.name}: final text differs`);
      rows.push({
        name: us.name,
        authors: us.authors,
        latency: us.latency,
        txns: us.txns,
        chars: us.chars,
        ours: {...us, peak_bytes: us.peak_heap},
        yjs: replay(script, yjs),
        automerge: args.noAutomerge ? null : replay(script, automerge),
      });
    }
    report(rows);
    return rows;
  } finally {
    fs.rmSync(folder, {recursive: true, force: true});
  }
}

function report(rows) {
  console.log(
    '== concurrent scripts (seed-authors-latency): replay wall (cpu), per-merge p50/p99 wall (cpu), peak memory',
  );
  const sum = {ours: 0, yjs: 0, automerge: 0};
  const worst = {time: 0, cpu: 0, p99: 0, cpuP99: 0, memory: 0};
  for (const r of rows) {
    console.log(
      `  ${r.name.padEnd(8)} ${String(r.txns).padStart(6)} txns ${String(r.ours.merges).padStart(6)} merges ${String(r.chars).padStart(6)} chars`,
    );
    for (const side of ['ours', 'yjs', 'automerge']) {
      const s = r[side];
      if (!s) continue;
      console.log(
        `    ${side.padEnd(10)} ${fmtMs(s.replay_ms).padStart(10)} (${fmtMs(s.replay_cpu_ms)})  p50 ${s.merge_p50_ms.toFixed(3)} (${s.merge_cpu_p50_ms.toFixed(3)}) ms  p99 ${s.merge_p99_ms.toFixed(3)} (${s.merge_cpu_p99_ms.toFixed(3)}) ms  max ${s.merge_max_ms.toFixed(2)} ms  peak ${s.peak_bytes === null ? 'n/a' : fmtKB(s.peak_bytes)}`,
      );
      sum[side] += s.replay_ms;
    }
    const time = r.ours.replay_ms / r.yjs.replay_ms;
    const cpu = r.ours.replay_cpu_ms / r.yjs.replay_cpu_ms;
    const memory = r.ours.peak_bytes / r.yjs.peak_bytes;
    worst.time = Math.max(worst.time, time);
    worst.cpu = Math.max(worst.cpu, cpu);
    worst.p99 = Math.max(worst.p99, r.ours.merge_p99_ms);
    worst.cpuP99 = Math.max(worst.cpuP99, r.ours.merge_cpu_p99_ms);
    worst.memory = Math.max(worst.memory, memory);
    console.log(
      `    ours/Yjs: replay ${time.toFixed(3)} (cpu ${cpu.toFixed(3)}), peak memory ${memory.toFixed(3)}` +
        (r.automerge ? `; ours/Automerge: replay ${(r.ours.replay_ms / r.automerge.replay_ms).toFixed(3)}` : ''),
    );
  }
  console.log(
    `== concurrent targets (${rows.length} scripts; replay totals ours ${fmtMs(sum.ours)}, Yjs ${fmtMs(sum.yjs)}, Automerge ${fmtMs(sum.automerge)})`,
  );
  console.log(`  replay, ours/Yjs, worst script:    wall ${worst.time.toFixed(3)}, cpu ${worst.cpu.toFixed(3)} (target <= 1.000: ${met(worst.time <= 1)})`);
  console.log(`  per-merge p99, worst script:       wall ${worst.p99.toFixed(3)} ms, cpu ${worst.cpuP99.toFixed(3)} ms (target <= 2.000: ${met(worst.cpuP99 <= 2)} on cpu time)`);
  console.log(`  peak memory, ours/Yjs, worst:      ${worst.memory.toFixed(3)} (target <= 1.500: ${met(worst.memory <= 1.5)})`);
  console.log('  final texts equal on every library run: yes (checked for every author)');
}
