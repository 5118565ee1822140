#include "helvodb/exec/row_ordering.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "base/error.h"
#include "helvodb/exec/distinct.h"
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

// A payload value as a flat key, so that sorting compares contiguous keys instead of chasing
// each row's payload: the type rank (missing, null, boolean, number, text, array, object), the
// number or boolean as a 64-bit total-order ordinal, the text borrowed from the row (rows stay
// put while their positions are sorted). Orders exactly as compare_payload_values.
inline constexpr std::uint8_t kTextRank = 4;

struct PayloadKey {
  std::uint8_t rank = 0;
  std::int64_t ordinal = 0;
  std::string_view text;
};

PayloadKey payload_key(const JsonValue* v) {
  PayloadKey key;
  if (v == nullptr) return key;
  if (v->is_null()) {
    key.rank = 1;
  } else if (v->is_bool()) {
    key.rank = 2;
    key.ordinal = v->as_bool() ? 1 : 0;
  } else if (v->is_number()) {
    key.rank = 3;
    const auto bits = std::bit_cast<std::int64_t>(v->number_as_double());
    key.ordinal = bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  } else if (v->is_string()) {
    key.rank = kTextRank;
    key.text = v->as_string();
  } else {
    key.rank = v->is_array() ? 5 : 6;
  }
  return key;
}

std::strong_ordering compare_keys(const PayloadKey& a, const PayloadKey& b) {
  if (a.rank != b.rank) return a.rank <=> b.rank;
  if (a.rank == kTextRank) return a.text.compare(b.text) <=> 0;
  return a.ordinal <=> b.ordinal;
}

// One item's prepared key per row: numbers for scores, LET values, arithmetic and similarity;
// flat payload keys for fields.
struct ItemKeys {
  enum class Kind : std::uint8_t { none, number, payload, similarity };
  Kind kind = Kind::none;
  bool descending = false;
  std::vector<float> numbers;
  std::vector<PayloadKey> values;
};

// Whether an item's order runs from the greatest key down: DESC, except for similarity, whose
// keys are distances for Euclidean and Hamming, so DESC there means ascending distance.
bool reversed(const ItemKeys& key, bool higher_is_better) {
  return key.kind == ItemKeys::Kind::similarity ? key.descending == higher_is_better
                                                : key.descending;
}

// The first item's key beside its row's position, 16 bytes, so the sort moves small contiguous
// entries instead of chasing positions into the key arrays: numbers, booleans and type ranks
// compare in place; texts and ties look through the position. (A row is far larger than a byte,
// so no row list reaches 2^32 positions.)
struct SortEntry {
  std::int64_t ordinal = 0;  // numbers as their total-order ordinal
  std::uint32_t position = 0;
  std::uint8_t rank = 0;
};

// Sorts the entries by ordinal (descending when `descending`), equal ordinals left in the
// order they came: a least-significant-digit radix sort of the ordinals' bytes, the passes
// whose byte every entry shares skipped (the high bytes of nearby numbers agree).
void radix_sort_ordinals(std::vector<SortEntry>& entries, bool descending) {
  const auto key = [descending](const SortEntry& e) {
    const std::uint64_t u = static_cast<std::uint64_t>(e.ordinal) ^ (std::uint64_t{1} << 63);
    return descending ? ~u : u;
  };
  std::vector<SortEntry> buffer(entries.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::array<std::size_t, 257> counts{};
    for (const SortEntry& e : entries) ++counts[((key(e) >> shift) & 0xff) + 1];
    if (std::ranges::any_of(counts, [&](std::size_t c) { return c == entries.size(); })) continue;
    for (std::size_t d = 1; d < counts.size(); ++d) counts[d] += counts[d - 1];
    for (const SortEntry& e : entries) buffer[counts[(key(e) >> shift) & 0xff]++] = e;
    entries.swap(buffer);
  }
}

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
                                 const std::vector<NamedScores>& let_values, std::size_t keep) {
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
          key.values[i] = payload_key(rows[i].point.payload
                                          ? get_nested_value(*rows[i].point.payload, field->name)
                                          : nullptr);
        }
      }
    } else if (const auto* similarity = item.expr.get_if<OrderByExpr::Similarity>()) {
      auto query =
          TAVLO_TRY(helvoql::resolve_vector_value(similarity->similarity.vector, parameters));
      key.kind = ItemKeys::Kind::similarity;
      key.numbers.assign(n, fallback);
      const std::string& name = similarity->similarity.field;
      for (std::size_t i = 0; i < n; ++i) {
        std::optional<std::vector<float>> named;
        const std::vector<float>* vector = &rows[i].point.vector;
        if (name != "vector") {
          auto read = TAVLO_TRY(payload_vector(rows[i], name));
          named = std::move(read);
          vector = named ? &*named : nullptr;
        }
        if (vector == nullptr || vector->empty() || vector->size() != query.size()) continue;
        key.numbers[i] = simd_distance(metric, *vector, query);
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

  // Items after the first are read through the rows' positions, only on ties of the first.
  const auto compare_rest = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 1; k < keys.size(); ++k) {
      const ItemKeys& key = keys[k];
      std::strong_ordering t = std::strong_ordering::equal;
      switch (key.kind) {
        case ItemKeys::Kind::none:
          continue;
        case ItemKeys::Kind::number:
        case ItemKeys::Kind::similarity:
          t = compare_floats(key.numbers[a], key.numbers[b]);
          break;
        case ItemKeys::Kind::payload:
          t = compare_keys(key.values[a], key.values[b]);
          break;
      }
      if (t == std::strong_ordering::equal) continue;
      return reversed(key, higher_is_better) ? 0 <=> t : t;
    }
    return std::strong_ordering::equal;
  };
  // Ties on every item fall to the ascending point id.
  const ItemKeys& first = keys.front();
  const bool first_reversed = reversed(first, higher_is_better);
  std::vector<SortEntry> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    SortEntry& e = entries[i];
    e.position = static_cast<std::uint32_t>(i);
    if (first.kind == ItemKeys::Kind::payload) {
      e.rank = first.values[i].rank;
      e.ordinal = first.values[i].ordinal;
    } else if (first.kind != ItemKeys::Kind::none) {
      e.ordinal = total_order_key(first.numbers[i]);
    }
  }
  const auto tie = [&](const SortEntry& a, const SortEntry& b) {
    if (keys.size() > 1) {
      const std::strong_ordering t = compare_rest(a.position, b.position);
      if (t != std::strong_ordering::equal) return t < 0;
    }
    return rows[a.position].point.id < rows[b.position].point.id;
  };
  // The usual case, one kind of value that is not text (numbers, or scores), compares the
  // ordinals alone. Every order below ends on the position, so it is total: any sort, whole or
  // partial, gives exactly the stable order.
  const bool ordinals_only = std::ranges::all_of(entries, [&](const SortEntry& e) {
    return e.rank == entries.front().rank && e.rank != kTextRank;
  });
  const auto after_ordinal = [&](const SortEntry& a, const SortEntry& b) {
    return tie(a, b) || (!tie(b, a) && a.position < b.position);
  };
  const auto general = [&](const SortEntry& a, const SortEntry& b) {
    std::strong_ordering t = a.rank <=> b.rank;
    if (t == std::strong_ordering::equal) {
      t = a.rank == kTextRank
              ? first.values[a.position].text.compare(first.values[b.position].text) <=> 0
              : a.ordinal <=> b.ordinal;
    }
    if (t != std::strong_ordering::equal) return first_reversed ? t > 0 : t < 0;
    return after_ordinal(a, b);
  };
  const auto by_ordinal = [&](const SortEntry& a, const SortEntry& b) {
    if (a.ordinal != b.ordinal)
      return first_reversed ? a.ordinal > b.ordinal : a.ordinal < b.ordinal;
    return after_ordinal(a, b);
  };
  const std::size_t kept = std::min(keep, n);
  if (kept < n / 2) {
    // Only the first rows are kept: the rest need no order among themselves.
    const auto middle = entries.begin() + static_cast<std::ptrdiff_t>(kept);
    if (ordinals_only) {
      std::partial_sort(entries.begin(), middle, entries.end(), by_ordinal);
    } else {
      std::partial_sort(entries.begin(), middle, entries.end(), general);
    }
  } else if (ordinals_only) {
    radix_sort_ordinals(entries, first_reversed);
    // Equal ordinals stand together, in position order: each run is ordered by the rest.
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      while (j < n && entries[j].ordinal == entries[i].ordinal) ++j;
      if (j - i > 1) {
        std::sort(entries.begin() + static_cast<std::ptrdiff_t>(i),
                  entries.begin() + static_cast<std::ptrdiff_t>(j), after_ordinal);
      }
      i = j;
    }
  } else {
    std::sort(entries.begin(), entries.end(), general);
  }

  // The first similarity item's values become the scores, in the new order.
  const ItemKeys* rescore = nullptr;
  for (const ItemKeys& key : keys) {
    if (key.kind == ItemKeys::Kind::similarity) {
      rescore = &key;
      break;
    }
  }
  if (rescore != nullptr) {
    for (std::size_t i = 0; i < n; ++i) rows[i].score = rescore->numbers[i];
  }
  // The rows move once each into a list in the new order: read in the sorted order, written
  // one after another. (Walking the permutation's cycles in place writes as scattered as it
  // reads, and its move-assignments cost more than moves into fresh rows.)
  std::vector<SearchResult> sorted;
  sorted.reserve(kept);
  // The reads are scattered: each row a few entries ahead is fetched while this one moves.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < kept; ++i) {
    if (i + kAhead < kept) {
      const char* ahead = reinterpret_cast<const char*>(&rows[entries[i + kAhead].position]);
      for (std::size_t line = 0; line < sizeof(SearchResult); line += 64) {
        __builtin_prefetch(ahead + line);
      }
    }
    sorted.push_back(std::move(rows[entries[i].position]));
  }
  rows = std::move(sorted);
  return {};
}

HelvoResult<std::vector<SearchResult>> finish_vector_rows(
    const Collection& collection, const helvoql::SelectStatement& select,
    const helvoql::QueryParameters& parameters, std::vector<SearchResult> rows, QueryContext* guard,
    const DistinctStep& distinct) {
  if (select.distinct == helvoql::DistinctMode::All) {
    if (distinct) {
      distinct(select, rows);
    } else {
      dedup_distinct_rows(rows, select.columns);
    }
  }
  const std::uint64_t limit = select.limit ? std::min<std::uint64_t>(*select.limit, 100000) : 10;
  if (select.order_by) {
    // Only the rows OFFSET skips and LIMIT keeps need their place in the order.
    const std::uint64_t offset = select.offset.value_or(0);
    const std::uint64_t keep = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
    TAVLO_TRY(apply_order_by(collection, rows, *select.order_by, parameters, {},
                             static_cast<std::size_t>(std::min<std::uint64_t>(keep, SIZE_MAX))));
  }
  if (select.offset) {
    const std::size_t skip =
        static_cast<std::size_t>(std::min<std::uint64_t>(*select.offset, rows.size()));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  if (rows.size() > limit) rows.resize(static_cast<std::size_t>(limit));
  if (guard != nullptr) {
    TAVLO_TRY(check_query_guard(collection, *guard, rows.size()));
  }
  record_query_success(collection);
  return rows;
}

}  // namespace helvodb::exec
