/*
 * Checks the rules for repository ids and for a registry, a plain list of entries in which both id
 * and path must be unique. Registering, removing and changing the sync flag return new values and
 * leave the caller's list alone, so the tests compare the input afterwards as well. Registering
 * and changing the flag also validate the resulting list, which is how duplicates and blank fields
 * come to be refused.
 */
#include "domain/repository_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo::domain {
namespace {

using namespace std::string_literals;

// Entries built by repo() carry kNow and operations are given kLater, so a time that was updated
// can be told from one that was not.
const std::string kNow = "2024-05-01T10:00:00+00:00";
const std::string kLater = "2024-05-02T10:00:00+00:00";

RegisteredRepository repo(std::string id, std::string path, std::string name = "Repo") {
  RegisteredRepository r;
  r.id = std::move(id);
  r.path = std::move(path);
  r.name = std::move(name);
  r.registered_at = kNow;
  r.updated_at = kNow;
  return r;
}

TEST(RepositoryId, FilenameComponentRule) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Separators of either kind, control characters and blank ids are refused, and Unicode spaces
  // count as blank. Of the dotted names just "." and ".." themselves are refused. Since nothing is
  // trimmed, ". " and " .." are different names and pass.
  const Case cases[] = {
      {"   ", false},
      {"", false},
      {"\u3000"s, false},  // ideographic space: blank
      {" ab ", true},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\u0085b"s, false},  // NEL: a C1 control
      {"a\x7f"s, false},
      {"a\0b"s, false},
      {"a:b", true},
      {"r\xc3\xa9po", true},
      {".", false},
      {"..", false},
      {"...", true},
      {". ", true},
      {" ..", true},
      {".git", true},
      {"0190c1a2-1b2c-7d3e-8f40-1234567890ab", true},
  };
  for (const Case& c : cases) {
    auto r = check_repository_id(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (r) {
      EXPECT_EQ(*r, c.id);  // never trimmed
    } else {
      EXPECT_EQ(r.error().message, "repository id must be a non-empty filename component");
    }
  }
}

TEST(RepositoryRegistry, ValidationReportsTheFirstBrokenEntry) {
  const std::string dup = "Repository is already registered";
  const std::string required = "repository path and name are required";
  struct Case {
    const char* name;
    RepositoryRegistry registry;
    std::string expected;
  };
  // Entries are checked in list order. Within one entry the id comes first, then blank path or
  // name, then duplicates of earlier entries, so an entry with two faults reports the earlier
  // check. Paths are compared as text: "/a" and "/a/" are two repositories.
  const Case cases[] = {
      {"valid", {repo("a", "/a"), repo("b", "/b")}, "ok"},
      {"empty", {}, "ok"},
      {"duplicate id", {repo("a", "/a"), repo("a", "/b")}, dup},
      {"duplicate path", {repo("a", "/a"), repo("b", "/a")}, dup},
      {"trailing slash differs", {repo("a", "/a"), repo("b", "/a/")}, "ok"},
      {"case differs", {repo("a", "/a"), repo("A", "/A")}, "ok"},
      {"blank name", {repo("a", "/a", " \t")}, required},
      {"blank path", {repo("a", "")}, required},
      {"bad id before blank path",
       {repo("a/b", "")},
       "repository id must be a non-empty filename component"},
      {"earlier duplicate wins over later blank",
       {repo("a", "/a"), repo("b", "/b"), repo("a", "/c"), repo("d", "/d", "")},
       dup},
      {"blank name wins over its duplicate id", {repo("a", "/a"), repo("a", "/b", "")}, required},
  };
  for (const Case& c : cases) {
    auto r = validate_repository_registry(c.registry);
    // Success is turned into "ok" so that a single expected column covers both outcomes.
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << c.name;
    if (r) {
      EXPECT_EQ(*r, c.registry) << c.name;
    }
  }
}

TEST(RepositoryRegistry, RegisterAppendsAValidatedEntry) {
  const RepositoryRegistry before{repo("a", "/a")};
  auto r = registry_register_repository(before, " b ", "/b", "B", true, kLater);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->registry.size(), 2u);
  // The new entry is returned on its own as well as at the end of the list, and the two must
  // agree.
  EXPECT_EQ(r->registry.back(), r->entry);
  EXPECT_EQ(r->entry.id, " b ");
  EXPECT_TRUE(r->entry.read_only);
  // Index sync starts switched off and the index starts as pending, whatever the caller passes for
  // read_only.
  EXPECT_FALSE(r->entry.sync_index);
  EXPECT_EQ(r->entry.index_status, IndexState::pending);
  EXPECT_EQ(r->entry.registered_at, kLater);
  EXPECT_EQ(r->entry.updated_at, kLater);

  // The id is new here; the repeated path alone causes the refusal.
  auto same_path = registry_register_repository(before, "c", "/a", "C", false, kLater);
  ASSERT_FALSE(same_path);
  EXPECT_EQ(same_path.error().message, "Repository is already registered");
  EXPECT_EQ(before.size(), 1u);

  // A no-break space counts as blank too, so this name is as good as empty.
  auto blank = registry_register_repository(before, "c", "/c", "\u00a0 "s, false, kLater);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "repository path and name are required");
}

TEST(RepositoryRegistry, RemoveAndFind) {
  const RepositoryRegistry reg{repo("a", "/a"), repo("b", "/b"), repo("c", "/c")};
  // Removing an unknown id is not an error and returns an equal list, whereas find reports a
  // missing one.
  EXPECT_EQ(registry_remove_repository(reg, "x"), reg);
  EXPECT_EQ(registry_remove_repository(reg, "b"), (RepositoryRegistry{reg[0], reg[2]}));

  auto found = find_repository(reg, "c");
  ASSERT_TRUE(found);
  // Comparing addresses shows that find returns a reference into reg, not a copy, so the result
  // must not outlive the list.
  EXPECT_EQ(&found->get(), &reg[2]);
  // Ids are case-sensitive: "C" does not find "c".
  auto missing = find_repository(reg, "C");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Repository not found");
}

TEST(RepositoryRegistry, SetIndexSyncChangesOnlyFlagAndTime) {
  RepositoryRegistry reg{repo("a", "/a"), repo("b", "/b")};
  // New registrations start as pending, so ready would reveal an update that resets the status.
  reg[1].index_status = IndexState::ready;
  auto r = registry_set_index_sync(reg, "b", true, kLater);
  ASSERT_TRUE(r);
  // Starting from a full copy and changing two fields makes the comparison cover all the others as
  // well.
  RegisteredRepository expected = reg[1];
  expected.sync_index = true;
  expected.updated_at = kLater;
  EXPECT_EQ(r->entry, expected);
  EXPECT_EQ(r->registry, (RepositoryRegistry{reg[0], expected}));
  EXPECT_FALSE(reg[1].sync_index);  // the caller's list is untouched

  auto missing = registry_set_index_sync(reg, "zz", true, kLater);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Repository not found");

  // A broken registry is refused after the change.
  RepositoryRegistry broken{repo("a", "/a"), repo("b", "/a")};
  // The entry being changed is found, but b repeats its path, so the list as a whole is refused.
  auto refused = registry_set_index_sync(broken, "a", true, kLater);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Repository is already registered");
}

}  // namespace
}  // namespace tavlo::domain
