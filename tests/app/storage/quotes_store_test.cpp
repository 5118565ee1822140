/*
 * Saves quotes into a fresh temporary folder and reads the files back, to pin down both the text
 * written and the entries refused. Both tests start from one valid entry and alter copies of it,
 * so a refusal comes from the altered fields alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/storage/quotes/quote_store.h"
#include "base/uuid.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

namespace fs = std::filesystem;

using testing::get_file;

// A valid entry with traps in it: the id is not a UUID, so a saved id that passes the UUID check
// cannot be this one, and the text has outer spaces and a newline that trimming would lose. Source
// path and line stay unset.
records::QuoteEntry quote() {
  records::QuoteEntry q;
  q.id = "from-the-ui";
  q.text = "  kept *as is*\n";
  q.source_type = records::QuoteSourceType::note;
  q.source_id = "my-note";
  q.captured_at = "2025-01-02T03:04:05+02:00";
  return q;
}

class QuoteStore : public ::testing::Test {
 protected:
  // Declared before `dir_`, whose initializer reads it: members are initialized in declaration
  // order.
  const testing::TempDir temp_{"tavlo-quotes"};
  const fs::path dir_ = temp_.path();
};

TEST_F(QuoteStore, SavesUnderNewTimeBasedNames) {
  auto first = save_quote(dir_, quote());
  ASSERT_TRUE(first) << first.error().message;
  auto second = save_quote(dir_, quote());
  ASSERT_TRUE(second) << second.error().message;
  for (const auto* saved : {&*first, &*second}) {
    EXPECT_TRUE(is_lower_hyphenated_uuid_text(saved->id)) << saved->id;
    EXPECT_EQ(parse_uuid_text(saved->id)->version(), 7);
  }
  // Equal input saved twice must give two quotes, not one file overwritten.
  EXPECT_NE(first->id, second->id);
  const std::string text = get_file(dir_ / "quotes" / (first->id + ".md"));
  EXPECT_TRUE(text.starts_with("---\nid: ")) << text;
  // Stops before the time's value, which is looked for separately below, so the test holds whether
  // or not the value is written in quotes.
  EXPECT_NE(text.find("\nsource_type: note\nsource_id: my-note\ncaptured_at: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("2025-01-02T03:04:05+02:00"), std::string::npos) << text;
  // Unset optional fields leave no key at all, not an empty one.
  EXPECT_EQ(text.find("source_path"), std::string::npos);
  EXPECT_EQ(text.find("source_line"), std::string::npos);
  // The body follows one blank line and is compared byte for byte, leading spaces and final
  // newline included.
  EXPECT_TRUE(text.ends_with("---\n\n  kept *as is*\n")) << text;

  auto q = quote();
  q.source_type = records::QuoteSourceType::repository;
  q.source_path = "docs/a.md";
  // 1 is the smallest line accepted; the next test has 0 refused.
  q.source_line = 1;
  auto located = save_quote(dir_, q);
  ASSERT_TRUE(located) << located.error().message;
  const std::string located_text = get_file(dir_ / "quotes" / (located->id + ".md"));
  EXPECT_NE(located_text.find("source_path: docs/a.md\nsource_line: 1\n"), std::string::npos)
      << located_text;
}

TEST_F(QuoteStore, RulesAreCheckedInOrderAndNothingIsWritten) {
  struct Case {
    std::function<void(records::QuoteEntry&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](auto& q) { q.text = " \n\t\n"; }, "quote text cannot be empty"},
      {[](auto& q) { q.text = "\u00a0\u2003\u3000"; },
       "quote text cannot be empty"},  // Unicode spaces
      {[](auto& q) {
         // Two rules broken at once: the text error must win over the missing source id.
         q.text = "";
         q.source_id.reset();
       },
       "quote text cannot be empty"},
      {[](auto& q) { q.source_id.reset(); }, "quote source id is required"},
      {[](auto& q) { q.source_id = "  "; }, "quote source id is required"},
      {[](auto& q) {
         // Again two faults, here the time and the line; the time is reported, so the order is
         // text, source id, time, line.
         q.captured_at = "yesterday";
         q.source_line = 0;
       },
       "quote capture time must be RFC 3339"},
      {[](auto& q) { q.source_line = 0; }, "quote source line must be one-based"},
  };
  for (const Case& c : cases) {
    // A new entry for each case, so one case's change cannot cause the next one's error.
    auto q = quote();
    c.change(q);
    auto saved = save_quote(dir_, q);
    ASSERT_FALSE(saved) << c.error;
    EXPECT_EQ(saved.error().message, c.error);
  }
  // Checked once after the loop: the cases share the folder, so a write by any of them would show
  // here.
  EXPECT_FALSE(fs::exists(dir_ / "quotes"));
  EXPECT_FALSE(fs::exists(dir_ / ".tavlo")) << "the Garden is not even opened";
}

}  // namespace
}  // namespace tavlo::app
