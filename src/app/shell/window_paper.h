#pragma once
// The colour the native window shows before the page paints: the paper colour of the colour
// theme the UI applied last. The UI sends it as the event "window-paper" whenever it applies a
// theme; the shell paints the window with it at once and keeps it in the application-data
// directory, so the next start opens in the theme's colour instead of a white window.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo::app {

inline constexpr std::string_view kWindowPaperEvent = "window-paper";
inline constexpr std::string_view kWindowPaperFile = "window-paper";
// The paper of the default theme, also shown when nothing (or nothing valid) is kept.
inline constexpr std::string_view kDefaultWindowPaper = "#f7f6f2";

// The event's payload, a JSON string "#rrggbb", as "#rrggbb" in lower case; anything else
// (another form of colour, escapes, surrounding text) gives nothing.
std::optional<std::string> window_paper_from_event(std::string_view payload);

// The colour kept in `file`; kDefaultWindowPaper when the file is missing, unreadable or holds
// anything but one "#rrggbb" (an optional final newline allowed).
std::string read_window_paper(const std::filesystem::path& file);

// Keeps `colour` (as window_paper_from_event gives it) in `file`, replacing it atomically; a file
// that already holds it is left alone.
Result<void> write_window_paper(const std::filesystem::path& file, std::string_view colour);

}  // namespace tavlo::app
