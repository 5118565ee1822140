#pragma once
// The archive rules between a verified bundle's bytes and the disk. A bundle is a zip archive
// of "release.json" and the folder "ui" (with "ui/index.html" and "ui/_app"). Every entry is
// checked, in memory, before the first byte is written: safe relative names only, no links, no
// repeats, 1 to 1,000 entries, at most 25 MiB declared, all matching the manifest. Unpacking
// then creates each file new inside a fresh folder without following any link, and copies
// through one 8 KiB buffer, reading at most one byte more than the entry declares.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/alpha_ui.h"

namespace tavlo::app {

inline constexpr std::size_t kAlphaUiCopyBuffer = 8192;                 // bytes
inline constexpr std::size_t kAlphaUiReleaseMetadataLimit = 16 * 1024;  // bytes of release.json

// An archive opened over bytes in memory, which must outlive it.
class AlphaUiArchive {
 public:
  struct Impl;
  explicit AlphaUiArchive(std::unique_ptr<Impl> impl);
  AlphaUiArchive(AlphaUiArchive&&) noexcept;
  AlphaUiArchive& operator=(AlphaUiArchive&&) noexcept;
  ~AlphaUiArchive();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One entry as the checks see it.
struct AlphaUiArchiveEntry {
  std::string_view name;
  bool made_on_unix = false;
  std::uint32_t unix_mode = 0;  // only when made_on_unix
};

// The entry's name as a relative path of plain components joined by "/" (empty components and
// a trailing "/" dropped), or "Alpha UI archive contains an unsafe path" / "... a symbolic
// link" / "Alpha UI archive has an unexpected root entry".
Result<std::string> check_alpha_ui_archive_entry(const AlphaUiArchiveEntry& entry);

// Opens and checks the whole archive against the manifest; writes nothing.
Result<AlphaUiArchive> check_alpha_ui_archive(std::string_view bytes,
                                              const domain::AlphaUiManifest& manifest);

// Unpacks every entry into `destination`, an existing empty folder. A failure leaves what was
// written so far for the caller to remove.
Result<> unpack_alpha_ui_archive(AlphaUiArchive& archive, const std::filesystem::path& destination);

// Checks an unpacked release folder: "ui/index.html" a file, "ui/_app" a folder, and a
// "release.json" whose values equal the manifest's.
Result<> read_alpha_ui_archive_manifest(const std::filesystem::path& release_dir,
                                        const domain::AlphaUiManifest& manifest);

}  // namespace tavlo::app
