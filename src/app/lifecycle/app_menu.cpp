/*
 * Holds the menu as a constant table and the pure text rules around it: access-key labels, event
 * names, accelerators and the page probe's result. An accelerator text from the table is split
 * into modifiers and a key by the parser, and the resulting struct is then written out in the
 * toolkit's spelling. Nothing here keeps changing state, and parse failures come back as values.
 */
#include "app/lifecycle/app_menu.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>

#include "records/json/text_reader.h"

namespace tavlo::app {

const std::vector<SubmenuSpec>& app_menu_spec() {
  using K = MenuItemKind;
  // Built on the first call and kept for the whole run, so the returned reference stays valid. The
  // items hold views, so texts added here must live as long, as literals do.
  static const std::vector<SubmenuSpec> menu = {
      {"Tavlo", {{K::about, "&About", {}, {}}, {K::quit, "&Quit", {}, {}}}},
      {"File", {{K::custom, "Back", kWorkspaceBackId, "CmdOrCtrl+W"}}},
      {"Edit",
       {{K::undo, "Undo", {}, {}},
        {K::redo, "Redo", {}, {}},
        {K::separator, {}, {}, {}},
        {K::cut, "Cu&t", {}, {}},
        {K::copy, "&Copy", {}, {}},
        {K::paste, "&Paste", {}, {}},
        {K::select_all, "Select &All", {}, {}}}},
      {"Window", {{K::minimize, "&Minimize", {}, {}}, {K::maximize, "Ma&ximize", {}, {}}}},
  };
  return menu;
}

std::optional<std::string_view> menu_event_for(std::string_view item_id) {
  if (item_id == kWorkspaceBackId) return kWorkspaceBackEvent;
  return std::nullopt;
}

std::string mnemonic_label(std::string_view label) {
  std::string out;
  out.reserve(label.size() + 1);
  for (char c : label) {
    if (c == '&') {
      out += '_';
    } else if (c == '_') {
      // A single underscore would mark an access key in the toolkit's labels, so a literal one is
      // doubled: "a_b" becomes "a__b", while "Cu&t" becomes "Cu_t".
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Ends the check on malformed UTF-8, where the decoder returns a negative count; moving on by
    // it would step backwards.
    if (n <= 0) return false;
    p += n;
    left -= n;
    if (cp == '-' || cp == '/' || cp == ':' || cp == '_') continue;
    // Letters and numbers are judged by Unicode category, so combining marks, spaces and dots are
    // refused: "web:visited" passes, "web visited" does not.
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string illegal_event_name_message(std::string_view name) {
  return "\"" + std::string(name) + "\" is not a valid event name";
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Works byte by byte; the unsigned char parameter matters because tolower is undefined for
  // negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator out;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Yields at least one part even for an empty text, which the use of the last part below relies
  // on. "CmdOrCtrl+W" gives two parts, and "Ctrl+" gives "Ctrl" and an empty key.
  while (true) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Stops before the last part, which is the key. Repeated modifiers only set the same flag again;
  // an empty one, as in "+W", is an error.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    // The "command or control" spellings mean Control here, whereas plain "command" or "cmd" falls
    // to Super below.
    if (m == "commandorcontrol" || m == "cmdorctrl" || m == "control" || m == "ctrl") {
      out.control = true;
    } else if (m == "shift") {
      out.shift = true;
    } else if (m == "alt" || m == "option") {
      out.alt = true;
    } else if (m == "super" || m == "meta" || m == "command" || m == "cmd") {
      out.super = true;
    } else {
      return std::unexpected("Couldn't identify \"" + std::string(parts[i]) +
                             "\" as a valid modifier in \"" + std::string(text) + "\"");
    }
  }
  const std::string_view key = parts.back();
  if (key.empty())
    return std::unexpected("Unexpected empty token while parsing shortcut: \"" + std::string(text) +
                           "\"");
  // Single characters are settled here, letters in upper case: "w" gives "W". Punctuation is
  // refused rather than looked up in the table.
  if (key.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(key[0]);
    if (!std::isalnum(c))
      return std::unexpected("Couldn't identify \"" + std::string(key) + "\" as a valid key");
    out.key = std::string(1, static_cast<char>(std::toupper(c)));
    return out;
  }
  const std::string k = lower(key);
  // At most two digits reach stoi, so it can't overflow. "f05" is read as 5 and gives "F5"; "f25"
  // is out of range, falls through to the table and is refused there.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' &&
      std::all_of(k.begin() + 1, k.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int n = std::stoi(k.substr(1));
    if (n >= 1 && n <= 24) {
      out.key = "F" + std::to_string(n);
      return out;
    }
  }
  // Left are the lower-cased input names, right the toolkit's spellings; several inputs may share
  // one, as "esc" and "escape" do.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"insert", "Insert"}};
  for (const auto& [name, toolkit] : kNamed) {
    if (k == name) {
      out.key = std::string(toolkit);
      return out;
    }
  }
  return std::unexpected("Couldn't identify \"" + std::string(key) + "\" as a valid key");
}

std::string toolkit_accelerator_name(const Accelerator& a) {
  // The modifier order is fixed, so "Shift+Ctrl+K" and "Ctrl+Shift+K" both give
  // "<Control><Shift>K".
  std::string out;
  if (a.control) out += "<Control>";
  if (a.shift) out += "<Shift>";
  if (a.alt) out += "<Alt>";
  if (a.super) out += "<Super>";
  out += a.key;
  return out;
}

std::optional<records::json::Value> parse_browser_visit(std::string_view result_text) {
  auto value = records::json::parse(result_text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace tavlo::app
