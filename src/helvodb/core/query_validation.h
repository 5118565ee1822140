#pragma once
// The validation errors of HelvoQL queries, with their codes, titles and display, and the parse
// error for a condition node the condition builder does not know.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace helvodb {

// The kinds in the order of their numbers (0 to 11); the code of kind k is "V" and k + 1 in
// three digits.
enum class QueryValidationKind : std::uint8_t {
  MultipleSimilarity,
  OrWithSimilarity,
  NotSimilarity,
  ReservedKeyword,
  StringEscaping,
  SimilarityWithoutContext,
  UndeclaredWildcardAlias,
  ParameterizedSimilarityInArithmetic,
  LetWithDdlOrDml,
  SubqueryNotExecutable,
  MatchAnchorNotDeclared,
  FusionMisconfigured,
};

std::string_view query_validation_code(QueryValidationKind kind);   // "V001" ...
std::string_view query_validation_title(QueryValidationKind kind);  // fixed titles

struct QueryValidationError {
  QueryValidationKind kind = QueryValidationKind::MultipleSimilarity;
  std::optional<std::uint64_t> position;  // byte offset in the query text
  std::string detail;

  // "[{code}] {title} at position {position}: {detail}", or without " at position {}" when the
  // error has no position.
  std::string message() const;
  bool operator==(const QueryValidationError&) const = default;
};

// A HelvoQL parse error: the text of the offending parse node and a message.
struct HelvoQlParseError {
  std::string node_text;
  std::string message;
  bool operator==(const HelvoQlParseError&) const = default;
};

// The parse error of a condition node that the condition builder does not know.
HelvoQlParseError unknown_condition_error(std::string_view node_text);

}  // namespace helvodb
