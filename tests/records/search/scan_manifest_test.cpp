// The repository scan manifest: a YAML mapping from path to content digest.

#include "records/search/scan_manifest.h"

#include <gtest/gtest.h>

namespace tavlo::records {
namespace {

// Checks that the scan manifest is written in path order with values kept as text, and that
// reading accepts a flat mapping of scalars and refuses other shapes. The last part covers the
// loading function, which adds its own prefix to a read error and takes a missing file as empty.
TEST(ScanManifest, WritesSortedAndReadsBack) {
  // The input is out of order on purpose. In the result a.md comes before a/z.md, because a dot
  // sorts before a slash. Values such as true, 123 and null need quotes to stay text.
  RepositoryScanManifest m = {
      {"b.md", std::string(64, 'b')}, {"a/z.md", "123"}, {"a.md", "true"}, {"notes: x.md", "null"}};
  std::string text = scan_manifest_to_yaml(m);
  EXPECT_TRUE(text.starts_with("a.md: 'true'\na/z.md: '123'\nb.md: ")) << text;
  EXPECT_EQ(scan_manifest_from_yaml(text), m);
  EXPECT_EQ(scan_manifest_to_yaml({}), "{}\n");
}

TEST(ScanManifest, ReadingTable) {
  struct Case {
    std::string text;
    std::optional<RepositoryScanManifest> expected;  // nothing: refused
  };
  // A repeated path is no error, and the later value wins: 2 replaces 1. Plain scalars keep their
  // spelling, so 0x1F is not turned into 31, and an alias yields the text of its anchor.
  const Case cases[] = {
      {"", RepositoryScanManifest{}},
      {"{}\n", RepositoryScanManifest{}},
      {"# only a comment\n", RepositoryScanManifest{}},
      {"a.md: 1\na.md: 2\n", RepositoryScanManifest{{"a.md", "2"}}},
      {"a.md: 0x1F\n1: true\n", RepositoryScanManifest{{"a.md", "0x1F"}, {"1", "true"}}},
      {"x: &h abc\ny: *h\n", RepositoryScanManifest{{"x", "abc"}, {"y", "abc"}}},
      {"- a\n", std::nullopt},
      {"a: [1]\n", std::nullopt},
      {"a: {b: c}\n", std::nullopt},
      {"[a]: b\n", std::nullopt},
      {"scalar\n", std::nullopt},
      {"a: b\n---\nc: d\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = scan_manifest_from_yaml(c.text);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (c.expected) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
  auto load = load_repository_scan_manifest(std::optional<std::string>("- a\n"));
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().message.starts_with("Invalid index manifest: ")) << load.error().message;
  EXPECT_TRUE(load_repository_scan_manifest(std::optional<std::string>())->empty());
}

}  // namespace
}  // namespace tavlo::records
