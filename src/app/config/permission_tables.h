#pragma once
// Which service commands ("plugin:" + service + "|" + command) the web UI may invoke. The
// manifests of every service and the grant to the window "main" are constant; the grant is
// resolved into the allowed-command rows and the opener's URL scope when the program is built.
// The application's own commands are not in these tables: the IPC origin gate admits them.

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::app {

// The name under which the shell answers its own version ("plugin:app|shell_version").
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// ---- manifests ----

struct Permission {
  std::string identifier;                // "allow-start-dragging"
  std::vector<std::string> allow;        // commands it allows
  std::vector<std::string> deny;         // commands it denies
  std::vector<std::string> scope_allow;  // allowed scope values as JSON text ({"url":"tel:*"})
};

struct PermissionManifest {
  std::string identifier;                // "core:window", "dialog"
  std::vector<std::string> default_set;  // permission references, in order
  std::map<std::string, Permission> permissions;
  std::vector<std::string> commands;  // the service's commands
};

// The 17 manifests keyed by identifier.
const std::map<std::string, PermissionManifest>& permission_manifests();

// ---- the resolved grant ----

enum class ExecutionContext { local, remote };

struct ResolvedPermissions {
  std::map<std::string, std::vector<std::string>> allowed;  // full command -> window patterns
  std::vector<std::string> denied;
  std::map<std::string, std::vector<std::string>> global_scope;  // service -> allowed values
};

// The permission references granted to the window "main" for local content.
std::span<const std::string_view> main_window_grant();

// Resolves permission references against the manifests (sets recursively). Unknown references
// are reported in `unresolved` when given.
ResolvedPermissions resolve_grant(std::span<const std::string_view> references,
                                  std::vector<std::string>* unresolved = nullptr);

// The 101 allowed rows of the main window's grant, as resolved at build time, ascending.
std::span<const std::string_view> main_window_allowed_commands();

// Whether the web view of window `window_label` showing local (application) content or remote
// content may invoke service command `full_name` ("plugin:dialog|open").
bool is_service_command_allowed(std::string_view full_name, std::string_view window_label,
                                ExecutionContext context);

// The opener's global scope: the allowed `url` patterns, in order.
std::span<const std::string_view> opener_url_patterns();

// Whether "plugin:opener|open_url" may open `url`: it matches one of the allowed patterns.
bool opener_url_allowed(std::string_view url);

// Glob match where "*" matches any run of bytes (also empty) and every other byte itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tavlo::app
