#include <gtest/gtest.h>

#include "vimo/export/export.h"

namespace vimo {
namespace {

TEST(ExportHeader, ShortBlobIsInvalidImportData) {
  const std::vector<std::uint8_t> blob(21, 0);
  auto parsed = parse_export_header(blob);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "Decode error: (Invalid import data)");
}

}  // namespace
}  // namespace vimo
