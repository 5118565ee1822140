// The HNSW comparison: for every data set, our graph, its algorithm floor (library_floor.cpp),
// hnswlib and FAISS IndexHNSWFlat with the same M and ef_construction; build time on all threads
// and on one, index memory (peak resident set less what the process held before the build: the data
// set and its answers), and single-thread queries per second over a sweep of ef, read off at
// recall@10 0.90, 0.95 and 0.99 by linear interpolation between the two sweep points around each.
// Each child runs the sweep kPasses times and keeps each point's fastest pass, the children taking
// turns pass by pass: on a shared machine a load that comes and goes during one child's single
// pass moved the ratio at 0.95 by as much as half between runs, and all passes of one library
// run after all of another's still meet different loads.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ann_data.h"
#include "ann_library.h"
#include "ann_process.h"

namespace ann {
namespace {

double processor_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr std::size_t kK = 10;
constexpr std::size_t kEfSweep[] = {10,  12,  16,  20,  24,  32,  40,  48,  64,  80,  96,
                                    128, 160, 192, 256, 320, 384, 512, 640, 768, 1024};
constexpr double kTargets[] = {0.90, 0.95, 0.99};
constexpr int kPasses = 3;
// "floor" (library_floor.cpp) models the graph's earlier insert and search rules and runs only
// when named with --libraries.
const char* const kLibraries[] = {"helvodb", "hnswlib", "faiss"};
const char* const kDatasets[] = {"fashion-mnist", "mixture", "fashion-projected"};
constexpr const char* kFashionDir = "/usr/share/datasets/fashion-mnist";

std::unique_ptr<AnnLibrary> make_library(const std::string& name) {
  if (name == "helvodb") return make_helvodb_library();
  if (name == "hnswlib") return make_hnswlib_library();
  if (name == "faiss") return make_faiss_library();
  if (name == "floor") return make_floor_library();
  return nullptr;
}

struct SweepPoint {
  std::size_t ef;
  double recall;
  double qps;
  double cpu_qps;  // by the searching thread's processor time
};

// Queries per second at a recall, interpolated between the sweep points around it (0: the sweep
// never reached it).
double qps_at(const std::vector<SweepPoint>& points, double target) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].recall < target) continue;
    if (i == 0) return points[0].qps;
    const SweepPoint& lo = points[i - 1];
    const SweepPoint& hi = points[i];
    const double t = (target - lo.recall) / (hi.recall - lo.recall);
    return lo.qps + t * (hi.qps - lo.qps);
  }
  return 0;
}

struct LibraryFigures {
  double build_all = 0;
  double build_one = 0;
  double build_all_cpu = 0;  // processor seconds of the whole process
  double build_one_cpu = 0;
  double build_all_wait = 0;  // seconds its threads waited for a processor
  double build_one_wait = 0;
  double memory_mib = 0;
  std::vector<SweepPoint> sweep;
  std::string balanced;
};

LibraryFigures parse(const ChildReport& report) {
  LibraryFigures f;
  auto number = [&](const char* key) {
    auto it = report.find(key);
    return it == report.end() ? 0.0 : std::stod(it->second);
  };
  f.build_all = number("build_all");
  f.build_one = number("build_one");
  f.build_all_cpu = number("build_all_cpu");
  f.build_one_cpu = number("build_one_cpu");
  f.build_all_wait = number("build_all_wait");
  f.build_one_wait = number("build_one_wait");
  f.memory_mib = number("memory") / (1024.0 * 1024.0);
  auto [first, last] = report.equal_range("point");
  for (auto it = first; it != last; ++it) {
    std::istringstream in(it->second);
    SweepPoint p{};
    in >> p.ef >> p.recall >> p.qps >> p.cpu_qps;
    f.sweep.push_back(p);
  }
  std::sort(f.sweep.begin(), f.sweep.end(),
            [](const SweepPoint& a, const SweepPoint& b) { return a.ef < b.ef; });
  if (auto it = report.find("balanced"); it != report.end()) f.balanced = it->second;
  return f;
}

Dataset prepare(const std::string& name, const Dataset& fashion, std::size_t mixture_points) {
  if (name == "fashion-mnist") return fashion;
  if (name == "fashion-projected") return fashion_projected(fashion);
  return gaussian_mixture(mixture_points, 1000);
}

// One target read against the algorithm floor: ours beside the floor, the floor beside the peer,
// and whether the algorithm itself rules the target out (ours within 1.1x of the floor while the
// floor misses the target).
void floor_line(const std::string& what, double ours, double floor, double peer, double target,
                bool at_least) {
  if (!(ours > 0) || !(floor > 0) || !(peer > 0)) {
    std::printf("  %-30s n/a (a side did not reach the recall)\n", what.c_str());
    return;
  }
  // Cost ratios: above 1 is worse, whichever way the figure runs.
  const double ours_to_floor = at_least ? floor / ours : ours / floor;
  const double floor_to_peer = floor / peer;
  const bool floor_met = at_least ? floor_to_peer >= target : floor_to_peer <= target;
  std::printf("  %-30s helvodb/floor cost %.2fx, floor/peer %.2f (target %s %.2f) %s%s\n",
              what.c_str(), ours_to_floor, floor_to_peer, at_least ? ">=" : "<=", target,
              floor_met ? "floor meets it" : "floor MISSES it",
              !floor_met && ours_to_floor <= 1.1 ? ": ruled out by the algorithm" : "");
}

void report_floor(const Options& options, const LibraryFigures& o, const LibraryFigures& fl,
                  const std::map<std::string, LibraryFigures>& figures) {
  std::printf("against the algorithm floor (same rules in flat arrays, same run):\n");
  for (const char* peer : {"hnswlib", "faiss"}) {
    const auto p = figures.find(peer);
    if (p == figures.end()) continue;
    const std::string pn = peer;
    floor_line("QPS@0.95 vs " + pn, qps_at(o.sweep, 0.95), qps_at(fl.sweep, 0.95),
               qps_at(p->second.sweep, 0.95), pn == "hnswlib" ? 1.0 : 1.2, true);
  }
  const auto h = figures.find("hnswlib");
  if (h == figures.end()) return;
  if (options.single_thread_build) {
    floor_line("build 1 thread vs hnswlib", o.build_one, fl.build_one, h->second.build_one, 1.2,
               false);
  }
  floor_line("build " + std::to_string(options.threads) + " threads vs hnswlib", o.build_all,
             fl.build_all, h->second.build_all, 1.2, false);
  floor_line("memory vs hnswlib", o.memory_mib, fl.memory_mib, h->second.memory_mib, 1.1, false);
}

// The same figures by processor time instead of wall time: builds in processor seconds, queries
// per processor second of the searching thread. On a machine shared with other work, wall times
// of runs that follow one another see different loads; processor times barely do.
std::map<std::string, LibraryFigures> by_processor_time(
    const std::map<std::string, LibraryFigures>& figures) {
  std::map<std::string, LibraryFigures> out;
  for (const auto& [name, f] : figures) {
    LibraryFigures c = f;
    c.build_all = f.build_all_cpu;
    c.build_one = f.build_one_cpu;
    for (SweepPoint& p : c.sweep) p.qps = p.cpu_qps;
    c.balanced.clear();
    out[name] = std::move(c);
  }
  return out;
}

// How a build spent its threads' time: processors it held on average, and the seconds its
// threads stood ready while the machine ran other work. What remains of threads x wall time was
// spent off the processor by the build's own doing (lock waits, idle workers, a serial stretch):
// the part a peer that ran under a lighter load can be compared on.
void print_build_use(const std::string& name, unsigned threads, double wall, double cpu,
                     double wait) {
  if (!(wall > 0)) return;
  const double idle = std::max(0.0, threads * wall - cpu - wait);
  std::printf(
      "%s build %ut: %.2f cores held, %.1f s ready but waiting for a core, %.1f s idle "
      "by its own doing (thread-seconds)\n",
      name.c_str(), threads, cpu / wall, wait, idle);
}

void report_dataset(const Dataset& d, const Options& options,
                    const std::map<std::string, LibraryFigures>& figures, bool processor_time) {
  std::printf("\n== %s: %zu x %zu, %zu queries, %s, M %zu, ef_construction %zu%s\n", d.name.c_str(),
              d.base_count, d.dimension, d.query_count,
              d.metric == Metric::Euclidean ? "Euclidean" : "cosine", d.m, d.ef_construction,
              processor_time ? "; by processor time (build: processor seconds of the process)"
                             : "; by wall time");
  std::printf("%-9s %11s %11s %11s %10s %10s %10s\n", "library", "build 1t s",
              ("build " + std::to_string(options.threads) + "t s").c_str(), "memory MiB",
              "QPS@0.90", "QPS@0.95", "QPS@0.99");
  for (const auto& [name, f] : figures) {
    std::printf("%-9s %11s %11.2f %11.1f", name.c_str(),
                f.build_one > 0 ? std::to_string(f.build_one).substr(0, 6).c_str() : "-",
                f.build_all, f.memory_mib);
    for (double t : kTargets) std::printf(" %10.0f", qps_at(f.sweep, t));
    std::printf("\n");
  }
  for (const auto& [name, f] : figures) {
    if (processor_time) break;
    print_build_use(name, options.threads, f.build_all, f.build_all_cpu, f.build_all_wait);
    if (f.build_one > 0) print_build_use(name, 1, f.build_one, f.build_one_cpu, f.build_one_wait);
  }
  for (const auto& [name, f] : figures) {
    if (processor_time) break;
    std::printf("%s sweep (ef recall QPS):", name.c_str());
    for (const auto& p : f.sweep) std::printf(" %zu/%.4f/%.0f", p.ef, p.recall, p.qps);
    std::printf("\n");
  }
  const auto ours = figures.find("helvodb");
  if (ours == figures.end()) return;
  if (!ours->second.balanced.empty()) {
    std::istringstream in(ours->second.balanced);
    std::size_t ef = 0;
    double recall = 0, qps = 0;
    in >> ef >> recall >> qps;
    std::printf("helvodb Balanced: ef %zu, recall@10 %.4f, %.0f QPS\n", ef, recall, qps);
  }
  std::printf("ratios at recall@10 0.95 and 0.99:\n");
  const LibraryFigures& o = ours->second;
  for (const char* peer : {"hnswlib", "faiss"}) {
    const auto p = figures.find(peer);
    if (p == figures.end()) continue;
    const std::string pn = peer;
    for (const double target : {0.95, 0.99}) {
      char label[64];
      std::snprintf(label, sizeof(label), "QPS@%.2f helvodb/%s", target, peer);
      print_ratio(label, qps_at(o.sweep, target), qps_at(p->second.sweep, target),
                  pn == "hnswlib" ? 1.0 : 1.2, true);
    }
  }
  if (const auto h = figures.find("hnswlib"); h != figures.end()) {
    if (options.single_thread_build) {
      print_ratio("build 1 thread helvodb/hnswlib", o.build_one, h->second.build_one, 1.2, false);
    }
    print_ratio("build " + std::to_string(options.threads) + " threads helvodb/hnswlib",
                o.build_all, h->second.build_all, 1.2, false);
    print_ratio("memory helvodb/hnswlib", o.memory_mib, h->second.memory_mib, 1.1, false);
  }
  if (const auto fl = figures.find("floor"); fl != figures.end())
    report_floor(options, o, fl->second, figures);
  std::fflush(stdout);
}

}  // namespace

int run_hnsw_mode(const Options& options) {
  std::vector<std::string> names;
  for (const char* n : kDatasets) {
    if (options.datasets.empty() ||
        std::find(options.datasets.begin(), options.datasets.end(), n) != options.datasets.end()) {
      names.push_back(n);
    }
  }
  std::vector<std::string> libraries = options.libraries;
  if (libraries.empty()) libraries.assign(std::begin(kLibraries), std::end(kLibraries));

  std::printf("bench_helvodb_ann --hnsw: %u build threads, single-thread search, k %zu%s\n",
              options.threads, kK,
              options.base || options.queries ? " (reduced sizes: --base/--queries)" : "");
  std::printf(
      "note: Debian's FAISS build (libfaiss-dev) has no AVX2 kernels, so its figures are "
      "those of its generic build\n");
  std::unique_ptr<Dataset> fashion;
  for (const std::string& name : names) {
    if ((name == "fashion-mnist" || name == "fashion-projected") && !fashion) {
      fashion = std::make_unique<Dataset>(fashion_mnist(kFashionDir));
    }
    Dataset d = prepare(name, fashion ? *fashion : Dataset{}, options.mixture_points);
    shrink(d, options.base, options.queries);
    const auto start = std::chrono::steady_clock::now();
    compute_truth(d, options.threads);
    std::printf("[%s: exact answers by brute force in %.1f s]\n", d.name.c_str(),
                seconds_since(start));
    std::fflush(stdout);
    const auto file = options.work_dir / (name + ".bin");
    write_dataset(d, file);

    // Every library is built in a child of its own, one after the other, and the children stay
    // alive: their sweeps then take turns, pass by pass, so a load that comes and goes on the
    // machine falls on every library alike instead of on whichever ran at the time.
    std::vector<std::unique_ptr<Child>> children;
    for (const std::string& library : libraries) {
      // Build times are compared with hnswlib only; FAISS is built once, for its searches.
      const bool single = options.single_thread_build && library != "faiss";
      children.push_back(std::make_unique<Child>(
          options, std::vector<std::string>{"hnsw", library, file.string(),
                                            std::to_string(options.threads), single ? "1" : "0"}));
      children.back()->read_until("built");
    }
    for (int pass = 0; pass < kPasses; ++pass) {
      // The order turns round every pass, so no library always follows the same one.
      for (std::size_t i = 0; i < children.size(); ++i) {
        Child& child = *children[pass % 2 == 0 ? i : children.size() - 1 - i];
        child.send("pass");
        child.read_until("passed");
      }
    }
    std::map<std::string, LibraryFigures> figures;
    // The single-thread builds run one child at a time, after every sweep.
    for (std::size_t i = 0; i < children.size(); ++i) {
      figures[libraries[i]] = parse(children[i]->finish());
    }
    report_dataset(d, options, figures, false);
    report_dataset(d, options, by_processor_time(figures), true);
    std::filesystem::remove(file);
  }
  return 0;
}

// args: library, data file, threads, whether to build again on one thread.
int run_hnsw_child(const std::vector<std::string>& args) {
  if (args.size() < 4) return 2;
  Dataset d = read_dataset(args[1]);
  const unsigned threads = static_cast<unsigned>(std::stoul(args[2]));
  const bool single = args[3] == "1";
  auto library = make_library(args[0]);
  if (!library) return 2;

  const std::uint64_t before = current_rss_bytes();
  auto start = std::chrono::steady_clock::now();
  double cpu = processor_seconds(CLOCK_PROCESS_CPUTIME_ID);
  double wait = run_queue_wait_seconds();
  library->build(d, threads);
  std::printf("build_all %.3f\n", seconds_since(start));
  std::printf("build_all_cpu %.3f\n", processor_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu);
  std::printf("build_all_wait %.3f\n", run_queue_wait_seconds() - wait);
  std::printf("memory %llu\n", static_cast<unsigned long long>(peak_rss_bytes() - before));
  std::fflush(stdout);

  // Every library copied the rows; without a second build they are not needed again, and the
  // children of all libraries stay alive side by side until the sweeps are done.
  if (!single) {
    d.base.clear();
    d.base.shrink_to_fit();
  }
  std::printf("built\n");
  std::fflush(stdout);

  std::vector<std::uint64_t> found;
  struct Best {
    std::size_t ef;
    double recall;
    double elapsed;
    double searching;
  };
  std::vector<Best> best;
  // One sweep each time the parent asks, until it closes this child's input.
  std::string command;
  for (int pass = 0; std::getline(std::cin, command) && command == "pass"; ++pass) {
    // One untimed search first, so the first sweep point does not pay for cold caches; made
    // here rather than after the build, when the next library's build is running.
    if (pass == 0) library->search_all(d, kK, kEfSweep[0], found);
    for (std::size_t i = 0; i < std::size(kEfSweep); ++i) {
      if (pass > 0 && i >= best.size()) break;
      const std::size_t ef = kEfSweep[i];
      start = std::chrono::steady_clock::now();
      cpu = processor_seconds(CLOCK_THREAD_CPUTIME_ID);
      library->search_all(d, kK, ef, found);
      const double elapsed = seconds_since(start);
      const double searching = processor_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
      if (pass == 0) {
        const double recall = recall_at_10(d, found, kK);
        best.push_back({ef, recall, elapsed, searching});
        if (recall >= 0.995) break;
        continue;
      }
      best[i].elapsed = std::min(best[i].elapsed, elapsed);
      best[i].searching = std::min(best[i].searching, searching);
    }
    std::printf("passed\n");
    std::fflush(stdout);
  }
  for (const Best& b : best) {
    std::printf("point %zu %.5f %.1f %.1f\n", b.ef, b.recall,
                static_cast<double>(d.query_count) / b.elapsed,
                static_cast<double>(d.query_count) / b.searching);
  }
  std::fflush(stdout);
  start = std::chrono::steady_clock::now();
  if (auto ef = library->search_default(d, kK, found)) {
    const double elapsed = seconds_since(start);
    std::printf("balanced %zu %.5f %.1f\n", *ef, recall_at_10(d, found, kK),
                static_cast<double>(d.query_count) / elapsed);
  }
  if (single) {
    library.reset();
    library = make_library(args[0]);
    start = std::chrono::steady_clock::now();
    cpu = processor_seconds(CLOCK_PROCESS_CPUTIME_ID);
    wait = run_queue_wait_seconds();
    library->build(d, 1);
    std::printf("build_one %.3f\n", seconds_since(start));
    std::printf("build_one_cpu %.3f\n", processor_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu);
    std::printf("build_one_wait %.3f\n", run_queue_wait_seconds() - wait);
  }
  return 0;
}

}  // namespace ann
