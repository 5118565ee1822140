/*
 * Decides whether a graph match satisfies its conditions, and reads the payloads needed for that.
 * evaluate_match_condition walks the condition tree and hands each leaf to a similarity,
 * comparison or filter test, which uses the column's prefix to find the bound edge or node to
 * read. Edge variables are tried before node variables, and a column with no bound prefix refers
 * to the current node. Payloads come through MatchStores, which asks an optional memo first, then
 * the reader or the columns, then the payload log. PayloadMemo locks its map, so lookups and
 * additions may come from several threads.
 */
#include "helvodb/exec/match_conditions.h"

#include <cmath>
#include <compare>
#include <limits>
#include <string>

#include "base/error.h"
#include "helvodb/exec/condition_binding.h"
#include "helvodb/exec/value_order.h"
#include "helvodb/exec/where_filter.h"
#include "helvodb/helvoql/ast/match_rewrite.h"
#include "helvodb/index/simd/distance.h"

namespace helvodb::exec {

namespace {

using helvoql::CompareOp;
using helvoql::Value;
using JType = JsonValue::Type;

constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The JSON integer as a signed value, when it is one that fits.
std::optional<std::int64_t> json_signed(const JsonValue& v) {
  // JSON integers arrive as signed or unsigned, so an unsigned 5 becomes 5 here. Floats and values
  // above 2^63 - 1 give nothing, and integer comparisons against them then fail.
  if (v.type() == JType::signed_integer) return v.as_signed();
  if (v.type() == JType::unsigned_integer && v.as_unsigned() <= kI64Max) {
    return static_cast<std::int64_t>(v.as_unsigned());
  }
  return std::nullopt;
}

template <class T>
bool ordered_holds(CompareOp op, const T& a, const T& b) {
  switch (op) {
    case CompareOp::Eq:
      return a == b;
    case CompareOp::NotEq:
      return a != b;
    case CompareOp::Gt:
      return a > b;
    case CompareOp::Gte:
      return a >= b;
    case CompareOp::Lt:
      return a < b;
    case CompareOp::Lte:
      return a <= b;
  }
  return false;
}

std::string_view alias_prefix(std::string_view column) {
  const auto dot = column.find('.');
  // Without a dot the whole column is the prefix, while after_first_dot gives an empty rest;
  // `a.b.c` splits into `a` and `b.c`.
  return dot == std::string_view::npos ? column : column.substr(0, dot);
}

std::string_view after_first_dot(std::string_view column) {
  const auto dot = column.find('.');
  return dot == std::string_view::npos ? std::string_view() : column.substr(dot + 1);
}

std::uint64_t resolve_binding(std::string_view column, std::uint64_t fallback,
                              const NodeBindings* bindings) {
  // With b bound to node 7, `b.age` gives 7. An undotted `age`, or `x.age` with x unbound, gives
  // the fallback.
  if (bindings == nullptr || column.find('.') == std::string_view::npos) return fallback;
  const auto it = bindings->find(alias_prefix(column));
  return it == bindings->end() ? fallback : it->second;
}

// The edges a column names through an edge variable, or nothing when it names none.
std::optional<std::vector<std::uint64_t>> bound_edges(std::string_view column,
                                                      const BindingView& b) {
  if (column.find('.') == std::string_view::npos) return std::nullopt;
  const std::string prefix(alias_prefix(column));
  if (b.edge_bindings != nullptr) {
    if (const auto it = b.edge_bindings->find(prefix); it != b.edge_bindings->end()) {
      // A single bound edge is tried first, so it wins when the same variable also names a path.
      return std::vector<std::uint64_t>{it->second};
    }
  }
  if (b.edge_paths != nullptr) {
    // The list may be empty, which differs from nothing: the callers then answer false and do not
    // go on to read the name as a node variable.
    if (const auto it = b.edge_paths->find(prefix); it != b.edge_paths->end()) return it->second;
  }
  return std::nullopt;
}

const std::string* pattern_leaf_column(const helvoql::Condition& c) {
  if (const auto* x = c.get_if<helvoql::InCondition>()) return &x->column;
  if (const auto* x = c.get_if<helvoql::BetweenCondition>()) return &x->column;
  if (const auto* x = c.get_if<helvoql::LikeCondition>()) return &x->column;
  if (const auto* x = c.get_if<helvoql::IsNullCondition>()) return &x->column;
  if (const auto* x = c.get_if<helvoql::MatchCondition>()) return &x->column;
  if (const auto* x = c.get_if<helvoql::ContainsCondition>()) return &x->column;
  if (const auto* x = c.get_if<helvoql::ContainsTextCondition>()) return &x->column;
  if (const auto* x = c.get_if<helvoql::GeoDistanceCondition>()) return &x->column;
  if (const auto* x = c.get_if<helvoql::GeoBboxCondition>()) return &x->column;
  // Similarity, plain comparisons and inner nodes end here too, because evaluate_match_condition
  // deals with them before it asks for a column.
  return nullptr;
}

// The leaf with bound prefixes removed, bound to the parameters, as a stored filter.
HelvoResult<helvodb::Condition> leaf_filter(const helvoql::Condition& leaf,
                                            const helvoql::AliasPredicate& is_bound,
                                            const helvoql::QueryParameters& params) {
  const auto bound =
      TAVLO_TRY(bind_condition_params(helvoql::strip_condition_alias(leaf, is_bound), params));
  return to_filter_condition(bound);
}

HelvoResult<bool> evaluate_similarity(const MatchEnv& env, const helvoql::SimilarityCondition& s,
                                      const BindingView& b) {
  const std::uint64_t node = resolve_binding(s.field, b.current_node, b.bindings);
  const auto query = TAVLO_TRY(resolve_similarity_vector(s.vector, *env.params));
  // No query vector, no vector store, no stored vector or a different length all mean no match.
  // Only a failed read is an error.
  if (query.empty() || env.stores.vectors == nullptr) return false;
  auto stored = env.stores.vectors->retrieve(node);
  if (!stored) return helvo_fail(HelvoError::io(stored.error()));
  if (!*stored || (*stored)->size() != query.size()) return false;
  const float v = simd_distance(env.metric, **stored, query);
  // Narrowed to float so that both sides of the comparison have the same precision.
  const auto t = static_cast<float>(s.threshold);
  // The operators speak of closeness, not of the raw number. When smaller values are closer, `>
  // 0.5` accepts a distance of 0.3, because the test becomes 0.3 < 0.5.
  const bool closer_high = higher_is_closer(env.metric);
  switch (s.op) {
    case CompareOp::Gt:
      return closer_high ? v > t : v < t;
    case CompareOp::Gte:
      return closer_high ? v >= t : v <= t;
    case CompareOp::Lt:
      return closer_high ? v < t : v > t;
    case CompareOp::Lte:
      return closer_high ? v <= t : v >= t;
    case CompareOp::NotEq:
      // Equality allows for float rounding: values closer than the float epsilon, about
      // 0.00000012, count as equal.
      return std::fabs(v - t) >= std::numeric_limits<float>::epsilon();
    case CompareOp::Eq:
      return std::fabs(v - t) < std::numeric_limits<float>::epsilon();
  }
  return false;
}

HelvoResult<bool> evaluate_comparison(const MatchEnv& env, const helvoql::Comparison& c,
                                      const BindingView& b) {
  // A variable that stands for several edges matches as soon as one edge passes. Missing edges and
  // edges without the property are passed over.
  if (auto edges = bound_edges(c.column, b)) {
    const std::string_view path = after_first_dot(c.column);
    for (const std::uint64_t id : *edges) {
      if (env.edges == nullptr) break;
      const auto edge = env.edges->get_edge(id);
      if (!edge) continue;
      const JsonValue* value = edge_property_path(*edge, path);
      if (value == nullptr) continue;
      // The parameter is resolved only once an edge has a value to compare, so an error in
      // resolving it does not surface when no edge has the property.
      const auto expected = TAVLO_TRY(helvoql::resolve_parameter_value(c.value, *env.params));
      if (compare_json_to_literal(c.op, *value, expected)) return true;
    }
    return false;
  }
  const std::uint64_t node = resolve_binding(c.column, b.current_node, b.bindings);
  const auto payload = env.stores.payload(node);
  if (!payload) return false;
  std::string_view path = c.column;
  // With p bound, `p.name` reads `name`. An unbound prefix is kept, so `meta.lang` is read as a
  // nested path in the current node's payload.
  if (b.bindings != nullptr && b.bindings->contains(alias_prefix(c.column))) {
    path = after_first_dot(c.column);
  }
  const JsonValue* value = path.empty() ? &*payload : get_nested_value(*payload, path);
  // A missing member fails every operator, NotEq included: `x != 5` is false for a payload without
  // x.
  if (value == nullptr) return false;
  const auto expected = TAVLO_TRY(helvoql::resolve_parameter_value(c.value, *env.params));
  return compare_json_to_literal(c.op, *value, expected);
}

HelvoResult<bool> evaluate_filter_leaf(const MatchEnv& env, const helvoql::Condition& leaf,
                                       const std::string& column, const BindingView& b) {
  if (auto edges = bound_edges(column, b)) {
    // Accepts exactly the prefixes that bound_edges looks up, so the filter's column is relative
    // to the edge's properties.
    const helvoql::AliasPredicate is_edge_alias = [&](std::string_view a) {
      const std::string key(a);
      return (b.edge_bindings != nullptr && b.edge_bindings->contains(key)) ||
             (b.edge_paths != nullptr && b.edge_paths->contains(key));
    };
    for (const std::uint64_t id : *edges) {
      if (env.edges == nullptr) break;
      const auto edge = env.edges->get_edge(id);
      if (!edge) continue;
      const auto filter = TAVLO_TRY(leaf_filter(leaf, is_edge_alias, *env.params));
      if (filter.matches(JsonValue(edge->properties))) return true;
    }
    return false;
  }
  const std::uint64_t node = resolve_binding(column, b.current_node, b.bindings);
  const auto payload = env.stores.payload(node);
  // Returns before the filter is built, so a node without a payload raises no parameter error.
  if (!payload) return false;
  const helvoql::AliasPredicate is_node_alias = [&](std::string_view a) {
    return b.bindings != nullptr && b.bindings->contains(a);
  };
  const auto filter = TAVLO_TRY(leaf_filter(leaf, is_node_alias, *env.params));
  // The payload is tested whole; the filter finds the column itself, now without its bound prefix.
  return filter.matches(*payload);
}

}  // namespace

bool literal_equals_json(const Value& literal, const JsonValue& json) {
  switch (literal.kind()) {
    case Value::Kind::Integer: {
      // Compares integers as integers, so 5 matches a signed or unsigned 5 but not 5.0.
      const auto s = json_signed(json);
      return s && *s == literal.get_if<Value::Integer>()->value;
    }
    case Value::Kind::UnsignedInteger:
      return json.type() == JType::unsigned_integer &&
             json.as_unsigned() == literal.get_if<Value::UnsignedInteger>()->value;
    case Value::Kind::Float:
      // Floats match within a tolerance: 1.0 equals a stored 1.0005 but not 1.002. Stored integers
      // are accepted as well.
      return json.is_number() &&
             std::fabs(literal.get_if<Value::Float>()->value - json.number_as_double()) < 0.001;
    case Value::Kind::String:
      return json.is_string() && json.as_string() == literal.get_if<Value::String>()->value;
    case Value::Kind::Boolean:
      return json.is_bool() && json.as_bool() == literal.get_if<Value::Boolean>()->value;
    case Value::Kind::Null:
      return json.is_null();
    default:
      return false;
  }
}

bool payload_has_labels(const JsonValue* payload, const std::vector<std::string>& labels) {
  if (payload == nullptr || !payload->is_object()) return false;
  const JsonValue* list = payload->find("_labels");
  if (list == nullptr || !list->is_array()) return false;
  // Each wanted label must be in the list, and extra labels on the node do no harm. With no labels
  // wanted, any `_labels` array is enough.
  for (const std::string& want : labels) {
    bool found = false;
    for (const JsonValue& item : list->as_array()) {
      if (item.is_string() && item.as_string() == want) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool node_matches_pattern(std::uint64_t node, const helvoql::NodePattern& pattern,
                          const MatchStores& stores) {
  // A pattern without labels or properties accepts the node with no payload read, even when it has
  // no payload.
  if (pattern.labels.empty() && pattern.properties.empty()) return true;
  const auto payload = stores.payload(node);
  const JsonValue* p = payload ? &*payload : nullptr;
  if (!pattern.labels.empty() && !payload_has_labels(p, pattern.labels)) return false;
  if (!pattern.properties.empty()) {
    if (p == nullptr) return false;
    for (const auto& [name, want] : pattern.properties) {
      const JsonValue* have = p->is_object() ? p->find(name) : nullptr;
      // Properties are joined as And, and an absent member fails even when the pattern asks for
      // null.
      if (have == nullptr || !literal_equals_json(want, *have)) return false;
    }
  }
  return true;
}

bool compare_json_to_literal(CompareOp op, const JsonValue& stored, const Value& expected) {
  const Value::Kind kind = expected.kind();
  // Two nulls satisfy Eq alone; the ordering operators and NotEq are false for them.
  if (stored.is_null() && kind == Value::Kind::Null) return op == CompareOp::Eq;
  if (stored.is_bool() && kind == Value::Kind::Boolean) {
    const bool e = expected.get_if<Value::Boolean>()->value;
    if (op == CompareOp::Eq) return stored.as_bool() == e;
    if (op == CompareOp::NotEq) return stored.as_bool() != e;
    return false;
  }
  if (stored.is_number() && kind == Value::Kind::Integer) {
    const auto s = json_signed(stored);
    // The operator is not consulted when the stored number is a float or too large, so `!=` is
    // false there as well.
    return s && ordered_holds(op, *s, expected.get_if<Value::Integer>()->value);
  }
  if (stored.is_number() && kind == Value::Kind::UnsignedInteger) {
    return stored.type() == JType::unsigned_integer &&
           ordered_holds(op, stored.as_unsigned(),
                         expected.get_if<Value::UnsignedInteger>()->value);
  }
  if (stored.is_number() && kind == Value::Kind::Float) {
    const double x = stored.number_as_double();
    const double e = expected.get_if<Value::Float>()->value;
    // Only Eq and NotEq use the tolerance. A stored 2.0 against 2.0005 satisfies Eq and, by the
    // exact comparison below, Lt too.
    if (op == CompareOp::Eq) return std::fabs(x - e) < 0.001;
    if (op == CompareOp::NotEq) return std::fabs(x - e) >= 0.001;
    return ordered_holds(op, x, e);
  }
  if (stored.is_string() && kind == Value::Kind::String) {
    return ordered_holds(op, std::string_view(stored.as_string()),
                         std::string_view(expected.get_if<Value::String>()->value));
  }
  // Reached when the types do not correspond. A stored value other than null satisfies `!= null`,
  // and everything else is false: 5 != "5" does not hold.
  return op == CompareOp::NotEq && kind == Value::Kind::Null;
}

HelvoResult<std::vector<float>> resolve_similarity_vector(const helvoql::VectorExpr& vector,
                                                          const helvoql::QueryParameters& params) {
  if (const auto* literal = vector.get_if<helvoql::VectorExpr::Literal>()) return literal->values;
  const std::string& name = vector.get_if<helvoql::VectorExpr::Parameter>()->name;
  const JsonValue* value = params.find(name);
  if (value == nullptr) return helvo_fail(herr::Query{"Missing vector parameter: $" + name});
  if (!value->is_array()) {
    return helvo_fail(herr::Query{"Parameter $" + name + " must be a vector array"});
  }
  std::vector<float> out;
  out.reserve(value->as_array().size());
  for (const JsonValue& item : value->as_array()) {
    // Items that are not numbers are skipped, so the vector can be shorter than the array;
    // evaluate_similarity compares that length with the stored vector's.
    if (item.is_number()) out.push_back(static_cast<float>(item.number_as_double()));
  }
  return out;
}

const JsonValue* edge_property_path(const GraphEdge& edge, std::string_view path) {
  const auto dot = path.find('.');
  // Without a dot the whole path is one property name. `meta.lang` finds the property meta and
  // then looks up lang inside it.
  const JsonValue* first = edge.properties.find(path.substr(0, dot));
  if (first == nullptr || dot == std::string_view::npos) return first;
  return get_nested_value(*first, path.substr(dot + 1));
}

HelvoResult<bool> evaluate_match_condition(const MatchEnv& env, const helvoql::Condition& condition,
                                           const BindingView& binding) {
  using C = helvoql::Condition;
  if (const auto* a = condition.get_if<C::And>()) {
    auto left = evaluate_match_condition(env, *a->left, binding);
    // An error or a false left side is the answer, and the right side is not evaluated, so its
    // errors stay unseen. Or does the same with a true left side.
    if (!left || !*left) return left;
    return evaluate_match_condition(env, *a->right, binding);
  }
  if (const auto* o = condition.get_if<C::Or>()) {
    auto left = evaluate_match_condition(env, *o->left, binding);
    if (!left || *left) return left;
    return evaluate_match_condition(env, *o->right, binding);
  }
  if (const auto* n = condition.get_if<C::Not>()) {
    auto inner = evaluate_match_condition(env, *n->inner, binding);
    if (!inner) return inner;
    // Negates whatever the inner test gave, so a comparison that failed because its member is
    // missing becomes true. Errors pass through unchanged.
    return !*inner;
  }
  if (const auto* g = condition.get_if<C::Group>()) {
    return evaluate_match_condition(env, *g->inner, binding);
  }
  switch (condition.kind()) {
    case C::Kind::VectorSearch:
    case C::Kind::VectorFusedSearch:
    case C::Kind::SparseVectorSearch:
    case C::Kind::GraphMatch:
      // These predicates are not tested here. They count as passed, so in an And the other side
      // decides.
      return true;
    default:
      break;
  }
  if (const auto* s = condition.get_if<helvoql::SimilarityCondition>()) {
    return evaluate_similarity(env, *s, binding);
  }
  if (const auto* c = condition.get_if<helvoql::Comparison>()) {
    return evaluate_comparison(env, *c, binding);
  }
  if (const std::string* column = pattern_leaf_column(condition)) {
    return evaluate_filter_leaf(env, condition, *column, binding);
  }
  return false;
}

std::optional<JsonValue> MatchStores::read_payload(std::uint64_t id) const {
  std::optional<JsonValue> read;
  // Needs a payload log to fall back on: read_payload_into uses `payloads` without a null check,
  // and the callers below test it first.
  read_payload_into(id, read);
  return read;
}

void MatchStores::read_payload_into(std::uint64_t id, std::optional<JsonValue>& out) const {
  // When a reader is set it alone is asked, and the columns are not tried after it fails.
  const bool whole = reader != nullptr ? reader->read_whole(id, out)
                                       : columns != nullptr && columns->read_whole_payload(id, out);
  if (!whole) {
    // Callers may reuse `out` from an earlier id, so it is cleared before the log is read. A
    // failed read and an absent payload both leave it empty.
    out.reset();
    auto logged = payloads->retrieve(id);
    if (logged && *logged) out = std::move(**logged);
    // Counts reads that fell through to the log. Relaxed order is enough because no other data
    // depends on the counter.
    if (log_reads != nullptr) log_reads->fetch_add(1, std::memory_order_relaxed);
  }
}

std::shared_ptr<const JsonValue> MatchStores::shared_payload(std::uint64_t id) const {
  if (payloads == nullptr) return nullptr;
  PayloadMemo::Shared out;
  if (memo != nullptr && memo->find(id, out)) return out;
  if (auto read = read_payload(id)) out = std::make_shared<const JsonValue>(std::move(*read));
  // A null is kept as well, so an id without a payload is not read again while the memo holds it.
  if (memo != nullptr) memo->keep(id, out);
  return out;
}

const JsonValue* MatchStores::payload_once(std::uint64_t id,
                                           std::shared_ptr<const JsonValue>& shared,
                                           std::optional<JsonValue>& owned) const {
  // The returned pointer refers to whatever `shared` or `owned` holds, so the caller must keep
  // both alive and unchanged while using it. The one not used is cleared, and nothing read here is
  // added to the memo.
  shared.reset();
  if (payloads == nullptr) {
    owned.reset();
    return nullptr;
  }
  if (memo != nullptr && memo->find(id, shared)) {
    owned.reset();
    return shared.get();
  }
  read_payload_into(id, owned);
  return owned ? &*owned : nullptr;
}

std::optional<JsonValue> MatchStores::payload(std::uint64_t id) const {
  auto shared = shared_payload(id);
  if (shared == nullptr) return std::nullopt;
  // Returns a copy, since the shared payload is const and may also be held by the memo.
  return *shared;
}

bool MatchStores::has_payload(std::uint64_t id) const {
  if (payloads == nullptr) return false;
  PayloadMemo::Shared kept;
  // A remembered null means the id is known to have no payload. Without an entry, the log is asked
  // whether it contains the id and nothing is loaded.
  if (memo != nullptr && memo->find(id, kept)) return kept != nullptr;
  return payloads->contains(id);
}

bool PayloadMemo::find(std::uint64_t id, Shared& out) const {
  // Skips the lock while the memo is empty. A thread that still sees 0 during the first addition
  // merely misses and reads the payload itself.
  if (kept_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard hold(lock_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  out = it->second;
  return true;
}

void PayloadMemo::keep(std::uint64_t id, const Shared& payload) {
  std::lock_guard hold(lock_);
  // A full memo takes no new entries and evicts none, and a second payload for the same id is
  // ignored, so the first stays. The count changes only when an entry was added.
  if (entries_.size() < kCapacity && entries_.emplace(id, payload).second) {
    kept_.store(entries_.size(), std::memory_order_release);
  }
}

}  // namespace helvodb::exec
