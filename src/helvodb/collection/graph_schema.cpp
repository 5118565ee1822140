// The type checks a typed graph schema makes of node and edge writes.

#include "helvodb/collection/config.h"
#include "helvodb/core/json_values.h"

namespace helvodb {
namespace {

HelvoError schema_error(std::string text) { return herr::SchemaValidation{std::move(text)}; }

// ["A", "B"]: each name as a quoted JSON string, so quotes and control characters stay readable.
template <class Types>
std::string name_list(const Types& types) {
  std::string out = "[";
  for (const auto& t : types) {
    // The opening bracket is already in `out`, so a length of 1 means no name has been written yet
    // and no separator is due. An empty list comes out as "[]".
    if (out.size() > 1) out += ", ";
    write_json_value(JsonValue(t.name), out);
  }
  out += "]";
  return out;
}

}  // namespace

bool GraphSchema::has_node_type(std::string_view name) const {
  for (const NodeType& t : node_types) {
    if (t.name == name) return true;
  }
  return false;
}

// A schema that is not `schemaless` and declares no node types refuses every label, and the
// message then ends in "Valid types: []".
HelvoResult<void> GraphSchema::validate_node_type(std::string_view label) const {
  if (schemaless || has_node_type(label)) return {};
  return helvo_fail(schema_error("Node type '" + std::string(label) +
                                 "' not allowed. Valid types: " + name_list(node_types)));
}

// The checks run from the label to the endpoints and the first failure is the one reported: an
// unknown edge type, then a source or target that differs from the declared one, then an endpoint
// type the schema does not declare as a node type.
HelvoResult<void> GraphSchema::validate_edge(std::string_view label, std::string_view source_type,
                                             std::string_view target_type) const {
  if (schemaless) return {};
  const EdgeType* type = nullptr;
  for (const EdgeType& t : edge_types) {
    if (t.name == label) {
      // The pointer refers into `edge_types`, which this const method leaves unchanged, so it
      // stays valid for the checks below.
      type = &t;
      break;
    }
  }
  const std::string l(label);
  if (type == nullptr) {
    return helvo_fail(
        schema_error("Edge type '" + l + "' not allowed. Valid types: " + name_list(edge_types)));
  }
  if (source_type != type->from_type) {
    return helvo_fail(schema_error("Edge '" + l + "' expects source type '" + type->from_type +
                                   "', got '" + std::string(source_type) + "'"));
  }
  if (target_type != type->to_type) {
    return helvo_fail(schema_error("Edge '" + l + "' expects target type '" + type->to_type +
                                   "', got '" + std::string(target_type) + "'"));
  }
  // By now `source_type` equals the edge's `from_type`, so a failure here means the schema's own
  // edge names a node type absent from `node_types`. An edge from "A" to "B" with only "B"
  // declared passes both comparisons above and is refused here.
  if (!has_node_type(source_type)) {
    return helvo_fail(schema_error("Edge '" + l + "' references undeclared source node type '" +
                                   std::string(source_type) + "'"));
  }
  if (!has_node_type(target_type)) {
    return helvo_fail(schema_error("Edge '" + l + "' references undeclared target node type '" +
                                   std::string(target_type) + "'"));
  }
  return {};
}

}  // namespace helvodb
