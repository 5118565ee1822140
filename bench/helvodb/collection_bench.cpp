// bench_helvodb_collection: a collection's write road and its recovery, on 100,000 x 384
// vectors (a fixed-seed Gaussian mixture, normalised, cosine) each with a 1 KiB text payload.
//
//   bench_helvodb_collection [--points N] [--batch B] [--tail T] [--keep DIR]
//                                              (DIR: a copy of the folder recovered in step 4,
//                                               as the killed child left it, for --open-only)
//   bench_helvodb_collection --open-only DIR   (the text restore and the open of a kept folder;
//                                               the open may write to DIR: time a copy)
//
// 1. Upserts in batches of B (in a child process, which is then killed with SIGKILL before any
//    flush) beside the peers building the same: hnswlib inserting the vectors on every core plus
//    SQLite (WAL, synchronous=FULL, one transaction per batch) storing the payloads. Target
//    <= 1.0x their sum.
// 2. Recovery of that directory (nothing flushed: every vector goes back into the index, the
//    text index is rebuilt from the payloads) beside our own parallel build of the same index.
//    Target <= 1.2x. Its floor is what the open must do by its own steps, measured one by one.
// 3. FLUSH FULL of the recovered collection beside writing the bytes it wrote, one fsync per
//    file. Target <= 1.5x.
// 4. Recovery after a child reopened it, upserted T more points and was killed: beside reading
//    every file of the directory whole (its I/O floor). Target <= 2.0x. Recovery is timed until
//    the open returns; letting the collection go (and stopping its tail's link) is printed apart.
//
// The peers are compiled in only for `make bench` (TAVLO_BENCH_PEERS). Ratios are met/MISSED and
// never fail the program.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "file_floor.h"
#include "helvodb/collection/collection.h"
#include "helvodb/core/log.h"
#include "helvodb/index/parallel.h"

#ifdef TAVLO_WITH_PEERS
#include <hnswlib/hnswlib.h>
#include <sqlite3.h>
#endif

namespace {

namespace fs = std::filesystem;
using bench_floor::read_whole;
using bench_floor::write_and_sync;
using namespace helvodb;

constexpr std::size_t kDim = 384;
constexpr std::size_t kTextBytes = 1024;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return seconds_since(start);
}

void ratio(const char* name, double ours, double other, double target) {
  const double r = ours / other;
  std::printf("  %-52s %6.3f  (target <= %.2f) %s\n", name, r, target,
              r <= target ? "met" : "MISSED");
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_helvodb_collection: %s\n", what.c_str());
  std::exit(1);
}

// Rows [first, first + n) of the mixture: row i depends only on i, so a child makes the same.
std::vector<float> mixture_rows(std::size_t first, std::size_t n) {
  std::mt19937 centre_gen(384);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(64 * kDim);
  for (float& x : centres) x = normal(centre_gen);
  std::vector<float> rows(n * kDim);
  for (std::size_t r = 0; r < n; ++r) {
    std::mt19937 gen(static_cast<std::uint32_t>(first + r) * 2654435761u + 1);
    const float* c = centres.data() + (gen() % 64) * kDim;
    double norm = 0;
    float* row = rows.data() + r * kDim;
    for (std::size_t j = 0; j < kDim; ++j) {
      row[j] = c[j] + 0.6f * normal(gen);
      norm += static_cast<double>(row[j]) * row[j];
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t j = 0; j < kDim; ++j) row[j] *= inv;
  }
  return rows;
}

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::mt19937 gen(1024);
    std::vector<std::string> out;
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      const std::size_t len = 3 + gen() % 8;
      for (std::size_t j = 0; j < len; ++j) w.push_back(static_cast<char>('a' + gen() % 26));
      out.push_back(std::move(w));
    }
    return out;
  }();
  return words;
}

// A text of exactly 1 KiB of words (Zipf-like choice), fixed by the point id.
std::string text_of(std::uint64_t id) {
  const auto& words = vocabulary();
  std::mt19937 gen(static_cast<std::uint32_t>(id) * 40503u + 7);
  std::string out;
  out.reserve(kTextBytes + 16);
  while (out.size() < kTextBytes) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    const std::size_t pick = static_cast<std::size_t>(std::pow(u, 3.0) * (words.size() - 1));
    if (!out.empty()) out.push_back(' ');
    out += words[pick];
  }
  out.resize(kTextBytes);
  if (out.back() == ' ') out.back() = 'x';
  return out;
}

JsonValue payload_of(std::uint64_t id) {
  JsonObject o;
  o.set("text", JsonValue(text_of(id)));
  return JsonValue(std::move(o));
}

std::vector<Point> batch_of(std::size_t first, std::size_t n) {
  const std::vector<float> rows = mixture_rows(first, n);
  std::vector<Point> points(n);
  index_parallel_for(n, 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      points[i].id = first + i;
      points[i].vector.assign(rows.begin() + static_cast<std::ptrdiff_t>(i * kDim),
                              rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDim));
      points[i].payload = payload_of(first + i);
    }
  });
  return points;
}

CollectionConfig bench_config() {
  CollectionConfig c;
  c.name = "bench";
  c.dimension = kDim;
  c.metric = DistanceMetric::Cosine;
  c.schema_version = kCurrentSchemaVersion;
  return c;
}

HnswParams bench_params(std::size_t points) {
  HnswParams p = HnswParams::automatic(kDim);
  p.max_elements = points;
  return p;
}

// Child: upserts [first, first + n) in batches, prints the seconds the upserts took (batches
// prepared beforehand are not counted), then dies by SIGKILL with nothing flushed.
[[noreturn]] void child_upsert(const fs::path& dir, std::size_t first, std::size_t n,
                               std::size_t batch, bool create, std::size_t capacity) {
  std::vector<std::vector<Point>> batches;
  for (std::size_t at = 0; at < n; at += batch) {
    batches.push_back(batch_of(first + at, std::min(batch, n - at)));
  }
  HelvoResult<Collection> c = create
                                  ? Collection::create(dir, bench_config(), bench_params(capacity))
                                  : Collection::open(dir);
  if (!c) die("child open: " + c.error().message());
  const double seconds = timed([&] {
    for (auto& b : batches) {
      if (auto r = c->upsert(std::move(b)); !r) die("upsert: " + r.error().message());
    }
  });
  std::printf("%.6f\n", seconds);
  std::fflush(stdout);
  ::raise(SIGKILL);
  std::abort();
}

// Runs this program with `args` and answers the first number it printed.
double run_child(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) die("the child did not die by SIGKILL");
  return std::strtod(text.c_str(), nullptr);
}

struct FileStamp {
  std::uintmax_t size;
  std::int64_t mtime_ns;
  ino_t ino;
  bool operator==(const FileStamp&) const = default;
};

std::map<std::string, FileStamp> stamps(const fs::path& dir) {
  std::map<std::string, FileStamp> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    out[e.path().filename().string()] = {
        static_cast<std::uintmax_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_ino};
  }
  return out;
}

std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

#ifdef TAVLO_WITH_PEERS
double peer_hnswlib_build(std::size_t points, const HnswParams& params) {
  const std::vector<float> rows = mixture_rows(0, points);
  hnswlib::InnerProductSpace space(kDim);
  auto peer = std::make_unique<hnswlib::HierarchicalNSW<float>>(
      &space, points, params.max_connections, params.ef_construction);
  return timed([&] {
    std::vector<std::thread> threads;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < n; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < points; i += n) peer->addPoint(rows.data() + i * kDim, i);
      });
    }
    for (auto& t : threads) t.join();
  });
}

double peer_sqlite_payloads(const fs::path& dir, std::size_t points, std::size_t batch) {
  std::vector<std::string> payloads(points);
  for (std::size_t i = 0; i < points; ++i) payloads[i] = json_value_text(payload_of(i));
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "peer.sqlite").c_str(), &db) != SQLITE_OK) die("sqlite open");
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                   "CREATE TABLE points (id INTEGER PRIMARY KEY, payload TEXT NOT NULL);",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    die("sqlite schema");
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO points VALUES (?, ?)", -1, &insert, nullptr);
  const double seconds = timed([&] {
    for (std::size_t at = 0; at < points; at += batch) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (std::size_t i = at; i < std::min(points, at + batch); ++i) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_text(insert, 2, payloads[i].data(), static_cast<int>(payloads[i].size()),
                          SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) die("sqlite insert");
        sqlite3_reset(insert);
      }
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die("commit");
    }
  });
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  set_log_sink([](const LogRecord& r) {
    if (r.level == LogLevel::error) std::fprintf(stderr, "error: %s\n", r.message.c_str());
  });
  if (argc >= 2 && std::string(argv[1]) == "--child-upsert" && argc == 8) {
    child_upsert(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]),
                 std::string(argv[6]) == "create", std::stoul(argv[7]));
  }
  if (argc == 3 && std::string(argv[1]) == "--open-only") {
    const double text = timed([&] {
      if (!load_bm25(argv[2])) die("bm25");
    });
    std::optional<Collection> opened;
    const double open = timed([&] {
      auto c = Collection::open(argv[2]);
      if (!c) die("open: " + c.error().message());
      opened = std::move(*c);
    });
    const double let_go = timed([&] { opened.reset(); });
    std::printf("text restore %.3f s, open %.3f s (let go %.3f s)\n", text, open, let_go);
    return 0;
  }
  std::size_t points = 100000, batch = 1000, tail = 1000;
  fs::path keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--points") {
      points = std::stoul(argv[i + 1]);
    } else if (a == "--batch") {
      batch = std::stoul(argv[i + 1]);
    } else if (a == "--tail") {
      tail = std::stoul(argv[i + 1]);
    } else if (a == "--keep") {
      keep = argv[i + 1];
    } else {
      std::fprintf(
          stderr,
          "usage: bench_helvodb_collection [--points N] [--batch B] [--tail T] [--keep DIR]\n");
      return 2;
    }
  }
  char work_template[] = "/tmp/bench-collection-XXXXXX";
  if (::mkdtemp(work_template) == nullptr) return 1;
  const fs::path work = work_template;
  const fs::path dir = work / "bench";
  const HnswParams params = bench_params(points + tail);
  std::printf(
      "bench_helvodb_collection: %zu x %zu cosine, 1 KiB texts, batches of %zu, M %zu, "
      "ef_construction %zu, %u threads\n",
      points, kDim, batch, params.max_connections, params.ef_construction,
      std::thread::hardware_concurrency());

  // 1. The upserts, in a child killed before any flush.
  const double upsert = run_child({"--child-upsert", dir.string(), "0", std::to_string(points),
                                   std::to_string(batch), "create", std::to_string(points + tail)});
  std::printf("upsert (%zu batches, then SIGKILL)                   %8.3f s\n",
              (points + batch - 1) / batch, upsert);

  // 2. Recovery with nothing flushed, and what its own steps cost on their own.
  Collection recovered;
  const double recover_unflushed = timed([&] {
    auto c = Collection::open(dir);
    if (!c) die("open: " + c.error().message());
    recovered = *c;
  });
  std::printf("recovery before any flush (%5.0f MiB on disk)        %8.3f s\n",
              dir_bytes(dir) / 1048576.0, recover_unflushed);
  const std::vector<float> rows = mixture_rows(0, points);
  double build = 0;
  double upsert_index_floor = 0;
  {
    auto created = HnswIndex::create(kDim, DistanceMetric::Cosine, params, true);
    if (!created) die("index");
    std::vector<BatchEntry> entries(points);
    for (std::size_t i = 0; i < points; ++i) entries[i] = {i, {rows.data() + i * kDim, kDim}};
    build = timed([&] {
      if ((*created)->insert_batch_parallel(entries) != points) die("build");
    });
    // The upsert's own index work: the same vectors inserted batch by batch, as the upsert hands
    // them to the index.
    double batched = 0;
    {
      auto by_batch = HnswIndex::create(kDim, DistanceMetric::Cosine, params, true);
      if (!by_batch) die("index");
      batched = timed([&] {
        for (std::size_t at = 0; at < points; at += batch) {
          const std::size_t n = std::min(batch, points - at);
          (void)(*by_batch)->insert_batch_parallel(std::span(entries).subspan(at, n));
        }
      });
    }
    upsert_index_floor = batched;
    const fs::path saved = work / "saved";
    fs::create_directories(saved);
    const double save = timed([&] {
      if (!(*created)->save(saved)) die("save");
    });
    fs::remove_all(saved);
    std::vector<std::pair<std::uint64_t, JsonValue>> payloads;
    double read_payloads = timed([&] {
      recovered.payload_storage->read([&](const std::unique_ptr<LogPayloadStorage>& p) {
        for (std::uint64_t id : p->ids()) {
          auto v = p->retrieve(id);
          if (v && *v) payloads.emplace_back(id, std::move(**v));
        }
        return 0;
      });
    });
    std::vector<std::pair<std::uint64_t, const JsonValue*>> refs;
    for (const auto& [id, v] : payloads) refs.emplace_back(id, &v);
    const double text = timed([&] { (void)rebuild_bm25(refs); });
    std::printf("  our parallel build of the index                    %8.3f s\n", build);
    std::printf("  our index built in batches of %-5zu                 %8.3f s\n", batch, batched);
    std::printf("  floor steps: index save %.3f s, payloads read %.3f s, text index %.3f s\n", save,
                read_payloads, text);
    const double floor = build + save + read_payloads + text;
    std::printf("  floor: build + save + payload read + text rebuild  %8.3f s\n", floor);
    std::printf("ratios:\n");
    ratio("recovery before any flush / our parallel build", recover_unflushed, build, 1.2);
    ratio("recovery before any flush / its own steps' floor", recover_unflushed, floor, 1.2);
  }

  // 3. FLUSH FULL beside writing what it wrote.
  const auto before = stamps(dir);
  const double flush_full = timed([&] {
    if (auto r = recovered.flush_full(); !r) die("flush_full: " + r.error().message());
  });
  const auto after = stamps(dir);
  std::vector<std::pair<std::string, std::string>> written;
  std::uint64_t written_bytes = 0;
  for (const auto& [name, stamp] : after) {
    const auto it = before.find(name);
    if (it != before.end() && it->second == stamp) continue;
    written.emplace_back(name, read_whole(dir / name));
    written_bytes += stamp.size;
  }
  const fs::path floor_dir = work / "floor";
  fs::create_directories(floor_dir);
  const double write_floor = timed([&] {
    for (const auto& [name, bytes] : written) write_and_sync(floor_dir / name, bytes);
  });
  fs::remove_all(floor_dir);
  std::printf("FLUSH FULL (%5.1f MiB in %zu files)                  %8.3f s\n",
              written_bytes / 1048576.0, written.size(), flush_full);
  std::printf("  floor: same bytes, one fsync per file              %8.3f s\n", write_floor);
  // Encoding the text index's snapshot is work its format asks for before any byte is written.
  const double text_encode = timed([&] {
    recovered.bm25->read(
        [](const std::unique_ptr<Bm25Index>& b) { return b->encode_snapshot().size(); });
  });
  std::printf("  floor: + text snapshot encoding (%.3f s)           %8.3f s\n", text_encode,
              write_floor + text_encode);
  ratio("FLUSH FULL / write+fsync floor", flush_full, write_floor, 1.5);
  ratio("FLUSH FULL / write+fsync + text encoding floor", flush_full, write_floor + text_encode,
        1.5);
  recovered = Collection();

  // 4. A child upserts the tail after the FLUSH FULL and is killed; recovery beside reading the
  // directory.
  const double tail_upsert =
      run_child({"--child-upsert", dir.string(), std::to_string(points), std::to_string(tail),
                 std::to_string(batch), "open", std::to_string(points + tail)});
  std::printf("tail upsert of %zu after FLUSH FULL, then SIGKILL     %8.3f s\n", tail, tail_upsert);
  if (!keep.empty()) fs::copy(dir, keep, fs::copy_options::recursive);
  // Recovery ends when the open returns the collection: the tail then waits in the pending
  // buffer (searched exactly) while a thread of its own links it. The collection is let go
  // outside the timing, before the floor is read, so that no link runs beside the floor.
  std::optional<Collection> reopened;
  const double recover_flushed = timed([&] {
    auto c = Collection::open(dir);
    if (!c) die("open: " + c.error().message());
    reopened = std::move(*c);
  });
  const double let_go = timed([&] { reopened.reset(); });
  const double read_floor = timed([&] {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) (void)read_whole(e.path());
    }
  });
  std::printf("recovery after the tail (%5.0f MiB on disk)          %8.3f s\n",
              dir_bytes(dir) / 1048576.0, recover_flushed);
  std::printf("  floor: reading every file whole (warm)             %8.3f s\n", read_floor);
  std::printf("  (then letting the collection go, not counted:      %8.3f s)\n", let_go);
  // The open's own steps where its format and algorithm ask for more than reading: the saved
  // index decoded, the tail's vectors linked into it (gap recovery), the text snapshot decoded
  // with its log, and every payload read (the label index is rebuilt from them).
  double load_index = 0, link_tail = 0, text_restore = 0, payload_scan = 0;
  {
    std::unique_ptr<HnswIndex> loaded;
    load_index = timed([&] {
      auto l = HnswIndex::load(dir, StorageMode::Full);
      if (!l) die("load: " + l.error().message);
      loaded = std::move(*l);
    });
    const std::vector<float> tail_rows = mixture_rows(points, tail);
    std::vector<BatchEntry> entries(tail);
    for (std::size_t i = 0; i < tail; ++i) {
      entries[i] = {points + i, {tail_rows.data() + i * kDim, kDim}};
    }
    link_tail = timed([&] { (void)loaded->insert_batch_parallel(entries); });
    text_restore = timed([&] {
      if (!load_bm25(dir)) die("bm25");
    });
    payload_scan = timed([&] {
      auto p = LogPayloadStorage::open(dir);
      if (!p) die("payloads");
      for (std::uint64_t id : (*p)->ids()) (void)(*p)->retrieve(id);
    });
  }
  const double steps_floor = load_index + link_tail + text_restore + payload_scan;
  std::printf(
      "  floor steps: index load %.3f s, tail linked %.3f s, text restore %.3f s, payload scan "
      "%.3f s\n",
      load_index, link_tail, text_restore, payload_scan);
  std::printf("  floor: the open's own steps                        %8.3f s\n", steps_floor);
  ratio("recovery after FLUSH FULL + tail / I/O floor", recover_flushed, read_floor, 2.0);
  ratio("recovery after FLUSH FULL + tail / its own steps' floor", recover_flushed, steps_floor,
        2.0);

#ifdef TAVLO_WITH_PEERS
  const fs::path peer_dir = work / "peer";
  fs::create_directories(peer_dir);
  const double hnswlib = peer_hnswlib_build(points, params);
  const double sqlite = peer_sqlite_payloads(peer_dir, points, batch);
  std::printf("hnswlib build (all cores)                            %8.3f s\n", hnswlib);
  std::printf("SQLite payloads (WAL, synchronous=FULL, a transaction per batch) %8.3f s\n", sqlite);
  ratio("upsert / (hnswlib build + SQLite payloads)", upsert, hnswlib + sqlite, 1.0);
  // Where the index's own insertion (neighbour selection with back-links and pruning, in the
  // upsert's batches) is slower than the peer's, that is the floor of the write road.
  std::printf("  floor: our index in batches + SQLite payloads      %8.3f s\n",
              upsert_index_floor + sqlite);
  ratio("upsert / (our index in batches + SQLite payloads)", upsert, upsert_index_floor + sqlite,
        1.0);
#else
  ratio("upsert / our index built in batches", upsert, upsert_index_floor, 1.0);
  std::printf("(hnswlib and SQLite peers not built: configure with TAVLO_BENCH_PEERS)\n");
#endif
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
