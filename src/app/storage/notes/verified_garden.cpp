/*
 * Serves the reads and listings of one note operation after a single marker check, made by open
 * before any view exists. The view asks the location on each call whether to take the file-system
 * variant or the dispatching one. GardenDirReader adds a held directory handle, opens entries by
 * name relative to it, and falls back to the view while that handle is invalid. The root must
 * outlive the view, and the view the reader.
 */
#include "app/storage/notes/verified_garden.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/storage/garden/garden_beneath.h"
#include "base/error_text.h"
#include "base/file_read.h"
#include "base/unique_fd.h"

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

Result<void> VerifiedGarden::list_in_pieces(std::string_view dir, std::size_t piece,
                                            const GardenDirPieceTaker& take) const {
  const GardenLocation& where = root_->location();
  if (where.is_filesystem())
    return list_garden_dir_in_pieces_fs(where.root_dir(), dir, piece, take);
  // The listing is gathered whole before take runs, so take is called exactly once here, even for
  // an empty directory, and not at all when the listing fails; piece has no effect.
  GardenDirPiece whole;
  whole.built = TAVLO_TRY(list_garden_dir_tolerant(*root_, dir));
  take(std::move(whole));
  return {};
}

namespace {

// `entry` of the directory `dir_fd` opened to be read, never through a final link.
Result<UniqueFd> open_entry(int dir_fd, const GardenEntry& entry) {
  UniqueFd fd(plain_openat(dir_fd, entry.name.c_str(), kFileReadOpenFlags));
  if (!fd.valid()) {
    if (errno == ELOOP) {
      return fail(ErrorKind::invalid_input,
                  "Garden entries must not be symbolic links: " + entry.path);
    }
    return std::unexpected(io_error_at(errno, entry.path));
  }
  return fd;
}

}  // namespace

GardenDirReader::GardenDirReader(const VerifiedGarden& garden, std::string_view dir)
    : garden_(garden) {
  const GardenLocation& where = garden.root().location();
  // A constructor has no error to answer: each early return leaves dir_ invalid, which sends later
  // reads through garden_ and makes stamp answer nothing.
  if (!where.is_filesystem()) return;
  // Opened beneath the root without following links, so the handle cannot lead out of the
  // Garden; a linked part leaves the reads to the path-checking operations.
  auto root_fd = open_garden_root_fd(where.root_dir());
  if (!root_fd) return;
  if (auto opened = open_garden_dir_fd(root_fd->get(), dir, false)) dir_ = std::move(*opened);
}

Result<std::string> GardenDirReader::read(const GardenEntry& entry, const FileReadLimit& limit,
                                          FileStamp* stamp_before) const {
  if (!dir_.valid()) return garden_.read(entry.path, limit);
  const UniqueFd fd = TAVLO_TRY(open_entry(dir_.get(), entry));
  return read_open_file(fd.get(), entry.path, limit, stamp_before);
}

Result<std::string> GardenDirReader::read_listed(const GardenEntry& entry,
                                                 const FileReadLimit& limit) const {
  // The fallback is the same path read as in read(); stamp() answers nothing in that state, so the
  // caller gets no stamp to confirm these bytes with.
  if (!dir_.valid()) return garden_.read(entry.path, limit);
  const UniqueFd fd = TAVLO_TRY(open_entry(dir_.get(), entry));
  return read_open_listed_file(fd.get(), entry.path, limit);
}

std::optional<GardenDirReader::FileStamp> GardenDirReader::stamp(const GardenEntry& entry) const {
  if (!dir_.valid()) return std::nullopt;
  struct stat st {};
  // The entry itself is examined, not a link's target, so a link fails the regular-file test as a
  // directory does; a failed look-up gives the same empty answer.
  if (::fstatat(dir_.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return std::nullopt;
  return file_stamp_of(st);
}

}  // namespace tavlo::app
