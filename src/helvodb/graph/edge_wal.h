#pragma once
// "edges.wal": every edge change since "edge_store.bin" was written, appended (and synced)
// before it is applied. A frame log (storage/frame_log.h) whose record bodies are an op byte and
// its payload: 1 add (the edge as compact JSON: id, source, target, label, properties), 2 remove
// edge and 3 remove a node's edges (an 8-byte little-endian id each, so 17-byte records).
//
// Replay goes through the frame logs' one replay loop: a damaged record is skipped, a body that
// does not decode too, each reported as a loss of "edges.wal"; an unreadable file fails, and so
// does a log whose header says "edge_store.bin" came before it when that file is gone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/graph_edge.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {

class ConcurrentEdgeStore;
class OrderedPropertyIndex;

inline constexpr std::string_view kEdgeWalLabel = "Edge WAL";
inline constexpr std::uint8_t kEdgeWalAdd = 1;
inline constexpr std::uint8_t kEdgeWalRemoveEdge = 2;
inline constexpr std::uint8_t kEdgeWalRemoveNodeEdges = 3;

// The edge's JSON form: members id, source, target, label, properties in that order.
std::string edge_json(const GraphEdge& edge);
// Reads that form back; white space may follow the object, nothing else. Member order is free.
std::expected<GraphEdge, std::string> parse_edge_json(std::string_view text);

// The add record of `edge` ("Edge WAL: add entry too large ({} bytes)" when its length does not fit
// the prefix).
HelvoResult<std::string> edge_wal_add_frame(const GraphEdge& edge);
std::string edge_wal_id_frame(std::uint8_t op, std::uint64_t id);

// Appends one 13-byte frame and syncs it. On failure the log is cut back to its earlier length,
// so a partial frame cannot swallow later ones.
HelvoResult<void> append_edge_wal_remove(const std::filesystem::path& log, std::uint8_t op,
                                         std::uint64_t id);
// Appends `frames` (whole frames laid end to end) and syncs once, cutting back on failure.
HelvoResult<void> append_edge_wal_frames(const std::filesystem::path& log, std::string_view frames);

// The id payload of ops 2 and 3: exactly 8 bytes, else the warning "Edge WAL malformed id entry
// at offset {}" and nothing.
std::optional<std::uint64_t> decode_edge_wal_id(std::string_view payload, std::size_t offset);

// Applies the frames of `bytes` to `store` (and the properties of the edges an add inserted to
// `edge_properties`, when given: a known edge is indexed already); answers how many frames were
// applied and rebuilds the store's snapshot when any was.
std::uint64_t replay_edge_wal_bytes(std::string_view bytes, ConcurrentEdgeStore& store,
                                    OrderedPropertyIndex* edge_properties);
// Reads `dir`/"edges.wal" (missing: nothing to do) and replays it; "Edge WAL read: {}" when the
// file cannot be read. `checkpoint_present`: whether "edge_store.bin" was there to load.
HelvoResult<std::uint64_t> replay_edge_wal(const std::filesystem::path& dir,
                                           ConcurrentEdgeStore& store,
                                           OrderedPropertyIndex* edge_properties,
                                           bool checkpoint_present = true);

}  // namespace helvodb
