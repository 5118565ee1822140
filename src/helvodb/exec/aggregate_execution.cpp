/*
 * Answers aggregate SELECTs, with or without GROUP BY, by folding a collection's points into
 * aggregators and finishing these into JSON. The entry point binds parameters, settles a scan plan
 * and matches graph patterns, and only then read-locks the storages. The fold reads the
 * column-store mirror's cells when they can answer exactly, and payloads otherwise. A parallel
 * scan gives each chunk of ids its own partial result and merges these in chunk order, so thread
 * timing does not affect the answer. HAVING and ORDER BY work on the finished groups.
 */
#include "helvodb/exec/aggregate_execution.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "helvodb/exec/condition_binding.h"
#include "helvodb/exec/filtered_paths.h"
#include "helvodb/exec/select_utilities.h"
#include "helvodb/exec/value_conversion.h"
#include "helvodb/exec/value_order.h"
#include "helvodb/exec/where_filter.h"
#include "helvodb/index/parallel.h"

namespace helvodb::exec {

using helvoql::AggregateFunction;
using helvoql::Aggregator;
using helvoql::SelectStatement;

namespace {

// ---- groups, kept in the order their first point was scanned ----

using GroupKey = std::vector<JsonValue>;

// Hashes the text of the key's values, each led by a byte for its type. Keys that compare equal
// must write the same text, or one group would split in two; unequal keys with the same hash are
// told apart by the map's comparison.
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const {
    std::string text;
    for (const auto& value : key) {
      text.push_back(static_cast<char>(value.type()));
      write_json_value(value, text);
    }
    return std::hash<std::string>{}(text);
  }
};

// JSON equality decides which points share a group (so 1 and 1.0 do not).
class GroupTable {
 public:
  explicit GroupTable(std::uint64_t limit) : limit_(limit) {}

  // The group's aggregator, created when new; HELVO-009 when that would pass the limit.
  HelvoResult<Aggregator*> find_or_add(GroupKey key) {
    auto at = TAVLO_TRY(position_of(std::move(key)));
    // The pointer leads into a vector that may move when the next group is added, so it has to be
    // used before then, as fold_grouped does.
    return &groups_[at].second;
  }

  // The group's position in the table, added when new; HELVO-009 as find_or_add.
  HelvoResult<std::size_t> position_of(GroupKey key) {
    const auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    // Only a new key is held to the limit. With a limit of 2 and the keys a, b, a, c, the third
    // finds its group and the fourth fails.
    if (groups_.size() >= limit_) return too_many();
    // The key is copied into the index before it is moved into the group, and the size before the
    // insertion is the new group's position.
    index_.emplace(key, groups_.size());
    groups_.emplace_back(std::move(key), Aggregator{});
    return groups_.size() - 1;
  }

  // Folds another table's groups in, in their order.
  HelvoResult<void> merge(GroupTable&& other) {
    // The limit applies to the distinct groups of both tables: two tables of 3 groups with 2 in
    // common come to 4. On failure the other table is left partly moved out.
    for (auto& [key, aggregator] : other.groups_) {
      auto target = TAVLO_TRY(find_or_add(std::move(key)));
      target->merge(std::move(aggregator));
    }
    // The groups are moved from by now, so the index must not go on pointing at them.
    other.groups_.clear();
    other.index_.clear();
    return {};
  }

  // Aggregators may be changed in place or moved out. Keys and their order must stay while the
  // table is still searched, because index_ holds positions in this vector.
  std::vector<std::pair<GroupKey, Aggregator>>& groups() { return groups_; }

 private:
  std::unexpected<HelvoError> too_many() const {
    return helvo_fail(herr::Config{"Too many groups (limit: " + std::to_string(limit_) + ")"});
  }

  std::uint64_t limit_;
  // Holds a second copy of each key with its position in groups_; a hash map alone would lose the
  // order of first appearance.
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> index_;
  std::vector<std::pair<GroupKey, Aggregator>> groups_;
};

// ---- the scan ----

enum class WhereMode : std::uint8_t { none, filter, rows };

// Filled in before the scan and only read during it, so the chunks of a parallel scan can share
// it. Its pointers lead to the locals and arguments of execute_aggregate, which it must not
// outlive.
struct ScanPlan {
  const SelectStatement* select = nullptr;  // with its WHERE bound
  const helvoql::QueryParameters* parameters = nullptr;
  const WhereEnvironment* environment = nullptr;
  WhereMode mode = WhereMode::none;
  // Set in filter mode, where passes dereferences it without a test. Otherwise it is empty, and
  // scan_ungrouped then passes on a null filter.
  std::optional<helvodb::Condition> filter;
  bool needs_vectors = false;
  AggregationColumns columns;
  const std::vector<std::string>* group_by = nullptr;  // none without GROUP BY
  std::uint64_t group_limit = kDefaultGroupLimit;
};

// The storages and the column-store mirror, read-locked by the caller for the whole scan.
struct Stores {
  const MmapStorage* vectors = nullptr;
  const LogPayloadStorage* payloads = nullptr;
  const CollectionColumns::View* columns = nullptr;
  const PayloadReader* reader = nullptr;

  std::optional<JsonValue> payload(std::uint64_t id) const { return reader->read(id); }
};

// Points that pass the WHERE clause are counted (when some aggregate takes `*`) and give the
// numbers of their aggregated columns.
void fold_point(Aggregator& aggregator, const std::optional<JsonValue>& payload,
                const AggregationColumns& columns) {
  // A point without a payload is still counted as a row, though it gives no column values.
  if (columns.counts_rows) aggregator.count += 1;
  if (!payload) return;
  for (const auto& column : columns.columns) {
    if (const JsonValue* value = get_nested_value(*payload, column)) {
      aggregator.update(column, *value);
    }
  }
}

// A missing payload or field becomes JSON null, so such points share a group with those that store
// null. Grouping by city and tier, a point with only the city "Oslo" gets the key ["Oslo", null].
GroupKey group_key_of(const std::optional<JsonValue>& payload,
                      const std::vector<std::string>& columns) {
  GroupKey key;
  key.reserve(columns.size());
  for (const auto& column : columns) {
    const JsonValue* value = payload ? get_nested_value(*payload, column) : nullptr;
    key.push_back(value != nullptr ? *value : JsonValue());
  }
  return key;
}

// Whether the point passes WHERE; row evaluation may fail.
HelvoResult<bool> passes(const ScanPlan& plan, const Stores& stores, EvaluationCache* cache,
                         std::uint64_t id, const std::optional<JsonValue>& payload) {
  // Stands in for a missing payload, so the filter itself decides about such a point instead of
  // the scan dropping it.
  static const JsonValue kNull;
  switch (plan.mode) {
    case WhereMode::none:
      return true;
    case WhereMode::filter:
      return plan.filter->matches(payload ? *payload : kNull);
    case WhereMode::rows: {
      std::optional<std::vector<float>> vector;
      // Vectors are read only when the clause has a similarity test; otherwise the row carries a
      // null vector.
      if (plan.needs_vectors) {
        if (auto read = stores.vectors->retrieve(id)) vector = std::move(*read);
      }
      RowContext row;
      row.parameters = plan.parameters;
      row.id = id;
      row.payload = payload ? &*payload : nullptr;
      row.vector = vector ? &*vector : nullptr;
      // The cache is dereferenced here, so row mode needs a real one. Parallel chunks pass null,
      // which is why row mode is kept sequential.
      return evaluate_where(*plan.select->where_clause, row, *plan.environment, *cache);
    }
  }
  return false;
}

// One run of ids into one group table, in order.
HelvoResult<void> fold_grouped(const ScanPlan& plan, const Stores& stores, EvaluationCache* cache,
                               std::span<const std::uint64_t> ids, GroupTable& table) {
  for (const std::uint64_t id : ids) {
    const std::optional<JsonValue> payload = stores.payload(id);
    auto pass = TAVLO_TRY(passes(plan, stores, cache, id, payload));
    if (!pass) continue;
    // The group is looked up only after WHERE has passed, so a group whose points all fail neither
    // appears nor counts towards the limit.
    auto group = TAVLO_TRY(table.find_or_add(group_key_of(payload, *plan.group_by)));
    fold_point(*group, payload, plan.columns);
  }
  return {};
}

// Rounds up, so a partly filled last chunk counts. If a chunk held 100 ids, 250 ids would give
// (250 + 99) / 100 = 3 chunks, and no ids would give 0.
std::size_t chunk_count(std::size_t ids) {
  return (ids + kAggregationChunk - 1) / kAggregationChunk;
}

// Needs c below chunk_count. With chunks of 100 and 250 ids, chunk 2 begins at 200 and gets
// min(100, 50) = 50 ids. The span borrows from ids, which must outlive it.
std::span<const std::uint64_t> chunk(const std::vector<std::uint64_t>& ids, std::size_t c) {
  const std::size_t begin = c * kAggregationChunk;
  return std::span(ids).subspan(begin, std::min(kAggregationChunk, ids.size() - begin));
}

// Handles only the modes without row evaluation. In row mode the filter is empty and each point
// would be folded untested, so execute_aggregate runs that mode in a loop of its own.
Aggregator scan_ungrouped(const ScanPlan& plan, const Stores& stores,
                          const std::vector<std::uint64_t>& ids, bool parallel) {
  const helvoql::PayloadLookup lookup = [&](std::uint64_t id) { return stores.payload(id); };
  const helvodb::Condition* filter = plan.filter ? &*plan.filter : nullptr;
  if (!parallel) {
    return helvoql::fold_aggregation_chunk(ids, lookup, filter, plan.columns.columns,
                                           plan.columns.counts_rows);
  }
  // Each chunk writes only its own element, so the workers need no lock.
  std::vector<Aggregator> partials(chunk_count(ids.size()));
  index_parallel_for(partials.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      const auto span = chunk(ids, c);
      partials[c] = helvoql::fold_aggregation_chunk({span.begin(), span.end()}, lookup, filter,
                                                    plan.columns.columns, plan.columns.counts_rows);
    }
  });
  Aggregator total;
  // Merged by chunk number and not by time of finishing, so floating-point sums do not vary from
  // run to run.
  for (auto& partial : partials) total.merge(std::move(partial));
  return total;
}

HelvoResult<GroupTable> scan_grouped(const ScanPlan& plan, const Stores& stores,
                                     const std::vector<std::uint64_t>& ids, bool parallel,
                                     EvaluationCache& cache) {
  GroupTable total(plan.group_limit);
  if (!parallel) {
    TAVLO_TRY(fold_grouped(plan, stores, &cache, ids, total));
    return total;
  }
  // Each chunk groups its own points; the tables are merged in chunk order, so groups keep the
  // order of their first point as in the sequential scan.
  std::vector<GroupTable> tables(chunk_count(ids.size()), GroupTable(plan.group_limit));
  // Errors are kept per chunk and read in chunk order after the loop, so the one reported belongs
  // to the earliest failing chunk, whichever thread met it first.
  std::vector<std::optional<HelvoError>> failures(tables.size());
  index_parallel_for(tables.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      // No cache is given, since one cache shared by the workers would need locking. Only row mode
      // uses it, and execute_aggregate does not run that mode in parallel.
      auto folded = fold_grouped(plan, stores, nullptr, chunk(ids, c), tables[c]);
      if (!folded) failures[c] = std::move(folded.error());
    }
  });
  for (std::size_t c = 0; c < tables.size(); ++c) {
    if (failures[c]) return helvo_fail(std::move(*failures[c]));
    // Chunks that each keep within the limit can pass it together: with a limit of 2, a chunk
    // holding a and b and another holding c fail here.
    TAVLO_TRY(total.merge(std::move(tables[c])));
  }
  return total;
}

// ---- the same fold from the column-store mirror's cells ----

// The mirror's columns of the fields a fold reads, when it answers each of them exactly.
struct MirrorColumns {
  const ColumnStore* store = nullptr;
  std::vector<const TypedColumn*> keys;     // per GROUP BY field; none: absent for every point
  std::vector<const TypedColumn*> numbers;  // per aggregated field; none: no number anywhere
};

// The number of GROUP BY fields a CellKey has room for, at two words each. A statement with more
// fields is answered from the payloads.
constexpr std::size_t kMirrorKeyFields = 4;

std::optional<MirrorColumns> mirror_columns(const ScanPlan& plan, const ColumnStore* store) {
  // fold_cells applies no WHERE test, so the mirror serves only statements without one.
  if (store == nullptr || plan.mode != WhereMode::none) return std::nullopt;
  MirrorColumns out;
  out.store = store;
  if (plan.group_by != nullptr) {
    if (plan.group_by->size() > kMirrorKeyFields) return std::nullopt;
    for (const std::string& field : *plan.group_by) {
      // Asked before the column is fetched, because a null column may be read as "absent for every
      // point" only if the mirror is exact for the field.
      if (!store->field_exact(field)) return std::nullopt;
      out.keys.push_back(store->column(field));
    }
  }
  for (const std::string& field : plan.columns.columns) {
    if (!store->field_exact(field)) return std::nullopt;
    const TypedColumn* column = store->column(field);
    const bool numeric = column != nullptr && (column->type().kind == ColumnKind::Int ||
                                               column->type().kind == ColumnKind::Float);
    // A null keeps the place of a column that gives no numbers, so that numbers[c] still belongs
    // to plan.columns.columns[c].
    out.numbers.push_back(numeric ? column : nullptr);  // texts and booleans fold nothing
  }
  return out;
}

// A group's cells: per field the column's kind (0 for an empty entry) and the entry's bits.
using CellKey = std::array<std::uint64_t, 2 * kMirrorKeyFields>;

// Mixes in the words one after another, so their positions matter, and finally folds high bits
// into the low ones. Colliding keys are still told apart by comparing the arrays.
struct CellKeyHash {
  std::size_t operator()(const CellKey& key) const {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (const std::uint64_t word : key) h = (h ^ word) * 0xff51afd7ed558ccdULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// One run of ids folded into `table` as fold_grouped would (the same groups, in the same order,
// each value added in the same order); nothing when a point has no row in the mirror.
std::optional<HelvoResult<void>> fold_cells(const ScanPlan& plan, const MirrorColumns& mirror,
                                            std::span<const std::uint64_t> ids, GroupTable& table) {
  // Maps raw cells to positions in the table, so the JSON key is built once per distinct cell key
  // in the run and not for each point. The table still decides by JSON equality which group that
  // key belongs to.
  std::unordered_map<CellKey, std::size_t, CellKeyHash> positions;
  for (const std::uint64_t id : ids) {
    const auto row = mirror.store->row_of_point(id);
    // An empty optional gives up on the mirror, which differs from a present result holding an
    // error. The caller then drops the partly filled table.
    if (!row) return std::nullopt;
    const auto r = static_cast<std::size_t>(*row);
    // Without GROUP BY no word is ever set, so all points fall into one group, whose JSON key has
    // no values.
    CellKey key{};
    for (std::size_t k = 0; k < mirror.keys.size(); ++k) {
      const TypedColumn* column = mirror.keys[k];
      const auto bits = column != nullptr ? column->cell_bits(r) : std::nullopt;
      if (!bits) continue;
      // One is added to the kind so that 0 stays free for an empty entry: kind 2 is stored as 3.
      // Without this, a cell of the first kind with bits 0 would look like a missing one.
      key[2 * k] = static_cast<std::uint64_t>(column->type().kind) + 1;
      key[2 * k + 1] = *bits;
    }
    // The 0 is a placeholder for a new key, replaced below once the table has given the position.
    auto [at, added] = positions.try_emplace(key, 0);
    if (added) {
      GroupKey values;
      // Empty entries become JSON null, as they do in group_key_of, so both sources form the same
      // keys.
      for (std::size_t k = 0; k < mirror.keys.size(); ++k) {
        auto value =
            key[2 * k] != 0 ? mirror.store->get_value(*row, (*plan.group_by)[k]) : std::nullopt;
        values.push_back(value ? std::move(*value) : JsonValue());
      }
      auto position = table.position_of(std::move(values));
      // Passing the group limit is an answer and no reason to fall back, since the payload scan
      // would meet the same limit.
      if (!position) return HelvoResult<void>(std::unexpected(std::move(position.error())));
      at->second = *position;
    }
    // Looked up by position for each point, because adding a group may have moved the vector.
    Aggregator& aggregator = table.groups()[at->second].second;
    if (plan.columns.counts_rows) aggregator.count += 1;
    for (std::size_t c = 0; c < mirror.numbers.size(); ++c) {
      if (mirror.numbers[c] == nullptr) continue;
      // An empty entry gives no number and leaves the aggregator as it was.
      if (const auto number = mirror.numbers[c]->number_at(r)) {
        aggregator.update(plan.columns.columns[c], JsonValue(*number));
      }
    }
  }
  return HelvoResult<void>();
}

// The whole fold from the mirror, chunked as the payload scan is, so that every sum adds the
// same numbers in the same order; nothing when the mirror misses a point.
std::optional<HelvoResult<GroupTable>> fold_from_mirror(const ScanPlan& plan,
                                                        const MirrorColumns& mirror,
                                                        const std::vector<std::uint64_t>& ids,
                                                        bool parallel) {
  using Answer = HelvoResult<GroupTable>;
  // Without GROUP BY there is a single group, so a limit of 1 is enough.
  const std::uint64_t limit = plan.group_by != nullptr ? plan.group_limit : 1;
  GroupTable total(limit);
  if (!parallel) {
    auto folded = fold_cells(plan, mirror, ids, total);
    // The outer optional tells whether the mirror could answer at all, the inner result whether
    // the fold succeeded.
    if (!folded) return std::nullopt;
    if (!*folded) return Answer(std::unexpected(std::move(folded->error())));
    return Answer(std::move(total));
  }
  std::vector<GroupTable> tables(chunk_count(ids.size()), GroupTable(limit));
  std::vector<std::optional<HelvoResult<void>>> outcomes(tables.size());
  index_parallel_for(tables.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      outcomes[c] = fold_cells(plan, mirror, chunk(ids, c), tables[c]);
    }
  });
  for (std::size_t c = 0; c < tables.size(); ++c) {
    // One chunk that missed a point voids the whole fold, even if earlier chunks are already
    // merged. Nothing has left `total` yet, so the caller can start again from the payloads.
    if (!outcomes[c]) return std::nullopt;
    if (!*outcomes[c]) return Answer(std::unexpected(std::move(outcomes[c]->error())));
    if (auto merged = total.merge(std::move(tables[c])); !merged) {
      return Answer(std::unexpected(std::move(merged.error())));
    }
  }
  return Answer(std::move(total));
}

// Every id of the collection: the vector store's, then payload-only points (metadata and graph
// collections keep their points in the payload store alone).
std::vector<std::uint64_t> list_ids(const Stores& stores) {
  // A point held in both stores is listed once: vector ids 1, 2, 3 and payload ids 2, 3, 9 give 1,
  // 2, 3, 9. This is the scan order, and so it also sets the order of the groups.
  std::vector<std::uint64_t> ids = stores.vectors->ids();
  std::vector<std::uint64_t> payload_ids = stores.payloads->ids();
  if (ids.empty()) return payload_ids;
  std::unordered_set<std::uint64_t> seen(ids.begin(), ids.end());
  for (const std::uint64_t id : payload_ids) {
    if (!seen.contains(id)) ids.push_back(id);
  }
  return ids;
}

// ---- the answer ----

JsonObject aggregate_members(const std::vector<AggregateFunction>& aggregates,
                             const AggregateResult& result) {
  JsonObject out;
  for (const auto& aggregate : aggregates) {
    out.set(aggregate_output_name(aggregate), aggregate_output_value(aggregate, result));
  }
  return out;
}

// A missing aggregate value or a constant that is not a number makes the term false, even for
// NotEq. Both sides are compared as doubles, so the integer 9007199254740993 is compared as
// 9007199254740992.
bool having_term_holds(const helvoql::HavingCondition& term, const AggregateResult& result) {
  const std::optional<double> a = having_aggregate_value(term.aggregate, result);
  if (!a) return false;
  double v = 0;
  if (const auto* i = term.value.get_if<helvoql::Value::Integer>()) {
    v = static_cast<double>(i->value);
  } else if (const auto* u = term.value.get_if<helvoql::Value::UnsignedInteger>()) {
    v = static_cast<double>(u->value);
  } else if (const auto* f = term.value.get_if<helvoql::Value::Float>()) {
    v = f->value;
  } else {
    return false;
  }
  // The tolerance grows with the larger operand and does not fall below the machine epsilon. A sum
  // of 0.1 + 0.2 differs from 0.3 by about 5.6e-17, less than 2.2e-16, and so counts as equal. The
  // ordering operators compare without it.
  const double eps =
      std::numeric_limits<double>::epsilon() * std::max({std::fabs(*a), std::fabs(v), 1.0});
  switch (term.op) {
    case helvoql::CompareOp::Eq:
      return std::fabs(*a - v) < eps;
    case helvoql::CompareOp::NotEq:
      return std::fabs(*a - v) >= eps;
    case helvoql::CompareOp::Gt:
      return *a > v;
    case helvoql::CompareOp::Gte:
      return *a >= v;
    case helvoql::CompareOp::Lt:
      return *a < v;
    case helvoql::CompareOp::Lte:
      return *a <= v;
  }
  return false;
}

// Sorts by members of the finished rows, finding an aggregate under its output name. Any other
// kind of ORDER BY expression adds no key.
void order_group_rows(std::vector<JsonObject>& rows,
                      const std::vector<helvoql::SelectOrderBy>& order_by) {
  std::vector<std::pair<std::string, bool>> keys;
  for (const auto& item : order_by) {
    if (const auto* field = item.expr.get_if<helvoql::OrderByExpr::Field>()) {
      keys.emplace_back(field->name, item.descending);
    } else if (const auto* aggregate = item.expr.get_if<helvoql::OrderByExpr::Aggregate>()) {
      keys.emplace_back(aggregate_output_name(aggregate->function), item.descending);
    }
  }
  if (keys.empty()) return;
  // The sort is stable, so rows that tie on all keys stay in the order their groups were first
  // scanned.
  std::stable_sort(rows.begin(), rows.end(), [&](const JsonObject& a, const JsonObject& b) {
    for (const auto& [name, descending] : keys) {
      auto order = compare_payload_values(a.find(name), b.find(name));
      if (order == 0) continue;
      // Descending turns the comparison round instead of reversing the sorted rows, which would
      // also reverse the ties.
      return descending ? order > 0 : order < 0;
    }
    return false;
  });
}

// Every graph pattern of the tree, matched once into the cache.
HelvoResult<void> match_patterns(const helvoql::Condition& condition,
                                 const WhereEnvironment& environment, EvaluationCache& cache) {
  using helvoql::Condition;
  if (const auto* graph = condition.get_if<helvoql::GraphMatchPredicate>()) {
    // A pattern whose matches are already kept is not run again.
    if (cache.matches_for(condition) != nullptr) return {};
    auto ids = TAVLO_TRY(environment.match(graph->pattern));
    cache.keep_matches(condition, std::move(ids));
    return {};
  }
  // Both sides of AND and OR are visited, even where evaluation might stop early, because a
  // pattern must not be matched once the scan holds its locks. Other tests have no children and
  // end the walk.
  std::vector<const Condition*> children;
  if (const auto* both = condition.get_if<Condition::And>()) {
    children = {&*both->left, &*both->right};
  } else if (const auto* either = condition.get_if<Condition::Or>()) {
    children = {&*either->left, &*either->right};
  } else if (const auto* negated = condition.get_if<Condition::Not>()) {
    children = {&*negated->inner};
  } else if (const auto* group = condition.get_if<Condition::Group>()) {
    children = {&*group->inner};
  }
  for (const Condition* child : children) {
    if (auto matched = match_patterns(*child, environment, cache); !matched) return matched;
  }
  return {};
}

}  // namespace

// The first of the two keys with an integer value decides; values of other types are passed over.
// The result lies between 1 and kMaxGroupLimit.
std::uint64_t group_limit_of(const std::optional<helvoql::WithClause>& with) {
  if (!with) return kDefaultGroupLimit;
  for (const auto& option : with->options) {
    if (option.key != "group_limit" && option.key != "max_groups") continue;
    const auto* integer = option.value.get_if<helvoql::WithValue::Integer>();
    if (integer == nullptr) continue;
    // Tested before the cast, which would turn -5 into a huge unsigned number and so into the
    // maximum instead of 1.
    if (integer->value < 1) return 1;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(integer->value), kMaxGroupLimit);
  }
  return kDefaultGroupLimit;
}

// Joins the terms strictly from left to right, with AND and OR of equal rank: a OR b AND c is
// taken as (a OR b) AND c. No conditions at all means the group is kept.
bool having_holds(const helvoql::HavingClause& having, const AggregateResult& result) {
  if (having.conditions.empty()) return true;
  bool holds = having_term_holds(having.conditions.front(), result);
  for (std::size_t k = 1; k < having.conditions.size(); ++k) {
    const bool term = having_term_holds(having.conditions[k], result);
    const bool is_or =
        k - 1 < having.operators.size() && having.operators[k - 1] == helvoql::LogicalOp::Or;
    holds = is_or ? (holds || term) : (holds && term);
  }
  return holds;
}

HelvoResult<JsonValue> execute_aggregate(const Collection& collection,
                                         const SelectStatement& statement,
                                         const helvoql::QueryParameters& parameters,
                                         const WhereEnvironment& environment,
                                         AggregationPath path) {
  // Binding replaces the WHERE clause, so it works on a copy and the caller's statement stays as
  // it was. The plan points into this copy.
  SelectStatement select = statement;
  if (select.where_clause) {
    auto bound = TAVLO_TRY(bind_condition_params(*select.where_clause, parameters));
    select.where_clause = std::move(bound);
  }
  const std::vector<AggregateFunction>* aggregates = select_aggregates(select.columns);
  if (aggregates == nullptr) {
    return helvo_fail(herr::Query{"execute_aggregate requires aggregation functions in SELECT"});
  }
  if (!select.group_by && select.having) {
    return helvo_fail(herr::Query{"HAVING clause requires GROUP BY clause"});
  }
  std::optional<helvoql::HavingClause> having;
  if (select.group_by && select.having) {
    auto bound = TAVLO_TRY(resolve_having_values(select.having->conditions, parameters));
    having = helvoql::HavingClause{std::move(bound), select.having->operators};
  }

  ScanPlan plan;
  plan.select = &select;
  plan.parameters = &parameters;
  plan.environment = &environment;
  if (select.group_by) {
    plan.group_by = &select.group_by->columns;
    plan.group_limit = group_limit_of(select.with_clause);
  }
  if (select.where_clause) {
    const auto& where = *select.where_clause;
    // One such test anywhere in the clause moves all of it to row evaluation; otherwise it becomes
    // a filter that parallel chunks can share.
    if (contains_graph_match(where) || contains_similarity(where) || contains_row_test(where)) {
      plan.mode = WhereMode::rows;
      plan.needs_vectors = contains_similarity(where);
    } else {
      plan.mode = WhereMode::filter;
      plan.filter = to_filter_condition(where);
    }
  }
  // The aggregates HAVING names are accumulated as well, or its terms would find no value.
  std::vector<AggregateFunction> accumulated = *aggregates;
  if (having) {
    for (const auto& term : having->conditions) accumulated.push_back(term.aggregate);
  }
  // Aggregates named only by HAVING do not reach the answer, since aggregate_members walks the
  // SELECT list.
  plan.columns = aggregation_columns(accumulated);

  // Graph patterns are matched before the storages are locked: matching reads the collection
  // through its own locks, which this thread must not take twice.
  EvaluationCache cache;
  if (plan.mode == WhereMode::rows) {
    // Given the bound clause, the same tree that passes evaluates later, so the kept matches are
    // found again.
    TAVLO_TRY(match_patterns(*select.where_clause, environment, cache));
  }

  // A collection scanned in full often enough gets its column-store mirror first (built under
  // the stores' own locks, so before they are taken here).
  (void)column_mirror_due(collection);

  // Both locks last until the function returns, because the stores, the reader and the view refer
  // to data that must not change during the scan.
  auto vector_lock = collection.vector_storage->lock_shared();
  auto payload_lock = collection.payload_storage->lock_shared();
  const CollectionColumns::View columns = collection.column_store->view();
  const PayloadReader reader(*collection.payload_storage->get(), columns);
  const Stores stores{collection.vector_storage->get().get(),
                      collection.payload_storage->get().get(), &columns, &reader};
  const std::vector<std::uint64_t> ids = list_ids(stores);
  // The caller's path can force a parallel scan; on automatic the number of ids decides. Row mode
  // stays sequential in either case, since it uses the one evaluation cache.
  const bool parallel =
      plan.mode != WhereMode::rows &&
      (path == AggregationPath::parallel ||
       (path == AggregationPath::automatic && ids.size() >= kParallelAggregationFrom));

  // The fields the statement reads, from the mirror's cells when it holds them exactly.
  std::optional<HelvoResult<GroupTable>> from_mirror;
  if (auto mirror = mirror_columns(plan, columns.store())) {
    from_mirror = fold_from_mirror(plan, *mirror, ids, parallel);
  }
  // Counts payload scans only: a fold the mirror answered adds nothing, while one it gave up on
  // does.
  if (!from_mirror) collection.scanned_points->fetch_add(ids.size());

  if (!select.group_by) {
    Aggregator total;
    if (from_mirror) {
      if (!*from_mirror) return std::unexpected(std::move(from_mirror->error()));
      auto& groups = (*from_mirror)->groups();
      // An empty collection yields no group. The fresh aggregator then stands, and the statement
      // still answers one object.
      if (!groups.empty()) total = std::move(groups.front().second);
    } else if (plan.mode == WhereMode::rows) {
      for (const std::uint64_t id : ids) {
        const std::optional<JsonValue> payload = stores.payload(id);
        auto pass = TAVLO_TRY(passes(plan, stores, &cache, id, payload));
        if (pass) fold_point(total, payload, plan.columns);
      }
    } else {
      total = scan_ungrouped(plan, stores, ids, parallel);
    }
    return JsonValue(aggregate_members(*aggregates, finalize_aggregator(std::move(total))));
  }

  // Both sources end in a table or an error, and an error, such as too many groups, ends the
  // statement here.
  auto table = TAVLO_TRY(from_mirror ? std::move(*from_mirror)
                                     : scan_grouped(plan, stores, ids, parallel, cache));
  std::vector<JsonObject> rows;
  for (auto& [key, aggregator] : table.groups()) {
    const AggregateResult result = finalize_aggregator(std::move(aggregator));
    // HAVING needs finished values, so it is tested after the fold; a group dropped here has
    // already counted towards the limit.
    if (having && !having_holds(*having, result)) continue;
    JsonObject row;
    // The key's values can be moved out because the table is not searched again.
    for (std::size_t i = 0; i < key.size(); ++i) row.set((*plan.group_by)[i], std::move(key[i]));
    for (auto& [name, value] : aggregate_members(*aggregates, result)) {
      row.set(name, value);
    }
    rows.push_back(std::move(row));
  }
  if (select.order_by) order_group_rows(rows, *select.order_by);
  JsonArray out;
  out.reserve(rows.size());
  for (auto& row : rows) out.emplace_back(std::move(row));
  return JsonValue(std::move(out));
}

HelvoResult<JsonValue> resolve_aggregation_target(
    const CollectionResolver& resolve, const SelectStatement& select,
    const helvoql::QueryParameters& parameters,
    const std::function<WhereEnvironment(const Collection&)>& environment_for) {
  std::string name = select.from;
  if (name.empty()) {
    // The `_collection` parameter is read only when FROM is empty, and it must be a string.
    const JsonValue* given = parameters.find("_collection");
    if (given == nullptr || !given->is_string()) {
      return helvo_fail(herr::Query{
          "aggregation query requires a target collection. Use SELECT ... FROM <collection> ... "
          "GROUP BY, or pass {\"_collection\": \"name\"} in params."});
    }
    name = given->as_string();
  }
  // The handle is kept in a local so that the collection stays alive through the whole
  // aggregation.
  const CollectionHandle collection = resolve(name);
  if (!collection) return helvo_fail(herr::CollectionNotFound{name});
  return execute_aggregate(*collection, select, parameters, environment_for(*collection));
}

}  // namespace helvodb::exec
