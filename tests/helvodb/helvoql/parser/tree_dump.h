#pragma once
// Compact text of built trees for the builder tables: "Or(And(a = 1, b = 2), c = 3)".

#include <string>
#include <variant>

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/parser/parse_query.h"

namespace helvoql_tests {

using namespace helvodb::helvoql;

inline std::string number_text(double v) {
  std::string s = std::to_string(v);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

inline std::string dump(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Integer>) return std::to_string(x.value);
        if constexpr (std::is_same_v<T, Value::UnsignedInteger>) {
          return "u" + std::to_string(x.value);
        }
        if constexpr (std::is_same_v<T, Value::Float>) return "f" + number_text(x.value);
        if constexpr (std::is_same_v<T, Value::String>) return "'" + x.value + "'";
        if constexpr (std::is_same_v<T, Value::Boolean>) return x.value ? "true" : "false";
        if constexpr (std::is_same_v<T, Value::Null>) return "null";
        if constexpr (std::is_same_v<T, Value::Parameter>) return "$" + x.name;
        if constexpr (std::is_same_v<T, Value::Temporal>) return "temporal";
        return "subquery";
      },
      v.node);
}

inline std::string dump(const std::vector<Value>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + dump(values[i]);
  return out + "]";
}

inline std::string op_text(CompareOp op) {
  static constexpr const char* kOps[] = {"=", "!=", ">", ">=", "<", "<="};
  return kOps[static_cast<int>(op)];
}

inline std::string dump(const Condition& c) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Condition::And>) {
          return "And(" + dump(*x.left) + ", " + dump(*x.right) + ")";
        } else if constexpr (std::is_same_v<T, Condition::Or>) {
          return "Or(" + dump(*x.left) + ", " + dump(*x.right) + ")";
        } else if constexpr (std::is_same_v<T, Condition::Not>) {
          return "Not(" + dump(*x.inner) + ")";
        } else if constexpr (std::is_same_v<T, Condition::Group>) {
          return "Group(" + dump(*x.inner) + ")";
        } else if constexpr (std::is_same_v<T, Comparison>) {
          return x.column + " " + op_text(x.op) + " " + dump(x.value);
        } else if constexpr (std::is_same_v<T, InCondition>) {
          return x.column + (x.negated ? " NOT IN " : " IN ") + dump(x.values);
        } else if constexpr (std::is_same_v<T, BetweenCondition>) {
          return x.column + " BETWEEN " + dump(x.low) + " AND " + dump(x.high);
        } else if constexpr (std::is_same_v<T, LikeCondition>) {
          return x.column + (x.case_insensitive ? " ILIKE " : " LIKE ") + "'" + x.pattern + "'";
        } else if constexpr (std::is_same_v<T, IsNullCondition>) {
          return x.column + (x.is_null ? " IS NULL" : " IS NOT NULL");
        } else if constexpr (std::is_same_v<T, MatchCondition>) {
          return x.column + " MATCH '" + x.query + "'";
        } else if constexpr (std::is_same_v<T, ContainsTextCondition>) {
          return x.column + " CONTAINS_TEXT '" + x.query + "'";
        } else if constexpr (std::is_same_v<T, ContainsCondition>) {
          static constexpr const char* kModes[] = {"", " ANY", " ALL"};
          return x.column + " CONTAINS" + kModes[static_cast<int>(x.mode)] + " " + dump(x.values);
        } else {
          return "leaf" + std::to_string(Condition(x).tag());
        }
      },
      c.node);
}

// The WHERE of a parsed SELECT, or "error: <message>".
inline std::string where_of(const std::string& statement) {
  const auto query = parse_query(statement);
  if (!query) return "error: " + query.error().message;
  if (!query->select.where_clause) return "no where";
  return dump(*query->select.where_clause);
}

}  // namespace helvoql_tests
