/*
 * Answers filters, equality lookups and ordered reads from index entries alone. resolve_filter_ids
 * walks the condition tree and passes its leaves to lookup_bitmap or resolve_range, while
 * index_eq_lookup and ordered_ids return plain id lists. In the bitmap results, nothing means that
 * the indexes cannot answer and an empty set means that no id was found, and And and Or treat the
 * two differently. Entries are reached through SecondaryIndex::read, so iterators are used only
 * under the index's lock and results are copied out.
 */
#include "helvodb/collection/secondary_reads.h"

#include <algorithm>
#include <limits>

namespace helvodb {
namespace {

// Adds ids to the set; false when one does not fit in 32 bits.
bool add_ids(Bitmap& set, const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) {
    // A plain cast would turn 4294967296 into 0, another point's id. On false the set may be
    // partly filled, so callers discard it.
    if (id > std::numeric_limits<std::uint32_t>::max()) return false;
    set.add(static_cast<std::uint32_t>(id));
  }
  return true;
}

std::optional<Bitmap> resolve_range(const SecondaryIndex& index, Condition::Kind kind,
                                    const SecondaryIndexKey& key) {
  return index.read([&](const SecondaryIndex::Entries& entries) -> std::optional<Bitmap> {
    // With keys 10, 20, 30 and a bound of 20, Gt starts at 30, Gte at 20, Lt stops before 20 and
    // Lte before 30. The open side runs to the end of the map across key types, so Gt on a number
    // also takes in the text keys; the result is a set of candidates.
    auto begin = entries.begin();
    auto end = entries.end();
    switch (kind) {
      case Condition::Kind::Gt:
        begin = entries.upper_bound(key);
        break;
      case Condition::Kind::Gte:
        begin = entries.lower_bound(key);
        break;
      case Condition::Kind::Lt:
        end = entries.lower_bound(key);
        break;
      default:  // Lte
        end = entries.upper_bound(key);
        break;
    }
    Bitmap set;
    for (auto it = begin; it != end; ++it) {
      if (!add_ids(set, it->second)) return std::nullopt;
    }
    return set;
  });
}

}  // namespace

std::optional<SecondaryIndexKey> filter_value_key(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::boolean:
      return SecondaryIndexKey(value.as_bool());
    // Has to convert as secondary_key_of does, or a filter value would miss its stored key.
    // Integers beyond 2^53 can share a double: 9007199254740993 gets the key of 9007199254740992,
    // so a lookup can return the neighbour's ids as well.
    case JsonValue::Type::unsigned_integer:
    case JsonValue::Type::signed_integer:
    case JsonValue::Type::floating:
      return SecondaryIndexKey(value.number_as_double());
    case JsonValue::Type::string:
      return SecondaryIndexKey(value.as_string());
    default:
      return std::nullopt;
  }
}

std::optional<Bitmap> resolve_filter_ids(const SecondaryIndexes& indexes, const Condition& c) {
  switch (c.kind) {
    case Condition::Kind::Eq: {
      const auto key = filter_value_key(c.value);
      // Null, arrays and objects are never indexed, so the index cannot say which points hold
      // them.
      if (!key) return std::nullopt;
      const auto index = indexes.find(c.field);
      if (!index) return std::nullopt;
      return lookup_bitmap(*index, *key);
    }
    case Condition::Kind::Gt:
    case Condition::Kind::Gte:
    case Condition::Kind::Lt:
    case Condition::Kind::Lte: {
      const auto key = filter_value_key(c.value);
      if (!key) return std::nullopt;
      const auto index = indexes.find(c.field);
      if (!index) return std::nullopt;
      return resolve_range(*index, c.kind, *key);
    }
    case Condition::Kind::In: {
      // An empty list matches no point whether or not the field is indexed, so this comes before
      // the index lookup.
      if (c.values.empty()) return Bitmap{};
      const auto index = indexes.find(c.field);
      if (!index) return std::nullopt;
      Bitmap set;
      for (const JsonValue& v : c.values) {
        const auto key = filter_value_key(v);
        if (!key) continue;
        auto found = lookup_bitmap(*index, *key);
        if (!found) return std::nullopt;
        set.unite_with(*found);
      }
      return set;
    }
    case Condition::Kind::And: {
      std::optional<Bitmap> answer;
      for (const Condition& child : c.conditions) {
        auto part = resolve_filter_ids(indexes, child);
        // A child that cannot answer is skipped, since leaving out a condition can only make the
        // candidate set larger. If two children give {1,2,3} and {2,3,4} and a third gives
        // nothing, the answer is {2,3}.
        if (!part) continue;
        // The first part becomes the starting set; intersecting with an empty one would always
        // give an empty result.
        if (!answer) {
          answer = std::move(part);
        } else {
          answer->intersect_with(*part);
        }
      }
      // Still nothing when no child could answer or there are no children.
      return answer;
    }
    case Condition::Kind::Or: {
      Bitmap set;
      for (const Condition& child : c.conditions) {
        auto part = resolve_filter_ids(indexes, child);
        // Unlike in And, skipping is not possible here: the unanswered child may match ids that no
        // other child lists.
        if (!part) return std::nullopt;
        set.unite_with(*part);
      }
      return set;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<std::uint64_t>> index_eq_lookup(const SecondaryIndexes& indexes,
                                                          std::string_view field,
                                                          const SecondaryIndexKey& key) {
  const auto index = indexes.find(field);
  if (!index) return std::nullopt;
  return index->read(
      [&](const SecondaryIndex::Entries& entries) -> std::optional<std::vector<std::uint64_t>> {
        const auto it = entries.find(key);
        // An absent key gives nothing here, whereas lookup_bitmap answers it with an empty set.
        if (it == entries.end()) return std::nullopt;
        return it->second;
      });
}

std::optional<std::vector<std::uint64_t>> ordered_ids(const SecondaryIndex& index, bool descending,
                                                      std::uint64_t limit,
                                                      std::uint64_t expected_total) {
  return index.read(
      [&](const SecondaryIndex::Entries& entries) -> std::optional<std::vector<std::uint64_t>> {
        std::uint64_t total = 0;
        for (const auto& [key, ids] : entries) total += ids.size();
        // Points whose field has no key are not in the index and would drop out of the ordering.
        // With 10 points expected and 9 indexed, the index gives no answer.
        if (total != expected_total) return std::nullopt;
        std::vector<std::uint64_t> out;
        auto take = [&](const std::vector<std::uint64_t>& ids) {
          // Stored lists are not kept in id order, as insert appends, and they may not be changed
          // under the read lock, so a copy is sorted.
          std::vector<std::uint64_t> sorted = ids;
          std::sort(sorted.begin(), sorted.end());
          for (std::uint64_t id : sorted) {
            // The limit can fall inside one key's list. With key 10 holding 5, 2 and key 20
            // holding 9, 1, a limit of 3 gives 2, 5, 1 ascending and 1, 9, 2 descending.
            if (out.size() >= limit) return;
            out.push_back(id);
          }
        };
        if (descending) {
          for (auto it = entries.rbegin(); it != entries.rend() && out.size() < limit; ++it)
            take(it->second);
        } else {
          for (auto it = entries.begin(); it != entries.end() && out.size() < limit; ++it)
            take(it->second);
        }
        return out;
      });
}

std::optional<Bitmap> lookup_bitmap(const SecondaryIndex& index, const SecondaryIndexKey& key) {
  return index.read([&](const SecondaryIndex::Entries& entries) -> std::optional<Bitmap> {
    Bitmap set;
    const auto it = entries.find(key);
    if (it == entries.end()) return set;
    if (!add_ids(set, it->second)) return std::nullopt;
    return set;
  });
}

}  // namespace helvodb
