// bench_helvodb_memory: the agent memory's snapshot file and its semantic query.
//
//   bench_helvodb_memory [--snapshot-facts N] [--facts M] [--queries Q]
//
// 1. A snapshot of N (10,000) facts of 384 values: AgentMemory::snapshot (reading the points,
//    writing the three documents and the registry, the HAMM framing and its CRC, the file
//    through a synced temporary and the directory sync) beside writing the same file's bytes to
//    a new file with one fsync. Target: at least 0.8x the floor's speed. The format is JSON text
//    of every float, so the bench also measures the format's own floor: writing the documents of
//    points already in memory plus the one-fsync write, and reports the snapshot against it.
// 2. semantic_query through the command frame (the argument's JSON read, the shared memory, the
//    search, the answer written) over M (100,000) facts beside the same Collection::search called
//    directly with the same k. Target <= 1.2x.
//
// Ratios are met/MISSED and never fail the program.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "file_floor.h"
#include "helvodb/agent/agent_memory.h"
#include "helvodb/core/log.h"
#include "helvodb/core/point_forms.h"
#include "helvodb/database/database.h"
#include "helvodb_commands/command_frame.h"
#include "helvodb_commands/helvodb_service.h"
#include "helvodb_commands/memory/memory_access.h"
#include "records/json/text_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace helvodb;

constexpr std::size_t kDim = 384;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_helvodb_memory: %s\n", what.c_str());
  std::exit(1);
}

struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "bench-memory-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<float> unit_vector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  float norm = 0;
  for (float& x : v) {
    x = normal(random);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (float& x : v) x /= norm;
  return v;
}

std::vector<Point> facts(std::size_t from, std::size_t count, std::mt19937& random) {
  std::vector<Point> points(count);
  for (std::size_t i = 0; i < count; ++i) {
    points[i].id = from + i;
    points[i].vector = unit_vector(random);
    JsonObject o;
    o.set("content",
          JsonValue("fact number " + std::to_string(from + i) + " about the notes of the week"));
    points[i].payload = JsonValue(std::move(o));
  }
  return points;
}

// Fills "_semantic_memory" of a database at `dir` with `count` facts, in batches.
void fill_semantic(const fs::path& dir, std::size_t count, std::mt19937& random) {
  auto db = Database::open(dir);
  if (!db) die(db.error().message());
  if (auto r = (*db)->create_collection(agent::kSemanticCollection, kDim, DistanceMetric::Cosine,
                                        StorageMode::Full);
      !r) {
    die(r.error().message());
  }
  auto collection = helvodb::writable((*db)->get_vector_collection(agent::kSemanticCollection));
  constexpr std::size_t kBatch = 5000;
  for (std::size_t from = 1; from <= count; from += kBatch) {
    const std::size_t n = std::min(kBatch, count - from + 1);
    if (auto r = collection->upsert(facts(from, n, random)); !r) die(r.error().message());
  }
  if (auto r = collection->flush(); !r) die(r.error().message());
}

void report(const char* name, double ratio, double target, bool at_least) {
  const bool met = at_least ? ratio >= target : ratio <= target;
  std::printf("  %-58s %6.3f  (target %s %.2f) %s\n", name, ratio, at_least ? ">=" : "<=", target,
              met ? "met" : "MISSED");
}

void snapshot_part(std::size_t count) {
  std::printf("1. snapshot of %zu facts of %zu values\n", count, kDim);
  Scratch scratch;
  std::mt19937 random(7);
  fill_semantic(scratch.path / "db", count, random);
  auto db = Database::open(scratch.path / "db");
  if (!db) die(db.error().message());
  auto memory = agent::AgentMemory::create(*db, kDim);
  if (!memory) die(memory.error().message());
  (*memory)->attach_snapshots(scratch.path / "snapshots", 4);

  std::vector<double> ours, floor, format_floor, documents;
  std::uintmax_t bytes = 0;
  for (int round = 0; round < 5; ++round) {
    std::uint64_t version = 0;
    ours.push_back(timed([&] {
      auto v = (*memory)->snapshot();
      if (!v) die(v.error().message());
      version = *v;
    }));
    const fs::path file = scratch.path / "snapshots" / agent::snapshot_file_name(version);
    const std::string content = bench_floor::read_whole(file);
    bytes = content.size();
    const fs::path copy = scratch.path / ("floor-" + std::to_string(round));
    floor.push_back(timed([&] { bench_floor::write_and_sync(copy, content); }));
    fs::remove(copy);
    documents.push_back(timed([&] {
      if (!(*memory)->semantic().serialize()) die("serialize");
    }));

    // The format's floor: the documents written from points already in memory, the TTL bytes,
    // the framing, and the same one-fsync write.
    auto collection = helvodb::writable((*db)->get_vector_collection(agent::kSemanticCollection));
    std::vector<std::uint64_t> ids = (*memory)->semantic().ids().copy();
    std::vector<Point> points;
    for (auto& p : collection->fetch_points(ids)) {
      if (p) points.push_back(std::move(*p));
    }
    format_floor.push_back(timed([&] {
      agent::MemorySnapshotSections s;
      write_memory_snapshot(points, {}, s.semantic);
      s.episodic = R"({"points":[],"edges":[]})";
      s.procedural = s.episodic;
      s.ttl = std::string(8, '\0');
      bench_floor::write_and_sync(copy, agent::encode_memory_snapshot(s));
    }));
    fs::remove(copy);
  }
  const double o = median(ours), f = median(floor), ff = median(format_floor);
  std::printf(
      "  file %.1f MiB; snapshot %.1f ms (its semantic document alone %.1f ms), write+fsync %.1f "
      "ms, format floor %.1f ms\n",
      double(bytes) / (1 << 20), o * 1e3, median(documents) * 1e3, f * 1e3, ff * 1e3);
  report("snapshot speed / writing its bytes with one fsync", f / o, 0.8, true);
  report("snapshot speed / the format's floor (documents + write)", ff / o, 0.8, true);
}

void query_part(std::size_t count, int queries) {
  std::printf("2. semantic_query through the frame over %zu facts\n", count);
  Scratch scratch;
  std::mt19937 random(11);
  const fs::path dir = scratch.path / "index" / "helvodb";
  fill_semantic(dir, count, random);
  auto state = tavlo::helvodb_commands::make_helvodb_state(dir, nullptr);
  auto memory = tavlo::helvodb_commands::memory::agent_memory(*state);
  if (!memory) die(memory.error().message());
  auto collection =
      helvodb::writable((*memory)->database()->get_vector_collection(agent::kSemanticCollection));
  const tavlo::helvodb_commands::CommandTable table =
      tavlo::helvodb_commands::helvodb_command_table();

  std::vector<std::vector<float>> vectors;
  std::vector<tavlo::records::json::Value> args;
  for (int i = 0; i < queries; ++i) {
    vectors.push_back(unit_vector(random));
    std::string text = "{\"request\":{\"embedding\":[";
    for (std::size_t d = 0; d < kDim; ++d) {
      if (d != 0) text += ',';
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.9g", double(vectors.back()[d]));
      text += buf;
    }
    text += "],\"topK\":10}}";
    auto parsed = tavlo::records::json::parse(text);
    if (!parsed) die("argument");
    args.push_back(std::move(*parsed));
  }
  // Warm both paths once.
  (void)collection->search(vectors[0], 10);
  (void)tavlo::helvodb_commands::run_helvodb_command(table, *state, "semantic_query", args[0]);

  std::vector<double> frame_rounds, direct_rounds;
  for (int round = 0; round < 5; ++round) {
    direct_rounds.push_back(timed([&] {
      for (int i = 0; i < queries; ++i) {
        auto hits = collection->search(vectors[static_cast<std::size_t>(i)], 10);
        if (!hits || hits->empty()) die("direct search");
      }
    }));
    frame_rounds.push_back(timed([&] {
      for (int i = 0; i < queries; ++i) {
        auto reply = tavlo::helvodb_commands::run_helvodb_command(
            table, *state, "semantic_query", args[static_cast<std::size_t>(i)]);
        if (!reply || reply->kind != tavlo::helvodb_commands::CommandReply::Kind::answer) {
          die("semantic_query");
        }
      }
    }));
  }
  const double fr = median(frame_rounds), di = median(direct_rounds);
  std::printf("  %d queries: frame %.3f ms each, Collection::search %.3f ms each\n", queries,
              fr * 1e3 / queries, di * 1e3 / queries);
  report("semantic_query through the frame / Collection::search", fr / di, 1.2, false);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t snapshot_facts = 10000, facts_count = 100000;
  int queries = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::atol(argv[i + 1]);
    if (flag == "--snapshot-facts") snapshot_facts = static_cast<std::size_t>(value);
    if (flag == "--facts") facts_count = static_cast<std::size_t>(value);
    if (flag == "--queries") queries = static_cast<int>(value);
  }
  helvodb::set_log_sink([](const helvodb::LogRecord& r) {
    if (r.level == helvodb::LogLevel::error) std::fprintf(stderr, "%s\n", r.message.c_str());
  });
  snapshot_part(snapshot_facts);
  query_part(facts_count, queries);
  return 0;
}
