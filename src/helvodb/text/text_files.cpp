#include "helvodb/text/text_files.h"

#include "helvodb/storage/file_ops.h"

namespace helvodb::text_files {

std::uint32_t get_le32(std::string_view data, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + i])) << (8 * i);
  }
  return v;
}

std::uint64_t get_le64(std::string_view data, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[at + i])) << (8 * i);
  }
  return v;
}

IoResult<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
  return file_ops::read_whole_file(path);
}

}  // namespace helvodb::text_files
