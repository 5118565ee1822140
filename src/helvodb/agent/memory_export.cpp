/*
 * Turns a memory collection into one JSON document and replaces a collection's content from such a
 * document. Export splits the id list into runs, writes each run into its own chunk, and joins the
 * chunks once all runs are done; edges come last because they depend on which points were really
 * written. Import goes through reading, checking and applying in that order, and the caller's id
 * set changes only after the last of these has succeeded.
 */
#include "helvodb/agent/memory_export.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <unordered_set>

#include "base/thread_pool.h"
#include "helvodb/collection/payload_guard.h"
#include "helvodb/text/sparse_index.h"

namespace helvodb::agent {

namespace {

// True for an empty span; a single NaN or infinity makes it false.
bool all_finite(std::span<const float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The first reason `point` cannot be exported, or nothing.
std::optional<std::string> unexportable(const Point& point) {
  // The dense vector is tested before the sparse ones, so a point with both problems is reported
  // for its dense vector.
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
  // Points sharing an id count once: ids 7, 7, 9 count as 2 against the cap. Points already stored
  // are left out of the count, since the import deletes them first.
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
  // Payload sizes are checked over the whole document before any vector, so an oversized payload
  // in the last point is reported ahead of a wrong dimension in the first.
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
      // The two lists may differ in length, and only complete pairs count: 5 indices with 3 values
      // make 3 pairs.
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

namespace {

// One run of ids read and written as the comma-separated point objects of a document.
struct ExportChunk {
  std::string text;
  std::vector<std::uint64_t> present;
  std::optional<std::string> refusal;  // the first point that cannot be exported
};

// Fills one chunk and touches no other, which lets several runs work at once without a lock. Ids
// that are not stored are skipped and stay out of `present`. A refusal ends the run with its text
// incomplete, so `refusal` must be looked at before `text` is used.
void export_chunk(const Collection& collection, std::span<const std::uint64_t> ids,
                  ExportChunk& chunk) {
  std::vector<std::optional<Point>> fetched = collection.fetch_points(ids);
  std::size_t estimate = 0;
  for (const std::optional<Point>& p : fetched) {
    // Only a guess for the reservation: a point of dimension 128 counts as 64 + 12 * 128 = 1600
    // bytes. Longer text still fits, at the price of a reallocation.
    if (p) estimate += 64 + 12 * p->vector.size();
  }
  chunk.text.reserve(estimate);
  chunk.present.reserve(fetched.size());
  for (const std::optional<Point>& p : fetched) {
    if (!p) continue;
    if (auto reason = unexportable(*p)) {
      chunk.refusal = std::move(reason);
      return;
    }
    if (!chunk.text.empty()) chunk.text.push_back(',');
    write_point(*p, chunk.text);
    chunk.present.push_back(p->id);
  }
}

// Below this many ids one thread reads and writes the whole document.
constexpr std::size_t kIdsPerExportThread = 2048;

}  // namespace

MemoryResult<std::string> export_memory_collection(const Collection& collection,
                                                   std::span<const std::uint64_t> ids) {
  // Writing every float as text is most of an export's time: large memories are read and
  // written in runs on several threads (each run under the stores' shared locks), then joined
  // in id-list order.
  const std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>(ids.size() / kIdsPerExportThread, tavlo::usable_cpu_count()), 1, 8);
  // Sized before any thread starts and never resized afterwards, so each worker's reference to its
  // chunk stays valid.
  std::vector<ExportChunk> chunks(threads);
  // Rounded up so that no id is left over. 10001 ids on 4 threads give 2501 per run: three full
  // runs and a last one of 2498.
  const std::size_t per = (ids.size() + threads - 1) / threads;
  if (threads == 1) {
    export_chunk(collection, ids, chunks[0]);
  } else {
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t from = std::min(ids.size(), t * per);
      const std::size_t to = std::min(ids.size(), from + per);
      // `from`, `to` and `t` are captured by value because they change or end with the loop step
      // while the thread may still be running. The rest is captured by reference and outlives the
      // threads through the joins below.
      workers.emplace_back(
          [&, from, to, t] { export_chunk(collection, ids.subspan(from, to - from), chunks[t]); });
    }
    for (std::thread& w : workers) w.join();
  }
  std::unordered_set<std::uint64_t> present;
  std::size_t total = 32;
  // Chunks are visited in id-list order, so the refusal reported is the earliest in the list,
  // whichever thread finished first.
  for (const ExportChunk& c : chunks) {
    if (c.refusal) return memory_fail(amerr::Io{*c.refusal});
    present.insert(c.present.begin(), c.present.end());
    total += c.text.size() + 1;
  }
  std::string out;
  out.reserve(total);
  out += "{\"points\":[";
  bool first = true;
  for (ExportChunk& c : chunks) {
    // A run whose ids are all gone has no text; joining it would leave a stray comma in the array.
    if (c.text.empty()) continue;
    if (!first) out.push_back(',');
    first = false;
    out += c.text;
    // Swapping with an empty string releases the chunk's buffer at once, where clear() could keep
    // it, so the document is not held twice in full.
    std::string().swap(c.text);
  }
  out += "],\"edges\":[";
  first = true;
  for (const GraphEdge& e : collection.graph->edges().all_edges()) {
    // Tested against the points written, not the ids asked for, so no edge names a point absent
    // from the document.
    if (!present.contains(e.source) || !present.contains(e.target)) continue;
    if (!first) out.push_back(',');
    first = false;
    write_graph_edge(e, out);
  }
  out += "]}";
  return out;
}

MemoryResult<std::string> serialize_memory_collection(Database& database, std::string_view name,
                                                      const IdSet& ids) {
  auto collection = lookup_memory_collection(database, name);
  if (!collection) return memory_fail(collection.error());
  // The id set's lock is released before the export starts. An id deleted in the meantime is
  // simply skipped.
  const std::vector<std::uint64_t> copy = ids.copy();
  return export_memory_collection(*collection, copy);
}

MemoryResult<std::optional<MemorySnapshot>> prepare_memory_import(std::string_view bytes,
                                                                  const Collection& collection) {
  // Success without a document, which callers must tell apart from a document with no points: that
  // one empties the collection when applied.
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
  // Edges follow the upsert, so the points they connect are already stored.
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
  // Taken before the next step moves the points out of the document.
  const std::vector<std::uint64_t> imported = document_ids(**document);
  // On failure the id set keeps its former ids, even if the collection has already lost points.
  if (auto r = apply_memory_import(*collection, std::move(**document)); !r) return r;
  ids.replace(imported);
  return {};
}

}  // namespace helvodb::agent
