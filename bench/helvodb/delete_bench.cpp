// bench_helvodb_delete: delete_points of 1,000,000 ids (the 10,000 stored points of a collection
// among ids that never existed) beside its floor: the bytes the delete appended to its logs,
// appended to an existing file in one write with one fsync, in the same run. Target <= 1.5x.
// A second, looser floor is printed beside it: each log's bytes written to a new file with one
// fsync each (three syncs, each also making a new file's size and place durable). Prints
// met/MISSED and never fails.
//
// An fsync on a disk shared with other work costs from under a millisecond to tens of them, so
// one pair of timings says little: each round builds a fresh collection, and the rounds take
// the two sides in turn (the delete first, then the floor first), so that neither always runs
// on the disk the other just left busy. The verdict is on the median of the rounds' ratios.
//
// A delete must read every id of its request at least once, which no log floor does: with few
// stored points that read (8 MB for a million ids, from memory, since it outgrows the caches) is
// a large part of the time. So a third line times it alone, on the index's threads in the pieces
// the delete's probe takes, and sets the delete beside the floor plus that read.
//
//   bench_helvodb_delete [--stored N] [--ids N] [--rounds N]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "file_floor.h"
#include "helvodb/collection/collection.h"
#include "helvodb/index/parallel.h"
#include "records/json/text_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace helvodb;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_helvodb_delete: %s\n", what.c_str());
  std::exit(1);
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

struct Round {
  double ours = 0;
  double floor = 0;    // one append of all the bytes, one fsync
  double per_log = 0;  // a new file per log, one fsync each
  double read = 0;     // every id of the request read once, nothing else
  std::uintmax_t bytes = 0;
};

// Every id of `ids` read once on the index's threads, in the pieces of the delete's probe.
double read_request(const std::vector<std::uint64_t>& ids) {
  constexpr std::size_t kPiece = 1 << 15;
  const std::size_t pieces = (ids.size() + kPiece - 1) / kPiece;
  std::vector<std::uint64_t> sums(pieces);
  const auto t = std::chrono::steady_clock::now();
  index_parallel_for(pieces, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t piece = begin; piece < end; ++piece) {
      std::uint64_t sum = 0;
      const std::size_t stop = std::min(ids.size(), (piece + 1) * kPiece);
      for (std::size_t i = piece * kPiece; i < stop; ++i) sum += ids[i];
      sums[piece] = sum;
    }
  });
  const double seconds = seconds_since(t);
  std::uint64_t all = 0;
  for (std::uint64_t x : sums) all ^= x;
  volatile std::uint64_t kept = all;  // the sums are used, so the reads are made
  (void)kept;
  return seconds;
}

// One fresh collection of `stored` points in `work`, the delete of `ids` timed, and the floors:
// the bytes the delete added to its logs, appended at once to a file that exists (made and synced
// before the clock starts, as the logs were), and each log's bytes to a new file of its own. The
// floors run first when `floor_first` (with the byte counts of an earlier round: the same points
// and ids make the same log bytes).
Round run_round(const fs::path& work, std::size_t stored, const std::vector<std::uint64_t>& ids,
                bool floor_first, const std::vector<std::uintmax_t>& known_growth,
                std::vector<std::uintmax_t>& growth) {
  const fs::path dir = work / "c";
  CollectionConfig config;
  config.name = "c";
  config.dimension = 16;
  config.metric = DistanceMetric::Euclidean;
  config.schema_version = kCurrentSchemaVersion;
  auto created = Collection::create(dir, config);
  if (!created) die(created.error().message());
  Collection c = std::move(*created);
  std::mt19937_64 rng(73);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  for (std::size_t at = 0; at < stored; at += 1000) {
    std::vector<Point> points;
    for (std::size_t i = at; i < std::min(stored, at + 1000); ++i) {
      std::vector<float> v(16);
      for (float& x : v) x = unit(rng);
      auto payload = tavlo::records::json::parse(R"({"text":"note )" + std::to_string(i) + R"("})");
      points.push_back(Point{i, std::move(v), std::move(*payload), std::nullopt});
    }
    if (auto r = c.upsert(std::move(points)); !r) die(r.error().message());
  }
  const char* logs[] = {"vectors.wal", "payloads.log", "bm25.wal"};
  Round round;
  const fs::path floor_log = work / "floor-log";
  bench_floor::write_and_sync(floor_log, std::string(4096, 'x'));
  const auto floor = [&](const std::vector<std::uintmax_t>& grown) {
    std::uintmax_t all = 0;
    for (std::uintmax_t g : grown) all += g;
    round.bytes = all;
    {
      const std::string data(static_cast<std::size_t>(all), 'x');
      const auto t = std::chrono::steady_clock::now();
      bench_floor::append_and_sync(floor_log, data);
      round.floor = seconds_since(t);
    }
    for (std::size_t i = 0; i < std::size(logs); ++i) {
      const std::string data(static_cast<std::size_t>(grown[i]), 'x');
      const auto t = std::chrono::steady_clock::now();
      bench_floor::write_and_sync(work / (std::string("floor-") + logs[i]), data);
      round.per_log += seconds_since(t);
    }
    round.read = read_request(ids);
  };
  if (floor_first) floor(known_growth);
  std::vector<std::uintmax_t> before;
  for (const char* l : logs) before.push_back(size_or_zero(dir / l));
  const auto start = std::chrono::steady_clock::now();
  if (auto r = c.delete_points(ids); !r) die(r.error().message());
  round.ours = seconds_since(start);
  if (c.point_count() != 0) die("points left after the delete");
  growth.clear();
  for (std::size_t i = 0; i < std::size(logs); ++i) {
    growth.push_back(size_or_zero(dir / logs[i]) - before[i]);
  }
  if (!floor_first) floor(growth);
  return round;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t stored = 10000, total = 1000000, rounds = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--stored") {
      stored = std::stoul(argv[i + 1]);
    } else if (a == "--ids") {
      total = std::stoul(argv[i + 1]);
    } else if (a == "--rounds") {
      rounds = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: bench_helvodb_delete [--stored N] [--ids N] [--rounds N]\n");
      return 2;
    }
  }
  // The stored ids spread among ids that never existed.
  std::vector<std::uint64_t> ids;
  ids.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    ids.push_back(i % (total / stored) == 0 ? i / (total / stored) : 10000000 + i);
  }
  std::printf("bench_helvodb_delete: delete_points of %zu ids, %zu of them stored, %zu rounds\n",
              total, stored, rounds);
  std::vector<double> ours, floors, per_logs, reads, ratios, per_log_ratios, read_ratios;
  std::vector<std::uintmax_t> growth, known;
  std::uintmax_t bytes = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    char work_template[] = "/tmp/bench-delete-XXXXXX";
    if (::mkdtemp(work_template) == nullptr) return 1;
    const fs::path work = work_template;
    const bool floor_first = r % 2 == 1;
    const Round round = run_round(work, stored, ids, floor_first, known, growth);
    known = growth;
    bytes = round.bytes;
    ours.push_back(round.ours);
    floors.push_back(round.floor);
    per_logs.push_back(round.per_log);
    ratios.push_back(round.ours / round.floor);
    per_log_ratios.push_back(round.ours / round.per_log);
    reads.push_back(round.read);
    read_ratios.push_back(round.ours / (round.floor + round.read));
    std::printf(
        "  round %zu (%s first): delete %7.2f ms, floor %7.2f ms, ratio %6.2f"
        " | per-log floor %7.2f ms, ratio %6.2f | request read %6.2f ms\n",
        r + 1, floor_first ? "floor" : "delete", round.ours * 1e3, round.floor * 1e3,
        round.ours / round.floor, round.per_log * 1e3, round.ours / round.per_log,
        round.read * 1e3);
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  std::printf("  delete_points, median                %8.4f s (%ju log bytes)\n", median(ours),
              bytes);
  std::printf("  floor: the same bytes, one append, one fsync %8.4f s (median)\n", median(floors));
  std::printf("  per-log floor: a new file and fsync per log    %8.4f s (median)\n",
              median(per_logs));
  std::printf("  request read: every id read once, nothing else %8.4f s (median)\n", median(reads));
  std::printf("  %-44s %6.2f  (the floor plus the request's read)\n",
              "delete_points / (floor + request read), median", median(read_ratios));
  const double per_log = median(per_log_ratios);
  std::printf("  %-44s %6.2f  (looser floor, for comparison)\n",
              "delete_points / per-log floor, median", per_log);
  const double r = median(ratios);
  std::printf("  %-44s %6.2f  (target <= 1.50) %s\n", "delete_points / floor, median", r,
              r <= 1.5 ? "met" : "MISSED");
  return 0;
}
