#pragma once
// The JSON forms of points, sparse vectors, graph edges and agent-memory snapshots: the compact
// writers the edge log and snapshot export use, and the readers of edge-log bodies and snapshot
// documents.
//
// Readers accept each record as an object (keys exact, a key given twice refused, unknown keys
// skipped with their values, the first missing required key named) or as an array of its field
// values in declaration order. Documents nest at most 127 levels and may be followed by
// whitespace only. Any error refuses the whole document.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/core/graph_edge.h"
#include "helvodb/core/json_values.h"
#include "records/read_error.h"

namespace helvodb {

// Term ids and weights, paired by position; kept exactly as read (lengths may differ).
struct SparseVector {
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  bool operator==(const SparseVector&) const = default;
};

// Named sparse vectors in ascending byte order of the name; the empty name is the default index.
using NamedSparseVectors = std::map<std::string, SparseVector>;

struct Point {
  std::uint64_t id = 0;
  std::vector<float> vector;
  std::optional<JsonValue> payload;
  std::optional<NamedSparseVectors> sparse_vectors;
  bool operator==(const Point&) const = default;
};

struct MemorySnapshot {
  std::vector<Point> points;
  std::vector<GraphEdge> edges;
  bool operator==(const MemorySnapshot&) const = default;
};

using FormError = tavlo::records::ReadError;

// {"id":..,"source":..,"target":..,"label":"..","properties":{..}}
void write_graph_edge(const GraphEdge& edge, std::string& out);
// {"id":..,"vector":[..],"payload":..|null[,"sparse_vectors":{..}]}
void write_point(const Point& point, std::string& out);
// {"points":[..],"edges":[..]}
void write_memory_snapshot(const std::vector<Point>& points, const std::vector<GraphEdge>& edges,
                           std::string& out);

// One edge from a whole text (an edge-log add frame's body).
std::expected<GraphEdge, FormError> read_graph_edge(std::string_view text);
// A snapshot document; each point read through the helper form (a single "sparse_vector" becomes
// the map entry of the empty name; "sparse_vectors" wins when both are given).
std::expected<MemorySnapshot, FormError> read_memory_snapshot(std::string_view text);

}  // namespace helvodb
