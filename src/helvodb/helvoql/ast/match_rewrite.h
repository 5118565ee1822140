#pragma once
// Walks over a MATCH statement's WHERE tree: alias-qualified columns made bare for the element
// bound to the alias, the tree without its similarity predicates for the vector-first strategy,
// and the conjunctive alias.property tests that a node property index can answer. None fails.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/core/clock.h"
#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::helvoql {

using AliasPredicate = std::function<bool(std::string_view)>;

// The text after the first full stop when `is_alias` accepts the text before it (which may be
// empty); otherwise the whole text.
std::string strip_alias_prefix(std::string_view text, const AliasPredicate& is_alias);

// For a leaf of kind In, Between, Like, IsNull, Match, Contains, ContainsText, GeoDistance or
// GeoBbox: its column through strip_alias_prefix. Every other node, And/Or/Not/Group included,
// comes back as it was (the executor applies this leaf by leaf).
Condition strip_condition_alias(Condition condition, const AliasPredicate& is_alias);

// The tree without its similarity predicates: an And keeps what is left of either side, an Or
// with a removed side and a Group with a removed child are removed whole, and any other node
// (Not included, so a negated similarity stays) is copied. Nothing when nothing is left.
std::optional<Condition> strip_similarity_conditions(const Condition& condition);

struct PropertyPredicate {
  enum class Kind : std::uint8_t { Eq, Gt, Gte, Lt, Lte, Range };
  Kind kind = Kind::Eq;
  JsonValue value;  // the compared value; the low end of a Range
  JsonValue high;   // the high end of a Range
  bool operator==(const PropertyPredicate&) const = default;
};

struct PropertyTerm {
  std::string alias;
  std::string property;  // may hold further full stops
  PropertyPredicate predicate;
  bool operator==(const PropertyTerm&) const = default;
};

// Appends, in walk order, a term for every Comparison (not NotEq) and Between on "alias.property"
// reachable from the root through And and Group only. A literal that does not bind against
// `parameters` gives no term. Literals become JSON values with Value::to_json (`clock` for
// temporal ones).
void collect_property_terms(const Condition& condition, const QueryParameters& parameters,
                            std::vector<PropertyTerm>& terms, const WallClock& clock);
void collect_property_terms(const Condition& condition, const QueryParameters& parameters,
                            std::vector<PropertyTerm>& terms);

}  // namespace helvodb::helvoql
