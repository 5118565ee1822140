// Crash safety of the web page writes: a child process records visits, captures pages (saved
// and cached) and saves edited texts in a loop and is killed with SIGKILL at random moments.
// After every kill every web file must parse, "search.json" must be whole, and a rebuild must
// take in every text without a warning (a temporary file left by a killed write never shows).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "app/commands/command_registry.h"
#include "app/state/managed_states.h"
#include "app/storage/garden/garden_location.h"
#include "app/web/web_files.h"
#include "app/web/web_index.h"
#include "app/web/web_store.h"
#include "records/json/text_reader.h"
#include "records/web/web_snapshot.h"
#include "support/command_body.h"
#include "support/crash_child.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

// Each kill is one sample of a random moment, so this count trades run time for coverage. One pass
// costs a child's start, its first full round, the random delay, the file checks and a rebuild.
constexpr int kKills = 200;

CommandAnswer call(const CommandRegistry& registry, AppHandle& app, std::string_view command,
                   const std::string& args) {
  return testing::call_command_body(registry, app, command, args);
}

// Text that does not parse, a missing key and a value that is not a string all give an empty
// string. write_round passes that on in its next request instead of stopping here.
std::string field(const std::string& json, std::string_view key) {
  auto v = records::json::parse(json);
  const records::json::Value* found = v ? v->find(key) : nullptr;
  return found && found->is_string() ? found->as_string() : std::string();
}

// One round of every kind of web write, on one of a few pages.
bool write_round(const CommandRegistry& registry, AppHandle& app, unsigned round) {
  // Seven pages take turns, so round 8 writes page 1 again and overwriting is tested as well as
  // creating. The index bound in check_files uses the same 7; change both together.
  const std::string url = "https://example.com/" + std::to_string(round % 7);
  // The length runs from 200 to 499 and the letter changes with the round: round 310 gives 210
  // times 'y'. Plain letters need no escaping, which matters because the JSON requests are joined
  // by hand.
  const std::string filler(200 + round % 300, static_cast<char>('a' + round % 26));
  auto visit =
      call(registry, app, "record_web_visit",
           R"({"request":{"url":")" + url + R"(","title":"T)" + std::to_string(round) + R"("}})");
  if (!visit) return false;
  // Odd rounds save the capture and even rounds only cache it. As 7 is odd, a page changes mode
  // each time its turn comes: page 1 is saved in round 1 and cached in round 8.
  auto captured = call(registry, app, "capture_web_page",
                       R"({"request":{"capture":{"url":")" + url + R"(","title":"T","html":"<p>)" +
                           std::to_string(round) + filler + R"(</p>","markdown":")" + filler +
                           R"(","resources":[]},"save":)" + (round % 2 ? "true" : "false") +
                           R"(,"expectedEpoch":0}})");
  if (!captured) return false;
  // The edit needs the id from the visit and the version from this round's capture, so the three
  // calls must run in this order.
  const std::string id = field(*visit, "id");
  auto saved =
      call(registry, app, "save_web_text",
           R"({"request":{"id":")" + id + R"(","content":"edit )" + std::to_string(round) + filler +
               R"(","expectedVersion":")" + field(*captured, "version") + R"("}})");
  return static_cast<bool>(saved);
}

// Body of the child process. It leaves through _exit, which runs no destructors or exit handlers
// copied from the parent; status 3 means a refused write and 4 a failed ready signal.
[[noreturn]] void write_forever(const fs::path& app_data, unsigned first, int ready) {
  const CommandRegistry registry = application_commands();
  AppHandle app{app_data, make_headless_states()};
  // One full round comes before the ready byte, so a child that has signalled has already shown
  // that its writes work.
  if (!write_round(registry, app, first)) ::_exit(3);
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) ::_exit(4);
  for (unsigned round = first + 1;; ++round) {
    if (!write_round(registry, app, round)) ::_exit(3);
  }
}

// Every text file parses where it lies, every snapshot file parses, and the index is whole.
void check_files(const fs::path& app_data, const fs::path& cache_root, int kill) {
  // Counts the texts on disk as the base for the upper bound on index entries below.
  std::size_t texts = 0;
  for (const char* dir : {"web/history", "web/index"}) {
    for (const auto& e : fs::directory_iterator(app_data / dir)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".md")) continue;  // a killed write's temporary file
      const std::string path = std::string(dir) + "/" + name;
      auto text = check_web_text_path(path, testing::get_file(e.path()));
      // A fatal assertion only leaves this helper, not the test, so the caller has to ask
      // HasFatalFailure afterwards.
      ASSERT_TRUE(text) << "after kill " << kill << ": " << path << ": " << text.error().message;
      ++texts;
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(app_data / "web/save")) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    auto snapshot = records::web_snapshot_from_json(testing::get_file(e.path()));
    ASSERT_TRUE(snapshot) << "after kill " << kill << ": " << e.path();
  }
  for (const auto& e : fs::directory_iterator(cache_root / "cache")) {
    if (e.path().extension() != ".json") continue;
    ASSERT_TRUE(records::web_snapshot_from_json(testing::get_file(e.path())))
        << "after kill " << kill << ": " << e.path();
  }
  auto index = read_web_index(cache_root);
  ASSERT_TRUE(index) << "after kill " << kill << ": " << index.error().message;
  ASSERT_GT(index->size(), 0u);
  // Seven is the number of different URLs in write_round. With 12 texts on disk, up to 19 entries
  // pass.
  ASSERT_LE(index->size(), texts + 7) << "visits and saved texts, and at most one cached per page";
}

// The same directory serves all passes, so each child starts on what the earlier kills left
// behind.
TEST(WebCrash, KilledWritesLeaveEveryWebFileWhole) {
  const testing::TempDir temp("tavlo-web-crash");
  const fs::path app_data = temp.path();

  long round_us = 0;
  {
    const CommandRegistry registry = application_commands();
    AppHandle app{app_data, make_headless_states()};
    const auto start = std::chrono::steady_clock::now();
    // Ten rounds touch all seven pages and both capture modes, which also creates the directories
    // that check_files walks; its iterators throw on a missing one.
    for (unsigned r = 0; r < 10; ++r) ASSERT_TRUE(write_round(registry, app, r));
    round_us = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count() /
               10;
  }
  auto garden = current_garden(app_data);
  ASSERT_TRUE(garden) << garden.error().message;
  const fs::path cache_root = web_cache_root(app_data, garden->identity());

  std::mt19937 random(std::random_device{}());
  // Delays reach up to twice the mean round, so a kill can land anywhere in a round: 5000 us per
  // round gives 0 to 10000 us. The floor of 100 us keeps the range from shrinking to nothing.
  std::uniform_int_distribution<long> delay_us(0, 2 * std::max(round_us, 100L));
  unsigned next = 10;
  for (int kill = 0; kill < kKills; ++kill) {
    ASSERT_EQ(testing::kill_child_after([&](int ready) { write_forever(app_data, next, ready); },
                                        std::chrono::microseconds(delay_us(random))),
              "")
        << "kill " << kill;
    // 1000 leaves remainder 6 by 7, so the first page also shifts: round 10 starts on page 3 and
    // round 1010 on page 2.
    next += 1000;  // titles and texts of later rounds differ from any earlier one

    // Must come before the rebuild, so that the index read here is the one the kill left.
    check_files(app_data, cache_root, kill);
    if (::testing::Test::HasFatalFailure()) return;
    forget_web_index_cache();
    auto rebuilt = rebuild_web_index(*garden, cache_root);
    ASSERT_TRUE(rebuilt) << "after kill " << kill << ": " << rebuilt.error().message;
    // The message is built only when the assertion fails, so warnings[0] is not touched on an
    // empty list.
    ASSERT_TRUE(rebuilt->warnings.empty()) << "after kill " << kill << ": " << rebuilt->warnings[0];
  }
  std::cout << "one round of web writes: " << round_us << " us, kills: " << kKills << "\n";
}

}  // namespace
}  // namespace tavlo::app
