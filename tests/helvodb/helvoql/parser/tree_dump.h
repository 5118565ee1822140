/*
 * Turns parsed trees into short strings, so that a test can compare a whole condition or value
 * with one line of text. The dump overloads call one another from conditions down through values
 * and vectors to temporal terms, while where_of and error_of run the parser and give text for
 * success and failure alike. An overload must be declared above the code that calls it: the tree
 * types live in another namespace, so argument-dependent lookup does not find the functions here.
 * Everything is inline because several test sources include the header.
 */
#pragma once
// Compact text of built trees for the builder tables: "Or(And(a = 1, b = 2), c = 3)".

#include <map>
#include <string>
#include <variant>

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/grammar/helvoql_parser.h"
#include "helvodb/helvoql/parser/parse_query.h"

namespace helvoql_tests {

using namespace helvodb::helvoql;

inline std::string number_text(double v) {
  // std::to_string writes six decimals, so 0.5 starts as "0.500000" and is cut to "0.5". Anything
  // that rounds to zero at six decimals, such as 0.0000001, prints as "0".
  std::string s = std::to_string(v);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  // The trimming loop halts at the point, which protects zeros in the whole part: "10.000000"
  // becomes "10." and then "10", not "1".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

inline std::string dump(const TemporalExpr& t) {
  // Indexed by the numeric value of the unit, so the order here must follow the unit enumeration.
  // The names are plural whatever the magnitude: one month prints as "1 months".
  static constexpr const char* kUnits[] = {"seconds", "minutes", "hours",
                                           "days",    "weeks",   "months"};
  if (t.get_if<TemporalExpr::Now>()) return "NOW()";
  if (const auto* i = t.get_if<TemporalExpr::Interval>()) {
    return std::to_string(i->value.magnitude) + " " + kUnits[static_cast<int>(i->value.unit)];
  }
  // No brackets are written, so the text does not show how nested sums are grouped: a - (b + c)
  // and (a - b) + c both print as "a - b + c".
  if (const auto* s = t.get_if<TemporalExpr::Subtract>()) {
    return dump(*s->left) + " - " + dump(*s->right);
  }
  // Add is what remains after the three checks above. A new kind of temporal term needs its own
  // branch before this point, because the pointer is used without a test.
  const auto* a = t.get_if<TemporalExpr::Add>();
  return dump(*a->left) + " + " + dump(*a->right);
}

// Prefixes keep numeric kinds apart that would otherwise look alike: signed 2 prints "2", unsigned
// 2 prints "u2" and float 2.0 prints "f2".
inline std::string dump(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Integer>) return std::to_string(x.value);
        if constexpr (std::is_same_v<T, Value::UnsignedInteger>) {
          return "u" + std::to_string(x.value);
        }
        if constexpr (std::is_same_v<T, Value::Float>) return "f" + number_text(x.value);
        // The stored text is printed raw, with no quote doubled again, so a string holding it's
        // appears as 'it's'.
        if constexpr (std::is_same_v<T, Value::String>) return "'" + x.value + "'";
        if constexpr (std::is_same_v<T, Value::Boolean>) return x.value ? "true" : "false";
        if constexpr (std::is_same_v<T, Value::Null>) return "null";
        if constexpr (std::is_same_v<T, Value::Parameter>) return "$" + x.name;
        if constexpr (std::is_same_v<T, Value::Temporal>) return dump(x.expr);
        // Reached by alternatives without a branch above, among them the scalar subquery, whose
        // contents are not shown.
        return "subquery";
      },
      v.node);
}

inline std::string dump(const VectorExpr& v) {
  if (const auto* p = v.get_if<VectorExpr::Parameter>()) return "$" + p->name;
  std::string out = "[";
  // Not being a parameter, the expression is taken to be a literal. Its numbers carry no "f"
  // prefix, and an empty list prints "[]".
  const auto& values = v.get_if<VectorExpr::Literal>()->values;
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + number_text(values[i]);
  return out + "]";
}

inline std::string dump(const std::vector<Value>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + dump(values[i]);
  return out + "]";
}

inline std::string op_text(CompareOp op) {
  // Indexed by the operator's numeric value, so reordering CompareOp without this table would
  // print wrong operators.
  static constexpr const char* kOps[] = {"=", "!=", ">", ">=", "<", "<="};
  return kOps[static_cast<int>(op)];
}

// Binary nodes print in prefix form, which makes precedence visible: a = 1 AND b = 2 OR c = 3
// gives "Or(And(a = 1, b = 2), c = 3)". The visitor is generic, and if constexpr discards the
// branches that would not compile for the alternative at hand.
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
          // Brackets from the source are kept as a node of their own and are printed, so a test
          // can tell a bracketed condition from a bare one.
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
          // The plain mode comes first and adds no word; the order has to match the mode's numeric
          // values.
          static constexpr const char* kModes[] = {"", " ANY", " ALL"};
          return x.column + " CONTAINS" + kModes[static_cast<int>(x.mode)] + " " + dump(x.values);
        } else if constexpr (std::is_same_v<T, VectorSearch>) {
          return "NEAR " + dump(x.vector);
        } else if constexpr (std::is_same_v<T, VectorFusedSearch>) {
          std::string out = "NEAR_FUSED [";
          for (std::size_t i = 0; i < x.vectors.size(); ++i) {
            out += (i ? ", " : "") + dump(x.vectors[i]);
          }
          out += "] " + x.fusion.strategy;
          // Copied into an ordered map so that the text lists the parameters by key, whatever
          // order the record's own container yields.
          std::map<std::string, double> sorted(x.fusion.params.begin(), x.fusion.params.end());
          for (const auto& [k, v] : sorted) out += " " + k + "=" + number_text(v);
          return out;
        } else if constexpr (std::is_same_v<T, SparseVectorSearch>) {
          std::string out = "SPARSE_NEAR ";
          // The template keyword is required because the type of x depends on the lambda's auto
          // parameter; without it the < would be read as less-than.
          if (const auto* lit = x.vector.template get_if<SparseVectorExpr::Literal>()) {
            out += "{";
            for (std::size_t i = 0; i < lit->vector.indices.size(); ++i) {
              // Indices and values are parallel arrays: index 3 with value 0.5 prints "{3: 0.5}".
              out += (i ? ", " : "") + std::to_string(lit->vector.indices[i]) + ": " +
                     number_text(lit->vector.values[i]);
            }
            out += "}";
          } else {
            out += "$" + x.vector.template get_if<SparseVectorExpr::Parameter>()->name;
          }
          if (x.index_name) out += " USING " + *x.index_name;
          return out;
        } else if constexpr (std::is_same_v<T, SimilarityCondition>) {
          return "similarity(" + x.field + ", " + dump(x.vector) + ") " + op_text(x.op) + " " +
                 number_text(x.threshold);
        } else if constexpr (std::is_same_v<T, GeoDistanceCondition>) {
          return "GEO_DISTANCE(" + x.column + ", " + number_text(x.lat) + ", " +
                 number_text(x.lng) + ") " + op_text(x.op) + " " + number_text(x.threshold);
        } else if constexpr (std::is_same_v<T, GeoBboxCondition>) {
          // Corners come out as minimum latitude, minimum longitude, maximum latitude, maximum
          // longitude.
          return "GEO_BBOX(" + x.column + ", " + number_text(x.lat_min) + ", " +
                 number_text(x.lng_min) + ", " + number_text(x.lat_max) + ", " +
                 number_text(x.lng_max) + ")";
        } else {
          // Kinds without a branch still give a usable text. The alternative is wrapped in a
          // Condition again because tag() belongs to the whole node.
          return "leaf" + std::to_string(Condition(x).tag());
        }
      },
      c.node);
}

// The WHERE of a parsed SELECT, or "error: <message>".
inline std::string where_of(const std::string& statement) {
  const auto query = parse_query(statement);
  if (!query) return "error: " + query.error().message;
  // A statement that parses but has no filter gets its own text, so it cannot be mistaken for an
  // error or an empty condition.
  if (!query->select.where_clause) return "no where";
  return dump(*query->select.where_clause);
}

// The error a statement's parse answers, or "ok".
inline std::string error_of(const std::string& statement) {
  const auto query = parse_query(statement);
  return query ? std::string("ok") : query.error().message;
}

}  // namespace helvoql_tests
