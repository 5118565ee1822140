/*
 * Answers the UI's calls to the shell's own services from constant tables that map command names
 * to plain functions. register_builtin_services gives the shell one handler per service; a handler
 * packs the call into a ServiceCall, picks the body for the command, hands its result to the
 * responder and then runs any follow-up the body left behind. Bodies check their own arguments and
 * reach the window, dialogs and event hub through ShellServices. An answer is JSON text on success
 * and plain error text on failure, so a body that returns a string has to quote it first.
 */
#include "app/shell/builtin_services.h"

#include <functional>
#include <span>
#include <string_view>

#include "app/config/app_config.h"
#include "app/config/permission_tables.h"
#include "app/lifecycle/app_menu.h"
#include "app/lifecycle/shell_services.h"
#include "base/error.h"
#include "records/json/writer.h"

namespace tavlo::app {

namespace {

namespace json = records::json;

// One call of a built-in service.
struct ServiceCall {
  // The references and the view are borrowed from the handler's caller, so a ServiceCall is good
  // for the length of one call; work that outlasts it must capture what it needs, as restart does
  // with the shell.
  ShellServices& shell;
  std::string full_name;  // "plugin:{service}|{command}"
  std::string_view command;
  const json::Value& args;
  // Runs once the answer has been handed to the responder.
  std::function<void()> after_answer;
};

using Body = CommandAnswer (*)(ServiceCall&);

struct CommandEntry {
  std::string_view command;
  Body body;
};

// The span points at a table held elsewhere, which therefore has to live as long as the service's
// handler.
struct BuiltinService {
  std::string_view name;
  std::span<const CommandEntry> commands;
  Body otherwise;  // a command not in the table
};

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Returns a pointer into `v`, valid while `v` is unchanged. A missing member and one of another
// type both give null, so callers cannot tell them apart.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Accepts the call and does nothing, for commands that need an answer but have no work here.
CommandAnswer null_answer(ServiceCall&) { return "null"; }

CommandAnswer not_supported(ServiceCall& call) {
  return std::unexpected(service_not_supported_message(call.full_name));
}

// ---- event ----

// The "event" argument of every event command, when it is a legal event name.
std::expected<std::string, std::string> event_argument(const json::Value& args) {
  const std::string* event = string_member(args, "event");
  // A missing name, a name that is not a string and an illegal name all take this path.
  if (!event || !is_valid_event_name(*event))
    return std::unexpected(illegal_event_name_message(event ? *event : ""));
  return *event;
}

CommandAnswer event_listen(ServiceCall& call) {
  std::string event = TAVLO_TRY(event_argument(call.args));
  const json::Value* handler = call.args.find("handler");
  // The id comes from the page and must have been parsed as an unsigned integer: 7 passes, while
  // -1 or "7" is an argument error.
  if (!handler || handler->type() != json::Value::Type::unsigned_integer)
    return std::unexpected(std::string("invalid args `handler` for command `listen`"));
  call.shell.listen_page(std::move(event), handler->as_unsigned());
  // Echoes the page's own id as the JSON answer, so handler 7 is answered with 7; the shell makes
  // up no second id.
  return std::to_string(handler->as_unsigned());
}

// The event name has to be legal, but the listener is found by id alone. A missing or mistyped
// eventId still answers null and removes nothing.
CommandAnswer event_unlisten(ServiceCall& call) {
  TAVLO_TRY(event_argument(call.args));
  const json::Value* id = call.args.find("eventId");
  if (id && id->type() == json::Value::Type::unsigned_integer)
    call.shell.unlisten_page(id->as_unsigned());
  return "null";
}

CommandAnswer event_emit(ServiceCall& call) {
  const std::string event = TAVLO_TRY(event_argument(call.args));
  // The parsed payload is written out as JSON text again; a call without one delivers null to the
  // listeners.
  const json::Value* payload = call.args.find("payload");
  TAVLO_TRY(call.shell.emit_to_main(event, payload ? json::to_text(*payload) : "null"));
  return "null";
}

CommandAnswer event_other(ServiceCall& call) {
  // The name is checked first, so an unknown command with an illegal event name reports the name
  // and not the command.
  TAVLO_TRY(event_argument(call.args));
  return not_supported(call);
}

constexpr CommandEntry kEventCommands[] = {
    {"listen", event_listen},
    {"unlisten", event_unlisten},
    {"emit", event_emit},
    {"emit_to", event_emit},
};

// ---- app ----

constexpr CommandEntry kAppCommands[] = {
    {"version", [](ServiceCall&) -> CommandAnswer { return json_string(kVersion); }},
    {"name", [](ServiceCall&) -> CommandAnswer { return json_string(kProductName); }},
    {"identifier", [](ServiceCall&) -> CommandAnswer { return json_string(kIdentifier); }},
    {kShellVersionCommand,
     [](ServiceCall& call) -> CommandAnswer {
       return json_string(call.shell.web_engine_version());
     }},
    {"supports_multiple_windows", [](ServiceCall&) -> CommandAnswer { return "false"; }},
    {"bundle_type", null_answer},
};

// ---- dialog ----

CommandAnswer dialog_open(ServiceCall& call) {
  FileDialogOptions options;
  // Options are optional, and so is each member: one that is missing or of the wrong type leaves
  // its default in place and does not fail the call.
  if (const json::Value* o = call.args.find("options"); o && o->is_object()) {
    if (const json::Value* d = o->find("directory"); d && d->is_bool())
      options.directory = d->as_bool();
    if (const json::Value* m = o->find("multiple"); m && m->is_bool())
      options.multiple = m->as_bool();
    if (const std::string* t = string_member(*o, "title")) options.title = *t;
    if (const std::string* p = string_member(*o, "defaultPath")) options.default_path = *p;
  }
  // Read before the next line moves `options` away, as the shape of the answer depends on it.
  const bool multiple = options.multiple;
  std::vector<std::string> chosen = TAVLO_TRY(call.shell.choose_files(std::move(options)));
  if (chosen.empty()) return "null";
  // The shape follows the request and not the number chosen: picking one file gives a string, but
  // with "multiple" set the same choice gives an array of one.
  if (!multiple) return json_string(chosen.front());
  json::Array paths;
  for (auto& path : chosen) paths.emplace_back(std::move(path));
  return json::to_text(json::Value(std::move(paths)));
}

constexpr CommandEntry kDialogCommands[] = {{"open", dialog_open}};

// ---- opener ----

CommandAnswer opener_open_url(ServiceCall& call) {
  const std::string* url = string_member(call.args, "url");
  if (!url) return std::unexpected(std::string("invalid args `url` for command `open_url`"));
  TAVLO_TRY(call.shell.open_url(*url));
  return "null";
}

CommandAnswer opener_reveal_item_in_dir(ServiceCall& call) {
  // "path", or else the first of "paths".
  const std::string* path = string_member(call.args, "path");
  std::string target = path ? *path : "";
  const json::Value* paths = call.args.find("paths");
  // "paths" is looked at when "path" is absent or not a string. A "path" that is an empty string
  // still counts as given, so it fails below even if "paths" has entries.
  if (!path && paths && paths->is_array() && !paths->as_array().empty() &&
      paths->as_array().front().is_string())
    target = paths->as_array().front().as_string();
  if (target.empty())
    return std::unexpected(std::string("invalid args `path` for command `reveal_item_in_dir`"));
  TAVLO_TRY(call.shell.reveal_in_file_manager(std::move(target)));
  return "null";
}

constexpr CommandEntry kOpenerCommands[] = {
    {"open_url", opener_open_url},
    {"reveal_item_in_dir", opener_reveal_item_in_dir},
};

// ---- window, process, resources, updater ----

constexpr CommandEntry kWindowCommands[] = {
    {"start_dragging",
     [](ServiceCall& call) -> CommandAnswer {
       TAVLO_TRY(call.shell.start_window_drag());
       return "null";
     }},
};

constexpr CommandEntry kProcessCommands[] = {
    {"restart",
     [](ServiceCall& call) -> CommandAnswer {
       // If the start fails, the error is returned from here and after_answer stays unset, so the
       // running program remains open.
       TAVLO_TRY(call.shell.start_new_instance());
       // The new instance is running: this one answers, then leaves.
       call.after_answer = [&shell = call.shell] { shell.exit_now(0); };
       return "null";
     }},
};

constexpr CommandEntry kResourcesCommands[] = {{"close", null_answer}};

constexpr CommandEntry kUpdaterCommands[] = {{"check", null_answer}};

// Handlers keep a reference to their row, so this table has to be static and not a local of the
// registering function.
constexpr BuiltinService kBuiltinServices[] = {
    {"event", kEventCommands, event_other},
    {"app", kAppCommands, null_answer},  // register_listener, remove_listener and the rest
    {"dialog", kDialogCommands, not_supported},
    {"opener", kOpenerCommands, not_supported},
    {"window", kWindowCommands, not_supported},
    {"process", kProcessCommands, not_supported},
    {"resources", kResourcesCommands, not_supported},
    {"updater", kUpdaterCommands,
     [](ServiceCall&) -> CommandAnswer {
       return std::unexpected(std::string("No update is available"));
     }},
};

ServiceHandler handler_of(ShellServices& shell, const BuiltinService& service) {
  return
      [&shell, &service](std::string_view command, const json::Value& args, Responder responder) {
        ServiceCall call{shell,
                         "plugin:" + std::string(service.name) + "|" + std::string(command),
                         command,
                         args,
                         {}};
        // Starts from the fallback, which a matching table row replaces.
        Body body = service.otherwise;
        for (const CommandEntry& entry : service.commands)
          if (entry.command == command) body = entry.body;
        // The body runs to its end before the responder is used, and the follow-up comes last; the
        // other way round, a restart could begin to leave before its answer was handed over.
        responder.respond(body(call));
        if (call.after_answer) call.after_answer();
      };
}

}  // namespace

// Stops at the first service the shell refuses; those registered before it stay registered.
std::expected<void, std::string> register_builtin_services(ShellServices& shell) {
  for (const BuiltinService& service : kBuiltinServices)
    TAVLO_TRY(shell.register_service(std::string(service.name), handler_of(shell, service)));
  return {};
}

}  // namespace tavlo::app
