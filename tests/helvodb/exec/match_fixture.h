#pragma once
// A graph collection with node vectors for the MATCH tests: nodes written through the upsert
// (so the label and node property indexes follow), edges through the collection's edge writes,
// and statements run from their text.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "exec_fixture.h"
#include "helvodb/collection/collection.h"
#include "helvodb/exec/match_query.h"
#include "helvodb/graph/concurrent_edge_store.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "support/temp_dir.h"

namespace helvodb::exec::testing {

class MatchGraph {
 public:
  explicit MatchGraph(std::size_t dimension = 2, DistanceMetric metric = DistanceMetric::Cosine,
                      const std::string& name = "g")
      : dir_("tavlo-match") {
    CollectionConfig config;
    config.name = name;
    config.dimension = dimension;
    config.metric = metric;
    config.schema_version = kCurrentSchemaVersion;
    auto c = Collection::create(dir_.path() / name, std::move(config));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) std::abort();  // nothing to test without the collection
    collection_ = std::move(*c);
  }

  Collection& collection() { return collection_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  void node(std::uint64_t id, std::vector<float> vector, const std::string& payload) {
    Point p;
    p.id = id;
    p.vector = std::move(vector);
    p.payload = json(payload);
    auto r = collection_.upsert({std::move(p)});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void edge(std::uint64_t id, std::uint64_t source, std::uint64_t target, const std::string& label,
            const std::string& properties = "{}") {
    auto e = new_graph_edge(id, source, target, label);
    ASSERT_TRUE(e.has_value());
    GraphEdge with = with_properties(std::move(*e), json(properties).as_object());
    auto r = collection_.add_edge(std::move(with));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // Many nodes or edges with one sync each.
  void nodes(std::vector<Point> points) {
    auto r = collection_.upsert(std::move(points));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void edges(std::vector<GraphEdge> edges) {
    auto r = collection_.add_edges_batch(std::move(edges));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  HelvoResult<std::vector<SearchResult>> run(
      const std::string& text, const std::string& params = "{}",
      std::optional<helvoql::MatchExecutionStrategy> forced = std::nullopt) {
    auto query = helvoql::parse_query(text);
    EXPECT_TRUE(query.has_value()) << text << ": " << (query ? "" : query.error().message);
    if (!query) return helvo_fail(herr::Query{"parse"});
    MatchRunOptions options;
    options.forced_strategy = std::move(forced);
    return execute_match_on_collection(collection_, *query, json(params).as_object(), options);
  }

 private:
  tavlo::testing::TempDir dir_;
  Collection collection_;
};

// "a=1 b=2 |" for each row's bindings, rows in order, or the error text.
inline std::string bindings_text(const HelvoResult<std::vector<SearchResult>>& rows) {
  if (!rows) return rows.error().message();
  std::string out;
  for (const SearchResult& r : *rows) {
    const JsonValue* b = r.point.payload->find("_bindings");
    for (const auto& [alias, id] : b->as_object()) {
      out += alias + "=" + std::to_string(id.as_unsigned()) + " ";
    }
    out += "|";
  }
  return out;
}

}  // namespace helvodb::exec::testing
