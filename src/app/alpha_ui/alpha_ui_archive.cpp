/*
 * Checks a zip held in memory against a manifest, unpacks it below an existing folder, and
 * compares the unpacked release.json with the same manifest. check_alpha_ui_archive opens the zip
 * and yields the AlphaUiArchive that unpack_alpha_ui_archive then reads, and
 * read_alpha_ui_archive_manifest works on the folder left by unpacking. Both the check and the
 * unpacking pass entry names through check_alpha_ui_archive_entry, so they agree on the paths.
 * Sizes are the declared ones during the check; the real byte counts are compared with them only
 * while unpacking.
 */
#include "app/alpha_ui/alpha_ui_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <unordered_set>
#include <vector>

#include "base/error_text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "records/garden/alpha_ui_records.h"

namespace tavlo::app {

namespace fs = std::filesystem;

// Owns the open zip handle. zip_discard closes it without writing anything back, which suits an
// archive opened read-only.
struct AlphaUiArchive::Impl {
  zip_t* zip = nullptr;
  ~Impl() {
    if (zip) zip_discard(zip);
  }
};

// The constructor, moves and destructor are defined here, below Impl, because destroying a
// unique_ptr needs the complete type.
AlphaUiArchive::AlphaUiArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AlphaUiArchive::AlphaUiArchive(AlphaUiArchive&&) noexcept = default;
AlphaUiArchive& AlphaUiArchive::operator=(AlphaUiArchive&&) noexcept = default;
AlphaUiArchive::~AlphaUiArchive() = default;

namespace {

constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kSymlinkType = 0120000;

std::unexpected<Error> refuse_archive(std::string message) {
  return fail(ErrorKind::invalid_input, std::move(message));
}

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// What the checks and the unpacking need to know of one entry. entry_info fills name and size by
// position, so they must stay the first two members.
struct EntryInfo {
  std::string name;
  std::uint64_t size = 0;  // declared uncompressed size
  AlphaUiArchiveEntry entry() const { return {name, made_on_unix, unix_mode}; }
  bool made_on_unix = false;
  std::uint32_t unix_mode = 0;
};

// Reads an entry's directory data without unpacking it. An entry for which libzip reports no name
// or no size is refused, since later steps depend on both.
Result<EntryInfo> entry_info(zip_t* zip, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
      !(st.valid & ZIP_STAT_SIZE))
    return refuse_archive(zip_strerror(zip));
  EntryInfo info{st.name, st.size};
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    info.made_on_unix = true;
    // Unix mode bits sit in the upper 16 bits: attributes 0xA1FF0000 give 0xA1FF, octal 0120777,
    // whose type bits under kFileTypeMask are 0120000, a symbolic link.
    info.unix_mode = attributes >> 16;
  }
  return info;
}

Result<ZipFile> open_entry(zip_t* zip, zip_uint64_t index) {
  ZipFile file(zip_fopen_index(zip, index, 0));
  if (!file) return refuse_archive(zip_strerror(zip));
  return file;
}

// Splits on '/' and drops empty parts, so "ui//js/" gives "ui" and "js". The parts are views into
// `path`, which must outlive them.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Opens (making it when missing) the folder `name` inside `parent`, never through a link.
Result<UniqueFd> enter_dir(int parent, std::string_view name, std::string_view shown) {
  const std::string n(name);
  // An existing folder is no error, because many entries share the same parents. If the name is
  // taken by something other than a folder, the openat below fails.
  if (::mkdirat(parent, n.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(io_error_at(errno, shown));
  UniqueFd fd(::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_at(errno, shown));
  return fd;
}

// write may take fewer bytes than asked, so this goes on from where it stopped until all are
// written, and retries when a signal interrupts.
Result<> write_all(int fd, const char* data, std::size_t size, std::string_view shown) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_at(errno, shown));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes one entry below `root`. Each folder is opened relative to the descriptor of its parent,
// so no full path is resolved again along the way.
Result<> unpack_entry(zip_t* zip, zip_uint64_t index, int root) {
  const EntryInfo info = TAVLO_TRY(entry_info(zip, index));
  ZipFile file = TAVLO_TRY(open_entry(zip, index));
  const std::string path = TAVLO_TRY(check_alpha_ui_archive_entry(info.entry()));
  const auto parts = components_of(path);
  // Taken from the raw name, because the checked path has lost its trailing slash.
  const bool is_dir = info.name.ends_with('/') || info.name.ends_with('\\');
  if (!is_dir && info.made_on_unix && (info.unix_mode & kSymlinkType) == kSymlinkType)
    return refuse_archive("Alpha UI archive contains an unsupported entry");
  // Walk down from the destination, making each folder; a link on the way is refused by
  // O_NOFOLLOW rather than followed.
  UniqueFd dir(::dup(root));
  if (dir.get() < 0) return fail_errno();
  // For "ui/js/app.js" this is 2 and the leaf is "app.js"; for the folder entry "ui/js/" it is
  // also 2 and nothing is left to write. "release.json" gives 0 and lands directly in the root.
  const std::size_t folders = is_dir ? parts.size() : parts.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) dir = TAVLO_TRY(enter_dir(dir.get(), parts[i], path));
  if (is_dir) return {};

  const std::string leaf(parts.back());
  // O_EXCL makes a file that already exists an error instead of overwriting it, so unpacking twice
  // into the same destination fails.
  UniqueFd out(::openat(dir.get(), leaf.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return std::unexpected(io_error_at(errno, path));
  // Adding 1 to the largest value below would wrap to 0.
  if (info.size == std::numeric_limits<std::uint64_t>::max())
    return fail(ErrorKind::limit_exceeded, "Alpha UI contents are too large");
  std::array<char, kAlphaUiCopyBuffer> buffer;
  std::uint64_t left = info.size + 1;  // one byte more shows an entry longer than declared
  std::uint64_t copied = 0;
  // With a declared size of 10, up to 11 bytes are asked for: an entry holding 12 stops at 11 and
  // one holding 7 ends at 7, and both differ from 10 and are refused.
  while (left > 0) {
    const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(buffer.size(), left));
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), want);
    if (n < 0) return refuse_archive(zip_file_strerror(file.get()));
    if (n == 0) break;
    TAVLO_TRY(write_all(out.get(), buffer.data(), static_cast<std::size_t>(n), path));
    copied += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  if (copied != info.size)
    return refuse_archive("Alpha UI archive contents do not match their declared size");
  return {};
}

// Flushes every file and folder below the open folder `dir` (and `dir` itself) to the storage
// device. Done once after all entries are written rather than after each: the first flush then
// commits the file system's journal for all of them, and the rest find little left to do.
Result<> flush_tree(int dir, const std::string& shown) {
  // The duplicate lets closedir close its own descriptor while `dir` stays open for openat and the
  // final fsync. Duplicates share one read position, hence the rewind before reading.
  UniqueFd listing(::dup(dir));
  if (listing.get() < 0) return fail_errno();
  DIR* stream = ::fdopendir(listing.get());
  if (!stream) return std::unexpected(io_error_at(errno, shown));
  listing.release();  // the stream owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, ::closedir);
  ::rewinddir(stream);
  while (const dirent* e = ::readdir(stream)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = shown + "/" + std::string(name);
    UniqueFd fd(::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_error_at(errno, child));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_at(errno, child));
    if (S_ISDIR(st.st_mode)) {
      TAVLO_TRY(flush_tree(fd.get(), child));
    } else if (::fsync(fd.get()) != 0) {
      return std::unexpected(io_error_at(errno, child));
    }
  }
  // The folder comes last, after everything in it has been flushed.
  if (::fsync(dir) != 0) return std::unexpected(io_error_at(errno, shown));
  return {};
}

}  // namespace

// Returns the name in its normal form, "ui//js/app.js" becoming "ui/js/app.js". Only "ui",
// anything below it, and a top-level "release.json" are accepted.
Result<std::string> check_alpha_ui_archive_entry(const AlphaUiArchiveEntry& entry) {
  const std::string_view name = entry.name;
  if (name.empty() || name.find('\0') != std::string_view::npos || name.starts_with('/'))
    return refuse_archive("Alpha UI archive contains an unsafe path");
  const auto parts = components_of(name);
  if (parts.empty()) return refuse_archive("Alpha UI archive contains an unsafe path");
  for (const auto part : parts) {
    if (part == "." || part == "..")
      return refuse_archive("Alpha UI archive contains an unsafe path");
  }
  if (entry.made_on_unix && (entry.unix_mode & kFileTypeMask) == kSymlinkType)
    return refuse_archive("Alpha UI archive contains a symbolic link");
  const bool in_ui = parts.front() == "ui";
  const bool metadata = parts.size() == 1 && parts.front() == "release.json";
  if (!in_ui && !metadata) return refuse_archive("Alpha UI archive has an unexpected root entry");
  std::string path;
  for (const auto part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

Result<AlphaUiArchive> check_alpha_ui_archive(std::string_view bytes,
                                              const domain::AlphaUiManifest& manifest) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, and it makes no copy either: `bytes` must stay
  // alive and unchanged as long as the returned archive is used.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!zip) {
    // The text belongs to `error`, so it is copied before zip_error_fini. A successful open takes
    // over the source; after a failed one it still has to be freed here.
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (source) zip_source_free(source);
    return refuse_archive("Invalid Alpha UI archive: " + reason);
  }
  zip_error_fini(&error);
  // The handle gets its owner before the checks start, so each early return below closes it.
  auto impl = std::make_unique<AlphaUiArchive::Impl>();
  impl->zip = zip;
  AlphaUiArchive archive(std::move(impl));

  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count <= 0 || count > static_cast<zip_int64_t>(domain::kAlphaUiMaxFileCount))
    return refuse_archive("Alpha UI file count is invalid");
  std::unordered_set<std::string> seen;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const EntryInfo info = TAVLO_TRY(entry_info(zip, index));
    TAVLO_TRY(open_entry(zip, index));  // encrypted or unsupported entries fail here
    std::string path = TAVLO_TRY(check_alpha_ui_archive_entry(info.entry()));
    // Compares normal forms, so "ui/a" and "ui//a" count as the same path.
    if (!seen.insert(std::move(path)).second)
      return refuse_archive("Alpha UI archive contains duplicate paths");
    // Tested by subtraction before adding, so the sum cannot wrap and slip under the limit.
    if (info.size > std::numeric_limits<std::uint64_t>::max() - total)
      return fail(ErrorKind::limit_exceeded, "Alpha UI contents are too large");
    total += info.size;
    if (total > domain::kAlphaUiMaxUnpackedBytes)
      return fail(ErrorKind::limit_exceeded, "Alpha UI contents exceed the 25 MiB limit");
  }
  // The count covers every zip entry, folder entries included, and the manifest's file_count has
  // to match that.
  if (total != manifest.unpacked_bytes || static_cast<std::uint64_t>(count) != manifest.file_count)
    return refuse_archive("Alpha UI archive does not match its manifest");
  return archive;
}

// The destination must already exist and not itself be a link. The limits on count, total size and
// duplicates are not applied again here, and a failure leaves the entries written so far in place.
Result<> unpack_alpha_ui_archive(AlphaUiArchive& archive, const fs::path& destination) {
  zip_t* zip = archive.impl().zip;
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(io_error_at(errno, destination.string()));
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i)
    TAVLO_TRY(unpack_entry(zip, static_cast<zip_uint64_t>(i), root.get()));
  return flush_tree(root.get(), destination.string());
}

// Expects the unpacked folder. Errors while looking for ui/index.html and ui/_app count as the
// files being missing.
Result<> read_alpha_ui_archive_manifest(const fs::path& release_dir,
                                        const domain::AlphaUiManifest& manifest) {
  std::error_code ec;
  const bool has_index = fs::is_regular_file(release_dir / "ui" / "index.html", ec);
  const bool has_app = fs::is_directory(release_dir / "ui" / "_app", ec);
  if (!has_index || !has_app)
    return refuse_archive("Alpha UI archive is missing its application files");
  const fs::path file = release_dir / "release.json";
  // O_NONBLOCK keeps the open from waiting for a writer should the name turn out to be a FIFO.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(io_error_at(errno, file.string()));
  std::string text(kAlphaUiReleaseMetadataLimit, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_at(errno, file.string()));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  if (!is_valid_utf8(text)) return refuse_archive("stream did not contain valid UTF-8");
  const auto metadata = records::alpha_ui_archive_manifest_from_json(text);
  if (!metadata)
    return refuse_archive("Invalid Alpha UI release metadata: " + metadata.error().text());
  // The count and unpacked size are not compared here; check_alpha_ui_archive has matched those
  // against the zip itself.
  if (metadata->schema_version != manifest.schema_version ||
      metadata->channel != manifest.channel || metadata->generation != manifest.generation ||
      metadata->native_contract != manifest.native_contract ||
      metadata->published_at != manifest.published_at)
    return refuse_archive("Alpha UI archive metadata does not match its manifest");
  return {};
}

}  // namespace tavlo::app
