// Vimo's side of the comparison with the peer CRDT libraries (bench/vimo/peers/peers.mjs runs
// this program and the peers in one run and prints the ratios). For each recorded editing trace:
//   - apply: a new document, one commit after each recorded transaction, edits through the text
//     handler at Unicode positions;
//   - the full snapshot (history and state) and the updates from the empty version, their sizes;
//   - load: vimo_from_snapshot and reading the text (best of --runs);
//   - the updates imported into a new document and the text read (best of --runs).
// Then one document of about a million characters, the traces replayed end to end (each one
// appended after the text before it): its replay, both exports, importing its snapshot against
// importing its updates, and the heap the document holds per character after the replay and
// after loading the snapshot.
// Every final text must equal the expected one byte for byte, or the program exits 1.
//
//   build/bin/bench_vimo_traces [--data DIR] [--runs N] [--smoke] [--save OUT] [--txns N]
//                               [--trace NAME] [--peer ID] [--apply-only]
// DIR holds the traces (default $TAVLO_BENCHDATA_DIR/crdt, else ../shared/benchdata/crdt beside
// the checkout). --smoke replays the first 2,000 transactions of each trace and a
// 20,000-character document (a CTest test runs it; it exits 77, counted as skipped, when DIR is
// missing). Human-readable lines go to standard error; standard output gets one JSON line of
// figures. --save writes the million-character document's exports to OUT/doc.snapshot and
// OUT/doc.updates, for bench_vimo_import_blob to load alone (under a profiler, say).
// For profiling the replay: --txns N replays only each trace's first N transactions, --trace
// NAME only that trace, --apply-only times the replays and nothing else, and --peer ID gives
// every document that peer id instead of a random one.

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "editing_trace.h"
#include "trace_replay.h"
#include "vimo/doc/vimo_doc.h"
#include "vimo/handler/text_handler.h"

namespace {

using bench::Patch;
using bench::Trace;

constexpr const char* kTraces[] = {"automerge-paper", "seph-blog1", "rustcode", "sveltecomponent"};
constexpr std::size_t kSmokeTxns = 2000;
// The exit status without the data folder, which the smoke test reports as skipped.
constexpr int kNoData = 77;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_vimo_traces: %s\n", what.c_str());
  std::exit(1);
}

// ---- The document operations the application uses ----

using vimo::VimoDoc;
using Blob = std::vector<std::uint8_t>;

template <class R>
auto must(R&& result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message());
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return std::move(*result);
  }
}

// The peer id of the documents the replays make; a random one when absent (--peer).
std::optional<vimo::PeerID> g_peer;

VimoDoc new_doc() {
  VimoDoc doc = vimo::vimo_doc_new();
  doc.start_auto_commit();
  if (g_peer) must(doc.set_peer_id(*g_peer), "set_peer_id");
  return doc;
}

vimo::TextHandler text_of(VimoDoc& doc) {
  std::optional<vimo::TextHandler> text = doc.get_text("text");
  if (!text) die("get_text answered nothing for a plain root name");
  return std::move(*text);
}

std::string read_text(VimoDoc& doc) { return vimo::vimo_text_to_string(text_of(doc)); }

Blob export_snapshot(VimoDoc& doc) {
  return must(vimo::vimo_export(doc, vimo::ExportMode(vimo::export_mode::Snapshot{})),
              "export snapshot");
}

Blob export_updates(VimoDoc& doc) {
  return must(
      vimo::vimo_export(doc, vimo::ExportMode(vimo::export_mode::Updates{vimo::VersionVector()})),
      "export updates");
}

VimoDoc load_snapshot(const Blob& blob) {
  return must(vimo::vimo_from_snapshot(blob), "vimo_from_snapshot");
}

VimoDoc import_updates(const Blob& blob) {
  VimoDoc doc = new_doc();
  must(doc.import_with(blob, vimo::InternalString("")), "import_with");
  return doc;
}

void replay(VimoDoc& doc, const vimo::TextHandler& text, const Trace& trace, std::size_t txns,
            std::size_t base) {
  if (auto failed = bench::replay_trace(doc, text, trace, txns, base)) die(*failed);
}

// ---- Measuring ----

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A document made by a measured run and its text; the document is released after the clock
// stopped, as a peer's is left to its garbage collector.
struct Made {
  VimoDoc doc;
  std::string text;
};

Made loaded(const Blob& snapshot) {
  VimoDoc doc = load_snapshot(snapshot);
  std::string text = read_text(doc);
  return {std::move(doc), std::move(text)};
}

Made imported(const Blob& updates) {
  VimoDoc doc = import_updates(updates);
  std::string text = read_text(doc);
  return {std::move(doc), std::move(text)};
}

// The best time of `runs` runs of `run`, whose text must be `expected`.
template <class F>
double best_ms(int runs, const std::string& expected, const char* what, F&& run) {
  double best = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const Made made = run();
    const double ms = ms_since(t0);
    if (made.text != expected) die(std::string(what) + ": the text read back differs");
    if (r == 0 || ms < best) best = ms;
  }
  return best;
}

// CPU time this thread has used, in milliseconds: beside the wall-clock time it tells a replay
// that waited for the processor from one that ran slower on it.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Page faults of this process so far (minor ones: pages first touched or handed back).
long minor_faults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Bytes the allocator has handed out and not taken back (all arenas, mmapped blocks included).
std::int64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// The text after the trace's first `txns` transactions: endContent for the whole trace, a plain
// replay otherwise.
std::string text_after(const Trace& trace, std::size_t txns) {
  if (txns == trace.txn_ends.size()) return trace.end;
  std::string text = trace.start;
  for (std::size_t i = 0; i < trace.txn_ends[txns - 1]; ++i) {
    const Patch& p = trace.patches[i];
    const std::size_t at = tavlo::first_scalar_values(text, p.pos).size();
    const std::size_t len =
        tavlo::first_scalar_values(std::string_view(text).substr(at), p.removed).size();
    text.replace(at, len, p.inserted);
  }
  return text;
}

// $TAVLO_BENCHDATA_DIR/crdt when set (as the scripts of bench/ read it), else the data beside
// the checkout.
std::string data_folder() {
  const char* env = std::getenv("TAVLO_BENCHDATA_DIR");
  return std::string(env != nullptr && *env != '\0' ? env : TAVLO_BENCHDATA_DIR) + "/crdt";
}

struct Options {
  std::string folder = data_folder();
  int runs = 5;
  bool smoke = false;
  std::string save;          // where the big document's exports go; nowhere when empty
  std::size_t max_txns = 0;  // replay at most this many transactions of each trace; 0: all
  std::string only;          // replay only the trace of this name; all when empty
  bool apply_only = false;   // time the replays only: no exports, loads or one big document
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--smoke") {
      o.smoke = true;
    } else if (a == "--runs" && i + 1 < argc) {
      o.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--data" && i + 1 < argc) {
      o.folder = argv[++i];
    } else if (a == "--save" && i + 1 < argc) {
      o.save = argv[++i];
    } else if (a == "--txns" && i + 1 < argc) {
      o.max_txns = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--trace" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (a == "--peer" && i + 1 < argc) {
      g_peer = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--apply-only") {
      o.apply_only = true;
    } else {
      die("usage: bench_vimo_traces [--data DIR] [--runs N] [--smoke] [--save OUT] [--txns N] "
          "[--trace NAME] [--peer ID] [--apply-only]");
    }
  }
  return o;
}

struct Loaded {
  std::string name;
  Trace trace;
  std::size_t txns;  // replayed
  std::string end;   // the text after them
};

// One replay of the trace into a new document, timed, with the page faults and heap growth
// it caused; the document's text must be the trace's final text.
struct Applied {
  VimoDoc doc;
  double ms = 0;
  double cpu_ms = 0;
  long faults = 0;
  std::int64_t heap = 0;
};

Applied apply_trace(const Loaded& t) {
  Applied a{new_doc()};
  const vimo::TextHandler text = text_of(a.doc);
  const long faults0 = minor_faults();
  const std::int64_t heap0 = heap_in_use();
  const double cpu0 = thread_cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  replay(a.doc, text, t.trace, t.txns, 0);
  a.ms = ms_since(t0);
  a.cpu_ms = thread_cpu_ms() - cpu0;
  a.faults = minor_faults() - faults0;
  a.heap = heap_in_use() - heap0;
  if (vimo::vimo_text_to_string(text) != t.end) {
    die(t.name + ": the replayed text differs from the trace's final text");
  }
  return a;
}

// --apply-only: `runs` replays, each in a new document, every one reported.
nlohmann::json bench_apply(const Loaded& t, int runs) {
  nlohmann::json all = nlohmann::json::array();
  double best = 0;
  for (int r = 0; r < runs; ++r) {
    const Applied a = apply_trace(t);
    std::fprintf(stderr,
                 "%-16s %7zu txns  apply %9.2f ms (cpu %9.2f ms)  page faults %6ld  heap %9lld B\n",
                 t.name.c_str(), t.txns, a.ms, a.cpu_ms, a.faults, static_cast<long long>(a.heap));
    all.push_back(a.ms);
    if (r == 0 || a.ms < best) best = a.ms;
  }
  return {{"text_equal", true}, {"txns", t.txns}, {"apply_ms", best}, {"apply_runs_ms", all}};
}

nlohmann::json bench_trace(const Loaded& t, int runs) {
  Applied a = apply_trace(t);
  VimoDoc& doc = a.doc;
  const double apply_ms = a.ms;
  const bool equal = true;
  const Blob snapshot = export_snapshot(doc);
  const Blob updates = export_updates(doc);
  const double load_ms = best_ms(runs, t.end, "load", [&] { return loaded(snapshot); });
  const double import_ms =
      best_ms(runs, t.end, "import updates", [&] { return imported(updates); });
  const std::size_t chars = tavlo::count_scalar_values(t.end);
  std::fprintf(stderr,
               "%-16s %7zu txns %7zu chars  apply %9.2f ms  snapshot %8zu B  updates %8zu B  "
               "load %8.2f ms  import updates %8.2f ms\n",
               t.name.c_str(), t.txns, chars, apply_ms, snapshot.size(), updates.size(), load_ms,
               import_ms);
  return {{"text_equal", equal},
          {"txns", t.txns},
          {"chars", chars},
          {"apply_ms", apply_ms},
          {"snapshot_bytes", snapshot.size()},
          {"updates_bytes", updates.size()},
          {"load_ms", load_ms},
          {"import_updates_ms", import_ms}};
}

struct BigDoc {
  std::string text;  // expected
  std::size_t chars = 0;
  std::size_t txns = 0;
  double replay_ms = 0;
  std::int64_t heap = 0;  // held by the document after the replay
  Blob snapshot;
  Blob updates;
};

// One document of at least `target` characters: the traces replayed one after another, each
// appended after the text the ones before left, round after round. The document is gone when
// this returns; its exports stay.
BigDoc replay_big_doc(const std::vector<Loaded>& traces, std::size_t target) {
  BigDoc big;
  // Which trace goes where, and the text that gives, before the heap is measured.
  std::vector<std::pair<const Loaded*, std::size_t>> plan;  // trace, characters before it
  while (big.chars < target) {
    for (const Loaded& t : traces) {
      plan.emplace_back(&t, big.chars);
      big.text += t.end;
      big.chars += tavlo::count_scalar_values(t.end);
      big.txns += t.txns;
      if (big.chars >= target) break;
    }
  }
  const std::int64_t heap_before = heap_in_use();
  VimoDoc doc = new_doc();
  const vimo::TextHandler text = text_of(doc);
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& [t, base] : plan) replay(doc, text, t->trace, t->txns, base);
  big.replay_ms = ms_since(t0);
  big.heap = heap_in_use() - heap_before;
  if (vimo::vimo_text_to_string(text) != big.text) {
    die("the document of the traces end to end differs from their final texts");
  }
  big.snapshot = export_snapshot(doc);
  big.updates = export_updates(doc);
  return big;
}

void save_blob(const std::string& path, const Blob& blob) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  if (!out.flush()) die("cannot write " + path);
}

nlohmann::json bench_big_doc(const std::vector<Loaded>& traces, std::size_t target, int runs,
                             const std::string& save) {
  const BigDoc big = replay_big_doc(traces, target);
  if (!save.empty()) {
    std::filesystem::create_directories(save);
    save_blob(save + "/doc.snapshot", big.snapshot);
    save_blob(save + "/doc.updates", big.updates);
  }

  std::int64_t heap_load = 0;
  {
    const std::int64_t heap_before = heap_in_use();
    VimoDoc doc = load_snapshot(big.snapshot);
    if (read_text(doc) != big.text) die("the loaded document differs");
    heap_load = heap_in_use() - heap_before;
  }

  const double snapshot_ms =
      best_ms(runs, big.text, "import snapshot", [&] { return loaded(big.snapshot); });
  const double updates_ms =
      best_ms(std::min(runs, 3), big.text, "import updates", [&] { return imported(big.updates); });
  const auto per_char = [&](std::int64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(big.chars);
  };
  std::fprintf(stderr,
               "one document    %7zu txns %7zu chars  replay %8.2f ms  snapshot %8zu B  updates "
               "%8zu B\n  import snapshot %8.2f ms, updates %8.2f ms (ratio %.3f, target <= "
               "0.100); heap per char after replay %.1f B, after load %.1f B\n",
               big.txns, big.chars, big.replay_ms, big.snapshot.size(), big.updates.size(),
               snapshot_ms, updates_ms, snapshot_ms / updates_ms, per_char(big.heap),
               per_char(heap_load));
  return {{"text_equal", true},
          {"txns", big.txns},
          {"chars", big.chars},
          {"replay_ms", big.replay_ms},
          {"snapshot_bytes", big.snapshot.size()},
          {"updates_bytes", big.updates.size()},
          {"import_snapshot_ms", snapshot_ms},
          {"import_updates_ms", updates_ms},
          {"heap_per_char_replay", per_char(big.heap)},
          {"heap_per_char_load", per_char(heap_load)}};
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  if (!std::filesystem::is_directory(opt.folder)) {
    std::fprintf(stderr, "bench_vimo_traces: no benchmark data at %s\n", opt.folder.c_str());
    return kNoData;
  }
  std::vector<Loaded> traces;
  for (const char* name : kTraces) {
    if (!opt.only.empty() && opt.only != name) continue;
    const std::string path = opt.folder + "/" + name + ".json.gz";
    Trace trace = bench::load_trace(path.c_str());
    std::size_t txns =
        opt.smoke ? std::min(kSmokeTxns, trace.txn_ends.size()) : trace.txn_ends.size();
    if (opt.max_txns > 0) txns = std::min(txns, opt.max_txns);
    std::string end = text_after(trace, txns);
    traces.push_back(Loaded{name, std::move(trace), txns, std::move(end)});
  }
  nlohmann::json out;
  out["smoke"] = opt.smoke;
  if (traces.empty()) die("no trace named " + opt.only);
  for (const Loaded& t : traces) {
    out["traces"][t.name] = opt.apply_only ? bench_apply(t, opt.runs) : bench_trace(t, opt.runs);
  }
  if (!opt.apply_only) {
    out["doc"] = bench_big_doc(traces, opt.smoke ? 20'000 : 1'000'000, opt.runs, opt.save);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
