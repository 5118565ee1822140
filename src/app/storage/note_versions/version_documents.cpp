#include "app/storage/note_versions/version_documents.h"

#include <span>
#include <utility>
#include <variant>

#include "app/storage/garden/garden_files.h"
#include "app/storage/garden/garden_path.h"
#include "base/hash.h"
#include "base/hex.h"
#include "vimo/diff_calc/text_update.h"
#include "vimo/export/export.h"

namespace tavlo::app {

namespace {

// A version holds one note's title and body; a note file is at most 16 MiB.
constexpr FileReadLimit kVersionFileLimit{256 * 1024 * 1024, "version files"};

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

Result<std::vector<std::uint8_t>> VersionDocument::export_shallow() {
  vimo::commit(doc_);
  auto bytes = vimo::vimo_export(doc_, vimo::export_mode::ShallowSnapshot{doc_.oplog_frontiers()});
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

Result<VersionDocument> load_version_document(const GardenRoot& root, std::string_view versions_dir,
                                              const domain::RevisionRef& ref) {
  const std::string bytes = TAVLO_TRY(read_checked_version_file(root, versions_dir, ref));
  return VersionDocument::from_bytes(bytes);
}

}  // namespace tavlo::app
