#include "helvodb/graph/edge_wal.h"

#include <cstdio>
#include <limits>

#include "helvodb/core/log.h"
#include "helvodb/graph/concurrent_edge_store.h"
#include "helvodb/graph/property_index.h"
#include "helvodb/storage/file_ops.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace helvodb {
namespace fs = std::filesystem;
namespace {

std::uint64_t get_le64(std::string_view data, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[at + i])) << (8 * i);
  }
  return v;
}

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
  if (n >= std::numeric_limits<std::uint32_t>::max()) {
    return helvo_fail(
        HelvoError::index("Edge WAL: add entry too large (" + std::to_string(n + 1) + " bytes)"));
  }
  std::string frame;
  frame.reserve(5 + json.size());
  file_ops::put_le32(frame, static_cast<std::uint32_t>(n + 1));
  frame.push_back(static_cast<char>(kEdgeWalAdd));
  frame += json;
  return frame;
}

std::string edge_wal_id_frame(std::uint8_t op, std::uint64_t id) {
  std::string frame;
  frame.reserve(13);
  file_ops::put_le32(frame, 9);
  frame.push_back(static_cast<char>(op));
  file_ops::put_le64(frame, id);
  return frame;
}

HelvoResult<void> append_edge_wal_add(WalWriter& writer, const GraphEdge& edge) {
  auto frame = edge_wal_add_frame(edge);
  if (!frame) return helvo_fail(frame.error());
  if (auto w = writer.write(*frame); !w)
    return helvo_fail(wal_write_error(kEdgeWalLabel, w.error()));
  return {};
}

HelvoResult<void> append_edge_wal_remove(const fs::path& log, std::uint8_t op, std::uint64_t id) {
  return append_wal_frames(log, kEdgeWalLabel, edge_wal_id_frame(op, id));
}

HelvoResult<void> append_edge_wal_frames(const fs::path& log, std::string_view frames) {
  return append_wal_frames(log, kEdgeWalLabel, frames);
}

std::optional<std::uint64_t> decode_edge_wal_id(std::string_view payload, std::size_t offset) {
  if (payload.size() == 8) return get_le64(payload, 0);
  log_warn("Edge WAL malformed id entry at offset " + std::to_string(offset));
  return std::nullopt;
}

std::uint64_t replay_edge_wal_bytes(std::string_view data, ConcurrentEdgeStore& store,
                                    OrderedPropertyIndex* edge_properties) {
  std::uint64_t applied = 0;
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto frame = read_wal_frame_len(data, pos, kEdgeWalLabel);
    if (!frame) break;
    const auto [start, length] = *frame;
    if (length == 0) {
      log_warn("Edge WAL zero-length entry at offset " + std::to_string(pos));
      break;
    }
    const std::size_t remain = data.size() - start;
    if (length > remain) {
      log_warn("Edge WAL truncated at offset " + std::to_string(start) + ": declared " +
               std::to_string(length) + " bytes but only " + std::to_string(remain) + " remain");
      break;
    }
    const auto op = static_cast<std::uint8_t>(data[start]);
    const std::string_view payload = data.substr(start + 1, length - 1);
    pos = start + length;
    switch (op) {
      case kEdgeWalAdd: {
        auto edge = parse_edge_json(payload);
        if (!edge) {
          log_warn("Edge WAL undecodable add entry at offset " + std::to_string(start) + ": " +
                   edge.error());
          break;
        }
        const std::uint64_t id = edge->id;
        std::string label = edge->label;
        JsonObject properties = edge->properties;
        auto added = store.add_edge(std::move(*edge));
        if (!added) {
          if (!std::holds_alternative<herr::EdgeExists>(added.error().variant())) {
            log_warn("Edge WAL replay add failed for edge " + std::to_string(id) + ": " +
                     added.error().message());
          }
        } else if (edge_properties != nullptr && !properties.empty()) {
          // Only an edge this replay inserted: one already loaded is indexed already.
          edge_properties->insert_properties(label, properties, id);
        }
        ++applied;
        break;
      }
      case kEdgeWalRemoveEdge:
        if (auto id = decode_edge_wal_id(payload, start)) {
          store.remove_edge(*id);
          ++applied;
        }
        break;
      case kEdgeWalRemoveNodeEdges:
        if (auto id = decode_edge_wal_id(payload, start)) {
          store.remove_node_edges(*id);
          ++applied;
        }
        break;
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", op);
        log_warn("Edge WAL unknown op 0x" + std::string(hex) + " at offset " +
                 std::to_string(start));
      }
    }
  }
  if (applied > 0) store.rebuild_csr_snapshot();
  return applied;
}

HelvoResult<std::uint64_t> replay_edge_wal(const fs::path& dir, ConcurrentEdgeStore& store,
                                           OrderedPropertyIndex* edge_properties) {
  auto bytes = file_ops::read_whole_file(dir / "edges.wal");
  if (!bytes) return helvo_fail(HelvoError::index("Edge WAL read: " + bytes.error().message));
  if (!*bytes) return 0;
  return replay_edge_wal_bytes(**bytes, store, edge_properties);
}

}  // namespace helvodb
