#pragma once
// JSON values from a test's own text.

#include <gtest/gtest.h>

#include <string_view>

#include "records/json/text_reader.h"

namespace tavlo::testing {

// The value of `text`; a text that does not parse fails the test (it is the test's own mistake)
// and gives null.
inline records::json::Value parse_json(std::string_view text) {
  auto value = records::json::parse(text);
  EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error().text());
  return value ? *value : records::json::Value();
}

}  // namespace tavlo::testing
