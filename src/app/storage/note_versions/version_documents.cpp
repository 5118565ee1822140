#include "app/storage/note_versions/version_documents.h"

#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>

#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/notes/verified_garden.h"
#include "base/hash.h"
#include "base/hex.h"
#include "base/time.h"
#include "vimo/diff_calc/text_update.h"
#include "vimo/export/export_mode.h"

namespace tavlo::app {

namespace {

// A version holds one note's title and body; a note file is at most 16 MiB.
constexpr FileReadLimit kVersionFileLimit{256 * 1024 * 1024, "version files"};
// Version files are tens of kilobytes: a task digests a few of them.
constexpr std::size_t kDigestsPerTask = 8;

// What identifies one state of a file: any write to it or any rename over it changes one of
// these (the change time is the kernel's, which no program sets).
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  std::int64_t changed_ms = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      ns(st.st_mtim),
                      ns(st.st_ctim),
                      ns(st.st_ctim) / 1'000'000};
}

// A file changed this long before its digest was checked cannot change again unnoticed with the
// same identity: file systems stamp changes with a clock of at most two seconds' granularity.
constexpr std::int64_t kSettledMs = 2'000;

// The file system's own clock as it stood at some moment before the files are looked at: the
// change time of the versions directory, which every version written or removed in it (this
// save's version included) moved forward. A file whose change time is older than that reading can
// only change again with a later stamp than the one it was seen with; one stamped as late is
// read in full. Being the file system's own stamps, the comparison holds whatever its timestamp
// granularity and however its clock stands against this machine's.
std::optional<std::int64_t> directory_changed_ns(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}
constexpr std::size_t kMaxDigestedFiles = 65'536;

// The version files of a file-system Garden whose digest matched their name, with
// the identity they had when they were read. Maintenance checks every version it keeps before it
// gives any up; a version file is never rewritten (its name is its digest), so a file whose
// identity has not changed since its bytes matched still holds those bytes, and its check need
// not read them again. A file written, replaced or removed since has another identity (or none)
// and is read in full; so is one that changed too shortly before it was read.
class DigestedFiles {
 public:
  bool holds(const std::string& path, const FileIdentity& identity) {
    const std::lock_guard lock(mutex_);
    const auto found = files_.find(path);
    return found != files_.end() && found->second == identity;
  }
  void remember(std::string path, const FileIdentity& identity) {
    const std::lock_guard lock(mutex_);
    if (files_.size() >= kMaxDigestedFiles) files_.clear();
    files_.insert_or_assign(std::move(path), identity);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, FileIdentity> files_;
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string update_error_text(const vimo::TextUpdateError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

}  // namespace

std::string_view version_source_name(domain::RevisionSource source) {
  switch (source) {
    case domain::RevisionSource::before_pairing:
      return "BeforePairing";
    case domain::RevisionSource::shared_garden:
      return "SharedGarden";
    case domain::RevisionSource::pairing_resolution:
      return "PairingResolution";
    case domain::RevisionSource::before_restore:
      return "BeforeRestore";
    case domain::RevisionSource::restored_version:
      return "RestoredVersion";
  }
  return "";
}

bool is_revision_identity(std::string_view revision) {
  if (revision.size() != 64) return false;
  for (char c : revision) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

Result<std::string> version_file_path(std::string_view versions_dir, std::string_view revision) {
  std::string name(revision);
  name += ".vimo";
  return join_garden_path_owned(versions_dir, std::move(name));
}

VersionDocument VersionDocument::empty() {
  vimo::VimoDoc doc = vimo::vimo_doc_new();
  vimo::start_auto_commit(doc);
  return VersionDocument(std::move(doc));
}

Result<VersionDocument> VersionDocument::from_bytes(std::string_view bytes) {
  auto doc = vimo::vimo_from_snapshot(as_bytes(bytes));
  if (!doc) return fail(ErrorKind::invalid_input, doc.error().message());
  return VersionDocument(std::move(*doc));
}

std::string VersionDocument::text(std::string_view name) const {
  auto handler = vimo::vimo_get_text(doc_, name);
  return handler ? vimo::vimo_text_to_string(*handler) : std::string();
}

bool VersionDocument::text_equals(std::string_view name, std::string_view expected) const {
  auto handler = vimo::vimo_get_text(doc_, name);
  if (!handler) return expected.empty();
  if (vimo::vimo_text_len(*handler, vimo::PositionUnit::bytes) != expected.size()) return false;
  return vimo::vimo_text_to_string(*handler) == expected;
}

void VersionDocument::make_editable() const {
  for (std::string_view name : {kVersionTitleText, kVersionBodyText}) {
    // The length in entities is known only to the editable form, which it builds.
    if (auto handler = vimo::vimo_get_text(doc_, name)) {
      (void)vimo::vimo_text_len(*handler, vimo::PositionUnit::entity);
    }
  }
}

Result<void> VersionDocument::set_texts(std::string_view title, std::string_view body,
                                        std::optional<domain::RevisionSource> source) {
  const vimo::TextUpdateOptions options;  // no time limit
  auto update = [&](std::string_view name, std::string_view next, bool by_line) -> Result<void> {
    auto handler = vimo::vimo_get_text(doc_, name);
    if (!handler) return fail("Invalid root container name: " + std::string(name));
    auto done = by_line ? vimo::vimo_text_update_by_line(*handler, next, options)
                        : vimo::vimo_text_update(*handler, next, options);
    if (!done) return fail(update_error_text(done.error()));
    return {};
  };
  TAVLO_TRY(update(kVersionTitleText, title, false));
  TAVLO_TRY(update(kVersionBodyText, body, true));
  if (source) TAVLO_TRY(update(kVersionSourceText, version_source_name(*source), false));
  return {};
}

std::uint64_t VersionDocument::history_length() const {
  std::uint64_t total = 0;
  const vimo::VersionVector vv = vimo::oplog_vv(doc_);
  for (const auto& [peer, end] : vv.entries()) {
    if (end > 0) total += static_cast<std::uint64_t>(end);
  }
  return total;
}

Result<std::vector<std::uint8_t>> VersionDocument::export_shallow(int lz4_level) {
  vimo::commit(doc_);
  auto bytes = vimo::vimo_export(
      doc_, vimo::export_mode::ShallowSnapshot{vimo::oplog_frontiers(doc_), lz4_level});
  if (!bytes) return fail(bytes.error().message());
  return std::move(*bytes);
}

Result<std::string> read_checked_version_file(const GardenRoot& root, std::string_view versions_dir,
                                              const domain::RevisionRef& ref) {
  if (!is_revision_identity(ref.revision)) {
    return fail(ErrorKind::invalid_input, "Invalid revision identity");
  }
  const std::string path = TAVLO_TRY(version_file_path(versions_dir, ref.revision));
  std::string bytes = TAVLO_TRY(read_garden_file(root, path, kVersionFileLimit));
  // Byte for byte: the stored digest is lower case, so an upper-case identity never matches.
  if (blake3_hex(bytes) != ref.revision) {
    return fail(ErrorKind::invalid_input, "Version checksum mismatch: " + path);
  }
  return bytes;
}

Result<void> check_version_files(const GardenRoot& root, std::string_view versions_dir,
                                 std::span<const domain::RevisionRef> refs) {
  std::vector<GardenEntry> files;
  files.reserve(refs.size());
  for (const domain::RevisionRef& ref : refs) {
    if (!is_revision_identity(ref.revision)) {
      return fail(ErrorKind::invalid_input, "Invalid revision identity");
    }
    std::string name = ref.revision + ".vimo";
    std::string path = TAVLO_TRY(version_file_path(versions_dir, ref.revision));
    files.push_back(GardenEntry{std::move(name), std::move(path), true, false});
  }
  // The files are read within moments of each other: one marker check covers them all, and
  // the manifest write that follows checks it again.
  const VerifiedGarden garden = TAVLO_TRY(VerifiedGarden::open(root));
  const GardenDirReader reader(garden, versions_dir);
  const GardenLocation& where = root.location();
  const std::int64_t started_ms = now_unix_ms();
  // Taken before any file is looked at (see directory_changed_ns).
  const std::optional<std::int64_t> dir_changed_ns =
      where.is_filesystem() ? directory_changed_ns((where.root_dir() / versions_dir).string())
                            : std::nullopt;
  const auto settled = [&](const FileIdentity& seen) {
    return seen.changed_ms < started_ms - kSettledMs ||
           (dir_changed_ns && seen.changed_ns < *dir_changed_ns);
  };
  // Kept with the Garden's caches; without them every file is read.
  DigestedFiles* const digested = garden_cache<DigestedFiles>(root);
  std::vector<std::optional<Error>> failures(files.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), kDigestsPerTask),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        // Its identity is taken before the bytes are read: a change while they are
                        // read gives the file another identity.
                        std::optional<FileIdentity> seen;
                        std::string key;
                        if (where.is_filesystem()) {
                          key = (where.root_dir() / files[i].path).string();
                          seen = file_identity(key);
                          if (seen && digested != nullptr && digested->holds(key, *seen)) {
                            continue;
                          }
                        }
                        auto bytes = reader.read(files[i], kVersionFileLimit);
                        if (!bytes) {
                          failures[i] = std::move(bytes.error());
                        } else if (blake3_hex(*bytes) != refs[i].revision) {
                          failures[i] = Error{"Version checksum mismatch: " + files[i].path, 0,
                                              ErrorKind::invalid_input};
                        } else if (seen && digested != nullptr && settled(*seen)) {
                          digested->remember(std::move(key), *seen);
                        }
                      }
                    });
  for (std::optional<Error>& failure : failures) {
    if (failure) return std::unexpected(std::move(*failure));
  }
  return {};
}

Result<VersionDocument> load_version_document(const GardenRoot& root, std::string_view versions_dir,
                                              const domain::RevisionRef& ref) {
  const std::string bytes = TAVLO_TRY(read_checked_version_file(root, versions_dir, ref));
  auto doc = VersionDocument::from_bytes(bytes);
  if (!doc) {
    // Named like the other refusals of the file.
    doc.error().message += ": " + TAVLO_TRY(version_file_path(versions_dir, ref.revision));
  }
  return doc;
}

Result<VersionDocument> read_back_version(const GardenRoot& root, std::string_view versions_dir,
                                          const domain::RevisionRef& ref, std::string_view body) {
  VersionDocument stored = TAVLO_TRY(load_version_document(root, versions_dir, ref));
  if (!stored.text_equals(kVersionBodyText, body)) return fail("Version verification failed");
  // The next version is derived from this document by editing its texts, which first turns
  // their stored form into the editable one: done here, beside the save's writes, rather than
  // when the next save is waiting for it.
  stored.make_editable();
  return stored;
}

}  // namespace tavlo::app
