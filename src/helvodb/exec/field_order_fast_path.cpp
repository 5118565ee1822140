/*
 * Answers a SELECT ordered by payload fields from the key order of a secondary index.
 * fast_path_shape looks at the statement alone; run_ordered_walk then lists ids from the index of
 * the first ORDER BY field and fetches the points behind them. An empty result means that the
 * index could not give the whole order, or that a point or the sort failed on the way, and the
 * rows must be found by another route. run_ordered_walk reads order_by, and for a Filtered walk
 * where_clause, without a check, so a statement lacking them must not reach it.
 */
#include "helvodb/exec/field_order_fast_path.h"

#include <algorithm>
#include <variant>

#include "helvodb/collection/secondary_reads.h"
#include "helvodb/exec/point_reads.h"
#include "helvodb/exec/query_guard.h"
#include "helvodb/exec/row_ordering.h"
#include "helvodb/exec/where_filter.h"
#include "helvodb/helvoql/ast/condition_functions.h"
#include "helvodb/helvoql/planner/strategy.h"

namespace helvodb::exec {

using helvoql::Condition;
using helvoql::OrderByExpr;
using helvoql::SelectColumns;

namespace {

// Ids are fetched in batches, 2500 of them as 1024, 1024 and 452, so a Filtered walk that fills
// its LIMIT early has fetched at most one batch too far.
constexpr std::size_t kFetchChunk = 1024;

// Leaves whose stored filter answers exactly as the WHERE would on a row.
bool filter_leaf(const Condition& node) {
  switch (node.kind()) {
    case Condition::Kind::VectorSearch:
    case Condition::Kind::VectorFusedSearch:
    case Condition::Kind::SparseVectorSearch:
    case Condition::Kind::Similarity:
    case Condition::Kind::Match:
    case Condition::Kind::GraphMatch:
      return false;
    default:
      return true;
  }
}

// One refused leaf refuses the whole condition, since the compiled filter has to stand for all of
// the WHERE.
bool converts_to_filter(const Condition& condition) {
  if (const auto* both = condition.get_if<Condition::And>()) {
    return converts_to_filter(*both->left) && converts_to_filter(*both->right);
  }
  if (const auto* either = condition.get_if<Condition::Or>()) {
    return converts_to_filter(*either->left) && converts_to_filter(*either->right);
  }
  if (const auto* negated = condition.get_if<Condition::Not>()) {
    return converts_to_filter(*negated->inner);
  }
  if (const auto* group = condition.get_if<Condition::Group>()) {
    return converts_to_filter(*group->inner);
  }
  return filter_leaf(condition);
}

// A list kind not named here falls through to false and stays off this path until it is added.
bool plain_select_list(const SelectColumns& columns) {
  if (columns.get_if<SelectColumns::All>() != nullptr) return true;
  if (columns.get_if<SelectColumns::Columns>() != nullptr) return true;
  if (const auto* mixed = columns.get_if<SelectColumns::Mixed>()) {
    return mixed->aggregations.empty() && mixed->similarity_scores.empty() &&
           mixed->qualified_wildcards.empty() && mixed->window_functions.empty();
  }
  return false;
}

// The field's ids in key order, at most `limit`, when its index holds exactly `total` ids (the
// planner saw it complete; a write since may have changed that).
std::optional<std::vector<std::uint64_t>> ordered_index_scan(const Collection& collection,
                                                             const std::string& field,
                                                             bool descending, std::uint64_t limit,
                                                             std::uint64_t total) {
  auto index = collection.secondary_indexes->find(field);
  if (!index) return std::nullopt;
  return ordered_ids(*index, descending, limit, total);
}

// Every id fetched and live, in order; nothing when one has vanished or expired.
std::optional<Rows> fetch_all_live(const Collection& collection,
                                   const std::vector<std::uint64_t>& ids) {
  Rows rows;
  rows.reserve(ids.size());
  for (std::size_t start = 0; start < ids.size(); start += kFetchChunk) {
    const auto batch = std::span(ids).subspan(start, std::min(kFetchChunk, ids.size() - start));
    for (auto& point : collection.get_points_unexpired(batch)) {
      // Dropping the point instead would leave a LIMIT 10 answer with 9 rows although the order
      // may go on.
      if (!point) return std::nullopt;
      rows.push_back(row_of_point(std::move(*point)));
    }
  }
  return rows;
}

void drop_select_offset(Rows& rows, const helvoql::SelectStatement& select) {
  if (!select.offset) return;
  // An offset past the end is capped, so OFFSET 50 on 20 rows erases 20 and never forms an
  // iterator beyond the vector.
  const std::size_t skip =
      static_cast<std::size_t>(std::min<std::uint64_t>(*select.offset, rows.size()));
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
}

}  // namespace

bool fast_path_shape(const helvoql::Query& query, const VectorPredicateSummary& summary) {
  const helvoql::SelectStatement& s = query.select;
  if (!query.let_bindings.empty() || !s.order_by || s.order_by->empty()) return false;
  for (const auto& item : *s.order_by) {
    if (item.expr.get_if<OrderByExpr::Field>() == nullptr) return false;
  }
  if (!s.joins.empty() || s.distinct != helvoql::DistinctMode::None) return false;
  // An empty GROUP BY list counts as no grouping; HAVING is refused even by itself.
  if ((s.group_by && !s.group_by->columns.empty()) || s.having) return false;
  if (!plain_select_list(s.columns)) return false;
  if (summary.dense_vector || summary.fused_vectors || summary.sparse ||
      summary.match_predicate_count > 0 || summary.has_union || summary.has_not_similarity) {
    return false;
  }
  if (s.where_clause &&
      (helvoql::contains_vector_search(*s.where_clause) || !converts_to_filter(*s.where_clause))) {
    return false;
  }
  return true;
}

std::optional<Rows> run_ordered_walk(const Collection& collection, const helvoql::Query& query,
                                     const helvoql::QueryParameters& parameters,
                                     const RowBudget& budget, helvoql::OrderedWalk walk) {
  const helvoql::SelectStatement& s = query.select;
  const auto& items = *s.order_by;
  const std::string& field = std::get<OrderByExpr::Field>(items.front().expr.node).name;
  const bool descending = items.front().descending;
  const std::uint64_t points = collection.point_count();
  switch (walk) {
    case helvoql::OrderedWalk::Limited: {
      // The offset's rows are dropped after the fetch, so the scan asks for budget.fetch ids and
      // not for budget.limit: OFFSET 5 LIMIT 10 needs 15.
      auto ids = ordered_index_scan(collection, field, descending, budget.fetch, points);
      if (!ids) return std::nullopt;
      auto rows = fetch_all_live(collection, *ids);
      if (!rows) return std::nullopt;
      drop_select_offset(*rows, s);
      if (rows->size() > budget.limit) rows->resize(budget.limit);
      return rows;
    }
    case helvoql::OrderedWalk::Filtered: {
      // How many ids the filter will reject is not known beforehand, so the whole order is listed;
      // only the points are fetched bit by bit.
      auto ids = ordered_index_scan(collection, field, descending, points, points);
      if (!ids) return std::nullopt;
      const helvodb::Condition filter = to_filter_condition(*s.where_clause);
      const JsonValue null_payload;
      std::uint64_t skip = s.offset.value_or(0);
      Rows rows;
      for (std::size_t start = 0; start < ids->size() && rows.size() < budget.limit;
           start += kFetchChunk) {
        const auto batch =
            std::span(*ids).subspan(start, std::min(kFetchChunk, ids->size() - start));
        for (auto& point : collection.get_points_unexpired(batch)) {
          // A vanished point does not end this walk: later ids still fill the LIMIT.
          if (!point) continue;
          if (!filter.matches(point->payload ? *point->payload : null_payload)) continue;
          // The offset counts rows that passed the filter. With OFFSET 2 LIMIT 3 the first two
          // matches are skipped and the third to fifth kept.
          if (skip > 0) {
            --skip;
            continue;
          }
          rows.push_back(row_of_point(std::move(*point)));
          if (rows.size() >= budget.limit) break;
        }
      }
      return rows;
    }
    case helvoql::OrderedWalk::Sorted: {
      // The scan direction is fixed because the index only supplies the complete set of points
      // here; apply_order_by applies every item's own direction. Offset and limit follow the sort,
      // as they count rows of the final order.
      auto ids = ordered_index_scan(collection, field, false, points, points);
      if (!ids) return std::nullopt;
      auto rows = fetch_all_live(collection, *ids);
      if (!rows) return std::nullopt;
      if (!apply_order_by(collection, *rows, items, parameters, {})) return std::nullopt;
      drop_select_offset(*rows, s);
      if (rows->size() > budget.limit) rows->resize(budget.limit);
      return rows;
    }
  }
  return std::nullopt;
}

}  // namespace helvodb::exec
