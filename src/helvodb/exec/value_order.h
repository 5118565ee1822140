#pragma once
// The small value rules every executor shares: reaching into a payload by a dotted path, the two
// orders of JSON values (the type-rank order of result sorting and the window order), and the
// 32-bit arithmetic of ORDER BY and LET expressions over a scored row.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// The value at `path` split at every "." (so "a..b" has an empty middle piece), each piece an
// object member; nothing when a piece is missing or a step meets a non-object. Arrays are never
// indexed.
const JsonValue* get_nested_value(const JsonValue& value, std::string_view path);

// The type-rank order of sorted results: missing < null < boolean < number < string < array <
// object; numbers as doubles in IEEE total order (so 3 equals 3.0 and -0.0 < 0.0); strings by
// bytes; two arrays or two objects are equal whatever they hold.
std::strong_ordering compare_payload_values(const JsonValue* a, const JsonValue* b);

// The window order: null greatest, numbers as doubles, every other pair by compact text.
std::strong_ordering compare_window_values(const JsonValue& a, const JsonValue& b);

using NamedScores = std::vector<std::pair<std::string, float>>;

// What ORDER BY and LET arithmetic read of one result row.
struct ScoredRow {
  float score = 0;
  const JsonValue* payload = nullptr;
  const NamedScores* component_scores = nullptr;  // e.g. "bm25_score" of a fused search
  const NamedScores* variables = nullptr;         // LET values
};

// A named score of the row: a LET value first, then the row's own and component scores, else a
// number at that payload path (0 when there is none).
float resolve_score_variable(const ScoredRow& row, std::string_view name);

// The expression's value in 32-bit floats; nodes 64 deep or deeper count 0, and a division by a
// divisor not above the float epsilon gives 0.
float evaluate_arithmetic(const helvoql::ArithmeticExpr& expr, const ScoredRow& row, int depth = 0);

}  // namespace helvodb::exec
