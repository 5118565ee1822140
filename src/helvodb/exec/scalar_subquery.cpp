/*
 * Replaces subqueries in value positions with the single value each one yields, before the
 * statement that holds them runs. resolve_scalar_subqueries first checks whether there is anything
 * to do, then lets a Resolver walk a copy of the statement. For each uncorrelated subquery the
 * Resolver calls execute_scalar_subquery, which resolves the subquery's own nested ones one level
 * deeper before it hands the statement to the runner. This mutual recursion works from the inside
 * out and is bounded by the depth passed along. Correlated subqueries stay in the tree, and
 * dml_values_correlated finds those left among the written values.
 */
#include "helvodb/exec/scalar_subquery.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "helvodb/helvoql/validation/validation.h"

namespace helvodb::exec {

using helvoql::Condition;
using helvoql::Query;
using helvoql::SelectStatement;
using helvoql::Value;

namespace {

using Names = std::vector<std::string>;

// The names by which a subquery can refer to this SELECT: its table and whatever aliases it has.
Names outer_names(const SelectStatement& select) {
  Names names{select.from};
  names.insert(names.end(), select.from_alias.begin(), select.from_alias.end());
  return names;
}

// Folds only A to Z, so "Docs" equals "docs", while bytes outside ASCII must match exactly. The
// result does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A single reference to one of `names` is enough. References to other tables do not count, so the
// answer depends on the statement level whose names are passed.
bool is_correlated(const helvoql::Subquery& subquery, const Names& names) {
  for (const auto& column : subquery.correlations) {
    for (const auto& name : names) {
      if (ascii_iequal(column.outer_table, name)) return true;
    }
  }
  return false;
}

// The pointer refers into `value` and dangles once that value is overwritten.
const helvoql::Subquery* subquery_of(const Value& value) {
  const auto* boxed = value.get_if<Value::ScalarSubquery>();
  return boxed != nullptr ? &*boxed->query : nullptr;
}

// The resolution pass: replaces uncorrelated subqueries and counts the replacements.
class Resolver {
 public:
  // Parameters and runner are kept by reference, so a Resolver must not outlive the call that
  // creates it. `depth` is the level at which the subqueries it finds are run.
  Resolver(const helvoql::QueryParameters& parameters, std::uint32_t depth,
           const SubqueryRunner& runner)
      : parameters_(parameters), depth_(depth), runner_(runner) {}

  // Counts this Resolver's own replacements. Nested subqueries are resolved by another Resolver
  // and do not show up here.
  std::size_t replaced() const { return replaced_; }

  // Plain values and correlated subqueries pass through untouched and count as success.
  HelvoResult<void> value(Value& value, const Names& names) {
    const helvoql::Subquery* subquery = subquery_of(value);
    if (subquery == nullptr || is_correlated(*subquery, names)) return {};
    auto result = TAVLO_TRY(execute_scalar_subquery(*subquery, parameters_, depth_, runner_));
    // The subquery lives inside `value`, so the assignment destroys it. It must come after the
    // run, and `subquery` must not be used below it.
    value = std::move(result);
    ++replaced_;
    return {};
  }

  // Walks the tree and rewrites values in place. Both sides of And and Or are resolved, since
  // which side decides is known only once rows are tested. Inside the body the parameter hides the
  // method of the same name, hence `this->condition`.
  HelvoResult<void> condition(Condition& condition, const Names& names) {
    if (auto* both = condition.get_if<Condition::And>()) {
      TAVLO_TRY(this->condition(*both->left, names));
      return this->condition(*both->right, names);
    }
    if (auto* either = condition.get_if<Condition::Or>()) {
      TAVLO_TRY(this->condition(*either->left, names));
      return this->condition(*either->right, names);
    }
    if (auto* negated = condition.get_if<Condition::Not>()) {
      return this->condition(*negated->inner, names);
    }
    if (auto* group = condition.get_if<Condition::Group>()) {
      return this->condition(*group->inner, names);
    }
    if (auto* comparison = condition.get_if<helvoql::Comparison>()) {
      return value(comparison->value, names);
    }
    if (auto* in = condition.get_if<helvoql::InCondition>()) return list(in->values, names);
    if (auto* between = condition.get_if<helvoql::BetweenCondition>()) {
      TAVLO_TRY(value(between->low, names));
      return value(between->high, names);
    }
    if (auto* contains = condition.get_if<helvoql::ContainsCondition>()) {
      return list(contains->values, names);
    }
    // Other leaf kinds are left as they are, and a subquery inside one would not be replaced here.
    return {};
  }

  // Stops at the first error with the earlier elements already replaced. That is harmless as long
  // as the caller works on a copy and drops it on failure.
  HelvoResult<void> list(std::vector<Value>& values, const Names& names) {
    for (Value& v : values) {
      TAVLO_TRY(value(v, names));
    }
    return {};
  }

  HelvoResult<void> having(helvoql::HavingClause& having, const Names& names) {
    for (auto& condition : having.conditions) {
      TAVLO_TRY(value(condition.value, names));
    }
    return {};
  }

  // Covers WHERE and HAVING, both under this SELECT's own names. The remaining clauses are not
  // searched.
  HelvoResult<void> select(SelectStatement& select) {
    const Names names = outer_names(select);
    if (select.where_clause) {
      TAVLO_TRY(condition(*select.where_clause, names));
    }
    if (select.having) return having(*select.having, names);
    return {};
  }

 private:
  const helvoql::QueryParameters& parameters_;
  std::uint32_t depth_;
  const SubqueryRunner& runner_;
  std::size_t replaced_ = 0;
};

// Resolves the SELECT, then the compound branches, then the write statement if there is one. The
// first failure ends the pass, leaving the query partly rewritten.
HelvoResult<void> resolve_query(Query& query, Resolver& resolver) {
  TAVLO_TRY(resolver.select(query.select));
  if (query.compound) {
    // Later branches are resolved like the first, each with its own outer names.
    for (auto& [op, branch] : query.compound->operations) {
      TAVLO_TRY(resolver.select(branch));
    }
  }
  if (!query.dml) return {};
  auto& node = query.dml->node;
  // INSERT and UPSERT are picked by index because both carry an InsertStatement, and std::get_if
  // by type compiles only for a type that occurs once in the variant. Reordering the alternatives
  // would therefore change what these two tests mean.
  if (auto* insert = std::get_if<0>(&node)) {
    const Names names{insert->table};
    for (auto& row : insert->rows) {
      TAVLO_TRY(resolver.list(row, names));
    }
  } else if (auto* upsert = std::get_if<1>(&node)) {
    const Names names{upsert->table};
    for (auto& row : upsert->rows) {
      TAVLO_TRY(resolver.list(row, names));
    }
  } else if (auto* update = std::get_if<helvoql::UpdateStatement>(&node)) {
    const Names names{update->table};
    for (auto& assignment : update->assignments) {
      TAVLO_TRY(resolver.value(assignment.value, names));
    }
    if (update->where_clause) return resolver.condition(*update->where_clause, names);
  } else if (auto* del = std::get_if<helvoql::DeleteStatement>(&node)) {
    return resolver.condition(del->where_clause, Names{del->table});
  }
  return {};
}

// One outer reference holds back the whole clause: a WHERE that mixes correlated and uncorrelated
// subqueries does not by itself ask for a rewrite.
bool where_needs_resolution(const std::optional<Condition>& where, const Names& names) {
  return where && helvoql::condition_has_subquery(*where) &&
         !helvoql::condition_references_outer(*where, names);
}

bool having_has_subquery(const std::optional<helvoql::HavingClause>& having) {
  if (!having) return false;
  for (const auto& condition : having->conditions) {
    if (subquery_of(condition.value) != nullptr) return true;
  }
  return false;
}

// Looks at the tree only and runs nothing. It may answer true when nothing can be replaced,
// because the checks on written values do not ask whether a subquery is correlated; the
// replacement count settles that later.
bool needs_resolution(const Query& query) {
  if (where_needs_resolution(query.select.where_clause, outer_names(query.select))) return true;
  if (query.compound) {
    for (const auto& [op, branch] : query.compound->operations) {
      if (where_needs_resolution(branch.where_clause, outer_names(branch))) return true;
    }
  }
  // The HAVING clauses of all branches are gathered before deciding, since the correlation test
  // below judges the statement as a whole.
  bool having = having_has_subquery(query.select.having);
  if (query.compound) {
    for (const auto& [op, branch] : query.compound->operations) {
      having = having || having_has_subquery(branch.having);
    }
  }
  if (having && !helvoql::statement_having_is_correlated(query)) return true;
  if (!query.dml) return false;
  const auto& node = query.dml->node;
  const auto rows_have_subquery = [](const helvoql::InsertStatement& insert) {
    for (const auto& row : insert.rows) {
      for (const auto& v : row) {
        if (subquery_of(v) != nullptr) return true;
      }
    }
    return false;
  };
  if (const auto* insert = std::get_if<0>(&node)) return rows_have_subquery(*insert);
  if (const auto* upsert = std::get_if<1>(&node)) return rows_have_subquery(*upsert);
  if (const auto* update = std::get_if<helvoql::UpdateStatement>(&node)) {
    for (const auto& assignment : update->assignments) {
      if (subquery_of(assignment.value) != nullptr) return true;
    }
    return where_needs_resolution(update->where_clause, Names{update->table});
  }
  if (const auto* del = std::get_if<helvoql::DeleteStatement>(&node)) {
    return where_needs_resolution(del->where_clause, Names{del->table});
  }
  return false;
}

// Follows a dotted column into nested objects. A missing payload, a missing field or a step into
// something that is not an object yields Null rather than an error.
HelvoResult<Value> value_at_column(const JsonValue* payload, std::string_view column) {
  const JsonValue* current = payload;
  std::size_t start = 0;
  while (current != nullptr) {
    // For "meta.price" the first round finds the dot at 4, reads "meta" and moves `start` to 5.
    // The second finds no dot, reads "price" and leaves the loop.
    const std::size_t dot = column.find('.', start);
    const std::string_view segment =
        column.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!current->is_object()) return Value(Value::Null{});
    current = current->find(segment);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (current == nullptr) return Value(Value::Null{});
  return scalar_from_json(*current);
}

}  // namespace

HelvoResult<helvoql::Value> scalar_from_json(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::null:
      return Value(Value::Null{});
    case JsonValue::Type::boolean:
      return Value(Value::Boolean{value.as_bool()});
    case JsonValue::Type::floating:
      return Value(Value::Float{value.as_double()});
    case JsonValue::Type::signed_integer:
      return Value(Value::Integer{value.as_signed()});
    case JsonValue::Type::unsigned_integer: {
      const std::uint64_t u = value.as_unsigned();
      // Values that fit a signed integer become one, so 5 has the same kind whether JSON stored it
      // signed or unsigned. 9223372036854775807 is still an Integer; one more stays unsigned, as
      // the cast would turn it negative.
      if (u < (std::uint64_t{1} << 63)) return Value(Value::Integer{static_cast<std::int64_t>(u)});
      return Value(Value::UnsignedInteger{u});
    }
    case JsonValue::Type::string:
      return Value(Value::String{value.as_string()});
    case JsonValue::Type::array:
    case JsonValue::Type::object:
      break;
  }
  return helvo_fail(
      query_error("scalar subquery column resolved to a non-scalar (array/object) value"));
}

HelvoResult<helvoql::Value> execute_scalar_subquery(const helvoql::Subquery& subquery,
                                                    const helvoql::QueryParameters& parameters,
                                                    std::uint32_t depth,
                                                    const SubqueryRunner& runner) {
  // Outermost subqueries run at depth 0 and each nesting adds one, so depths 0 to 7 run and the
  // ninth level is refused. The test comes before any work, which is what ends the recursion.
  if (depth >= kMaxSubqueryDepth) {
    return helvo_fail(query_error("scalar subquery nesting exceeds the maximum depth of " +
                                  std::to_string(kMaxSubqueryDepth)));
  }
  Query statement;
  // The subquery is const and belongs to the statement being resolved, so its nested subqueries
  // are replaced in this copy.
  statement.select = subquery.select;
  TAVLO_TRY(resolve_subqueries_in_query(statement, parameters, depth + 1, runner));
  if (statement.select.is_aggregation_query()) {
    auto answer = TAVLO_TRY(runner.aggregate(statement, parameters));
    if (!answer.is_object()) {
      return helvo_fail(query_error("scalar subquery aggregate did not return an object"));
    }
    // An aggregate is checked by its answer and not by its select list: two aggregates give an
    // object with two entries, which is refused. The entry's name does not matter.
    if (answer.as_object().size() != 1) {
      return helvo_fail(query_error("scalar subquery must return exactly one column"));
    }
    return scalar_from_json(answer.as_object().begin()->second);
  }
  const auto* columns = statement.select.columns.get_if<helvoql::SelectColumns::Columns>();
  // Checked before running, so a SELECT with a wildcard or several columns fails without reading a
  // row.
  if (columns == nullptr || columns->columns.size() != 1) {
    return helvo_fail(query_error(
        "scalar subquery must select exactly one column (e.g. (SELECT amount FROM t WHERE ...) "
        "or an aggregate like (SELECT AVG(amount) FROM t))"));
  }
  const std::string column = columns->columns.front().name;
  auto rows = TAVLO_TRY(runner.execute(statement, parameters));
  // No row is a valid answer and gives Null, while two or more are an error: no row is picked
  // silently.
  if (rows.empty()) return Value(Value::Null{});
  if (rows.size() > 1) {
    return helvo_fail(query_error("scalar subquery returned " + std::to_string(rows.size()) +
                                  " rows but must return at most one row"));
  }
  const auto& payload = rows.front().point.payload;
  return value_at_column(payload ? &*payload : nullptr, column);
}

// Does not ask needs_resolution first and drops the replacement count. On an error the query may
// be partly rewritten, so callers should pass a statement they can discard.
HelvoResult<void> resolve_subqueries_in_query(helvoql::Query& query,
                                              const helvoql::QueryParameters& parameters,
                                              std::uint32_t depth, const SubqueryRunner& runner) {
  Resolver resolver(parameters, depth, runner);
  return resolve_query(query, resolver);
}

HelvoResult<std::optional<helvoql::Query>> resolve_scalar_subqueries(
    const helvoql::Query& query, const helvoql::QueryParameters& parameters,
    const SubqueryRunner& runner) {
  // The check spares statements without subqueries the cost of a copy.
  if (!needs_resolution(query)) return std::optional<Query>{};
  // All rewriting happens in the copy, so the caller's query is unchanged even when a subquery
  // fails halfway.
  Query copy = query;
  Resolver resolver(parameters, 0, runner);
  TAVLO_TRY(resolve_query(copy, resolver));
  // A copy in which nothing was replaced (only correlated subqueries) would send the entry
  // round the same statement again: it goes on as it is and validation refuses it.
  if (resolver.replaced() == 0) return std::optional<Query>{};
  return std::optional<Query>(std::move(copy));
}

// Meant for a statement that has been through resolution: before it, uncorrelated subqueries are
// simply not reported. The target table's name is the only outer name here. WHERE clauses are not
// examined, so a DELETE always answers false.
bool dml_values_correlated(const helvoql::Query& query) {
  if (!query.dml) return false;
  const auto& node = query.dml->node;
  const auto rows_correlated = [](const helvoql::InsertStatement& insert) {
    const Names names{insert.table};
    for (const auto& row : insert.rows) {
      for (const auto& v : row) {
        if (const auto* s = subquery_of(v); s != nullptr && is_correlated(*s, names)) return true;
      }
    }
    return false;
  };
  if (const auto* insert = std::get_if<0>(&node)) return rows_correlated(*insert);
  if (const auto* upsert = std::get_if<1>(&node)) return rows_correlated(*upsert);
  if (const auto* update = std::get_if<helvoql::UpdateStatement>(&node)) {
    const Names names{update->table};
    for (const auto& assignment : update->assignments) {
      if (const auto* s = subquery_of(assignment.value); s != nullptr && is_correlated(*s, names)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace helvodb::exec
