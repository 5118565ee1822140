/*
 * Computes row numbers and ranks over result rows and stores them in the rows' payloads.
 * evaluate_window_functions works in two passes: number_rows first produces one list of numbers
 * per function, and only then are the lists written under the output names. Inside number_rows the
 * sort keys are collected and the rows grouped by partition, then each group is sorted and
 * numbered. The lists are indexed by row position, so the rows themselves are not reordered.
 */
#include "helvodb/exec/window_functions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>

#include "helvodb/core/log.h"
#include "helvodb/exec/value_order.h"

namespace helvodb::exec {

using helvoql::WindowFunction;
using helvoql::WindowFunctionType;

std::string window_output_name(const WindowFunction& function) {
  if (function.alias) return *function.alias;
  switch (function.function_type) {
    case WindowFunctionType::RowNumber:
      return "row_number";
    case WindowFunctionType::Rank:
      return "rank";
    case WindowFunctionType::DenseRank:
      return "dense_rank";
  }
  return "";
}

JsonValue window_row_value(const WindowRow& row, std::string_view column) {
  if (row.payload == nullptr || !row.payload->has_value()) return JsonValue();
  const JsonValue* found = get_nested_value(**row.payload, column);
  return found != nullptr ? *found : JsonValue();
}

namespace {

using Keys = std::vector<JsonValue>;

// The numbers of one window function, one per row, in row positions.
std::vector<std::uint64_t> number_rows(const std::vector<WindowRow>& rows,
                                       const WindowFunction& function) {
  const auto& over = function.over_clause;
  std::vector<Keys> keys(rows.size());
  std::map<std::string, std::vector<std::size_t>> partitions;  // keys in byte order
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const auto& item : over.order_by) {
      // In ORDER BY this name means the row's score, even when the payload has a field called the
      // same.
      if (item.column == "similarity") {
        // A score that is not a number sorts as null.
        if (std::isfinite(rows[i].score)) {
          keys[i].emplace_back(static_cast<double>(rows[i].score));
        } else {
          keys[i].emplace_back();
        }
      } else {
        keys[i].push_back(window_row_value(rows[i], item.column));
      }
    }
    std::string partition;
    for (std::size_t c = 0; c < over.partition_by.size(); ++c) {
      // The separator keeps column values apart: without it the pairs 1, 23 and 12, 3 would both
      // give the text 123 and share a partition.
      if (c != 0) partition.push_back('\x1f');
      write_json_value(window_row_value(rows[i], over.partition_by[c]), partition);
    }
    partitions[partition].push_back(i);
  }
  auto order = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < over.order_by.size(); ++k) {
      const auto r = compare_window_values(keys[a][k], keys[b][k]);
      if (r != 0) return over.order_by[k].descending ? r > 0 : r < 0;
    }
    return false;
  };
  auto same_keys = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < over.order_by.size(); ++k) {
      if (compare_window_values(keys[a][k], keys[b][k]) != 0) return false;
    }
    return true;
  };
  std::vector<std::uint64_t> numbers(rows.size(), 0);
  for (auto& [key, positions] : partitions) {
    // Stable, so rows with equal keys keep their incoming order. Without an ORDER BY all rows tie:
    // ROW_NUMBER follows the incoming order, and both ranks stay 1.
    std::stable_sort(positions.begin(), positions.end(), order);
    std::uint64_t rank = 1;
    std::uint64_t dense = 1;
    for (std::size_t p = 0; p < positions.size(); ++p) {
      // Scores 9, 9, 7 in descending order give row numbers 1, 2, 3, ranks 1, 1, 3 and dense ranks
      // 1, 1, 2: rank jumps to the position after a tie, dense grows by one.
      if (p != 0 && !same_keys(positions[p - 1], positions[p])) {
        rank = p + 1;
        dense += 1;
      }
      switch (function.function_type) {
        case WindowFunctionType::RowNumber:
          numbers[positions[p]] = p + 1;
          break;
        case WindowFunctionType::Rank:
          numbers[positions[p]] = rank;
          break;
        case WindowFunctionType::DenseRank:
          numbers[positions[p]] = dense;
          break;
      }
    }
  }
  return numbers;
}

}  // namespace

void evaluate_window_functions(std::vector<WindowRow>& rows,
                               const std::vector<WindowFunction>& functions) {
  std::vector<std::vector<std::uint64_t>> numbers;
  numbers.reserve(functions.size());
  for (const auto& function : functions) {
    if (function.over_clause.order_by.empty()) {
      log_warn("Window function OVER clause has no ORDER BY; ranking order is non-deterministic",
               {{"function", window_output_name(function)}});
    }
    numbers.push_back(number_rows(rows, function));
  }
  for (std::size_t f = 0; f < functions.size(); ++f) {
    const std::string name = window_output_name(functions[f]);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].payload == nullptr) continue;
      auto& payload = *rows[i].payload;
      if (!payload) payload = JsonValue(JsonObject());
      if (payload->is_object()) payload->as_object().set(name, JsonValue(numbers[f][i]));
    }
  }
}

}  // namespace helvodb::exec
