/*
 * Runs two file writers, one durable and one only atomic, against real temporary directories. What
 * they share is tested once for both through a parameterized fixture: parents are made, content is
 * replaced whole, and open readers and concurrent writers never see a mix. Separate tests cover
 * where they differ, such as permissions and what a failed rename leaves behind. Failures are
 * provoked with real conditions, such as a directory in the target's place or a file-size limit,
 * and with faults armed in the file system seam. Those faults, the umask, the size limit and the
 * signal handler belong to the process, so the tests put them back before they go on.
 */
#include "base/durable_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/file_read.h"
#include "base/fs_fault_injection.h"
#include "base/uuid.h"
#include "support/temp_dir.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

using Writer = Result<void> (*)(const fs::path&, std::string_view);

// Lists a directory by name, hidden entries included, so a leftover temporary file shows up. The
// names are sorted because directory iteration has no defined order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Returns a failed read as its message in angle brackets, so a comparison with the expected
// content fails and shows the reason.
std::string slurp(const fs::path& path) {
  auto read = read_file(path, FileReadLimit{1024 * 1024, "test files"});
  return read ? *read : "<" + read.error().message + ">";
}

// Each test of this fixture runs once per writer, with GetParam() giving the function to call.
class BothWriters : public ::testing::TestWithParam<Writer> {};

TEST_P(BothWriters, CreatesParentsAndLeavesOnlyTheTarget) {
  testing::TempDir dir;
  const fs::path target = dir / "a/b/c.yaml";
  ASSERT_TRUE(GetParam()(target, "first\n"));
  EXPECT_TRUE(fs::is_directory(dir / "a"));
  EXPECT_EQ(slurp(target), "first\n");
  // A longer text and then an empty one: neither a cut nor a remainder of the earlier content may
  // survive.
  ASSERT_TRUE(GetParam()(target, "second, longer content\n"));
  EXPECT_EQ(slurp(target), "second, longer content\n");
  ASSERT_TRUE(GetParam()(target, ""));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(entries(dir / "a/b"), std::vector<std::string>{"c.yaml"});
}

// A directory made for the target has its entry flushed into its parent before anything is
// written inside it; otherwise a power loss can take the durably written file away with it.
TEST_P(BothWriters, EveryDirectoryMadeIsFlushedIntoItsParentFirst) {
  testing::TempDir dir;
  std::vector<FsCall> calls;
  observe_fs_calls_for_testing([&](FsCall call) { calls.push_back(call); });
  const auto written = GetParam()(dir / "a/b/c.yaml", "first\n");
  // The observer holds a reference to the local vector, so it is removed here, ahead of the ASSERT
  // that may leave the test early.
  observe_fs_calls_for_testing({});
  ASSERT_TRUE(written);
  // The bound of min keeps the end iterator inside the vector when fewer than six calls were seen;
  // the comparison below then fails instead of reading past the end.
  const std::vector<FsCall> head(calls.begin(),
                                 calls.begin() + std::min<std::size_t>(6, calls.size()));
  // "a" and "b" missing: the first mkdir fails (no parent), then a, flush, b, flush.
  EXPECT_EQ(head, (std::vector<FsCall>{FsCall::mkdir, FsCall::mkdir, FsCall::fsync_dir,
                                       FsCall::mkdir, FsCall::fsync_dir, FsCall::create}));
}

TEST_P(BothWriters, ReaderOfTheOldFileKeepsTheOldContent) {
  testing::TempDir dir;
  const fs::path target = dir / "state.yaml";
  ASSERT_TRUE(GetParam()(target, "old content"));
  // Opened before the second write, this stream stays attached to the old file. It can still read
  // the old content only if the writer puts a new file under the name and leaves the old one's
  // bytes alone.
  std::ifstream old_reader(target, std::ios::binary);
  ASSERT_TRUE(GetParam()(target, "new content"));
  std::string seen((std::istreambuf_iterator<char>(old_reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old content");
  EXPECT_EQ(slurp(target), "new content");
}

TEST_P(BothWriters, ParentThatIsAFileFails) {
  testing::TempDir dir;
  ASSERT_TRUE(GetParam()(dir / "plain", "x"));
  // When the direct parent is a file the error is "File exists", from trying to make that
  // directory. One level deeper the path leads through the file, which gives "Not a directory".
  // Both messages name the target, not the parent that caused the failure.
  const auto result = GetParam()(dir / "plain/child.yaml", "y");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "File exists (os error 17): " + (dir / "plain/child.yaml").string());
  const auto deeper = GetParam()(dir / "plain/sub/child.yaml", "y");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message,
            "Not a directory (os error 20): " + (dir / "plain/sub/child.yaml").string());
  EXPECT_EQ(slurp(dir / "plain"), "x");
}

TEST_P(BothWriters, ConcurrentWritersAllSucceedAndOneWins) {
  testing::TempDir dir;
  const fs::path target = dir / "shared.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. Failures are only counted here and checked after the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!GetParam()(target, std::string(1000, static_cast<char>('a' + t)))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string content = slurp(target);
  // Checked first so that content[0] below exists, and so that an error text returned by slurp is
  // caught by its size.
  ASSERT_EQ(content.size(), 1000u);
  EXPECT_EQ(content, std::string(1000, content[0]));  // one whole write, never a mix
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"shared.json"});
}

INSTANTIATE_TEST_SUITE_P(Writers, BothWriters,
                         ::testing::Values(&write_file_durably, &replace_file_atomically),
                         [](const auto& info) {
                           // Gives the two instances readable names; gtest requires them to be
                           // unique within the suite.
                           return info.param == &write_file_durably ? "Durable" : "Atomic";
                         });

TEST(WriteFileDurably, TargetEndsWithMode0600) {
  testing::TempDir dir;
  const fs::path target = dir / "garden.yaml";
  std::ofstream(target) << "before";
  ::chmod(target.c_str(), 0644);
  // The old file's 0644 must not carry over to its replacement.
  ASSERT_TRUE(write_file_durably(target, "after"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
  // a stray special bit would also fail.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(target), "after");
}

TEST(WriteFileDurably, MissingParent) {
  for (const char* path : {"", "/"}) {
    const auto result = write_file_durably(path, "x");
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().message, "Missing history parent");
  }
}

TEST(WriteFileDurably, FailedRenameKeepsTargetAndRemovesTemporary) {
  testing::TempDir dir;
  const fs::path target = dir / "notes";
  // A plain file cannot be renamed over a directory, so the write gets as far as its last visible
  // step and fails there.
  fs::create_directory(target);
  std::ofstream(target / "inside.md") << "kept";
  const auto result = write_file_durably(target, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "failed to persist temporary file: Is a directory (os error 21): " + target.string());
  // The number stays available beside the prefixed message, so callers need not parse the text.
  EXPECT_EQ(result.error().os_code, EISDIR);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"notes"});
  EXPECT_EQ(slurp(target / "inside.md"), "kept");
}

// A write that stops short (here: the file-size limit, as a full disk would) must leave the old
// content and no temporary file.
TEST(WriteFileDurably, FailedWriteKeepsTargetAndRemovesTemporary) {
  testing::TempDir dir;
  const fs::path target = dir / "draft.md";
  ASSERT_TRUE(write_file_durably(target, "previous"));

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write call fails with EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered; a process without privileges could not raise a lowered hard
  // limit again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = write_file_durably(target, std::string(100'000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // Checked only after the limit and the handler are back, because a failed ASSERT returns at once
  // and would leave both in force for the tests that follow.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "File too large (os error 27): " + target.string());
  EXPECT_EQ(slurp(target), "previous");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"draft.md"});
}

TEST(WriteFileDurably, UnwritableDirectoryKeepsTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  testing::TempDir dir;
  const fs::path target = dir / "locked/file.yaml";
  ASSERT_TRUE(write_file_durably(target, "old"));
  ::chmod((dir / "locked").c_str(), 0555);
  // Mode 0555 still lets the path be followed but no entry be made in the directory, so the writer
  // cannot create its temporary file. The old file itself stays readable.
  const auto result = write_file_durably(target, "new");
  ::chmod((dir / "locked").c_str(), 0755);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Permission denied (os error 13): " + target.string());
  EXPECT_EQ(slurp(target), "old");
}

TEST(ReplaceFileAtomically, TemporarySiblingNames) {
  // The temporary sibling is visible between the write and the rename; catch it by making the
  // rename fail (the target is a non-empty directory) and looking at what stays behind.
  for (const auto& [name, stem] :
       std::vector<std::pair<std::string, std::string>>{{"page-history.yaml", "page-history.tmp-"},
                                                        {"archive.tar.gz", "archive.tar.tmp-"},
                                                        {"LATEST", "LATEST.tmp-"},
                                                        {".hidden", ".hidden.tmp-"}}) {
    // A new directory for each name, so that it holds just the target and the one temporary file.
    testing::TempDir dir;
    fs::create_directory(dir / name);
    std::ofstream(dir / name / "keep") << "k";
    // Here a failed rename leaves the temporary file in place, unlike in the durable writer, and
    // the checks below rely on that.
    const auto result = replace_file_atomically(dir / name, "bytes");
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().message, "Is a directory (os error 21): " + (dir / name).string());
    const auto names = entries(dir.path());
    ASSERT_EQ(names.size(), 2u) << name;
    // Which of the two sorts first depends on the name, so the entry that is not the target is
    // picked.
    const std::string& temp = names[0] == name ? names[1] : names[0];
    // Only the last extension gives way to the suffix: "archive.tar.gz" keeps "archive.tar". A
    // name whose only dot is the leading one counts as having no extension and is kept whole.
    ASSERT_TRUE(temp.starts_with(stem)) << temp;
    EXPECT_TRUE(is_lower_hyphenated_uuid_text(temp.substr(stem.size()))) << temp;
    // The temporary file is already complete when the rename is tried, so a rename that succeeds
    // publishes whole content.
    EXPECT_EQ(slurp(dir / temp), "bytes");
  }
}

TEST(ReplaceFileAtomically, DefaultPermissions) {
  testing::TempDir dir;
  // The umask affects new files in the whole process. It is fixed so that the result does not
  // depend on the environment, 0666 less 022 being 0644, and it is restored before the checks.
  const mode_t old_mask = ::umask(022);
  const auto result = replace_file_atomically(dir / "settings.yaml", "x");
  ::umask(old_mask);
  ASSERT_TRUE(result);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Start-up removes stale temporary files by these predicates, so they must accept every name the
// writers make and nothing a person would plausibly call a file.
TEST(TemporaryNames, ThePredicatesAcceptExactlyTheNamesTheWritersMake) {
  // Repeated because a generated part that a predicate wrongly refuses might turn up in only some
  // of the names.
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(is_durable_temp_name(durable_temp_name()));
    for (const char* target : {"editor-state.yaml", "page-history.yaml", "LATEST", ".hidden"}) {
      EXPECT_TRUE(is_atomic_temp_name(atomic_temp_name(target))) << atomic_temp_name(target);
    }
  }
  const std::string uuid = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51";
  // A name with the answer expected from each predicate. No row expects true from both, so the two
  // kinds of temporary name stay distinguishable.
  struct Case {
    std::string name;
    bool durable;
    bool atomic;
  };
  const Case cases[] = {
      {".tmpAb3dE9", true, false},
      {".tmpzzzzzz", true, false},
      {".tmpAb3dE", false, false},    // five characters
      {".tmpAb3dE9x", false, false},  // seven
      {".tmpAb-dE9", false, false},   // not a letter or digit
      {"x.tmp123", false, false},     // a person's file
      {".TMPAb3dE9", false, false},   // case counts
      {"tmpAb3dE9x", false, false},   // no leading dot
      {"editor-state.tmp-" + uuid, false, true},
      {"x.tmp-" + uuid, false, true},
      {".tmp-" + uuid, false, false},  // no stem
      {"editor-state.tmp-" + uuid.substr(1), false, false},
      {"editor-state.tmp-" + uuid + "x", false, false},
      {"editor-state.tmp-0190A0D2-8C4E-7B7A-9B1E-3F2A6C0D4E51", false, false},
      {"editor-state.tmp_" + uuid, false, false},
      {"editor-state.yaml", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_durable_temp_name(c.name), c.durable) << c.name;
    EXPECT_EQ(is_atomic_temp_name(c.name), c.atomic) << c.name;
  }
}

// Whichever step of a durable write fails, the old file stays byte for byte and no temporary
// sibling stays; only a failed flush of the directory comes after the new content is in place.
TEST(WriteFileDurably, EveryFailingStepKeepsTheOldFileOrHasPublishedTheNewOne) {
  const FsCall steps[] = {FsCall::mkdir, FsCall::create, FsCall::write,
                          FsCall::fsync, FsCall::rename, FsCall::fsync_dir};
  for (const FsCall step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    testing::TempDir dir;
    const fs::path target = dir / "sub/state.yaml";
    ASSERT_TRUE(write_file_durably(target, "old"));
    // While the directory exists no mkdir is needed, and the armed fault would never be met;
    // removing it makes the write create it again.
    if (step == FsCall::mkdir) fs::remove_all(dir / "sub");
    inject_fs_fault_for_testing(step, 1, ENOSPC);
    const auto result = write_file_durably(target, "new");
    // Cleared before the first check that can leave the test, so the fault cannot reach the next
    // step or a later test.
    EXPECT_TRUE(clear_fs_fault_for_testing());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_code, ENOSPC);
    EXPECT_TRUE(result.error().message.ends_with("(os error 28): " + target.string()))
        << result.error().message;
    if (step == FsCall::mkdir) {
      // With its directory never made there is no old file to compare, so this step ends here.
      EXPECT_FALSE(fs::exists(dir / "sub"));
      continue;
    }
    // The directory "sub" already exists, so no flush of a new directory comes first and the armed
    // one is the flush after the rename. By then the name already leads to the new content.
    EXPECT_EQ(slurp(target), step == FsCall::fsync_dir ? "new" : "old");
    EXPECT_EQ(entries(dir / "sub"), std::vector<std::string>{"state.yaml"});
  }
}

// A crash armed for now fails the next call of every kind, from any thread, until cleared.
TEST(FsFaultSeam, CrashNowFailsEveryCallUntilCleared) {
  inject_fs_crash_now_for_testing();
  for (FsCall call : {FsCall::write, FsCall::fsync, FsCall::rename, FsCall::fsync_dir}) {
    // Reset on each round, so the EIO seen below was set by this call and not by the one before.
    errno = 0;
    EXPECT_TRUE(fs_fault_due(call));
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_TRUE(clear_fs_fault_for_testing());
  EXPECT_FALSE(fs_fault_due(FsCall::write));
}

TEST(AppDataDir, Resolution) {
  // An absolute first argument wins. One that is absent, empty or relative is passed over for
  // .local/share under the second argument, and without a usable second argument the result is an
  // error.
  EXPECT_EQ(app_data_dir_from("/data", "/home/u"), fs::path("/data/com.tavlo"));
  EXPECT_EQ(app_data_dir_from(std::nullopt, "/home/u"), fs::path("/home/u/.local/share/com.tavlo"));
  EXPECT_EQ(app_data_dir_from("", "/home/u"), fs::path("/home/u/.local/share/com.tavlo"));
  EXPECT_EQ(app_data_dir_from("relative/dir", "/home/u"),
            fs::path("/home/u/.local/share/com.tavlo"));
  const auto none = app_data_dir_from(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().message.empty());
  EXPECT_FALSE(app_data_dir_from("", "").has_value());

  const auto resolved = app_data_dir();  // from the real environment; must not create anything
  // An environment that gives neither directory is a valid outcome, so only a resolved path is
  // checked.
  if (resolved) {
    EXPECT_EQ(resolved->filename(), "com.tavlo");
  }
}

}  // namespace
}  // namespace tavlo
