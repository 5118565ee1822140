/*
 * Turns edge changes into log records and log records back into edge changes. Writers build a
 * finished frame in memory, an op byte followed by edge JSON or an id, and hand it to the shared
 * append routine. On replay each record body is dispatched on its op byte and applied to the store
 * in log order. Records that cannot be decoded are reported and passed over, and the store's
 * snapshot is rebuilt once at the end rather than per record.
 */
#include "helvodb/graph/edge_wal.h"

#include <cerrno>
#include <cstdio>
#include <limits>

#include "base/little_endian.h"
#include "helvodb/core/log.h"
#include "helvodb/graph/concurrent_edge_store.h"
#include "helvodb/graph/property_index.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/open_report.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace helvodb {
namespace fs = std::filesystem;
namespace {

// Does no bounds check: the caller must have made sure that 8 bytes follow `at`.
std::uint64_t get_le64(std::string_view data, std::size_t at) {
  return tavlo::le::load_u64(data.data() + at);
}

// Tells a missing member from one of the wrong type. A value the parser classed as any other type,
// other kinds of number included, is refused rather than converted.
std::expected<std::uint64_t, std::string> unsigned_member(const JsonObject& o,
                                                          std::string_view name) {
  const JsonValue* v = o.find(name);
  if (v == nullptr) return std::unexpected("missing field `" + std::string(name) + "`");
  if (v->type() != JsonValue::Type::unsigned_integer) {
    return std::unexpected("invalid type for `" + std::string(name) +
                           "`, expected an unsigned integer");
  }
  return v->as_unsigned();
}

}  // namespace

std::string edge_json(const GraphEdge& edge) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  tavlo::records::json::append_unsigned(out, edge.id);
  out += ",\"source\":";
  tavlo::records::json::append_unsigned(out, edge.source);
  out += ",\"target\":";
  tavlo::records::json::append_unsigned(out, edge.target);
  out += ",\"label\":";
  tavlo::records::json::append_string(out, edge.label);
  out += ",\"properties\":";
  write_json_value(JsonValue(edge.properties), out);
  out += '}';
  return out;
}

std::expected<GraphEdge, std::string> parse_edge_json(std::string_view text) {
  auto parsed = tavlo::records::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (!parsed->is_object()) return std::unexpected("invalid type, expected struct GraphEdge");
  const JsonObject& o = parsed->as_object();
  GraphEdge edge;
  // Pairs each member name with the field it fills. The first failure returns its message, so a
  // partly filled edge never leaves the function.
  for (auto [name, field] : {std::pair{"id", &edge.id}, std::pair{"source", &edge.source},
                             std::pair{"target", &edge.target}}) {
    auto v = unsigned_member(o, name);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  const JsonValue* label = o.find("label");
  if (label == nullptr) return std::unexpected("missing field `label`");
  if (!label->is_string()) return std::unexpected("invalid type for `label`, expected a string");
  edge.label = label->as_string();
  const JsonValue* properties = o.find("properties");
  if (properties == nullptr) return std::unexpected("missing field `properties`");
  if (!properties->is_object()) {
    return std::unexpected("invalid type for `properties`, expected a map");
  }
  edge.properties = properties->as_object();
  return edge;
}

HelvoResult<std::string> edge_wal_add_frame(const GraphEdge& edge) {
  const std::string json = edge_json(edge);
  const std::uint64_t n = json.size();
  // The record body is the op byte plus the JSON, so n + 1 has to fit in 32 bits. A JSON text of
  // 4294967294 bytes makes a body of 4294967295 and passes; one byte more is refused.
  if (n >= std::numeric_limits<std::uint32_t>::max()) {
    return helvo_fail(
        HelvoError::index("Edge WAL: add entry too large (" + std::to_string(n + 1) + " bytes)"));
  }
  std::string frame;
  frame.reserve(kLogRecordOverhead + 1 + json.size());
  // The body goes in between begin and finish: finish_log_record gets the position that
  // begin_log_record answered and completes the record from there.
  const std::size_t start = begin_log_record(frame);
  frame.push_back(static_cast<char>(kEdgeWalAdd));
  frame += json;
  finish_log_record(frame, start);
  return frame;
}

std::string edge_wal_id_frame(std::uint8_t op, std::uint64_t id) {
  std::string frame;
  // The 9 is the body: one op byte and the eight bytes of the id. The op is written as given,
  // without a check that it is one of the remove ops.
  frame.reserve(kLogRecordOverhead + 9);
  const std::size_t start = begin_log_record(frame);
  frame.push_back(static_cast<char>(op));
  file_ops::put_le64(frame, id);
  finish_log_record(frame, start);
  return frame;
}

HelvoResult<void> append_edge_wal_remove(const fs::path& log, std::uint8_t op, std::uint64_t id) {
  return append_wal_frames(log, kEdgeWalLabel, edge_wal_id_frame(op, id));
}

HelvoResult<void> append_edge_wal_frames(const fs::path& log, std::string_view frames) {
  return append_wal_frames(log, kEdgeWalLabel, frames);
}

std::optional<std::uint64_t> decode_edge_wal_id(std::string_view payload, std::size_t offset) {
  // `payload` is the body without its op byte. Longer payloads are refused as well as shorter
  // ones, and the offset serves only the warning.
  if (payload.size() == 8) return get_le64(payload, 0);
  log_warn("Edge WAL malformed id entry at offset " + std::to_string(offset));
  return std::nullopt;
}

namespace {

// Applies one record's body; answers whether it changed anything.
bool apply_edge_record(std::string_view body, std::size_t start, ConcurrentEdgeStore& store,
                       OrderedPropertyIndex* edge_properties) {
  // There is no op byte to read, and indexing an empty view is undefined.
  if (body.empty()) return false;
  const auto op = static_cast<std::uint8_t>(body[0]);
  const std::string_view payload = body.substr(1);
  switch (op) {
    case kEdgeWalAdd: {
      auto edge = parse_edge_json(payload);
      if (!edge) {
        report_open_loss("edges.wal: undecodable add entry at offset " + std::to_string(start) +
                         ": " + edge.error());
        return false;
      }
      // Copied out here because the edge is moved into the store below, while the warning and the
      // property index need these values afterwards.
      const std::uint64_t id = edge->id;
      std::string label = edge->label;
      JsonObject properties = edge->properties;
      auto added = store.add_edge(std::move(*edge));
      if (!added) {
        // A known id is expected and passes without a warning. GraphStore::save writes the
        // checkpoint before it empties the log, so a stop between the two leaves edges in both.
        // Replaying the whole log in order still ends in the right state: with "add 7, remove 7"
        // logged and a checkpoint without 7, the edge is added and then removed again.
        if (!std::holds_alternative<herr::EdgeExists>(added.error().variant())) {
          log_warn("Edge WAL replay add failed for edge " + std::to_string(id) + ": " +
                   added.error().message());
        }
      } else if (edge_properties != nullptr && !properties.empty()) {
        // Only an edge this replay inserted: one already loaded is indexed already.
        edge_properties->insert_properties(label, properties, id);
      }
      // Reached for a refused add too: the result says that the record was decoded and tried, and
      // the callers' count follows it.
      return true;
    }
    case kEdgeWalRemoveEdge:
      if (auto id = decode_edge_wal_id(payload, start)) {
        // The store's answer is not looked at, so removing an edge that is already absent counts
        // as applied.
        store.remove_edge(*id);
        return true;
      }
      return false;
    case kEdgeWalRemoveNodeEdges:
      if (auto id = decode_edge_wal_id(payload, start)) {
        store.remove_node_edges(*id);
        return true;
      }
      return false;
    default: {
      // Room to spare: an op byte prints as two digits and a terminator, for example 10 as "0a".
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x", op);
      report_open_loss("edges.wal: unknown op 0x" + std::string(hex) + " at offset " +
                       std::to_string(start));
      return false;
    }
  }
}

}  // namespace

std::uint64_t replay_edge_wal_bytes(std::string_view data, ConcurrentEdgeStore& store,
                                    OrderedPropertyIndex* edge_properties) {
  std::uint64_t applied = 0;
  (void)scan_log_records(data, "edges.wal", [&](std::string_view body, std::size_t at) {
    if (apply_edge_record(body, at, store, edge_properties)) ++applied;
  });
  // Skipped when no record was applied, as the edges are then the same as before the call.
  if (applied > 0) store.rebuild_csr_snapshot();
  return applied;
}

HelvoResult<std::uint64_t> replay_edge_wal(const fs::path& dir, ConcurrentEdgeStore& store,
                                           OrderedPropertyIndex* edge_properties,
                                           bool checkpoint_present) {
  std::uint64_t applied = 0;
  auto scan =
      replay_log_file(dir / "edges.wal", kEdgeWalLabel, [&](std::string_view body, std::size_t at) {
        if (apply_edge_record(body, at, store, edge_properties)) ++applied;
      });
  // An error here ends the replay before any snapshot rebuild; records the callback has already
  // applied stay in the store.
  if (!scan) return helvo_fail(scan.error());
  // Known only after the scan, when the log's records are already in the store. A caller that gets
  // this error must drop the store, as GraphStore::open does: it would hold the later changes
  // without the edges they build on.
  if (scan->checkpointed && !checkpoint_present) {
    // The log continues "edge_store.bin", the only copy of the edges before it.
    IoError missing = IoError::from_errno(ENOENT);
    // Adds the path to the system's text for ENOENT, so the message names the file that is gone.
    missing.message += ": " + (dir / "edge_store.bin").string();
    return helvo_fail(HelvoError::io(std::move(missing)));
  }
  if (applied > 0) store.rebuild_csr_snapshot();
  return applied;
}

}  // namespace helvodb
