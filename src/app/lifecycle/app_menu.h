#pragma once
// The application menu as data, the menu listener's rule, event names and accelerator texts.
// The shell builds its widgets from this table; everything here is testable without a display.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/value.h"

namespace tavlo::app {

enum class MenuItemKind {
  about,
  quit,
  custom,  // an application item: chosen, it sends its id to the menu listener
  undo,
  redo,
  separator,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  maximize,
};

struct MenuItemSpec {
  MenuItemKind kind;
  std::string_view label;        // "&" marks the access key; empty for a separator
  std::string_view id;           // custom items only
  std::string_view accelerator;  // "CmdOrCtrl+W"; empty for none
};

struct SubmenuSpec {
  std::string_view label;
  std::vector<MenuItemSpec> items;
};

inline constexpr std::string_view kWorkspaceBackId = "workspace-back";
inline constexpr std::string_view kWorkspaceBackEvent = "workspace:back";
inline constexpr std::string_view kWebVisitedEvent = "web:visited";

// "Tavlo", "File", "Edit", "Window", in this order.
const std::vector<SubmenuSpec>& app_menu_spec();

// The event the menu listener sends for a chosen item id ("workspace:back" for exactly
// "workspace-back"), or nothing.
std::optional<std::string_view> menu_event_for(std::string_view item_id);

// "&About" -> "_About" (a literal "_" is doubled).
std::string mnemonic_label(std::string_view label);

// Non-empty; letters and digits of any script, "-", "/", ":" and "_" only.
bool is_valid_event_name(std::string_view name);
// "{name} is not a valid event name" (the refusal of an emit with such a name).
std::string illegal_event_name_message(std::string_view name);

struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // one key name as the toolkit knows it: "K", "W", "F5", "Space"
};

// Reads "CommandOrControl+Shift+K" / "CmdOrCtrl+W" style texts (modifiers in any case and
// order, the key last). Errors name what did not parse.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);
// The toolkit's accelerator name: "<Control><Shift>K".
std::string toolkit_accelerator_name(const Accelerator& accelerator);

// The page-load probe's result text as one JSON value (nested at most 128 levels, only
// whitespace after it); nothing when it does not parse.
std::optional<records::json::Value> parse_browser_visit(std::string_view result_text);

}  // namespace tavlo::app
