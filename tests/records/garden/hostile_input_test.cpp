// Every reader of this area is fed mutated, cut and spliced versions of valid texts: it answers a
// record or a reading error, never a crash or a hang.

#include "support/hostile_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "records/garden/alpha_ui_records.h"
#include "records/garden/editor_state_record.h"
#include "records/garden/garden_identity.h"
#include "records/garden/garden_location.h"
#include "records/garden/lifecycle_completion.h"
#include "records/garden/page_history_record.h"
#include "records/garden/quote_entry.h"
#include "records/json/text_reader.h"

namespace tavlo::records {
namespace {

// Pairs a valid text with the reader under test. Reducing the outcome to a bool lets readers with
// different record types share the same loops.
struct Target {
  const char* name;
  std::string seed;
  std::function<bool(const std::string&)> read;  // true when it read a record
};

// The seeds use anchors, aliases, flow maps, explicit keys, folded text and JSON escapes on
// purpose: a small change to them lands in the less common branches of the readers. A seed has to
// stay readable by its own reader, which the mutation test asserts first.
std::vector<Target> targets() {
  // The parentheses matter: with braces the same arguments would be taken as a list of two
  // characters instead of a count and a fill character.
  const std::string sha(64, 'a');
  return {
      {"marker", "version: 1\nid: '{0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b}'\n",
       [](const std::string& t) { return garden_marker_from_yaml(t).has_value(); }},
      {"reference",
       "version: 1\nlocator: \"filesystem:/g\"\nid: urn:uuid:0190b6a4-8c3e-7cc1-9a2b-3c4d5e6f7a8b\n"
       "confirmed: true\n",
       [](const std::string& t) { return accept_stored_garden_reference(t).has_value(); }},
      {"location", "version: 2\nkind: {filesystem: ~}\npath: /home/u/G\ndisplayName: &n G\n",
       [](const std::string& t) { return stored_location_from_yaml(t).has_value(); }},
      {"legacy location", "[/home/u/G]\n",
       [](const std::string& t) { return stored_location_from_yaml(t).has_value(); }},
      {"editor state",
       "cursors:\n  a: 1\n  ? b\n  : 0x10\nfrontmatter_hidden: {a: true}\nreading_modes:\n"
       "  &k c: false\n  *k : TRUE\n",
       [](const std::string& t) { return editor_state_from_file_text(t).has_value(); }},
      {"page history",
       "visits:\n- /notes/a\n- /repositories/r/source/x/y\n- /web/browse/z\n"
       "last_opened_file: /daily/2025-01-02\nother: [1, {a: b}]\n",
       [](const std::string& t) { return page_history_from_file_text(t).has_value(); }},
      {"text list", "- a\n- 'b'\n- >\n  c\n",
       [](const std::string& t) { return text_list_from_yaml(t).has_value(); }},
      {"registry",
       "schema_version: 1\nhost_version: '0.1'\nnative_contract: 3\nactive: &r\n  generation: 7\n"
       "  nativeContract: 3\n  sha256: " +
           sha +
           "\n  publishedAt: '2025-01-02T03:04:05Z'\n  compressedBytes: 1024\npending: *r\n"
           "probation: {generation: 7, boot_id: b}\nfailed_generations: [1, 2]\n"
           "rollback_notice: false\n",
       [](const std::string& t) { return alpha_ui_registry_from_yaml(t).has_value(); }},
      {"release",
       "generation: 1\nnativeContract: 2\nsha256: s\npublishedAt: p\ncompressedBytes: 3\n",
       [](const std::string& t) { return alpha_ui_release_from_yaml(t).has_value(); }},
      {"probation", "generation: 1\nboot_id: b\n",
       [](const std::string& t) { return alpha_ui_probation_from_yaml(t).has_value(); }},
      {"manifest",
       R"({"schemaVersion":1,"channel":"alpha-ui","generation":7,"nativeContract":3,)"
       R"("bundleUrl":"https://x","sha256":"s","signature":"g","compressedBytes":1,)"
       R"("unpackedBytes":2,"fileCount":3,"publishedAt":"p","x":[{"y":null}]})",
       [](const std::string& t) { return alpha_ui_manifest_from_json(t).has_value(); }},
      {"archive manifest", R"([1,"alpha-ui",7,3,"2025-01-02T03:04:05Z"])",
       [](const std::string& t) { return alpha_ui_archive_manifest_from_json(t).has_value(); }},
      {"quote",
       R"({"id":"q","text":"t\u00e9","sourceType":{"repository":null},"sourceId":"r",)"
       R"("sourcePath":"p","sourceLine":12,"capturedAt":"c"})",
       [](const std::string& t) {
         // A quote can be read straight from text or from a parsed value. Both routes run when the
         // text is JSON, and the value route then gives the answer; otherwise the result of the
         // text route is returned.
         bool from_text = quote_entry_from_json_text(t).has_value();
         if (auto value = json::parse(t)) return quote_entry_from_json(*value).has_value();
         return from_text;
       }},
      {"lifecycle", " {\"request\" : \"quit\"}\n",
       [](const std::string& t) { return lifecycle_completion_from_json(t).has_value(); }},
  };
}

// Replaces, inserts and deletes bytes, cuts the text short and splices in slices of another seed.
constexpr char kBytes[] = {'\0', '\xff', '\xc3', '\x80', '[', ']', '{', '}',  '&',  '*',
                           '!',  ':',    '-',    '?',    '|', '>', '"', '\'', '\\', '\t',
                           '\n', ' ',    '#',    ',',    '~', '0', '9', 'e',  '.'};

// Each round starts again from the target's untouched seed, so damage does not pile up and texts
// stay close to valid. The alphabet is handed over as an array because it begins with a zero byte,
// which would end a C string at once.
TEST(GardenRecordsHostileInput, MutatedTextsNeverCrash) {
  using tavlo::testing::Edit;
  const auto all = targets();
  tavlo::testing::Mutator mutate(
      {.edits = {Edit::replace, Edit::insert, Edit::erase, Edit::cut, Edit::splice},
       .alphabet = tavlo::testing::alphabet_of(kBytes)},
      20250102);
  for (const auto& target : all) {
    // If the seed itself were refused, the rounds would mostly exercise the first check that
    // fails.
    ASSERT_TRUE(target.read(target.seed)) << target.name << " seed must read";
    auto start = std::chrono::steady_clock::now();
    int records = 0;
    for (int round = 0; round < 40000; ++round) {
      // The remainder keeps the index within the list. The donor may turn out to be the target's
      // own seed.
      const std::string& donor = all[mutate.random()() % all.size()].seed;
      records += target.read(mutate(target.seed, donor)) ? 1 : 0;
    }
    // Covers all 40000 rounds of one target together, which allows about half a millisecond per
    // round on average.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << target.name;
    // With no readable text left, the rounds would have tested nothing but refusals.
    EXPECT_GT(records, 0) << target.name << ": mutations should keep some texts readable";
  }
}

// Results are dropped because both outcomes are allowed: a YAML text cut between two entries can
// still be a complete document. What counts is that every call returns.
TEST(GardenRecordsHostileInput, CutAtEveryOffsetAndFedEveryOtherSeed) {
  const auto all = targets();
  for (const auto& target : all) {
    // The cut arrives as a view, while the readers take a std::string, hence the copy.
    tavlo::testing::for_each_truncation(
        target.seed, [&](std::string_view cut) { (void)target.read(std::string(cut)); });
    for (const auto& other : all) (void)target.read(other.seed);  // its own seed whole, too
  }
}

// Covers small texts that grow when aliases are expanded, and nesting deep enough to exhaust a
// recursive reader.
TEST(GardenRecordsHostileInput, AliasBombsAndDeepNestingStopEarly) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each of the ten steps from b to k lists the previous anchor eight times. Starting from ten
  // items in a, b stands for 80 and c for 640, so k would expand to 10 * 8^10, over ten billion
  // items.
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [*" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  // The brackets are balanced, so depth is the only unusual thing about this text.
  std::string deep = "cursors: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  auto start = std::chrono::steady_clock::now();
  // Each reader gets the plain bomb, the bomb with an alias placed ahead of the anchor it names,
  // and the deep list. Only returning matters here, as the readers expect different keys.
  for (const auto& target : targets()) {
    (void)target.read(bomb);
    (void)target.read("visits: *k\n" + bomb);
    (void)target.read(deep);
  }
  EXPECT_FALSE(stored_location_from_yaml(bomb));
  // The alias follows its anchor here and sits under a key the location reader knows, so it has to
  // be expanded. The limit is reported under its own kind, not as a text that matches neither
  // form.
  EXPECT_EQ(stored_location_from_yaml(bomb + "path: *k\n").error().kind,
            ReadErrorKind::repetition_limit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tavlo::records
