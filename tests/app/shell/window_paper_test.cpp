/*
 * Checks how a window colour is taken from an event payload, kept in a one-line file and read
 * back. A colour is a # and six hex digits and comes out in lower case. Other input gives nullopt
 * from an event and the default colour from the file.
 */
#include "app/shell/window_paper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace tavlo::app {
namespace {

using testing::TempDir;

// Returns the raw contents, so a test can see the final newline that read_window_paper leaves out.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The old contents are replaced, and the temporary stream closes at the end of the statement, so
// the text is in the file before the next read.
void put(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

TEST(WindowPaperTest, EventPayloads) {
  struct Case {
    std::string_view payload;
    std::optional<std::string> colour;
  };
  // The payload has to be a JSON string, yet the # must be written as itself: the escaped form is
  // refused although it stands for the same character.
  const Case cases[] = {
      {R"("#1f1f28")", "#1f1f28"},
      {R"("#ABCDEF")", "#abcdef"},
      {R"("#f7f6f2")", "#f7f6f2"},
      {R"("")", std::nullopt},
      {R"("#fff")", std::nullopt},
      {R"("#1f1f28 ")", std::nullopt},
      {R"("#12345g")", std::nullopt},
      {R"("red")", std::nullopt},
      {"\"rgb(1, 2, 3)\"", std::nullopt},
      {"#1f1f28", std::nullopt},  // not a JSON string
      {R"("\u00231f1f28")", std::nullopt},
      {"null", std::nullopt},
      {"\"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_paper_from_event(c.payload), c.colour) << c.payload;
  }
}

TEST(WindowPaperTest, KeptColourAndTheDefault) {
  const TempDir dir;
  const auto file = dir / "window-paper";
  EXPECT_EQ(read_window_paper(file), kDefaultWindowPaper);  // nothing kept yet

  ASSERT_TRUE(write_window_paper(file, "#1f1f28"));
  EXPECT_EQ(file_text(file), "#1f1f28\n");
  EXPECT_EQ(read_window_paper(file), "#1f1f28");
  ASSERT_TRUE(write_window_paper(file, "#2e3440"));
  EXPECT_EQ(read_window_paper(file), "#2e3440");

  // Anything but one colour reads as the default and is replaced by the next write.
  for (std::string_view bad : {"", "#2e3440\n#1f1f28\n", "white\n", "#2e344\n"}) {
    put(file, bad);
    EXPECT_EQ(read_window_paper(file), kDefaultWindowPaper) << bad;
  }
  // Reading accepts upper case and a last line without a newline, and still answers in lower case.
  put(file, "#2E3440");
  EXPECT_EQ(read_window_paper(file), "#2e3440");
  ASSERT_TRUE(write_window_paper(file, "#f7f6f2"));
  EXPECT_EQ(file_text(file), "#f7f6f2\n");
}

TEST(WindowPaperTest, AnUnwritableFolderIsAnError) {
  const TempDir dir;
  // A plain file stands where the folder should be, so the write fails for every user; permission
  // bits would not stop root.
  put(dir / "blocker", "a file, not a folder");
  EXPECT_FALSE(write_window_paper(dir / "blocker" / "window-paper", "#1f1f28"));
  // Reading reports no error of its own: an unreachable path gives the same default as a file that
  // was never written.
  EXPECT_EQ(read_window_paper(dir / "blocker" / "window-paper"), kDefaultWindowPaper);
}

}  // namespace
}  // namespace tavlo::app
