/*
 * Checks how a child container gets a root name derived from its parent and key, and how that name
 * is read back. Building goes from parent, key and type to an escaped path behind kPrefix, and
 * mergeable_parent takes that path apart again, so several tests run both directions against each
 * other. Later tests pin down what this rests on: base-36 numbers, escaping and the search for the
 * last separator. The last test covers the binary placeholder from which a map value resolves to
 * such a child.
 */
#include "vimo/core/mergeable.h"

#include <gtest/gtest.h>

#include <string>

#include "support/vimo_placeholder.h"
#include "vimo/core/fault.h"

namespace vimo {
namespace {

const std::string kPrefix(kMergeablePrefix);

ContainerID root_map(std::string_view name) {
  return ContainerID::new_root(name, ContainerType::map());
}

TEST(Mergeable, NamesOfChildren) {
  const ContainerID notes = root_map("notes");
  // Peer 36 is "10" in base 36, so this parent is spelled "@10:5" in the names below.
  const ContainerID normal = ContainerID::normal(36, 5, ContainerType::map());
  EXPECT_EQ(kPrefix, "\xF0\x9F\xA4\x9D:");
  // A root parent is spelled "$" plus its name. The slash in the key turns into "\s", so no raw
  // slash reaches the new name.
  EXPECT_EQ(new_mergeable_child(notes, "a/b", ContainerType::text()),
            ContainerID::new_root("\xF0\x9F\xA4\x9D:$notes>a\\sb", ContainerType::text()));
  EXPECT_EQ(new_mergeable_child(normal, "k", ContainerType::map()).name().as_str(),
            kPrefix + "@10:5>k");
  EXPECT_EQ(new_mergeable_child(ContainerID::normal(36, -5, ContainerType::map()), "k",
                                ContainerType::map())
                .name()
                .as_str(),
            kPrefix + "@10:-5>k");
  // When the parent is itself mergeable, its path is extended by ">x". It is not wrapped as a "$"
  // root, which would repeat the prefix at every level.
  const ContainerID child = new_mergeable_child(normal, "k", ContainerType::map());
  const ContainerID grandchild = new_mergeable_child(child, "x", ContainerType::list());
  EXPECT_EQ(grandchild.name().as_str(), kPrefix + "@10:5>k>x");

  const auto parent = mergeable_parent(grandchild);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->parent, child);
  EXPECT_EQ(parent->key, "x");
  EXPECT_EQ(parent->child_type, ContainerType::list());
  EXPECT_THROW(new_mergeable_child(ContainerID::new_root("l", ContainerType::list()), "k",
                                   ContainerType::map()),
               InternalFault);
}

TEST(Mergeable, KeysAndNamesComeBackUnchanged) {
  // The explicit length 3 keeps the zero byte; without it the string would end after "n".
  const std::string awkward[] = {"",   "a>b",   "a\\b", "\\>", "x/y", std::string("n\0l", 3),
                                 ">>", "tail\\"};
  for (const std::string& key : awkward) {
    // The parents cover both spellings at their extremes: separators and backslashes in a root
    // name, the largest peer with the smallest counter, and a parent that is already mergeable.
    for (const ContainerID& parent :
         {root_map("notes"), root_map("we>ird\\name"),
          ContainerID::normal(0xFFFF'FFFF'FFFF'FFFFull, INT32_MIN, ContainerType::map()),
          new_mergeable_child(root_map("r"), "in>ner", ContainerType::map())}) {
      const ContainerID child = new_mergeable_child(parent, key, ContainerType::counter());
      EXPECT_TRUE(is_mergeable(child)) << child.name().as_str();
      const auto back = mergeable_parent(child);
      ASSERT_TRUE(back) << child.name().as_str();
      EXPECT_EQ(back->parent, parent) << child.name().as_str();
      EXPECT_EQ(back->key, key);
      EXPECT_EQ(back->child_type, ContainerType::counter());
    }
  }
}

TEST(Mergeable, MalformedNamesAreRejected) {
  // Each path breaks one rule of the spelling, such as a leading zero, "-0", an uppercase digit, a
  // missing counter, an empty root name, an unknown escape or a counter outside 32 bits. Rejecting
  // second spellings like "@01" keeps one name per child.
  const std::string bad[] = {"@01:5>k",
                             "@1:-0>k",
                             "@A:5>k",
                             "@1>k",
                             ">k",
                             "$>k",
                             "$\xF0\x9F\xA4\x9D:x>k",
                             "#x>k",
                             "@1:5",
                             "$a\\sb>k",
                             "$a>k\\q",
                             "$a>k/",
                             "@1:80000000>k",
                             "@1:-80000001>k",
                             "@1:5>k\\"};
  for (const std::string& path : bad) {
    EXPECT_FALSE(parse_mergeable_name(path)) << path;
    // The prefix alone does not make an id mergeable; the path behind it has to parse as well.
    const ContainerID id = ContainerID::new_root(kPrefix + path, ContainerType::map());
    EXPECT_FALSE(is_mergeable(id)) << path;
    EXPECT_FALSE(mergeable_parent(id)) << path;
  }
  EXPECT_TRUE(parse_mergeable_name("@1:-zik0zk>k"));  // counter -2147483648
  EXPECT_TRUE(parse_mergeable_name("$a>"));           // an empty key
  EXPECT_FALSE(is_mergeable(ContainerID::normal(1, 1, ContainerType::map())));
}

TEST(Mergeable, NumberForms) {
  EXPECT_EQ(encode_base36(0), "0");
  EXPECT_EQ(encode_base36(36), "10");
  EXPECT_EQ(encode_base36(0xFFFF'FFFF'FFFF'FFFFull), "3w5e11264sgsf");
  EXPECT_EQ(parse_base36_i32("zik0zj"), 2147483647);
  EXPECT_EQ(parse_base36_i32("-zik0zk"), INT32_MIN);
  // This is 2147483648, which fits only with the minus sign.
  EXPECT_FALSE(parse_base36_i32("zik0zk"));
  EXPECT_FALSE(parse_base36_i32("-"));
  EXPECT_FALSE(parse_base36_i32(""));
  EXPECT_FALSE(parse_base36_i32("-01"));
  EXPECT_FALSE(parse_base36_i32("zzzzzzzzzzzzzzzzzzzz"));
}

TEST(Mergeable, EscapingAndSeparators) {
  // The length 9 counts the zero byte, which becomes a backslash followed by the digit 0.
  EXPECT_EQ(escape_mergeable_segment(std::string("a>b\\c/d\0e", 9)), "a\\>b\\\\c\\sd\\0e");
  EXPECT_EQ(unescape_mergeable_segment("a\\>b\\\\c\\sd\\0e"), std::string("a>b\\c/d\0e", 9));
  EXPECT_FALSE(unescape_mergeable_segment("a\\"));
  EXPECT_FALSE(unescape_mergeable_segment("a\\q"));
  EXPECT_FALSE(unescape_mergeable_segment("a/b"));
  // The ">" at index 4 follows a backslash and belongs to the segment, so the separator is the one
  // at index 1.
  EXPECT_EQ(find_last_separator("a>b\\>c"), 1u);
  EXPECT_FALSE(find_last_separator("a>b\\"));
  EXPECT_FALSE(find_last_separator("ab"));
}

TEST(Mergeable, Placeholders) {
  const ContainerID notes = root_map("notes");
  const VimoValue valid = testing::mergeable_placeholder(notes, "k", 2);
  EXPECT_EQ(check_mergeable_placeholder(notes, "k", valid), ContainerType::text());
  EXPECT_EQ(resolve_mergeable_value(notes, "k", valid),
            VimoValue::container(new_mergeable_child(notes, "k", ContainerType::text())));

  // A placeholder is tied to its key: one made for "j" is ordinary data under "k".
  const VimoValue other_key = testing::mergeable_placeholder(notes, "j", 2);
  const VimoValue unknown_type = testing::mergeable_placeholder(notes, "k", 6);
  VimoBinary nine = *valid.as_binary();
  nine.push_back(0);
  const VimoValue ordinary[] = {other_key, unknown_type, VimoValue::binary(nine),
                                VimoValue::string(std::string("\x00VM\x01", 4))};
  for (const VimoValue& value : ordinary) {
    EXPECT_FALSE(check_mergeable_placeholder(notes, "k", value));
    EXPECT_EQ(resolve_mergeable_value(notes, "k", value), value);
  }
  // A list is never a parent: its values stay what they are.
  const ContainerID list = ContainerID::new_root("notes", ContainerType::list());
  const VimoValue for_list = testing::mergeable_placeholder(list, "k", 2);
  EXPECT_EQ(resolve_mergeable_value(list, "k", for_list), for_list);
}

}  // namespace
}  // namespace vimo
