/*
 * Exercises how a Garden is located, identified and described, using real folders below a
 * temporary directory. The tests put small YAML files into the application-data directory: a
 * location file saying where the Garden lives and an identity reference saying which Garden is
 * expected there. They then open, describe or inspect a Garden and read the files back from disk.
 * An opening is judged by its result together with the reference and the marker in the folder's
 * .tavlo/garden.yaml, because these have to agree. Many error texts are compared in full, so
 * rewording a message also means changing it here.
 */
#include "app/storage/garden/garden_location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/storage/garden/garden_files.h"
#include "base/uuid.h"
#include "records/garden/garden_identity.h"
#include "scoped_storage/scoped_storage.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/temp_garden.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

// The two ids differ only in their last digit, so taking one for the other shows only when the
// whole text is compared.
constexpr std::string_view kIdA = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e51";
constexpr std::string_view kIdB = "0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4e52";

using testing::garden_marker_text;
using testing::get_file;
using testing::put_file;

// The marker as the Garden writes it.
std::string written_marker(std::string_view id) {
  // The parsed id is dereferenced unchecked, so callers must pass text that is a valid id.
  return records::garden_marker_to_yaml(
      records::GardenMarker{1, *records::GardenId::from_text(id)});
}

// The values are pasted in unquoted and unchecked. This lets a test build a reference that gets
// refused: an empty locator leaves a bare "locator: " line.
std::string reference_text(std::string_view locator, std::string_view id, bool confirmed) {
  return "version: 1\nlocator: " + std::string(locator) + "\nid: " + std::string(id) +
         "\nconfirmed: " + (confirmed ? "true" : "false") + "\n";
}

// A temporary folder with an application-data directory "app" and room for external Gardens.
class GardenLocationTest : public ::testing::Test {
 protected:
  // Only the application-data directory is made here. Each test creates the Garden folders it
  // needs, so a folder that is not created stands for a missing one.
  void SetUp() override { fs::create_directories(app_); }

  // Returns nothing both when no reference is stored and when reading fails, but a failed read is
  // also recorded as a test failure. EXPECT is used because ASSERT cannot return from a function
  // that has a result.
  std::optional<records::StoredGardenReference> reference() {
    auto read = read_garden_identity_reference(app_);
    EXPECT_TRUE(read.has_value()) << read.error().message;
    return read ? *read : std::nullopt;
  }

  // The order of these members matters: base_ is built from temp_ and app_ from base_, and members
  // are initialised in the order they are declared.
  const testing::TempDir temp_{"tavlo-location"};
  const fs::path base_ = temp_.path();
  const fs::path app_ = base_ / "app";
};

TEST_F(GardenLocationTest, WithoutLocationFileTheAppDataDirectoryIsTheGarden) {
  auto root = current_garden(app_);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->location().root_dir(), app_);
  // No id was stored beforehand, so this one was generated by the opening and only its form can be
  // checked. The folder was empty too, yet it opens; an empty folder passed to
  // open_available_garden without a reference is refused in IdentityStates.
  EXPECT_TRUE(is_lower_hyphenated_uuid_text(root->identity()));
  // The first opening writes the marker and a confirmed reference at once.
  EXPECT_EQ(get_file(app_ / ".tavlo/garden.yaml"), written_marker(root->identity()));
  auto ref = reference();
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->locator, "filesystem:" + app_.string());
  EXPECT_EQ(ref->id.text(), root->identity());
  EXPECT_TRUE(ref->confirmed);
  // Later openings find the same Garden and write nothing.
  const auto before = fs::last_write_time(app_ / kGardenIdentityFile);
  // The write time is compared because a rewrite with the same content would go unnoticed in the
  // text.
  auto again = current_garden(app_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->identity(), root->identity());
  EXPECT_EQ(fs::last_write_time(app_ / kGardenIdentityFile), before);

  auto info = describe_garden_location(app_);
  ASSERT_TRUE(info) << info.error().message;
  // The JSON is compared as text, so the order of the keys counts as well. The display name is
  // "Tavlo" and not the folder's own name, "app".
  EXPECT_EQ(records::garden_location_info_to_json(*info),
            "{\"kind\":\"appData\",\"displayName\":\"Tavlo\",\"displayPath\":\"" + app_.string() +
                "\",\"external\":false,\"availability\":\"ready\"}");
}

TEST_F(GardenLocationTest, NewUsersAppDataDirectoryIsCreatedAsTheGarden) {
  // Two levels are missing here, so the directory has to be created together with its parent.
  const fs::path fresh = base_ / "not-yet" / "com.tavlo";
  auto root = current_garden(fresh);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_TRUE(fs::exists(fresh / ".tavlo/garden.yaml"));
}

TEST_F(GardenLocationTest, StoredLocationsResolve) {
  // This folder is never created. load_garden_root still succeeds for it, since it resolves the
  // location from the file alone and leaves the question of existence to the opening.
  const fs::path garden = base_ / "Garden";
  struct Case {
    std::string file;
    std::optional<fs::path> root;  // nothing: the error below
    std::string error;
  };
  // A location may be a bare path without version or kind, or carry a kind that decides which
  // other fields are required. "colour: green" fits neither form and gets the general error, while
  // a known kind with a missing field gets an error naming that field.
  const Case cases[] = {
      {"path: " + garden.string() + "\n", garden, ""},
      {"version: 2\nkind: filesystem\npath: " + garden.string() + "\n", garden, ""},
      // The version is not looked at when opening.
      {"version: 7\nkind: filesystem\npath: " + garden.string() + "\n", garden, ""},
      {"version: 2\nkind: appData\n", app_, ""},
      {"version: 2\nkind: filesystem\n", std::nullopt, "Filesystem Garden is missing its path"},
      {"version: 2\nkind: scoped\n", std::nullopt, "Scoped Garden is missing its folder handle"},
      {"colour: green\n", std::nullopt,
       "Invalid Garden location (left untouched): data did not match any variant of untagged "
       "enum StoredLocation"},
  };
  for (const Case& c : cases) {
    put_file(app_ / kGardenLocationFile, c.file);
    auto location = load_garden_root(app_);
    if (c.root) {
      ASSERT_TRUE(location) << c.file << location.error().message;
      EXPECT_EQ(location->root_dir(), *c.root) << c.file;
    } else {
      ASSERT_FALSE(location) << c.file;
      EXPECT_EQ(location.error().message, c.error) << c.file;
      // A refused file has to stay byte for byte as it was, so the stored choice is not lost to a
      // default.
      EXPECT_EQ(get_file(app_ / kGardenLocationFile), c.file) << "left untouched";
    }
  }
  // Describing is stricter than opening: load_garden_root accepted version 7 in the table above,
  // but describe_garden_location refuses it.
  put_file(app_ / kGardenLocationFile, "version: 7\nkind: filesystem\npath: /x\n");
  auto info = describe_garden_location(app_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "Unsupported Garden location version: 7");
}

TEST_F(GardenLocationTest, ScopedLocationIsUnavailableOnTheDesktop) {
  put_file(app_ / kGardenLocationFile,
           "version: 2\nkind: scoped\nfolderId: f1\ndisplayName: Phone\n");
  auto root = current_garden(app_);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "Garden unavailable: unsupported on this platform");
  EXPECT_EQ(root.error().kind, ErrorKind::unavailable);
  // Describing succeeds where opening failed. The trouble is carried in the availability field,
  // the name comes from the location file, and the path is null because a scoped folder has none
  // to show.
  auto info = describe_garden_location(app_);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(records::garden_location_info_to_json(*info),
            "{\"kind\":\"scoped\",\"displayName\":\"Phone\",\"displayPath\":null,"
            "\"external\":true,\"availability\":\"unavailable\"}");
}

// The run hands its backend in; the scoped Garden is opened through it and keeps its write
// journal in the run's application-data directory.
TEST_F(GardenLocationTest, ScopedLocationOpensThroughTheRunsBackend) {
  put_file(app_ / kGardenLocationFile,
           "version: 2\nkind: scoped\nfolderId: f1\ndisplayName: Phone\n");
  auto backend = std::make_shared<scoped_storage::InMemoryScopedStorage>();
  // The granted folder id has to equal the folderId in the location file, as that is how the
  // opening finds the folder.
  backend->grant_folder("f1");
  // The marker is in place before the opening, so the Garden must take kIdA from it instead of
  // getting a generated id.
  const std::string marker = garden_marker_text(kIdA);
  ASSERT_TRUE(backend->write_file(scoped_storage::WriteFileRequest{
      "f1", ".tavlo/garden.yaml", scoped_storage::Bytes(marker.begin(), marker.end()), std::nullopt,
      true}));

  auto root = current_garden(app_, backend);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->identity(), kIdA);
  ASSERT_FALSE(root->location().is_filesystem());
  // This compares pointers: the opened location must hold the very backend that was passed in.
  EXPECT_EQ(root->location().scoped_folder().storage, backend);
  EXPECT_EQ(root->location().scoped_folder().app_data_dir, app_);
  EXPECT_EQ(reference()->locator, "scoped:f1");
}

// The identity table: what open_available_garden does for each reference and marker state.
TEST_F(GardenLocationTest, IdentityStates) {
  const fs::path g = base_ / "G";
  const std::string locator = "filesystem:" + g.string();
  // One row is a starting state and its expected outcome. An empty error means that the opening
  // must succeed.
  struct Case {
    const char* name;
    std::optional<std::string> reference;  // file text
    std::optional<std::string_view> marker;
    bool content;  // a "notes" directory
    std::string error;
    // In a refused row this is the id the reference must still hold. "confirmed, swapped folder"
    // finds marker kIdA, is refused, and has to keep kIdB.
    std::optional<std::string_view> opened_id;  // nothing: a fresh identity
    bool confirmed_after;
  };
  // The rows follow one rule: a confirmed reference for this locator outranks the folder, while an
  // unconfirmed one gives way to a marker. With reference kIdB and marker kIdA, the unconfirmed
  // row opens as kIdA and the confirmed row is refused. Without a marker, an unconfirmed id is
  // used only if the folder has content.
  const Case cases[] = {
      {"no reference, marker", std::nullopt, kIdA, false, "", kIdA, true},
      {"reference for another place, marker", reference_text("filesystem:/elsewhere", kIdB, true),
       kIdA, false, "", kIdA, true},
      {"no reference, content", std::nullopt, std::nullopt, true, "", std::nullopt, true},
      {"no reference, empty folder", std::nullopt, std::nullopt, false,
       "Garden unavailable: reconnect the existing Garden before identity setup", std::nullopt,
       false},
      {"unconfirmed, other marker", reference_text(locator, kIdB, false), kIdA, false, "", kIdA,
       true},
      {"unconfirmed, content", reference_text(locator, kIdB, false), std::nullopt, true, "", kIdB,
       true},
      {"unconfirmed, empty folder", reference_text(locator, kIdB, false), std::nullopt, false,
       "Garden unavailable: reconnect the existing Garden before identity setup", kIdB, false},
      {"confirmed, same marker", reference_text(locator, kIdA, true), kIdA, false, "", kIdA, true},
      {"confirmed, swapped folder", reference_text(locator, kIdB, true), kIdA, true,
       "Garden unavailable: its identity does not match the selected Garden", kIdB, true},
      {"confirmed, emptied folder", reference_text(locator, kIdB, true), std::nullopt, true,
       "Garden unavailable: its identity marker cannot be reached", kIdB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder and reference are both cleared, as each row leaves a reference behind that would
    // otherwise change the state of the next one.
    fs::remove_all(g);
    fs::remove(app_ / kGardenIdentityFile);
    fs::create_directories(g);
    if (c.reference) put_file(app_ / kGardenIdentityFile, *c.reference);
    if (c.marker) put_file(g / ".tavlo/garden.yaml", garden_marker_text(*c.marker));
    if (c.content) fs::create_directories(g / "notes");

    auto root = open_available_garden(GardenLocation::filesystem(g), app_);
    auto ref = reference();
    // A reference is expected after refusals too. "no reference, empty folder" starts with none
    // and ends with an unconfirmed one, which reserves an id for later.
    ASSERT_TRUE(ref);
    if (!c.error.empty()) {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().message, c.error);
      EXPECT_EQ(root.error().kind, ErrorKind::unavailable);
      if (!c.marker) {
        EXPECT_FALSE(fs::exists(g / ".tavlo")) << "nothing written into the folder";
      }
    } else {
      ASSERT_TRUE(root) << root.error().message;
      // Two spellings are accepted: a marker the test put there keeps the helper's text, while one
      // created by the opening has the serializer's.
      EXPECT_TRUE(get_file(g / ".tavlo/garden.yaml") == garden_marker_text(root->identity()) ||
                  get_file(g / ".tavlo/garden.yaml") == written_marker(root->identity()));
      EXPECT_EQ(ref->id.text(), root->identity());
      if (c.opened_id) {
        EXPECT_EQ(root->identity(), *c.opened_id);
      }
    }
    // A generated id is not known in advance, so rows without an expected id skip this. If such a
    // row opens, the check above still ties the reference to the Garden.
    if (c.opened_id) {
      EXPECT_EQ(ref->id.text(), *c.opened_id);
    }
    EXPECT_EQ(ref->confirmed, c.confirmed_after);
    // The locator is that of the opened folder even for the row that began with
    // "filesystem:/elsewhere", so a reference for another place is replaced.
    EXPECT_EQ(ref->locator, locator);
  }
}

TEST_F(GardenLocationTest, ReservedIdentityIsTakenUpOnceTheFolderHasContent) {
  const fs::path g = base_ / "Empty";
  fs::create_directories(g);
  // The refusal has a lasting effect: it stores an unconfirmed id. The second opening must pick up
  // that id rather than generate another, or the reservation would be pointless.
  auto first = open_available_garden(GardenLocation::filesystem(g), app_);
  ASSERT_FALSE(first);
  auto reserved = reference();
  ASSERT_TRUE(reserved);
  EXPECT_FALSE(reserved->confirmed);
  fs::create_directories(g / "notes");
  auto second = open_available_garden(GardenLocation::filesystem(g), app_);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->identity(), reserved->id.text());
  EXPECT_TRUE(reference()->confirmed);
}

TEST_F(GardenLocationTest, VanishedGardenIsRefusedAndNotRecreated) {
  const fs::path g = base_ / "Gone";
  fs::create_directories(g / "notes");
  put_file(app_ / kGardenLocationFile, "version: 2\nkind: filesystem\npath: " + g.string() + "\n");
  // This opening confirms the reference. Without that step the later loss would not count as a
  // known Garden that has vanished.
  ASSERT_TRUE(current_garden(app_));
  fs::remove_all(g);
  auto root = current_garden(app_);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "Garden unavailable: its identity marker cannot be reached");
  // Creating the folder again would put an empty Garden in the place of the lost one.
  EXPECT_FALSE(fs::exists(g));
}

TEST_F(GardenLocationTest, UnreadableIdentityReferenceIsLeftUntouched) {
  // Three ways to be unreadable: an empty locator, a version other than 1, and YAML with an
  // unclosed bracket.
  const std::string cases[] = {
      reference_text("", kIdA, true),
      "version: 2\nlocator: x\nid: " + std::string(kIdA) + "\nconfirmed: true\n",
      "version: [1\n",
  };
  for (const std::string& text : cases) {
    put_file(app_ / kGardenIdentityFile, text);
    auto root = current_garden(app_);
    ASSERT_FALSE(root) << text;
    // Only the start of the message is fixed, as the rest may differ with the cause.
    EXPECT_TRUE(
        root.error().message.starts_with("Invalid Garden identity reference (left "
                                         "untouched)"))
        << root.error().message;
    EXPECT_EQ(get_file(app_ / kGardenIdentityFile), text);
    // With no location file the application-data directory itself would be opened, so a marker
    // here would mean that a new identity had been set up despite the bad reference.
    EXPECT_FALSE(fs::exists(app_ / ".tavlo")) << "nothing opened";
  }
}

TEST_F(GardenLocationTest, IdentityForGardenNeedsAConfirmedReferenceOfThatLocator) {
  // The folder does not exist, which shows that the answer comes from the stored reference alone.
  const auto location = GardenLocation::filesystem(base_ / "G");
  const std::string locator = "filesystem:" + (base_ / "G").string();
  put_file(app_ / kGardenIdentityFile, reference_text(locator, kIdA, false));
  auto unconfirmed = read_identity_for_garden(location, app_);
  // An unconfirmed reference is not an error: the result still carries the locator and only leaves
  // the identity empty.
  ASSERT_TRUE(unconfirmed);
  EXPECT_EQ(unconfirmed->locator, locator);
  EXPECT_FALSE(unconfirmed->identity);
  put_file(app_ / kGardenIdentityFile, reference_text(locator, kIdA, true));
  EXPECT_EQ(read_identity_for_garden(location, app_)->identity, std::string(kIdA));
}

TEST_F(GardenLocationTest, ExternalGardenDescriptions) {
  const fs::path g = base_ / "My Garden";
  // The "notes" folder counts as content. Without it the first opening would be refused and the
  // Garden would not be ready.
  fs::create_directories(g / "notes");
  auto ready = describe_filesystem_garden(app_, g);
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(ready->display_name, "My Garden");
  EXPECT_TRUE(ready->external);
  EXPECT_EQ(ready->kind, records::GardenLocationKind::filesystem);
  EXPECT_EQ(ready->availability, records::GardenAvailability::ready);
  EXPECT_TRUE(fs::exists(g / ".tavlo/garden.yaml")) << "opening wrote its marker";

  // A missing folder gives a successful description marked unavailable, with its path kept for
  // display. Only a path that cannot be used at all, such as the relative one below, is an error.
  auto missing = describe_filesystem_garden(app_, base_ / "Missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->availability, records::GardenAvailability::unavailable);
  EXPECT_EQ(missing->display_path, (base_ / "Missing").string());

  // The added "." spells the same directory differently. It has to be recognised as the
  // application data and not be described as an external Garden.
  auto same = describe_filesystem_garden(app_, app_ / ".");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->kind, records::GardenLocationKind::app_data);
  EXPECT_FALSE(same->external);

  auto relative = describe_filesystem_garden(app_, "rel");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "The selected Garden path must be absolute");
}

TEST_F(GardenLocationTest, DestinationInspectionAndNesting) {
  const fs::path d = base_ / "Dest";
  // With .tavlo present this would count as an existing Garden, but the file named "trash" sits
  // where a folder belongs, and that conflict is reported first.
  fs::create_directories(d / ".tavlo");
  put_file(d / "trash", "not a folder");
  put_file(d / "readme.txt", "x");
  auto conflict = inspect_garden_destination(GardenLocation::filesystem(d));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(*conflict, (GardenDestinationInspection{GardenDestinationKind::conflict,
                                                    "trash exists but is not a directory"}));
  fs::remove(d / "trash");
  EXPECT_EQ(inspect_garden_destination(GardenLocation::filesystem(d))->kind,
            GardenDestinationKind::existing_garden);
  // Only readme.txt is left now. An unrelated file does not stop a folder from being an available
  // destination.
  fs::remove_all(d / ".tavlo");
  EXPECT_EQ(inspect_garden_destination(GardenLocation::filesystem(d))->kind,
            GardenDestinationKind::available_destination);

  const fs::path garden = base_ / "Garden";
  fs::create_directories(garden / "sub");
  // "Garden2" begins with the text "Garden" but is a sibling. Comparing the paths as plain strings
  // would wrongly place it inside the current Garden.
  fs::create_directories(base_ / "Garden2");
  const auto current = GardenLocation::filesystem(garden);
  const std::string refusal =
      "Choose a folder that is not inside the current Garden or one of its parents";
  for (const fs::path& nested : {garden, garden / "sub", base_}) {
    auto checked = check_destination_outside_garden(current, GardenLocation::filesystem(nested));
    ASSERT_FALSE(checked) << nested;
    EXPECT_EQ(checked.error().message, refusal);
  }
  EXPECT_TRUE(
      check_destination_outside_garden(current, GardenLocation::filesystem(base_ / "Garden2")));
}

}  // namespace
}  // namespace tavlo::app
