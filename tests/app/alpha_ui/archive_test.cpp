// The archive rules one by one: entry names, unpacking without links or overlong entries, and
// the check of an unpacked release folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/alpha_ui/alpha_ui_archive.h"
#include "records/garden/alpha_ui_records.h"
#include "support/alpha_ui/alpha_ui_bundles.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace tavlo::testing {
namespace {

namespace fs = std::filesystem;
using app::AlphaUiArchiveEntry;
using app::check_alpha_ui_archive_entry;

// The fields go through JSON and the records parser, so the tests hand the archive code a parsed
// manifest and not a hand-filled one. The base URL is only text here: nothing is fetched from it.
domain::AlphaUiManifest manifest_of(std::string_view bytes, std::uint64_t generation = 1) {
  TestSigner signer;
  const auto fields = manifest_for("http://127.0.0.1:1", generation, bytes, signer);
  return records::alpha_ui_manifest_from_json(fields.to_json()).value();
}

TEST(AlphaUiArchive, EntryNames) {
  // The second column is the cleaned name of an accepted entry or the error message of a refused
  // one. Empty segments are dropped, so "ui//_app/x.js" becomes "ui/_app/x.js", but a "." or ".."
  // segment refuses the whole name, even in "ui/./x", which would stay under ui. 0120777 is the
  // Unix mode of a symbolic link.
  const std::vector<std::pair<AlphaUiArchiveEntry, std::string>> rows{
      {{"ui/index.html"}, "ui/index.html"},
      {{"ui/"}, "ui"},
      {{"ui//_app/x.js"}, "ui/_app/x.js"},
      {{"release.json"}, "release.json"},
      {{"ui/link", false, 0120777}, "ui/link"},  // no Unix maker: never a link
      {{"../x"}, "Alpha UI archive contains an unsafe path"},
      {{"/etc/x"}, "Alpha UI archive contains an unsafe path"},
      {{"./ui/index.html"}, "Alpha UI archive contains an unsafe path"},
      {{"ui/./x"}, "Alpha UI archive contains an unsafe path"},
      {{"ui/a/../../x"}, "Alpha UI archive contains an unsafe path"},
      {{""}, "Alpha UI archive contains an unsafe path"},
      {{"ui/link", true, 0120777}, "Alpha UI archive contains a symbolic link"},
      {{"docs/readme.md"}, "Alpha UI archive has an unexpected root entry"},
      {{"release.json.bak"}, "Alpha UI archive has an unexpected root entry"},
      {{"release.json/x"}, "Alpha UI archive has an unexpected root entry"},
  };
  for (const auto& [entry, expected] : rows) {
    const auto got = check_alpha_ui_archive_entry(entry);
    EXPECT_EQ(got ? *got : got.error().message, expected) << entry.name;
  }
}

TEST(AlphaUiArchive, DirectoryEntriesCountAgainstTheManifest) {
  const std::string bytes = zip_files(minimal_ui_files(1));
  auto manifest = manifest_of(bytes);
  EXPECT_TRUE(app::check_alpha_ui_archive(bytes, manifest));
  // The minimal bundle has three files and two folders, ui and ui/_app, and all five count. Taking
  // two away sets 3 against 5 entries, which is refused.
  manifest.file_count -= 2;  // the files only
  EXPECT_EQ(app::check_alpha_ui_archive(bytes, manifest).error().message,
            "Alpha UI archive does not match its manifest");
  // The manifest still has the lowered count, yet the error is about the bytes: the zip has to
  // open before its entries are compared with the manifest. The 27 characters end at the N, so the
  // rest of the message is left open.
  EXPECT_EQ(app::check_alpha_ui_archive("not a zip", manifest).error().message.substr(0, 27),
            "Invalid Alpha UI archive: N");
  const std::string empty = raw_zip({});
  EXPECT_EQ(app::check_alpha_ui_archive(empty, manifest).error().message,
            "Alpha UI file count is invalid");
}

TEST(AlphaUiArchive, AnEntryLongerThanDeclaredStopsWithinOneBuffer) {
  TempDir dir;
  std::vector<RawZipEntry> entries{{"ui/big.js", std::string(1 << 20, 'a'), 100, true}};
  const std::string bytes = raw_zip(entries);
  auto archive = app::check_alpha_ui_archive(bytes, manifest_of(bytes));
  ASSERT_TRUE(archive);
  EXPECT_EQ(app::unpack_alpha_ui_archive(*archive, dir.path()).error().message,
            "Alpha UI archive contents do not match their declared size");
  // The failed unpacking leaves its partial file behind; file_size would throw if it were missing.
  // The bound shows that writing stopped at most one buffer past the declared 100 bytes, not after
  // the whole 1 MiB.
  EXPECT_LE(fs::file_size(dir / "ui/big.js"), 100u + app::kAlphaUiCopyBuffer);

  // The opposite case: 3 bytes where 10 are declared, in a folder without the first case's
  // leftovers.
  TempDir shorter;
  const std::string short_bytes = raw_zip({{"ui/a.js", "abc", 10, true}});
  auto short_archive = app::check_alpha_ui_archive(short_bytes, manifest_of(short_bytes));
  ASSERT_TRUE(short_archive);
  EXPECT_EQ(app::unpack_alpha_ui_archive(*short_archive, shorter.path()).error().message,
            "Alpha UI archive contents do not match their declared size");
}

TEST(AlphaUiArchive, UnpackingCreatesFilesAndFollowsNoLink) {
  TempDir dir;
  const std::string bytes = zip_files(minimal_ui_files(1));
  auto archive = app::check_alpha_ui_archive(bytes, manifest_of(bytes)).value();
  // A link planted where the archive's "ui" folder goes is not followed.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "dest");
  fs::create_directory_symlink(dir / "elsewhere", dir / "dest/ui");
  EXPECT_FALSE(app::unpack_alpha_ui_archive(archive, dir / "dest"));
  // The error alone is not enough: this shows that no file was written through the link before the
  // unpacking failed.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // remove_all takes away the link itself, not its target. Left in place, the link would make the
  // next unpacking fail too.
  fs::remove_all(dir / "dest");
  fs::create_directories(dir / "dest");
  ASSERT_TRUE(app::unpack_alpha_ui_archive(archive, dir / "dest"));
  EXPECT_EQ(list_tree(dir / "dest"), (std::vector<std::string>{"release.json", "ui", "ui/_app",
                                                               "ui/_app/app.js", "ui/index.html"}));
  EXPECT_TRUE(app::read_alpha_ui_archive_manifest(dir / "dest", manifest_of(bytes)));
  // Unpacking again finds every file there already: nothing is overwritten.
  EXPECT_FALSE(app::unpack_alpha_ui_archive(archive, dir / "dest"));
}

TEST(AlphaUiArchive, ReleaseMetadataChecks) {
  TempDir dir;
  const std::string bytes = zip_files(minimal_ui_files(1));
  const auto manifest = manifest_of(bytes);
  // The page and the _app folder must exist for the rows to reach the metadata; one byte is enough
  // for the page.
  put_file(dir / "ui/index.html", "x");
  fs::create_directories(dir / "ui/_app");
  // In the last row the JSON starts at byte 16384, which is 16 * 1024, so it lies wholly past what
  // is read and the parser meets nothing but white space.
  const std::vector<std::pair<std::string, std::string>> rows{
      {release_json(1), ""},
      {release_json(2), "Alpha UI archive metadata does not match its manifest"},
      {release_json(1, "2026-01-02T03:04:06Z"),
       "Alpha UI archive metadata does not match its manifest"},
      {"\xff", "stream did not contain valid UTF-8"},
      {release_json(1) + std::string(20000, ' '), ""},  // read up to 16 KiB: white space only
      {std::string(16384, ' ') + release_json(1), "Invalid Alpha UI release metadata: E"},
  };
  for (const auto& [text, expected] : rows) {
    put_file(dir / "release.json", text);
    const auto got = app::read_alpha_ui_archive_manifest(dir.path(), manifest);
    EXPECT_EQ(got ? "" : got.error().message.substr(0, expected.size()), expected)
        << text.substr(0, 40);
  }
  // release.json still holds the last row's text, which does not parse. The message is about the
  // application files all the same, so they are looked for before the metadata is parsed.
  fs::remove_all(dir / "ui/_app");
  EXPECT_EQ(app::read_alpha_ui_archive_manifest(dir.path(), manifest).error().message,
            "Alpha UI archive is missing its application files");
}

}  // namespace
}  // namespace tavlo::testing
