// The file-system variants of the Garden file operations.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "app/storage/garden/garden_beneath.h"
#include "app/storage/garden/garden_files.h"
#include "base/durable_write.h"
#include "base/error_text.h"
#include "base/file_read.h"
#include "base/fs_fault_injection.h"
#include "base/hash.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace tavlo::app {

namespace fs = std::filesystem;

namespace {

using Fd = UniqueFd;

std::unexpected<Error> symlink_refusal(std::string_view path) {
  return fail(ErrorKind::invalid_input,
              "Garden entries must not be symbolic links: " + std::string(path));
}

// openat2(2) with RESOLVE_BENEATH lets the kernel refuse (EXDEV) any resolution that leaves the
// root; where the call is missing or filtered, a canonical-path comparison stands in.
std::atomic<bool> g_openat2_unavailable{false};

// The path lexically resolved through every existing symbolic link stays below the root.
bool resolves_inside(const fs::path& root, std::string_view path) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return true;  // the operation itself reports an unreachable root
  const fs::path full = fs::weakly_canonical(root / fs::path(path), ec);
  if (ec) return true;
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (f == full.end() || *b != *f) return false;
  }
  return true;
}

// Opens `path` below `root` with `flags`, following links only while they stay inside. Answers
// the descriptor, or -1 with errno set; errno EXDEV means the path leaves the Garden.
int open_beneath(const fs::path& root, std::string_view path, int flags) {
  if (!g_openat2_unavailable.load(std::memory_order_relaxed)) {
    Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return -1;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string rel(path);
    const long fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
    g_openat2_unavailable.store(true, std::memory_order_relaxed);
  }
  if (!resolves_inside(root, path)) {
    errno = EXDEV;
    return -1;
  }
  return ::open((root / fs::path(path)).c_str(), flags | O_CLOEXEC);
}

// Refuses a path that leads out of the Garden through a symbolic link. Missing parts are fine:
// whatever exists before them was resolved inside. Other failures are left to the operation.
Result<void> check_stays_inside(const fs::path& root, std::string_view path) {
  const int fd = open_beneath(root, path, O_PATH);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EXDEV) return symlink_refusal(path);
  return {};
}

std::string_view last_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

fs::path full_path(const fs::path& root, std::string_view path) { return root / fs::path(path); }

std::unexpected<Error> path_error(int os_code, std::string_view path) {
  return std::unexpected(io_error_at(os_code, path));
}

// "{dir}/{name}" (the name alone for the root) as the user reads it, whatever the name's bytes.
std::string shown_path(std::string_view dir, std::string_view name) {
  std::string shown(dir);
  if (!shown.empty()) shown += '/';
  shown += lossy_utf8(name);
  return shown;
}

// The bytes asked of the kernel per getdents64(2): a thousand or more typical names a call.
constexpr std::size_t kDirReadBytes = 64 * 1024;
// Where the fields of a linux_dirent64 record lie (the kernel's layout, fixed by its ABI).
constexpr std::size_t kDirentReclenAt = 16;
constexpr std::size_t kDirentTypeAt = 18;
constexpr std::size_t kDirentNameAt = 19;

// Lists the open directory `dir_fd` (closed here), handing each run of `piece` entries, refused
// ones included, to `take` as soon as it is listed, and the last run when the directory ends.
// `dir` is the listed Garden path; empty for the root, whose entries are named by their
// normalised names alone. Only the kernel's records are copied here; their names are checked and
// made into paths by build_garden_dir_piece, where the caller wants it. A failure to read the
// directory itself fails the listing, naming `shown_dir`.
Result<void> list_open_dir_in_pieces(int dir_fd, std::string_view dir, std::string_view shown_dir,
                                     std::size_t piece, const GardenDirPieceTaker& take) {
  const Fd owned(dir_fd);
  // Whole words, so that every record (8-byte aligned by the kernel) is aligned.
  std::vector<std::uint64_t> buffer(kDirReadBytes / sizeof(std::uint64_t));
  char* const bytes = reinterpret_cast<char*>(buffer.data());
  auto fresh_piece = [&] {
    GardenDirPiece next;
    next.dir = std::string(dir);
    return next;
  };
  GardenDirPiece current = fresh_piece();
  std::uint32_t taken = 0;  // entries and refused ones in `current`
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir_fd, bytes, kDirReadBytes);
    if (got < 0) return path_error(errno, shown_dir);
    if (got == 0) break;
    for (long at = 0; at < got;) {
      std::uint16_t reclen = 0;
      std::memcpy(&reclen, bytes + at + kDirentReclenAt, sizeof reclen);
      auto type = static_cast<unsigned char>(bytes[at + kDirentTypeAt]);
      const char* const name_bytes = bytes + at + kDirentNameAt;
      const std::string_view name(name_bytes);  // NUL-terminated inside its record
      at += reclen;
      if (name == "." || name == "..") continue;
      if (type == DT_UNKNOWN) {
        // Some file systems leave the kind out; the entry itself tells it, links not followed.
        struct stat st {};
        if (::fstatat(dir_fd, name_bytes, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          current.kind_errors.emplace_back(taken, errno);
        } else {
          type = S_ISLNK(st.st_mode)   ? DT_LNK
                 : S_ISREG(st.st_mode) ? DT_REG
                 : S_ISDIR(st.st_mode) ? DT_DIR
                                       : DT_UNKNOWN;
        }
      }
      current.records += static_cast<char>(type);
      current.records += static_cast<char>(name.size());
      current.records += name;
      if (++taken >= piece) {
        take(std::exchange(current, fresh_piece()));
        taken = 0;
      }
    }
  }
  if (taken != 0) take(std::move(current));
  return {};
}

Result<GardenDirListing> list_open_dir(int dir_fd, std::string_view dir,
                                       std::string_view shown_dir) {
  GardenDirListing whole;
  TAVLO_TRY(list_open_dir_in_pieces(dir_fd, dir, shown_dir, SIZE_MAX, [&](GardenDirPiece&& all) {
    whole = build_garden_dir_piece(std::move(all));
  }));
  return whole;
}

// The listing, or the error of its first refused entry.
Result<std::vector<GardenEntry>> strict(Result<GardenDirListing> listing) {
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (!listing->refused.empty()) return std::unexpected(std::move(listing->refused.front().error));
  return std::move(listing->entries);
}

}  // namespace

void use_portable_garden_path_checks_for_testing(bool on) {
  g_openat2_unavailable.store(on);
  use_portable_beneath_resolution(on);
}

Result<void> check_filesystem_garden_root(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return fail(ErrorKind::unavailable, "Garden unavailable: its root folder cannot be reached");
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(ErrorKind::unavailable,
                "Garden unavailable: its root is no longer the selected folder");
  }
  return {};
}

Result<void> remove_garden_file_fs(const fs::path& root, std::string_view path) {
  const GardenParentDir parent = TAVLO_TRY(open_garden_parent(root, path, false));
  TAVLO_TRY(refuse_link_entry(parent.dir.get(), parent.name, path));
  if (fs_fault_due(FsCall::unlink) || ::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0) {
    return std::unexpected(io_error_at(errno, path));
  }
  return {};
}

Result<void> remove_garden_dir_fs(const fs::path& root, std::string_view path) {
  const GardenParentDir parent = TAVLO_TRY(open_garden_parent(root, path, false));
  TAVLO_TRY(refuse_link_entry(parent.dir.get(), parent.name, path));
  if (fs_fault_due(FsCall::rmdir) ||
      ::unlinkat(parent.dir.get(), parent.name.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(io_error_at(errno, path));
  }
  return {};
}

Result<void> ensure_garden_dir_fs(const fs::path& root, std::string_view path) {
  TAVLO_TRY(check_filesystem_garden_root(root));
  auto root_fd = open_garden_root_fd(root);
  if (!root_fd) return garden_root_error(root_fd.error(), path);
  auto dir = open_garden_dir_fd(root_fd->get(), path, true);
  if (!dir) return garden_resolution_error(dir.error(), path);
  return {};
}

Result<std::string> read_garden_file_fs(const fs::path& root, std::string_view path,
                                        const FileReadLimit& limit) {
  Fd fd(open_beneath(root, path, kFileReadOpenFlags));
  if (fd.get() < 0) {
    // EXDEV: a link leads out of the Garden; ELOOP: the file itself is a link.
    if (errno == EXDEV || errno == ELOOP) return symlink_refusal(path);
    return path_error(errno, path);
  }
  return read_open_file(fd.get(), path, limit);
}

namespace {

// Reads back the file just put in place as `name` in `dir_fd`, no more than was written: a longer
// file fails the comparison all the same.
Result<void> verify_written(int dir_fd, const std::string& name, std::string_view path,
                            std::string_view bytes) {
  Fd file(::openat(dir_fd, name.c_str(), kFileReadOpenFlags));
  if (file.get() < 0) return garden_resolution_error(errno, path);
  if (!TAVLO_TRY(open_file_holds(file.get(), path, bytes))) {
    return fail("Garden write verification failed for " + std::string(path));
  }
  return {};
}

bool same_directory(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Result<void> write_garden_file_fs(const fs::path& root, std::string_view path,
                                  std::string_view bytes) {
  TAVLO_TRY(check_filesystem_garden_root(root));
  const GardenParentDir parent = TAVLO_TRY(open_garden_parent(root, path, true));
  TAVLO_TRY(refuse_link_entry(parent.dir.get(), parent.name, path));
  if (auto written = write_file_durably_at(parent.dir.get(), parent.name, bytes); !written) {
    return std::unexpected(with_path(std::move(written.error()), path));
  }
  // Through the same directory descriptor.
  return verify_written(parent.dir.get(), parent.name, path, bytes);
}

namespace {

// The folder part of a Garden path ("" for an entry of the root).
std::string_view parent_folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The lower-case hex BLAKE3 of the open file's bytes from its offset, read a piece at a time.
Result<std::string> digest_open_file(int fd, std::string_view path) {
  Blake3Hasher hasher;
  std::string piece(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return path_error(errno, path);
    }
    if (n == 0) break;
    hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finalize_hex();
}

// verify_written for bytes known by their length and digest (made a piece at a time, never
// held): the file read back a piece at a time and its digest compared.
Result<void> verify_written_digest(int dir_fd, const std::string& name, std::string_view path,
                                   std::size_t size, const Blake3Digest& digest) {
  Fd file(::openat(dir_fd, name.c_str(), kFileReadOpenFlags));
  if (file.get() < 0) return garden_resolution_error(errno, path);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return path_error(errno, path);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size ||
      TAVLO_TRY(digest_open_file(file.get(), path)) != to_hex(digest)) {
    return fail("Garden write verification failed for " + std::string(path));
  }
  return {};
}

}  // namespace

Result<std::string> copy_garden_file_aside_fs(const fs::path& root, std::string_view from,
                                              const CopyNamer& name_copy) {
  TAVLO_TRY(check_filesystem_garden_root(root));
  const GardenParentDir parent = TAVLO_TRY(open_garden_parent(root, from, false));
  TAVLO_TRY(refuse_link_entry(parent.dir.get(), parent.name, from));
  Fd source(::openat(parent.dir.get(), parent.name.c_str(), kFileReadOpenFlags));
  if (source.get() < 0) return garden_resolution_error(errno, from);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return path_error(errno, from);
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorKind::invalid_input, "Not a regular file: " + std::string(from));
  }

  Blake3Hasher hasher;
  auto temp = stage_copy_durably_at(parent.dir.get(), source.get(),
                                    [&](std::string_view piece) { hasher.update(piece); });
  if (!temp) return std::unexpected(with_path(std::move(temp.error()), from));
  const std::string digest = hasher.finalize_hex();
  auto to = name_copy(digest);
  if (to && parent_folder_of(*to) != parent_folder_of(from)) {
    to = fail("A copy set aside must stay beside its file: " + *to);
  }
  if (!to) {
    ::unlinkat(parent.dir.get(), temp->c_str(), 0);
    return std::unexpected(std::move(to.error()));
  }
  const std::string name(last_part(*to));
  TAVLO_TRY(refuse_link_entry(parent.dir.get(), name, *to));
  if (auto published = publish_staged_file_at(parent.dir.get(), *temp, name); !published) {
    return std::unexpected(with_path(std::move(published.error()), *to));
  }
  Fd copy(::openat(parent.dir.get(), name.c_str(), kFileReadOpenFlags));
  if (copy.get() < 0) return garden_resolution_error(errno, *to);
  if (TAVLO_TRY(digest_open_file(copy.get(), *to)) != digest) {
    return fail("Garden write verification failed for " + *to);
  }
  return std::move(*to);
}

StagedGardenFile& StagedGardenFile::operator=(StagedGardenFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    bytes_ = std::move(other.bytes_);
    borrowed_ = std::exchange(other.borrowed_, std::nullopt);
    pieces_ = std::move(other.pieces_);
    pieces_size_ = other.pieces_size_;
    pieces_digest_ = other.pieces_digest_;
    dir_ = std::move(other.dir_);
    temp_ = std::exchange(other.temp_, {});
    replaced_ = std::move(other.replaced_);
  }
  return *this;
}

void StagedGardenFile::discard() {
  if (dir_.valid() && !temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  temp_.clear();
}

void StagedGardenFile::hold_pieces() {
  if (!pieces_) return;
  std::string held;
  pieces_([&held](std::string_view piece) { held += piece; });
  pieces_ = nullptr;
  bytes_ = std::move(held);
}

namespace {

// The bytes `write` makes, written to `fd` as they come; their length and digest into `size`
// and `digest`. The first failed write is answered (the pieces after it are not written).
Result<void> write_pieces(int fd, const StagedGardenFile::PieceWriter& write, std::size_t& size,
                          Blake3Digest& digest) {
  Blake3Hasher hasher;
  Result<void> written;
  size = 0;
  write([&](std::string_view piece) {
    if (!written) return;
    written = write_all_to(fd, piece);
    hasher.update(piece);
    size += piece.size();
  });
  if (written) digest = hasher.finalize();
  return written;
}

}  // namespace

void stage_garden_file_fs(const fs::path& root, StagedGardenFile& staged) {
  if (!check_filesystem_garden_root(root)) return;
  // A missing folder is made by the publish, when the write is really made.
  auto parent = open_garden_parent(root, staged.path_, false);
  if (!parent) return;
  auto temp = staged.pieces_ ? stage_filled_durably_at(parent->dir.get(),
                                                       [&](int fd) {
                                                         return write_pieces(fd, staged.pieces_,
                                                                             staged.pieces_size_,
                                                                             staged.pieces_digest_);
                                                       })
                             : stage_file_durably_at(parent->dir.get(), staged.bytes());
  if (!temp) return;
  staged.dir_ = std::move(parent->dir);
  staged.temp_ = std::move(*temp);
}

Result<void> publish_garden_file_fs(const fs::path& root, StagedGardenFile& staged) {
  const std::string& path = staged.path_;
  if (staged.temp_.empty()) {
    staged.hold_pieces();
    return write_garden_file_fs(root, path, staged.bytes());
  }
  TAVLO_TRY(check_filesystem_garden_root(root));
  const GardenParentDir parent = TAVLO_TRY(open_garden_parent(root, path, true));
  if (!same_directory(parent.dir.get(), staged.dir_.get())) {
    // The folder was moved or replaced since: the bytes go where the path leads now.
    staged.discard();
    staged.hold_pieces();
    return write_garden_file_fs(root, path, staged.bytes());
  }
  TAVLO_TRY(refuse_link_entry(parent.dir.get(), parent.name, path));
  staged.replaced_ =
      Fd(::openat(parent.dir.get(), parent.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  auto published = publish_staged_file_at(parent.dir.get(), staged.temp_, parent.name);
  staged.temp_.clear();  // renamed, or removed by the failed rename
  if (!published) return std::unexpected(with_path(std::move(published.error()), path));
  if (staged.pieces_) {
    return verify_written_digest(parent.dir.get(), parent.name, path, staged.pieces_size_,
                                 staged.pieces_digest_);
  }
  return verify_written(parent.dir.get(), parent.name, path, staged.bytes());
}

Result<bool> garden_path_exists_fs(const fs::path& root, std::string_view path) {
  struct stat st {};
  if (::stat(full_path(root, path).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return path_error(errno, path);
}

bool garden_file_holds_fs(const fs::path& root, std::string_view path, std::string_view bytes) {
  Fd fd(open_beneath(root, path, kFileReadOpenFlags));
  if (fd.get() < 0) return false;
  const Result<bool> holds = open_file_holds(fd.get(), path, bytes);
  return holds && *holds;
}

Result<GardenEntry> garden_entry_kind_fs(const fs::path& root, std::string_view path) {
  TAVLO_TRY(check_stays_inside(root, path));
  struct stat st {};
  if (::lstat(full_path(root, path).c_str(), &st) != 0) return path_error(errno, path);
  if (S_ISLNK(st.st_mode)) return symlink_refusal(path);
  return GardenEntry{std::string(last_part(path)), std::string(path), S_ISREG(st.st_mode),
                     S_ISDIR(st.st_mode)};
}

GardenDirListing build_garden_dir_piece(GardenDirPiece&& piece) {
  if (piece.built) return std::move(*piece.built);
  GardenDirListing listing;
  const std::string_view dir = piece.dir;
  const std::string& records = piece.records;
  std::size_t next_error = 0;  // the first of `kind_errors` not behind the entry
  std::uint32_t index = 0;
  for (std::size_t at = 0; at < records.size(); ++index) {
    const auto type = static_cast<unsigned char>(records[at]);
    const auto length = static_cast<unsigned char>(records[at + 1]);
    const std::string_view name(records.data() + at + 2, length);
    at += 2 + std::size_t{length};
    while (next_error < piece.kind_errors.size() && piece.kind_errors[next_error].first < index)
      ++next_error;
    auto refuse = [&](Error error) {
      listing.refused.push_back(
          RefusedGardenEntry{lossy_utf8(name), shown_path(dir, name), std::move(error)});
    };
    if (!is_valid_utf8(name)) {
      refuse(Error{"Garden filename must be UTF-8", 0, ErrorKind::invalid_input});
      continue;
    }
    auto path =
        dir.empty() ? normalize_garden_path(name) : join_garden_path_owned(dir, std::string(name));
    if (!path) {
      refuse(std::move(path.error()));
      continue;
    }
    if (next_error < piece.kind_errors.size() && piece.kind_errors[next_error].first == index) {
      refuse(io_error_at(piece.kind_errors[next_error].second, *path));
      continue;
    }
    if (type == DT_LNK) {
      refuse(symlink_refusal(*path).error());
      continue;
    }
    listing.entries.push_back(
        GardenEntry{std::string(name), std::move(*path), type == DT_REG, type == DT_DIR});
  }
  return listing;
}

Result<GardenDirListing> list_garden_dir_tolerant_fs(const fs::path& root, std::string_view dir) {
  GardenDirListing whole;
  TAVLO_TRY(list_garden_dir_in_pieces_fs(root, dir, SIZE_MAX, [&](GardenDirPiece&& all) {
    whole = build_garden_dir_piece(std::move(all));
  }));
  return whole;
}

Result<void> list_garden_dir_in_pieces_fs(const fs::path& root, std::string_view dir,
                                          std::size_t piece, const GardenDirPieceTaker& take) {
  const int fd = open_beneath(root, dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    if (errno == EXDEV) return symlink_refusal(dir);
    return path_error(errno, dir);
  }
  return list_open_dir_in_pieces(fd, dir, dir, std::max<std::size_t>(piece, 1), take);
}

Result<std::vector<GardenEntry>> list_garden_dir_fs(const fs::path& root, std::string_view dir) {
  return strict(list_garden_dir_tolerant_fs(root, dir));
}

Result<std::vector<GardenEntry>> list_garden_root_fs(const fs::path& root) {
  const std::string shown = lossy_utf8(root.native());
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return path_error(errno, shown);
  return strict(list_open_dir(fd, {}, shown));
}

namespace {

std::string both_paths(std::string_view from, std::string_view to) {
  return std::string(from) + " -> " + std::string(to);
}

// "Garden destination already exists: {to}" when `to` exists (links followed, as
// garden_path_exists_fs does). The no-replace guarantee itself rests on link(2) or
// RENAME_NOREPLACE; this gives the refusal its words.
Result<void> refuse_existing_destination(const fs::path& root, std::string_view to) {
  auto parent = open_garden_parent(root, to, false);
  if (!parent) {
    if (parent.error().os_code == ENOENT) return {};  // no parent, so no destination
    return std::unexpected(std::move(parent.error()));
  }
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, 0) == 0) {
    return fail("Garden destination already exists: " + std::string(to));
  }
  if (errno != ENOENT) return std::unexpected(io_error_at(errno, to));
  return {};
}

Result<void> remove_tree_at(int parent_fd, const std::string& name, std::string_view path);

// Removes the entries of the open directory `dir_fd` (Garden path `dir`) and everything below
// them. The directory is read whole first, so a link or a non-UTF-8 name in it stops the removal
// before anything in it is removed, as the listing would.
Result<void> remove_children(int dir_fd, std::string_view dir) {
  struct Child {
    std::string name;
    std::string path;
  };
  std::vector<Child> children;
  {
    const int listed = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return std::unexpected(io_error_at(errno, dir));
    DIR* stream = ::fdopendir(listed);
    if (stream == nullptr) {
      const int code = errno;
      ::close(listed);
      return std::unexpected(io_error_at(code, dir));
    }
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{stream};
    ::rewinddir(stream);  // the duplicate shares the position of `dir_fd`
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(stream);
      if (item == nullptr) {
        if (errno != 0) return std::unexpected(io_error_at(errno, dir));
        break;
      }
      const std::string_view name(item->d_name);
      if (name == "." || name == "..") continue;
      if (!is_valid_utf8(name)) return fail("Garden filename must be UTF-8");
      auto path = TAVLO_TRY(join_garden_path_owned(dir, std::string(name)));
      TAVLO_TRY(refuse_link_entry(dir_fd, std::string(name), path));
      children.push_back(Child{std::string(name), std::move(path)});
    }
  }
  for (const Child& child : children) {
    TAVLO_TRY(remove_tree_at(dir_fd, child.name, child.path));
  }
  return {};
}

// Removes the entry `name` of the open directory `parent_fd` (Garden path `path`) with
// everything below it.
Result<void> remove_tree_at(int parent_fd, const std::string& name, std::string_view path) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(io_error_at(errno, path));
  }
  if (S_ISLNK(st.st_mode)) return garden_resolution_error(ELOOP, path);
  if (S_ISREG(st.st_mode)) {
    if (fs_fault_due(FsCall::unlink) || ::unlinkat(parent_fd, name.c_str(), 0) != 0) {
      return std::unexpected(io_error_at(errno, path));
    }
    return {};
  }
  // Anything but a directory fails here, where the listing would.
  Fd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return garden_resolution_error(errno, path);
  TAVLO_TRY(remove_children(dir.get(), path));
  if (fs_fault_due(FsCall::rmdir) || ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(io_error_at(errno, path));
  }
  return {};
}

}  // namespace

Result<void> remove_garden_tree_fs(const fs::path& root, std::string_view path) {
  const GardenParentDir parent = TAVLO_TRY(open_garden_parent(root, path, false));
  return remove_tree_at(parent.dir.get(), parent.name, path);
}

Result<void> move_garden_file_fs(const fs::path& root, std::string_view from, std::string_view to) {
  TAVLO_TRY(refuse_existing_destination(root, to));
  const GardenParentDir target = TAVLO_TRY(open_garden_parent(root, to, true));
  const GardenParentDir source = TAVLO_TRY(open_garden_parent(root, from, false));
  TAVLO_TRY(refuse_link_entry(source.dir.get(), source.name, from));
  // link(2) fails with EEXIST when the destination appeared meanwhile: nothing is replaced.
  if (fs_fault_due(FsCall::link) || ::linkat(source.dir.get(), source.name.c_str(),
                                             target.dir.get(), target.name.c_str(), 0) != 0) {
    return std::unexpected(io_error_at(errno, both_paths(from, to)));
  }
  // The new name is on the device before the old one goes, so a crash never loses both.
  if (auto flushed = flush_directory(target.dir.get()); !flushed) {
    return std::unexpected(with_path(std::move(flushed.error()), to));
  }
  if (fs_fault_due(FsCall::unlink) || ::unlinkat(source.dir.get(), source.name.c_str(), 0) != 0) {
    return std::unexpected(io_error_at(errno, from));
  }
  if (auto flushed = flush_directory(source.dir.get()); !flushed) {
    return std::unexpected(with_path(std::move(flushed.error()), from));
  }
  return {};
}

Result<void> rename_garden_entry_fs(const fs::path& root, std::string_view from,
                                    std::string_view to) {
  TAVLO_TRY(refuse_existing_destination(root, to));
  const GardenParentDir source = TAVLO_TRY(open_garden_parent(root, from, false));
  const GardenParentDir target = TAVLO_TRY(open_garden_parent(root, to, false));
  TAVLO_TRY(refuse_link_entry(source.dir.get(), source.name, from));
  if (fs_fault_due(FsCall::rename))
    return std::unexpected(io_error_at(errno, both_paths(from, to)));
  // RENAME_NOREPLACE keeps an entry that appeared since the check; file systems without it get
  // the plain rename after the check.
  int renamed = ::renameat2(source.dir.get(), source.name.c_str(), target.dir.get(),
                            target.name.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && errno == EINVAL) {
    renamed =
        ::renameat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str());
  }
  if (renamed != 0) return std::unexpected(io_error_at(errno, both_paths(from, to)));
  return {};
}

}  // namespace tavlo::app
