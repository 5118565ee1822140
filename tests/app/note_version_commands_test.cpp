// The note version commands through the dispatcher, over versions the store records: the two
// lists answer the manifest's file order reversed (even when the clock went backwards between
// recordings), "list_note_versions" with the texts of every version and failing as a whole on a
// damaged one, "list_note_version_summaries" with the bare entries and opening no version file,
// "read_note_version" one version matched byte for byte. None of them writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/note_versions/note_version_store.h"
#include "base/hash.h"
#include "command_test_support.h"
#include "domain/note_document.h"
#include "records/note/revision_records.h"
#include "support/note_ids.h"
#include "support/temp_garden.h"
#include "support/tree_snapshot.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

// Expected for a revision that was not recorded, one that is spelled differently, and one that has
// left the history because its file was damaged or missing.
constexpr const char* kNotInHistory = "Saved version is not in this Note's history";

// The id matches the "plan" of the requests and of dir_. A note without a title is answered with
// "title":"" by the commands that return texts.
domain::NoteDocument titled_note(std::optional<std::string> title, std::string content) {
  domain::NoteDocument doc;
  doc.id = "plan";
  doc.title = std::move(title);
  doc.content = std::move(content);
  doc.updated_at = "2024-01-01T00:00:00Z";
  return doc;
}

// The id goes into the JSON unescaped, so it must not contain a quote or a backslash.
std::string request(std::string_view id) {
  return R"({"request":{"id":")" + std::string(id) + "\"}}";
}
std::string read_request(std::string_view revision) {
  return R"({"request":{"id":"plan","revision":")" + std::string(revision) + "\"}}";
}

// Versions are written through a NoteVersionStore with a clock set by the test and read through
// the commands, both on the same temporary garden.
class NoteVersionCommands : public ::testing::Test {
 protected:
  // Three versions recorded at 30 s, 20 s and 10 s after the epoch: the manifest's file order
  // runs against time, so only the file order can give the expected answers. The second one has
  // no title, the third a source.
  void record_three() {
    // The store gets a callback, not a value: each assignment to clock_ms_ below sets the
    // recordedAt of the version recorded next.
    NoteVersionStore store(root_, [this] { return clock_ms_; });
    clock_ms_ = 30'000;
    ASSERT_TRUE(store.record_save_version(testing::checked_id("plan"),
                                          titled_note("Plan", "first\n"), false));
    clock_ms_ = 20'000;
    ASSERT_TRUE(store.record_save_version(testing::checked_id("plan"),
                                          titled_note(std::nullopt, "second\n"), false));
    clock_ms_ = 10'000;
    // Unlike the two saves, this entry comes out protected, as a boundary, and with the source
    // "before_restore".
    ASSERT_TRUE(store.record_before_restore_version(testing::checked_id("plan"),
                                                    titled_note("Plan", "third\n")));
    auto refs = store.read_version_manifest(dir_);
    // A failed ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(refs) << refs.error().message;
    ASSERT_EQ(refs->size(), 3u);
    // Index 0 is "first", 1 is "second" and 2 is "third"; the tests below pick versions by these
    // positions.
    manifest_ = *refs;
  }
  // The path is relative to the garden, as garden_.get and garden_.put take it and as the error
  // texts spell it.
  std::string version_file(const domain::RevisionRef& ref) const {
    return dir_ + "/" + ref.revision + ".vimo";
  }
  // The streamed message is evaluated just when the expectation fails, which is when there is a
  // value to dereference. An unexpected success returns an empty text, so the test goes on and the
  // caller's comparison fails too.
  std::string error_of(const std::string& command, const std::string& args) {
    const testing::Outcome out = commands_.call(command, args);
    EXPECT_FALSE(out.answer) << command << ": " << *out.answer;
    return out.answer ? std::string() : out.answer.error();
  }
  std::string answer_of(const std::string& command, const std::string& args) {
    const testing::Outcome out = commands_.call(command, args);
    EXPECT_TRUE(out.answer) << command << ": " << out.answer.error();
    return out.answer ? *out.answer : std::string();
  }

  // The order matters: root_ and commands_ are made from garden_, so it must be declared before
  // them, and it is destroyed after them.
  testing::TempGarden garden_{"tavlo-version-commands"};
  GardenRoot root_ = garden_.root();
  testing::AppCommands commands_{garden_.app()};
  std::int64_t clock_ms_ = 0;
  std::string dir_ = NoteVersionStore::note_versions_dir(testing::checked_id("plan"));
  std::vector<domain::RevisionRef> manifest_;  // file order
};

TEST_F(NoteVersionCommands, ANoteWithoutVersionsHasEmptyListsAndNoVersionToRead) {
  EXPECT_EQ(answer_of("list_note_versions", request("plan")), R"({"versions":[],"damaged":[]})");
  EXPECT_EQ(answer_of("list_note_version_summaries", request("plan")), "[]");
  // Sixty-four digits have the length of a real revision, so the answer comes from the missing
  // entry and not from a malformed identity.
  EXPECT_EQ(error_of("read_note_version", read_request(std::string(64, 'a'))), kNotInHistory);
  EXPECT_FALSE(garden_.has("versions")) << "reading creates no versions directory";
}

TEST_F(NoteVersionCommands, ListsAnswerTheFileOrderReversedWithAndWithoutTexts) {
  ASSERT_NO_FATAL_FAILURE(record_three());
  // Taken after recording, so the comparison at the end covers just what the three commands do.
  const auto before = testing::snapshot_tree(garden_.dir());
  const std::string& first = manifest_[0].revision;
  const std::string& second = manifest_[1].revision;
  const std::string& third = manifest_[2].revision;

  // "third" comes first although its time, 10000, is the smallest: it was recorded last. Sorting
  // by newest time would put "first", at 30000, on top. An entry without a source has no "source"
  // key at all.
  EXPECT_EQ(
      answer_of("list_note_version_summaries", request("plan")),
      R"([{"revision":")" + third +
          R"(","recordedAt":10000,"protected":true,"boundary":true,"source":"before_restore"},)"
          R"({"revision":")" +
          second +
          R"(","recordedAt":20000,"protected":false,"boundary":false},)"
          R"({"revision":")" +
          first + R"(","recordedAt":30000,"protected":false,"boundary":false}])");
  EXPECT_EQ(
      answer_of("list_note_versions", request("plan")),
      R"({"versions":[{"revision":")" + third +
          R"(","recordedAt":10000,"protected":true,"boundary":true,"source":"before_restore",)"
          R"("title":"Plan","content":"third\n"},)"
          R"({"revision":")" +
          second +
          R"(","recordedAt":20000,"protected":false,"boundary":false,"title":"","content":"second\n"},)"
          R"({"revision":")" +
          first +
          R"(","recordedAt":30000,"protected":false,"boundary":false,"title":"Plan","content":"first\n"}],)"
          R"("damaged":[]})");
  // A single version is answered with the same fields as its element in the full list.
  EXPECT_EQ(
      answer_of("read_note_version", read_request(second)),
      R"({"revision":")" + second +
          R"(","recordedAt":20000,"protected":false,"boundary":false,"title":"","content":"second\n"})");
  EXPECT_EQ(testing::snapshot_tree(garden_.dir()), before) << "the version commands write nothing";
}

TEST_F(NoteVersionCommands, ReadingMatchesTheRevisionByteForByte) {
  ASSERT_NO_FATAL_FAILURE(record_three());
  std::string upper = manifest_[0].revision;
  // The parameter is unsigned char because std::toupper is undefined for negative char values.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // A revision made of decimal digits alone would have no other case, and the next check would
  // then ask for the real version.
  ASSERT_NE(upper, manifest_[0].revision);
  EXPECT_EQ(error_of("read_note_version", read_request(upper)), kNotInHistory);
  // Dropping the first digit leaves a true suffix of the revision, which must not count as a
  // match.
  EXPECT_EQ(error_of("read_note_version", read_request(manifest_[0].revision.substr(1))),
            kNotInHistory);
}

TEST_F(NoteVersionCommands, ADamagedVersionIsSetAsideAndTheOthersAreListed) {
  ASSERT_NO_FATAL_FAILURE(record_three());

  // A version file changed by hand: its digest no longer names it.
  const std::string edited = version_file(manifest_[1]);
  std::string bytes = garden_.get(edited);
  // Flipping the lowest bit of the last byte keeps the file's length, so the damage shows in the
  // digest and not in the size.
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  garden_.put(edited, bytes);
  // The 5 is the length of ".vimo": "<revision>.vimo" becomes "<revision>.invalid-<hash of the
  // damaged bytes>.vimo".
  const std::string kept =
      edited.substr(0, edited.size() - 5) + ".invalid-" + blake3_hex(bytes) + ".vimo";
  // The text list answers the versions that read and names the damaged file and its copy; the
  // damaged one's bytes are kept beside.
  const std::string listed = answer_of("list_note_versions", request("plan"));
  // find gives the first occurrence, so a position after "damaged" proves that the revision is
  // absent from the versions listed before it.
  EXPECT_GT(listed.find(manifest_[1].revision), listed.find(R"("damaged")")) << listed;
  EXPECT_LT(listed.find(manifest_[2].revision), listed.find(manifest_[0].revision)) << listed;
  // The last literal uses the delimiter x because its text contains )" itself, which would end a
  // plain raw string early.
  EXPECT_TRUE(listed.ends_with(R"("damaged":["Version checksum mismatch: )" + edited +
                               " (set aside as " + kept + R"x()"]})x"))
      << listed;
  EXPECT_EQ(garden_.get(kept), bytes);
  // Listing again still names the copy kept aside.
  EXPECT_TRUE(answer_of("list_note_versions", request("plan"))
                  .ends_with(R"("damaged":["Damaged version kept aside: )" + kept + R"("]})"));
  // The full listing above took the damaged version out of the history, so reading it now finds no
  // entry instead of a checksum error.
  EXPECT_EQ(error_of("read_note_version", read_request(manifest_[1].revision)), kNotInHistory);
  EXPECT_EQ(answer_of("list_note_version_summaries", request("plan")).find(manifest_[1].revision),
            std::string::npos);
  // The others still read.
  EXPECT_TRUE(commands_.call("read_note_version", read_request(manifest_[2].revision)).answer);

  // A listed version whose file is gone: reading it names the file; it leaves the history.
  fs::remove(garden_.dir() / version_file(manifest_[0]));
  // The same request is answered in two ways: the first read still finds the entry and fails on
  // its file, and that failure drops the entry, so the second finds nothing.
  const std::string missing = error_of("read_note_version", read_request(manifest_[0].revision));
  EXPECT_NE(missing.find(version_file(manifest_[0])), std::string::npos) << missing;
  EXPECT_EQ(error_of("read_note_version", read_request(manifest_[0].revision)), kNotInHistory);
}

TEST_F(NoteVersionCommands, AManifestThatCannotBeReadIsSetAsideAndTheVersionsListedAgain) {
  ASSERT_NO_FATAL_FAILURE(record_three());
  const std::vector<domain::RevisionRef> recorded = manifest_;
  struct Case {
    const char* name;
    std::string manifest;
  };
  // Still well-formed text, but the first recorded identity has lost its last digit: 64 characters
  // are replaced by the first 63.
  std::string short_identity = records::revision_refs_to_yaml(recorded);
  short_identity.replace(short_identity.find(recorded[0].revision), 64,
                         recorded[0].revision.substr(0, 63));
  const Case cases[] = {
      {"not a list", "revision: [unclosed\n"},
      {"identity of 63 digits", short_identity},
      {"emptied", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    garden_.put(dir_ + "/manifest.yaml", c.manifest);
    // Every command answers the versions whose files verify, and the damaged bytes are kept.
    const std::string listed = answer_of("list_note_versions", request("plan"));
    // The version whose identity was shortened must be listed too, so the list has to come from
    // the version files and not from the entries that still parse.
    for (const domain::RevisionRef& ref : recorded) {
      EXPECT_NE(listed.find(ref.revision), std::string::npos) << listed;
    }
    // The copy's name holds the hash of its bytes, so the three cases leave three separate copies.
    EXPECT_EQ(garden_.get(dir_ + "/manifest.invalid-" + blake3_hex(c.manifest) + ".yaml"),
              c.manifest);
    EXPECT_TRUE(commands_.call("read_note_version", read_request(recorded[1].revision)).answer);
    const std::string summaries = answer_of("list_note_version_summaries", request("plan"));
    EXPECT_NE(summaries.find(recorded[2].revision), std::string::npos) << summaries;
  }
}

TEST_F(NoteVersionCommands, RequestsAndIdentitiesAreCheckedBeforeAnyVersionIsRead) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // No version is recorded here, and a well-formed id would get an empty list, so these errors
  // come from checking the request. An empty id is reported even when a revision is given.
  const Case cases[] = {
      {"list_note_versions", R"({"request":{"id":".."}})",
       "note id must be a non-empty filename component"},
      {"list_note_version_summaries", R"({"request":{"id":"a/b"}})",
       "note id must be a non-empty filename component"},
      {"read_note_version", R"({"request":{"id":"","revision":"x"}})",
       "note id must be a non-empty filename component"},
      {"read_note_version", R"({"request":{"id":"plan"}})",
       "invalid args `request` for command `read_note_version`: missing field `revision`"},
      {"list_note_versions", R"({"request":{}})",
       "invalid args `request` for command `list_note_versions`: missing field `id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(error_of(c.command, c.args), c.error);
  }
}

TEST_F(NoteVersionCommands, AnUnreachableGardenIsAnsweredAsItsError) {
  // The garden is moved after the commands were set up on its old path. An absent garden must be
  // an error, unlike a garden without versions, which gives empty lists.
  fs::rename(garden_.dir(), garden_.base() / "elsewhere");
  for (const char* command : {"list_note_versions", "list_note_version_summaries"}) {
    const std::string error = error_of(command, request("plan"));
    EXPECT_TRUE(error.starts_with("Garden unavailable")) << command << ": " << error;
  }
}

}  // namespace
}  // namespace tavlo::app
