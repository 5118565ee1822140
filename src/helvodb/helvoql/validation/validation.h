#pragma once
// Semantic validation: a statement that parsed and built may still ask for what the engine
// cannot run (a score without a vector search, OR over two similarity predicates, a correlated
// subquery, a USING FUSION clause with nothing to fuse). Pure functions of the tree.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql {

enum class ValidationErrorKind : std::uint8_t {
  MultipleSimilarity = 0,
  OrWithSimilarity = 1,
  NotSimilarity = 2,
  ReservedKeyword = 3,
  InvalidEscaping = 4,
  NoScoreContext = 5,
  UndeclaredAlias = 6,
  ParameterizedSimilarityArithmetic = 7,
  LetWithStatement = 8,
  Subquery = 9,
  MatchAnchor = 10,
  FusionMisconfigured = 11,
};

std::string_view validation_error_code(ValidationErrorKind kind);
std::string_view validation_error_title(ValidationErrorKind kind);

struct ValidationError {
  ValidationErrorKind kind = ValidationErrorKind::MultipleSimilarity;
  std::optional<std::uint64_t> position;
  std::string fragment;
  std::string suggestion;

  // "[V007] title: suggestion", with " at position N" before the colon when known.
  std::string to_string() const;
  bool operator==(const ValidationError&) const = default;
};

using ValidationResult = std::expected<void, ValidationError>;

// The statement-level rules, then `validate_query` on every SELECT of the statement.
ValidationResult validate_statement_features(const Query& query);
ValidationResult validate_query(const SelectStatement& select);
ValidationResult validate_similarity_arithmetic(const ArithmeticExpr& expr, bool score_context);

bool contains_score_source(const Condition& condition);
std::size_t count_similarity_predicates(const Condition& condition);
bool has_or_over_similarity(const Condition& condition);
bool condition_has_subquery(const Condition& condition);
bool condition_references_outer(const Condition& condition,
                                const std::vector<std::string>& outer_names);
bool having_references_outer(const HavingClause& having,
                             const std::vector<std::string>& outer_names);
bool statement_having_is_correlated(const Query& query);

// Each MATCH predicate of `where` anchored on an alias of its first node that binds to the FROM
// rows; `shared` holds the aliases named by two or more predicates.
ValidationResult validate_match_anchors(const Condition& where,
                                        const std::vector<std::string>& from_alias,
                                        const std::vector<std::string>& shared);

}  // namespace helvodb::helvoql
