// The sync state directory: tokens, the configuration's permissions on every write, and
// disconnecting, which must never follow a link out of "sync".

#include "app/storage/sync/sync_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/storage/sync/sync_fixtures.h"
#include "base/base64.h"
#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

// Follows symbolic links, since it uses stat and not lstat. The mask drops the file type bits, so
// a regular file with st_mode 0100600 gives 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists one level only and names a link without entering it. Directory order is unspecified, so
// the set lets tests compare whole listings, which also catches leftovers.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(SyncTokens, FreshThirtyTwoByteTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string token = generate_sync_token();
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_TRUE(is_base64url_alphabet(token));
    EXPECT_EQ(base64url_decode(token)->size(), 32u);
    seen.insert(token);
  }
  // A repeated token would collapse in the set and leave fewer than 100.
  EXPECT_EQ(seen.size(), 100u);
}

// The umask belongs to the whole process, so the destructor puts the old one back even when a
// failed ASSERT leaves the test early.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(SyncConfigFile, OwnerOnlyAfterEveryWrite) {
  tavlo::testing::TempDir app_data;
  const fs::path file = records::sync_config_path(app_data.path());
  auto config = sync_testing::known_config();
  // A file created with 0666 would end up 0666, 0644 and 0600 under these masks, so the first two
  // expose a write that relies on the umask alone.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const UmaskScope scope(mask);
    ASSERT_TRUE(records::write_sync_config(app_data.path(), config));
    EXPECT_EQ(mode_of(file), 0600u) << "umask " << mask;
    // A wider file left by someone else is narrowed by the next write.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    // Changed values let the read below tell this write from the one before it.
    config.cursor += 1;
    config.last_error = "failed once";
    ASSERT_TRUE(records::write_sync_config(app_data.path(), config));
    EXPECT_EQ(mode_of(file), 0600u) << "umask " << mask;
    EXPECT_EQ(**records::read_sync_config(app_data.path()), config);
  }
}

TEST(DisconnectSync, RemovesEverythingButNothingOutside) {
  tavlo::testing::TempDir app_data;
  EXPECT_TRUE(disconnect_sync_state(app_data.path()));  // nothing there: nothing happens
  EXPECT_TRUE(names_in(app_data.path()).empty());

  ASSERT_TRUE(records::write_sync_config(app_data.path(), sync_testing::known_config()));
  fs::create_directories(app_data / "sync/replicas/deep");
  std::ofstream(app_data / "sync/replicas/deep/a.vimo") << "replica";
  // Links inside "sync" to a file and to a folder outside it.
  fs::create_directory(app_data / "outside");
  std::ofstream(app_data / "outside/keep.txt") << "keep";
  fs::create_symlink(app_data / "outside", app_data / "sync/linked-dir");
  fs::create_symlink(app_data / "outside/keep.txt", app_data / "sync/replicas/linked-file");
  std::ofstream(app_data / "notes.txt") << "not sync";

  ASSERT_TRUE(disconnect_sync_state(app_data.path()));
  // The exact set also rules out a renamed "sync" folder left behind.
  EXPECT_EQ(names_in(app_data.path()), (std::set<std::string>{"notes.txt", "outside"}));
  EXPECT_EQ(names_in(app_data / "outside"), std::set<std::string>{"keep.txt"});
  // The outer result holds a value and the optional inside it is empty: a missing configuration is
  // not an error.
  EXPECT_FALSE(records::read_sync_config(app_data.path())->has_value());
  EXPECT_TRUE(disconnect_sync_state(app_data.path()));  // twice in a row: nothing to do
}

TEST(DisconnectSync, LinkedSyncFolderLeavesItsTarget) {
  tavlo::testing::TempDir app_data;
  fs::create_directory(app_data / "elsewhere");
  std::ofstream(app_data / "elsewhere/config.yaml") << "kept";
  // Here "sync" itself is the link, so disconnecting may remove the link but nothing in the folder
  // it points to.
  fs::create_directory_symlink(app_data / "elsewhere", app_data / "sync");
  ASSERT_TRUE(disconnect_sync_state(app_data.path()));
  EXPECT_EQ(names_in(app_data.path()), std::set<std::string>{"elsewhere"});
  EXPECT_EQ(names_in(app_data / "elsewhere"), std::set<std::string>{"config.yaml"});
}

TEST(DisconnectSync, FailedRemovalLeavesOnlyTheRenamedFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  tavlo::testing::TempDir app_data;
  fs::create_directories(app_data / "sync/locked");
  std::ofstream(app_data / "sync/locked/file") << "x";
  // Without write permission on "locked" its file can be listed but not unlinked, so the removal
  // fails partway. Renaming "sync" still works, because that changes the parent folder.
  fs::permissions(app_data / "sync/locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto result = disconnect_sync_state(app_data.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::os);
  const auto names = names_in(app_data.path());
  // One name, carrying the prefix, means that "sync" is gone even though the call reported an
  // error.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->starts_with(kDisconnectedSyncDirPrefix));
  EXPECT_EQ(names.begin()->size(), kDisconnectedSyncDirPrefix.size() + 36);
}

}  // namespace
}  // namespace tavlo::app
