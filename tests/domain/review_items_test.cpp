/*
 * Checks how tasks are pulled out of Markdown text and how a closing @due(...) marker becomes a
 * deadline. A deadline is either absent, a date or a reason why the marker could not be used, and
 * the helpers below flatten it to a string so that tables can list expected results. The tests go
 * from which lines are tasks, through nesting and line endings, to marker forms and the markup
 * that hides a marker. The last test covers the separate check of a deadline string and its
 * messages.
 */
#include "domain/review_items.h"

#include <gtest/gtest.h>

namespace tavlo::domain {
namespace {

// The variant has three alternatives, so once the first two are ruled out std::get must find a
// reason and cannot throw.
std::string describe(const ReviewDeadline& deadline) {
  if (std::holds_alternative<NoReviewDeadline>(deadline)) return "none";
  if (const auto* date = std::get_if<DailyDate>(&deadline)) return date->str();
  return std::string(review_deadline_reason_name(std::get<ReviewDeadlineReason>(deadline)));
}

// The deadline of the only task of `markdown`.
std::string deadline(std::string_view markdown) {
  const auto tasks = extract_review_items(markdown);
  // An unexpected number of tasks comes back as text, so a table row fails with the count instead
  // of reading a missing element.
  if (tasks.size() != 1) return "tasks: " + std::to_string(tasks.size());
  return describe(tasks[0].deadline);
}

TEST(ReviewItems, TaskFields) {
  const auto tasks = extract_review_items("intro\n\n- [ ] Pay rent @due(2024-05-01)\n- [X] Done\n");
  ASSERT_EQ(tasks.size(), 2u);
  // Lines count from 1, and the blank line counts too. The marker stays part of the task's text
  // even after it has been read as a deadline.
  EXPECT_EQ(tasks[0].line, 3u);
  EXPECT_EQ(tasks[0].text, "Pay rent @due(2024-05-01)");
  EXPECT_FALSE(tasks[0].completed);
  EXPECT_EQ(describe(tasks[0].deadline), "2024-05-01");
  EXPECT_EQ(tasks[0].source_line, "- [ ] Pay rent @due(2024-05-01)");
  EXPECT_TRUE(tasks[1].completed);
  EXPECT_EQ(describe(tasks[1].deadline), "none");
}

TEST(ReviewItems, WhatIsATask) {
  // A box with nothing but blanks after it is not a task.
  EXPECT_TRUE(extract_review_items("- [ ]\n- [x]   \n").empty());
  EXPECT_TRUE(extract_review_items("- no box\n[ ] not in a list\n").empty());
  // Both boxes sit in code blocks, one fenced and one indented by four spaces.
  EXPECT_TRUE(extract_review_items("```\n- [ ] fenced\n```\n\n    - [ ] indented\n").empty());
  EXPECT_TRUE(extract_review_items("").empty());
  // A leading metadata block is not Markdown.
  const auto with_meta = extract_review_items("---\ntitle: x\n- [ ] in meta\n---\n- [ ] real\n");
  ASSERT_EQ(with_meta.size(), 1u);
  EXPECT_EQ(with_meta[0].line, 5u);
}

TEST(ReviewItems, NestedListsInOrder) {
  // Tasks come in source order, parents before children. A parent's text stops before its nested
  // list, so the child's deadline does not become the parent's. Numbered lists and quotes count as
  // well.
  const auto tasks = extract_review_items(
      "- [ ] parent\n  - [x] child @due(2024-01-02)\n    1. [ ] grandchild\n- [ ] sibling\n\n"
      "> - [ ] quoted\n");
  std::vector<std::string> texts;
  for (const auto& task : tasks) texts.push_back(task.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"parent", "child @due(2024-01-02)", "grandchild",
                                             "sibling", "quoted"}));
  EXPECT_EQ(tasks[1].line, 2u);
  EXPECT_EQ(describe(tasks[1].deadline), "2024-01-02");
  EXPECT_EQ(tasks[4].line, 6u);
}

TEST(ReviewItems, CrlfText) {
  const auto tasks = extract_review_items("a\r\n\r\n- [ ] one @due(2024-05-01)  \r\n- [ ] two\r\n");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].line, 3u);
  EXPECT_EQ(tasks[0].text, "one @due(2024-05-01)");
  // source_line loses just the line ending and keeps the trailing blanks, while text above is
  // trimmed.
  EXPECT_EQ(tasks[0].source_line, "- [ ] one @due(2024-05-01)  ");
  EXPECT_EQ(describe(tasks[0].deadline), "2024-05-01");
  EXPECT_EQ(tasks[1].text, "two");
}

TEST(ReviewItems, DeadlineForms) {
  // The marker has to end the text: " later" after it gives "none", but "(note)" also closes with
  // a parenthesis, so it is judged as a marker and fails as a date. Two markers are ambiguous even
  // if one holds no date. Whitespace must precede the "@", and a no-break space will do.
  const std::pair<const char*, const char*> cases[] = {
      {"- [ ] a @due(2024-05-01)   ", "2024-05-01"},
      {"- [ ] a @due(2024-05-01) later", "none"},
      {"- [ ] a @due(2024-05-01", "malformed"},
      {"- [ ] a @due(", "malformed"},
      {"- [ ] @due(2024-05-01)", "2024-05-01"},  // marker at the start of the text region
      {"- [ ] a @due(2024-02-30)", "invalidDate"},
      {"- [ ] a @due(2024-5-1)", "invalidDate"},
      {"- [ ] a @due(tomorrow)", "invalidDate"},
      {"- [ ] a @due()", "invalidDate"},
      {"- [ ] a @due(2024-05-01) (note)", "invalidDate"},
      {"- [ ] a @due(2024-05-01) @due(2024-06-01)", "ambiguous"},
      {"- [ ] a @due(x) b @due(2024-06-01)", "ambiguous"},
      {"- [ ] pay@due(2024-05-01)", "none"},
      {"- [ ] a\u00a0@due(2024-05-01)", "2024-05-01"},
  };
  for (const auto& [markdown, expected] : cases)
    EXPECT_EQ(deadline(markdown), expected) << markdown;
}

TEST(ReviewItems, MaskedMarkers) {
  const std::pair<const char*, const char*> cases[] = {
      {"- [ ] a `@due(2024-05-01)`", "none"},
      {"- [ ] a @due(2024-05-01) ` @due(2024-06-01)`", "none"},  // not ambiguous; ")" follows
      {"- [ ] a `x @due(2024-06-01)` @due(2024-05-01)", "2024-05-01"},
      {"- [ ] a [see @due(2024-05-01)](http://x)", "none"},
      {"- [ ] a [x](<http://a @due(2024-05-01)>)", "none"},
      {"- [ ] a ![img @due(2024-05-01)](p.png)", "none"},
      {"- [ ] a <span>x @due(2024-05-01)</span>", "none"},
      {"- [ ] a <SPAN class=\"x\">y @due(2024-05-01)</span> @due(2024-06-01)", "2024-06-01"},
      {"- [ ] a <br> @due(2024-05-01)", "2024-05-01"},  // void element masks only itself
      {"- [ ] a <img src=x/> @due(2024-05-01)", "2024-05-01"},
      {"- [ ] a <x-y/> @due(2024-05-01)", "2024-05-01"},      // self-closing
      {"- [ ] a <!-- c --> @due(2024-05-01)", "2024-05-01"},  // comments are no elements
      {"- [ ] a <http://x.org> @due(2024-05-01)", "2024-05-01"},
  };
  for (const auto& [markdown, expected] : cases)
    EXPECT_EQ(deadline(markdown), expected) << markdown;
}

TEST(ReviewItems, OpenElementMasksToParagraphEnd) {
  // In a loose paragraph the open <span> masks to its end; the next paragraph is unaffected.
  const auto tasks =
      extract_review_items("Text <span>open\n\n- [ ] one\n\n- [ ] two @due(2024-05-01)\n");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(describe(tasks[1].deadline), "2024-05-01");
  // Here the element opens inside the task itself and is never closed, so the marker after it is
  // hidden.
  const auto unclosed = extract_review_items("- [ ] a <span>x @due(2024-05-01)\n");
  EXPECT_EQ(describe(unclosed[0].deadline), "none");
}

TEST(CheckReviewDeadline, Messages) {
  EXPECT_TRUE(check_review_deadline("2024-02-29"));
  // "2024-5-1" reads as a date but lacks the zero padding, so it gets the message about canonical
  // form. Text that is no date and a day that does not exist share the other message.
  EXPECT_EQ(check_review_deadline("2024-5-1").error().message,
            "deadline must be a canonical YYYY-MM-DD calendar date");
  EXPECT_EQ(check_review_deadline("soon").error().message,
            "deadline must be a valid YYYY-MM-DD calendar date");
  EXPECT_EQ(check_review_deadline("2023-02-29").error().message,
            "deadline must be a valid YYYY-MM-DD calendar date");
}

}  // namespace
}  // namespace tavlo::domain
