#pragma once
// Query-side reads of a collection's secondary payload indexes: a stored filter turned into the
// ids the indexes say can match, one key's ids (as a list or a 32-bit bitmap), and the ids in the
// order of a field's values. They read index entries only; callers check payloads again where
// exactness matters. Locks: the registry's read lock, then the field index's, never more.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "helvodb/collection/secondary_index.h"
#include "helvodb/filter/condition.h"
#include "helvodb/storage/bitmap.h"

namespace helvodb {

// The index key a filter value stands for: booleans, numbers (as doubles) and texts; none for
// null, arrays and objects.
std::optional<SecondaryIndexKey> filter_value_key(const JsonValue& value);

// The ids that can match, or nothing when the indexes cannot answer (the caller falls back to
// other paths); an empty set when no point can. Eq, ranges and In read one field's index; And
// intersects the children that answer; Or unites and gives up at the first that cannot; other
// kinds cannot answer. An id of 2^32 or more makes the answer nothing.
std::optional<Bitmap> resolve_filter_ids(const SecondaryIndexes& indexes,
                                         const Condition& condition);

// A copy of the key's ids in their stored order; nothing when the field has no index, the index
// is empty or lacks the key.
std::optional<std::vector<std::uint64_t>> index_eq_lookup(const SecondaryIndexes& indexes,
                                                          std::string_view field,
                                                          const SecondaryIndexKey& key);

// The first `limit` ids in key order (descending keys when asked; ids ascending within a key);
// nothing when the lists do not hold exactly `expected_total` ids together.
std::optional<std::vector<std::uint64_t>> ordered_ids(const SecondaryIndex& index, bool descending,
                                                      std::uint64_t limit,
                                                      std::uint64_t expected_total);
// The key's ids as a bitmap (empty for an absent key); nothing when one does not fit 32 bits.
std::optional<Bitmap> lookup_bitmap(const SecondaryIndex& index, const SecondaryIndexKey& key);

}  // namespace helvodb
