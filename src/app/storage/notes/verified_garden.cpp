#include "app/storage/notes/verified_garden.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error_text.h"
#include "base/file_read.h"

namespace tavlo::app {

Result<VerifiedGarden> VerifiedGarden::open(const GardenRoot& root) {
  TAVLO_TRY(verify_garden_marker(root));
  return VerifiedGarden(root);
}

Result<bool> VerifiedGarden::exists(std::string_view path) const {
  const GardenLocation& where = root_->location();
  return where.is_filesystem() ? garden_path_exists_fs(where.root_dir(), path)
                               : garden_path_exists(*root_, path);
}

Result<std::string> VerifiedGarden::read(std::string_view path, const FileReadLimit& limit) const {
  const GardenLocation& where = root_->location();
  return where.is_filesystem() ? read_garden_file_fs(where.root_dir(), path, limit)
                               : read_garden_file(*root_, path, limit);
}

Result<GardenDirListing> VerifiedGarden::list(std::string_view dir) const {
  const GardenLocation& where = root_->location();
  return where.is_filesystem() ? list_garden_dir_tolerant_fs(where.root_dir(), dir)
                               : list_garden_dir_tolerant(*root_, dir);
}

GardenDirReader::GardenDirReader(const VerifiedGarden& garden, std::string_view dir)
    : garden_(garden) {
  const GardenLocation& where = garden.root().location();
  if (!where.is_filesystem()) return;
  const int root_fd = ::open(where.root_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return;
  // Every part is opened without following links, so the handle cannot lead out of the Garden;
  // a linked part leaves the reads to the path-checking operations.
  int at = root_fd;
  std::string_view rest = dir;
  while (at >= 0 && !rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  dir_fd_ = at;
}

GardenDirReader::~GardenDirReader() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

Result<std::string> GardenDirReader::read(const GardenEntry& entry,
                                          const FileReadLimit& limit) const {
  if (dir_fd_ < 0) return garden_.read(entry.path, limit);
  const int fd = ::openat(dir_fd_, entry.name.c_str(), kFileReadOpenFlags);
  if (fd < 0) {
    if (errno == ELOOP) {
      return fail(ErrorKind::invalid_input,
                  "Garden entries must not be symbolic links: " + entry.path);
    }
    return std::unexpected(io_error_at(errno, entry.path));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return read_open_file(fd, entry.path, limit);
}

}  // namespace tavlo::app
