/*
 * Exercises TAVLO_TRY, which yields the value of a result or returns its error from the enclosing
 * function. Small helpers succeed or fail on a flag, and functions built on them show how errors
 * pass through: unchanged between equal error types, and converted where one side carries an Error
 * and the other plain text. The last test fixes which error kind is set when none is named.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/error_text.h"

namespace tavlo {
namespace {

Result<int> number(bool ok) {
  if (ok) return 7;
  return fail(ErrorKind::not_found, "no number");
}

Result<> step(bool ok) {
  if (ok) return {};
  return fail(ErrorKind::conflict, "step refused");
}

Result<std::unique_ptr<int>> owned(bool ok) {
  if (ok) return std::make_unique<int>(3);
  return fail("no owner");
}

// Returns at the first failure, so step runs only once number has succeeded. With both true, 7 + 1
// gives 8.
Result<int> sum(bool first, bool second) {
  const int a = TAVLO_TRY(number(first));
  TAVLO_TRY(step(second));
  return a + 1;
}

// The command boundary answers with text: the message passes through unchanged.
std::expected<std::string, std::string> answer(bool first) {
  const int a = TAVLO_TRY(number(first));
  return std::to_string(a);
}

std::expected<int, std::string> lock_like(bool ok) {
  if (ok) return 1;
  return std::unexpected(std::string("poisoned lock"));
}

// The plain text error becomes the message of an Error, and the macro is used as an operand within
// a larger expression.
Result<int> from_text_error(bool ok) { return TAVLO_TRY(lock_like(ok)) + 1; }

TEST(ErrorTry, PassesTheFirstFailureUnchangedAndYieldsValues) {
  EXPECT_EQ(sum(true, true), 8);
  const auto missing = sum(false, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (Error{"no number", 0, ErrorKind::not_found}));
  const auto refused = sum(true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::conflict);
  EXPECT_EQ(refused.error().message, "step refused");
}

TEST(ErrorTry, MovesOnlyValuesOut) {
  // A unique_ptr cannot be copied, so this compiles only if the macro moves the value out. The
  // temporary pointer lives until the return value has been read through it.
  auto f = [](bool ok) -> Result<int> { return *TAVLO_TRY(owned(ok)); };
  EXPECT_EQ(f(true), 3);
  EXPECT_EQ(f(false).error().message, "no owner");
}

TEST(ErrorTry, CrossesToTextAnswersAndBack) {
  EXPECT_EQ(answer(true), "7");
  EXPECT_EQ(answer(false).error(), "no number");
  EXPECT_EQ(from_text_error(true), 2);
  EXPECT_EQ(from_text_error(false).error().message, "poisoned lock");
}

// An error type of its own (as the record readers and scoped storage have) passes unchanged.
struct CodedError {
  int code = 0;
  std::string detail;
  bool operator==(const CodedError&) const = default;
};

std::expected<int, CodedError> coded(bool ok) {
  if (ok) return 4;
  return std::unexpected(CodedError{7, "seven"});
}

std::expected<int, CodedError> doubled(bool ok) { return 2 * TAVLO_TRY(coded(ok)); }

// The return type is the bare unexpected and not an expected, so the error the macro returns must
// convert to that as well. When the call succeeds, its value 4 becomes the code of the new error.
std::unexpected<CodedError> refusal(bool first_ok) {
  const int n = TAVLO_TRY(coded(first_ok));
  return std::unexpected(CodedError{n, "refused"});
}

TEST(ErrorTry, PassesOtherErrorTypesUnchanged) {
  EXPECT_EQ(doubled(true), 8);
  EXPECT_EQ(doubled(false).error(), (CodedError{7, "seven"}));
  EXPECT_EQ(refusal(true).error(), (CodedError{4, "refused"}));
  EXPECT_EQ(refusal(false).error(), (CodedError{7, "seven"}));
}

TEST(ErrorTry, StatusOfChecksWithoutTakingTheValue) {
  const Result<std::string> held = std::string("kept");
  auto length = [](const Result<std::string>& r) -> Result<std::size_t> {
    // Passes on only success or the error, so the string behind the const reference is neither
    // moved nor copied and can still be used on the next line.
    TAVLO_TRY(status_of(r));
    return r->size();
  };
  EXPECT_EQ(length(held), 4u);
  EXPECT_EQ(*held, "kept");
  const Result<std::string> failed = fail(ErrorKind::unavailable, "away");
  EXPECT_EQ(length(failed).error(), (Error{"away", 0, ErrorKind::unavailable}));
}

TEST(ErrorKinds, OsErrorsCarryTheirKindAndCode) {
  EXPECT_EQ(io_error(ENOENT).kind, ErrorKind::os);
  EXPECT_EQ(io_error(ENOENT).os_code, ENOENT);
  // A failure made with a system error code gets the kind os; without a code it gets other.
  EXPECT_EQ(fail("x", EACCES).error().kind, ErrorKind::os);
  EXPECT_EQ(fail("x").error().kind, ErrorKind::other);
}

}  // namespace
}  // namespace tavlo
