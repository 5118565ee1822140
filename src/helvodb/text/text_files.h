#pragma once
// Small helpers shared by the text folder's log and file readers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "helvodb/core/error.h"

namespace helvodb::text_files {

// Little-endian integers at `at` (the caller checked the bounds).
std::uint32_t get_le32(std::string_view data, std::size_t at);
std::uint64_t get_le64(std::string_view data, std::size_t at);
// The whole file, or nothing when it does not exist.
IoResult<std::optional<std::string>> read_whole(const std::filesystem::path& path);

}  // namespace helvodb::text_files
