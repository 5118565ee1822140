#include "helvodb/agent/memory_export.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "helvodb/collection/payload_guard.h"
#include "helvodb/text/sparse_index.h"

namespace helvodb::agent {

namespace {

bool all_finite(std::span<const float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The first reason `point` cannot be exported, or nothing.
std::optional<std::string> unexportable(const Point& point) {
  if (!all_finite(point.vector)) {
    return "point " + std::to_string(point.id) + " has a vector value that is not finite";
  }
  if (point.sparse_vectors) {
    for (const auto& [name, sparse] : *point.sparse_vectors) {
      if (!all_finite(sparse.values)) {
        return "point " + std::to_string(point.id) + " has a sparse weight that is not finite";
      }
    }
  }
  return std::nullopt;
}

// What Collection::upsert would refuse about the document, checked before anything is deleted.
HelvoResult<void> check_document(const MemorySnapshot& document, const Collection& collection) {
  if (auto live = collection.check_live(); !live) return live;
  const CollectionConfig config = collection.config();
  const CollectionLimits caps =
      collection.limits->read([](const CollectionLimits& l) { return l; });
  std::unordered_set<std::uint64_t> distinct;
  distinct.reserve(document.points.size());
  for (const Point& p : document.points) distinct.insert(p.id);
  if (distinct.size() > caps.max_vectors_per_collection) {
    return helvo_fail(
        herr::GuardRail{"upsert would raise collection size to " + std::to_string(distinct.size()) +
                        ", exceeding max_vectors_per_collection cap of " +
                        std::to_string(caps.max_vectors_per_collection) +
                        "; raise `limits.max_vectors_per_collection` in HelvoConfig"});
  }
  for (const Point& p : document.points) {
    if (p.payload) {
      if (auto r = check_payload_size(p.id, *p.payload, caps.max_payload_size); !r) return r;
    }
  }
  for (const Point& p : document.points) {
    if (p.vector.size() != config.dimension) {
      return helvo_fail(
          herr::DimensionMismatch{static_cast<std::size_t>(config.dimension), p.vector.size()});
    }
    if (!all_finite(p.vector)) {
      return helvo_fail(
          herr::InvalidVector{"point " + std::to_string(p.id) + " has a value that is not finite"});
    }
    if (!p.sparse_vectors) continue;
    for (const auto& [name, sparse] : *p.sparse_vectors) {
      if (auto r = validate_sparse_vector_name(name); !r) return r;
      if (auto r =
              check_sparse_wal_pair_count(std::min(sparse.indices.size(), sparse.values.size()));
          !r) {
        return r;
      }
      if (!all_finite(sparse.values)) {
        return helvo_fail(herr::InvalidVector{"point " + std::to_string(p.id) +
                                              " has a sparse weight that is not finite"});
      }
    }
  }
  return {};
}

}  // namespace

MemoryResult<std::string> export_memory_collection(const Collection& collection,
                                                   std::span<const std::uint64_t> ids) {
  std::vector<std::optional<Point>> fetched = collection.fetch_points(ids);
  std::vector<Point> points;
  points.reserve(fetched.size());
  std::unordered_set<std::uint64_t> present;
  present.reserve(fetched.size());
  for (std::optional<Point>& p : fetched) {
    if (!p) continue;
    if (auto reason = unexportable(*p)) return memory_fail(amerr::Io{std::move(*reason)});
    present.insert(p->id);
    points.push_back(std::move(*p));
  }
  std::vector<GraphEdge> edges;
  for (GraphEdge& e : collection.graph->edges().all_edges()) {
    if (present.contains(e.source) && present.contains(e.target)) edges.push_back(std::move(e));
  }
  std::string out;
  // Room for every vector's text up front: a large memory is tens of megabytes of JSON.
  std::size_t estimate = 32;
  for (const Point& p : points) estimate += 64 + 12 * p.vector.size();
  out.reserve(estimate);
  write_memory_snapshot(points, edges, out);
  return out;
}

MemoryResult<std::string> serialize_memory_collection(Database& database, std::string_view name,
                                                      const IdSet& ids) {
  auto collection = lookup_memory_collection(database, name);
  if (!collection) return memory_fail(collection.error());
  const std::vector<std::uint64_t> copy = ids.copy();
  return export_memory_collection(*collection, copy);
}

MemoryResult<std::optional<MemorySnapshot>> prepare_memory_import(std::string_view bytes,
                                                                  const Collection& collection) {
  if (bytes.empty()) return std::optional<MemorySnapshot>{};
  auto document = read_memory_snapshot(bytes);
  if (!document) return memory_fail(amerr::Io{document.error().text()});
  if (auto r = check_document(*document, collection); !r) {
    return memory_fail(AgentMemoryError::collection(r.error()));
  }
  return std::optional<MemorySnapshot>(std::move(*document));
}

MemoryResult<void> apply_memory_import(Collection& collection, MemorySnapshot document) {
  // Every stored point goes, also one without a payload: the document replaces the content.
  const std::vector<std::uint64_t> stored = collection.sorted_point_ids();
  if (!stored.empty()) {
    if (auto r = collection.delete_points(stored); !r) {
      return memory_fail(AgentMemoryError::collection(r.error()));
    }
  }
  if (!document.points.empty()) {
    if (auto r = collection.upsert(std::move(document.points)); !r) {
      return memory_fail(AgentMemoryError::collection(r.error()));
    }
  }
  if (!document.edges.empty()) {
    if (auto r = collection.add_edges_batch(std::move(document.edges)); !r) {
      return memory_fail(AgentMemoryError::collection(r.error()));
    }
  }
  return {};
}

std::vector<std::uint64_t> document_ids(const MemorySnapshot& document) {
  std::vector<std::uint64_t> ids;
  ids.reserve(document.points.size());
  for (const Point& p : document.points) ids.push_back(p.id);
  return ids;
}

MemoryResult<void> deserialize_memory_collection(Database& database, std::string_view name,
                                                 std::string_view bytes, IdSet& ids) {
  auto collection = lookup_memory_collection(database, name);
  if (!collection) return memory_fail(collection.error());
  auto document = prepare_memory_import(bytes, *collection);
  if (!document) return memory_fail(document.error());
  if (!*document) return {};
  const std::vector<std::uint64_t> imported = document_ids(**document);
  if (auto r = apply_memory_import(*collection, std::move(**document)); !r) return r;
  ids.replace(imported);
  return {};
}

}  // namespace helvodb::agent
