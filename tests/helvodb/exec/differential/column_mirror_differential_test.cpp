// The column-store mirror against the payload log, seeded: two collections take the same random
// writes (upserts of payloads of mixed kinds, points without payloads, replacements, deletions);
// one keeps its mirror up to date through them, the other never has one. After every round the
// point reads, aggregations (grouped and not, on the pool and on one thread) and scanning SELECTs
// must answer byte for byte alike, and every point read must equal the payload last written.
// The seed is printed; HELVODB_MIRROR_SEED repeats a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/exec/aggregate_execution.h"
#include "helvodb/exec/filtered_paths.h"
#include "helvodb/exec/relational.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "records/json/writer.h"
#include "select_fixture.h"

namespace helvodb::exec {
namespace {

constexpr std::size_t kPoints = 1500;
constexpr int kRounds = 5;

// A value of one of the kinds a field may hold; `kinds` narrows the choice.
JsonValue value_of(std::mt19937_64& rng, int kind) {
  switch (kind) {
    case 0:
      return JsonValue(static_cast<std::uint64_t>(rng() % 5));
    case 1:
      return JsonValue(-static_cast<std::int64_t>(rng() % 3) - 1);
    case 2:
      return JsonValue(static_cast<double>(rng() % 40) / 4.0);
    case 3:
      return JsonValue(std::string(1, static_cast<char>('a' + rng() % 4)));
    case 4:
      return JsonValue((rng() & 1) != 0);
    case 5:
      return JsonValue();
    default: {
      JsonArray a;
      a.emplace_back(static_cast<std::uint64_t>(rng() % 3));
      return JsonValue(std::move(a));
    }
  }
}

// Tidy fields the mirror keeps exactly (texts in g and t, floats in v, integers in k, some of
// them missing) beside a field of every kind (w: nulls, arrays, mixed numbers), dotted keys and
// a growing set of extra fields; from `spoil_round` on, g also takes integers, so that the
// aggregations over g fall back to the payloads.
constexpr int kSpoilRound = 3;

std::optional<JsonValue> payload_of(std::mt19937_64& rng, int round) {
  const int r = static_cast<int>(rng() % 100);
  if (r < 3) return std::nullopt;
  JsonObject o;
  o.set("g", value_of(rng, round >= kSpoilRound && r < 10 ? 0 : 3));
  if (r % 7 != 0) o.set("v", value_of(rng, 2));
  if (r % 5 != 0) o.set("k", value_of(rng, r % 2 == 0 ? 0 : 1));
  o.set("t", value_of(rng, 3));
  if (r % 3 == 0) o.set("w", value_of(rng, static_cast<int>(rng() % 7)));
  if (r % 11 == 0) o.set("n.x", value_of(rng, 0));
  if (r % 13 == 0) o.set("extra" + std::to_string(rng() % 80), value_of(rng, 0));
  return JsonValue(std::move(o));
}

std::string text_of(HelvoResult<Rows> rows, bool ordered) {
  if (!rows) return "error: " + rows.error().message();
  if (!ordered) {
    std::ranges::sort(*rows, [](const SearchResult& a, const SearchResult& b) {
      return a.point.id < b.point.id;
    });
  }
  std::string out;
  for (const SearchResult& row : *rows) {
    out += std::to_string(row.point.id) + "=";
    out += row.point.payload ? tavlo::records::json::to_text(*row.point.payload) : "-";
    out += ";";
  }
  return out;
}

// A vector collection (points may lack payloads) or a metadata-only one (a point is its payload).
void run_mirror_differential(bool metadata_only) {
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* env = std::getenv("HELVODB_MIRROR_SEED")) seed = std::strtoull(env, nullptr, 10);
  std::cout << "column mirror differential seed " << seed << " (HELVODB_MIRROR_SEED)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  CollectionConfig config = testing::select_config(metadata_only ? 0 : 2);
  config.metadata_only = metadata_only;
  testing::SelectFixture with(config);
  testing::SelectFixture without(config);
  std::map<std::uint64_t, std::optional<JsonValue>> written;
  const auto write = [&](std::vector<Point> points) {
    for (Point& p : points) {
      if (metadata_only) p.vector.clear();
      if (metadata_only && !p.payload) {
        written.erase(p.id);
      } else {
        written[p.id] = p.payload;
      }
    }
    with.upsert(points);
    without.upsert(std::move(points));
  };
  {
    std::vector<Point> points;
    for (std::uint64_t id = 1; id <= kPoints; ++id) {
      Point p;
      p.id = id;
      p.vector = {static_cast<float>(id % 7), static_cast<float>(id % 5)};
      p.payload = payload_of(rng, 0);
      points.push_back(std::move(p));
    }
    write(std::move(points));
  }
  build_column_mirror(with.collection());
  ASSERT_TRUE(with.collection().column_store->present());

  const std::vector<std::string> statements = {
      "SELECT g, COUNT(*), AVG(v), SUM(v), MIN(v), MAX(v) FROM c GROUP BY g",
      "SELECT g, k, COUNT(*), SUM(v) FROM c GROUP BY g, k",
      "SELECT k, COUNT(v), AVG(v) FROM c GROUP BY k",
      "SELECT w, COUNT(*), SUM(v) FROM c GROUP BY w",
      "SELECT g, AVG(w), MAX(w) FROM c GROUP BY g",
      "SELECT t, COUNT(*) FROM c GROUP BY t HAVING COUNT(*) > 300",
      "SELECT COUNT(*), AVG(v), MIN(k), MAX(k) FROM c",
      "SELECT g, COUNT(*) FROM c GROUP BY g ORDER BY COUNT(*) DESC",
      "SELECT * FROM c ORDER BY v LIMIT 500",
      "SELECT * FROM c WHERE g = 'b' LIMIT 4000",
      "SELECT * FROM c WHERE v > 3 ORDER BY k DESC LIMIT 200",
      "SELECT * FROM c LIMIT 4000",
      // Scans the mirror's cells answer (and one, LIKE, its rows' members do).
      "SELECT * FROM c WHERE k >= 2 AND t != 'a' LIMIT 4000",
      "SELECT * FROM c WHERE v IS NULL OR g IN ('a', 'c') LIMIT 4000",
      "SELECT * FROM c WHERE NOT (k < 0) AND w IS NOT NULL LIMIT 3000",
      "SELECT * FROM c WHERE t LIKE 'a%' OR v > 8 LIMIT 4000",
  };
  const auto run = [&](const Collection& c, const helvoql::Query& query) {
    ExecutionOptions options;
    const CollectionResolver resolve = [&](std::string_view) -> CollectionHandle {
      return borrow_collection(c);
    };
    options.hooks.execute_relational = relational_hook(resolve, options);
    const bool ordered = query.select.order_by.has_value() || query.select.group_by.has_value();
    return text_of(execute_query(c, query, {}, options), ordered);
  };

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The collection without a mirror must never become due one.
    without.collection().scanned_points->store(0);
    ASSERT_TRUE(with.collection().column_store->present());
    // The mirror serves these rounds: g is exact until it is spoilt, most rows are whole.
    with.collection().column_store->read([&](const std::optional<ColumnStore>& store) {
      ASSERT_TRUE(store.has_value());
      EXPECT_EQ(store->field_exact("g"), round < kSpoilRound);
      EXPECT_TRUE(store->field_exact("v"));
      EXPECT_FALSE(store->field_exact("w"));
      std::size_t whole = 0;
      std::optional<JsonValue> out;
      for (const auto& [id, payload] : written) whole += store->read_whole_payload(id, out) ? 1 : 0;
      EXPECT_GT(whole, written.size() / 2);
    });

    // Point reads: every id ever written, against what was written last.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, payload] : written) ids.push_back(id);
    ids.push_back(kPoints * 10);  // never written
    const auto points = with.collection().get_points(ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto it = written.find(ids[i]);
      const bool live = it != written.end();
      ASSERT_EQ(points[i].has_value(), live) << ids[i];
      if (!live) continue;
      ASSERT_EQ(points[i]->payload, it->second) << ids[i];
    }

    for (const std::string& text : statements) {
      auto query = helvoql::parse_query(text);
      ASSERT_TRUE(query.has_value()) << text;
      without.collection().scanned_points->store(0);
      EXPECT_EQ(run(with.collection(), *query), run(without.collection(), *query)) << text;
      if (!query->select.is_aggregation_query()) continue;
      for (const AggregationPath path : {AggregationPath::sequential, AggregationPath::parallel}) {
        const helvoql::QueryParameters none;
        const PatternMatcher no_patterns;
        const auto one =
            execute_aggregate(with.collection(), query->select, none,
                              where_environment_for(with.collection(), no_patterns, none), path);
        without.collection().scanned_points->store(0);
        const auto other =
            execute_aggregate(without.collection(), query->select, none,
                              where_environment_for(without.collection(), no_patterns, none), path);
        ASSERT_EQ(one.has_value(), other.has_value()) << text;
        if (one) {
          EXPECT_EQ(tavlo::records::json::to_text(*one), tavlo::records::json::to_text(*other))
              << text;
        }
      }
    }
    EXPECT_FALSE(without.collection().column_store->present());

    // The next round's writes: replacements (some to new kinds), new points, deletions.
    std::vector<Point> points_next;
    for (int n = 0; n < 300; ++n) {
      Point p;
      p.id = 1 + rng() % (kPoints + 300);
      p.vector = {1.0F, 2.0F};
      p.payload = payload_of(rng, round + 1);
      points_next.push_back(std::move(p));
    }
    write(std::move(points_next));
    std::vector<std::uint64_t> gone;
    for (int n = 0; n < 100; ++n) gone.push_back(1 + rng() % (kPoints + 300));
    ASSERT_TRUE(with.collection().delete_points(gone).has_value());
    ASSERT_TRUE(without.collection().delete_points(gone).has_value());
    for (const std::uint64_t id : gone) written.erase(id);
  }
}

TEST(ColumnMirrorDifferentialTest, VectorCollection) { run_mirror_differential(false); }

TEST(ColumnMirrorDifferentialTest, MetadataOnlyCollection) { run_mirror_differential(true); }

}  // namespace
}  // namespace helvodb::exec
