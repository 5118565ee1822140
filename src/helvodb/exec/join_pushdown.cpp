/*
 * Runs a SELECT with joins by giving each part of its WHERE to the earliest stage that can answer
 * it. execute_join_query binds the parameters, sorts the conjuncts by the qualifiers of their
 * columns, and runs the FROM collection's query with its own conjuncts alone. The rows then pass
 * through the joins in clause order, each join taking the previous one's output, and the conjuncts
 * left over filter what comes out. OFFSET and LIMIT are applied last, and an error at any stage
 * ends the query.
 */
#include "helvodb/exec/join_pushdown.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "helvodb/core/log.h"
#include "helvodb/core/saturating.h"
#include "helvodb/exec/condition_binding.h"
#include "helvodb/exec/join_execution.h"
#include "helvodb/exec/join_target.h"
#include "helvodb/exec/select_utilities.h"
#include "helvodb/exec/where_rows.h"

namespace helvodb::exec {

using helvoql::Condition;
using helvoql::JoinClause;

namespace {

// Caps the base query, the rows execute_join may emit and the final LIMIT, so a larger LIMIT in
// the query is cut to this number.
constexpr std::uint64_t kMaxJoinRows = 100000;

// The column a leaf names; nothing for vector, similarity and graph predicates and inner nodes.
const std::string* leaf_column(const Condition& condition) {
  return std::visit(
      [](const auto& node) -> const std::string* {
        // Tested at compile time, so a new leaf type with a `column` member is covered without a
        // change here; one that keeps its column under another name gives null.
        if constexpr (requires { node.column; }) {
          return &node.column;
        } else {
          return nullptr;
        }
      },
      condition.node);
}

JoinConditionClass combine(JoinConditionClass a, JoinConditionClass b) {
  using C = JoinConditionClass;
  // Unknown wins over every other class: unknown with base is unknown, join with base is mixed,
  // join with join stays join.
  if (a == C::unknown || b == C::unknown) return C::unknown;
  if (a == b && a != C::mixed) return a;
  return C::mixed;
}

// Visits every column a condition names.
template <class Fn>
void for_each_column(const Condition& condition, Fn&& fn) {
  if (const auto* both = condition.get_if<Condition::And>()) {
    for_each_column(*both->left, fn);
    for_each_column(*both->right, fn);
  } else if (const auto* either = condition.get_if<Condition::Or>()) {
    for_each_column(*either->left, fn);
    for_each_column(*either->right, fn);
  } else if (const auto* negated = condition.get_if<Condition::Not>()) {
    for_each_column(*negated->inner, fn);
  } else if (const auto* group = condition.get_if<Condition::Group>()) {
    for_each_column(*group->inner, fn);
  } else if (const std::string* column = leaf_column(condition)) {
    fn(*column);
  }
}

// A copy whose columns lose a qualifier that `names` holds; other qualifiers stay (a nested
// path then).
Condition strip_known_qualifiers(const Condition& condition, const NameSet& names) {
  Condition out = condition;
  const auto is_known = [&](std::string_view qualifier) { return names.contains(qualifier); };
  std::visit(
      [&](auto& node) {
        using T = std::decay_t<decltype(node)>;
        // Inner nodes take their stripped children, and a leaf without a `column` member fits no
        // branch and stays as copied.
        if constexpr (std::is_same_v<T, Condition::And> || std::is_same_v<T, Condition::Or>) {
          *node.left = strip_known_qualifiers(*node.left, names);
          *node.right = strip_known_qualifiers(*node.right, names);
        } else if constexpr (std::is_same_v<T, Condition::Not> ||
                             std::is_same_v<T, Condition::Group>) {
          *node.inner = strip_known_qualifiers(*node.inner, names);
        } else if constexpr (requires { node.column; }) {
          node.column = strip_alias_prefix(node.column, is_known);
        }
      },
      out.node);
  return out;
}

std::optional<Condition> conjunction(const std::vector<Condition>& conditions) {
  // An empty list gives nothing, so the base query runs with no WHERE at all. Otherwise the fold
  // goes left: a, b, c becomes (a AND b) AND c.
  if (conditions.empty()) return std::nullopt;
  Condition out = conditions.front();
  for (std::size_t i = 1; i < conditions.size(); ++i) {
    out = Condition::and_of(std::move(out), conditions[i]);
  }
  return out;
}

bool on_ids(const JoinClause& clause) {
  // Only the column names are compared, not their qualifiers. A clause without an ON condition
  // gives false and takes the column store path.
  return clause.condition && clause.condition->left.column == "id" &&
         clause.condition->right.column == "id";
}

// The id path: rows whose point the target holds take its payload members.
std::vector<SearchResult> join_by_point_id(std::vector<SearchResult> rows, const JoinClause& clause,
                                           const Collection& target) {
  std::vector<std::uint64_t> ids;
  {
    // Rows may repeat a point id, so each id is fetched once, in order of first appearance.
    std::unordered_set<std::uint64_t> seen;
    for (const auto& row : rows) {
      if (seen.insert(row.point.id).second) ids.push_back(row.point.id);
    }
  }
  std::unordered_map<std::uint64_t, Point> points;
  for (auto& point : target.get_points_unexpired(ids)) {
    // Ids that come back empty are left out of the map, which makes them misses in the loop below.
    if (point) points.emplace(point->id, std::move(*point));
  }
  std::vector<SearchResult> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    const auto hit = points.find(row.point.id);
    if (hit == points.end()) {
      // A miss keeps the row as it is for a Left join, with no null members added for the target's
      // columns, and drops it otherwise. The caller sends only Inner and Left here.
      if (clause.join_type == helvoql::JoinType::Left) out.push_back(std::move(row));
      continue;
    }
    // Target members are written over the row's: {a:1, b:2} joined with {b:3, c:4} gives {a:1,
    // b:3, c:4}. A payload that is absent or not an object adds nothing, so the result is an
    // object even when both sides lack one.
    JsonObject merged;
    if (row.point.payload && row.point.payload->is_object()) {
      merged = std::move(row.point.payload->as_object());
    }
    if (hit->second.payload && hit->second.payload->is_object()) {
      // Copied rather than moved, because another row with the same id may need this point again.
      for (const auto& [name, value] : hit->second.payload->as_object()) merged.set(name, value);
    }
    SearchResult joined;
    joined.point.id = row.point.id;
    joined.point.vector = std::move(row.point.vector);
    joined.point.payload = JsonValue(std::move(merged));
    joined.score = row.score;
    out.push_back(std::move(joined));
  }
  return out;
}

}  // namespace

NameSet collect_join_names(const std::vector<JoinClause>& joins) {
  NameSet names;
  for (const auto& join : joins) {
    names.insert(join.table);
    // The table name stays valid as a qualifier even when the clause has an alias.
    if (join.alias) names.insert(*join.alias);
  }
  return names;
}

JoinConditionClass classify_column_qualifier(std::string_view column, const NameSet& from_aliases,
                                             const NameSet& join_names) {
  // Only the text before the first dot counts. With FROM alias d and joined table t, `price` and
  // `d.price` are base, `t.meta.lang` is join and `x.price` is unknown. Join names are checked
  // first, so a name in both sets is join.
  const auto dot = column.find('.');
  if (dot == std::string_view::npos) return JoinConditionClass::base;
  const std::string_view qualifier = column.substr(0, dot);
  if (join_names.contains(qualifier)) return JoinConditionClass::join;
  if (from_aliases.contains(qualifier)) return JoinConditionClass::base;
  return JoinConditionClass::unknown;
}

JoinConditionClass classify_join_condition(const Condition& condition, const NameSet& from_aliases,
                                           const NameSet& join_names) {
  switch (condition.kind()) {
    case Condition::Kind::Not:
      return classify_join_condition(*condition.get_if<Condition::Not>()->inner, from_aliases,
                                     join_names);
    case Condition::Kind::Group:
      return classify_join_condition(*condition.get_if<Condition::Group>()->inner, from_aliases,
                                     join_names);
    // These predicates count as conditions of the FROM collection. Under And they split away from
    // a joined table's condition; under Or with one, the whole node becomes mixed.
    case Condition::Kind::VectorSearch:
    case Condition::Kind::VectorFusedSearch:
    case Condition::Kind::SparseVectorSearch:
    case Condition::Kind::Similarity:
    case Condition::Kind::GraphMatch:
      return JoinConditionClass::base;
    case Condition::Kind::And: {
      const auto* node = condition.get_if<Condition::And>();
      return combine(classify_join_condition(*node->left, from_aliases, join_names),
                     classify_join_condition(*node->right, from_aliases, join_names));
    }
    case Condition::Kind::Or: {
      const auto* node = condition.get_if<Condition::Or>();
      return combine(classify_join_condition(*node->left, from_aliases, join_names),
                     classify_join_condition(*node->right, from_aliases, join_names));
    }
    default:
      // The dereference relies on each kind without a `column` member having its own case above. A
      // new kind of that sort needs a case too, or this reads through null.
      return classify_column_qualifier(*leaf_column(condition), from_aliases, join_names);
  }
}

void split_join_filters(const Condition& condition, const NameSet& from_aliases,
                        const NameSet& join_names, JoinPushdown& out) {
  // And can be taken apart because its halves give the same answer when tested at different
  // stages. `f.a = 1 OR t.b = 2` holds or fails as a whole, so Or and Not nodes are filed
  // undivided.
  if (const auto* both = condition.get_if<Condition::And>()) {
    split_join_filters(*both->left, from_aliases, join_names, out);
    split_join_filters(*both->right, from_aliases, join_names, out);
    return;
  }
  if (const auto* group = condition.get_if<Condition::Group>()) {
    split_join_filters(*group->inner, from_aliases, join_names, out);
    return;
  }
  switch (classify_join_condition(condition, from_aliases, join_names)) {
    case JoinConditionClass::join:
      out.column_store.push_back(condition);
      break;
    case JoinConditionClass::base:
      out.base.push_back(condition);
      break;
    case JoinConditionClass::mixed:
    // An unknown qualifier may be the head of a nested path, as meta is in `meta.lang`, so it is
    // looked up in the joined rows.
    case JoinConditionClass::unknown:
      out.post_join.push_back(condition);
      break;
  }
}

bool condition_targets_join(const Condition& condition, const JoinClause& clause) {
  // A condition that names no column would pass, but none arrives from execute_join_query:
  // column_store holds only conditions whose leaves all carry a joined table's qualifier.
  bool all = true;
  for_each_column(condition, [&](const std::string& column) {
    const auto dot = column.find('.');
    const std::string_view qualifier =
        dot == std::string::npos ? std::string_view() : std::string_view(column).substr(0, dot);
    if (qualifier != clause.table && (!clause.alias || qualifier != *clause.alias)) all = false;
  });
  return all;
}

HelvoResult<std::vector<SearchResult>> execute_join_query(const JoinServices& services,
                                                          const helvoql::Query& query,
                                                          const helvoql::QueryParameters& params) {
  const helvoql::SelectStatement& select = query.select;
  const CollectionHandle from = services.resolve(select.from);
  if (!from) return helvo_fail(herr::CollectionNotFound{select.from});

  // Without joins the statement itself runs (no copy, and the plan cache's plan for it applies).
  if (select.joins.empty() && !query.compound) return services.run_select(*from, query, params);
  helvoql::Query base = query;
  base.compound.reset();
  if (select.joins.empty()) return services.run_select(*from, base, params);

  std::optional<Condition> where;
  if (select.where_clause) {
    // Binding comes before the split because materialise_join_target takes no parameters: the
    // conditions pushed to it must already hold their values.
    auto bound = TAVLO_TRY(bind_condition_params(*select.where_clause, params));
    where = std::move(bound);
  }

  // The FROM collection answers to its own name as well as to its aliases.
  NameSet from_aliases(select.from_alias.begin(), select.from_alias.end());
  from_aliases.insert(select.from);
  const NameSet join_names = collect_join_names(select.joins);
  JoinPushdown split;
  if (where) split_join_filters(*where, from_aliases, join_names, split);
  log_debug("JOIN pushdown analysis",
            {{"column_store", static_cast<std::uint64_t>(split.column_store.size())},
             {"graph", static_cast<std::uint64_t>(split.base.size())},
             {"post_join", static_cast<std::uint64_t>(split.post_join.size())},
             {"has_pushdown", split.column_store.empty() ? "false" : "true"}});

  // Each target is filtered only by the conditions on its own columns; a condition over two
  // joined tables waits for the joined rows.
  std::vector<std::vector<Condition>> pushed(select.joins.size());
  std::vector<Condition> post_join = std::move(split.post_join);
  for (auto& condition : split.column_store) {
    bool placed = false;
    for (std::size_t j = 0; j < select.joins.size() && !placed; ++j) {
      // The first clause that covers the condition takes it. With joins t and u, `t.a = 1 OR t.b =
      // 2` goes to t, while `t.a = 1 OR u.b = 2` fits neither.
      if (condition_targets_join(condition, select.joins[j])) {
        pushed[j].push_back(condition);
        placed = true;
      }
    }
    if (!placed) post_join.push_back(std::move(condition));
  }

  // The base query sees only its own conditions, and is never cut: an inner join or a later
  // condition may drop rows, so OFFSET and LIMIT wait for the joined rows.
  base.select.where_clause = conjunction(split.base);
  // Its columns are the FROM collection's own: their alias goes.
  if (base.select.where_clause) {
    base.select.where_clause = strip_known_qualifiers(*base.select.where_clause, from_aliases);
  }
  base.select.joins.clear();
  base.select.limit = kMaxJoinRows;
  base.select.offset.reset();

  const std::uint64_t limit = std::min(select.limit.value_or(kDefaultLimit), kMaxJoinRows);
  const std::uint64_t offset = select.offset.value_or(0);
  // The last join may stop at the rows the answer keeps when nothing after it drops, reorders
  // or merges rows (its rows are then a prefix of its whole answer).
  std::uint64_t last_max = kMaxJoinRows;
  if (post_join.empty() && !(select.order_by && !select.order_by->empty()) && !select.group_by &&
      !select.having && select.distinct == helvoql::DistinctMode::None && select.limit) {
    // LIMIT 10 OFFSET 5 needs the first 15 joined rows. The addition saturates, so a huge offset
    // ends at the cap and does not wrap round to a small number.
    last_max = std::min(kMaxJoinRows, saturating_add(*select.limit, offset));
  }

  auto rows = TAVLO_TRY(services.run_select(*from, base, params));
  std::vector<SearchResult> current = std::move(rows);

  for (std::size_t j = 0; j < select.joins.size(); ++j) {
    const JoinClause& clause = select.joins[j];
    const CollectionHandle target = services.resolve(clause.table);
    // Names are resolved as the loop reaches them, so an unknown target is reported only after the
    // base query and the earlier joins have run.
    if (!target) return helvo_fail(herr::CollectionNotFound{clause.table});
    // The id path neither applies pushed conditions nor emits unmatched target rows, so it needs
    // an empty list and an Inner or Left join.
    if (on_ids(clause) && pushed[j].empty() &&
        (clause.join_type == helvoql::JoinType::Inner ||
         clause.join_type == helvoql::JoinType::Left)) {
      current = join_by_point_id(std::move(current), clause, *target);
      continue;
    }
    auto store = TAVLO_TRY(materialise_join_target(*target, pushed[j]));
    // Cutting an earlier join could lose rows that a later one would match, so only the last gets
    // the smaller bound.
    const std::uint64_t max_rows = j + 1 == select.joins.size() ? last_max : kMaxJoinRows;
    auto joined = TAVLO_TRY(execute_join(current, clause, store, max_rows));
    current = flatten_joined_rows(std::move(joined));
  }

  if (!post_join.empty()) {
    // Joined rows carry every table's columns unqualified.
    NameSet qualifiers = from_aliases;
    qualifiers.insert(join_names.begin(), join_names.end());
    const WhereEnvironment environment = services.environment_for(*from);
    // Built whole before the cache sees any node, so the nodes it remembers stay put.
    std::vector<Condition> tests;
    tests.reserve(post_join.size());
    for (const auto& condition : post_join) {
      tests.push_back(strip_known_qualifiers(condition, qualifiers));
    }
    EvaluationCache cache;
    // Each test filters what the previous one kept, which joins them as And does.
    for (const auto& test : tests) {
      auto kept =
          TAVLO_TRY(filter_rows_by_where(std::move(current), test, params, environment, cache));
      current = std::move(kept);
    }
  }

  // Clamped to the row count so that erase stays in range: 3 rows with OFFSET 10 skip 3 and leave
  // none.
  const std::size_t skip =
      static_cast<std::size_t>(std::min<std::uint64_t>(offset, current.size()));
  current.erase(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(skip));
  if (current.size() > limit) current.resize(static_cast<std::size_t>(limit));
  return current;
}

}  // namespace helvodb::exec
