#include "helvodb/exec/compound_query.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.h"

namespace helvodb::exec {

Rows apply_set_operation(Rows left, Rows right, helvoql::SetOperator op) {
  Rows out;
  switch (op) {
    case helvoql::SetOperator::UnionAll:
      out = std::move(left);
      out.insert(out.end(), std::make_move_iterator(right.begin()),
                 std::make_move_iterator(right.end()));
      break;
    case helvoql::SetOperator::Union: {
      // An id keeps the place of its first row; a later left row replaces it, a right row only
      // with a strictly higher score.
      std::unordered_map<std::uint64_t, std::size_t> slot;
      slot.reserve(left.size() + right.size());
      for (auto& row : left) {
        auto [it, fresh] = slot.try_emplace(row.point.id, out.size());
        if (fresh) {
          out.push_back(std::move(row));
        } else {
          out[it->second] = std::move(row);
        }
      }
      for (auto& row : right) {
        auto [it, fresh] = slot.try_emplace(row.point.id, out.size());
        if (fresh) {
          out.push_back(std::move(row));
        } else if (row.score > out[it->second].score) {
          out[it->second] = std::move(row);
        }
      }
      break;
    }
    case helvoql::SetOperator::Intersect: {
      std::unordered_map<std::uint64_t, std::size_t> by_id;
      by_id.reserve(right.size());
      for (std::size_t i = 0; i < right.size(); ++i) by_id[right[i].point.id] = i;
      for (auto& row : left) {
        auto it = by_id.find(row.point.id);
        if (it == by_id.end()) continue;
        const SearchResult& other = right[it->second];
        out.push_back(other.score > row.score ? other : std::move(row));
      }
      break;
    }
    case helvoql::SetOperator::Except: {
      std::unordered_set<std::uint64_t> removed;
      removed.reserve(right.size());
      for (const auto& row : right) removed.insert(row.point.id);
      for (auto& row : left) {
        if (!removed.contains(row.point.id)) out.push_back(std::move(row));
      }
      break;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SearchResult& a, const SearchResult& b) {
    return std::strong_order(a.score, b.score) > 0;
  });
  if (out.size() > kCompoundRowCap) out.resize(kCompoundRowCap);
  return out;
}

HelvoResult<Rows> execute_compound_query(const helvoql::Query& query,
                                         const helvoql::QueryParameters& parameters,
                                         const SelectRunner& run) {
  helvoql::Query first = query;
  first.compound.reset();
  first.select.limit = kCompoundRowCap;
  auto rows = TAVLO_TRY(run(first, parameters));
  Rows merged = std::move(rows);
  if (query.compound) {
    for (const auto& [op, branch] : query.compound->operations) {
      helvoql::Query statement;
      statement.select = branch;
      statement.select.limit = kCompoundRowCap;
      auto branch_rows = TAVLO_TRY(run(statement, parameters));
      merged = apply_set_operation(std::move(merged), std::move(branch_rows), op);
    }
  }
  if (query.select.limit && merged.size() > *query.select.limit) {
    merged.resize(*query.select.limit);
  }
  return merged;
}

}  // namespace helvodb::exec
