// Portable indexes in a shared Garden: one device publishes, another reads the source back with
// every check an importer makes; limits and tampering keep the previous import.

#include "app/indexing/portable_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/hash.h"
#include "support/files.h"
#include "support/temp_garden.h"

namespace tavlo::app::indexing {
namespace {

namespace fs = std::filesystem;

// Publishes a two-file index of one repository into a temporary Garden and reads it back as an
// importing device would. The fixture builds the generation with indexed(), publish_note() writes
// it out, and the tests compare what read_portable_source returns with the generation still in
// memory. On disk, "latest" names the current generation, whose manifest lies in "manifests"
// beside the "objects" folder. The last test damages these files one at a time and checks that
// read_portable_sources falls back on the earlier import handed to it.
domain::IndexedFile indexed(const std::string& path, const std::string& text, float seed,
                            std::uint64_t modified) {
  domain::IndexedFile file;
  file.hash = blake3_hex(text);
  file.modified_at_ms = modified;
  file.exact_content = text;
  domain::IndexedChunk chunk;
  // The id is derived from the repository id, the path and the content hash. The fixture uses the
  // same "repo-a" and files each entry under the same path.
  chunk.id = domain::index_object_id("repo-a", path, file.hash, 0);
  chunk.text = text;
  chunk.line = 1;
  // The seeds used, 0.25 and -0.5, have exact binary forms, so the later equality check on chunks
  // is not clouded by decimal rounding.
  chunk.vector.assign(domain::kSemanticVectorDimension, seed);
  file.chunks.push_back(std::move(chunk));
  return file;
}

class PortableIndexTest : public ::testing::Test {
 protected:
  PortableIndexTest() {
    repository_.id = "repo-a";
    repository_.name = "Handbook";
    repository_.sync_index = true;
    generation_ = domain::new_index_generation();
    generation_.files["guide.md"] = indexed("guide.md", "# Guide\nSteps.\n", 0.25f, 2000);
    generation_.files["notes/todo.txt"] = indexed("notes/todo.txt", "todo\n", -0.5f, 1000);
  }
  // Success and failure both come back as text in progress.warnings, so the last entry is the
  // outcome. An empty string means that publishing reported nothing.
  std::string publish_note() {
    domain::RepositoryIndexProgress progress;
    publish_repository_index(garden_.root(), repository_, generation_, progress);
    return progress.warnings.empty() ? std::string() : progress.warnings.back();
  }
  fs::path source_dir() const { return garden_.dir() / ".tavlo/indexes/repositories/repo-a"; }

  testing::TempGarden garden_{"tavlo-portable"};
  domain::RegisteredRepository repository_;
  domain::IndexGeneration generation_;
};

TEST_F(PortableIndexTest, PublishedOnOneDeviceReadsBackOnAnother) {
  const std::string note = publish_note();
  // Only the text up to the parenthesis is pinned; what follows it may change freely.
  EXPECT_TRUE(note.starts_with("Portable index published: 2 of 2 files (")) << note;
  std::size_t objects = 0;
  for (const auto& entry : fs::directory_iterator(source_dir() / "objects")) {
    ++objects;
    const std::string bytes = testing::get_file(entry.path());
    ASSERT_GE(bytes.size(), 10u);
    // The length 10 is needed: without it the string would end at the first zero byte and hold
    // three characters.
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  }
  EXPECT_EQ(objects, 2u);

  // Device B shares the Garden folder and reads what A published.
  auto source = read_portable_source(garden_.root(), "repo-a");
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(source->source_name, "Handbook");
  // "latest" holds the bare generation id, with no newline, which is why the last test can build
  // the manifest's file name from it.
  EXPECT_EQ(testing::get_file(source_dir() / "latest"), source->generation_id);
  ASSERT_EQ(source->generation.files.size(), 2u);
  for (const auto& [path, file] : generation_.files) {
    const auto& read = source->generation.files.at(path);
    EXPECT_EQ(read.exact_content, file.exact_content) << path;
    EXPECT_EQ(read.chunks, file.chunks) << path;
    EXPECT_EQ(read.modified_at_ms, file.modified_at_ms) << path;
  }

  // A second publication keeps one manifest and the unchanged objects.
  EXPECT_TRUE(publish_note().starts_with("Portable index published: 2 of 2 files ("));
  // The empty braces become a default-constructed directory_iterator, which is the end iterator,
  // so the distance is the number of entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(source_dir() / "manifests"), {}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(source_dir() / "objects"), {}), 2);
  auto listed = list_portable_sources(garden_.root());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"repo-a"});
}

TEST_F(PortableIndexTest, NothingIsPublishedWithoutSyncOrExactText) {
  repository_.sync_index = false;
  // This has to run before anything is published, as the check below relies on the source folder
  // never having been created.
  EXPECT_EQ(publish_note(), "");
  EXPECT_FALSE(fs::exists(source_dir()));
  repository_.sync_index = true;
  // One file without its exact text stops the whole publication, although the other file still has
  // its own; the message names the file.
  generation_.files["guide.md"].exact_content.reset();
  EXPECT_EQ(publish_note(),
            "Local index is ready; portable index could not be published: Exact source snapshot "
            "is unavailable: guide.md");
}

TEST_F(PortableIndexTest, LimitsAndTamperingKeepThePreviousImport) {
  ASSERT_TRUE(publish_note().starts_with("Portable index published"));
  auto first = read_portable_source(garden_.root(), "repo-a");
  ASSERT_TRUE(first);
  const std::string latest = testing::get_file(source_dir() / "latest");
  const fs::path manifest = source_dir() / "manifests" / (latest + ".json");
  // The undamaged texts are kept so that each case can put them back; otherwise a case would meet
  // the damage of the one before.
  const std::string manifest_text = testing::get_file(manifest);

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string message;
  };
  fs::path object;
  // Directory order is unspecified, so this picks either object. The expected message takes its id
  // from the chosen file's name.
  for (const auto& entry : fs::directory_iterator(source_dir() / "objects")) object = entry.path();
  const std::string object_bytes = testing::get_file(object);
  const std::string object_id = object.filename().string().substr(0, 64);
  const std::vector<Case> cases = {
      {"a pointer of 129 bytes",
       [&] { testing::put_file(source_dir() / "latest", std::string(129, 'a')); },
       "Portable index latest pointer is invalid"},
      {"a manifest of 2,097,153 bytes",
       [&] {
         std::string big = manifest_text;
         // 2,097,153 is 2 MiB plus one byte. Trailing spaces are valid after a JSON value, so the
         // size is the only thing wrong with this manifest.
         big.resize(2'097'153, ' ');
         testing::put_file(manifest, big);
       },
       "Portable index manifest exceeds the size limit"},
      {"a tampered object",
       [&] {
         std::string bytes = object_bytes;
         // Flips a single bit in the middle and leaves the length and the file name as they were.
         bytes[bytes.size() / 2] ^= 0x01;
         testing::put_file(object, bytes);
       },
       "Portable index object checksum mismatch: " + object_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    auto read = read_portable_source(garden_.root(), "repo-a");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
    // The same damage that is an error for a direct read becomes a warning here, and the previous
    // import passed as the third argument is returned unchanged.
    const PortablePass pass =
        read_portable_sources(garden_.root(), {"repo-a"}, {*first}, {}).value();
    ASSERT_EQ(pass.sources.size(), 1u);
    EXPECT_EQ(pass.sources[0].generation_id, first->generation_id);
    EXPECT_EQ(pass.sources[0].generation, first->generation);
    EXPECT_EQ(pass.warnings, std::vector<std::string>{"repo-a: " + c.message +
                                                      "; previous portable index retained"});
    // Without a previous import the source is skipped.
    const PortablePass fresh = read_portable_sources(garden_.root(), {"repo-a"}, {}, {}).value();
    EXPECT_TRUE(fresh.sources.empty());
    testing::put_file(source_dir() / "latest", latest);
    testing::put_file(manifest, manifest_text);
    testing::put_file(object, object_bytes);
  }
  // Reading works again once the files are restored, so the failures above came from the damage
  // alone.
  ASSERT_TRUE(read_portable_source(garden_.root(), "repo-a"));
  // A source that is a registered repository of this device is never imported; a previous
  // import whose folder is not visible is kept.
  domain::RegisteredRepository own = repository_;
  // The registered repository is skipped silently, with no warning, even though its published
  // source is readable.
  const PortablePass own_pass =
      read_portable_sources(garden_.root(), {"repo-a"}, {}, {own}).value();
  EXPECT_TRUE(own_pass.sources.empty());
  EXPECT_TRUE(own_pass.warnings.empty());
  // Here no source is listed as visible, yet the earlier import survives and the warning says why.
  const PortablePass hidden = read_portable_sources(garden_.root(), {}, {*first}, {}).value();
  ASSERT_EQ(hidden.sources.size(), 1u);
  EXPECT_EQ(hidden.warnings, std::vector<std::string>{"repo-a: source namespace is not currently "
                                                      "visible; previous portable index retained"});
}

}  // namespace
}  // namespace tavlo::app::indexing
