#pragma once
// Ranking window functions (ROW_NUMBER, RANK, DENSE_RANK with OVER (PARTITION BY ... ORDER BY
// ...)) over result rows: each row's number is written into its payload under the function's
// output name, where later steps read it like any other field.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// One result row as the window functions see it: its payload (written in place) and its score.
struct WindowRow {
  std::optional<JsonValue>* payload = nullptr;
  float score = 0;
};

// The alias, else "row_number", "rank" or "dense_rank".
std::string window_output_name(const helvoql::WindowFunction& function);

// The payload field at a dotted path; null when the payload, the field or a step is missing.
JsonValue window_row_value(const WindowRow& row, std::string_view column);

// Numbers every window function's partitions. All keys are computed before any number is
// written, so no function sees another one's output. A payload that is absent becomes an empty
// object first; one that is not an object receives nothing.
void evaluate_window_functions(std::vector<WindowRow>& rows,
                               const std::vector<helvoql::WindowFunction>& functions);

}  // namespace helvodb::exec
