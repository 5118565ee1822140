#include "helvodb/exec/match_projection.h"

#include <string>

#include "helvodb/core/log.h"
#include "helvodb/exec/match_conditions.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::exec {

namespace {

constexpr std::size_t kMaxPathSegments = 10;

JsonValue edge_ids_json(const std::vector<std::uint64_t>& ids) {
  JsonArray out;
  out.reserve(ids.size());
  for (const std::uint64_t id : ids) out.emplace_back(id);
  return out;
}

}  // namespace

const JsonValue* resolve_payload_path(const JsonValue& object, std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    segments.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (segments.size() > kMaxPathSegments) {
    log_warn("Property path '" + std::string(path) + "' exceeds max nesting depth of " +
             std::to_string(kMaxPathSegments));
    return nullptr;
  }
  const JsonValue* at = &object;
  for (const std::string_view segment : segments) {
    if (!at->is_object()) return nullptr;
    at = at->as_object().find(segment);
    if (at == nullptr) return nullptr;
  }
  return at;
}

void project_payload_with_alias(std::string_view alias, std::uint64_t node,
                                const MatchStores& stores, JsonObject& row) {
  const auto payload = stores.shared_payload(node);
  if (!payload || !payload->is_object()) return;
  for (const auto& [key, value] : payload->as_object()) {
    std::string name;
    name.reserve(alias.size() + 1 + key.size());
    name.append(alias).push_back('.');
    name.append(key);
    row.set(std::move(name), value);
  }
}

std::vector<ParsedReturnItem> parse_return_items(const std::vector<helvoql::ReturnItem>& items) {
  std::vector<ParsedReturnItem> out;
  out.reserve(items.size());
  for (const helvoql::ReturnItem& item : items) {
    out.push_back({item.alias ? *item.alias : item.expression,
                   helvoql::parse_return_expression(item.expression)});
  }
  return out;
}

JsonObject project_return_items(const MatchEnv& env, const NodeBindings& bindings,
                                const EdgeBindings& edge_bindings, const EdgePaths& edge_paths,
                                const std::vector<ParsedReturnItem>& items,
                                std::optional<float> score, bool similarity_enabled) {
  using Kind = helvoql::ReturnExpression::Kind;
  JsonObject out;
  for (const ParsedReturnItem& item : items) {
    const std::string& key = item.key;
    const helvoql::ReturnExpression& e = item.expression;
    switch (e.kind) {
      case Kind::function_call:
        if (e.name == "similarity" && similarity_enabled) {
          out.set("similarity()", score ? JsonValue(static_cast<double>(*score)) : JsonValue());
        }
        break;
      case Kind::property: {
        if (const auto it = edge_bindings.find(e.name); it != edge_bindings.end()) {
          const auto edge = env.edges ? env.edges->get_edge(it->second) : std::nullopt;
          const JsonValue* v = edge ? edge_property_path(*edge, e.property) : nullptr;
          if (v != nullptr) out.set(key, *v);
        } else if (const auto p = edge_paths.find(e.name); p != edge_paths.end()) {
          JsonArray values;
          for (const std::uint64_t id : p->second) {
            const auto edge = env.edges ? env.edges->get_edge(id) : std::nullopt;
            const JsonValue* v = edge ? edge_property_path(*edge, e.property) : nullptr;
            values.push_back(v != nullptr ? *v : JsonValue());
          }
          out.set(key, std::move(values));
        } else if (const auto b = bindings.find(e.name); b != bindings.end()) {
          const auto payload = env.stores.shared_payload(b->second);
          if (payload && payload->is_object()) {
            if (const JsonValue* v = resolve_payload_path(*payload, e.property)) out.set(key, *v);
          }
        }
        break;
      }
      case Kind::plain_name:
        if (const auto p = edge_paths.find(e.name); p != edge_paths.end()) {
          out.set(key, edge_ids_json(p->second));
        } else if (const auto b = bindings.find(e.name); b != bindings.end()) {
          project_payload_with_alias(e.name, b->second, env.stores, out);
        }
        break;
      case Kind::wildcard:
        for (const auto& [alias, node] : bindings) {
          project_payload_with_alias(alias, node, env.stores, out);
        }
        break;
    }
  }
  return out;
}

HelvoResult<std::vector<SearchResult>> match_results_to_search_results(
    std::vector<MatchResult> results, const MatchStores& stores, std::uint64_t now_seconds) {
  std::vector<SearchResult> rows;
  rows.reserve(results.size());
  for (MatchResult& m : results) {
    const auto payload = stores.shared_payload(m.node_id);
    if (payload && payload->is_object()) {
      const JsonValue* expires = payload->find("_helvo_expires_at");
      if (expires != nullptr && expires->type() == JsonValue::Type::unsigned_integer &&
          expires->as_unsigned() <= now_seconds) {
        continue;
      }
    }
    std::vector<float> vector;
    if (stores.vectors != nullptr) {
      auto read = stores.vectors->retrieve(m.node_id);
      if (!read) return helvo_fail(HelvoError::io(read.error()));
      if (*read) vector = std::move(**read);
    }
    JsonObject row;
    if (payload && payload->is_object()) {
      row = payload->as_object();
    } else if (payload) {
      row.set("_payload", *payload);
    }
    for (auto& [key, value] : m.projected) row.set(key, std::move(value));
    JsonObject bound;
    for (const auto& [alias, id] : m.bindings) bound.set(alias, JsonValue(id));
    row.set("_bindings", std::move(bound));
    if (!m.edge_bindings.empty()) {
      JsonObject edges;
      for (const auto& [alias, id] : m.edge_bindings) edges.set(alias, JsonValue(id));
      row.set("_edge_bindings", std::move(edges));
    }
    if (!m.edge_paths.empty()) {
      JsonObject paths;
      for (const auto& [alias, ids] : m.edge_paths) paths.set(alias, edge_ids_json(ids));
      row.set("_edge_paths", std::move(paths));
    }
    SearchResult r;
    r.point.id = m.node_id;
    r.point.vector = std::move(vector);
    r.point.payload = JsonValue(std::move(row));
    r.score = m.score ? *m.score : 1.0f / static_cast<float>(static_cast<double>(m.depth) + 1.0);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace helvodb::exec
