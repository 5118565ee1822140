// Values a map accepts, and a detached MapHandler.

#include <gtest/gtest.h>

#include "vimo/handler/map_handler.h"

namespace vimo {
namespace {

// Both check_insertable_value and MapHandler::insert are compared with this exact text, so a
// reworded refusal has to be changed here too.
const std::string kContainerRefused =
    "Invalid argument (Cannot use a VimoValue::Container as a regular value. To create a child "
    "container, use insert_container/set_container, or ensure_mergeable_* on maps for mergeable "
    "children)";

VimoValue child_ref() {
  return VimoValue::container(ContainerID::new_root("child", ContainerType::text()));
}

TEST(InsertableValue, ContainerReferencesAreRefusedAtAnyDepth) {
  // The reference sits under a list, a map and another list, so a check that looks only at the
  // outer value or its direct children would let it through.
  const VimoValue deep = VimoValue::list(
      {VimoValue::from_i64(1), VimoValue::map({{"k", VimoValue::list({child_ref()})}})});
  // Nested but free of containers: nesting alone must not cause a refusal.
  const VimoValue flat = VimoValue::list(
      {VimoValue::list({VimoValue::string(std::string("a")), VimoValue::string(std::string("b"))}),
       VimoValue::null()});
  struct Case {
    VimoValue value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {VimoValue::null(), true},
      {VimoValue::from_bool(true), true},
      {VimoValue::from_double(1.5), true},
      {VimoValue::binary({1, 2}), true},
      {VimoValue::string(std::string("s")), true},
      {flat, true},
      {VimoValue::map({}), true},
      {child_ref(), false},
      {deep, false},
  };
  for (const Case& c : cases) {
    const auto result = check_insertable_value(c.value);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error().message(), kContainerRefused);
    }
  }
}

TEST(DetachedMap, StoresReadsAndRefusesContainers) {
  const MapHandler m = MapHandler::new_detached();
  EXPECT_FALSE(m.is_attached());
  EXPECT_EQ(m.debug_string(), "MapHandler Detached");
  // A key that was never set reads as nullopt, not as a null VimoValue.
  EXPECT_EQ(m.get("k"), std::nullopt);
  ASSERT_TRUE(m.insert("k", VimoValue::string(std::string("v"))));
  // Inserting under an existing key replaces its value, here a string by an integer.
  ASSERT_TRUE(m.insert("k", VimoValue::from_i64(2)));
  EXPECT_EQ(m.get_value("k"), VimoValue::from_i64(2));
  const auto got = m.get("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<VimoValue>(*got), VimoValue::from_i64(2));

  // The refusal must come before any write, so the 2 stored earlier is still there afterwards.
  const auto refused = m.insert("k", VimoValue::list({child_ref()}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kContainerRefused);
  EXPECT_EQ(m.get_value("k"), VimoValue::from_i64(2));
}

}  // namespace
}  // namespace vimo
