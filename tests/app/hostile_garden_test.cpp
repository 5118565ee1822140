// What other programs, a damaged disk or a hostile user leave where Tavlo expects its files: each
// row puts one such thing in place, then runs every command that reads that file through the
// dispatcher. Every command must answer at once, with bounded memory, and leave every other file
// byte for byte as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/commands/command_registry.h"
#include "app/state/managed_states.h"
#include "base/hash.h"
#include "command_test_support.h"
#include "records/note/draft_records.h"
#include "support/files.h"
#include "support/temp_garden.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;
using testing::note_text;
using testing::put_file;

// Applies to one command, not to a whole row. The snapshots taken around the call are not timed.
constexpr auto kAnswerBound = std::chrono::seconds(5);  // generous: sanitizers slow every call
// 65,536 KiB, or 64 MiB. Loading the 1 GiB sparse note whole would add about 1,048,576 KiB and go
// far past it.
constexpr long kGrowthBoundKiB = 64 * 1024;             // peak resident growth of one call

// The entry of a Trash that the rows fill.
constexpr std::string_view kEntry = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e99";

// "VmRSS" or "VmHWM" of this process, in KiB.
long status_kib(const std::string& key) {
  // A line looks like "VmRSS:   20480 kB". Cutting the key and its colon leaves the padded number;
  // std::stol skips the blanks and stops before the unit, giving 20480.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  // Reached when the key is not listed, or when the file could not be opened.
  return 0;
}

// Resets the peak resident size to the current one, so that the next peak is one call's own.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The smallest front matter these tests use for a readable note. There is no title, and the body
// follows as given.
std::string note(std::string_view id, std::string_view body) {
  return note_text("id: " + std::string(id) + "\nkind: note\nupdated_at: 2025-01-01T00:00:00Z\n",
                   body);
}

// The date goes in as raw JSON, so the caller passes either null or a date with its own quotes.
// The id and kind are quoted here without escaping and must therefore be plain text.
std::string save_note_args(std::string_view id, std::string_view kind, std::string_view date) {
  return R"({"request":{"document":{"id":")" + std::string(id) + R"(","kind":")" +
         std::string(kind) + R"(","title":null,"date":)" + std::string(date) +
         R"(,"content":"new","updatedAt":"2025-01-02T00:00:00Z"}}})";
}

// The id is not escaped, so it must not contain quotes or backslashes.
std::string id_args(std::string_view id) {
  return R"({"request":{"id":")" + std::string(id) + R"("}})";
}

// One command of a row and what its answer must hold: "{app}" stands for the application-data
// directory, "{base}" for the folder that holds it and the Garden.
struct Call {
  std::string command;
  std::string args;
  bool ok;             // the command succeeds
  std::string needle;  // the answer (or error text) holds this; empty: anything
};

// The outside folder also lies below base, so the snapshots cover it: a write that followed a link
// out of the Garden would show as a changed file.
struct Env {
  fs::path base, app, garden, outside;
};

// One hostile thing and the commands run against it. The row only describes the setup; make runs
// later, on a Garden created for that row.
struct Row {
  std::string name;
  // Puts the hostile thing in place; false when the system refused (the errno says why).
  std::function<bool(const Env&)> make;
  // Matched as whole paths, such as "garden/notes/x.md", not as prefixes. What is left out here is
  // still compared through stat_text.
  std::vector<std::string> hostile;  // paths below base left out of the byte comparison
  std::vector<Call> calls;
};

// Opening a FIFO to read normally blocks until a writer appears, and none does here, so a command
// that simply opened the path would hang. When mkfifo fails, errno is left for the test to
// inspect.
bool fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  return ::mkfifo(path.c_str(), 0600) == 0;
}

// Creating a device node normally needs privilege. An ordinary user gets EPERM, which the test
// turns into a skipped row.
bool char_device(const fs::path& path) {
  fs::create_directories(path.parent_path());
  return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;  // a reader never ends
}

// The target exists in both forms, and secret.md is a well-formed note, so a refusal is about the
// link and not about a missing or unreadable target. A failure to create the link throws instead
// of returning false.
bool link_out(const Env& env, const fs::path& path, bool dir = false) {
  fs::create_directories(path.parent_path());
  if (dir) {
    fs::create_directories(env.outside / "folder");
    put_file(env.outside / "folder/entry.yaml", "id: x\n");
    fs::create_directory_symlink(env.outside / "folder", path);
  } else {
    fs::create_symlink(env.outside / "secret.md", path);
  }
  return true;
}

// With fill 0 the file has the full length but reads as zero bytes. With another character it is a
// valid note whose body is one long line, so the file is larger than bytes by its front matter.
bool sized(const fs::path& path, std::uintmax_t bytes, char fill) {
  if (fill == 0) {
    put_file(path, "");
    fs::resize_file(path, bytes);  // sparse: no disk blocks
  } else {
    put_file(path, "---\nid: x\nkind: note\nupdated_at: 2025-01-01T00:00:00Z\n---\n\n" +
                       std::string(bytes, fill));
  }
  return true;
}

const std::string kNotRegular = "Not a regular file: ";
const std::string kLink = "Garden entries must not be symbolic links: ";
// 16 MiB is 16,777,216 bytes. The 1 GiB and 50,000,000 byte rows lie above it, and the 4 MiB row
// stays below it even with its front matter added.
const std::string kTooLarge = "File too large: notes/x.md exceeds the 16 MiB limit for note files";

// Every command that reads a note file "notes/x.md", refused with `error`.
std::vector<Call> note_readers(const std::string& error, const std::string& trash_error) {
  // trash_note has its own expected text because it answers a FIFO, a device or a directory in
  // other words than the readers do. For links and oversized files the callers pass the same text
  // twice.
  return {
      {"load_note_by_id", id_args("x"), false, error},
      {"open_editing_note", id_args("x"), false, error},
      {"save_note", save_note_args("x", "note", "null"), false, error},
      {"trash_note", id_args("x"), false, trash_error},
  };
}

// Every command that resolves the current Garden, refused with `error`.
std::vector<Call> garden_readers(const std::string& error) {
  // These ask for "kept", which is a healthy note, so the refusal can only come from resolving the
  // Garden.
  return {
      {"list_notes", "{}", false, error},
      {"load_note_by_id", id_args("kept"), false, error},
      {"open_editing_note", id_args("kept"), false, error},
      {"save_note", save_note_args("kept", "note", "null"), false, error},
      {"list_trash", "{}", false, error},
  };
}

// The rows outlive this function, and their make functions run after it has returned. Each lambda
// must therefore copy what it needs and hold no reference to a local.
std::vector<Row> rows() {
  std::vector<Row> out;
  // After each add, out.back() is the row just added. Extra calls for a row must be appended
  // before the next add.
  auto add = [&](Row row) { out.push_back(std::move(row)); };
  const std::string only_regular = "Only regular note files can be trashed";

  // ---- note files ----
  add({"FIFO as a note",
       [](const Env& e) { return fifo(e.garden / "notes/x.md"); },
       {"garden/notes/x.md"},
       note_readers(kNotRegular + "notes/x.md", only_regular)});
  // One unreadable entry must not cost the user the whole list: the command still succeeds and
  // shows the healthy note.
  out.back().calls.push_back({"list_notes", "{}", true, R"("id":"kept")"});
  add({"character device as a note",
       [](const Env& e) { return char_device(e.garden / "notes/x.md"); },
       {"garden/notes/x.md"},
       note_readers(kNotRegular + "notes/x.md", only_regular)});
  out.back().calls.push_back({"list_notes", "{}", true, R"("id":"kept")"});
  add({"directory named x.md",
       [](const Env& e) { return fs::create_directories(e.garden / "notes/x.md"); },
       {},
       note_readers("Is a directory (os error 21): notes/x.md", only_regular)});
  // A directory with a note's name is passed over in silence; it does not count as a note that
  // failed to load.
  out.back().calls.push_back({"list_notes", "{}", true, R"("failures":[])"});
  for (const auto& [name, bytes, fill] :
       {std::tuple<const char*, std::uintmax_t, char>{"1 GiB sparse note", 1ull << 30, 0},
        {"50 MB one-line note", 50'000'000, 'w'}}) {
    // The size and fill are captured by value, because the loop variables are gone by the time
    // make runs.
    add({name,
         [bytes, fill](const Env& e) { return sized(e.garden / "notes/x.md", bytes, fill); },
         {"garden/notes/x.md"},
         note_readers(kTooLarge, kTooLarge)});
    // The list itself succeeds and reports the file under failures. The path appears twice, once
    // as its own field and once inside the reason.
    out.back().calls.push_back(
        {"list_notes", "{}", true,
         R"("failures":[{"path":"notes/x.md","reason":")" + kTooLarge + R"("}])"});
  }
  // The needle has a closing quote right after 256 letters, which proves that the preview is cut
  // there and does not carry the whole 4 MiB line.
  add({"4 MiB one-line note within the limit",
       [](const Env& e) { return sized(e.garden / "notes/x.md", 4u << 20, 'w'); },
       {"garden/notes/x.md"},
       {{"list_notes", "{}", true, R"("preview":")" + std::string(256, 'w') + R"(",")"},
        {"load_note_by_id", id_args("x"), true, R"("id":"x")"}}});
  add({"non-UTF-8 note name",
       [](const Env& e) {
         put_file(e.garden / "notes/caf\xe9.md", note("caf", "x"));
         return true;
       },
       {},
       // The name is shown with U+FFFD in place of the byte that is not UTF-8.
       {{"list_notes", "{}", true,
         "\"failures\":[{\"path\":\"notes/caf\xef\xbf\xbd.md\",\"reason\":\"Garden filename must "
         "be "
         "UTF-8\"}]"}}});
  // Here trash_note names the link as the readers do, and does not give its text about regular
  // files.
  add({"link in notes/",
       [](const Env& e) { return link_out(e, e.garden / "notes/x.md"); },
       {},
       note_readers(kLink + "notes/x.md", kLink + "notes/x.md")});
  out.back().calls.push_back(
      {"list_notes", "{}", true,
       R"("failures":[{"path":"notes/x.md","reason":")" + kLink + R"(notes/x.md"}])"});
  // Note files of other editors: their front matter is front matter, not body. (Saving them in
  // their own spelling is shown in note_file_style_test.)
  for (const auto& [name, text] : {std::pair<const char*, std::string>{
                                       "CRLF note",
                                       "---\r\nid: x\r\nkind: note\r\ntitle: Windows\r\n"
                                       "updated_at: 2025-01-01T00:00:00Z\r\n---\r\n\r\nbody\r\n"},
                                   {"note with a byte-order mark",
                                    "\xEF\xBB\xBF---\nid: x\nkind: note\ntitle: Windows\n"
                                    "updated_at: 2025-01-01T00:00:00Z\n---\n\nbody\n"},
                                   {"CRLF note with a byte-order mark",
                                    "\xEF\xBB\xBF---\r\nid: x\r\nkind: note\r\ntitle: Windows\r\n"
                                    "updated_at: 2025-01-01T00:00:00Z\r\n---\r\n\r\nbody\r\n"}}) {
    // In each needle the quote comes directly after Windows, so a carriage return left on the
    // title would fail the CRLF rows.
    add({name,
         [text](const Env& e) {
           put_file(e.garden / "notes/x.md", text);
           return true;
         },
         {},
         {{"list_notes", "{}", true, R"("id":"x","kind":"note","title":"Windows")"},
          {"load_note_by_id", id_args("x"), true, R"("title":"Windows")"},
          {"open_editing_note", id_args("x"), true, R"("title":"Windows")"}}});
  }

  // ---- daily notes ----
  const std::string day = "2025-01-01";
  // "{error}" is a placeholder for the rows below. It must be replaced while the rows are built,
  // since expand knows only {app} and {base}.
  const std::vector<Call> daily_readers = {
      {"load_note", R"({"request":{"date":"2025-01-01"}})", false, "{error}"},
      {"load_note_by_id", id_args(day), false, "{error}"},
      {"open_editing_note", R"({"request":{"id":"2025-01-01","daily":true}})", false, "{error}"},
      {"save_note", save_note_args(day, "daily", "\"2025-01-01\""), false, "{error}"},
  };
  add({"FIFO as a daily note",
       [](const Env& e) { return fifo(e.garden / "daily/2025-01-01.md"); },
       {"garden/daily/2025-01-01.md"},
       daily_readers});
  // Changes the row's own copy of the calls, so daily_readers keeps its placeholder for the next
  // row.
  for (Call& c : out.back().calls) c.needle = kNotRegular + "daily/2025-01-01.md";
  add({"link in daily/",
       [](const Env& e) { return link_out(e, e.garden / "daily/2025-01-01.md"); },
       {},
       daily_readers});
  for (Call& c : out.back().calls) c.needle = kLink + "daily/2025-01-01.md";
  // Added after the loop above on purpose: the loop overwrites the needle of every call already in
  // the row.
  out.back().calls.push_back(
      {"list_notes", "{}", true,
       R"({"path":"daily/2025-01-01.md","reason":")" + kLink + R"(daily/2025-01-01.md"})"});

  // ---- the Trash ----
  const std::string entry(kEntry);
  const std::string restore = id_args(entry);
  const std::string empty = R"({"request":{"ids":[")" + entry + R"("],"confirmed":true}})";
  // Listing succeeds and turns the bad entry into a warning that begins with its name. Restoring
  // or emptying that same entry is refused, so nothing is moved or deleted through the link.
  add({"link in trash/",
       [](const Env& e) { return link_out(e, e.garden / "trash" / kEntry, true); },
       {},
       {{"list_trash", "{}", true,
         R"("warnings":[")" + entry + ": " + kLink + "trash/" + entry + R"("])"},
        {"restore_note", restore, false, kLink + "trash/" + entry},
        {"empty_trash", empty, false, kLink + "trash/" + entry}}});
  // The trashed note itself is intact and only its metadata is a FIFO. Emptying must refuse as
  // well, and the snapshot shows that gone.md is still there.
  add({"FIFO as Trash metadata",
       [](const Env& e) {
         put_file(e.garden / "trash" / kEntry / "gone.md", note("gone", "bye"));
         return fifo(e.garden / "trash" / kEntry / "entry.yaml");
       },
       {},
       {{"list_trash", "{}", true, R"("warnings":[")" + entry + R"(: Invalid trash metadata"])"},
        {"restore_note", restore, false, "Invalid trash metadata"},
        {"empty_trash", empty, false, "Invalid trash metadata"}}});
  // The name is a single byte that is not valid UTF-8. The warning shows U+FFFD in its place,
  // which keeps the answer valid JSON text.
  add({"non-UTF-8 name in trash/",
       [](const Env& e) {
         fs::create_directories(e.garden / "trash/\xff");
         return true;
       },
       {},
       {{"list_trash", "{}", true,
         "\"warnings\":[\"\xef\xbf\xbd: Garden filename must be UTF-8\"]"}}});

  // ---- files of the application-data directory ----
  const std::vector<Call> editor_state = {
      {"load_cursor", R"({"request":{"documentId":"x"}})", false, "{error}"},
      {"save_cursor", R"({"request":{"documentId":"x","position":3}})", false, "{error}"},
      {"load_reading_mode", R"({"request":{"documentId":"x"}})", false, "{error}"},
      {"save_reading_mode", R"({"request":{"documentId":"x","reading":true}})", false, "{error}"},
      {"load_frontmatter_visibility", R"({"request":{"documentId":"x"}})", false, "{error}"},
      {"save_frontmatter_visibility", R"({"request":{"documentId":"x","hidden":true}})", false,
       "{error}"},
  };
  // The two recording commands must refuse like the listing one. Treating an unreadable history as
  // empty would let them write a new file over what stands there.
  const std::vector<Call> page_history = {
      {"list_page_history", "{}", false, "{error}"},
      {"record_page_visit", R"({"request":{"path":"/notes/x"}})", false, "{error}"},
      {"reopen_page_visit", R"({"request":{"path":"/notes/x","displacedPath":"/trash"}})", false,
       "{error}"},
  };
  // Pairs a file with the commands that depend on it, so that the FIFO row and the link row run
  // the same calls.
  struct AppFile {
    std::string name;
    std::vector<Call> readers;
  };
  // Without a readable location file there is nothing to describe, so get_garden_location fails
  // too. With a bad identity file, below, it succeeds and reports the Garden as unavailable.
  const std::vector<Call> location_readers = [&] {
    std::vector<Call> calls = garden_readers("{error}");
    calls.push_back({"get_garden_location", "{}", false, "{error}"});
    return calls;
  }();
  std::vector<Call> identity_readers = garden_readers("{error}");
  // Describing the location opens it and reports a failure to as an unavailable Garden.
  identity_readers.push_back(
      {"get_garden_location", "{}", true, R"("availability":"unavailable")"});
  const AppFile app_files[] = {
      {"editor-state.yaml", editor_state},
      {"page-history.yaml", page_history},
      {"garden-location.yaml", location_readers},
      {"garden-identity.yaml", identity_readers},
  };
  for (const AppFile& file : app_files) {
    for (const bool as_link : {false, true}) {
      // The name is copied into the lambda because file refers to an array that ends with this
      // function.
      Row row{(as_link ? "link as " : "FIFO as ") + file.name,
              [name = file.name, as_link](const Env& e) {
                if (!as_link) {
                  // mkfifo refuses a path that already exists, so the real file has to go first.
                  fs::remove(e.app / name);
                  return fifo(e.app / name);
                }
                // The link leads to a copy of the file itself: only the link is wrong.
                fs::copy_file(e.app / name, e.outside / name, fs::copy_options::overwrite_existing);
                // The order matters: the copy is taken while the real file still stands, and the
                // link can be created only once its path is free.
                fs::remove(e.app / name);
                fs::create_symlink(e.outside / name, e.app / name);
                return true;
              },
              {"app/" + file.name},
              file.readers};
      // {app} stays in the text here, because the directory is not known until the row runs. The
      // test fills it in through expand.
      const std::string error =
          (as_link ? "Symbolic links are not followed: {app}/" : kNotRegular + "{app}/") +
          file.name;
      // Only exact placeholders are replaced, so the "unavailable" needle of the identity row
      // survives.
      for (Call& c : row.calls) {
        if (c.needle == "{error}") c.needle = error;
      }
      add(std::move(row));
    }
  }
  // A Garden whose marker cannot be read is refused as a whole. The expected text puts "Garden
  // unavailable: " before the cause and gives the path relative to the Garden.
  add({"FIFO as the Garden marker",
       [](const Env& e) {
         fs::remove(e.garden / ".tavlo/garden.yaml");
         return fifo(e.garden / ".tavlo/garden.yaml");
       },
       {"garden/.tavlo/garden.yaml"},
       garden_readers("Garden unavailable: " + kNotRegular + ".tavlo/garden.yaml")});
  out.back().calls.push_back(
      {"get_garden_location", "{}", true, R"("availability":"unavailable")"});
  // The note itself is healthy. Opening it must still stop, because a draft that cannot be read
  // may hold writing that the user would otherwise not be told about.
  add({"FIFO as an emergency draft",
       [](const Env& e) {
         return fifo(e.app / "emergency-drafts" / records::emergency_draft_file_name("kept"));
       },
       {},
       {{"open_editing_note", id_args("kept"), false,
         kNotRegular + "{app}/emergency-drafts/" + records::emergency_draft_file_name("kept")}}});
  add({"FIFO as an editing history",
       [](const Env& e) {
         // Its bytes cannot be copied aside, so it is not replaced either: the opening stops.
         return fifo(e.garden / "editing-history" / (blake3_hex("kept") + ".yaml"));
       },
       {},
       {{"open_editing_note", id_args("kept"), false,
         kNotRegular + "editing-history/" + blake3_hex("kept") + ".yaml"}}});
  return out;
}

std::string expand(std::string text, const Env& env) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{app}", env.app.string()},
                                   {"{base}", env.base.string()}}) {
    // Searches from the start after each replacement until the key is gone. A value must not
    // contain its own key, or this would not end.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// What stands at each hostile path (kind, size, change time), to show it was left alone too.
std::string stat_text(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself, not its target, and does not open the path, so a FIFO cannot
  // block it. The mode includes the file type, so a FIFO replaced by an ordinary file is noticed;
  // a deleted one reads "absent".
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Every row gets its own Garden, is warmed up, and only then receives its hostile thing. Each call
// is then measured and compared with the state just before it.
TEST(HostileGarden, EveryReaderAnswersAtOnceWithBoundedMemoryAndTouchesNothing) {
  const CommandRegistry registry = application_commands();
  std::printf("%-38s %-28s %9s %11s\n", "row", "command", "ms", "peak KiB");
  std::vector<std::string> skipped;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const testing::TempGarden garden("tavlo-hostile");
    const Env env{garden.base(), garden.app(), garden.dir(), garden.base() / "outside"};
    put_file(env.outside / "secret.md", note("secret", "outside the Garden"));
    garden.put("notes/kept.md", note("kept", "still here"));
    auto states = make_headless_states();
    Dispatcher dispatcher(registry, AppHandle{env.app, states}, 2);
    // The first opening records the Garden's identity; afterwards reads write nothing.
    ASSERT_TRUE(testing::call_command(dispatcher, "list_notes", "{}").answer);
    // This call and the next write the editor state and the page history before the snapshots
    // begin. The link rows also need these files to exist, since they copy them.
    ASSERT_TRUE(testing::call_command(dispatcher, "save_cursor",
                                      R"({"request":{"documentId":"kept","position":1}})")
                    .answer);
    ASSERT_TRUE(testing::call_command(dispatcher, "record_page_visit",
                                      R"({"request":{"path":"/notes/kept"}})")
                    .answer);

    // Cleared so that a leftover value from earlier work is not taken for the reason why make
    // failed.
    errno = 0;
    if (!row.make(env)) {
      // Another cause, such as EEXIST from mkfifo, is a broken setup and fails the test instead of
      // passing as a skip.
      ASSERT_EQ(errno, EPERM) << "only a missing privilege may skip a row";
      skipped.push_back(row.name);
      continue;
    }
    // The filter for snapshot_tree: false leaves a path out. The same filter serves both
    // snapshots, so they cover the same set.
    auto keep = [&](const std::string& relative) {
      for (const std::string& h : row.hostile) {
        if (relative == h) return false;
      }
      return true;
    };
    auto hostile_state = [&] {
      std::string text;
      for (const std::string& h : row.hostile) text += stat_text(env.base / h) + ";";
      return text;
    };
    // The calls of a row share one Garden and one dispatcher. Each is compared with a snapshot
    // taken right before it, so a change is blamed on the command that made it.
    for (const Call& call : row.calls) {
      SCOPED_TRACE(call.command + " " + call.args);
      const auto files_before = testing::snapshot_tree(env.base, keep);
      const std::string hostile_before = hostile_state();
      // Read just before the peak is reset, as the base for the growth. With 20,000 KiB here and a
      // later peak of 21,500 KiB, the call counts for 1,500.
      const long rss_before = status_kib("VmRSS");
      reset_peak();
      // Started after the snapshot and the reset, so that only the command is timed.
      const auto start = std::chrono::steady_clock::now();
      const testing::Outcome outcome = testing::call_command(dispatcher, call.command, call.args);
      const auto took = std::chrono::steady_clock::now() - start;
      const long growth = status_kib("VmHWM") - rss_before;
      std::printf("%-38s %-28s %9.2f %11ld\n", row.name.c_str(), call.command.c_str(),
                  std::chrono::duration<double, std::milli>(took).count(), growth);

      // Success and failure are reduced to one text, so the same needle check serves both. Whether
      // the call should have succeeded is checked separately.
      const std::string text = outcome.answer ? *outcome.answer : outcome.answer.error();
      EXPECT_EQ(outcome.answer.has_value(), call.ok) << text;
      // The answer is cut to 600 characters in the message, since a listing can be long. The
      // search itself covers all of it.
      EXPECT_NE(text.find(expand(call.needle, env)), std::string::npos)
          << "answer: " << text.substr(0, 600) << "\nwanted: " << expand(call.needle, env);
      EXPECT_LT(took, kAnswerBound);
      EXPECT_LT(growth, kGrowthBoundKiB);
      // This holds for the saving commands as well. The application directory lies below base, so
      // a refused save that left a draft behind would show here.
      EXPECT_EQ(testing::snapshot_tree(env.base, keep), files_before);
      EXPECT_EQ(hostile_state(), hostile_before);
    }
  }
  // Skipped rows are named at the end without failing the test, so a run with fewer privileges
  // shows what it did not cover.
  for (const std::string& name : skipped) std::printf("skipped (no privilege): %s\n", name.c_str());
}

}  // namespace
}  // namespace tavlo::app
