/*
 * Checks the text rules behind menus, events and services: labels and ids, event names,
 * accelerator syntax, browser visit JSON and the form of a service command. It also takes the two
 * lookup tables, EventHub and ServiceRegistry, through registering and finding, and the hub
 * through removal as well. Everything runs on plain values, without a window.
 */
#include <gtest/gtest.h>

#include "app/lifecycle/app_menu.h"
#include "app/lifecycle/event_hub.h"
#include "app/lifecycle/service_registry.h"

namespace tavlo::app {
namespace {

TEST(AppMenuTest, SubmenusItemsAndTheOneApplicationItem) {
  const auto& menu = app_menu_spec();
  ASSERT_EQ(menu.size(), 4u);
  std::vector<std::string> labels;
  std::string all;
  int custom = 0;
  for (const auto& sub : menu) {
    labels.emplace_back(sub.label);
    for (const auto& item : sub.items) {
      // Joins the labels in menu order with a bar after each, so an item with an empty label shows
      // as two bars in a row, as after Redo.
      all += std::string(item.label) + "|";
      if (item.kind == MenuItemKind::custom) {
        // The checks below run only inside this branch, so the count compared after the loop
        // proves that it was entered exactly once.
        ++custom;
        EXPECT_EQ(item.id, "workspace-back");
        EXPECT_EQ(item.label, "Back");
        EXPECT_EQ(item.accelerator, "CmdOrCtrl+W");
      }
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Tavlo", "File", "Edit", "Window"}));
  EXPECT_EQ(all, "&About|&Quit|Back|Undo|Redo||Cu&t|&Copy|&Paste|Select &All|&Minimize|Ma&ximize|");
  EXPECT_EQ(custom, 1);
  // An ampersand marks the mnemonic in the menu spec and turns into an underscore. A literal
  // underscore is therefore doubled, or it would be taken for a mnemonic mark.
  EXPECT_EQ(mnemonic_label("Select &All"), "Select _All");
  EXPECT_EQ(mnemonic_label("a_b"), "a__b");
}

// The whole id is compared, case included: one letter too few or too many, a capital or a leading
// space gives no event.
TEST(AppMenuTest, OnlyTheExactBackIdSendsWorkspaceBack) {
  EXPECT_EQ(menu_event_for("workspace-back"), "workspace:back");
  for (std::string_view id : {"workspace-bac", "workspace-backk", "Workspace-back",
                              " workspace-back", "", "about", "quit"})
    EXPECT_FALSE(menu_event_for(id).has_value()) << id;
}

TEST(AppMenuTest, EventNames) {
  // The escaped bytes are UTF-8: well-formed letters outside ASCII pass, as do colon, slash,
  // hyphen and underscore. In the list below, a lead byte with nothing after it and an emoji are
  // refused, along with spaces, dots and newlines.
  for (std::string_view ok : {"workspace:back", "web:visited", "editor-session:guard-transition",
                              "a/b_c", "\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE8\xA8\x98", "x1"})
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  for (std::string_view bad : {"", "two words", "a.b", "a\n", "\xC3", "emoji\xF0\x9F\x98\x80"})
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(AppMenuTest, Accelerators) {
  struct Case {
    std::string_view text;
    std::string_view toolkit;  // empty: refused
  };
  // Modifiers keep the order they were written in and may be lower case, so shift+alt+f5 becomes
  // <Shift><Alt>F5. The key takes the toolkit's spelling: f5 turns into F5, but Space into space.
  // An unknown modifier, an absent key or a key such as F99 is refused.
  for (const Case& c : std::vector<Case>{{"CommandOrControl+Shift+K", "<Control><Shift>K"},
                                         {"CmdOrCtrl+W", "<Control>W"},
                                         {"shift+alt+f5", "<Shift><Alt>F5"},
                                         {"Ctrl+Space", "<Control>space"},
                                         {"Hyper+K", ""},
                                         {"Ctrl+", ""},
                                         {"Ctrl+F99", ""},
                                         {"", ""}}) {
    auto a = parse_accelerator(c.text);
    if (c.toolkit.empty()) {
      EXPECT_FALSE(a.has_value()) << c.text;
    } else {
      // The message is evaluated only when the assertion fails, which is when there is an error to
      // read; the dereference below relies on the test stopping here.
      ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error();
      EXPECT_EQ(toolkit_accelerator_name(*a), c.toolkit);
    }
  }
}

TEST(AppMenuTest, BrowserVisitResultMustBeOneJsonValue) {
  auto v = parse_browser_visit(R"({"url":"https://a.example/","title":"A"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->find("title")->as_string(), "A");
  EXPECT_FALSE(parse_browser_visit(R"({"url":"x"} trailing)").has_value());
  // The brackets balance, so this is well-formed JSON, but 200 levels of nesting are refused.
  EXPECT_FALSE(parse_browser_visit(std::string(200, '[') + std::string(200, ']')).has_value());
  EXPECT_FALSE(parse_browser_visit("").has_value());
}

TEST(EventHubTest, PageListenersDecideWhetherTheUiListens) {
  EventHub hub;
  EXPECT_FALSE(hub.page_listens("editor-session:guard-transition"));
  // The caller supplies the ids. Two listeners on one event are kept side by side, so removing 3
  // below still leaves the event with 7.
  hub.listen_page("editor-session:guard-transition", 3);
  hub.listen_page("workspace:back", 4);
  hub.listen_page("editor-session:guard-transition", 7);
  EXPECT_EQ(hub.page_listeners("editor-session:guard-transition"),
            (std::vector<std::uint64_t>{3, 7}));
  hub.unlisten_page(3);
  EXPECT_TRUE(hub.page_listens("editor-session:guard-transition"));
  hub.clear_page_listeners();  // the document went away
  EXPECT_FALSE(hub.page_listens("editor-session:guard-transition"));
  EXPECT_FALSE(hub.page_listens("workspace:back"));

  std::string got;
  // Native handlers get their id from the hub, unlike page listeners. The hub only hands them out;
  // the loop below calls each one with the raw JSON text.
  const auto id = hub.listen("editor-session:complete-lifecycle",
                             [&got](std::string_view payload) { got = payload; });
  for (auto& h : hub.native_handlers("editor-session:complete-lifecycle"))
    h("{\"request\":\"close\"}");
  EXPECT_EQ(got, "{\"request\":\"close\"}");
  hub.unlisten(id);
  EXPECT_TRUE(hub.native_handlers("editor-session:complete-lifecycle").empty());
}

TEST(ServiceRegistryTest, NamesAndRouting) {
  // The form is plugin:service|command. Neither part may be empty, and the prefix, the colon and
  // the bar are all required.
  EXPECT_EQ(split_service_command("plugin:scoped-storage|read_dir"),
            (std::pair<std::string_view, std::string_view>{"scoped-storage", "read_dir"}));
  for (std::string_view bad : {"load_note", "plugin:|x", "plugin:x|", "plugin:x", "plugin x|y"})
    EXPECT_FALSE(split_service_command(bad).has_value()) << bad;

  ServiceRegistry services;
  std::string seen;
  ASSERT_TRUE(services
                  .register_service("helvodb",
                                    [&seen](std::string_view command,
                                            const records::json::Value& args, Responder r) {
                                      seen = std::string(command);
                                      r.resolve(args.is_null() ? "null" : "{}");
                                    })
                  .has_value());
  // An empty handler will do because the name is refused; the first handler stays registered, as
  // the call below shows.
  auto again = services.register_service("helvodb", {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "service helvodb is already registered");
  // A name that was not registered gives null, so a caller checks before dereferencing. The
  // default Value passed below is JSON null, which makes the handler resolve with the text null.
  auto handler = services.find("helvodb");
  ASSERT_NE(handler, nullptr);
  std::string answer;
  (*handler)("list_collections", records::json::Value(),
             Responder([&answer](CommandAnswer a) { answer = *a; }));
  EXPECT_EQ(seen, "list_collections");
  EXPECT_EQ(answer, "null");
  EXPECT_EQ(services.find("scoped-storage"), nullptr);
}

}  // namespace
}  // namespace tavlo::app
