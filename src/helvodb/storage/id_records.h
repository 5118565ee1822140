#pragma once
// Records of one tag byte and one id: kind u8, id u64, CRC-32 over both u32 (little-endian, 13
// bytes). The vector log's delete entries and the payload log's delete records have this form.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace helvodb {

inline constexpr std::size_t kIdRecordBytes = 13;

// The records of `ids` with `tag`, in their order, appended to `out`: the bytes the records one
// by one would make. All are one size, so a large batch is written in pieces side by side.
void append_id_records(std::string& out, std::uint8_t tag, std::span<const std::uint64_t> ids);

}  // namespace helvodb
