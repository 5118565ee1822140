/*
 * Writes and parses the header that opens a container record; writer and reader must keep the same
 * field order, since nothing in the bytes marks where a field starts.
 */
#include "vimo/state/record.h"

#include <utility>

#include "vimo/core/leb128.h"
#include "vimo/core/value_forms.h"

namespace vimo {

namespace {

VimoError header_error() { return VimoError::decode("Decode container state failed"); }

}  // namespace

void write_record_header(std::vector<std::uint8_t>& out, ContainerType kind, std::uint64_t depth,
                         const std::optional<ContainerID>& parent) {
  out.push_back(kind.to_u8());
  append_uleb128(out, depth);
  if (!parent) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  write_portable_container_id(out, *parent);
}

VimoResult<RecordHeader> read_record_header(std::span<const std::uint8_t> record) {
  std::span<const std::uint8_t> input = record;
  if (input.empty()) return std::unexpected(header_error());
  RecordHeader header;
  header.kind = ContainerType::from_u8(input[0]);
  input = input.subspan(1);
  const auto depth = read_uleb128(input);
  // At least the parent flag must follow the depth, so an empty rest is refused before input[0] is
  // read.
  if (!depth || input.empty()) return std::unexpected(header_error());
  header.depth = *depth;
  const std::uint8_t has_parent = input[0];
  input = input.subspan(1);
  if (has_parent > 1) return std::unexpected(header_error());
  if (has_parent == 1) {
    auto parent = read_portable_container_id(input);
    if (!parent) return std::unexpected(header_error());
    header.parent = std::move(*parent);
  }
  // What is left of the input starts the value section: with a one-byte depth and no parent, three
  // bytes are consumed and the offset is 3.
  header.value_offset = record.size() - input.size();
  return header;
}

}  // namespace vimo
