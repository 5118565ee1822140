// Merging concurrent edits: Vimo replaying seeded scripts of two or three authors typing at the
// same time (concurrent_trace.h), one document per author, as a sync peer would. A fork is a
// snapshot export imported into a new document; a message is the sender's updates from the
// receiver's version at sending, imported when it arrives. For each script: the replay time
// (every transaction, export and import, nothing of the generator), each merge's import time
// (p50, p99, max; wall clock and this thread's CPU time), the heap the documents hold at their
// peak, and the final text of every author, which must equal the script's.
//
//   build/bin/bench_vimo_concurrent [--seeds 1,2,3] [--authors 2,3] [--latency 1,5,25]
//                                   [--txns N] [--base N] [--emit DIR] [--smoke]
//                                   [--runs N] [--full-pass]
// --emit writes each script as DIR/<seed>-<authors>-<latency>.json for peers.mjs --concurrent.
// --smoke replays short scripts (a CTest test runs it). --runs N replays each script N times and
// keeps the best time (the merge figures and the heap of that run). --full-pass turns off the text
// trackers the documents keep between imports, so every merge runs the whole diff pass (the cost
// and the memory without them). --save DIR writes every author's final snapshot and updates as
// DIR/<seed>-<authors>-<latency>-<author>.snapshot / .updates, to compare builds with cmp.
//
// --dag replays instead the transaction DAGs of dag_trace.h (forks from past versions, merges of
// two or three parents, several branch documents open at once; --txns defaults to 20,000 and
// --base to 4,000 there). With --cold every merge goes into a document freshly loaded from the
// receiving branch's snapshot, as a sync run meets it (the save and the load count in the
// replay; the merge figures are the import of the updates alone, the fork figures the snapshot
// import into a new document); --warm keeps every branch's document open; both run when neither
// is given. --save then writes each open branch's final exports as
// DIR/<seed>-<authors>-dag-<mode>-<branch>.snapshot / .updates.
//
// What a slow merge is made of: --merge-log FILE writes a line per DAG merge (wall ms, the
// receiver's ops since the two versions' meet, the sender's, the update's bytes, and more: see
// g_merge_log);
// --slow-merges DIR MS keeps each cold merge slower than MS ms as DIR/merge-<n>.into (the
// receiver's file) and .updates; --rerun DIR [--runs N] imports those again into fresh loads,
// with and without the DAG nodes' versions computed beforehand (run it under a profiler).
// --versions-known computes every DAG node's version before each merge's clock starts, in the
// replay and in --rerun (which then runs only that variant): what a merge costs beyond learning
// the versions of a freshly loaded history. The block loads it makes change what the exports
// hold, so it is for timing only (not with --save). Under callgrind, collect the merge alone with
// --toggle-collect='*merge_import*'.
// Each cold merge also gets its floor, in a second replay of the script after the timed one: the
// least work the saved bytes force on it (see merge_floor), printed as p50/p99 beside the
// merge's and the merge less its floor; --no-floor skips that pass.
// Human-readable lines go to standard error; standard output gets one JSON line of figures.
// Exits 1 when a text differs.

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "concurrent_trace.h"
#include "dag_trace.h"
#include "vimo/change_store/change_store.h"
#include "vimo/doc/vimo_doc.h"
#include "vimo/handler/text_handler.h"
#include "vimo/oplog/dag_causal_iter.h"
#include "vimo/oplog/oplog.h"
#include "vimo/txn/doc_inner.h"

namespace {

using bench::ConcurrentParams;
using bench::ConcurrentScript;
using bench::ScriptEvent;
using Blob = std::vector<std::uint8_t>;
using vimo::VersionVector;
using vimo::VimoDoc;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_vimo_concurrent: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R&& result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message());
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return std::move(*result);
  }
}

std::int64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

double ms_between(std::chrono::steady_clock::time_point a,
                  std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// CPU time this thread has used, in milliseconds: on a loaded machine the wall clock of one
// merge also counts the time the processor was away.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The per-merge figures of a replay: wall clock and CPU time of each import.
nlohmann::json merge_figures(const std::vector<double>& wall, const std::vector<double>& cpu) {
  return {{"merges", wall.size()},
          {"merge_p50_ms", percentile(wall, 0.50)},
          {"merge_p99_ms", percentile(wall, 0.99)},
          {"merge_max_ms", percentile(wall, 1.0)},
          {"merge_cpu_p50_ms", percentile(cpu, 0.50)},
          {"merge_cpu_p99_ms", percentile(cpu, 0.99)}};
}

struct Figures {
  double replay_ms = 0;
  double replay_cpu_ms = 0;
  std::vector<double> merge_ms;
  std::vector<double> merge_cpu_ms;
  std::int64_t peak_heap = 0;
  std::size_t merge_bytes = 0;
  std::size_t final_chars = 0;
};

vimo::TextHandler text_of(VimoDoc& doc) {
  std::optional<vimo::TextHandler> text = doc.get_text("text");
  if (!text) die("get_text answered nothing");
  return std::move(*text);
}

// Heap is sampled this often (in events), outside the clock.
constexpr std::size_t kHeapEvery = 500;

// Every import runs the whole diff pass (--full-pass).
bool g_full_pass = false;
// --save: where each author's final snapshot and updates go ("" = nowhere).
std::string g_save_dir;
std::string g_script_name;

// The heap the documents hold at their peak, sampled every kHeapEvery events, and this thread's
// CPU time from the start, less the time the sampling took.
class Meter {
 public:
  Meter() : heap0_(heap_in_use()), cpu0_(thread_cpu_ms()) {}
  void event() {
    if (++since_ != kHeapEvery) return;
    since_ = 0;
    const double c0 = thread_cpu_ms();
    peak_ = std::max(peak_, heap_in_use() - heap0_);
    paused_cpu_ += thread_cpu_ms() - c0;
  }
  // Work outside the replay (the floor of a merge) that used `cpu_ms` of this thread.
  void untimed(double cpu_ms) { paused_cpu_ += cpu_ms; }
  // At the end: the CPU time the replay took, and the peak with the last sample.
  double finish(std::int64_t& peak_heap) {
    const double cpu = thread_cpu_ms() - cpu0_ - paused_cpu_;
    peak_heap = std::max(peak_, heap_in_use() - heap0_);
    return cpu;
  }

 private:
  std::int64_t heap0_;
  double cpu0_;
  std::size_t since_ = 0;
  std::int64_t peak_ = 0;
  double paused_cpu_ = 0;
};

void write_blob(const std::string& path, const Blob& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) die("cannot write " + path);
}

// Exits when a document's final text is not the script's.
void check_text(vimo::TextHandler& text, const std::string& expected, std::uint64_t seed,
                const std::string& who) {
  const std::string got = vimo::vimo_text_to_string(text);
  if (got == expected) return;
  die("seed " + std::to_string(seed) + ", " + who + ": the final text differs from the script's (" +
      std::to_string(got.size()) + " vs " + std::to_string(expected.size()) + " bytes)");
}

// The document's snapshot and updates as STEM.snapshot and STEM.updates.
void save_exports(const std::string& stem, VimoDoc& doc) {
  write_blob(
      stem + ".snapshot",
      must(vimo::vimo_export(doc, vimo::ExportMode(vimo::export_mode::Snapshot{})), "export"));
  write_blob(stem + ".updates",
             must(vimo::vimo_export(doc, vimo::ExportMode(vimo::export_mode::Updates{})),
                  "export updates"));
}

Figures replay(const ConcurrentScript& script) {
  using Clock = std::chrono::steady_clock;
  const int n = script.params.authors;
  Figures f;
  Meter meter;
  double clock = 0;
  std::vector<VimoDoc> docs;
  std::vector<vimo::TextHandler> texts;
  std::vector<std::optional<Blob>> messages(script.messages);

  auto t0 = Clock::now();
  docs.push_back(vimo::vimo_doc_new());
  docs[0].start_auto_commit();
  must(docs[0].set_peer_id(1), "set_peer_id");
  if (g_full_pass) docs[0].inner()->merge_trackers.set_enabled(false);
  texts.push_back(text_of(docs[0]));
  must(texts[0].insert(0, script.base, vimo::PositionUnit::unicode), "insert");
  docs[0].commit();
  const Blob fork =
      must(vimo::vimo_export(docs[0], vimo::ExportMode(vimo::export_mode::Snapshot{})), "export");
  for (int a = 1; a < n; ++a) {
    docs.push_back(vimo::vimo_doc_new());
    docs[a].start_auto_commit();
    must(docs[a].set_peer_id(static_cast<vimo::PeerID>(a + 1)), "set_peer_id");
    if (g_full_pass) docs[a].inner()->merge_trackers.set_enabled(false);
    must(docs[a].import(fork), "import fork");
    texts.push_back(text_of(docs[a]));
  }
  clock += ms_between(t0, Clock::now());

  for (const ScriptEvent& e : script.events) {
    meter.event();
    t0 = Clock::now();
    switch (e.kind) {
      case ScriptEvent::Kind::edit: {
        const vimo::TextHandler& text = texts[e.author];
        if (e.removed > 0) must(text.remove(e.pos, e.removed, vimo::PositionUnit::unicode), "del");
        if (!e.inserted.empty()) {
          must(text.insert(e.pos, e.inserted, vimo::PositionUnit::unicode), "insert");
        }
        docs[e.author].commit();
        clock += ms_between(t0, Clock::now());
        break;
      }
      case ScriptEvent::Kind::send: {
        messages[e.message] = must(
            vimo::vimo_export(docs[e.author],
                              vimo::ExportMode(vimo::export_mode::Updates{docs[e.to].oplog_vv()})),
            "export updates");
        clock += ms_between(t0, Clock::now());
        break;
      }
      case ScriptEvent::Kind::deliver: {
        const Blob blob = std::move(*messages[e.message]);
        messages[e.message].reset();
        const double c0 = thread_cpu_ms();
        const auto m0 = Clock::now();
        must(docs[e.to].import(blob), "import updates");
        const auto m1 = Clock::now();
        f.merge_cpu_ms.push_back(thread_cpu_ms() - c0);
        clock += ms_between(t0, m1);
        f.merge_ms.push_back(ms_between(m0, m1));
        f.merge_bytes += blob.size();
        break;
      }
    }
  }
  f.replay_cpu_ms = meter.finish(f.peak_heap);
  f.replay_ms = clock;
  for (int a = 0; a < n; ++a) {
    check_text(texts[a], script.final_text, script.params.seed, "author " + std::to_string(a));
  }
  f.final_chars = script.final_text.size();
  if (!g_save_dir.empty()) {
    for (int a = 0; a < n; ++a) {
      save_exports(g_save_dir + "/" + g_script_name + "-" + std::to_string(a), docs[a]);
    }
  }
  return f;
}

// ---- transaction DAGs (--dag) ----

using bench::DagEvent;
using bench::DagScript;

struct DagFigures {
  double replay_ms = 0;
  double replay_cpu_ms = 0;
  std::vector<double> merge_ms;
  std::vector<double> merge_cpu_ms;
  std::vector<double> fork_ms;
  std::vector<double> load_ms;        // cold: the receiver's snapshot imported before a merge
  std::vector<double> floor_ms;       // cold: each merge's floor, in merge order
  std::vector<double> over_floor_ms;  // the merge's wall less its floor
  std::int64_t peak_heap = 0;
  std::size_t merge_bytes = 0;
  std::size_t final_chars = 0;
  // Merges whose receiver computed a node version with tables instead of flat (a shallow
  // history; none is expected here).
  std::size_t table_version_merges = 0;
  // Merges whose trackers walked the whole history (a shorter walk's order not known).
  std::size_t whole_walk_merges = 0;
};

struct Branch {
  std::optional<VimoDoc> doc;
  std::optional<vimo::TextHandler> text;
  vimo::PeerID peer = 0;
  int merges_since_open = 0;
};

// A branch's document loaded from `snapshot`, writing as `peer`.
void open_branch(Branch& b, std::span<const std::uint8_t> snapshot, vimo::PeerID peer) {
  b.text.reset();
  b.doc.reset();
  b.doc.emplace(vimo::vimo_doc_new());
  b.doc->start_auto_commit();
  if (g_full_pass) b.doc->inner()->merge_trackers.set_enabled(false);
  must(b.doc->import(snapshot), "import snapshot");
  must(b.doc->set_peer_id(peer), "set_peer_id");
  b.peer = peer;
  b.merges_since_open = 0;
  b.text.emplace(text_of(*b.doc));
}

Blob snapshot_of(VimoDoc& doc) {
  return must(vimo::vimo_export(doc, vimo::ExportMode(vimo::export_mode::Snapshot{})), "export");
}

// --merge-log: one line per merge (wall ms, the receiver's ops since the two versions' meet, the
// sender's ops since it, the update's bytes, the mode, the steady clock at its start in ns, the
// merges into the receiver's document since it was opened, 1 when its trackers walked the whole
// history, 1 when it kept trackers from an earlier import), to see what a slow merge is made of;
// the clock lines a merge up with a profile taken with that clock (perf record -k CLOCK_MONOTONIC).
std::FILE* g_merge_log = nullptr;

// --slow-merges DIR MS: each cold merge slower than MS ms written as DIR/merge-<n>.into (the
// receiver's snapshot) and .updates, for --rerun DIR to import again under a profiler.
std::string g_slow_dir;
double g_slow_ms = 0;

bool g_versions_known = false;

// Every DAG node's version computed (the blocks they need loaded), outside a merge's clock. The
// heads' own versions come from a short walk down from them, which versions nothing below, so
// the walk to the roots is taken instead (it loads every block), and then each node is asked.
void learn_versions(VimoDoc& doc) {
  auto oplog = doc.inner()->oplog.lock();
  vimo::AppDag& dag = oplog->dag();
  dag.set_versions_from_heads(false);
  (void)dag.frontiers_to_vv(dag.frontiers());
  for (const auto& [start, node] : dag.loaded_nodes()) (void)dag.node_vv(node);
  dag.set_versions_from_heads(true);
}

// A merge's import, out of line so that a profiler can collect it alone.
[[gnu::noinline]] void merge_import(VimoDoc& doc, std::span<const std::uint8_t> updates) {
  must(doc.import(updates), "import updates");
}

// Ops (counters) each of two versions holds beyond their meet.
std::pair<std::uint64_t, std::uint64_t> since_meet(const VersionVector& a, const VersionVector& b) {
  const VersionVector meet = VersionVector::intersection(a, b);
  const auto beyond = [&](const VersionVector& v) {
    std::uint64_t n = 0;
    for (const auto& [peer, counter] : v.entries()) {
      n += static_cast<std::uint64_t>(counter - meet.get(peer));
    }
    return n;
  };
  return {beyond(a), beyond(b)};
}

// ---- the floor of a cold merge ----
//
// The bytes a merge into a freshly loaded document saves depend on the order its texts enter the
// arena, which is the order a walk of the whole history looks its DAG nodes up in (each peer's
// stretches in counter order, the peers in the reverse of the target map's iteration), and on the
// order the changes above the trackers' base are fed, which only a walk of the whole history in
// causal order gives. The floor is that work and nothing more: the texts of every change copied
// into one growing buffer in lookup order, and the causal walk over a flat graph of the DAG's nodes
// whose edges were resolved beforehand (as a load could), with the walk's own tie-breaks. Its
// inputs are gathered, untimed, from a second document that took the same merge, whose DAG is
// then loaded whole; the bench checks that the floor's walk hands the nodes out in the order
// DagCausalIter does over that DAG.
struct FloorInput {
  VersionVector to_vv;
  // Per peer, every text insert of its changes in counter order: the bytes and their lengths.
  std::unordered_map<vimo::PeerID, std::pair<std::string, std::vector<std::uint32_t>>> texts;
  // The DAG's nodes by ID; out edges as CSR (`first[i]` .. `first[i + 1]` in `out`).
  std::vector<vimo::ID> entries;
  std::vector<std::uint32_t> waiting;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> out;
  std::vector<std::uint32_t> expected;  // the order DagCausalIter hands the entries out in
};

FloorInput gather_floor(VimoDoc& doc) {
  FloorInput in;
  in.to_vv = doc.oplog_vv();
  auto oplog = doc.inner()->oplog.lock();
  std::vector<vimo::AppDagNodeRef> nodes;
  {
    // The first walk loads what the merge left unloaded, which may cut nodes met before; the
    // second walks the DAG as it then stands, the walk the floor copies.
    vimo::DagCausalIter load = oplog->whole_history_walk(in.to_vv);
    while (load.next()) {
    }
    vimo::DagCausalIter walk = oplog->whole_history_walk(in.to_vv);
    while (auto item = walk.next()) {
      if (item->from != 0 || item->to != item->node->len) die("the floor: a node walked in parts");
      nodes.push_back(item->node);
    }
  }
  std::vector<std::uint32_t> by_id(nodes.size());
  for (std::uint32_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::ranges::sort(by_id, {}, [&](std::uint32_t i) { return nodes[i]->id_start(); });
  std::vector<std::uint32_t> index_of(nodes.size());
  for (std::uint32_t k = 0; k < by_id.size(); ++k) {
    in.entries.push_back(nodes[by_id[k]]->id_start());
    index_of[by_id[k]] = k;
  }
  for (std::uint32_t i = 0; i < nodes.size(); ++i) in.expected.push_back(index_of[i]);
  const auto containing = [&](const vimo::ID& id) -> std::uint32_t {
    auto it = std::ranges::upper_bound(in.entries, id);
    if (it == in.entries.begin()) die("the floor: a dependency outside the history");
    --it;
    const auto k = static_cast<std::uint32_t>(it - in.entries.begin());
    if (!nodes[by_id[k]]->contains(id)) die("the floor: a dependency outside the history");
    return k;
  };
  std::vector<std::vector<std::uint32_t>> outs(nodes.size());
  in.waiting.assign(nodes.size(), 0);
  for (std::uint32_t k = 0; k < in.entries.size(); ++k) {
    nodes[by_id[k]]->deps.for_each([&](const vimo::ID& dep) {
      outs[containing(dep)].push_back(k);
      ++in.waiting[k];
    });
    if (k > 0 && in.entries[k - 1].peer == in.entries[k].peer) {
      outs[k - 1].push_back(k);
      ++in.waiting[k];
    }
  }
  for (const auto& o : outs) {
    in.first.push_back(static_cast<std::uint32_t>(in.out.size()));
    in.out.insert(in.out.end(), o.begin(), o.end());
  }
  in.first.push_back(static_cast<std::uint32_t>(in.out.size()));
  for (const auto& [peer, counter] : in.to_vv.entries()) {
    auto& [bytes, lens] = in.texts[peer];
    const vimo::IdSpan span{peer, vimo::CounterSpan{0, counter}};
    for (const vimo::BlockChangeRef& ref : oplog->change_store().iter_changes_in_span(span)) {
      for (const vimo::Op& op : ref.change().ops) {
        const auto* list = std::get_if<vimo::ListOpContent>(&op.content.v);
        if (list == nullptr) continue;
        const auto* text = std::get_if<vimo::list_op::InsertText>(&list->v);
        if (text == nullptr) continue;
        bytes += text->slice.as_str();
        lens.push_back(text->slice.len());
      }
    }
  }
  return in;
}

// The floor's work on `in`, in milliseconds; exits when its walk's order is not DagCausalIter's.
double time_floor(const FloorInput& in) {
  const auto t0 = std::chrono::steady_clock::now();
  const vimo::SpanMap target = VersionVector::diff_spans(VersionVector(), in.to_vv).second;
  std::vector<vimo::PeerID> peers;
  for (const auto& [peer, span] : target) {
    if (span.content_len() > 0) peers.push_back(peer);
  }
  std::string arena;
  for (auto p = peers.rbegin(); p != peers.rend(); ++p) {
    const auto& [bytes, lens] = in.texts.at(*p);
    std::size_t at = 0;
    for (const std::uint32_t len : lens) {
      arena.append(bytes, at, len);
      at += len;
    }
  }
  std::vector<std::uint32_t> waiting = in.waiting;
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> ready;
  std::vector<std::uint32_t> order;
  order.reserve(in.entries.size());
  for (std::uint32_t k = static_cast<std::uint32_t>(waiting.size()); k-- > 0;) {
    if (waiting[k] == 0) stack.push_back(k);
  }
  while (!stack.empty()) {
    const std::uint32_t k = stack.back();
    stack.pop_back();
    order.push_back(k);
    const vimo::PeerID peer = in.entries[k].peer;
    for (std::uint32_t e = in.first[k]; e < in.first[k + 1]; ++e) {
      if (--waiting[in.out[e]] == 0) ready.push_back(in.out[e]);
    }
    // The emitted node's own peer first, then by ID: the smallest key on top.
    const auto key = [&](std::uint32_t r) { return std::pair(in.entries[r].peer != peer, r); };
    std::ranges::sort(ready, [&](std::uint32_t a, std::uint32_t b) { return key(a) > key(b); });
    stack.insert(stack.end(), ready.begin(), ready.end());
    ready.clear();
  }
  const double ms = ms_between(t0, std::chrono::steady_clock::now());
  if (order != in.expected) {
    std::size_t i = 0;
    while (i < order.size() && i < in.expected.size() && order[i] == in.expected[i]) ++i;
    const auto show = [&](const std::vector<std::uint32_t>& v) {
      std::string t;
      for (std::size_t j = i >= 2 ? i - 2 : 0; j < std::min(v.size(), i + 3); ++j) {
        t += in.entries[v[j]].to_string() + " ";
      }
      return t;
    };
    die("the floor's walk is not the order DagCausalIter walks, from step " + std::to_string(i) +
        " of " + std::to_string(in.expected.size()) + ": " + show(order) + "against " +
        show(in.expected));
  }
  if (arena.size() > (std::size_t{1} << 40)) die("unreachable");  // keeps the copies
  return ms;
}

// The floor of the merge of `updates` into a fresh load of `into`: the best of three.
double merge_floor(std::span<const std::uint8_t> into, std::span<const std::uint8_t> updates) {
  VimoDoc doc = vimo::vimo_doc_new();
  if (g_full_pass) doc.inner()->merge_trackers.set_enabled(false);
  must(doc.import(into), "import snapshot");
  must(doc.import(updates), "import updates");
  const FloorInput in = gather_floor(doc);
  double best = time_floor(in);
  for (int r = 1; r < 3; ++r) best = std::min(best, time_floor(in));
  return best;
}

// --no-floor: no floor pass (it replays each cold script again, with a second merge and a walk
// for each merge).
bool g_floor = true;

// `floors`: each cold merge also gets its floor (merge_floor), outside the clocks; a pass of its
// own, so that the floor's work leaves the timed replay's heap and caches alone.
DagFigures replay_dag(const DagScript& script, bool cold, const std::string& save_stem,
                      bool floors = false) {
  using Clock = std::chrono::steady_clock;
  DagFigures f;
  Meter meter;
  double clock = 0;
  std::vector<Branch> branches(script.branches);
  std::vector<std::optional<Blob>> slots(script.slots);

  auto t0 = Clock::now();
  {
    Branch& b = branches[0];
    b.doc.emplace(vimo::vimo_doc_new());
    b.doc->start_auto_commit();
    must(b.doc->set_peer_id(1), "set_peer_id");
    if (g_full_pass) b.doc->inner()->merge_trackers.set_enabled(false);
    b.peer = 1;
    b.text.emplace(text_of(*b.doc));
    must(b.text->insert(0, script.base, vimo::PositionUnit::unicode), "insert");
    b.doc->commit();
  }
  clock += ms_between(t0, Clock::now());

  for (const DagEvent& e : script.events) {
    meter.event();
    t0 = Clock::now();
    double untimed_ms = 0;
    switch (e.kind) {
      case DagEvent::Kind::edit: {
        Branch& b = branches[e.branch];
        if (e.removed > 0)
          must(b.text->remove(e.pos, e.removed, vimo::PositionUnit::unicode), "del");
        if (!e.inserted.empty()) {
          must(b.text->insert(e.pos, e.inserted, vimo::PositionUnit::unicode), "insert");
        }
        b.doc->commit();
        break;
      }
      case DagEvent::Kind::save:
        slots[e.other] = snapshot_of(*branches[e.branch].doc);
        if (e.evict >= 0) slots[e.evict].reset();
        break;
      case DagEvent::Kind::fork: {
        const auto f0 = Clock::now();
        open_branch(branches[e.branch], *slots[e.other], static_cast<vimo::PeerID>(e.peer));
        f.fork_ms.push_back(ms_between(f0, Clock::now()));
        break;
      }
      case DagEvent::Kind::merge: {
        Branch& to = branches[e.branch];
        Branch& from = branches[e.other];
        const Blob blob =
            must(vimo::vimo_export(
                     *from.doc, vimo::ExportMode(vimo::export_mode::Updates{to.doc->oplog_vv()})),
                 "export updates");
        Blob saved;  // cold: the receiver's file
        if (cold) {
          const auto l0 = Clock::now();
          saved = snapshot_of(*to.doc);
          open_branch(to, saved, to.peer);
          f.load_ms.push_back(ms_between(l0, Clock::now()));
        }
        const VersionVector before = to.doc->oplog_vv();
        const std::uint64_t tables_before = to.doc->inner()->oplog.lock()->dag().table_versions();
        const std::uint64_t whole_before = to.doc->inner()->merge_trackers.whole_walks();
        const bool kept_before = to.doc->inner()->merge_trackers.kept();
        if (g_versions_known) learn_versions(*to.doc);
        const double c0 = thread_cpu_ms();
        const auto m0 = Clock::now();
        merge_import(*to.doc, blob);
        f.merge_ms.push_back(ms_between(m0, Clock::now()));
        f.merge_cpu_ms.push_back(thread_cpu_ms() - c0);
        if (to.doc->inner()->oplog.lock()->dag().table_versions() != tables_before) {
          ++f.table_version_merges;
        }
        if (to.doc->inner()->merge_trackers.whole_walks() != whole_before) ++f.whole_walk_merges;
        f.merge_bytes += blob.size();
        if (cold && floors) {
          const double x0 = thread_cpu_ms();
          const auto w0 = Clock::now();
          f.floor_ms.push_back(merge_floor(saved, blob));
          untimed_ms = ms_between(w0, Clock::now());
          meter.untimed(thread_cpu_ms() - x0);
        }
        if (!g_slow_dir.empty() && f.merge_ms.back() >= g_slow_ms && cold) {
          const std::string stem = g_slow_dir + "/merge-" + std::to_string(f.merge_ms.size());
          write_blob(stem + ".into", saved);
          write_blob(stem + ".updates", blob);
        }
        if (g_merge_log != nullptr) {
          const auto [mine, theirs] = since_meet(before, from.doc->oplog_vv());
          std::fprintf(g_merge_log, "%.4f %llu %llu %zu %s %lld %d %d %d\n", f.merge_ms.back(),
                       static_cast<unsigned long long>(mine),
                       static_cast<unsigned long long>(theirs), blob.size(), cold ? "cold" : "warm",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  m0.time_since_epoch())
                                                  .count()),
                       to.merges_since_open++,
                       to.doc->inner()->merge_trackers.whole_walks() != whole_before ? 1 : 0,
                       kept_before ? 1 : 0);
        }
        break;
      }
      case DagEvent::Kind::close:
        branches[e.branch].text.reset();
        branches[e.branch].doc.reset();
        for (const int slot : e.dropped) slots[slot].reset();
        break;
    }
    clock += ms_between(t0, Clock::now()) - untimed_ms;
  }
  f.replay_cpu_ms = meter.finish(f.peak_heap);
  f.replay_ms = clock;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    Branch& b = branches[i];
    if (!b.doc) continue;
    check_text(*b.text, script.final_text, script.params.seed, "branch " + std::to_string(i));
    if (!save_stem.empty()) save_exports(save_stem + "-" + std::to_string(i), *b.doc);
  }
  f.final_chars = script.final_text.size();
  return f;
}

// The best of `runs` replays by replay time (its merge figures and heap come with it).
template <class Replay>
auto best_of(int runs, const Replay& replay_once) {
  auto best = replay_once();
  for (int r = 1; r < runs; ++r) {
    auto f = replay_once();
    if (f.replay_ms < best.replay_ms) best = std::move(f);
  }
  return best;
}

// The figures every replay reports, beside its per-merge figures.
template <class F>
nlohmann::json replay_row(const std::string& name, std::uint64_t seed, std::uint64_t authors,
                          std::size_t txns, const F& f) {
  nlohmann::json row = merge_figures(f.merge_ms, f.merge_cpu_ms);
  row.update({{"name", name},
              {"seed", seed},
              {"authors", authors},
              {"txns", txns},
              {"merge_bytes", f.merge_bytes},
              {"chars", f.final_chars},
              {"replay_ms", f.replay_ms},
              {"replay_cpu_ms", f.replay_cpu_ms},
              {"peak_heap", f.peak_heap},
              {"text_equal", true}});
  return row;
}

nlohmann::json dag_json(const DagScript& s) {
  nlohmann::json events = nlohmann::json::array();
  for (const DagEvent& e : s.events) {
    switch (e.kind) {
      case DagEvent::Kind::edit:
        events.push_back({0, e.branch, e.pos, e.removed, e.inserted});
        break;
      case DagEvent::Kind::save:
        events.push_back({3, e.branch, e.other, e.evict});
        break;
      case DagEvent::Kind::fork:
        events.push_back({4, e.other, e.branch, e.peer});
        break;
      case DagEvent::Kind::merge:
        events.push_back({5, e.branch, e.other});
        break;
      case DagEvent::Kind::close:
        events.push_back({6, e.branch, e.dropped});
        break;
    }
  }
  return {{"seed", s.params.seed}, {"authors", s.params.authors},
          {"dag", true},           {"branches", s.branches},
          {"slots", s.slots},      {"base", s.base},
          {"final", s.final_text}, {"events", std::move(events)}};
}

nlohmann::json script_json(const ConcurrentScript& s) {
  nlohmann::json events = nlohmann::json::array();
  for (const ScriptEvent& e : s.events) {
    switch (e.kind) {
      case ScriptEvent::Kind::edit:
        events.push_back({0, e.author, e.pos, e.removed, e.inserted});
        break;
      case ScriptEvent::Kind::send:
        events.push_back({1, e.author, e.to, e.message});
        break;
      case ScriptEvent::Kind::deliver:
        events.push_back({2, e.author, e.to, e.message});
        break;
    }
  }
  return {{"seed", s.params.seed},
          {"authors", s.params.authors},
          {"latency", s.params.latency},
          {"messages", s.messages},
          {"base", s.base},
          {"final", s.final_text},
          {"events", std::move(events)}};
}

std::vector<std::uint64_t> numbers(std::string_view list) {
  std::vector<std::uint64_t> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    out.push_back(std::strtoull(std::string(list.substr(0, comma)).c_str(), nullptr, 10));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

struct Options {
  std::vector<std::uint64_t> seeds{1, 2, 3};
  std::vector<std::uint64_t> authors{2, 3};
  std::vector<std::uint64_t> latencies{1, 5, 25};
  std::size_t txns = 12000;
  std::size_t base = 8000;
  std::string emit;
  std::string rerun;
  int runs = 1;
  bool dag = false;
  bool cold = false;
  bool warm = false;
  bool txns_given = false;
  bool base_given = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has = i + 1 < argc;
    if (a == "--seeds" && has) {
      o.seeds = numbers(argv[++i]);
    } else if (a == "--authors" && has) {
      o.authors = numbers(argv[++i]);
    } else if (a == "--latency" && has) {
      o.latencies = numbers(argv[++i]);
    } else if (a == "--txns" && has) {
      o.txns = std::strtoull(argv[++i], nullptr, 10);
      o.txns_given = true;
    } else if (a == "--base" && has) {
      o.base = std::strtoull(argv[++i], nullptr, 10);
      o.base_given = true;
    } else if (a == "--dag") {
      o.dag = true;
    } else if (a == "--cold") {
      o.cold = true;
    } else if (a == "--warm") {
      o.warm = true;
    } else if (a == "--emit" && has) {
      o.emit = argv[++i];
    } else if (a == "--runs" && has) {
      o.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--save" && has) {
      g_save_dir = argv[++i];
    } else if (a == "--slow-merges" && i + 2 < argc) {
      g_slow_dir = argv[++i];
      g_slow_ms = std::strtod(argv[++i], nullptr);
      std::filesystem::create_directories(g_slow_dir);
    } else if (a == "--rerun" && has) {
      o.rerun = argv[++i];
    } else if (a == "--merge-log" && has) {
      g_merge_log = std::fopen(argv[++i], "w");
      if (g_merge_log == nullptr) die(std::string("cannot write ") + argv[i]);
    } else if (a == "--versions-known") {
      g_versions_known = true;
    } else if (a == "--no-floor") {
      g_floor = false;
    } else if (a == "--full-pass") {
      g_full_pass = true;
    } else if (a == "--smoke") {
      o.txns = 600;
      o.base = 2000;
      o.txns_given = o.base_given = true;
    } else {
      die("usage: bench_vimo_concurrent [--seeds 1,2,3] [--authors 2,3] [--latency 1,5,25] "
          "[--txns N] [--base N] [--emit DIR] [--smoke] [--runs N] [--full-pass] [--save DIR] "
          "[--dag [--cold] [--warm]] [--merge-log FILE] [--slow-merges DIR MS] "
          "[--rerun DIR] [--no-floor] [--versions-known]");
    }
  }
  for (const std::uint64_t a : o.authors) {
    if (a < 1 || a > 16) die("--authors: between 1 and 16");
  }
  if (o.dag) {
    if (!o.txns_given) o.txns = 20000;
    if (!o.base_given) o.base = 4000;
    if (!o.cold && !o.warm) o.cold = o.warm = true;
  }
  return o;
}

nlohmann::json run_dags(const Options& opt) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::uint64_t seed : opt.seeds) {
    for (const std::uint64_t authors : opt.authors) {
      bench::DagParams params;
      params.seed = seed;
      params.authors = static_cast<int>(authors);
      params.txns = opt.txns;
      params.base_chars = opt.base;
      const DagScript script = bench::make_dag_script(params);
      const std::string name = std::to_string(seed) + "-" + std::to_string(authors) + "-dag";
      if (!opt.emit.empty()) {
        std::ofstream file(opt.emit + "/" + name + ".json", std::ios::trunc);
        file << dag_json(script).dump();
        if (!file.flush()) die("cannot write " + opt.emit + "/" + name + ".json");
      }
      for (const bool cold : {true, false}) {
        if (cold ? !opt.cold : !opt.warm) continue;
        const std::string mode = cold ? "cold" : "warm";
        const std::string stem = g_save_dir.empty() ? "" : g_save_dir + "/" + name + "-" + mode;
        DagFigures best = best_of(opt.runs, [&] { return replay_dag(script, cold, stem); });
        if (cold && g_floor) {
          // The same merges again, each beside its floor.
          best.floor_ms = replay_dag(script, cold, "", true).floor_ms;
          if (best.floor_ms.size() != best.merge_ms.size()) die("the floor pass met other merges");
          for (std::size_t i = 0; i < best.merge_ms.size(); ++i) {
            best.over_floor_ms.push_back(best.merge_ms[i] - best.floor_ms[i]);
          }
        }
        const double p50 = percentile(best.merge_ms, 0.50);
        const double p99 = percentile(best.merge_ms, 0.99);
        const double cpu_p99 = percentile(best.merge_cpu_ms, 0.99);
        const double fork_p50 = percentile(best.fork_ms, 0.50);
        const double fork_p99 = percentile(best.fork_ms, 0.99);
        const double load_p99 = percentile(best.load_ms, 0.99);
        double fork_total = 0;
        for (const double v : best.fork_ms) fork_total += v;
        std::fprintf(stderr,
                     "%-10s %s %6zu txns %5zu forks %5zu merges %3zu peers %zu open  replay %9.1f "
                     "ms (cpu %9.1f)  merge p50 %7.3f p99 %7.3f (cpu %7.3f) ms  fork p50 %7.3f "
                     "p99 %7.3f ms  load p99 %7.3f ms  peak heap %8.1f KB\n",
                     name.c_str(), mode.c_str(), script.edits, script.forks, script.merges,
                     script.peers, script.most_open, best.replay_ms, best.replay_cpu_ms, p50, p99,
                     cpu_p99, fork_p50, fork_p99, load_p99,
                     static_cast<double>(best.peak_heap) / 1000);
        std::fprintf(stderr,
                     "%-10s %s node versions by tables (the fallback) in %zu of %zu merges\n",
                     name.c_str(), mode.c_str(), best.table_version_merges, best.merge_ms.size());
        std::fprintf(stderr,
                     "%-10s %s walks of the whole history (the fallback) in %zu of %zu merges\n",
                     name.c_str(), mode.c_str(), best.whole_walk_merges, best.merge_ms.size());
        if (!best.floor_ms.empty()) {
          const double floor_p50 = percentile(best.floor_ms, 0.50);
          const double floor_p99 = percentile(best.floor_ms, 0.99);
          std::fprintf(stderr,
                       "%-10s %s floor (the walk and the texts the bytes force) p50 %7.3f p99 "
                       "%7.3f ms  merge less floor p50 %7.3f p99 %7.3f ms  merge p99 %7.3f ms "
                       "<= 2 ms: %s (floor p99 %.3f ms)\n",
                       name.c_str(), mode.c_str(), floor_p50, floor_p99,
                       percentile(best.over_floor_ms, 0.50), percentile(best.over_floor_ms, 0.99),
                       p99, p99 <= 2 ? "met" : "MISSED", floor_p99);
        }
        nlohmann::json row = replay_row(name, seed, authors, script.edits, best);
        if (!best.floor_ms.empty()) {
          row.update({{"floor_p50_ms", percentile(best.floor_ms, 0.50)},
                      {"floor_p99_ms", percentile(best.floor_ms, 0.99)},
                      {"over_floor_p50_ms", percentile(best.over_floor_ms, 0.50)},
                      {"over_floor_p99_ms", percentile(best.over_floor_ms, 0.99)}});
        }
        row.update({{"mode", mode},
                    {"table_version_merges", best.table_version_merges},
                    {"whole_walk_merges", best.whole_walk_merges},
                    {"forks", script.forks},
                    {"peers", script.peers},
                    {"most_open", script.most_open},
                    {"fork_total_ms", fork_total},
                    {"fork_p50_ms", fork_p50},
                    {"fork_p99_ms", fork_p99},
                    {"load_p99_ms", load_p99}});
        out.push_back(std::move(row));
      }
    }
  }
  return out;
}

}  // namespace

// Imports each merge of --slow-merges again, --runs times, into a fresh load of its receiver.
int rerun_merges(const Options& opt) {
  std::vector<std::filesystem::path> stems;
  for (const auto& entry : std::filesystem::directory_iterator(opt.rerun)) {
    if (entry.path().extension() == ".into") stems.push_back(entry.path());
  }
  std::ranges::sort(stems);
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Blob(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& into_path : stems) {
    const Blob into = read(into_path);
    const Blob updates = read(std::filesystem::path(into_path).replace_extension(".updates"));
    // Also with the version of every DAG node computed before the clock starts: what the merge
    // costs beyond the walk a freshly loaded history needs to know them.
    std::vector<double> ms;
    std::vector<double> known_ms;
    for (int r = 0; r < opt.runs; ++r) {
      for (const bool known : {false, true}) {
        if (!known && g_versions_known) continue;
        Branch b;
        open_branch(b, into, 99);
        if (known) learn_versions(*b.doc);
        const auto m0 = std::chrono::steady_clock::now();
        merge_import(*b.doc, updates);
        (known ? known_ms : ms).push_back(ms_between(m0, std::chrono::steady_clock::now()));
      }
    }
    std::fprintf(stderr,
                 "%s  %zu + %zu bytes  merge p50 %.3f ms min %.3f ms  with the node versions "
                 "known: p50 %.3f ms min %.3f ms\n",
                 into_path.filename().c_str(), into.size(), updates.size(), percentile(ms, 0.5),
                 percentile(ms, 0), percentile(known_ms, 0.5), percentile(known_ms, 0));
  }
  return 0;
}

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  if (g_versions_known && !g_save_dir.empty())
    die("--versions-known changes the exports: no --save");
  if (!opt.rerun.empty()) return rerun_merges(opt);
  if (!opt.emit.empty()) std::filesystem::create_directories(opt.emit);
  if (!g_save_dir.empty()) std::filesystem::create_directories(g_save_dir);
  if (opt.dag) {
    std::printf("%s\n", nlohmann::json({{"scripts", run_dags(opt)}}).dump().c_str());
    return 0;
  }
  nlohmann::json out = nlohmann::json::array();
  for (const std::uint64_t seed : opt.seeds) {
    for (const std::uint64_t authors : opt.authors) {
      for (const std::uint64_t latency : opt.latencies) {
        const ConcurrentScript script = bench::make_concurrent_script(ConcurrentParams{
            seed, static_cast<int>(authors), static_cast<int>(latency), opt.txns, opt.base});
        const std::string name =
            std::to_string(seed) + "-" + std::to_string(authors) + "-" + std::to_string(latency);
        g_script_name = name;
        if (!opt.emit.empty()) {
          std::ofstream file(opt.emit + "/" + name + ".json", std::ios::trunc);
          file << script_json(script).dump();
          if (!file.flush()) die("cannot write " + opt.emit + "/" + name + ".json");
        }
        const Figures best = best_of(opt.runs, [&] { return replay(script); });
        const double p50 = percentile(best.merge_ms, 0.50);
        const double p99 = percentile(best.merge_ms, 0.99);
        const double max = percentile(best.merge_ms, 1.0);
        const double cpu_p50 = percentile(best.merge_cpu_ms, 0.50);
        const double cpu_p99 = percentile(best.merge_cpu_ms, 0.99);
        std::fprintf(stderr,
                     "%-8s %6zu txns %5zu merges %6zu chars  replay %9.1f ms (cpu %9.1f ms)  "
                     "merge p50 %7.3f ms p99 %7.3f ms max %7.3f ms (cpu p50 %7.3f p99 %7.3f)  "
                     "peak heap %8.1f KB\n",
                     name.c_str(), script.edits, best.merge_ms.size(), best.final_chars,
                     best.replay_ms, best.replay_cpu_ms, p50, p99, max, cpu_p50, cpu_p99,
                     static_cast<double>(best.peak_heap) / 1000);
        nlohmann::json row = replay_row(name, seed, authors, script.edits, best);
        row["latency"] = latency;
        out.push_back(std::move(row));
      }
    }
  }
  std::printf("%s\n", nlohmann::json({{"scripts", out}}).dump().c_str());
  return 0;
}
