#pragma once
// The version document behind one saved version: a Vimo document with the root texts "title",
// "body" and "revision_source", stored as a shallow snapshot named by the BLAKE3 digest of its
// bytes. Only the note version store uses this; everyone else sees titles and bodies.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/garden/garden_root.h"
#include "base/error.h"
#include "domain/revision_ref.h"
#include "vimo/doc/vimo_doc.h"

namespace tavlo::app {

inline constexpr std::string_view kVersionTitleText = "title";
inline constexpr std::string_view kVersionBodyText = "body";
inline constexpr std::string_view kVersionSourceText = "revision_source";
// Every save writes a version, so its export sits on the save's path: LZ4's fast compressor
// packs a 100 KB note's version in a fraction of the time of the exports' high-compression
// default. The versions directory stays well under the size of full copies of the texts.
inline constexpr int kVersionLz4Level = 0;

// The name a version document keeps of why it was recorded: "BeforePairing" ... "RestoredVersion".
std::string_view version_source_name(domain::RevisionSource source);

// 64 hexadecimal digits of either case. Upper case passes here and fails the checksum later,
// since stored identities are lower case.
bool is_revision_identity(std::string_view revision);

// "{versions_dir}/{revision}.vimo", normalised.
Result<std::string> version_file_path(std::string_view versions_dir, std::string_view revision);

// One loaded or new version document, private to the call that made it; the handle releases it
// when it goes out of scope.
class VersionDocument {
 public:
  // A note's first document: empty, auto-commit on.
  static VersionDocument empty();
  // Imports a version file's bytes as a snapshot; a refused import gives its own text.
  static Result<VersionDocument> from_bytes(std::string_view bytes);

  // The whole root text `name`; empty when nothing wrote it.
  std::string text(std::string_view name) const;
  // Whether the root text `name` is `expected`; a length that differs answers without turning
  // the text into a string.
  bool text_equals(std::string_view name, std::string_view expected) const;
  // Builds the editable form of "title" and "body" now (set_texts would build it otherwise).
  void make_editable() const;
  // Makes "title" and "body" (and "revision_source" when a source is given) hold the note's
  // texts: the title by a character diff, the body by a line diff, so a version differs from
  // the one it was derived from by the edits alone.
  Result<void> set_texts(std::string_view title, std::string_view body,
                         std::optional<domain::RevisionSource> source);
  // Commits and exports a shallow snapshot at the current version: the file holds the state,
  // not the history it was edited through. Its blocks are packed with `lz4_level` (as
  // vimo::export_mode::ShallowSnapshot takes it).
  Result<std::vector<std::uint8_t>> export_shallow(int lz4_level = kVersionLz4Level);
  // How many operations the document's history counts. A version is derived from the newest one
  // before it, so a later version counts more than every earlier one of its note.
  std::uint64_t history_length() const;

 private:
  explicit VersionDocument(vimo::VimoDoc doc) : doc_(std::move(doc)) {}
  mutable vimo::VimoDoc doc_;  // reading a root text creates its handler
};

// Checks the identity ("Invalid revision identity"), reads "{revision}.vimo" and compares its
// digest with the identity byte for byte ("Version checksum mismatch"); answers the bytes.
Result<std::string> read_checked_version_file(const GardenRoot& root, std::string_view versions_dir,
                                              const domain::RevisionRef& ref);

// read_checked_version_file of every entry of `refs`, under one marker check and one handle of
// the versions directory, the files read and digested in parallel. The error answered is the one
// of the first failing entry in `refs` order.
Result<void> check_version_files(const GardenRoot& root, std::string_view versions_dir,
                                 std::span<const domain::RevisionRef> refs);

// read_checked_version_file, then imports the bytes.
Result<VersionDocument> load_version_document(const GardenRoot& root, std::string_view versions_dir,
                                              const domain::RevisionRef& ref);

// The read-back check of a version file just written: it is loaded through the checks a later
// reader applies (load_version_document), and its body must be `body` ("Version verification
// failed"); the title is not compared. It only reads the Garden, so it may run on another thread
// while the writer goes on.
Result<VersionDocument> read_back_version(const GardenRoot& root, std::string_view versions_dir,
                                          const domain::RevisionRef& ref, std::string_view body);

}  // namespace tavlo::app
