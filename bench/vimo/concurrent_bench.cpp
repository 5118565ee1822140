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
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "concurrent_trace.h"
#include "vimo/doc/vimo_doc.h"
#include "vimo/handler/text_handler.h"
#include "vimo/txn/doc_inner.h"

namespace {

using bench::ConcurrentParams;
using bench::ConcurrentScript;
using bench::ScriptEvent;
using Blob = std::vector<std::uint8_t>;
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

Figures replay(const ConcurrentScript& script) {
  using Clock = std::chrono::steady_clock;
  const int n = script.params.authors;
  Figures f;
  const std::int64_t heap0 = heap_in_use();
  double clock = 0;
  std::vector<VimoDoc> docs;
  std::vector<vimo::TextHandler> texts;
  std::vector<std::optional<Blob>> messages(script.messages);

  const double cpu0 = thread_cpu_ms();
  double paused_cpu = 0;  // spent sampling the heap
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

  std::size_t since_sample = 0;
  for (const ScriptEvent& e : script.events) {
    if (++since_sample == kHeapEvery) {
      since_sample = 0;
      const double c0 = thread_cpu_ms();
      f.peak_heap = std::max(f.peak_heap, heap_in_use() - heap0);
      paused_cpu += thread_cpu_ms() - c0;
    }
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
  f.replay_cpu_ms = thread_cpu_ms() - cpu0 - paused_cpu;
  f.peak_heap = std::max(f.peak_heap, heap_in_use() - heap0);
  f.replay_ms = clock;
  for (int a = 0; a < n; ++a) {
    const std::string text = vimo::vimo_text_to_string(texts[a]);
    if (text != script.final_text) {
      die("seed " + std::to_string(script.params.seed) + ", author " + std::to_string(a) +
          ": the final text differs from the script's (" + std::to_string(text.size()) + " vs " +
          std::to_string(script.final_text.size()) + " bytes)");
    }
  }
  f.final_chars = script.final_text.size();
  if (!g_save_dir.empty()) {
    for (int a = 0; a < n; ++a) {
      const std::string stem = g_save_dir + "/" + g_script_name + "-" + std::to_string(a);
      const Blob snapshot = must(
          vimo::vimo_export(docs[a], vimo::ExportMode(vimo::export_mode::Snapshot{})), "export");
      const Blob updates =
          must(vimo::vimo_export(docs[a], vimo::ExportMode(vimo::export_mode::Updates{})),
               "export updates");
      for (const auto& [suffix, bytes] :
           {std::pair{".snapshot", &snapshot}, std::pair{".updates", &updates}}) {
        std::ofstream file(stem + suffix, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes->data()),
                   static_cast<std::streamsize>(bytes->size()));
        if (!file.flush()) die("cannot write " + stem + suffix);
      }
    }
  }
  return f;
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
  int runs = 1;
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
    } else if (a == "--base" && has) {
      o.base = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--emit" && has) {
      o.emit = argv[++i];
    } else if (a == "--runs" && has) {
      o.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--save" && has) {
      g_save_dir = argv[++i];
    } else if (a == "--full-pass") {
      g_full_pass = true;
    } else if (a == "--smoke") {
      o.txns = 600;
      o.base = 2000;
    } else {
      die("usage: bench_vimo_concurrent [--seeds 1,2,3] [--authors 2,3] [--latency 1,5,25] "
          "[--txns N] [--base N] [--emit DIR] [--smoke] [--runs N] [--full-pass] [--save DIR]");
    }
  }
  for (const std::uint64_t a : o.authors) {
    if (a < 1 || a > 16) die("--authors: between 1 and 16");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  if (!opt.emit.empty()) std::filesystem::create_directories(opt.emit);
  if (!g_save_dir.empty()) std::filesystem::create_directories(g_save_dir);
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
        Figures best;
        for (int r = 0; r < opt.runs; ++r) {
          Figures f = replay(script);
          if (r == 0 || f.replay_ms < best.replay_ms) best = std::move(f);
        }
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
        out.push_back({{"name", name},
                       {"seed", seed},
                       {"authors", authors},
                       {"latency", latency},
                       {"txns", script.edits},
                       {"merges", best.merge_ms.size()},
                       {"merge_bytes", best.merge_bytes},
                       {"chars", best.final_chars},
                       {"replay_ms", best.replay_ms},
                       {"replay_cpu_ms", best.replay_cpu_ms},
                       {"merge_cpu_p50_ms", cpu_p50},
                       {"merge_cpu_p99_ms", cpu_p99},
                       {"merge_p50_ms", p50},
                       {"merge_p99_ms", p99},
                       {"merge_max_ms", max},
                       {"peak_heap", best.peak_heap},
                       {"text_equal", true}});
      }
    }
  }
  std::printf("%s\n", nlohmann::json({{"scripts", out}}).dump().c_str());
  return 0;
}
