/*
 * Connects indexed chunks to the shared MessagePack and JSON code, which does the encoding and
 * decoding from the chunk's record description.
 */
#include "records/search/indexed_chunk.h"

#include "records/json/record_json.h"
#include "records/msgpack/msgpack_writer.h"

namespace tavlo::records {

void encode_indexed_chunk(std::vector<std::uint8_t>& out, const domain::IndexedChunk& chunk) {
  msgpack::MsgpackWriter(out).write_record(chunk);
}

void indexed_chunks_to_msgpack(std::vector<std::uint8_t>& out,
                               const std::vector<domain::IndexedChunk>& chunks) {
  msgpack::MsgpackWriter writer(out);
  // The header announces the count, so exactly that many records must follow. Each is written
  // through its own writer onto the same `out`, which keeps them in sequence.
  writer.write_array_header(chunks.size());
  for (const auto& chunk : chunks) encode_indexed_chunk(out, chunk);
}

msgpack::ReadResult<std::vector<domain::IndexedChunk>> indexed_chunk_from_msgpack(
    msgpack::MsgpackReader& reader) {
  return reader.read_list<domain::IndexedChunk>();
}

std::expected<std::vector<domain::IndexedChunk>, ReadError> indexed_chunk_from_json(
    std::string_view text) {
  return json::read_json<std::vector<domain::IndexedChunk>>(text);
}

}  // namespace tavlo::records
