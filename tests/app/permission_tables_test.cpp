// The compiled-in permission tables: manifests, the grant to "main" and the opener's scope.

#include "app/config/permission_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tavlo::app {
namespace {

// Checks the permission tables from three sides: the shape of the manifests, the rows that the
// grant of the window "main" resolves to, and the answers given for concrete commands, URLs and
// glob patterns. The first two tests pin counts and contents, so a change to the tables fails here
// until the expected figures change with it. The later tests go through
// is_service_command_allowed, opener_url_allowed and glob_match, with hand-written cases and with
// loops over the tables themselves.
TEST(PermissionManifests, EveryManifestHasItsPermissionsAndCommands) {
  struct Row {
    const char* id;
    std::size_t permissions, commands, defaults;
  };
  // Outside dialog and opener, a manifest holds exactly two permissions per command: core:window
  // has 79 commands and 158 permissions. dialog (3 commands, 10 permissions) and opener (3 and 7)
  // have more, so the counts cannot be derived from one another.
  const Row rows[] = {
      {"core", 0, 0, 9},
      {"core:app", 32, 16, 8},
      {"core:event", 8, 4, 4},
      {"core:image", 10, 5, 5},
      {"core:menu", 44, 22, 22},
      {"core:path", 16, 8, 8},
      {"core:resources", 2, 1, 1},
      {"core:tray", 24, 12, 12},
      {"core:webview", 36, 18, 4},
      {"core:window", 158, 79, 28},
      {"dialog", 10, 3, 3},
      {"global-shortcut", 10, 5, 0},
      {"opener", 7, 3, 3},
      {"process", 4, 2, 2},
      {"scoped-storage", 46, 23, 20},
      {"updater", 8, 4, 4},
      {"helvodb", 138, 69, 69},
  };
  const auto& manifests = permission_manifests();
  // The loop only looks up the 17 ids listed above, so an additional manifest would slip past it;
  // the size check catches that.
  EXPECT_EQ(manifests.size(), 17u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    auto it = manifests.find(r.id);
    ASSERT_NE(it, manifests.end());
    EXPECT_EQ(it->second.permissions.size(), r.permissions);
    EXPECT_EQ(it->second.commands.size(), r.commands);
    EXPECT_EQ(it->second.default_set.size(), r.defaults);
  }
  const auto& dialog = manifests.at("dialog").permissions;
  // A permission name is not always its command's name: "allow-ask" and "deny-confirm" both act on
  // "message", and the window permissions below turn hyphens into underscores.
  EXPECT_EQ(dialog.at("allow-ask").allow, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-confirm").deny, std::vector<std::string>{"message"});
  const auto& window = manifests.at("core:window").permissions;
  EXPECT_EQ(window.at("allow-start-dragging").allow, std::vector<std::string>{"start_dragging"});
  EXPECT_EQ(window.at("deny-start-dragging").deny, std::vector<std::string>{"start_dragging"});
}

TEST(MainWindowGrant, ResolvesToExactlyTheCompiledRows) {
  std::vector<std::string> unresolved;
  const ResolvedPermissions resolved = resolve_grant(main_window_grant(), &unresolved);
  EXPECT_TRUE(unresolved.empty());
  EXPECT_TRUE(resolved.denied.empty());

  std::vector<std::string> rows;
  for (const auto& [name, windows] : resolved.allowed) {
    rows.push_back(name);
    EXPECT_EQ(windows, std::vector<std::string>{"main"}) << name;
  }
  const auto compiled = main_window_allowed_commands();
  ASSERT_EQ(rows.size(), 101u);
  // The four-iterator form also compares lengths and goes element by element, so the compiled rows
  // must stand in the order in which resolved.allowed iterates.
  EXPECT_TRUE(std::equal(rows.begin(), rows.end(), compiled.begin(), compiled.end()));
  EXPECT_TRUE(std::is_sorted(compiled.begin(), compiled.end()));

  std::map<std::string, int> per_service;
  // Cuts out the service name: 7 is the length of "plugin:". In "plugin:dialog|open" the bar is at
  // 13, so 13 - 7 = 6 characters remain, "dialog".
  for (const auto& r : rows) per_service[r.substr(7, r.find('|') - 7)]++;
  // These counts add up to the 101 rows asserted above. They differ from the default sets of the
  // manifests: window has 29 rows against 28 defaults, dialog 1 against 3.
  const std::map<std::string, int> expected = {
      {"app", 8},     {"dialog", 1},  {"event", 4},   {"image", 5},     {"menu", 22},
      {"opener", 2},  {"path", 8},    {"process", 1}, {"resources", 1}, {"tray", 12},
      {"updater", 4}, {"webview", 4}, {"window", 29}};
  EXPECT_EQ(per_service, expected);

  ASSERT_EQ(resolved.global_scope.size(), 1u);
  // The entries are compared as JSON text and in order, so a different spacing or sequence fails
  // too.
  EXPECT_EQ(resolved.global_scope.at("opener"),
            (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                      R"({"url":"http://*"})", R"({"url":"https://*"})"}));
}

TEST(MainWindowGrant, AllowsAndRefusesServiceCommands) {
  const char* allowed[] = {"plugin:dialog|open",
                           "plugin:process|restart",
                           "plugin:window|start_dragging",
                           "plugin:opener|open_url",
                           "plugin:event|listen",
                           "plugin:event|unlisten",
                           "plugin:event|emit",
                           "plugin:app|version",
                           "plugin:resources|close",
                           "plugin:updater|download_and_install",
                           "plugin:window|is_focused",
                           "plugin:app|shell_version",
                           "plugin:menu|set_as_help_menu_for_nsapp"};
  for (const char* c : allowed)
    EXPECT_TRUE(is_service_command_allowed(c, "main", ExecutionContext::local)) << c;

  // Besides commands outside the grant, the list holds near misses: the manifest id "core:window"
  // in place of the service name "window", a trailing space, a name without the "plugin:" prefix,
  // and the empty string.
  const char* refused[] = {"plugin:dialog|save",
                           "plugin:dialog|message",
                           "plugin:process|exit",
                           "plugin:window|close",
                           "plugin:window|set_title",
                           "plugin:window|minimize",
                           "plugin:opener|open_path",
                           "plugin:global-shortcut|register",
                           "plugin:scoped-storage|read_file",
                           "plugin:scoped-storage|ping",
                           "plugin:helvodb|search",
                           "plugin:app|app_hide",
                           "plugin:webview|create_webview",
                           "plugin:core:window|start_dragging",
                           "plugin:window|start_dragging ",
                           "load_note",
                           ""};
  for (const char* c : refused)
    EXPECT_FALSE(is_service_command_allowed(c, "main", ExecutionContext::local)) << c;

  // Every row admits local content of the window "main" only.
  for (std::string_view c : main_window_allowed_commands()) {
    // Each of the three calls changes one thing about an allowed request: the context, the window,
    // or only the case of the window's name.
    EXPECT_FALSE(is_service_command_allowed(c, "main", ExecutionContext::remote)) << c;
    EXPECT_FALSE(is_service_command_allowed(c, "web-browser", ExecutionContext::local)) << c;
    EXPECT_FALSE(is_service_command_allowed(c, "Main", ExecutionContext::local)) << c;
  }
  // Every command of the helvodb and scoped-storage manifests is refused.
  for (const char* service : {"helvodb", "scoped-storage", "global-shortcut"})
    for (const auto& c : permission_manifests().at(service).commands)
      EXPECT_FALSE(is_service_command_allowed("plugin:" + std::string(service) + "|" + c, "main",
                                              ExecutionContext::local));
}

TEST(OpenerScope, OpensOnlyMailTelAndWebAddresses) {
  for (const char* url : {"https://example.com/a?b#c", "http://x", "mailto:a@b.c", "tel:+62123",
                          "https://", "mailto:"})
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  for (const char* url :
       {"file:///etc/passwd", "ftp://x", "javascript:alert(1)", "tavlo://localhost/", "httpx://a",
        "http:/x", " https://x", "HTTPS://x", ""})
    EXPECT_FALSE(opener_url_allowed(url)) << url;
}

TEST(GlobMatch, StarMatchesAnyRun) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  // The first star takes "xx" and the second "yy". Without the final "c" the next case fails,
  // since a pattern has to cover the whole text.
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("**x", "x"));
}

}  // namespace
}  // namespace tavlo::app
