#include "helvodb/exec/row_ordering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <variant>

#include "helvodb/exec/query_guard.h"
#include "helvodb/helvoql/ast/condition_functions.h"
#include "helvodb/index/deferred/pending_vector_buffer.h"
#include "helvodb/index/simd/distance.h"
#include "helvodb/index/total_order.h"

namespace helvodb::exec {

using helvoql::ArithmeticExpr;
using helvoql::OrderByExpr;

namespace {

bool arithmetic_any(const ArithmeticExpr& expr, bool (*leaf)(const ArithmeticExpr&)) {
  if (const auto* op = expr.get_if<ArithmeticExpr::BinaryOp>()) {
    return arithmetic_any(*op->left, leaf) || arithmetic_any(*op->right, leaf);
  }
  return leaf(expr);
}

bool is_score_name(std::string_view name) {
  return name == "bm25_score" || name == "graph_score" || name == "fused_score" ||
         name == "vector_score" || name == "sparse_score";
}

ScoredRow scored_row(const SearchResult& row, const NamedScores* variables) {
  ScoredRow out;
  out.score = row.score;
  out.payload = row.point.payload ? &*row.point.payload : nullptr;
  out.component_scores = row.component_scores ? &*row.component_scores : nullptr;
  out.variables = variables;
  return out;
}

std::strong_ordering compare_floats(float a, float b) {
  return total_order_key(a) <=> total_order_key(b);
}

// The named vector of a row's payload, read as the stored point would be.
HelvoResult<std::optional<std::vector<float>>> payload_vector(const SearchResult& row,
                                                              const std::string& field) {
  if (!row.point.payload || !row.point.payload->is_object()) {
    return std::optional<std::vector<float>>{};
  }
  const JsonValue* member = row.point.payload->find(field);
  if (member == nullptr) return std::optional<std::vector<float>>{};
  if (!member->is_array()) {
    return helvo_fail(
        herr::Query{"similarity() field '" + field + "' is not a numeric array in payload."});
  }
  std::vector<float> out;
  out.reserve(member->as_array().size());
  for (const JsonValue& item : member->as_array()) {
    if (!item.is_number()) {
      return helvo_fail(
          herr::Query{"similarity() field '" + field + "' contains non-numeric values."});
    }
    out.push_back(static_cast<float>(item.number_as_double()));
  }
  return std::optional<std::vector<float>>(std::move(out));
}

// One item's prepared key per row: numbers for scores, LET values, arithmetic and similarity;
// payload values (borrowed from the rows, which stay put while positions are sorted) for fields.
struct ItemKeys {
  enum class Kind : std::uint8_t { none, number, payload, similarity };
  Kind kind = Kind::none;
  bool descending = false;
  std::vector<float> numbers;
  std::vector<const JsonValue*> values;
};

}  // namespace

bool arithmetic_uses_variable(const ArithmeticExpr& expr) {
  return arithmetic_any(expr, [](const ArithmeticExpr& e) {
    return e.get_if<ArithmeticExpr::Variable>() != nullptr;
  });
}

bool arithmetic_uses_similarity(const ArithmeticExpr& expr) {
  return arithmetic_any(expr, [](const ArithmeticExpr& e) {
    return e.get_if<ArithmeticExpr::Similarity>() != nullptr;
  });
}

bool is_similarity_ordered(const helvoql::SelectOrderBy& item) {
  if (item.expr.get_if<OrderByExpr::Similarity>() != nullptr ||
      item.expr.get_if<OrderByExpr::SimilarityBare>() != nullptr) {
    return true;
  }
  if (const auto* arithmetic = item.expr.get_if<OrderByExpr::Arithmetic>()) {
    return arithmetic_uses_similarity(arithmetic->expr) &&
           !arithmetic_uses_variable(arithmetic->expr);
  }
  return false;
}

std::vector<NamedScores> evaluate_let_bindings(const std::vector<helvoql::LetBinding>& bindings,
                                               std::span<const SearchResult> rows) {
  std::vector<NamedScores> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    NamedScores& values = out[i];
    values.reserve(bindings.size());
    for (const auto& binding : bindings) {
      const float v = evaluate_arithmetic(binding.expr, scored_row(rows[i], &values));
      values.emplace_back(binding.name, v);
    }
  }
  return out;
}

HelvoResult<void> apply_order_by(const Collection& collection, std::vector<SearchResult>& rows,
                                 const std::vector<helvoql::SelectOrderBy>& items,
                                 const helvoql::QueryParameters& parameters,
                                 const std::vector<NamedScores>& let_values) {
  if (items.empty() || rows.empty()) return {};
  const DistanceMetric metric = collection.metric();
  const bool higher_is_better = higher_score_is_better(metric);
  const float fallback = higher_is_better ? -std::numeric_limits<float>::infinity()
                                          : std::numeric_limits<float>::infinity();
  const bool with_let = !let_values.empty() && let_values.size() == rows.size();
  const std::size_t n = rows.size();

  std::vector<ItemKeys> keys(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto& item = items[k];
    ItemKeys& key = keys[k];
    key.descending = item.descending;
    if (const auto* field = item.expr.get_if<OrderByExpr::Field>()) {
      const bool let_name =
          with_let && std::ranges::any_of(let_values.front(), [&](const auto& entry) {
            return entry.first == field->name;
          });
      if (is_score_name(field->name) || let_name) {
        key.kind = ItemKeys::Kind::number;
        key.numbers.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          const NamedScores* vars = with_let ? &let_values[i] : nullptr;
          key.numbers[i] = resolve_score_variable(scored_row(rows[i], vars), field->name);
        }
      } else {
        key.kind = ItemKeys::Kind::payload;
        key.values.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          key.values[i] = rows[i].point.payload
                              ? get_nested_value(*rows[i].point.payload, field->name)
                              : nullptr;
        }
      }
    } else if (const auto* similarity = item.expr.get_if<OrderByExpr::Similarity>()) {
      auto query = helvoql::resolve_vector_value(similarity->similarity.vector, parameters);
      if (!query) return helvo_fail(std::move(query.error()));
      key.kind = ItemKeys::Kind::similarity;
      key.numbers.assign(n, fallback);
      const std::string& name = similarity->similarity.field;
      for (std::size_t i = 0; i < n; ++i) {
        std::optional<std::vector<float>> named;
        const std::vector<float>* vector = &rows[i].point.vector;
        if (name != "vector") {
          auto read = payload_vector(rows[i], name);
          if (!read) return helvo_fail(std::move(read.error()));
          named = std::move(*read);
          vector = named ? &*named : nullptr;
        }
        if (vector == nullptr || vector->empty() || vector->size() != query->size()) continue;
        key.numbers[i] = simd_distance(metric, *vector, *query);
      }
    } else if (item.expr.get_if<OrderByExpr::SimilarityBare>() != nullptr) {
      key.kind = ItemKeys::Kind::similarity;
      key.numbers.resize(n);
      for (std::size_t i = 0; i < n; ++i) key.numbers[i] = rows[i].score;
    } else if (const auto* arithmetic = item.expr.get_if<OrderByExpr::Arithmetic>()) {
      key.kind = ItemKeys::Kind::number;
      key.numbers.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const NamedScores* vars = with_let ? &let_values[i] : nullptr;
        key.numbers[i] = evaluate_arithmetic(arithmetic->expr, scored_row(rows[i], vars));
      }
    }
  }

  const auto less = [&](std::size_t a, std::size_t b) {
    for (const ItemKeys& key : keys) {
      std::strong_ordering t = std::strong_ordering::equal;
      bool reverse = key.descending;
      switch (key.kind) {
        case ItemKeys::Kind::none:
          continue;
        case ItemKeys::Kind::number:
          t = compare_floats(key.numbers[a], key.numbers[b]);
          break;
        case ItemKeys::Kind::similarity:
          t = compare_floats(key.numbers[a], key.numbers[b]);
          reverse = key.descending == higher_is_better;
          break;
        case ItemKeys::Kind::payload:
          t = compare_payload_values(key.values[a], key.values[b]);
          break;
      }
      if (t == std::strong_ordering::equal) continue;
      return reverse ? t == std::strong_ordering::greater : t == std::strong_ordering::less;
    }
    return rows[a].point.id < rows[b].point.id;
  };
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), less);

  // The first similarity item's values become the scores, in the new order.
  const ItemKeys* rescore = nullptr;
  for (const ItemKeys& key : keys) {
    if (key.kind == ItemKeys::Kind::similarity) {
      rescore = &key;
      break;
    }
  }
  std::vector<SearchResult> sorted;
  sorted.reserve(n);
  for (const std::size_t i : order) {
    sorted.push_back(std::move(rows[i]));
    if (rescore != nullptr) sorted.back().score = rescore->numbers[i];
  }
  rows = std::move(sorted);
  return {};
}

HelvoResult<std::vector<SearchResult>> finish_vector_rows(
    const Collection& collection, const helvoql::SelectStatement& select,
    const helvoql::QueryParameters& parameters, std::vector<SearchResult> rows, QueryContext* guard,
    const DistinctStep& distinct) {
  if (select.distinct == helvoql::DistinctMode::All && distinct) distinct(select, rows);
  if (select.order_by) {
    if (auto sorted = apply_order_by(collection, rows, *select.order_by, parameters, {}); !sorted) {
      return helvo_fail(std::move(sorted.error()));
    }
  }
  if (select.offset) {
    const std::size_t skip =
        static_cast<std::size_t>(std::min<std::uint64_t>(*select.offset, rows.size()));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  const std::uint64_t limit = select.limit ? std::min<std::uint64_t>(*select.limit, 100000) : 10;
  if (rows.size() > limit) rows.resize(static_cast<std::size_t>(limit));
  if (guard != nullptr) {
    if (auto checked = check_query_guard(collection, *guard, rows.size()); !checked) {
      return helvo_fail(std::move(checked.error()));
    }
  }
  record_query_success(collection);
  return rows;
}

}  // namespace helvodb::exec
