#pragma once
// Container records: the stored form of one container, the value of the container store's
// key-value store under the container's id bytes and so part of every snapshot. A record is a
// header (kind, depth, parent), a value section that gives the container's current value without
// building its state, and a state section with the rest. Readers go one section at a time, so a
// container that is only read never has its state decoded. Readers take bytes from other devices
// and answer DecodeError for anything malformed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vimo/core/container_id.h"
#include "vimo/core/errors.h"

namespace vimo {

struct RecordHeader {
  ContainerType kind;
  std::uint64_t depth = 0;
  std::optional<ContainerID> parent;  // none for a root container
  std::size_t value_offset = 0;       // where the value section begins
};

// Kind code, depth (ULEB128), then 0x00, or 0x01 and the parent in portable id form.
void write_record_header(std::vector<std::uint8_t>& out, ContainerType kind, std::uint64_t depth,
                         const std::optional<ContainerID>& parent);
// Any malformed header is DecodeError("Decode container state failed").
VimoResult<RecordHeader> read_record_header(std::span<const std::uint8_t> record);

}  // namespace vimo
