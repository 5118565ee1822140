/*
 * Gives each test its own collection and turns statement text into rows or point ids. A test
 * builds a config with select_config, constructs the fixture, loads points through upsert, then
 * calls run or ids, which both query that same collection. Setup mistakes are reported as test
 * failures at the helper that met them, while execution errors from run go back to the caller.
 */
#pragma once
// A real collection in a test directory for the SELECT executor tests: made with
// Collection::create, filled through the ordinary upsert, queried with parsed HelvoQL text.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "records/json/text_reader.h"
#include "support/temp_dir.h"

namespace helvodb::exec::testing {

inline JsonValue json(std::string_view text) {
  auto v = tavlo::records::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  // A failed parse has already marked the test as failed; the default value only lets it carry on.
  return v ? std::move(*v) : JsonValue();
}

inline CollectionConfig select_config(std::size_t dimension,
                                      DistanceMetric metric = DistanceMetric::Euclidean) {
  CollectionConfig c;
  c.name = "c";
  c.dimension = dimension;
  c.metric = metric;
  c.schema_version = kCurrentSchemaVersion;
  return c;
}

class SelectFixture {
 public:
  explicit SelectFixture(CollectionConfig config) : dir_("helvodb-select") {
    auto made = Collection::create(dir_ / "c", std::move(config));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    // EXPECT_TRUE does not stop the constructor, and dereferencing the failed result below would
    // be undefined, so the whole test process ends here.
    if (!made) std::abort();  // nothing to test without the collection
    collection_ = std::move(*made);
  }

  Collection& collection() { return collection_; }

  void upsert(std::vector<Point> points) {
    auto done = collection_.upsert(std::move(points));
    // ASSERT_TRUE returns from this helper only, so the calling test goes on after a failed
    // upsert.
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  static Point point(std::uint64_t id, std::vector<float> vector, std::string_view payload) {
    Point p;
    p.id = id;
    p.vector = std::move(vector);
    // An empty string leaves the payload as Point initialises it, whereas "{}" is parsed and
    // assigned.
    if (!payload.empty()) p.payload = json(payload);
    return p;
  }

  // Text that does not parse fails the test even if the caller expects an error; an execution
  // error is returned without failing it.
  HelvoResult<Rows> run(std::string_view text, const helvoql::QueryParameters& parameters = {},
                        const ExecutionOptions& options = {}) {
    auto parsed = helvoql::parse_query(text);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().to_string());
    if (!parsed) return helvo_fail(herr::Query{"parse failed"});
    return execute_query(collection_, *parsed, parameters, options);
  }

  // The point ids of a statement that must succeed.
  std::vector<std::uint64_t> ids(std::string_view text,
                                 const helvoql::QueryParameters& parameters = {},
                                 const ExecutionOptions& options = {}) {
    auto rows = run(text, parameters, options);
    EXPECT_TRUE(rows.has_value()) << text << ": " << (rows ? "" : rows.error().message());
    std::vector<std::uint64_t> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.point.id);
    }
    // Ids keep row order and repeats; after a failed statement the list is empty.
    return out;
  }

 private:
  // Declared before collection_ so that it is destroyed after it, keeping the directory in place
  // while the collection shuts down.
  tavlo::testing::TempDir dir_;
  Collection collection_;
};

}  // namespace helvodb::exec::testing
