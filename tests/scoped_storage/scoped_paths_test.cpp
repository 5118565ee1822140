/*
 * Checks how scoped storage cleans up and refuses paths, folder ids and copy or move endpoints,
 * and how its errors are worded. The path tests run from the plain normaliser to the two functions
 * that treat an empty result differently: one refuses it, the other reports that no path was
 * given. Refusals are compared as whole error values or by message, and the last test ties each
 * error kind to its code, message and JSON.
 */
#include "scoped_storage/scoped_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavlo::scoped_storage {
namespace {

// An empty normalized text is a success, distinct from nothing: "." gives "", while "/etc" gives
// no path at all.
struct PathCase {
  std::string input;
  std::optional<std::string> normalized;  // nothing: refused with the input as received
};

TEST(NormalizeScopedPath, NormalisesOrRefusesWithTheTextAsReceived) {
  // Trimming and turning backslashes into slashes count before the refusals, so " /x" and "\\x"
  // are both absolute. A leading "~" or a drive-like "c:" is judged on the text as given: "./c:x"
  // passes and becomes "c:x", which would be refused if normalised again. So a path should go
  // through only once. The NUL case passes its length, 5, to keep the byte inside the string.
  const PathCase cases[] = {
      {"notes/today.md", "notes/today.md"},
      {"  notes/today.md  ", "notes/today.md"},
      {"\u00a0notes/a.md\u3000", "notes/a.md"},  // Unicode white space trimmed at both ends
      {"notes\\daily\\x.md", "notes/daily/x.md"},
      {"a//b/./c/", "a/b/c"},
      {"./a", "a"},
      {"a/ b /c", "a/ b /c"},  // inner white space stays
      {"a/..b", "a/..b"},
      {"a/b..", "a/b.."},
      {"a/b:c", "a/b:c"},
      {"./c:x", "c:x"},
      {"./~x", "~x"},
      {"a/~b", "a/~b"},
      {"", ""},
      {"   ", ""},
      {".", ""},
      {"./", ""},
      {"/etc", std::nullopt},
      {"~/x", std::nullopt},
      {"\\x", std::nullopt},
      {" /x", std::nullopt},
      {"/.", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {"c:x/./y", std::nullopt},
      {std::string("a/b\0c", 5), std::nullopt},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = normalize_scoped_path(c.input);
    if (c.normalized) {
      ASSERT_TRUE(got.has_value()) << scoped_storage_error_message(got.error());
      EXPECT_EQ(*got, *c.normalized);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      // The error carries the untouched input, not the trimmed or converted text: " /x" is
      // reported with its leading space.
      EXPECT_EQ(got.error(), ScopedStorageError::invalid_path(c.input));
      EXPECT_EQ(scoped_storage_error_message(got.error()), "invalid path: " + c.input);
    }
  }
}

TEST(CheckScopedPath, EmptyPathIsRefusedAndOptionalEmptyPathIsNotGiven) {
  // Four spellings that all normalise to the empty path.
  for (std::string empty : {"", "  ", ".", "./"}) {
    SCOPED_TRACE(empty);
    auto checked = check_scoped_path(empty);
    ASSERT_FALSE(checked);
    EXPECT_EQ(scoped_storage_error_message(checked.error()),
              "invalid path: path must not be empty");
    // Success holding an empty optional: no path was given, which is not an error here.
    auto optional = normalize_optional_scoped_path(empty);
    ASSERT_TRUE(optional);
    EXPECT_FALSE(optional->has_value());
  }
  EXPECT_FALSE(normalize_optional_scoped_path(std::nullopt)->has_value());
  // One dereference opens the expected and leaves the optional, hence the type on the other side.
  EXPECT_EQ(*normalize_optional_scoped_path(std::string("a//b")),
            std::optional<std::string>("a/b"));
  EXPECT_EQ(normalize_optional_scoped_path(std::string("/x")).error(),
            ScopedStorageError::invalid_path("/x"));
  EXPECT_EQ(check_scoped_path("../x").error(), ScopedStorageError::invalid_path("../x"));
}

// Only the ends are trimmed, so "a b" keeps its inner space. Tabs and line breaks count as blank
// too.
TEST(CheckFolderId, TrimsAndRefusesBlankIdentifiers) {
  EXPECT_EQ(*check_folder_id("  abc "), "abc");
  EXPECT_EQ(*check_folder_id("a b"), "a b");
  for (std::string blank : {"", "   ", "\t\n"}) {
    auto checked = check_folder_id(blank);
    ASSERT_FALSE(checked);
    EXPECT_EQ(scoped_storage_error_code(checked.error()).first, "INVALID_ARGUMENT");
    EXPECT_EQ(scoped_storage_error_message(checked.error()),
              "invalid argument: folder_id must not be empty");
  }
}

TEST(CheckDistinctEndpoints, RefusesOnlyTheSameFolderAndPath) {
  // The first argument names the operation and goes into the message. A difference in either the
  // folder or the path is enough to pass, as the two cases below show.
  EXPECT_EQ(scoped_storage_error_message(
                check_distinct_endpoints("copy", "f", "a/b", "f", "a/b").error()),
            "invalid argument: copy source and destination must differ");
  EXPECT_TRUE(check_distinct_endpoints("copy", "f", "a/b", "g", "a/b"));
  EXPECT_TRUE(check_distinct_endpoints("move", "f", "a/b", "f", "a/c"));
}

TEST(ScopedStorageError, EveryVariantHasItsCodeMessageAndJson) {
  struct Row {
    ScopedStorageErrorKind kind;
    std::string code;
    std::string message;
  };
  // Rows stand in enumerator order, because the loop compares each kind's numeric value with its
  // index. A kind added in the middle of the enum needs its row at the same place.
  const Row rows[] = {
      {ScopedStorageErrorKind::unsupported, "UNSUPPORTED", "unsupported on this platform"},
      {ScopedStorageErrorKind::invalid_path, "INVALID_PATH", "invalid path: x"},
      {ScopedStorageErrorKind::folder_not_found, "FOLDER_NOT_FOUND", "folder not found: x"},
      {ScopedStorageErrorKind::not_found, "NOT_FOUND", "not found: x"},
      {ScopedStorageErrorKind::already_exists, "ALREADY_EXISTS", "already exists: x"},
      {ScopedStorageErrorKind::permission_denied, "PERMISSION_DENIED", "permission denied"},
      {ScopedStorageErrorKind::cancelled, "CANCELLED", "cancelled"},
      {ScopedStorageErrorKind::invalid_argument, "INVALID_ARGUMENT", "invalid argument: x"},
      {ScopedStorageErrorKind::stale_bookmark, "STALE_BOOKMARK", "stale bookmark: x"},
      {ScopedStorageErrorKind::io, "IO_ERROR", "io error: x"},
      {ScopedStorageErrorKind::native, "NATIVE_ERROR", "native error: x"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    // Variants without a placeholder ignore any text they were given.
    const ScopedStorageError e{row.kind, "x"};
    auto [code, message] = scoped_storage_error_code(e);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(message, row.message);
    // Pins the exact bytes: code first, then message, with no spaces between them.
    EXPECT_EQ(scoped_storage_error_to_json(e),
              "{\"code\":\"" + row.code + "\",\"message\":\"" + row.message + "\"}");
  }
  EXPECT_EQ(scoped_storage_error_to_json(ScopedStorageError::invalid_path("../notes")),
            R"({"code":"INVALID_PATH","message":"invalid path: ../notes"})");
  // The quote inside the path must be escaped, or it would end the JSON string early.
  EXPECT_EQ(scoped_storage_error_to_json(ScopedStorageError::invalid_path("a\"b")),
            R"({"code":"INVALID_PATH","message":"invalid path: a\"b"})");
}

}  // namespace
}  // namespace tavlo::scoped_storage
