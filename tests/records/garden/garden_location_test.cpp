// "garden-location.yaml" in its current and legacy forms, the checks made of a location, and the
// location answer.

#include "records/garden/garden_location.h"

#include <gtest/gtest.h>

namespace tavlo::records {
namespace {

// Builds a version 2 location so that a case names just the fields it is about. Arguments left off
// stay nullopt, which the comparisons keep apart from an empty string.
StoredLocationV2 v2(GardenLocationKind kind, std::optional<std::string> path = {},
                    std::optional<std::string> folder = {}, std::optional<std::string> name = {}) {
  // Filled by position: version, kind, path, folder id, display name. The last three share one
  // type, so swapping two of them would still compile and only show up as failing cases.
  return StoredLocationV2{2, kind, std::move(path), std::move(folder), std::move(name)};
}

// A key may be given by name or by field index, and the kind by name, by index or as a one-key map
// holding null. The list form goes by position and may stop early: `[2, appData]` leaves the three
// optional fields unset. The version 1 row reads too, because reading only settles the shape;
// check_stored_location refuses that version later.
TEST(StoredLocation, ReadsTheCurrentFormInEveryShape) {
  const auto fs = v2(GardenLocationKind::filesystem, "/home/u/G");
  const struct {
    const char* text;
    StoredLocationV2 expected;
  } cases[] = {
      {"version: 2\nkind: filesystem\npath: /home/u/G\n", fs},
      {"kind: filesystem\npath: /home/u/G\nversion: 2\nfolderId: ~\ndisplayName:\n", fs},
      {"0: 2\n1: filesystem\n2: /home/u/G\n", fs},       // keys by index
      {"version: 0x2\nkind: 1\npath: /home/u/G\n", fs},  // kind by variant index
      {"version: 2\nkind: {filesystem: ~}\npath: /home/u/G\n", fs},
      {"version: 2\nkind:\n  filesystem:\npath: /home/u/G\n", fs},
      {"[2, filesystem, /home/u/G]", fs},
      {"[2, appData]", v2(GardenLocationKind::app_data)},
      {"[2, scoped, null, f1, My Garden]", v2(GardenLocationKind::scoped, {}, "f1", "My Garden")},
      {"version: 1\nkind: filesystem\npath: /p\n",
       StoredLocationV2{1, GardenLocationKind::filesystem, "/p", {}, {}}},
      {"version: 2\nkind: scoped\nfolderId: abc\n", v2(GardenLocationKind::scoped, {}, "abc")},
  };
  for (const auto& c : cases) {
    auto read = stored_location_from_yaml(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    // Asserted before std::get, which throws when the variant holds the other alternative. It also
    // proves that the current form was not taken for the legacy one.
    ASSERT_TRUE(std::holds_alternative<StoredLocationV2>(*read)) << c.text;
    EXPECT_EQ(std::get<StoredLocationV2>(*read), c.expected) << c.text;
  }
}

// The older form holds nothing but a path, given by name, by index 0 or as a list of one item. The
// item count tells the list forms apart: `[/home/u/Old]` is legacy, while `[2, appData]` is
// current.
TEST(StoredLocation, ReadsTheLegacyForm) {
  for (const char* text : {"path: /home/u/Old\n", "0: /home/u/Old\n", "[/home/u/Old]\n"}) {
    auto read = stored_location_from_yaml(text);
    ASSERT_TRUE(read) << text;
    ASSERT_TRUE(std::holds_alternative<LegacyLocation>(*read)) << text;
    EXPECT_EQ(std::get<LegacyLocation>(*read).path, "/home/u/Old");
  }
}

// A text must fit one of the two forms completely, and scalars are not converted: `version: '2'`
// is text rather than a number, `path: 5` is a number rather than text, and the quoted key `'0'`
// is not the index 0. `[/a, /b]` is too long for the legacy form and does not start with a
// version.
TEST(StoredLocation, FitsNeitherForm) {
  for (const char* text : {
           "",
           "---\n",
           "~\n",
           "version: 2\nkind: filesystem\npath: /p\nother: 1\n",  // extra key
           "version: 2\nkind: cloud\npath: /p\n",                 // unknown kind
           "version: 2\nkind: Filesystem\n",
           "version: 2\nkind: 3\n",
           "version: 256\nkind: appData\n",
           "version: -1\nkind: appData\n",
           "version: 2.0\nkind: appData\n",
           "version: '2'\nkind: appData\n",
           "version: 2\n",
           "kind: appData\n",
           "version: 2\nkind: appData\nversion: 2\n",  // repeated key
           "version: 2\nkind: appData\n5: x\n",
           "version: 2\nkind: {appData: 1}\n",
           "version: 2\nkind: {appData: ~, scoped: ~}\n",
           "version: 2\nkind: filesystem\npath: 12\n",
           "version: 2\nkind: filesystem\npath: [a]\n",
           "[2]",
           "[2, appData, a, b, c, d]",
           "path: 5\n",
           "path: ~\n",
           "'0': /p\n",
           "[/a, /b]",
           "just text",
       }) {
    auto read = stored_location_from_yaml(text);
    ASSERT_FALSE(read) << text;
    // The reason why either form refused is not passed on, so one kind and one message cover the
    // whole table.
    EXPECT_EQ(read.error().kind, ReadErrorKind::custom) << text;
    EXPECT_EQ(read.error().text(), "data did not match any variant of untagged enum StoredLocation")
        << text;
  }
}

// A fault in the YAML keeps its own kind instead of becoming the "did not match any variant"
// message. The first text never closes its list; the second is well formed but puts a tag on the
// path.
TEST(StoredLocation, FaultsOfTheYamlItselfAreReportedAsThey) {
  EXPECT_EQ(stored_location_from_yaml("path: [\n").error().kind, ReadErrorKind::syntax);
  EXPECT_EQ(stored_location_from_yaml("path: !mark /p\n").error().kind,
            ReadErrorKind::invalid_type);
}

TEST(StoredLocation, DesktopWriterRoundTrips) {
  auto location = v2(GardenLocationKind::filesystem, "/home/u/My Garden", {}, "My Garden");
  std::string text = stored_location_to_yaml(location);
  // Compared as exact text, so key order and quoting are fixed as well. The unset folder id gets
  // no line at all, not a null.
  EXPECT_EQ(text,
            "version: 2\nkind: filesystem\npath: /home/u/My Garden\ndisplayName: My Garden\n");
  EXPECT_EQ(std::get<StoredLocationV2>(*stored_location_from_yaml(text)), location);
  EXPECT_EQ(stored_location_to_yaml(v2(GardenLocationKind::filesystem, "/p")),
            "version: 2\nkind: filesystem\npath: /p\n");
}

// The check turns either form into a version 2 location. A legacy path becomes a filesystem
// location with no folder id or name, and it must be absolute just like a current one.
TEST(StoredLocation, Checks) {
  EXPECT_EQ(check_stored_location(LegacyLocation{"/old"}),
            v2(GardenLocationKind::filesystem, "/old"));
  EXPECT_TRUE(check_stored_location(v2(GardenLocationKind::app_data)));
  // Each row breaks one rule. The version 1 row has a good absolute path, so only its version can
  // be refused, and the scoped row has a name to show that a name does not replace the folder id.
  const struct {
    StoredLocation location;
    const char* message;
  } cases[] = {
      {StoredLocationV2{1, GardenLocationKind::filesystem, "/p", {}, {}},
       "Unsupported Garden location version: 1"},
      {v2(GardenLocationKind::filesystem), "Filesystem Garden is missing its path"},
      {v2(GardenLocationKind::filesystem, "rel/p"), "The selected Garden path must be absolute"},
      {LegacyLocation{"rel"}, "The selected Garden path must be absolute"},
      {v2(GardenLocationKind::scoped, {}, {}, "Name"),
       "Scoped Garden is missing its folder handle"},
  };
  for (const auto& c : cases) {
    auto checked = check_stored_location(c.location);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().message, c.message);
  }
}

// Unlike the stored YAML, the answer keeps an absent displayPath as an explicit null.
TEST(GardenLocationInfo, Answer) {
  GardenLocationInfo scoped{GardenLocationKind::scoped, "Garden", std::nullopt, true,
                            GardenAvailability::unavailable};
  EXPECT_EQ(garden_location_info_to_json(scoped),
            R"({"kind":"scoped","displayName":"Garden","displayPath":null,"external":true,)"
            R"("availability":"unavailable"})");
  GardenLocationInfo app{GardenLocationKind::app_data, "Tavlo", "/home/u/.local/share/tavlo", false,
                         GardenAvailability::permission_required};
  EXPECT_EQ(garden_location_info_to_json(Result<GardenLocationInfo>(app)),
            R"({"kind":"appData","displayName":"Tavlo","displayPath":"/home/u/.local/share/tavlo",)"
            R"("external":false,"availability":"permissionRequired"})");
  // A failed Result passes its message through as the error, and no JSON is produced for it.
  EXPECT_EQ(garden_location_info_to_json(Result<GardenLocationInfo>(fail("Garden is busy"))),
            std::unexpected(std::string("Garden is busy")));
}

}  // namespace
}  // namespace tavlo::records
