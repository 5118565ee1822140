#pragma once
// The services the shell answers itself for the UI, registered like every other command
// service ("plugin:{service}|{command}") and written over ShellServices alone, so they run
// and are tested without a display:
//   event      the bridge's listen, unlisten and emit (also emit_to)
//   app        version, name, identifier, shell_version, supports_multiple_windows, bundle_type
//   dialog     open: the file or folder chooser
//   opener     open_url (within the opener's scope), reveal_item_in_dir
//   window     start_dragging
//   process    restart
//   resources  close
//   updater    check (there is never an update: no feed is built into this program)
// A command a service does not know is "{full name} is not supported by this shell", except
// that "app" answers null and "updater" "No update is available".

#include <expected>
#include <string>

namespace tavlo::app {

class ShellServices;

// Registers the eight services with `shell`, which must outlive every call of them.
std::expected<void, std::string> register_builtin_services(ShellServices& shell);

}  // namespace tavlo::app
