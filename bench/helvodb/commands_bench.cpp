// The "helvodb" command frame beside the engine it calls, one run, ratios with met/MISSED (never
// a failure):
//  - `search` through the frame (argument read into its request record, the database held,
//    Collection::search, the answer written) beside Collection::search called directly with
//    the same answer written, on 100,000 x 384 random vectors, top 10 (target <= 1.25x);
//  - the p99 latency of 8 searches running at once through the frame while `compact_storage`
//    runs over and over, beside the same 8 searches on an idle collection (target <= 2x).
//
//   build/bin/bench_helvodb_commands [--quick]   (--quick: 20,000 vectors)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helvodb/database/database.h"
#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_frame.h"
#include "helvodb_commands/helvodb_service.h"
#include "helvodb_commands/helvodb_state.h"
#include "records/json/value.h"

using Clock = std::chrono::steady_clock;
namespace hc = tavlo::helvodb_commands;
namespace json = tavlo::records::json;

namespace {

constexpr std::size_t kDimension = 384;
constexpr std::size_t kQueries = 300;
constexpr int kThreads = 8;

// Both times must be in the same unit, and `theirs` must not be zero, as it is the divisor. A
// ratio under 1 means ours was the faster: 120 us against 100 us gives 1.200, which meets a target
// of 1.25.
void verdict(const char* what, double ours, double theirs, double target, const char* unit) {
  const double ratio = ours / theirs;
  std::printf("  %-58s %9.3f %s vs %9.3f %s  ratio %.3f (target <= %.2f) %s\n", what, ours, unit,
              theirs, unit, ratio, target, ratio <= target ? "met" : "MISSED");
}

// The values are not normalised. Each call moves `rng` on by a vector's worth of draws, so the
// order of calls decides which data comes out.
std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> d(0.0F, 1.0F);
  std::vector<float> v(kDimension);
  for (float& x : v) x = d(rng);
  return v;
}

// Built ahead of the timed calls, so making this JSON costs the frame nothing; reading its 384
// numbers back on each call does. Widening float to double is exact, so the query keeps its
// values.
json::Value search_args(const std::vector<float>& q) {
  json::Array vector;
  vector.reserve(q.size());
  for (float x : q) vector.emplace_back(static_cast<double>(x));
  json::Object request;
  request.set("collection", json::Value("bench"));
  request.set("vector", json::Value(std::move(vector)));
  // The same 10 that the direct search asks for, so both sides look for equally many rows.
  request.set("topK", json::Value(10));
  json::Object args;
  args.set("request", json::Value(std::move(request)));
  return json::Value(std::move(args));
}

// Sorts its own copy and needs at least one value. With an even count it takes the upper of the
// two middle values: index 450 of 900.
double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// Needs at least one value. For 8 x 300 = 2400 latencies the index is 2376, which leaves 23 slower
// ones above it.
double p99(std::vector<double> v) {
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Per-query microseconds of 8 threads each running every query through the frame; while
// `busy` runs (when given) beside them.
std::vector<double> concurrent_latencies(const hc::CommandTable& table, hc::HelvoDbState& state,
                                         const std::vector<json::Value>& args) {
  // Sized before any thread starts, and each thread appends only to its own element, so no lock
  // disturbs the timings.
  std::vector<std::vector<double>> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < args.size(); ++i) {
        // Each thread starts 37 queries after the one before it and wraps at the end, so thread 7
        // begins at query 259 of 300. All queries are still run once per thread, but the threads
        // don't start on the same one.
        const json::Value& a = args[(i + static_cast<std::size_t>(t) * 37) % args.size()];
        const auto start = Clock::now();
        auto reply = hc::run_helvodb_command(table, state, "search", a);
        per[static_cast<std::size_t>(t)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Tested after the clock is read. A worker thread has no way to return an error to main,
        // so a failed search ends the whole process.
        if (!reply || reply->kind != hc::CommandReply::Kind::answer) std::abort();
      }
    });
  }
  // The per-thread results may be read only once every writer has finished.
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t points = quick ? 20000 : 100000;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavlo-bench-helvodb-commands-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same pid may have left, so the collection starts
  // empty.
  std::filesystem::remove_all(dir);
  {
    // Lives in this inner block so that the state and the collection are gone before the directory
    // is removed below.
    auto state = hc::make_helvodb_state(dir, nullptr);
    const hc::CommandTable table = hc::helvodb_command_table();
    auto db = state->database();
    if (!db || !(*db)->create_collection("bench", kDimension, helvodb::DistanceMetric::Cosine,
                                         helvodb::StorageMode::Full)) {
      std::fprintf(stderr, "cannot create the collection\n");
      return 1;
    }
    helvodb::Collection collection = *helvodb::writable((*db)->get_vector_collection("bench"));
    // A fixed seed repeats the same data on each run. The queries are drawn after the points from
    // this generator, so a quick run gets other queries than a full one.
    std::mt19937 rng(60);
    std::printf("bench_helvodb_commands: %zu x %zu vectors, top 10, %zu queries\n", points,
                kDimension, kQueries);
    // This time includes drawing the random vectors and making the payloads, not just the upserts.
    const auto build_start = Clock::now();
    for (std::size_t at = 0; at < points; at += 5000) {
      std::vector<helvodb::Point> batch;
      for (std::size_t i = at; i < std::min(points, at + 5000); ++i) {
        json::Object payload;
        payload.set("n", json::Value(static_cast<std::uint64_t>(i)));
        // Ids start at 1 while `n` starts at 0, so point 1 carries n = 0.
        batch.push_back({i + 1, random_vector(rng), json::Value(std::move(payload)), std::nullopt});
      }
      if (!collection.upsert(std::move(batch))) return 1;
    }
    std::printf("  built in %.1f s\n",
                std::chrono::duration<double>(Clock::now() - build_start).count());

    std::vector<std::vector<float>> queries;
    std::vector<json::Value> args;
    for (std::size_t i = 0; i < kQueries; ++i) {
      queries.push_back(random_vector(rng));
      args.push_back(search_args(queries.back()));
    }
    // Warm both paths, then alternate rounds so neither gets a warmer cache.
    std::vector<double> direct, frame;
    // Round 0 only warms up; the other three give 3 x 300 = 900 samples a side.
    for (int round = 0; round < 4; ++round) {
      for (std::size_t i = 0; i < kQueries; ++i) {
        auto start = Clock::now();
        auto found = collection.search(queries[i], 10);
        if (!found) return 1;
        // Writing the answer belongs inside the direct timing, because the frame's time covers its
        // answer too.
        const std::string text =
            hc::search_response(hc::to_search_rows(std::move(*found)), hc::elapsed_ms(start));
        const double d = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        start = Clock::now();
        auto reply = hc::run_helvodb_command(table, *state, "search", args[i]);
        const double f = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!reply || reply->kind != hc::CommandReply::Kind::answer || text.size() < 10) return 1;
        if (round > 0) {
          direct.push_back(d);
          frame.push_back(f);
        }
      }
    }
    verdict("search through the frame vs Collection::search + answer", median(frame),
            median(direct), 1.25, "us");

    // Deleted points leave room for compaction to reclaim on its first pass.
    std::vector<std::uint64_t> gone;
    // Ids 1, 11, 21 and so on: 10,000 of 100,000 points. They go before the idle run, so both
    // latency runs search the same remaining points.
    for (std::size_t i = 1; i <= points; i += 10) gone.push_back(i);
    if (!collection.delete_points(gone)) return 1;
    const std::vector<double> idle = concurrent_latencies(table, *state, args);
    std::atomic<bool> stop{false};
    std::atomic<int> compactions{0};
    std::thread compactor([&] {
      const json::Value name_args = [] {
        json::Object o;
        o.set("name", json::Value("bench"));
        return json::Value(std::move(o));
      }();
      // The flag is read only between compactions, so one already running is finished and counted
      // even if the searches end first.
      while (!stop.load()) {
        auto reply = hc::run_helvodb_command(table, *state, "compact_storage", name_args);
        if (!reply || reply->kind != hc::CommandReply::Kind::answer) std::abort();
        compactions.fetch_add(1);
      }
    });
    const std::vector<double> busy = concurrent_latencies(table, *state, args);
    // Must come before the join, which would otherwise wait forever. The join in turn must come
    // before the count is read and before the locals the thread refers to go away.
    stop.store(true);
    compactor.join();
    std::printf("  %d compactions ran during %zu concurrent searches\n", compactions.load(),
                busy.size());
    verdict("p99 of 8 concurrent searches: during compact_storage vs idle", p99(busy), p99(idle),
            2.0, "us");
    std::printf("  (median during compaction %.1f us, idle %.1f us)\n", median(busy), median(idle));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
