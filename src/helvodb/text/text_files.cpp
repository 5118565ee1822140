/*
 * Reads little-endian integers at an offset it does not check, and whole files through the storage
 * layer, whose result it passes on unchanged.
 */
#include "helvodb/text/text_files.h"

#include "base/little_endian.h"
#include "helvodb/storage/file_ops.h"

namespace helvodb::text_files {

std::uint32_t get_le32(std::string_view data, std::size_t at) {
  return tavlo::le::load_u32(data.data() + at);
}

std::uint64_t get_le64(std::string_view data, std::size_t at) {
  return tavlo::le::load_u64(data.data() + at);
}

IoResult<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
  return file_ops::read_whole_file(path);
}

}  // namespace helvodb::text_files
