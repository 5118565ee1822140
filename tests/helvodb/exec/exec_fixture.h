#pragma once
// Small collections for the executor tests: made with Collection::create in a test folder and
// filled through the upsert, statements parsed from text, and the row-test environment of a
// Euclidean collection.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/exec/row_where.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "records/json/text_reader.h"

namespace helvodb::exec::testing {

inline JsonValue json(std::string_view text) {
  auto v = tavlo::records::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue();
}

// A Euclidean collection of 2-dimensional points, or a metadata-only one.
inline Collection make_collection(const std::filesystem::path& dir, bool metadata_only = false) {
  CollectionConfig config;
  config.name = dir.filename().string();
  config.dimension = metadata_only ? 0 : 2;
  config.metric = DistanceMetric::Euclidean;
  config.metadata_only = metadata_only;
  config.schema_version = kCurrentSchemaVersion;
  auto made = Collection::create(dir, std::move(config));
  EXPECT_TRUE(made.has_value()) << dir << ": " << (made ? "" : made.error().message());
  if (!made) std::abort();  // nothing can run without the collection
  return std::move(*made);
}

// Point i gets the vector (i, 0) and the payload text (none for an empty text).
inline void add_points(Collection& collection, std::uint64_t first,
                       const std::vector<std::string>& payloads) {
  std::vector<Point> points;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    Point p;
    p.id = first + i;
    if (!collection.config().metadata_only) p.vector = {static_cast<float>(p.id), 0.0F};
    if (!payloads[i].empty()) p.payload = json(payloads[i]);
    points.push_back(std::move(p));
  }
  auto stored = collection.upsert(std::move(points));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
}

inline helvoql::Query query_of(const std::string& text) {
  auto query = helvoql::parse_query(text);
  EXPECT_TRUE(query.has_value()) << text;
  if (!query) std::abort();
  return std::move(*query);
}

// The WHERE condition of a SELECT over "docs" with the given WHERE text.
inline helvoql::Condition where_of(const std::string& where) {
  auto query = helvoql::parse_query("SELECT * FROM docs WHERE " + where);
  EXPECT_TRUE(query.has_value()) << where;
  return query ? *query->select.where_clause : helvoql::Condition();
}

inline WhereEnvironment euclidean_environment() {
  WhereEnvironment environment;
  environment.distance = [](std::span<const float> a, std::span<const float> b) {
    float sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum);
  };
  environment.higher_is_better = false;
  environment.match = [](const helvoql::GraphPattern&) {
    return HelvoResult<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{});
  };
  return environment;
}

}  // namespace helvodb::exec::testing
