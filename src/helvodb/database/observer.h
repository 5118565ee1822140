#pragma once
// What a database tells whoever opened it about its collections: the optional observer of
// collection creation and deletion. The database calls it on the thread that made the change,
// after releasing the locks the change needed, so an observer may call back into the database.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "helvodb/collection/config.h"
#include "helvodb/core/options.h"

namespace helvodb {

// The three kinds of collection, in their fixed order. A configuration with a graph schema is a
// graph collection; otherwise `metadata_only` makes it metadata-only; otherwise it holds vectors.
enum class CollectionKind : std::uint8_t { Vector, Graph, MetadataOnly };

CollectionKind collection_kind_of(const CollectionConfig& config);
// "vector", "graph" or "metadata": the word the open's warnings use.
const char* collection_kind_word(CollectionKind kind);

// A description of a collection just created.
namespace newinfo {
struct Graph {
  std::optional<std::uint64_t> embedding_dimension;  // present for graphs with node embeddings
  DistanceMetric metric = DistanceMetric::Cosine;
  GraphSchema schema;
  bool operator==(const Graph&) const = default;
};
struct Vector {
  std::uint64_t dimension = 0;
  DistanceMetric metric = DistanceMetric::Cosine;
  StorageMode storage_mode = StorageMode::Full;
  bool operator==(const Vector&) const = default;
};
struct MetadataOnly {
  bool operator==(const MetadataOnly&) const = default;
};
}  // namespace newinfo
using NewCollectionInfo = std::variant<newinfo::Graph, newinfo::Vector, newinfo::MetadataOnly>;

class DatabaseObserver {
 public:
  virtual ~DatabaseObserver() = default;
  virtual void on_collection_created(const std::string& name, const NewCollectionInfo& info) = 0;
  virtual void on_collection_deleted(const std::string& name) = 0;
};

}  // namespace helvodb
