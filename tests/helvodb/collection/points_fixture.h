/*
 * Turns a directory and a CollectionConfig into a working Collection. The config builders supply
 * settings, assemble_collection opens each component in the directory and passes them on together,
 * and the point helpers build what tests write and reduce what they read back. Results are
 * unwrapped directly, so callers must supply a usable directory and valid JSON.
 */
#pragma once
// A collection assembled over a test directory from its real components (stores, index, text
// index, graph store), without the database around it; and the small builders the collection
// tests share.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helvodb/collection/collection.h"
#include "records/json/text_reader.h"

namespace helvodb::point_testing {

inline JsonValue json(std::string_view text) { return *tavlo::records::json::parse(text); }

inline CollectionConfig point_config(std::uint64_t dimension,
                                     StorageMode mode = StorageMode::Full) {
  CollectionConfig c;
  c.name = "points";
  c.dimension = dimension;
  c.metric = DistanceMetric::Euclidean;
  c.storage_mode = mode;
  c.schema_version = kCurrentSchemaVersion;
  return c;
}

inline CollectionConfig metadata_config() {
  CollectionConfig c = point_config(0);
  c.name = "notes";
  c.metadata_only = true;
  return c;
}

// Opens (or creates) the components in `dir` and assembles them.
inline Collection assemble_collection(const std::filesystem::path& dir, CollectionConfig config) {
  std::filesystem::create_directories(dir);
  CollectionParts parts;
  parts.path = dir;
  // A metadata-only collection gets dimension 0 for both vector storage and index, whatever its
  // config says.
  const std::size_t dimension = config.metadata_only ? 0 : config.dimension;
  parts.vector_storage = std::move(*MmapStorage::open(dir, dimension));
  parts.payload_storage = std::move(*LogPayloadStorage::open(dir));
  HnswParams params = HnswParams::automatic(dimension);
  // Set after automatic(), which returns a whole parameter set and would otherwise overwrite these
  // choices.
  params.storage_mode = config.storage_mode;
  params.max_elements = 1000;
  parts.index = std::move(*HnswIndex::create(dimension, config.metric, params, true));
  auto bm25 = load_bm25(dir);
  // Both the load result and the pointer inside it are tested; if either is empty, a new index
  // takes its place.
  parts.bm25 = bm25 && *bm25 ? std::move(*bm25) : std::make_unique<Bm25Index>(1.2f, 0.75f);
  parts.graph = std::move(*GraphStore::open(dir));
  // Moved last, because the index above still reads metric and storage mode from it.
  parts.config = std::move(config);
  return Collection::assemble(std::move(parts));
}

inline Point point(std::uint64_t id, std::vector<float> vector,
                   std::optional<std::string_view> payload = std::nullopt) {
  Point p;
  p.id = id;
  p.vector = std::move(vector);
  if (payload) p.payload = json(*payload);
  return p;
}

inline std::vector<std::uint64_t> ids_of(const std::vector<std::optional<Point>>& points) {
  std::vector<std::uint64_t> out;
  // Missing points are skipped, so the result can be shorter than the input; the order is kept.
  for (const auto& p : points) {
    if (p) out.push_back(p->id);
  }
  return out;
}

}  // namespace helvodb::point_testing
