// "alpha-ui/state.yaml" and the release store: what reads as a fresh registry, what a write
// refuses, and what the cleanup removes.

#include <gtest/gtest.h>

#include "app/alpha_ui/alpha_ui_store.h"
#include "records/garden/alpha_ui_records.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace tavlo::testing {
namespace {

namespace fs = std::filesystem;
using app::alpha_ui_releases_dir;
using app::alpha_ui_state_file;

// Exercises the alpha UI registry file and release folders against real temporary directories.
// Registries are built in memory, turned into YAML or written through the store, then read back
// and compared whole with the expected value. Releases come from one helper that fills the
// 64-digit hash with a single repeated digit, so tests that depend on a folder name set the hash
// themselves. The cleanup test lays out a store by hand and compares the complete tree afterwards.
domain::AlphaUiRelease release_of(std::uint64_t generation, char digit) {
  return {generation, 11, std::string(64, digit), "2026-01-02T03:04:05Z", 1024};
}

TEST(AlphaUiStore, ReleaseFolderNames) {
  const fs::path data = "/data";
  EXPECT_EQ(alpha_ui_releases_dir(data, std::nullopt), "/data/alpha-ui/releases");
  auto r = release_of(12, '0');
  // 12 distinct digits plus 52 fillers make 64. The folder name is the generation, a dash and
  // those first 12 digits, so none of the filler may show up in it.
  r.sha256 = "3f9a0c1b2d4e" + std::string(52, 'f');
  EXPECT_EQ(alpha_ui_releases_dir(data, r), "/data/alpha-ui/releases/12-3f9a0c1b2d4e");
}

TEST(AlphaUiStore, FilesThatReadAsAFreshRegistry) {
  TempDir dir;
  const auto fresh = app::fresh_alpha_ui_registry("0.1.23", 11);
  EXPECT_EQ(app::read_alpha_ui_registry(dir.path(), "0.1.23", 11).value(), fresh);
  EXPECT_FALSE(fs::exists(dir / "alpha-ui")) << "reading creates nothing";

  auto valid = fresh;
  valid.active = release_of(5, 'a');
  const std::string good = records::alpha_ui_registry_to_yaml(valid);
  auto other_host = valid;
  other_host.host_version = "0.1.22";
  // Generations 1 to 11 are each plausible alone; it is the length of the list that makes this
  // registry unreadable.
  auto eleven_failures = fresh;
  for (std::uint64_t g = 1; g <= 11; ++g) eleven_failures.failed_generations.push_back(g);
  // Probation names generation 7 while active is 5 and pending is 6, so it belongs to neither
  // release.
  auto stray_probation = valid;
  stray_probation.pending = release_of(6, 'b');
  stray_probation.probation = domain::AlphaUiProbation{7, "x"};
  const std::vector<std::pair<std::string, std::string>> rows{
      {"empty", ""},
      {"comment only", "# nothing\n"},
      {"two documents", good + "---\n" + good},
      {"not yaml", "{{{"},
      {"other host version", records::alpha_ui_registry_to_yaml(other_host)},
      {"probation of another generation", records::alpha_ui_registry_to_yaml(stray_probation)},
      {"eleven failed generations", records::alpha_ui_registry_to_yaml(eleven_failures)},
  };
  // Each row overwrites the same state file. Calling value() also demands that damaged content is
  // not reported as an error, since it would throw on one.
  for (const auto& [name, text] : rows) {
    put_file(alpha_ui_state_file(dir.path()), text);
    EXPECT_EQ(app::read_alpha_ui_registry(dir.path(), "0.1.23", 11).value(), fresh) << name;
  }
  // The unmodified text must read back as written; this shows that the rows above failed because
  // of their changes and not because of the base registry.
  put_file(alpha_ui_state_file(dir.path()), good);
  EXPECT_EQ(app::read_alpha_ui_registry(dir.path(), "0.1.23", 11).value(), valid);
}

TEST(AlphaUiStore, ARefusedWriteLeavesTheFile) {
  TempDir dir;
  auto registry = app::fresh_alpha_ui_registry("0.1.23", 11);
  ASSERT_TRUE(app::write_alpha_ui_registry(dir.path(), registry));
  EXPECT_EQ(get_file(alpha_ui_state_file(dir.path())),
            "schema_version: 1\nhost_version: '0.1.23'\nnative_contract: 11\nactive: null\n"
            "pending: null\nprobation: null\nfailed_generations: []\nrollback_notice: false\n");
  const std::string before = get_file(alpha_ui_state_file(dir.path()));
  // Generation 0 is refused in the failure history. The comparison below shows that the refusal
  // leaves the earlier bytes in place.
  registry.failed_generations = {0};
  EXPECT_EQ(app::write_alpha_ui_registry(dir.path(), registry).error().message,
            "Alpha UI failed release history is invalid");
  EXPECT_EQ(get_file(alpha_ui_state_file(dir.path())), before);
}

TEST(AlphaUiStore, CleanupKeepsTheKeptFoldersAndEveryFile) {
  TempDir dir;
  EXPECT_TRUE(app::prune_alpha_ui_releases(dir.path(), {})) << "no store is success";
  const fs::path store = alpha_ui_releases_dir(dir.path(), std::nullopt);
  auto kept = release_of(5, '0');
  kept.sha256 = "0123456789ab" + std::string(52, 'c');
  put_file(store / "5-0123456789ab/ui/index.html", "kept");
  put_file(store / "4-ba9876543210/ui/index.html", "stale");
  put_file(store / ".installing-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/release.json", "partial");
  put_file(store / "notes.txt", "a file");
  put_file(dir / "outside/dir/file", "target of a link");
  // A link to a folder is removed as a link, without descending into it, so the file behind it
  // must survive. A link to a file counts as a file and stays.
  fs::create_directory_symlink(dir / "outside/dir", store / "linked-dir");
  fs::create_symlink(dir / "outside/dir/file", store / "linked-file");

  // Matches the folder "5-0123456789ab" through the generation and the first 12 hash digits. The
  // partial install folder matches no kept release and goes as well.
  const domain::AlphaUiRelease keep[] = {kept};
  ASSERT_TRUE(app::prune_alpha_ui_releases(dir.path(), keep));
  EXPECT_EQ(list_tree(store),
            (std::vector<std::string>{"5-0123456789ab", "5-0123456789ab/ui",
                                      "5-0123456789ab/ui/index.html", "linked-file", "notes.txt"}));
  EXPECT_EQ(get_file(dir / "outside/dir/file"), "target of a link");

  // With an empty keep list even the folder of generation 5 goes, while plain files still remain.
  ASSERT_TRUE(app::prune_alpha_ui_releases(dir.path(), {}));
  EXPECT_EQ(list_tree(store), (std::vector<std::string>{"linked-file", "notes.txt"}));
}

}  // namespace
}  // namespace tavlo::testing
