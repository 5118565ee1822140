// The service's state: the database opens on the first call and once for
// callers arriving together, a failed opening is tried again by the next call,
// another process's lock refuses the opening with HELVO-031 until that process
// ends, and created and deleted collections become events.

#include "helvodb_commands/helvodb_state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/database/database.h"
#include "helvodb_commands/helvodb_error.h"
#include "support/temp_dir.h"

namespace tavlo::helvodb_commands {
namespace {

namespace fs = std::filesystem;

// Drives the service's state through make_helvodb_state, ensure_database and database(), and
// counts openings by the log records that start with the opening message. The tests go from the
// lazy first opening to simultaneous, refused and repeated ones, then to the events handed to the
// emit callback. The slot's database pointer is shared, so the tests read it under the slot's
// lock. A directory has one holder at a time, so a test must drop every reference to a database
// before another state can open it.
std::size_t opened_records(const helvodb::LogCapture &log) {
  std::size_t n = 0;
  for (const auto &r : log.records()) n += r.message.starts_with("HelvoDB opened at ") ? 1 : 0;
  return n;
}

// Keeps the emitted events in order. The callback from sink() captures this object by pointer, so
// it must outlive the state that uses it; the tests declare it before the state for that reason.
struct Emitted {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  EmitEvent sink() {
    return [this](std::string_view event, std::string payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), std::move(payload));
      return {};
    };
  }
};

TEST(HelvoDbStateTest, RegisteringOpensNothingAndTheFirstCallCreatesTheDirectory) {
  tavlo::testing::TempDir tmp("helvo-state");
  const fs::path dir = tmp / "app" / "index" / "helvodb";
  helvodb::LogCapture log;
  auto state = make_helvodb_state(dir, nullptr);
  EXPECT_EQ(log.records().size(), 1U);
  EXPECT_EQ(log.records()[0].message,
            "HelvoDB plugin initialized with path: \"" + dir.string() + "\"");
  EXPECT_FALSE(fs::exists(dir));
  {
    // The inner block gives the shared lock back before ensure_database below, which has to fill
    // this same slot.
    std::shared_lock read(state->database_slot->lock);
    EXPECT_EQ(state->database_slot->database, nullptr);
  }

  ASSERT_TRUE(state->ensure_database().has_value());
  EXPECT_TRUE(fs::is_regular_file(dir / "helvodb.lock"));
  EXPECT_EQ(fs::file_size(dir / "helvodb.lock"), 0U);
  auto db = state->database();
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)->data_dir(), dir);
  EXPECT_EQ(opened_records(log), 1U);
  EXPECT_EQ(log.count(helvodb::LogLevel::info, "HelvoDB opened at \"" + dir.string() + "\""), 1U);
}

TEST(HelvoDbStateTest, EightFirstCallsAtOnceOpenOnce) {
  tavlo::testing::TempDir tmp("helvo-state");
  auto state = make_helvodb_state(tmp / "db", nullptr);
  helvodb::LogCapture log;
  // A starting gate: each thread counts itself in and yields until all eight have arrived, so the
  // calls to database() overlap. Without it the first thread could finish opening before the last
  // one started.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // Sized before any thread starts, and each thread writes only its own element, so no lock is
  // needed; the elements are read after the joins.
  std::vector<std::shared_ptr<helvodb::Database>> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      auto db = state->database();
      if (db) seen[i] = *db;
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(opened_records(log), 1U);
  for (const auto &db : seen) {
    // A thread whose call failed leaves its element null, so a failure shows here and not only as
    // a differing pointer.
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db, seen[0]);
  }
}

TEST(HelvoDbStateTest, AFailedOpeningIsTriedAgainByTheNextCall) {
  tavlo::testing::TempDir tmp("helvo-state");
  const fs::path dir = tmp / "db";
  auto state = make_helvodb_state(dir, nullptr);
  helvodb::LogCapture log;
  {
    // Another holder of the directory in this process.
    auto holder = helvodb::Database::open(dir);
    ASSERT_TRUE(holder.has_value());
    // The second round shows that a refusal is not remembered as an opening: the call tries again
    // and gives the same text.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = state->ensure_database();
      ASSERT_FALSE(refused.has_value());
      // This is the engine's own text. The "Database error: " prefix comes with the conversion to
      // a command error, as the test with another process shows.
      EXPECT_EQ(refused.error().message(),
                "[HELVO-031] Database is already opened by another process: " + dir.string());
    }
    std::shared_lock read(state->database_slot->lock);
    EXPECT_EQ(state->database_slot->database, nullptr);
  }
  EXPECT_EQ(opened_records(log), 0U);
  ASSERT_TRUE(state->ensure_database().has_value());
  EXPECT_EQ(opened_records(log), 1U);
}

// A child process holds the database until the parent lets it go.
class LockHolderChild {
 public:
  // Forks a child that opens the database, reports 'y' or 'n' through one pipe and then blocks on
  // the other. The parent waits for that byte, so the outcome is settled when the constructor
  // returns. If a pipe cannot be made, pid_ stays -1 and opened() is false.
  explicit LockHolderChild(const fs::path &dir) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Never destroyed in the child, because _exit runs no destructors: the lock goes when the
      // process ends, which is the case under test.
      auto state = make_helvodb_state(dir, nullptr);
      const char byte = state->ensure_database() ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      char ignored = 0;
      (void)!::read(release[0], &ignored,
                    1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char byte = 0;
    // A child that dies before writing gives end of file, not a hang, because the parent has
    // closed its own copy of the write end.
    opened_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~LockHolderChild() { finish(); }
  bool opened() const { return opened_; }
  // Lets the child exit and waits for it.
  void finish() {
    // Closing comes before waiting: the child exits only at end of file, so the other order would
    // leave both processes waiting. The -1 values make a second call, such as the destructor's
    // after an explicit finish(), do nothing.
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool opened_ = false;
};

TEST(HelvoDbStateTest, AnotherProcessHoldsTheDirectoryUntilItEnds) {
  tavlo::testing::TempDir tmp("helvo-state");
  const fs::path dir = tmp / "db";
  LockHolderChild child(dir);
  ASSERT_TRUE(child.opened());

  auto state = make_helvodb_state(dir, nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = state->ensure_database();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_command_error(refused.error()).to_json(),
              "{\"code\":\"HELVO-031\",\"message\":\"Database error: "
              "[HELVO-031] Database is "
              "already opened by another process: " +
                  dir.string() + "\"}");
  }
  child.finish();
  EXPECT_TRUE(state->ensure_database().has_value());
}

TEST(HelvoDbStateTest, CreatedAndDeletedCollectionsBecomeEvents) {
  tavlo::testing::TempDir tmp("helvo-state");
  Emitted emitted;
  auto state = make_helvodb_state(tmp / "db", emitted.sink());
  auto db = state->database();
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->create_metadata_collection("notes").has_value());
  ASSERT_TRUE((*db)->delete_collection("notes").has_value());
  ASSERT_TRUE((*db)->create_metadata_collection("kept").has_value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"helvodb://collection-created", R"({"collection":"notes","operation":"created"})"},
      {"helvodb://collection-deleted", R"({"collection":"notes","operation":"deleted"})"},
      {"helvodb://collection-created", R"({"collection":"kept","operation":"created"})"},
  };
  EXPECT_EQ(emitted.events, expected);

  // Opening a directory that holds collections announces nothing.
  db->reset();
  Emitted reopened;
  auto second = make_helvodb_state(tmp / "db", reopened.sink());
  // The test's own pointer was dropped above and the state holds the other reference. Both must go
  // before the second state can open the directory; making that state earlier is fine, as making
  // one opens nothing.
  state.reset();
  ASSERT_TRUE(second->ensure_database().has_value());
  EXPECT_TRUE(reopened.events.empty());
}

TEST(HelvoDbStateTest, AFailedEmitIsAWarningAndTheChangeStands) {
  tavlo::testing::TempDir tmp("helvo-state");
  auto state = make_helvodb_state(
      tmp / "db", [](std::string_view, std::string) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no window"));
      });
  auto db = state->database();
  ASSERT_TRUE(db.has_value());
  // Starts after the opening, so it captures just the records of the two changes below.
  helvodb::LogCapture log;
  ASSERT_TRUE((*db)->create_metadata_collection("notes").has_value());
  ASSERT_TRUE((*db)->contains_collection("notes"));
  ASSERT_TRUE((*db)->delete_collection("notes").has_value());
  const auto records = log.records();
  ASSERT_EQ(log.count(helvodb::LogLevel::warn, "Failed to emit collection-created event"), 1U);
  ASSERT_EQ(log.count(helvodb::LogLevel::warn, "Failed to emit collection-deleted event"), 1U);
  for (const auto &r : records) {
    if (r.level == helvodb::LogLevel::warn) {
      EXPECT_EQ(*r.field("error"), "no window");
    }
  }
}

}  // namespace
}  // namespace tavlo::helvodb_commands
