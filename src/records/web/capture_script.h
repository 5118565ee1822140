#pragma once
// The capture page script, compiled in as text: the bundle that ui/ builds from ui/capture
// (Readability, Turndown and its GitHub-flavoured Markdown plugin, their licence notices at its
// head, and our capture function), or a stand-in that answers an error when the native side was
// built without the UI's packages.
//
// Evaluating it defines globalThis.__tavloCapture; the browser's "capture" action evaluates
// capture_script_call(), whose value is the capture result: {url, title, markdown, html,
// resources} or {error}.

#include <string>
#include <string_view>

namespace tavlo::records {

inline constexpr std::string_view kCaptureFunctionCall = "\n\n globalThis.__tavloCapture();";

std::string_view capture_script();

// The script followed by the call of the capture function: the text the page evaluates.
inline std::string capture_script_call() {
  std::string text(capture_script());
  text += kCaptureFunctionCall;
  return text;
}

}  // namespace tavlo::records
