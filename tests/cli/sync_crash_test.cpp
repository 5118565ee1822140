// Crash safety of a sync run: two devices (an application-data folder and a Garden each) share a
// sync Garden through the test relay on 127.0.0.1. Round after round, both devices' notes get
// new lines written by another program, then one device runs sync_now or get_pairing_material
// through tavlo-invoke and is killed with SIGKILL at a random moment of the run. After the
// kills, runs that are left to finish must bring both devices level: the synchronised files
// equal byte for byte, both outboxes empty, no error left in either configuration, and every
// line ever written present in the final note or, at worst, in one of its saved versions.
//
// The seed of the random choices is printed; TAVLO_CRASH_SEED=N replays a run.
//
// A second test (run on its own) kills re-joins of one device and checks that no note is
// doubled or changed into a text neither device had.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/durable_write.h"
#include "records/json/text_reader.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"

namespace tavlo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 100;
constexpr int kMaxRounds = 400;  // runs that end before their kill do not count as kills
constexpr int kNotesPerDevice = 3;
constexpr int kFullRunEvery = 10;  // every so many rounds, both devices also finish a run
constexpr const char* kCreateToken = "crash-test-creation-token-0123456789";

struct Device {
  std::string name;
  fs::path app;
  fs::path garden;
};

struct Invoked {
  int status = -1;  // exit code, or -1 when killed or not run
  std::string out;
};

// Everything execl needs, made before fork: the child of a process with threads may only make
// async-signal-safe calls.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> pointers;
  Argv(const Device& device, const std::string& command, const std::string& args)
      : words{TAVLO_INVOKE_BIN, "--app-data", device.app.string(), command} {
    if (!args.empty()) words.push_back(args);
    for (auto& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
  }
};

// Starts tavlo-invoke; its answer goes to `out_fd` (or nowhere), its standard error nowhere.
pid_t spawn(const Argv& argv, int out_fd) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd >= 0 ? out_fd : null, 1);
    ::dup2(null, 2);
    ::execv(argv.pointers[0], argv.pointers.data());
    ::_exit(127);
  }
  ::close(null);
  return pid;
}

// Runs one call to its end.
Invoked invoke(const Device& device, const std::string& command, const std::string& args = "") {
  const Argv argv(device, command, args);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(argv, out[1]);
  ::close(out[1]);
  Invoked result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    result.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

Device make_device(const fs::path& root, const std::string& name, const std::string& garden_id) {
  Device d{name, root / name / "app", root / name / "garden"};
  write_file(d.garden / ".tavlo/garden.yaml", "version: 1\nid: " + garden_id + "\n");
  write_file(d.app / "garden-location.yaml",
             "version: 2\nkind: filesystem\npath: " + d.garden.string() + "\n");
  return d;
}

std::string note_file(const std::string& id, const std::string& body) {
  return "---\nid: " + id + "\nkind: note\ntitle: " + id +
         "\nupdated_at: '2024-01-01T00:00:00Z'\n---\n\n" + body;
}

// Another program appends `line` to the note `id` (creating it when missing).
void append_line(const Device& d, const std::string& id, const std::string& line) {
  const fs::path path = d.garden / "notes" / (id + ".md");
  std::string text = fs::exists(path) ? read_file(path) : note_file(id, "");
  if (!text.empty() && text.back() != '\n') text += '\n';
  write_file(path, text + line + "\n");
}

// The synchronised Markdown files of a Garden, path -> bytes.
std::map<std::string, std::string> synced_files(const Device& d) {
  std::map<std::string, std::string> files;
  for (const char* dir : {"notes", "daily"}) {
    if (!fs::exists(d.garden / dir)) continue;
    for (const auto& e : fs::directory_iterator(d.garden / dir))
      if (e.is_regular_file() && e.path().extension() == ".md")
        files[std::string(dir) + "/" + e.path().filename().string()] = read_file(e.path());
  }
  return files;
}

bool is_temporary(const fs::path& path) {
  const std::string name = path.filename().string();
  return is_durable_temp_name(name) || is_atomic_temp_name(name);
}

// The entries of the device's outbox: every name there but a killed write's temporary file.
std::vector<std::string> outbox_entries(const Device& d) {
  std::vector<std::string> names;
  const fs::path outbox = d.app / "sync/outbox";
  if (!fs::exists(outbox)) return names;
  for (const auto& e : fs::directory_iterator(outbox))
    if (!is_temporary(e.path())) names.push_back(e.path().filename());
  return names;
}

// Temporary files that killed writes left in the device's sync stores, with their folders.
std::vector<std::string> leftover_temporaries(const Device& d) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(d.app / "sync"))
    if (is_temporary(e.path())) found.push_back(fs::relative(e.path(), d.app).string());
  return found;
}

std::string string_member(const std::string& json, std::string_view key) {
  auto value = records::json::parse(json);
  if (!value) return "";
  const auto* member = value->find(key);
  return member && member->is_string() ? member->as_string() : "";
}

// Whether any saved version of note `id` on device `d` holds `line`.
bool in_versions(const Device& d, const std::string& id, const std::string& line) {
  const Invoked listed = invoke(d, "list_note_versions", R"({"request":{"id":")" + id + R"("}})");
  auto value = records::json::parse(listed.out);
  if (listed.status != 0 || !value || !value->is_object()) return false;
  const auto* versions = value->find("versions");
  if (versions == nullptr || !versions->is_array()) return false;
  for (const auto& version : versions->as_array()) {
    const auto* content = version.find("content");
    if (content && content->is_string() && content->as_string().find(line) != std::string::npos)
      return true;
  }
  return false;
}

// The random choices of a run, from a printed seed or the one TAVLO_CRASH_SEED gives.
std::mt19937 seeded_random() {
  const unsigned seed = std::getenv("TAVLO_CRASH_SEED")
                            ? static_cast<unsigned>(std::atoll(std::getenv("TAVLO_CRASH_SEED")))
                            : std::random_device{}();
  std::cout << "seed " << seed << " (TAVLO_CRASH_SEED=" << seed << " replays it)\n";
  return std::mt19937(seed);
}

TestRelay::Options relay_options() {
  TestRelay::Options options;
  options.create_token = kCreateToken;
  return options;
}

TEST(SyncCrash, KilledRunsConvergeWithoutLosingText) {
  std::mt19937 random = seeded_random();

  TempDir dir("tavlo-sync-crash");
  TestRelay relay(relay_options());

  const Device a = make_device(dir.path(), "a", "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e61");
  const Device b = make_device(dir.path(), "b", "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e62");
  const std::vector<const Device*> devices = {&a, &b};

  // Every line written, with the note it went to.
  std::vector<std::pair<std::string, std::string>> written;
  auto write_line = [&](const Device& d, const std::string& id, const std::string& line) {
    append_line(d, id, line);
    written.emplace_back(id, line);
  };

  // A creates the Garden with notes of its own; B has other notes and joins. Later lines go to
  // these notes, present on both devices, or to a note new on one device.
  for (int i = 0; i < kNotesPerDevice; ++i)
    write_line(a, "a" + std::to_string(i), "seed of a" + std::to_string(i));
  for (int i = 0; i < kNotesPerDevice; ++i)
    write_line(b, "b" + std::to_string(i), "seed of b" + std::to_string(i));
  const Invoked created = invoke(a, "create_sync_garden",
                                 R"({"request":{"relayUrl":")" + relay.url() +
                                     R"(","creationToken":")" + kCreateToken + R"("}})");
  ASSERT_EQ(created.status, 0) << created.out;
  const std::string code = string_member(created.out, "pairingCode");
  ASSERT_FALSE(code.empty()) << created.out;
  const Invoked joined = invoke(
      b, "join_sync_garden", R"({"request":{"pairingCode":")" + code + R"(","choice":"merge"}})");
  ASSERT_EQ(joined.status, 0) << joined.out;

  // The span in which a run's kill lands: the median of the full runs seen so far (a run on a
  // busy machine now and then takes far longer than the rest).
  std::vector<Clock::duration> full_runs;
  Clock::duration span{};
  auto full_run = [&](const Device& d, const char* command) {
    const auto start = Clock::now();
    const Invoked run = invoke(d, command);
    full_runs.push_back(Clock::now() - start);
    std::vector<Clock::duration> sorted = full_runs;
    std::sort(sorted.begin(), sorted.end());
    span = sorted[sorted.size() / 2];
    return run;
  };
  for (const Device* d : devices) ASSERT_EQ(full_run(*d, "sync_now").status, 0);

  int kills = 0, finished = 0, round = 0;
  std::map<std::string, int> kills_by_command;
  for (; kills < kKills && round < kMaxRounds; ++round) {
    // One new line on each device, now and then in a note of its own.
    for (const Device* d : devices) {
      const std::string line = "<" + d->name + " line " + std::to_string(round) + ">";
      const bool fresh = random() % 8 == 0;
      const std::string id =
          fresh ? d->name + "-r" + std::to_string(round)
                : (random() % 2 ? "a" : "b") + std::to_string(random() % kNotesPerDevice);
      write_line(*d, id, line);
    }
    const Device& d = *devices[random() % 2];
    const char* command = random() % 4 == 0 ? "get_pairing_material" : "sync_now";
    const Argv argv(d, command, "");
    const pid_t child = spawn(argv, -1);
    // Within the first four fifths of a typical run, so that most kills land inside one.
    const auto delay = std::uniform_int_distribution<long>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(span).count() * 4 / 5)(random);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      ++finished;  // the run ended before its kill
    } else {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      if (WIFSIGNALED(status)) {
        ++kills;
        ++kills_by_command[command];
      } else {
        ++finished;
      }
    }
    if (round % kFullRunEvery == kFullRunEvery - 1) {
      // Runs left alone still succeed between the kills.
      for (const Device* each : devices) {
        const Invoked run = full_run(*each, "sync_now");
        ASSERT_EQ(run.status, 0) << "round " << round << ", " << each->name << ": " << run.out;
      }
    }
  }
  std::cout << round << " rounds: " << kills << " runs killed (" << kills_by_command["sync_now"]
            << " sync_now, " << kills_by_command["get_pairing_material"]
            << " get_pairing_material), " << finished << " ended before their kill; span "
            << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms\n";
  ASSERT_GE(kills, kKills) << "too few kills landed inside a run";

  // Runs left to finish bring both devices level.
  for (int pass = 0; pass < 3; ++pass) {
    for (const Device* d : devices) {
      const Invoked run = invoke(*d, "sync_now");
      ASSERT_EQ(run.status, 0) << d->name << ": " << run.out;
    }
  }
  const auto files_a = synced_files(a);
  const auto files_b = synced_files(b);
  EXPECT_EQ(files_a.size(), files_b.size());
  for (const auto& [path, bytes] : files_a) {
    const auto other = files_b.find(path);
    ASSERT_NE(other, files_b.end()) << path << " is missing on b";
    EXPECT_EQ(bytes, other->second) << path << " differs";
    // Both devices share every note's history after the join, so no kill may turn a note into
    // a pairing draft.
    EXPECT_EQ(bytes.find("pending_decision"), std::string::npos) << path << " became a draft";
  }
  for (const Device* d : devices) {
    EXPECT_EQ(outbox_entries(*d), std::vector<std::string>{}) << d->name << "'s outbox";
    // Known: a killed write's temporary file stays in the sync stores, since the start-up sweep
    // does not look there. Counted here, so that a fix shows.
    const auto leftovers = leftover_temporaries(*d);
    std::cout << d->name << ": " << leftovers.size() << " temporary files left in sync stores";
    for (std::size_t i = 0; i < leftovers.size() && i < 3; ++i) std::cout << " " << leftovers[i];
    std::cout << "\n";
    const Invoked status = invoke(*d, "get_sync_status");
    EXPECT_NE(status.out.find(R"("lastError":null)"), std::string::npos) << status.out;
  }
  int only_in_versions = 0;
  for (const auto& [id, line] : written) {
    const auto file = files_a.find("notes/" + id + ".md");
    if (file != files_a.end() && file->second.find(line) != std::string::npos) continue;
    const bool kept = in_versions(a, id, line) || in_versions(b, id, line);
    EXPECT_TRUE(kept) << "\"" << line << "\" (note " << id << ") was lost";
    if (kept) ++only_in_versions;
  }
  std::cout << written.size() << " lines written, " << only_in_versions
            << " found only in saved versions\n";
}

// The texts a note may have after a killed re-join: one of the texts it had on either device
// before the join (the merge's result is one of them, since only one side changed it).
bool is_one_of(const std::string& bytes, const std::vector<std::string>& texts) {
  return std::find(texts.begin(), texts.end(), bytes) != texts.end();
}

// One front matter per file: a doubled note carries a second one as body text.
bool doubled(const std::string& bytes) {
  std::size_t ids = 0;
  for (std::size_t at = bytes.find("\nid: "); at != std::string::npos;
       at = bytes.find("\nid: ", at + 1)) {
    ++ids;
  }
  return ids != 1;
}

bool configured(const Device& d) { return fs::exists(d.app / "sync/config.yaml"); }

// Re-joins killed at random moments: B disconnects (now and then after editing a note that the
// relay carries as deltas), joins
// again with "merge" and is killed; a join that did not get as far as connecting is made again.
// After one sync of each device every note on both is byte for byte a text it had before the
// re-join on one of the devices, never doubled, and both devices agree. Run on its own (slow).
TEST(SyncCrash, DISABLED_KilledRejoinsNeverDoubleANote) {
  constexpr int kRounds = 50;
  std::mt19937 random = seeded_random();

  TempDir dir("tavlo-rejoin-crash");
  TestRelay relay(relay_options());
  const Device a = make_device(dir.path(), "a", "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e71");
  const Device b = make_device(dir.path(), "b", "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e72");
  for (int i = 0; i < kNotesPerDevice; ++i) {
    append_line(a, "a" + std::to_string(i), "seed of a" + std::to_string(i));
    append_line(b, "b" + std::to_string(i), "seed of b" + std::to_string(i));
  }
  const Invoked created = invoke(a, "create_sync_garden",
                                 R"({"request":{"relayUrl":")" + relay.url() +
                                     R"(","creationToken":")" + kCreateToken + R"("}})");
  ASSERT_EQ(created.status, 0) << created.out;
  const std::string join_args = R"({"request":{"pairingCode":")" +
                                string_member(created.out, "pairingCode") +
                                R"(","choice":"merge"}})";
  ASSERT_EQ(invoke(b, "join_sync_garden", join_args).status, 0);
  // Notes carried by deltas only, as well as those of the bootstrap.
  append_line(a, "a-later", "written after the bootstrap");
  for (const Device* d : {&a, &b, &a}) ASSERT_EQ(invoke(*d, "sync_now").status, 0);
  ASSERT_EQ(synced_files(a), synced_files(b));

  // The span in which a join's kill lands: the median of the whole joins seen so far.
  std::vector<Clock::duration> whole_joins;
  Clock::duration span{};
  auto whole_join = [&] {
    const auto start = Clock::now();
    const Invoked run = invoke(b, "join_sync_garden", join_args);
    whole_joins.push_back(Clock::now() - start);
    std::vector<Clock::duration> sorted = whole_joins;
    std::sort(sorted.begin(), sorted.end());
    span = sorted[sorted.size() / 2];
    return run;
  };
  ASSERT_EQ(invoke(b, "disconnect_sync").status, 0);
  ASSERT_EQ(whole_join().status, 0);
  int kills = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(invoke(b, "disconnect_sync").status, 0);
    if (random() % 3 == 0) {
      // A note the relay carries as deltas: the re-join takes the edit as B's own. (One of the
      // bootstrap would become a pairing draft, a text of neither device.)
      const char* ids[] = {"b0", "b1", "b2", "a-later"};
      append_line(b, ids[random() % 4], "<b, disconnected, round " + std::to_string(round) + ">");
    }
    // The texts each note may end with.
    std::map<std::string, std::vector<std::string>> expected;
    for (const Device* d : {&a, &b}) {
      for (const auto& [path, bytes] : synced_files(*d)) expected[path].push_back(bytes);
    }

    const Argv argv(b, "join_sync_garden", join_args);
    const pid_t child = spawn(argv, -1);
    const long most = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, most)(random)));
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) != child) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      if (WIFSIGNALED(status)) ++kills;
    }
    if (!configured(b)) {
      const Invoked again = whole_join();
      ASSERT_EQ(again.status, 0) << "round " << round << ": " << again.out;
    }
    for (const Device* d : {&b, &a}) {
      const Invoked run = invoke(*d, "sync_now");
      ASSERT_EQ(run.status, 0) << "round " << round << ", " << d->name << ": " << run.out;
    }
    const auto files_a = synced_files(a);
    const auto files_b = synced_files(b);
    for (const auto& [path, bytes] : files_b) {
      EXPECT_FALSE(doubled(bytes)) << "round " << round << ": " << path << " doubled";
      EXPECT_TRUE(is_one_of(bytes, expected[path]))
          << "round " << round << ": " << path << " is neither text:\n"
          << bytes;
    }
    ASSERT_EQ(files_a, files_b) << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << kRounds << " re-joins, " << kills << " killed; span "
            << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms\n";
}

}  // namespace
}  // namespace tavlo::testing
