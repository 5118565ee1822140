// Notes that other editors wrote with CR LF line ends, a byte-order mark or both, through the
// note commands: the front matter is read as front matter, and a save writes the file back in its
// own spelling, the keys of other tools byte for byte.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "command_test_support.h"
#include "records/json/writer.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

using records::json::Value;
using testing::crlf;

const std::string kBom = "\xEF\xBB\xBF";

// The note as another editor wrote it, with LF line ends; the cases spell it otherwise.
const std::string kOwnLines = "title: Trip log\nupdated_at: 2024-03-05T10:00:00Z\n";
const std::string kKeptLines =
    "# written by another editor\n"
    "tags:\n"
    "  - travel\n"
    "  - \"#portugal\"\n"
    "aliases: [Lisbon, \"Summer '24\"]\n"
    "summary: |\n"
    "  First line.\n"
    "\n"
    "  Last paragraph.\n";
const std::string kBody = "Packed the #bags\nSee [[itinerary]]\n";
// What the editor sends back: LF line ends, whatever the file has.
const std::string kEdited = "Unpacked the #bags\nSee [[itinerary]] again\n";

std::string with_lf(std::string_view front_matter, std::string_view body) {
  return "---\n" + std::string(front_matter) + "---\n\n" + std::string(body);
}

// The front-matter lines Tavlo writes for the note "trip" saved at `updated_at`.
std::string own_lines(const std::optional<std::string>& title, const std::string& updated_at) {
  return "id: trip\nkind: note\n" + (title ? "title: " + *title + "\n" : "") + "updated_at: '" +
         updated_at + "'\n";
}

struct StyleCase {
  const char* name;
  std::string file;  // as the other editor left it
  std::optional<std::string> title;
  std::string content;  // as load_note_by_id answers it: the body with the file's line ends
  // The saved file, given the lines Tavlo writes for its own keys (LF).
  std::function<std::string(const std::string& own)> saved;
};

std::vector<StyleCase> style_cases() {
  const std::string lf = with_lf(kOwnLines + kKeptLines, kBody);
  const std::string title = "Trip log";
  return {
      {"Lf", lf, title, kBody,
       [](const std::string& own) { return with_lf(own + kKeptLines, kEdited); }},
      {"CrLf", crlf(lf), title, crlf(kBody),
       [](const std::string& own) { return crlf(with_lf(own + kKeptLines, kEdited)); }},
      {"BomLf", kBom + lf, title, kBody,
       [](const std::string& own) { return kBom + with_lf(own + kKeptLines, kEdited); }},
      {"BomCrLf", kBom + crlf(lf), title, crlf(kBody),
       [](const std::string& own) { return kBom + crlf(with_lf(own + kKeptLines, kEdited)); }},
      // The first line decides: a file whose marker lines end with CR LF is written with CR LF.
      {"CrLfMarkersLfInside", "---\r\n" + kOwnLines + kKeptLines + "---\r\n\r\n" + kBody, title,
       kBody, [](const std::string& own) { return crlf(with_lf(own + kKeptLines, kEdited)); }},
      // An LF file keeps the CR LF lines of other tools' keys as they are.
      {"LfMarkersCrLfInside", "---\n" + crlf(kOwnLines + kKeptLines) + "---\n\n" + crlf(kBody),
       title, crlf(kBody),
       [](const std::string& own) { return with_lf(own + crlf(kKeptLines), kEdited); }},
      {"BomCrLfWithoutFrontMatter", kBom + crlf(kBody), std::nullopt, crlf(kBody),
       [](const std::string& own) { return kBom + crlf(with_lf(own, kEdited)); }},
  };
}

// The save_note request of the note `loaded` (as load_note_by_id answered it) with `content`.
std::string resave_request(Value loaded, const std::string& content) {
  loaded.as_object().find("content")->as_string() = content;
  records::json::JsonWriter w;
  w.begin_object();
  w.key("request");
  w.begin_object();
  w.key("document");
  w.value(loaded);
  w.end_object();
  w.end_object();
  return w.take();
}

const std::string kLoad = R"({"request":{"id":"trip"}})";

TEST(NoteFileStyle, FilesOfOtherEditorsLoadAndSaveInTheirOwnSpelling) {
  for (const StyleCase& c : style_cases()) {
    SCOPED_TRACE(c.name);
    const testing::TempGarden garden("tavlo-style");
    testing::AppCommands commands(garden.app());
    garden.put("notes/trip.md", c.file);

    const Value loaded = commands.ok("load_note_by_id", kLoad);
    ASSERT_TRUE(loaded.is_object());
    EXPECT_EQ(loaded.find("id")->as_string(), "trip");
    if (c.title) {
      EXPECT_EQ(loaded.find("title")->as_string(), *c.title);
    } else {
      EXPECT_TRUE(loaded.find("title")->is_null());
    }
    EXPECT_EQ(loaded.find("content")->as_string(), c.content);

    const Value listed = commands.ok("list_notes", "");
    ASSERT_TRUE(listed.is_object());
    EXPECT_TRUE(listed.find("failures")->as_array().empty());
    ASSERT_EQ(listed.find("notes")->as_array().size(), 1u);
    const Value& summary = listed.find("notes")->as_array().front();
    ASSERT_EQ(summary.find("tags")->as_array().size(), 1u);
    EXPECT_EQ(summary.find("tags")->as_array().front().as_string(), "bags");
    EXPECT_EQ(summary.find("preview")->as_string(), "Packed the #bags");

    const Value saved = commands.ok("save_note", resave_request(loaded, kEdited));
    ASSERT_TRUE(saved.is_object());
    const std::string updated_at = saved.find("updatedAt")->as_string();
    const std::string expected = c.saved(own_lines(c.title, updated_at));
    EXPECT_EQ(garden.get("notes/trip.md"), expected);

    // Read back and saved again as it is, only the update time changes.
    const Value reloaded = commands.ok("load_note_by_id", kLoad);
    ASSERT_TRUE(reloaded.is_object());
    EXPECT_EQ(reloaded.find("title")->is_null(), !c.title);
    const std::string again_content = reloaded.find("content")->as_string();
    EXPECT_TRUE(again_content == kEdited || again_content == crlf(kEdited)) << again_content;
    EXPECT_TRUE(expected.ends_with("\n\n" + again_content) ||
                expected.ends_with("\r\n\r\n" + again_content));
    const Value again = commands.ok("save_note", resave_request(reloaded, again_content));
    ASSERT_TRUE(again.is_object());
    EXPECT_EQ(garden.get("notes/trip.md"),
              c.saved(own_lines(c.title, again.find("updatedAt")->as_string())));
  }
}

}  // namespace
}  // namespace tavlo::app
