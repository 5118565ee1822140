/*
 * Checks a built statement tree against rules that need the whole statement in view, and returns
 * the first violation as a ValidationError. validate_statement_features is the widest entry: it
 * refuses correlated subqueries first, then LET bindings on statements that cannot take them, and
 * then hands each SELECT, including those of a compound, to validate_query. That function applies
 * its rules in a fixed order, from similarity use through aliases and aggregates to fusion and
 * MATCH anchors, so a SELECT that breaks several reports the earliest. The rules over a WHERE tree
 * rest on walk with a small callback. Nothing is kept between calls, and the tree is only read.
 */
#include "helvodb/helvoql/validation/validation.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "base/error.h"
#include "helvodb/core/query_validation.h"
#include "helvodb/helvoql/ast/condition_functions.h"

namespace helvodb::helvoql {

namespace {

constexpr std::string_view kScoreContextSuggestion =
    "Add a vector NEAR or similarity() predicate in WHERE to provide a score context";
constexpr std::string_view kSingleBranch =
    "USING FUSION requires at least two fusable branches (e.g. vector NEAR + MATCH, vector NEAR "
    "+ SPARSE_NEAR) or a NEAR_FUSED predicate; a single-branch query has nothing to fuse";

std::unexpected<ValidationError> fail(ValidationErrorKind kind, std::string fragment,
                                      std::string suggestion) {
  return std::unexpected(
      ValidationError{kind, std::nullopt, std::move(fragment), std::move(suggestion)});
}

// Visits every node, descending through And, Or (left first), Not and Group.
void walk(const Condition& c, const std::function<void(const Condition&)>& visit) {
  // The parent is visited before its children. There is no early exit, so a callback that wants
  // only the first match must remember it itself, as validate_match_anchors does with its error. A
  // subquery is a value inside a leaf, and its own WHERE is not entered.
  visit(c);
  if (const auto* a = c.get_if<Condition::And>()) {
    walk(*a->left, visit);
    walk(*a->right, visit);
  } else if (const auto* o = c.get_if<Condition::Or>()) {
    walk(*o->left, visit);
    walk(*o->right, visit);
  } else if (const auto* n = c.get_if<Condition::Not>()) {
    walk(*n->inner, visit);
  } else if (const auto* g = c.get_if<Condition::Group>()) {
    walk(*g->inner, visit);
  }
}

bool is_similarity_type(const Condition& c) {
  // Sparse search and text MATCH do not count here. contains_score_source adds the sparse one
  // itself, while the OR rule and the predicate count ignore both.
  return c.get_if<VectorSearch>() || c.get_if<VectorFusedSearch>() ||
         c.get_if<SimilarityCondition>();
}

bool any_leaf(const Condition& c, bool (*pred)(const Condition&)) {
  bool found = false;
  // After the first hit `pred` is no longer called, though the walk still runs to its end. `pred`
  // is a plain function pointer, so a lambda passed here cannot capture.
  walk(c, [&](const Condition& n) { found = found || pred(n); });
  return found;
}

bool is_subquery(const Value& v) { return v.get_if<Value::ScalarSubquery>() != nullptr; }

// The subquery values of a leaf: comparison, IN elements, BETWEEN bounds, CONTAINS elements.
std::vector<const Value*> leaf_values(const Condition& c) {
  // Literals are returned too, and the callers pick out the subqueries. The pointers lead into the
  // condition and hold only while it lives unchanged. A new leaf kind that carries values must be
  // added here, or its subqueries escape condition_has_subquery and the correlation check.
  std::vector<const Value*> out;
  if (const auto* cmp = c.get_if<Comparison>()) out.push_back(&cmp->value);
  if (const auto* in = c.get_if<InCondition>()) {
    for (const Value& v : in->values) out.push_back(&v);
  }
  if (const auto* b = c.get_if<BetweenCondition>()) {
    out.push_back(&b->low);
    out.push_back(&b->high);
  }
  if (const auto* ct = c.get_if<ContainsCondition>()) {
    for (const Value& v : ct->values) out.push_back(&v);
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool value_references_outer(const Value& v, const std::vector<std::string>& outer) {
  const auto* sub = v.get_if<Value::ScalarSubquery>();
  if (sub == nullptr) return false;
  // The correlations recorded on the subquery decide this; its body is not searched. With FROM
  // docs AS d, `outer` is {docs, d}, and a correlation on table D matches d because case is
  // ignored.
  for (const CorrelatedColumn& c : sub->query->correlations) {
    for (const std::string& name : outer) {
      if (iequals(c.outer_table, name)) return true;
    }
  }
  return false;
}

std::vector<std::string> outer_names(const SelectStatement& s) {
  // A subquery may name the outer row by its collection or by an alias, so both go into the list.
  std::vector<std::string> names{s.from};
  names.insert(names.end(), s.from_alias.begin(), s.from_alias.end());
  return names;
}

std::string shortest_float(float value) {
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same float, so
  // 1.25 appears in the message as 1.25 and not padded with zeros.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

ValidationResult check_fusion(const SelectStatement& s) {
  // Without a WHERE there are no branches to fuse, so the mere presence of the clause is an error.
  if (!s.where_clause) {
    if (s.fusion_clause)
      return fail(ValidationErrorKind::FusionMisconfigured, "USING FUSION",
                  std::string(kSingleBranch));
    return {};
  }
  std::size_t near = 0, sparse = 0, text = 0, fused = 0;
  bool fused_bad_strategy = false;
  walk(*s.where_clause, [&](const Condition& c) {
    // Each test adds 0 or 1, so these are counts of predicates anywhere in the tree, also under Or
    // and Not. A SimilarityCondition is not counted as a branch.
    near += c.get_if<VectorSearch>() != nullptr;
    sparse += c.get_if<SparseVectorSearch>() != nullptr;
    text += c.get_if<MatchCondition>() != nullptr;
    if (const auto* f = c.get_if<VectorFusedSearch>()) {
      ++fused;
      // The strategy inside NEAR_FUSED is text, so it is folded to lower case before comparing:
      // 'RSF' is refused just like 'rsf'.
      std::string lower = f->fusion.strategy;
      for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      fused_bad_strategy = fused_bad_strategy || lower == "rsf" || lower == "weighted";
    }
  });
  // NEAR_FUSED carries its own strategy, so this must come before the return for a statement
  // without a separate USING FUSION clause.
  if (fused > 0 && fused_bad_strategy) {
    return fail(ValidationErrorKind::FusionMisconfigured,
                "NEAR_FUSED USING FUSION 'weighted'/'rsf'",
                "NEAR_FUSED USING FUSION supports only rrf, average, or maximum; weighted/rsf are "
                "ill-defined over homogeneous query vectors");
  }
  if (!s.fusion_clause) return {};
  // One NEAR_FUSED is enough by itself. Otherwise two branches are needed, of the same or
  // different kinds: NEAR with MATCH counts 2 and passes, a lone NEAR counts 1 and fails.
  if (fused == 0 && near + sparse + text < 2) {
    return fail(ValidationErrorKind::FusionMisconfigured, "USING FUSION",
                std::string(kSingleBranch));
  }
  const FusionClause& f = *s.fusion_clause;
  const auto negative = [](std::string_view what) {
    return "USING FUSION " + std::string(what) + " must be non-negative";
  };
  if (f.strategy == FusionClauseStrategy::Rsf) {
    // A missing weight stands for 0.5, so a weight given alone passes only near 0.5: dense_weight
    // 0.75 by itself makes 0.75 + 0.5 = 1.25 and is refused.
    const float dense = f.dense_weight.value_or(0.5f);
    const float sparse_w = f.sparse_weight.value_or(0.5f);
    const std::string fragment = "USING FUSION(strategy='rsf')";
    // The sign is tested before the sum because -0.5 and 1.5 add up to a valid 1.0.
    if (dense < 0 || sparse_w < 0) {
      return fail(ValidationErrorKind::FusionMisconfigured, fragment,
                  negative("RSF dense_weight/sparse_weight"));
    }
    const float sum = dense + sparse_w;
    // Decimal weights are rarely exact as floats, hence the tolerance: 0.3 + 0.6995 = 0.9995
    // passes, 0.3 + 0.69 = 0.99 does not.
    if (std::fabs(sum - 1.0f) > 0.001f) {
      return fail(ValidationErrorKind::FusionMisconfigured, fragment,
                  "USING FUSION RSF dense_weight + sparse_weight must sum to 1.0 (got " +
                      shortest_float(sum) + ")");
    }
  } else if (f.strategy == FusionClauseStrategy::Weighted) {
    const std::string fragment = "USING FUSION(strategy='weighted')";
    // Here a missing weight reads as 0 and passes. Unlike RSF, the weighted strategy has no rule
    // on the sum.
    if (f.dense_weight.value_or(0) < 0 || f.sparse_weight.value_or(0) < 0) {
      return fail(ValidationErrorKind::FusionMisconfigured, fragment,
                  negative("Weighted dense_weight/sparse_weight"));
    }
    if (f.vector_weight.value_or(0) < 0 || f.graph_weight.value_or(0) < 0) {
      return fail(ValidationErrorKind::FusionMisconfigured, fragment,
                  negative("Weighted vector_weight/graph_weight"));
    }
  }
  return {};
}

}  // namespace

// The kinds are numbered as the engine's query validation kinds, whose table holds the codes and
// titles.
std::string_view validation_error_code(ValidationErrorKind kind) {
  // The cast is unchecked, so both enums must keep the same numbers; reordering one alone would
  // report another kind's code and title.
  return query_validation_code(static_cast<QueryValidationKind>(kind));
}
std::string_view validation_error_title(ValidationErrorKind kind) {
  return query_validation_title(static_cast<QueryValidationKind>(kind));
}

std::string ValidationError::to_string() const {
  // The fragment is not part of the text; a caller that wants it reads the field.
  std::string out = "[" + std::string(validation_error_code(kind)) + "] " +
                    std::string(validation_error_title(kind));
  if (position) out += " at position " + std::to_string(*position);
  return out + ": " + suggestion;
}

bool contains_score_source(const Condition& condition) {
  return any_leaf(condition, [](const Condition& c) {
    return is_similarity_type(c) || c.get_if<SparseVectorSearch>() != nullptr;
  });
}

std::size_t count_similarity_predicates(const Condition& condition) {
  std::size_t n = 0;
  walk(condition, [&](const Condition& c) { n += is_similarity_type(c); });
  return n;
}

bool has_or_over_similarity(const Condition& condition) {
  bool found = false;
  walk(condition, [&](const Condition& c) {
    if (const auto* o = c.get_if<Condition::Or>()) {
      // Each Or is judged by its whole subtrees, so nesting does not hide a match: (v NEAR $a AND
      // x = 1) OR v NEAR $b is found, while v NEAR $a OR x = 1 is not, as its right side has no
      // similarity predicate.
      found = found ||
              (any_leaf(*o->left, is_similarity_type) && any_leaf(*o->right, is_similarity_type));
    }
  });
  return found;
}

bool condition_has_subquery(const Condition& condition) {
  bool found = false;
  walk(condition, [&](const Condition& c) {
    for (const Value* v : leaf_values(c)) found = found || is_subquery(*v);
  });
  return found;
}

bool condition_references_outer(const Condition& condition, const std::vector<std::string>& outer) {
  bool found = false;
  walk(condition, [&](const Condition& c) {
    for (const Value* v : leaf_values(c)) found = found || value_references_outer(*v, outer);
  });
  return found;
}

bool having_references_outer(const HavingClause& having, const std::vector<std::string>& outer) {
  for (const HavingCondition& h : having.conditions) {
    if (value_references_outer(h.value, outer)) return true;
  }
  return false;
}

bool statement_having_is_correlated(const Query& query) {
  // Each HAVING is compared with the names of its own SELECT only, so a name from another branch
  // of the compound does not count as outer.
  if (query.select.having &&
      having_references_outer(*query.select.having, outer_names(query.select))) {
    return true;
  }
  if (query.compound) {
    for (const auto& [op, s] : query.compound->operations) {
      if (s.having && having_references_outer(*s.having, outer_names(s))) return true;
    }
  }
  return false;
}

ValidationResult validate_statement_features(const Query& query) {
  // Pairs each WHERE with the names its subqueries would use for the outer row. The pointers lead
  // into `query`, which outlives this list.
  std::vector<std::pair<std::vector<std::string>, const Condition*>> scopes;
  // `query.select` is a plain member that exists for other statement kinds too, so its WHERE is
  // collected only when the statement really is a SELECT.
  const bool is_select = !query.dml && !query.ddl && !query.train && !query.introspection &&
                         !query.admin && !query.match_clause;
  if (is_select) {
    if (query.select.where_clause) {
      scopes.emplace_back(outer_names(query.select), &*query.select.where_clause);
    }
    if (query.compound) {
      for (const auto& [op, s] : query.compound->operations) {
        if (s.where_clause) scopes.emplace_back(outer_names(s), &*s.where_clause);
      }
    }
  }
  if (query.dml) {
    if (const auto* u = std::get_if<UpdateStatement>(&query.dml->node); u && u->where_clause) {
      scopes.emplace_back(std::vector<std::string>{u->table}, &*u->where_clause);
    }
    if (const auto* d = std::get_if<DeleteStatement>(&query.dml->node)) {
      scopes.emplace_back(std::vector<std::string>{d->table}, &d->where_clause);
    }
    if (const auto* e = std::get_if<SelectEdgesStatement>(&query.dml->node); e && e->where_clause) {
      scopes.emplace_back(std::vector<std::string>{e->collection}, &*e->where_clause);
    }
  }
  bool correlated = false;
  for (const auto& [names, where] : scopes) {
    if (condition_references_outer(*where, names)) {
      correlated = true;
      break;
    }
  }
  // Stands before the returns below so that UPDATE, DELETE and edge selects are covered as well.
  if (correlated || statement_having_is_correlated(query)) {
    return fail(ValidationErrorKind::Subquery, "subquery",
                "correlated subqueries (referencing an outer column) are not supported; rewrite "
                "the predicate without a reference to the outer query");
  }
  // These kinds end here: the SELECT rules below do not apply to them, and LET is the one further
  // thing refused.
  if (query.dml || query.ddl || query.train || query.introspection || query.admin) {
    if (!query.let_bindings.empty()) {
      return fail(ValidationErrorKind::LetWithStatement, "LET clause",
                  "LET bindings are not supported with DDL, DML, introspection, or admin "
                  "statements");
    }
    return {};
  }
  // Reached after the LET test, so a MATCH statement may carry bindings; its patterns are not
  // checked by the SELECT rules.
  if (query.match_clause) return {};
  TAVLO_TRY(validate_query(query.select));
  if (query.compound) {
    for (const auto& [op, s] : query.compound->operations) {
      TAVLO_TRY(validate_query(s));
    }
  }
  return {};
}

ValidationResult validate_similarity_arithmetic(const ArithmeticExpr& expr, bool score_context) {
  if (const auto* b = expr.get_if<ArithmeticExpr::BinaryOp>()) {
    // The left operand goes first, so in a sum with two bad terms the left one is reported.
    TAVLO_TRY(validate_similarity_arithmetic(*b->left, score_context));
    return validate_similarity_arithmetic(*b->right, score_context);
  }
  if (const auto* sim = expr.get_if<ArithmeticExpr::Similarity>()) {
    // The form with a field brings its own vector and needs no score context, but that vector may
    // not be a parameter. The bare form reads the score of the search, so it passes only with a
    // score source in WHERE.
    if (const auto* field = sim->expr->get_if<OrderByExpr::Similarity>()) {
      if (field->similarity.vector.get_if<VectorExpr::Parameter>()) {
        return fail(ValidationErrorKind::ParameterizedSimilarityArithmetic,
                    "similarity(field, $vec) in arithmetic",
                    "Use bare similarity() instead; parameterized similarity inside arithmetic "
                    "is not yet supported");
      }
    } else if (!score_context) {
      return fail(ValidationErrorKind::NoScoreContext, "similarity() in arithmetic",
                  std::string(kScoreContextSuggestion));
    }
  }
  return {};
}

ValidationResult validate_query(const SelectStatement& s) {
  if (s.where_clause && count_similarity_predicates(*s.where_clause) > 1 &&
      has_or_over_similarity(*s.where_clause)) {
    return fail(ValidationErrorKind::MultipleSimilarity,
                "Multiple similarity() in OR are not supported. Use AND instead.",
                "Use AND instead of OR with similarity(), or split into separate queries");
  }
  // Computed once and used by both the select list and ORDER BY below.
  const bool score_context = s.where_clause && contains_score_source(*s.where_clause);
  if (!score_context) {
    const auto* mixed = s.columns.get_if<SelectColumns::Mixed>();
    if (s.columns.get_if<SelectColumns::SimilarityScore>() ||
        (mixed && !mixed->similarity_scores.empty())) {
      return fail(ValidationErrorKind::NoScoreContext, "similarity()",
                  std::string(kScoreContextSuggestion));
    }
  }
  if (s.order_by) {
    for (const SelectOrderBy& item : *s.order_by) {
      if (const auto* a = item.expr.get_if<OrderByExpr::Arithmetic>()) {
        TAVLO_TRY(validate_similarity_arithmetic(a->expr, score_context));
      } else if (item.expr.get_if<OrderByExpr::SimilarityBare>() && !score_context) {
        return fail(ValidationErrorKind::NoScoreContext, "ORDER BY similarity()",
                    std::string(kScoreContextSuggestion));
      }
    }
  }
  std::vector<std::string> qualifiers;
  if (const auto* q = s.columns.get_if<SelectColumns::QualifiedWildcard>()) {
    qualifiers.push_back(q->alias);
  } else if (const auto* m = s.columns.get_if<SelectColumns::Mixed>()) {
    qualifiers = m->qualified_wildcards;
  }
  for (const std::string& q : qualifiers) {
    // Compared byte for byte, unlike the names of correlated subqueries: with FROM docs AS d, both
    // docs.* and d.* pass and D.* is refused.
    bool declared = q == s.from;
    for (const std::string& alias : s.from_alias) declared = declared || alias == q;
    if (!declared) {
      return fail(ValidationErrorKind::UndeclaredAlias, q + ".*",
                  "Alias '" + q + "' is not declared in FROM or JOIN. Use FROM ... AS " + q);
    }
  }
  std::vector<AggregateFunction> aggregates;
  if (const auto* a = s.columns.get_if<SelectColumns::Aggregations>()) {
    aggregates = a->aggregations;
  } else if (const auto* m = s.columns.get_if<SelectColumns::Mixed>()) {
    aggregates = m->aggregations;
  }
  const bool vector_search = s.where_clause && contains_vector_search(*s.where_clause);
  // Both tables are indexed by the number of the AggregateType, so their order must follow that
  // enum; a new aggregate needs an entry in each.
  static constexpr std::string_view kNames[] = {"Count", "Sum", "Avg", "Min", "Max", "First"};
  static constexpr std::string_view kUpper[] = {"COUNT", "SUM", "AVG", "MIN", "MAX", "FIRST"};
  for (const AggregateFunction& a : aggregates) {
    if (a.function_type == AggregateType::First && !s.group_by) {
      // FIRST() has no kind of its own: it reports under the select-list aggregate kind (V006).
      return fail(ValidationErrorKind::NoScoreContext, "FIRST()",
                  "FIRST() aggregate function requires a GROUP BY clause");
    }
    // The score rule applies only to a grouped SELECT without a vector search. The FIRST rule
    // above must stay ahead of this skip, since it fires exactly when there is no GROUP BY.
    if (!s.group_by || vector_search) continue;
    const auto* column = a.argument.get_if<AggregateArg::Column>();
    // A column called score, in any letter case, is treated like the score argument itself, so
    // SUM(Score) is refused too.
    if (a.argument.get_if<AggregateArg::Score>() || (column && iequals(column->name, "score"))) {
      const auto type = static_cast<std::size_t>(a.function_type);
      return fail(
          ValidationErrorKind::NoScoreContext, std::string(kNames[type]) + "(score)",
          std::string(kUpper[type]) + "(score) requires a vector NEAR search in the WHERE clause");
    }
  }
  TAVLO_TRY(check_fusion(s));
  if (!s.where_clause) return {};
  std::map<std::string, std::size_t> mentions;
  walk(*s.where_clause, [&](const Condition& c) {
    const auto* gm = c.get_if<GraphMatchPredicate>();
    if (gm == nullptr) return;
    // The set counts an alias once per predicate. MATCH (a)-[]->(a) alone gives a count of 1,
    // while two predicates that both name a give 2 and make it shared.
    std::set<std::string> aliases;
    for (const NodePattern& n : gm->pattern.nodes) {
      if (n.alias) aliases.insert(*n.alias);
    }
    for (const std::string& a : aliases) ++mentions[a];
  });
  std::vector<std::string> shared;
  for (const auto& [alias, count] : mentions) {
    if (count >= 2) shared.push_back(alias);
  }
  return validate_match_anchors(*s.where_clause, s.from_alias, shared);
}

ValidationResult validate_match_anchors(const Condition& where,
                                        const std::vector<std::string>& from_alias,
                                        const std::vector<std::string>& shared) {
  const auto contains = [](const std::vector<std::string>& list, const std::string& name) {
    for (const std::string& item : list) {
      if (item == name) return true;
    }
    return false;
  };
  std::optional<ValidationError> error;
  walk(where, [&](const Condition& c) {
    const auto* gm = c.get_if<GraphMatchPredicate>();
    // Once an error is set the remaining predicates are skipped, so the leftmost failing MATCH is
    // the one reported.
    if (gm == nullptr || error) return;
    const auto& nodes = gm->pattern.nodes;
    if (nodes.empty() || !nodes[0].alias) {
      error = ValidationError{ValidationErrorKind::MatchAnchor, std::nullopt, "MATCH (...)",
                              "MATCH in SELECT WHERE requires an alias on the first node, e.g. "
                              "MATCH (d:Doc)-[:REL]->(x)"};
      return;
    }
    const std::string& anchor = *nodes[0].alias;
    // Without FROM aliases there is nothing to compare the anchor with, so any named anchor is
    // accepted. A declared anchor passes here even when other predicates share it.
    if (from_alias.empty() || contains(from_alias, anchor)) return;
    // With FROM docs AS d, MATCH (x)-[:R]->(d) fails here: d is declared but stands later in the
    // pattern, and the message proposes turning it round.
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      if (nodes[i].alias && contains(from_alias, *nodes[i].alias)) {
        const std::string& declared = *nodes[i].alias;
        error = ValidationError{
            ValidationErrorKind::MatchAnchor, std::nullopt, "MATCH (" + anchor + ")",
            "MATCH anchor alias '" + anchor + "' is not declared in FROM/JOIN while '" + declared +
                "' is. Anchor the pattern on '" + declared + "', e.g. MATCH (" + declared +
                ")-[...]-(" + anchor + ")"};
        return;
      }
    }
    // From here on no node of the pattern is declared, so the anchor would bind to the FROM rows
    // implicitly. `from_alias[0]` exists because the empty list returned above.
    if (nodes[0].collection) {
      error = ValidationError{
          ValidationErrorKind::MatchAnchor, std::nullopt, "MATCH (" + anchor + "@...)",
          "MATCH anchor alias '" + anchor +
              "' carries a @collection override and cannot bind implicitly to the FROM rows. "
              "Anchor the pattern on a declared alias, e.g. MATCH (" +
              from_alias[0] + ")-[...]-(" + anchor + ")"};
      return;
    }
    if (contains(shared, anchor)) {
      error = ValidationError{
          ValidationErrorKind::MatchAnchor, std::nullopt, "MATCH (" + anchor + ")",
          "implicit MATCH anchor '" + anchor +
              "' also appears in another MATCH predicate of this WHERE clause; chain into a "
              "single pattern instead, e.g. MATCH (m)-[:R]->(f)-[:S]->(g)"};
    }
  });
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace helvodb::helvoql
