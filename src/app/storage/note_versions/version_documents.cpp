#include "app/storage/note_versions/version_documents.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "app/storage/notes/verified_garden.h"
#include "base/hash.h"
#include "base/hex.h"
#include "vimo/diff_calc/text_update.h"
#include "vimo/export/export.h"

namespace tavlo::app {

namespace {

// A version holds one note's title and body; a note file is at most 16 MiB.
constexpr FileReadLimit kVersionFileLimit{256 * 1024 * 1024, "version files"};
// Version files are tens of kilobytes: a task digests a few of them.
constexpr std::size_t kDigestsPerTask = 8;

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
  auto handler = doc_.get_text(name);
  return handler ? vimo::vimo_text_to_string(*handler) : std::string();
}

Result<void> VersionDocument::set_texts(std::string_view title, std::string_view body,
                                        std::optional<domain::RevisionSource> source) {
  const vimo::TextUpdateOptions options;  // no time limit
  auto update = [&](std::string_view name, std::string_view next, bool by_line) -> Result<void> {
    auto handler = doc_.get_text(name);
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

Result<std::vector<std::uint8_t>> VersionDocument::export_shallow(int lz4_level) {
  vimo::commit(doc_);
  auto bytes = vimo::vimo_export(
      doc_, vimo::export_mode::ShallowSnapshot{doc_.oplog_frontiers(), lz4_level});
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
    return fail(ErrorKind::invalid_input, "Version checksum mismatch");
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
  std::vector<std::optional<Error>> failures(files.size());
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, files.size(), kDigestsPerTask),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          auto bytes = reader.read(files[i], kVersionFileLimit);
          if (!bytes) {
            failures[i] = std::move(bytes.error());
          } else if (blake3_hex(*bytes) != refs[i].revision) {
            failures[i] = Error{"Version checksum mismatch", 0, ErrorKind::invalid_input};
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
  return VersionDocument::from_bytes(bytes);
}

}  // namespace tavlo::app
