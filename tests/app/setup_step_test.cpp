/*
 * Runs the application's start-up sequence against a temporary Garden and application-data
 * directory, with hooks that record their calls instead of touching a desktop. Most tests prepare
 * files, call the fixture's run(), then compare three things: the order of the recorded steps, the
 * printed error lines and the files left on disk. They cover moving daily notes, clearing stale
 * temporary files and unlisted versions, and telling failures that stop setup from those that are
 * only printed. Two further tests need no setup run: one for the lock on the application-data
 * directory, one for registering the database state.
 */
#include "app/setup/setup_step.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/setup/app_data_lock.h"
#include "app/setup/helvodb_service.h"
#include "app/state/managed_states.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/notes/note_store.h"
#include "support/files.h"
#include "support/temp_garden.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using testing::get_file;
using testing::put_file;

// Builds a complete daily note whose id, date and body all derive from one date, so notes for
// different dates differ and a moved file can be compared byte for byte.
std::string daily_text(std::string_view date) {
  return "---\nid: " + std::string(date) + "\nkind: daily\ndate: " + std::string(date) +
         "\nupdated_at: '2024-05-01T00:00:00Z'\n---\n\nday " + std::string(date);
}

// GoogleTest builds a new fixture for each test, so steps_ starts empty there. run() does not
// clear it, so a test that calls run() several times gathers the steps of all those runs.
class SetupStepTest : public ::testing::Test {
 protected:
  // Runs setup with every hook recorded; answers the lines printed.
  std::vector<std::string> run(std::expected<void, std::string>* result = nullptr) {
    std::vector<std::string> lines;
    SetupHooks hooks;
    hooks.hide_menu_bar = [this] {
      steps_.push_back("menu");
      return std::expected<void, std::string>();
    };
    hooks.app_data_dir = [this]() -> Result<fs::path> { return app_; };
    // Started once the daily notes moved: the watch must not see the migration's moves.
    hooks.watch_garden_notes = [this] {
      // The step's name depends on whether this one note is still in notes/, which turns the order
      // of migration and watch into a string the test can compare. The check happens at the moment
      // of the call, not after setup.
      steps_.push_back(fs::exists(garden_ / "notes/2024-05-01.md") ? "note watch, unmigrated"
                                                                   : "note watch");
    };
    hooks.register_database_service = [this](const fs::path& dir) {
      // The path is recorded relative to app_, so the expected step is "database:index/helvodb"
      // wherever the temporary directory lies.
      steps_.push_back("database:" + fs::relative(dir, app_).string());
      return std::expected<void, std::string>();
    };
    hooks.start_auto_sync = [this]() -> std::expected<void, std::string> {
      steps_.push_back("auto-sync");
      return {};
    };
    // This hook fails on purpose in every run(). Setup must print the reason and carry on, which
    // is why tests expecting no other output first erase the "Index watcher unavailable" line.
    hooks.start_index_watcher = [this]() -> std::expected<void, std::string> {
      steps_.push_back("watcher");
      return std::unexpected(std::string("no registry"));
    };
    hooks.listen_lifecycle = [this] { steps_.push_back("lifecycle"); };
    hooks.register_global_shortcut = [this] { steps_.push_back("shortcut"); };
    // Captures the local vector by reference. That holds because hooks lives no longer than this
    // call, and setup prints before run_setup returns.
    hooks.print_error = [&lines](std::string_view line) { lines.emplace_back(line); };
    auto done = run_setup(hooks);
    if (result) *result = done;
    return lines;
  }

  // An application-data directory whose location names a Garden holding only its marker.
  const testing::TempGarden temp_garden_{"tavlo-setup"};
  // Both paths are read from temp_garden_, and members are initialised in declaration order, so
  // temp_garden_ has to stay declared above them.
  const fs::path app_ = temp_garden_.app(), garden_ = temp_garden_.dir();
  std::vector<std::string> steps_;
};

TEST_F(SetupStepTest, StepsRunInOrderAndADailyNoteMovesToDaily) {
  put_file(garden_ / "notes/2024-05-01.md", daily_text("2024-05-01"));
  put_file(garden_ / "notes/plain.md",
           "---\nid: plain\nkind: note\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\nx");
  // The text is a valid daily note, so only the upper-case extension can keep this file in place.
  // Likewise the note in notes/sub stays because of its folder, not its content.
  put_file(garden_ / "notes/readme.MD", daily_text("2024-05-02"));
  put_file(garden_ / "notes/broken.md", "---\nid: broken\nnot closed");
  put_file(garden_ / "notes/sub/2024-05-03.md", daily_text("2024-05-03"));
  std::expected<void, std::string> done;
  auto lines = run(&done);
  ASSERT_TRUE(done.has_value());
  // Full equality also shows that the unclosed front matter of broken.md is passed over without a
  // printed line.
  EXPECT_EQ(lines, std::vector<std::string>{"Index watcher unavailable: no registry"});
  EXPECT_EQ(steps_, (std::vector<std::string>{"menu", "note watch", "database:index/helvodb",
                                              "auto-sync", "watcher", "lifecycle", "shortcut"}));
  EXPECT_EQ(get_file(garden_ / "daily/2024-05-01.md"), daily_text("2024-05-01"));
  EXPECT_FALSE(fs::exists(garden_ / "notes/2024-05-01.md"));
  for (const char* stays :
       {"notes/plain.md", "notes/readme.MD", "notes/broken.md", "notes/sub/2024-05-03.md"})
    EXPECT_TRUE(fs::exists(garden_ / stays)) << stays;
}

// Runs the whole setup once per case in the same Garden and checks what lands in daily/ and what
// is printed.
TEST_F(SetupStepTest, MigrationTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    std::string printed;                                     // "" : nothing printed
    std::vector<std::string> after_in_daily;
  };
  // In the conflict case only 2024-05-02 has a taken destination, yet 2024-05-01 must stay in
  // notes/ too: one conflict holds back the whole migration, so daily/ ends with just the file it
  // had before.
  const std::vector<Case> cases = {
      {"no notes folder", {}, "", {}},
      {"destination exists: neither moves",
       {{"notes/2024-05-01.md", daily_text("2024-05-01")},
        {"notes/2024-05-02.md", daily_text("2024-05-02")},
        {"daily/2024-05-02.md", daily_text("2024-05-02") + " newer"}},
       "Daily note migration needs attention: Destination already exists: daily/2024-05-02.md. "
       "Neither file was changed.",
       {"2024-05-02.md"}},
      {"two daily notes move",
       {{"notes/2024-05-01.md", daily_text("2024-05-01")},
        {"notes/2024-05-02.md", daily_text("2024-05-02")}},
       "",
       {"2024-05-01.md", "2024-05-02.md"}},
  };
  for (const auto& c : cases) {
    // The cases share one Garden, so both folders are cleared first; otherwise a note moved by an
    // earlier case would be a conflict in a later one.
    fs::remove_all(garden_ / "notes");
    fs::remove_all(garden_ / "daily");
    for (const auto& [path, text] : c.files) put_file(garden_ / path, text);
    const auto before = testing::snapshot_tree(garden_);
    auto lines = run();
    std::erase(lines, "Index watcher unavailable: no registry");
    EXPECT_EQ(lines,
              c.printed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.printed})
        << c.name;
    std::vector<std::string> daily;
    if (fs::exists(garden_ / "daily"))
      for (const auto& e : fs::directory_iterator(garden_ / "daily"))
        daily.push_back(e.path().filename());
    // Directory iteration has no specified order, so the names are sorted before being compared
    // with the sorted list in the case.
    std::sort(daily.begin(), daily.end());
    EXPECT_EQ(daily, c.after_in_daily) << c.name;
    // A printed conflict promises that nothing changed, so the whole tree must match its snapshot.
    // Cases that print nothing may have moved notes and are judged by daily/ alone.
    if (!c.printed.empty()) {
      EXPECT_EQ(testing::snapshot_tree(garden_), before) << c.name;
    }
  }
}

TEST_F(SetupStepTest, AnUnavailableGardenIsPrintedAndSetupGoesOn) {
  fs::remove_all(garden_);
  std::expected<void, std::string> done;
  auto lines = run(&done);
  ASSERT_TRUE(done.has_value());
  // Two lines are expected: the Garden error first, then the watcher failure that run() always
  // causes. The assertion stops the test before lines[0] could be read from an empty vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Garden unavailable during startup: Garden unavailable"))
      << lines[0];
  // The shortcut is the last step of a full run, so finding it at the end shows that setup got
  // past the missing Garden.
  EXPECT_EQ(steps_.back(), "shortcut");
  EXPECT_EQ(std::ranges::count(steps_, "note watch"), 0) << "no Garden, nothing to watch";
}

// Start-up removes the temporary files a killed save left: exactly the names the writers make,
// older than an hour, regular files directly in a folder Tavlo writes them to. Nothing else.
TEST_F(SetupStepTest, StaleTemporaryFilesOfTavloAreRemovedAndNothingElse) {
  using namespace std::chrono_literals;
  enum class Kind { file, folder, link };
  struct Row {
    fs::path path;  // below the temporary folder that holds "app" and "garden"
    std::chrono::minutes age;
    bool removed;
    // Defaults to a regular file, so only the rows about folders and links have to name a kind.
    Kind kind = Kind::file;
  };
  const std::string uuid = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51";
  const std::string entry = "trash/0190f5a1-8a2b-7c3d-9e4f-a1b2c3d4e5f6";
  const fs::path base = temp_garden_.base();
  // The rows come in near pairs around each condition. For age, 61 minutes goes and 59 stays. For
  // the name, six characters after ".tmp" match, as in .tmpAb3dE9, while five (.tmpAb3dE) or seven
  // (.tmpAb3dE9x) do not. For place, a matching name stays when it lies directly in the Garden's
  // root or in a subfolder of notes/.
  const Row rows[] = {
      // What killed saves leave.
      {"garden/notes/.tmpAb3dE9", 2h, true},
      {"garden/daily/.tmpXy12Zq", 61min, true},
      {"garden/quotes/.tmpQuOt3s", 2h, true},
      {"garden/.tavlo/.tmpMaRk3r", 2h, true},
      {"garden/" + entry + "/.tmpEnTrY1", 2h, true},
      {"garden/trash/.tmpTrAsH1", 2h, true},
      {"app/editor-state.tmp-" + uuid, 2h, true},
      {"app/page-history.tmp-" + uuid, 3h, true},
      {"app/.tmpIdEnT1", 2h, true},
      {"app/emergency-drafts/.tmpDrAfT1", 2h, true},
      {"app/sync/.tmpSyNc01", 2h, true},
      {"app/sync/replicas/.tmpRePl01", 2h, true},
      {"app/sync/relay/.tmpReLa01", 2h, true},
      {"app/sync/outbox/.tmpOuTb01", 2h, true},
      // Young: a save of another process may still be writing it.
      {"garden/notes/.tmpYoUnG1", 59min, false},
      {"app/sync/outbox/.tmpYoUnG2", 30min, false},
      {"app/page-history.tmp-0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e52", 10min, false},
      // Names Tavlo does not make.
      {"garden/notes/x.tmp123", 2h, false},
      {"garden/notes/.tmpAb3dE", 2h, false},
      {"garden/notes/.tmpAb3dE9x", 2h, false},
      {"garden/notes/note.md", 2h, false},
      {"app/editor-state.tmp-not-a-uuid", 2h, false},
      {"app/x.tmp123", 2h, false},
      // Not where Tavlo writes them, or not regular files.
      {"garden/notes/editor-state.tmp-" + uuid, 2h, false},
      {"garden/notes/sub/.tmpDeEp01", 2h, false},
      {"app/sync/replicas/sub/.tmpDeEp02", 2h, false},
      {"garden/.tmpRoOt01", 2h, false},
      {"garden/notes/.tmpFoLdEr", 2h, false, Kind::folder},
      {"garden/daily/.tmpLiNk01", 2h, false, Kind::link},
      {"app/.tmpLiNk02", 2h, false, Kind::link},
      {"outside/.tmpOuTsIdE", 2h, false},  // reached only through the linked "web" folder
  };
  fs::create_directories(base / "outside");
  fs::create_directory_symlink(base / "outside", garden_ / "web");
  put_file(base / "outside/target", "a file a link points to");
  // Taken once, so all ages count from the same instant. Setup reads the clock later and sees
  // files slightly older than their row says; the 59-minute row leaves about a minute for that.
  const auto now = std::chrono::system_clock::now();
  for (const Row& row : rows) {
    const fs::path path = base / row.path;
    fs::create_directories(path.parent_path());
    switch (row.kind) {
      case Kind::file:
        put_file(path, "partial save");
        break;
      case Kind::folder:
        fs::create_directories(path);
        break;
      case Kind::link:
        fs::create_symlink(base / "outside/target", path);
        break;
    }
    // Rounding down to whole seconds makes a file at most one second older than its row states,
    // which is far less than the one-minute margins around the hour.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>((now - row.age).time_since_epoch());
    const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
    // The time is set after the entry is created, since creating it stamps the current time.
    // AT_SYMLINK_NOFOLLOW ages the link itself; without it the target would be aged and the link
    // would stay young, so its survival would say nothing about links.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << row.path;
  }

  auto lines = run();
  std::erase(lines, "Index watcher unavailable: no registry");
  EXPECT_EQ(lines, std::vector<std::string>{});
  for (const Row& row : rows) {
    // symlink_status looks at the entry itself, so a link counts as present whatever has become of
    // its target. The target's content is checked separately below.
    EXPECT_EQ(fs::exists(fs::symlink_status(base / row.path)), !row.removed) << row.path;
  }
  EXPECT_EQ(get_file(base / "outside/target"), "a file a link points to");
  // The note listing passes over the temporary files that stay (the link is a listing matter of
  // its own).
  fs::remove(base / "garden/daily/.tmpLiNk01");
  auto listing = list_note_summaries(temp_garden_.root());
  ASSERT_TRUE(listing) << listing.error().message;
  // note.md holds plain text without front matter, so these loops accept it either as a note or as
  // a failure. No other name from notes/ may turn up in either list.
  for (const auto& note : listing->notes) EXPECT_EQ(note.id, "note");
  for (const auto& failure : listing->failures) EXPECT_EQ(failure.path, "notes/note.md");
}

TEST_F(SetupStepTest, LeftoversInVersionAndWebFoldersAndUnlistedVersionsGo) {
  using namespace std::chrono_literals;
  const std::string note_dir = "garden/versions/" + std::string(64, 'c');
  // The manifest names only the first revision. The other two are both absent from it and differ
  // in age, so their fates show that age relative to the manifest matters.
  const std::string listed(64, 'a'), unlisted(64, 'b'), newer(64, 'd');
  const std::string page = "garden/web/save/" + std::string(64, 'e');
  const fs::path base = temp_garden_.base();
  // Writes a manifest with one entry, with or without the line that states the count. The count of
  // 1 agrees with that single entry, so the counted form is complete.
  const auto manifest = [&](bool counted) {
    std::string text = counted ? "# Tavlo note versions: 1\n" : "";
    return text + "- revision: " + listed +
           "\n  recordedAt: 1\n  protected: false\n  boundary: false\n";
  };
  struct Row {
    std::string path;
    std::chrono::minutes age;
    bool removed;
  };
  // Rebuilds versions/ and web/ from the given rows, runs setup and checks each row. Clearing both
  // folders first keeps files of the counted run out of the run without a count.
  const auto run_rows = [&](bool counted, const std::vector<Row>& rows) {
    fs::remove_all(garden_ / "versions");
    fs::remove_all(garden_ / "web");
    const auto now = std::chrono::system_clock::now();
    const auto stamp = [&](const fs::path& path, std::chrono::minutes age) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch());
      const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
      // ASSERT_EQ leaves the enclosing function with a bare return, so this lambda must return
      // void.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    put_file(base / note_dir / "manifest.yaml", manifest(counted));
    // At 30 minutes the manifest sits between the two unlisted versions: the one aged 2 hours is
    // older and goes, the one aged 1 minute is newer and stays.
    stamp(base / note_dir / "manifest.yaml", 30min);
    for (const Row& row : rows) {
      put_file(base / row.path, "bytes");
      stamp(base / row.path, row.age);
    }
    auto lines = run();
    std::erase(lines, "Index watcher unavailable: no registry");
    EXPECT_EQ(lines, std::vector<std::string>{});
    for (const Row& row : rows) {
      EXPECT_EQ(fs::exists(base / row.path), !row.removed)
          << row.path << (counted ? "" : " (legacy)");
    }
    EXPECT_TRUE(fs::exists(base / note_dir / "manifest.yaml"));
  };
  // The ".invalid-" copy begins with the unlisted revision and is 2 hours old, yet it must stay. A
  // version is therefore recognised by its whole file name, not by how the name starts.
  run_rows(true, {
                     {note_dir + "/.tmpVeRs01", 2h, true},
                     {"garden/versions/originals/.tmpOrIg01", 2h, true},
                     {"garden/web/history/.tmpHiSt01", 2h, true},
                     {"garden/web/index/.tmpInDx01", 2h, true},
                     {page + "/.tmpPaGe01", 2h, true},
                     {"garden/web/index/.tmpYoUnG1", 10min, false},
                     // Versions: listed, unlisted and older than the manifest, unlisted and newer
                     // (an entry not yet appended), kept copies and other names.
                     {note_dir + "/" + listed + ".vimo", 2h, false},
                     {note_dir + "/" + unlisted + ".vimo", 2h, true},
                     {note_dir + "/" + newer + ".vimo", 1min, false},
                     {note_dir + "/" + unlisted + ".invalid-" + listed + ".vimo", 2h, false},
                     {note_dir + "/notes.txt", 2h, false},
                 });
  // A manifest without its count line may be one cut short: nothing it does not list goes.
  run_rows(false, {
                      {note_dir + "/" + listed + ".vimo", 2h, false},
                      {note_dir + "/" + unlisted + ".vimo", 2h, false},
                  });
}

// Both locks are requested within this one process, so the lock has to conflict between two
// holders there as well. POSIX record locks alone, which belong to a process, would not give that.
TEST(AppDataLock, ASecondProgramWaitsBrieflyThenStopsNamingTheFolder) {
  const testing::TempGarden temp("tavlo-app-lock");
  const fs::path dir = temp.base() / "new-user";  // made when missing
  // The optional lets the test give up the lock midway with reset(), while the directory and the
  // other results stay in scope.
  std::optional<AppDataLock> first(*lock_app_data_dir(dir));
  EXPECT_TRUE(first->held());
  const auto start = std::chrono::steady_clock::now();
  auto second = lock_app_data_dir(dir, std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another Tavlo program is using the application data folder " +
                                        dir.string() + ". Close it and try again.");
  EXPECT_EQ(second.error().kind, ErrorKind::conflict);
  // Only the lower bound is checked: the call must use its full 300 ms before giving up, but a
  // busy machine may take longer.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // Its lock goes with the first program.
  first.reset();
  // With a wait of zero this succeeds only if the lock is already free, so destroying the first
  // holder must release it at once.
  auto third = lock_app_data_dir(dir, std::chrono::milliseconds(0));
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(third->held());
  // An iterator over an empty directory equals the end iterator, so this fails if locking leaves
  // any entry behind.
  EXPECT_EQ(fs::directory_iterator(dir), fs::directory_iterator());  // no lock file
}

// Each block makes a different hook fail and expects run_setup to return that hook's message
// unchanged. The shortcut hook comes last in the sequence, so an empty steps_ shows that setup
// stopped early.
TEST_F(SetupStepTest, FatalStepsStopSetup) {
  SetupHooks hooks;
  hooks.hide_menu_bar = [] { return std::expected<void, std::string>(std::unexpected("no gui")); };
  hooks.register_global_shortcut = [this] { steps_.push_back("shortcut"); };
  auto done = run_setup(hooks);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "no gui");
  EXPECT_TRUE(steps_.empty());
  // Only app_data_dir is assigned here, and setup still reaches it, so the menu bar hook before it
  // may be left unassigned.
  SetupHooks no_dir;
  no_dir.app_data_dir = []() -> Result<fs::path> { return fail("HOME is not set"); };
  EXPECT_EQ(run_setup(no_dir).error(), "HOME is not set");
  SetupHooks poisoned;
  poisoned.app_data_dir = [this]() -> Result<fs::path> { return app_; };
  // Unlike the index watcher, whose failure is printed and passed over, a failure to start
  // auto-sync ends setup with an error.
  poisoned.start_auto_sync = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("auto-sync coordinator poisoned"));
  };
  poisoned.register_global_shortcut = [this] { steps_.push_back("shortcut"); };
  EXPECT_EQ(run_setup(poisoned).error(), "auto-sync coordinator poisoned");
  EXPECT_TRUE(steps_.empty());
}

// The database service's state is registered once per run; a second registration leaves the
// first in place, and registering opens nothing.
TEST(HelvoDbServiceTest, TheFirstRegistrationStandsAndOpensNothing) {
  const testing::TempGarden temp{"tavlo-helvodb"};
  const fs::path dir = helvodb_directory(temp.app());
  EXPECT_EQ(dir, temp.app() / "index" / "helvodb");
  auto states = make_headless_states();
  manage_helvodb_state(*states, dir, nullptr);
  auto first = states->get<helvodb_commands::HelvoDbState>();
  ASSERT_NE(first, nullptr);
  // A different directory is passed so that a replaced state would show: the pointer must be the
  // same as before and its path must still be the first one.
  manage_helvodb_state(*states, temp.app() / "elsewhere", nullptr);
  EXPECT_EQ(states->get<helvodb_commands::HelvoDbState>(), first);
  EXPECT_EQ(first->path, dir);
  // Neither computing the path nor registering the state may create the database directory.
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace tavlo::app
