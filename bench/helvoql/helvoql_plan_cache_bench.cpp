// The plan cache's share of a small SELECT, in one run.
//
// A metadata collection of 10,000 points whose field "cat" has a secondary index (100 values,
// 100 points each) answers SELECT * FROM docs WHERE cat = 'c7' LIMIT 10 through
// Database::execute_query, which computes the statement's plan-cache key and tests its presence
// on every SELECT. Beside it, the plan-cache work alone: the key, the presence test and an
// insertion into a cache. Target: that work under 10% of the whole SELECT. Then the work before
// the run starts for the same statement uncached (binding, the planner's index probes, the plan)
// and served from the plan cache (the key found by the statement's text, as the query command
// runs it, and the lookup): target, the cached at most 10% of the uncached. Prints the times, the
// ratios and met/MISSED; never fails on a missed target.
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
    auto collection = helvodb::writable(db->resolve_collection("docs"));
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
    // The work before the run starts. Uncached: the key, the cache lookup that misses, then
    // binding, the index probes the planner asks for and the plan. From the cache: the key and
    // the lookup that finds the plan (the run then starts from it).
    const double uncached = median_micros(rounds, 200, [&] {
      const auto key = db->compute_plan_cache_key(*select);
      (void)cache.find(key);
      (void)helvodb::exec::plan_select_statement(*collection, *select, {});
    });
    const double planning_alone = median_micros(
        rounds, 200, [&] { (void)helvodb::exec::plan_select_statement(*collection, *select, {}); });
    const auto key = db->compute_plan_cache_key(*select);
    const auto filed = db->plan_cache().find(key);
    if (filed == nullptr || filed->select == nullptr) {
      std::fprintf(stderr, "the SELECT's plan is not in the plan cache\n");
      status = 1;
    }
    const double cached = median_micros(rounds, 200, [&] {
      const auto found = db->plan_cache().find(db->compute_plan_cache_key(*select));
      if (found == nullptr) std::abort();
    });
    // The statement as the query command runs it: parsed by the database from its text, whose
    // key is then found by that text while no generation it reads has moved.
    const std::string select_text = "SELECT * FROM docs WHERE cat = 'c7' LIMIT 10";
    auto statement = db->parse_statement(select_text);
    if (!statement || !db->execute_query(*statement, {})) return 1;
    const double by_text = median_micros(rounds, 200, [&] {
      const auto key = db->statement_plan_cache_key(statement->query(), {}, statement->text());
      if (db->plan_cache().find(*key) == nullptr) std::abort();
    });
    const double parse_cached =
        median_micros(rounds, 200, [&] { (void)db->parse_statement(select_text); });
    const double cached_share = by_text / uncached;
    std::printf(
        "before the run, uncached (key, miss, bind, probes, plan): %.2f us (planning %.2f us)\n",
        uncached, planning_alone);
    std::printf("before the run, canonical key and hit:                  %.2f us\n", cached);
    std::printf("before the run, from the plan cache by text (key, hit): %.2f us\n", by_text);
    std::printf("the text's parse-cache lookup (both paths):             %.2f us\n", parse_cached);
    std::printf("cached share of the uncached planning: %.3f (target <= 0.10) %s\n", cached_share,
                cached_share <= 0.10 ? "met" : "MISSED");
    // The canonical key (the statement's canonical text and its parameters, which the uncached
    // one computes too, to file its plan, and which a text not yet seen builds): beside it, the
    // rest of the canonical-key path.
    const double key_floor =
        median_micros(rounds, 200, [&] { (void)db->compute_plan_cache_key(*select); });
    const double beyond = std::max(cached - key_floor, 0.0) / std::max(uncached - key_floor, 1e-9);
    std::printf(
        "canonical key alone %.2f us; beyond it, cached %.2f us of uncached %.2f us: "
        "%.3f\n",
        key_floor, std::max(cached - key_floor, 0.0), uncached - key_floor, beyond);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
