#pragma once
// Collections for the open and flush tests: configurations, points written straight into the
// stores (and, when asked, the vector index) the way the open reads them back, and the state a
// reopened collection is compared by.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/core/json_values.h"
#include "helvodb/core/log.h"
#include "records/json/text_reader.h"

namespace helvodb::testing {

inline CollectionConfig vector_config(std::string name, std::uint64_t dimension,
                                      DistanceMetric metric = DistanceMetric::Cosine) {
  CollectionConfig c;
  c.name = std::move(name);
  c.dimension = dimension;
  c.metric = metric;
  c.schema_version = kCurrentSchemaVersion;
  return c;
}

inline std::vector<float> point_vector(std::uint64_t id, std::size_t dimension, int version = 0) {
  std::vector<float> v(dimension);
  for (std::size_t i = 0; i < dimension; ++i) {
    v[i] = static_cast<float>((id * 7 + i * 3 + static_cast<std::uint64_t>(version) * 11) % 17) -
           8.0F + static_cast<float>(i == id % dimension);
  }
  return v;
}

inline JsonValue point_payload(std::uint64_t id) {
  return tavlo::records::json::parse(R"({"n":)" + std::to_string(id) + R"(,"t":"text )" +
                                     std::to_string(id) + R"("})")
      .value();
}

// Writes the points' vectors and payloads into the stores; with `index` also into the vector
// index, as an acknowledged upsert leaves them.
inline void put_points(Collection& c, std::uint64_t first, std::uint64_t last, bool index,
                       int version = 0) {
  const std::size_t dim = c.config().dimension;
  for (std::uint64_t id = first; id <= last; ++id) {
    const auto v = point_vector(id, dim, version);
    if (dim != 0) {
      ASSERT_TRUE(c.vector_storage->get()->store(id, v).has_value());
    }
    ASSERT_TRUE(c.payload_storage->get()->store(id, point_payload(id)).has_value());
    if (index && dim != 0) {
      ASSERT_TRUE(c.index->get()->insert(id, v).has_value());
    }
  }
}

inline std::size_t count_message(const LogCapture& log, std::string_view message) {
  std::size_t n = 0;
  for (const LogRecord& r : log.records()) n += r.message == message ? 1 : 0;
  return n;
}

inline const LogRecord* find_message(const std::vector<LogRecord>& records,
                                     std::string_view message) {
  for (const LogRecord& r : records) {
    if (r.message == message) return &r;
  }
  return nullptr;
}

// The files of `dir` whose names start with `prefix`.
inline std::vector<std::string> files_starting(const std::filesystem::path& dir,
                                               std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::map<std::uint64_t, GraphEdge> edges_of(const Collection& c) {
  std::map<std::uint64_t, GraphEdge> out;
  for (GraphEdge& e : c.graph->edges().all_edges()) out.emplace(e.id, std::move(e));
  return out;
}

}  // namespace helvodb::testing
