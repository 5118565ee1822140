// The plan cache's share of a small SELECT, in one run.
//
// A metadata collection of 10,000 points whose field "cat" has a secondary index (100 values,
// 100 points each) answers SELECT * FROM docs WHERE cat = 'c7' LIMIT 10 through
// Database::execute_query, which computes the statement's plan-cache key and tests its presence
// on every SELECT. Beside it, the plan-cache work alone: the key, the presence test and an
// insertion into a cache. Target: that work under 10% of the whole SELECT. Then the planning a
// SELECT does before its first read (binding, summary, strategy) and its share of the same
// point query (target at most 10%). Prints the times, the ratios and met/MISSED; never fails on
// a missed target.
//
//   build/bin/bench_helvoql_plan_cache [rounds]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "helvodb/database/database.h"
#include "helvodb/exec/plan_cache.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/helvoql/parser/parse_query.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Fn>
double median_micros(int rounds, int inner, Fn&& fn) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    for (int j = 0; j < inner; ++j) fn();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                    inner);
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "bench-plan-cache-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary directory\n");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  int status = 0;
  {
    auto opened = helvodb::Database::open(dir);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      return 1;
    }
    auto db = *opened;
    const auto run = [&](const std::string& text) {
      auto query = helvodb::helvoql::parse_query(text);
      if (!query) return false;
      return db->execute_query(*query, {}).has_value();
    };
    if (!run("CREATE METADATA COLLECTION docs")) return 1;
    auto collection = db->resolve_collection("docs");
    std::vector<helvodb::Point> points;
    for (std::uint64_t i = 0; i < 10000; ++i) {
      helvodb::JsonObject payload;
      payload.set("cat", helvodb::JsonValue("c" + std::to_string(i % 100)));
      payload.set("n", helvodb::JsonValue(i));
      points.push_back(helvodb::Point{i, {}, helvodb::JsonValue(std::move(payload)), {}});
    }
    if (!collection || !collection->upsert(std::move(points)) ||
        !run("CREATE INDEX ON docs (cat)")) {
      std::fprintf(stderr, "setup failed\n");
      return 1;
    }
    auto select = helvodb::helvoql::parse_query("SELECT * FROM docs WHERE cat = 'c7' LIMIT 10");
    if (!select) return 1;
    auto rows = db->execute_query(*select, {});
    if (!rows || rows->size() != 10) {
      std::fprintf(stderr, "the SELECT answered %zu rows\n", rows ? rows->size() : 0);
      status = 1;
    }
    const double whole = median_micros(rounds, 200, [&] { (void)db->execute_query(*select, {}); });
    helvodb::exec::PlanCache cache;
    auto entry = std::make_shared<helvodb::exec::CachedPlan>();
    const double cache_work = median_micros(rounds, 200, [&] {
      const auto key = db->compute_plan_cache_key(*select);
      if (!cache.contains(key)) cache.insert(key, entry);
    });
    const double key_only =
        median_micros(rounds, 200, [&] { (void)db->compute_plan_cache_key(*select); });
    const double ratio = cache_work / whole;
    std::printf("10-row indexed SELECT through Database::execute_query: %.2f us\n", whole);
    std::printf(
        "plan-cache work (key, lookup, insert):                 %.2f us (key alone %.2f us)\n",
        cache_work, key_only);
    std::printf("plan-cache share: %.3f (target < 0.10) %s\n", ratio,
                ratio < 0.10 ? "met" : "MISSED");
    // The planning before the run: binding, the vector-predicate summary and the strategy from
    // the statistics (planned_select_strategy does what the run does before its first read).
    // Nothing caches a plan yet, so a repeated statement plans again each time: its share of
    // the point query is what a plan cache would save.
    const double planning = median_micros(rounds, 200, [&] {
      (void)helvodb::exec::planned_select_strategy(*collection, *select, {});
    });
    const double planning_share = planning / whole;
    std::printf("planning before the run (bind, summary, strategy): %.2f us\n", planning);
    std::printf("planning share of the point query: %.3f (target <= 0.10) %s\n", planning_share,
                planning_share <= 0.10 ? "met" : "MISSED");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
