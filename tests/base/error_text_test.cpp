/*
 * Checks that system error numbers become a description followed by the number, and that the
 * number also stays readable as a field. The same must hold whether it arrives directly, through
 * errno or in a std::error_code.
 */
#include "base/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace tavlo {
namespace {

TEST(IoErrorText, SystemDescriptionThenCode) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(io_error_text(EISDIR), "Is a directory (os error 21)");
  // An unknown code still names the code and closes the parenthesis.
  const std::string unknown = io_error_text(99'999);
  EXPECT_TRUE(unknown.ends_with(" (os error 99999)")) << unknown;
}

TEST(IoErrorText, ErrorsCarryTextAndCode) {
  const Error error = io_error(ENOENT);
  EXPECT_EQ(error.message, "No such file or directory (os error 2)");
  EXPECT_EQ(error.os_code, ENOENT);

  // Set directly before the call, since fail_errno takes its code from errno and any library call
  // in between could change it.
  errno = EACCES;
  const auto failed = fail_errno();
  EXPECT_EQ(failed.error().os_code, EACCES);
  EXPECT_EQ(failed.error().message, "Permission denied (os error 13)");

  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size("/definitely/not/here", ec),
            static_cast<std::uintmax_t>(-1));
  EXPECT_EQ(io_error(ec), io_error(ENOENT));
  // This code belongs to the generic category, whereas a failed file system call reports in the
  // system category; both must give the plain errno number.
  EXPECT_EQ(io_error(std::make_error_code(std::errc::not_a_directory)).os_code, ENOTDIR);
}

}  // namespace
}  // namespace tavlo
