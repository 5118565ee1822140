#pragma once
// The sparse vector of the vector database's requests: a JSON object from dimension key (kept as
// text; the command layer checks it is a decimal index) to weight.

#include <expected>
#include <string>
#include <unordered_map>

#include "records/json/value.h"
#include "records/read_error.h"

namespace tavlo::records::json {

// Space reserved ahead for a sparse vector's map, at most (larger objects grow it as read).
inline constexpr std::size_t kSparseVectorReserveLimit = 32768;

using SparseVector = std::unordered_map<std::string, float>;

// Reads an object of numbers into single-precision weights; anything else (null included) is
// an invalid-type error, as is a weight that is not a number.
std::expected<SparseVector, ReadError> sparse_vector_from_json(const Value& v);

}  // namespace tavlo::records::json
