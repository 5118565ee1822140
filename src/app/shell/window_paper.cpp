/*
 * Checks, loads and stores a single colour as one line of text. The event payload and the file's
 * content both pass through hex_colour, so either source yields the same lower-case form.
 */
#include "app/shell/window_paper.h"

#include <cctype>

#include "base/durable_write.h"
#include "base/file_read.h"

namespace tavlo::app {
namespace {

// "#rrggbb" in lower case, or nothing.
std::optional<std::string> hex_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::string colour = "#";
  for (char c : text.substr(1)) {
    // The cast matters: a negative char is undefined behaviour for isxdigit.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    colour += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return colour;
}

constexpr FileReadLimit kPaperFileLimit{64, "window colour files"};

}  // namespace

std::optional<std::string> window_paper_from_event(std::string_view payload) {
  // The size check comes first because a lone quote is both front and back, and size minus 2 would
  // wrap.
  if (payload.size() < 2 || payload.front() != '"' || payload.back() != '"') return std::nullopt;
  return hex_colour(payload.substr(1, payload.size() - 2));
}

std::string read_window_paper(const std::filesystem::path& file) {
  auto text = read_file_if_exists(file, kPaperFileLimit);
  if (!text || !*text) return std::string(kDefaultWindowPaper);
  std::string_view kept = **text;
  // Only one newline is dropped: "#F7F6F2\n" gives "#f7f6f2", while two newlines give the default.
  if (kept.ends_with('\n')) kept.remove_suffix(1);
  return hex_colour(kept).value_or(std::string(kDefaultWindowPaper));
}

Result<void> write_window_paper(const std::filesystem::path& file, std::string_view colour) {
  const std::string line = std::string(colour) + "\n";
  // A failed read counts as different and leads to the write.
  if (auto kept = read_file_if_exists(file, kPaperFileLimit); kept && *kept && **kept == line)
    return {};
  return replace_file_atomically(file, line);
}

}  // namespace tavlo::app
