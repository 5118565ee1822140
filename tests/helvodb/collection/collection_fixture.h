#pragma once
// Collections for the tests of the collection's graph writes, search, training and full flush:
// made and reopened through Collection::create and Collection::open, with points stored as the
// upsert stores them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "helvodb/collection/collection.h"
#include "records/json/text_reader.h"

namespace helvodb::testing {

inline CollectionConfig vector_config(std::size_t dimension,
                                      DistanceMetric metric = DistanceMetric::Euclidean) {
  CollectionConfig c;
  c.name = "c";
  c.dimension = dimension;
  c.metric = metric;
  c.schema_version = kCurrentSchemaVersion;
  return c;
}

// Opens the collection of `dir` with Collection::open, or creates it there with `config` when
// the directory holds none yet.
inline Collection open_collection(const std::filesystem::path& dir, CollectionConfig config) {
  const bool exists = std::filesystem::exists(dir / kConfigFileName);
  auto c = exists ? Collection::open(dir) : Collection::create(dir, std::move(config));
  EXPECT_TRUE(c.has_value()) << dir << ": " << c.error().message();
  if (!c) std::abort();  // a test cannot go on without its collection
  return std::move(*c);
}

inline JsonValue json(std::string_view text) {
  auto v = tavlo::records::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue();
}

// Stores a vector (and optionally a payload) and indexes it, as the upsert would.
inline void put_point(Collection& c, std::uint64_t id, const std::vector<float>& vector,
                      const std::optional<JsonValue>& payload = std::nullopt) {
  {
    auto lock = c.vector_storage->lock_unique();
    ASSERT_TRUE(c.vector_storage->get()->store(id, vector).has_value());
  }
  if (payload) {
    auto lock = c.payload_storage->lock_unique();
    ASSERT_TRUE(c.payload_storage->get()->store(id, *payload).has_value());
  }
  c.index->read([&](const std::unique_ptr<HnswIndex>& index) {
    ASSERT_TRUE(index->insert(id, vector).has_value());
  });
}

}  // namespace helvodb::testing
