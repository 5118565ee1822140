#pragma once
// The rows of a decoder's malformed-input table, checked one way everywhere.

#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "records/read_error.h"

namespace tavlo::testing {

// Whether `read` failed with `kind` and, unless `message` is empty, with exactly that message:
//   EXPECT_TRUE(refused_with(read, c.kind, c.message)) << c.name;
template <class T>
::testing::AssertionResult refused_with(const std::expected<T, records::ReadError>& read,
                                        records::ReadErrorKind kind,
                                        std::string_view message = {}) {
  if (read.has_value()) return ::testing::AssertionFailure() << "read a value, not an error";
  const records::ReadError& error = read.error();
  if (error.kind != kind) {
    return ::testing::AssertionFailure()
           << "error kind " << static_cast<int>(error.kind) << ", expected "
           << static_cast<int>(kind) << ": " << error.text();
  }
  if (!message.empty() && error.message != message) {
    return ::testing::AssertionFailure()
           << "message [" << error.message << "], expected [" << message << "]";
  }
  return ::testing::AssertionSuccess();
}

// The same for tables whose rows leave the message out as a null pointer.
template <class T>
::testing::AssertionResult refused_with(const std::expected<T, records::ReadError>& read,
                                        records::ReadErrorKind kind, const char* message) {
  return refused_with(read, kind, message ? std::string_view(message) : std::string_view());
}

// One row of a malformed-input table over texts.
struct RefusedText {
  const char* name;
  std::string text;
  records::ReadErrorKind kind;
  std::string message;  // "" leaves the message unchecked
};

// Every row of `cases` is refused by `read` (text -> std::expected<T, ReadError>) as it says.
template <class Read>
void expect_refusals(std::span<const RefusedText> cases, Read&& read) {
  for (const RefusedText& c : cases) {
    EXPECT_TRUE(refused_with(read(c.text), c.kind, c.message)) << c.name;
  }
}

}  // namespace tavlo::testing
