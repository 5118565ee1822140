#pragma once
// An indexed chunk (domain::IndexedChunk) in its two forms: JSON inside an index generation, and
// MessagePack inside a portable index object. Both carry id, text, line and vector in this
// order. MessagePack written here is byte-exact:
//   84  A2 "id" <str>  A4 "text" <str>  A4 "line" <shortest uint>  A6 "vector" <array of CA f32>

#include <cstdint>
#include <expected>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/semantic_index.h"
#include "records/msgpack/msgpack_reader.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

template <>
struct RecordDescription<domain::IndexedChunk> {
  static constexpr std::string_view record_name = "IndexedChunk";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    using C = domain::IndexedChunk;
    return std::make_tuple(required("id", &C::id), required("text", &C::text),
                           required("line", &C::line), required("vector", &C::vector));
  }
};

// Appends one chunk in map form.
void encode_indexed_chunk(std::vector<std::uint8_t>& out, const domain::IndexedChunk& chunk);
// Appends the array header and every chunk in map form.
void indexed_chunks_to_msgpack(std::vector<std::uint8_t>& out,
                               const std::vector<domain::IndexedChunk>& chunks);
// The list of chunks that the reader's next value holds (array or bin form).
msgpack::ReadResult<std::vector<domain::IndexedChunk>> indexed_chunk_from_msgpack(
    msgpack::MsgpackReader& reader);

// A JSON array of chunks (the "chunks" of an indexed file); nothing but whitespace may follow.
std::expected<std::vector<domain::IndexedChunk>, ReadError> indexed_chunk_from_json(
    std::string_view text);

}  // namespace tavlo::records
