#include "helvodb/text/text_files.h"

#include <fcntl.h>

#include <cerrno>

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
  auto fd = file_ops::open_file(path, O_RDONLY);
  if (!fd) {
    if (fd.error().os_code == ENOENT) return std::optional<std::string>{};
    return io_fail(fd.error());
  }
  auto length = file_ops::file_length(fd->get());
  if (!length) return io_fail(length.error());
  std::string bytes(static_cast<std::size_t>(*length), '\0');
  if (auto r = file_ops::pread_exact(fd->get(), bytes.data(), bytes.size(), 0); !r) {
    return io_fail(r.error());
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace helvodb::text_files
