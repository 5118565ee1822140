/*
 * Turns the conditions on a pattern's relationships into ranges over the edge property index, and
 * those ranges into sets of edge ids. Execution goes through both stages, planning and then id
 * lookup; EXPLAIN uses the planning alone and renders it as text, so both follow the same rules
 * for what is narrowed. A range may hold too many edges but must not miss one that passes, because
 * the walk can reject an extra edge but cannot recover a lost one. The functions take the index's
 * shared lock themselves, so a caller must not already hold it.
 */
#include "helvodb/exec/match_edge_index.h"

#include <algorithm>
#include <shared_mutex>

#include "helvodb/helvoql/ast/match_rewrite.h"

namespace helvodb::exec {

namespace {

using helvoql::PropertyPredicate;
using K = PropertyPredicate::Kind;

// Matching a float allows 0.001 either way; the bound is widened a little more, so that
// rounding in the subtraction never drops a value the test accepts.
constexpr double kFloatMargin = 0.0011;

std::string value_text(const JsonValue& v) {
  std::string out;
  write_json_value(v, out);
  return out;
}

// Zero is one value to the tests but two keys (-0 below +0) to the index's total order.
JsonValue lower_number(const JsonValue& v) {
  // The comparison catches integer 0, 0.0 and -0.0 alike. With +0 as the lower bound, a stored
  // -0.0 would sort below the range and be lost.
  if (v.is_number() && v.number_as_double() == 0.0) return JsonValue(-0.0);
  return v;
}
JsonValue upper_number(const JsonValue& v) {
  if (v.is_number() && v.number_as_double() == 0.0) return JsonValue(0.0);
  return v;
}

// The inclusive range holding every value the predicate can accept.
EdgeIndexCondition condition_of(const std::string& property, const PropertyPredicate& p) {
  // A one-sided comparison sets one bound and leaves the other as constructed.
  EdgeIndexCondition c;
  c.property = property;
  const JsonValue& v = p.value;
  switch (p.kind) {
    case K::Eq:
      if (v.type() == JsonValue::Type::floating) {
        // An equality with 2.5 searches from 2.4989 to 2.5011. Around zero the margin already
        // spans both signs, so the zero helpers are not needed here.
        c.lower = Bound::included(JsonValue(v.as_double() - kFloatMargin));
        c.upper = Bound::included(JsonValue(v.as_double() + kFloatMargin));
      } else {
        c.lower = Bound::included(lower_number(v));
        c.upper = Bound::included(upper_number(v));
      }
      c.text = "= " + value_text(v);
      break;
    case K::Gt:
    case K::Gte:
      // Inclusive even for >: an integer above the bound may round to the bound's double.
      c.lower = Bound::included(lower_number(v));
      c.text = (p.kind == K::Gt ? "> " : ">= ") + value_text(v);
      break;
    case K::Lt:
    case K::Lte:
      // The bound itself stays in the range for < too: "< 5" also yields edges holding 5, which
      // the walk's own test drops.
      c.upper = Bound::included(upper_number(v));
      c.text = (p.kind == K::Lt ? "< " : "<= ") + value_text(v);
      break;
    case K::Range:
      c.lower = Bound::included(lower_number(v));
      c.upper = Bound::included(upper_number(p.high));
      c.text = "BETWEEN " + value_text(v) + " AND " + value_text(p.high);
      break;
  }
  return c;
}

// Whether the index holds the property under every type.
bool indexed_for_all(const OrderedPropertyIndex& index, const std::vector<std::string>& types,
                     const std::string& property) {
  std::shared_lock read(index.lock());
  const auto& entries = index.entries_locked();
  // One unindexed type rules the property out. If A were indexed and B not, the ids would lack
  // every B edge, and valid matches would vanish.
  return std::ranges::all_of(types, [&](const std::string& type) {
    return entries.contains(OrderedPropertyIndex::index_key(type, property));
  });
}

// Other kinds, such as parameters, yield no index condition from an inline property and are left
// to the walk.
bool literal_value(const helvoql::Value& v) {
  using VK = helvoql::Value::Kind;
  switch (v.kind()) {
    case VK::Integer:
    case VK::UnsignedInteger:
    case VK::Float:
    case VK::String:
    case VK::Boolean:
    case VK::Null:
      return true;
    default:
      return false;
  }
}

// Whether `alias` names exactly one relationship of the pattern and no node.
bool names_one_relationship(const helvoql::GraphPattern& pattern, const std::string& alias) {
  // A WHERE term carries just the alias, so a name shared by two relationships, or with a node,
  // would not tell which one to narrow. An unset alias never equals the name.
  std::size_t count = 0;
  for (const auto& rel : pattern.relationships) count += rel.alias == alias ? 1 : 0;
  for (const auto& node : pattern.nodes) {
    if (node.alias == alias) return false;
  }
  return count == 1;
}

}  // namespace

std::vector<EdgeIndexUse> plan_edge_index_use(const OrderedPropertyIndex& index,
                                              const helvoql::GraphPattern& pattern,
                                              const helvoql::Condition* where,
                                              const helvoql::QueryParameters& params) {
  std::vector<helvoql::PropertyTerm> terms;
  // Gathered once, as the same WHERE terms are checked against each relationship; without a WHERE
  // the list stays empty.
  if (where != nullptr) helvoql::collect_property_terms(*where, params, terms);
  std::vector<EdgeIndexUse> out;
  for (std::size_t i = 0; i < pattern.relationships.size(); ++i) {
    const helvoql::RelationshipPattern& rel = pattern.relationships[i];
    // A range binds a list of edges, and an untyped relationship has no index key.
    if (rel.range || rel.types.empty()) continue;
    EdgeIndexUse use;
    use.relationship = i;
    use.types = rel.types;
    for (const auto& [name, literal] : rel.properties) {
      // Skipping a condition is harmless: all conditions must hold, so using fewer can only widen
      // the id set.
      if (!literal_value(literal) || !indexed_for_all(index, rel.types, name)) continue;
      use.conditions.push_back(condition_of(name, {K::Eq, literal.to_json(), JsonValue()}));
    }
    if (rel.alias && names_one_relationship(pattern, *rel.alias)) {
      for (const helvoql::PropertyTerm& t : terms) {
        // A dot marks a path into a nested object, which is not looked up in the index.
        if (t.alias != *rel.alias || t.property.find('.') != std::string::npos) continue;
        if (!indexed_for_all(index, rel.types, t.property)) continue;
        use.conditions.push_back(condition_of(t.property, t.predicate));
      }
    }
    // A use without conditions must not get out: its id set would be empty, which forbids every
    // edge instead of leaving the relationship unnarrowed.
    if (!use.conditions.empty()) out.push_back(std::move(use));
  }
  return out;
}

std::unordered_set<std::uint64_t> edge_index_ids(const OrderedPropertyIndex& index,
                                                 const EdgeIndexUse& use) {
  std::shared_lock read(index.lock());
  const auto& entries = index.entries_locked();
  // Unset means that no condition has been applied yet, which differs from an empty set, where no
  // edge is left.
  std::optional<std::unordered_set<std::uint64_t>> running;
  for (const EdgeIndexCondition& c : use.conditions) {
    std::unordered_set<std::uint64_t> ids;
    for (const std::string& type : use.types) {
      const auto entry = entries.find(OrderedPropertyIndex::index_key(type, c.property));
      if (entry == entries.end()) continue;
      for (const std::uint64_t id :
           OrderedPropertyIndex::range_ids(entry->second.values, c.lower, c.upper)) {
        // Intersects while collecting. If w = 3 gave {1, 4, 7} and the next range holds {4, 7, 9},
        // only 4 and 7 are kept.
        if (!running || running->contains(id)) ids.insert(id);
      }
    }
    // Replaced only after all types are read; doing it inside the type loop would intersect the
    // types with each other instead of joining them.
    running = std::move(ids);
    if (running->empty()) break;
  }
  return running ? std::move(*running) : std::unordered_set<std::uint64_t>{};
}

std::vector<std::string> describe_edge_index_use(const helvoql::GraphPattern& pattern,
                                                 const std::vector<EdgeIndexUse>& uses) {
  std::vector<std::string> out;
  for (const EdgeIndexUse& use : uses) {
    // The position is used unchecked, so the uses must have been planned from this same pattern.
    const auto& rel = pattern.relationships[use.relationship];
    std::string types;
    for (const std::string& t : use.types) types += (types.empty() ? "" : "|") + t;
    // A relationship without an alias starts with the colon, as in ":R.w = 3".
    const std::string prefix = rel.alias.value_or("") + ":" + types + ".";
    std::string line;
    for (const EdgeIndexCondition& c : use.conditions) {
      if (!line.empty()) line += " AND ";
      line += prefix + c.property + " " + c.text;
    }
    out.push_back(std::move(line));
  }
  return out;
}

AllowedEdges allowed_edges_of(const OrderedPropertyIndex& index,
                              const helvoql::GraphPattern& pattern, const helvoql::Condition* where,
                              const helvoql::QueryParameters& params) {
  // Entries start unset, and relationships without a use stay so. A set that is present but empty
  // means that no edge can pass.
  AllowedEdges out(pattern.relationships.size());
  for (const EdgeIndexUse& use : plan_edge_index_use(index, pattern, where, params)) {
    out[use.relationship] = edge_index_ids(index, use);
  }
  return out;
}

void note_edge_index_use(helvoql::QueryPlan& plan, const Collection& collection,
                         const helvoql::MatchClause& clause,
                         const helvoql::QueryParameters& params) {
  if (!collection.graph || clause.patterns.empty()) return;
  using PlanNode = helvoql::PlanNode;
  PlanNode::MatchTraversal* traversal = plan.root.get_if<PlanNode::MatchTraversal>();
  if (auto* sequence = plan.root.get_if<PlanNode::Sequence>()) {
    for (PlanNode& step : sequence->steps) {
      // The first traversal among the direct steps wins; deeper nesting is not searched.
      if (traversal == nullptr) traversal = step.get_if<PlanNode::MatchTraversal>();
    }
  }
  if (traversal == nullptr) return;
  const helvoql::GraphPattern& pattern = clause.patterns.front();
  traversal->edge_index = describe_edge_index_use(
      pattern, plan_edge_index_use(collection.graph->edge_properties(), pattern,
                                   clause.where_clause ? &*clause.where_clause : nullptr, params));
}

}  // namespace helvodb::exec
