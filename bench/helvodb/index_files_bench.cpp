// bench_helvodb_index_files: saving and loading a 100,000 x 384 cosine index (M 32,
// ef_construction 400, a fixed-seed Gaussian mixture, normalised).
//
//   bench_helvodb_index_files [--points N] [--runs R]
//
// Save beside its floor: the same bytes written to the same number of files with one fsync per
// file. Load (warm page cache) beside reading its files whole, and beside building the index.
// With the peer (hnswlib, built for `make bench`), hnswlib's saveIndex and loadIndex of an index
// of the same rows and parameters. Each timing is the best of R runs; ratios are met/MISSED.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file_floor.h"
#include "helvodb/index/hnsw/hnsw_index.h"

#ifdef TAVLO_WITH_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

namespace fs = std::filesystem;
using bench_floor::read_whole;
using bench_floor::write_and_sync;
using helvodb::HnswIndex;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keeps the fastest run, which is the one least disturbed by other work on the machine. It needs
// at least one run, since 1e300 is only the starting value for the minimum.
template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Both times must be in the same unit, and a lower ratio is better: 0.5 s beside 0.4 s prints
// 1.250.
void ratio(const char* name, double ours, double other, double target) {
  const double r = ours / other;
  std::printf("  %-40s %.3f  (target <= %.2f) %s\n", name, r, target,
              r <= target ? "met" : "MISSED");
}

// Rows gather around 64 random centres instead of filling the space evenly. The fixed seed and the
// fixed order of draws repeat the same rows for the same n and d with one standard library.
std::vector<float> mixture(std::size_t n, std::size_t d) {
  std::mt19937 gen(384);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(64 * d);
  for (float& x : centres) x = normal(gen);
  std::vector<float> rows(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    // Picks one of the 64 centres for this row; centre k starts at float k * d.
    const float* c = centres.data() + (gen() % 64) * d;
    double norm = 0;
    for (std::size_t j = 0; j < d; ++j) {
      rows[i * d + j] = c[j] + 0.6f * normal(gen);
      norm += static_cast<double>(rows[i * d + j]) * rows[i * d + j];
    }
    // Scales the row to length 1: (3, 4) has a squared norm of 25, so inv is 0.2 and the row
    // becomes (0.6, 0.8). The hnswlib comparison relies on this, because its inner product equals
    // the cosine only for unit rows.
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t j = 0; j < d; ++j) rows[i * d + j] *= inv;
  }
  return rows;
}

std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) total += e.file_size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t points = 100000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--points") {
      points = std::stoul(argv[i + 1]);
    } else if (a == "--runs") {
      runs = std::stoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: bench_helvodb_index_files [--points N] [--runs R]\n");
      return 2;
    }
  }
  constexpr std::size_t kDim = 384;
  // mkdtemp writes the real name into this array, so it cannot be a pointer to a literal.
  char work_template[] = "/tmp/bench-index-files-XXXXXX";
  if (::mkdtemp(work_template) == nullptr) return 1;
  const fs::path work = work_template;
  const fs::path ours = work / "ours", floor_dir = work / "floor", peer_dir = work / "peer";
  fs::create_directories(ours);
  fs::create_directories(floor_dir);
  fs::create_directories(peer_dir);

  const std::vector<float> rows = mixture(points, kDim);
  helvodb::HnswParams params = helvodb::HnswParams::automatic(kDim);
  // The capacity follows --points, so the index is created with room for exactly the rows inserted
  // below.
  params.max_elements = points;
  std::printf(
      "bench_helvodb_index_files: %zu x %zu cosine, M %zu, ef_construction %zu, %u threads,"
      " best of %d\n",
      points, kDim, params.max_connections, params.ef_construction,
      std::thread::hardware_concurrency(), runs);

  auto start = std::chrono::steady_clock::now();
  auto created = HnswIndex::create(kDim, helvodb::DistanceMetric::Cosine, params, true);
  if (!created) return 1;
  std::unique_ptr<HnswIndex> index = std::move(*created);
  std::vector<helvodb::BatchEntry> batch(points);
  // Entry i pairs id i with the 384 floats that start at i * 384, so entry 2 begins at float 768.
  for (std::size_t i = 0; i < points; ++i) batch[i] = {i, {rows.data() + i * kDim, kDim}};
  // The call returns how many points went in; anything short of the full set ends the bench, as
  // later figures assume a complete index.
  if (index->insert_batch_parallel(batch) != points) return 1;
  // The build time includes creating the index and filling the batch list, but not generating the
  // rows.
  const double build = seconds_since(start);
  std::printf("build (insert_batch_parallel)         %8.3f s\n", build);

  // Each run saves into the same directory, so later runs meet the files of the run before. The
  // floor does likewise with its own directory.
  const double save = best_of(runs, [&] {
    if (!index->save(ours)) std::abort();
  });
  std::vector<std::pair<std::string, std::string>> files;
  // The saved files are read into memory before the floor is timed, so the floor measures writing
  // alone. Reading them also brings them into the page cache for the warm load below.
  for (const auto& e : fs::directory_iterator(ours)) {
    files.emplace_back(e.path().filename().string(), read_whole(e.path()));
  }
  const double floor_write = best_of(runs, [&] {
    for (const auto& [name, bytes] : files) write_and_sync(floor_dir / name, bytes);
  });
  const std::uint64_t bytes = dir_bytes(ours);
  std::printf("save (%5.1f MiB in %zu files)          %8.3f s\n", bytes / 1048576.0, files.size(),
              save);
  std::printf("floor: same bytes, one fsync per file  %8.3f s\n", floor_write);

  double load = best_of(runs, [&] {
    // loaded is local to the body, so each run also pays for destroying the index it has just
    // loaded.
    auto loaded = HnswIndex::load(ours, helvodb::StorageMode::Full);
    if (!loaded) {
      std::fprintf(stderr, "load failed: %s\n", loaded.error().message.c_str());
      std::abort();
    }
  });
  const double read_files = best_of(runs, [&] {
    for (const auto& e : fs::directory_iterator(ours)) {
      // Every saved file is expected to hold some bytes; an empty one stops the bench.
      if (read_whole(e.path()).empty()) std::abort();
    }
  });
  std::printf("load (warm)                            %8.3f s\n", load);
  std::printf("read its files whole (warm)            %8.3f s\n", read_files);
  std::printf("ratios:\n");
  ratio("save / write+fsync floor", save, floor_write, 1.5);
  ratio("load / reading its files", load, read_files, 2.0);
  // The target asks for loading in a twentieth of the build time: after a build of 60 s a load may
  // take 3 s.
  ratio("load / building", load, build, 0.05);

#ifdef TAVLO_WITH_HNSWLIB
  {
    // The space is passed by address and so is declared before the indexes that use it, which
    // makes it outlive them.
    hnswlib::InnerProductSpace space(kDim);
    auto peer = std::make_unique<hnswlib::HierarchicalNSW<float>>(
        &space, points, params.max_connections, params.ef_construction);
    start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // hardware_concurrency may return 0 when the number is unknown, and the stride below needs at
    // least one thread.
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < n; ++t) {
      threads.emplace_back([&, t] {
        // Each thread takes every n-th row from its own offset, so a row is added once and no
        // counter is shared. With 8 threads, thread 3 adds rows 3, 11, 19 and so on.
        for (std::size_t i = t; i < points; i += n) peer->addPoint(rows.data() + i * kDim, i);
      });
    }
    for (auto& t : threads) t.join();
    std::printf("hnswlib build                          %8.3f s\n", seconds_since(start));
    const std::string path = (peer_dir / "hnswlib.bin").string();
    const double peer_save = best_of(runs, [&] { peer->saveIndex(path); });
    // The constructor does the loading, and the object dies at the end of each run, so its
    // destruction is timed just as it is for the load above.
    const double peer_load =
        best_of(runs, [&] { hnswlib::HierarchicalNSW<float> loaded(&space, path, false, points); });
    std::printf("hnswlib saveIndex (%5.1f MiB, no fsync) %8.3f s\n",
                fs::file_size(path) / 1048576.0, peer_save);
    std::printf("hnswlib loadIndex (warm)               %8.3f s\n", peer_load);
    ratio("load / hnswlib loadIndex", load, peer_load, 1.2);
  }
#else
  std::printf("(hnswlib peer not built: configure with TAVLO_BENCH_PEERS)\n");
#endif
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
