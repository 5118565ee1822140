#include "records/json/sparse_vector.h"

#include <algorithm>

#include "records/json/value_reader.h"

namespace tavlo::records::json {

std::expected<SparseVector, ReadError> sparse_vector_from_json(const Value& v) {
  ValueReader in;
  if (!v.is_object()) {
    in.fail_invalid_type(v, "a map");
    return std::unexpected(in.take_error());
  }
  const Object& members = v.as_object();
  SparseVector out;
  out.reserve(std::min(members.size(), kSparseVectorReserveLimit));
  // Members come in ascending key order, so the first bad weight in that order is reported.
  for (const auto& [key, weight] : members) {
    float f;
    if (!in.read_f32(weight, f)) return std::unexpected(in.take_error());
    out.emplace(key, f);
  }
  return out;
}

}  // namespace tavlo::records::json
