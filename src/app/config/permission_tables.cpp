#include "app/config/permission_tables.h"

#include <algorithm>

namespace tavlo::app {

namespace {

using Names = std::vector<std::string_view>;

std::string permission_suffix(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// A manifest whose permissions follow the one rule: "allow-" and "deny-" per command. A default
// set given as command names consists of their "allow-" permissions; `extra_defaults` are
// appended as references.
PermissionManifest rule_manifest(std::string_view id, Names commands, Names default_commands,
                                 Names extra_defaults = {}) {
  PermissionManifest m;
  m.identifier = id;
  for (std::string_view c : commands) {
    m.commands.emplace_back(c);
    const std::string suffix = permission_suffix(c);
    m.permissions["allow-" + suffix] = Permission{"allow-" + suffix, {std::string(c)}, {}, {}};
    m.permissions["deny-" + suffix] = Permission{"deny-" + suffix, {}, {std::string(c)}, {}};
  }
  for (std::string_view c : default_commands)
    m.default_set.push_back("allow-" + permission_suffix(c));
  for (std::string_view r : extra_defaults) m.default_set.emplace_back(r);
  return m;
}

constexpr std::string_view kOpenerUrlPatterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};

std::map<std::string, PermissionManifest> build_manifests() {
  std::map<std::string, PermissionManifest> all;
  auto add = [&](PermissionManifest m) { all.emplace(m.identifier, std::move(m)); };

  PermissionManifest core;
  core.identifier = "core";
  core.default_set = {"core:path:default",      "core:event:default", "core:window:default",
                      "core:webview:default",   "core:app:default",   "core:image:default",
                      "core:resources:default", "core:menu:default",  "core:tray:default"};
  add(std::move(core));

  add(rule_manifest("core:app",
                    {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
                     "fetch_data_store_identifiers", "identifier", "name", "register_listener",
                     "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
                     "supports_multiple_windows", kShellVersionCommand, "version"},
                    {"version", "name", kShellVersionCommand, "identifier", "bundle_type",
                     "register_listener", "remove_listener", "supports_multiple_windows"}));
  add(rule_manifest("core:event", {"emit", "emit_to", "listen", "unlisten"},
                    {"listen", "unlisten", "emit", "emit_to"}));
  add(rule_manifest("core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
                    {"new", "from_bytes", "from_path", "rgba", "size"}));
  const Names kMenu = {"append",
                       "create_default",
                       "get",
                       "insert",
                       "is_checked",
                       "is_enabled",
                       "items",
                       "new",
                       "popup",
                       "prepend",
                       "remove",
                       "remove_at",
                       "set_accelerator",
                       "set_as_app_menu",
                       "set_as_help_menu_for_nsapp",
                       "set_as_window_menu",
                       "set_as_windows_menu_for_nsapp",
                       "set_checked",
                       "set_enabled",
                       "set_icon",
                       "set_text",
                       "text"};
  add(rule_manifest("core:menu", kMenu, kMenu));
  const Names kPath = {"basename", "dirname",   "extname", "is_absolute",
                       "join",     "normalize", "resolve", "resolve_directory"};
  add(rule_manifest("core:path", kPath, kPath));
  add(rule_manifest("core:resources", {"close"}, {"close"}));
  const Names kTray = {"get_by_id",
                       "new",
                       "remove_by_id",
                       "set_icon",
                       "set_icon_as_template",
                       "set_icon_with_as_template",
                       "set_menu",
                       "set_show_menu_on_left_click",
                       "set_temp_dir_path",
                       "set_title",
                       "set_tooltip",
                       "set_visible"};
  add(rule_manifest("core:tray", kTray, kTray));
  add(rule_manifest(
      "core:webview",
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
       "set_webview_background_color", "set_webview_focus", "set_webview_position",
       "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
       "webview_show", "webview_size"},
      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
  add(rule_manifest("core:window",
                    {"activity_name",
                     "available_monitors",
                     "center",
                     "close",
                     "create",
                     "current_monitor",
                     "cursor_position",
                     "destroy",
                     "get_all_windows",
                     "hide",
                     "inner_position",
                     "inner_size",
                     "internal_toggle_maximize",
                     "is_always_on_top",
                     "is_closable",
                     "is_decorated",
                     "is_enabled",
                     "is_focused",
                     "is_fullscreen",
                     "is_maximizable",
                     "is_maximized",
                     "is_minimizable",
                     "is_minimized",
                     "is_resizable",
                     "is_visible",
                     "maximize",
                     "minimize",
                     "monitor_from_point",
                     "outer_position",
                     "outer_size",
                     "primary_monitor",
                     "request_user_attention",
                     "scale_factor",
                     "scene_identifier",
                     "set_always_on_bottom",
                     "set_always_on_top",
                     "set_background_color",
                     "set_badge_count",
                     "set_badge_label",
                     "set_closable",
                     "set_content_protected",
                     "set_cursor_grab",
                     "set_cursor_icon",
                     "set_cursor_position",
                     "set_cursor_visible",
                     "set_decorations",
                     "set_effects",
                     "set_enabled",
                     "set_focus",
                     "set_focusable",
                     "set_fullscreen",
                     "set_fullscreen_on_monitor",
                     "set_icon",
                     "set_ignore_cursor_events",
                     "set_max_size",
                     "set_maximizable",
                     "set_min_size",
                     "set_minimizable",
                     "set_overlay_icon",
                     "set_position",
                     "set_progress_bar",
                     "set_resizable",
                     "set_shadow",
                     "set_simple_fullscreen",
                     "set_size",
                     "set_size_constraints",
                     "set_skip_taskbar",
                     "set_theme",
                     "set_title",
                     "set_title_bar_style",
                     "set_visible_on_all_workspaces",
                     "show",
                     "start_dragging",
                     "start_resize_dragging",
                     "theme",
                     "title",
                     "toggle_maximize",
                     "unmaximize",
                     "unminimize"},
                    {"get_all_windows",    "scale_factor",
                     "inner_position",     "outer_position",
                     "inner_size",         "outer_size",
                     "is_fullscreen",      "is_minimized",
                     "is_maximized",       "is_focused",
                     "is_decorated",       "is_resizable",
                     "is_maximizable",     "is_minimizable",
                     "is_closable",        "is_visible",
                     "is_enabled",         "title",
                     "current_monitor",    "primary_monitor",
                     "monitor_from_point", "available_monitors",
                     "cursor_position",    "theme",
                     "is_always_on_top",   "activity_name",
                     "scene_identifier",   "internal_toggle_maximize"}));

  PermissionManifest dialog =
      rule_manifest("dialog", {"message", "open", "save"}, {"message", "save", "open"});
  for (std::string_view kind : {"ask", "confirm"}) {
    const std::string allow = "allow-" + std::string(kind), deny = "deny-" + std::string(kind);
    dialog.permissions[allow] = Permission{allow, {"message"}, {}, {}};
    dialog.permissions[deny] = Permission{deny, {}, {"message"}, {}};
  }
  add(std::move(dialog));

  add(rule_manifest("global-shortcut",
                    {"is_registered", "register", "register_all", "unregister", "unregister_all"},
                    {}));

  PermissionManifest opener =
      rule_manifest("opener", {"open_path", "open_url", "reveal_item_in_dir"},
                    {"open_url", "reveal_item_in_dir"}, {"allow-default-urls"});
  Permission default_urls{"allow-default-urls", {}, {}, {}};
  for (std::string_view p : kOpenerUrlPatterns)
    default_urls.scope_allow.push_back("{\"url\":\"" + std::string(p) + "\"}");
  opener.permissions["allow-default-urls"] = std::move(default_urls);
  add(std::move(opener));

  add(rule_manifest("process", {"exit", "restart"}, {"exit", "restart"}));
  add(rule_manifest("scoped-storage",
                    {"append_file",
                     "copy",
                     "exists",
                     "forget_folder",
                     "get_folder_info",
                     "list_folders",
                     "mkdir",
                     "move",
                     "mv",
                     "pick_folder",
                     "ping",
                     "read_dir",
                     "read_file",
                     "read_text_file",
                     "read_text_file_lines",
                     "readdir",
                     "remove_dir",
                     "remove_file",
                     "rename",
                     "stat",
                     "truncate",
                     "write_file",
                     "write_text_file"},
                    {"pick_folder",
                     "forget_folder",
                     "list_folders",
                     "get_folder_info",
                     "read_dir",
                     "stat",
                     "exists",
                     "read_file",
                     "write_file",
                     "read_text_file",
                     "read_text_file_lines",
                     "write_text_file",
                     "append_file",
                     "mkdir",
                     "remove_file",
                     "remove_dir",
                     "copy",
                     "move",
                     "rename",
                     "truncate"}));
  add(rule_manifest("updater", {"check", "download", "download_and_install", "install"},
                    {"check", "download", "install", "download_and_install"}));

  const Names kHelvoDbDefault = {"create_collection",
                                 "create_metadata_collection",
                                 "delete_collection",
                                 "list_collections",
                                 "get_collection",
                                 "is_empty",
                                 "flush",
                                 "compact_storage",
                                 "update_guardrails",
                                 "get_guardrails",
                                 "scroll_collection",
                                 "upsert",
                                 "upsert_metadata",
                                 "get_points",
                                 "delete_points",
                                 "search",
                                 "search_ids",
                                 "batch_search",
                                 "text_search",
                                 "hybrid_search",
                                 "multi_query_search",
                                 "query",
                                 "sparse_search",
                                 "hybrid_sparse_search",
                                 "sparse_upsert",
                                 "train_pq",
                                 "stream_insert",
                                 "enable_streaming",
                                 "semantic_store",
                                 "semantic_store_with_ttl",
                                 "semantic_query",
                                 "semantic_delete",
                                 "semantic_dimension",
                                 "semantic_serialize",
                                 "semantic_deserialize",
                                 "episodic_record",
                                 "episodic_recent",
                                 "episodic_recall_similar",
                                 "episodic_older_than",
                                 "episodic_delete",
                                 "episodic_serialize",
                                 "episodic_deserialize",
                                 "procedural_learn",
                                 "procedural_recall",
                                 "procedural_reinforce",
                                 "procedural_list_all",
                                 "procedural_delete",
                                 "procedural_serialize",
                                 "procedural_deserialize",
                                 "memory_set_ttl",
                                 "memory_auto_expire",
                                 "memory_evict_low_confidence",
                                 "memory_snapshot",
                                 "memory_load_latest_snapshot",
                                 "memory_load_snapshot_version",
                                 "memory_list_snapshot_versions",
                                 "memory_query_semantic",
                                 "memory_query_episodic",
                                 "memory_query_procedural",
                                 "create_graph_collection",
                                 "add_edge",
                                 "add_edges_batch",
                                 "get_edges",
                                 "traverse_graph",
                                 "get_node_degree",
                                 "traverse_graph_parallel",
                                 "create_index",
                                 "drop_index",
                                 "list_indexes"};
  std::vector<std::string_view> helvodb_commands(kHelvoDbDefault);
  std::sort(helvodb_commands.begin(), helvodb_commands.end());
  PermissionManifest helvodb = rule_manifest("helvodb", {}, kHelvoDbDefault);
  for (std::string_view c : helvodb_commands) {
    helvodb.commands.emplace_back(c);
    const std::string suffix = permission_suffix(c);
    helvodb.permissions["allow-" + suffix] =
        Permission{"allow-" + suffix, {std::string(c)}, {}, {}};
    helvodb.permissions["deny-" + suffix] = Permission{"deny-" + suffix, {}, {std::string(c)}, {}};
  }
  add(std::move(helvodb));
  return all;
}

std::string_view service_of(std::string_view manifest) {
  return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
}

void resolve_reference(const std::map<std::string, PermissionManifest>& manifests,
                       std::string_view current, std::string_view reference,
                       ResolvedPermissions& out, std::vector<std::string>* unresolved, int depth) {
  std::string_view manifest_id = current, permission = reference;
  if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    manifest_id = reference.substr(0, colon);
    permission = reference.substr(colon + 1);
  }
  const auto m = manifests.find(std::string(manifest_id));
  if (m == manifests.end() || depth > 8) {
    if (unresolved) unresolved->emplace_back(reference);
    return;
  }
  if (permission == "default") {
    for (const auto& r : m->second.default_set)
      resolve_reference(manifests, manifest_id, r, out, unresolved, depth + 1);
    return;
  }
  const auto p = m->second.permissions.find(std::string(permission));
  if (p == m->second.permissions.end()) {
    if (unresolved) unresolved->emplace_back(reference);
    return;
  }
  const std::string prefix = "plugin:" + std::string(service_of(manifest_id)) + "|";
  for (const auto& c : p->second.allow) out.allowed[prefix + c] = {"main"};
  for (const auto& c : p->second.deny) out.denied.push_back(prefix + c);
  if (p->second.allow.empty() && p->second.deny.empty()) {
    auto& scope = out.global_scope[std::string(service_of(manifest_id))];
    scope.insert(scope.end(), p->second.scope_allow.begin(), p->second.scope_allow.end());
  }
}

constexpr std::string_view kMainWindowGrant[] = {
    "core:default",          "core:window:allow-start-dragging",
    "dialog:allow-open",     "opener:default",
    "process:allow-restart", "updater:default"};

// The grant of kMainWindowGrant resolved over the manifests; a test re-resolves and compares.
constexpr std::string_view kMainWindowAllowed[] = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:dialog|open",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

}  // namespace

const std::map<std::string, PermissionManifest>& permission_manifests() {
  static const auto manifests = build_manifests();
  return manifests;
}

std::span<const std::string_view> main_window_grant() { return kMainWindowGrant; }

ResolvedPermissions resolve_grant(std::span<const std::string_view> references,
                                  std::vector<std::string>* unresolved) {
  ResolvedPermissions out;
  for (std::string_view r : references)
    resolve_reference(permission_manifests(), "", r, out, unresolved, 0);
  return out;
}

std::span<const std::string_view> main_window_allowed_commands() { return kMainWindowAllowed; }

bool is_service_command_allowed(std::string_view full_name, std::string_view window_label,
                                ExecutionContext context) {
  // Every row admits local content of a window matching the pattern "main" only.
  if (context != ExecutionContext::local || !glob_match("main", window_label)) return false;
  return std::binary_search(std::begin(kMainWindowAllowed), std::end(kMainWindowAllowed),
                            full_name);
}

std::span<const std::string_view> opener_url_patterns() { return kOpenerUrlPatterns; }

bool opener_url_allowed(std::string_view url) {
  for (std::string_view pattern : kOpenerUrlPatterns)
    if (glob_match(pattern, url)) return true;
  return false;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: the last "*" seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tavlo::app
