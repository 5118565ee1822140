#pragma once
// Collections for the tests of the collection's operations: built from the stores of a
// directory with Collection::assemble, so a test can make one, write through it and reopen the
// directory as the stores and logs left it.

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

// Opens the stores of `dir` (made when missing), the saved index or a new one filled from the
// stored vectors, the graph with its log and the text index with its log, and fills the node
// indexes from the payloads. A "config.json" in `dir` wins over `config`.
inline Collection open_collection(const std::filesystem::path& dir, CollectionConfig config) {
  std::filesystem::create_directories(dir);
  if (auto saved = load_config(dir)) config = std::move(*saved);
  CollectionParts parts;
  parts.path = dir;
  auto vectors = MmapStorage::open(dir, config.dimension);
  EXPECT_TRUE(vectors.has_value()) << vectors.error().message;
  parts.vector_storage = std::move(*vectors);
  auto payloads = LogPayloadStorage::open(dir);
  EXPECT_TRUE(payloads.has_value()) << payloads.error().message;
  parts.payload_storage = std::move(*payloads);
  auto loaded = HnswIndex::load(dir, config.storage_mode);
  if (loaded) {
    parts.index = std::move(*loaded);
  } else {
    HnswParams params = HnswParams::automatic(config.dimension);
    params.storage_mode = config.storage_mode;
    auto made = HnswIndex::create(config.dimension, config.metric, params, true);
    EXPECT_TRUE(made.has_value());
    parts.index = std::move(*made);
    for (std::uint64_t id : parts.vector_storage->ids()) {
      auto v = parts.vector_storage->retrieve(id);
      if (v && *v) EXPECT_TRUE(parts.index->insert(id, **v).has_value());
    }
  }
  auto graph = GraphStore::open(dir);
  EXPECT_TRUE(graph.has_value()) << graph.error().message();
  parts.graph = std::move(*graph);
  auto bm25 = load_bm25(dir);
  EXPECT_TRUE(bm25.has_value());
  parts.bm25 = bm25 && *bm25 ? std::move(*bm25) : std::make_unique<Bm25Index>(1.2F, 0.75F);
  parts.config = std::move(config);
  Collection c = Collection::assemble(std::move(parts));
  if (auto pq = ProductQuantizer::load(dir); pq && *pq) c.pq_quantizer->get() = std::move(**pq);
  c.refill_node_indexes();
  return c;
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
