// Runs one application command headless, through the same gate and dispatcher as the window:
//
//   tavlo-invoke --app-data DIR [FEED-OPTIONS] COMMAND ['JSON-ARGS']
//   tavlo-invoke --app-data DIR [FEED-OPTIONS] --batch
//   tavlo-invoke --list      (the application's commands, then "plugin:helvodb|..." ones)
//
// FEED-OPTIONS, for tests against a release feed of their own (the application has neither):
//   --alpha-ui-feed URL   origin of the Alpha UI feed in place of the compiled-in one
//   --alpha-ui-key KEY    Base64 of the minisign public-key file that signs its bundles
//
// The call comes from the web view "main" showing the packaged UI. Prints the JSON answer, or
// the error text, on standard output; exits 0 on an answer, 1 on an error, 2 on a usage fault
// (an empty or unresolvable DIR among them, said on standard error; JSON-ARGS that is not JSON, or
// longer than a command's request may be, app/commands/request_text.h, read no further).
//
// COMMAND "plugin:{service}|{command}" calls a command service directly, as the shell would
// after its permission check (the runner is trusted; the window's tables grant these services
// nothing): "helvodb" (the database's commands) and "scoped-storage" (which this runner, like the
// desktop, backs with no folder service). Its answer is printed, or its error object's JSON
// text, or the plain text of an unreadable argument; "Command {name} not found" for a name the
// service does not know, "plugin:{service}|{command} is not supported by this shell" for any
// other service.
//
// --batch reads "COMMAND [JSON-ARGS]" lines from standard input and runs them one after another
// on one set of managed states, as one window's run would: each answers one line, the JSON
// answer or "error: " and the error text. Empty lines are skipped. Exits 0 when every line was
// run, 2 at the first line that is not a call (nothing after it runs).
//
// Index jobs run on their queue thread as in the window, started by the commands that queue
// them (nothing is queued at start). "list_index_status" first waits for the queue to run empty,
// so a script reads the outcome of the jobs it queued; the run also waits for it before it ends.
// The embedding model is read from "models" of DIR and never downloaded: without its files a job
// fails naming that folder.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/assets/ui_addresses.h"
#include "app/commands/command_registry.h"
#include "app/commands/dispatcher.h"
#include "app/commands/ipc_gate.h"
#include "app/commands/request_text.h"
#include "app/config/app_config.h"
#include "app/indexing/index_jobs.h"
#include "app/setup/app_data_lock.h"
#include "app/setup/garden_cache_holder.h"
#include "app/setup/helvodb_service.h"
#include "app/setup/temporary_file_sweep.h"
#include "app/state/managed_states.h"
#include "app/sync/auto_sync_task.h"
#include "app/web/web_capture.h"
#include "helvodb_commands/helvodb_service.h"
#include "scoped_storage/scoped_storage.h"
#include "scoped_storage/scoped_storage_service.h"

namespace {

int usage() {
  std::cerr << "usage: tavlo-invoke --app-data DIR [--alpha-ui-feed URL] [--alpha-ui-key KEY]\n"
               "                    COMMAND ['JSON-ARGS'] | --batch\n"
               "       tavlo-invoke --list\n";
  return 2;
}

// The command services a plugin call reaches.
struct PluginServices {
  std::shared_ptr<tavlo::helvodb_commands::HelvoDbService> helvodb;
  std::shared_ptr<tavlo::scoped_storage::ScopedStorage> scoped_backend;
};

// "plugin:{service}|{command}" run on its service; nothing for a name without that prefix.
std::optional<tavlo::app::CommandAnswer> run_plugin_call(
    const PluginServices& services, std::string_view name,
    const std::optional<tavlo::records::json::Value>& payload) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const auto bar = rest.find('|');
  const std::string_view service = rest.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
  const tavlo::records::json::Value args = payload.value_or(tavlo::records::json::Value());
  const std::string not_found = "Command " + std::string(command) + " not found";
  if (service == tavlo::helvodb_commands::kHelvoDbServiceName && !command.empty()) {
    std::promise<tavlo::app::CommandAnswer> answered;
    auto answer = answered.get_future();
    const bool handled = services.helvodb->invoke(
        command, args, [&answered](tavlo::helvodb_commands::CommandReply reply) {
          using Kind = tavlo::helvodb_commands::CommandReply::Kind;
          if (reply.kind == Kind::answer) {
            answered.set_value(std::move(reply.body));
          } else {
            answered.set_value(std::unexpected(std::move(reply.body)));
          }
        });
    if (!handled) return std::unexpected(not_found);
    return answer.get();
  }
  if (service == tavlo::scoped_storage::kScopedStorageServiceName && !command.empty()) {
    auto reply = tavlo::scoped_storage::scoped_storage_invoke_handler(*services.scoped_backend,
                                                                      command, args);
    if (!reply) return std::unexpected(not_found);
    if (reply->kind == tavlo::scoped_storage::ScopedStorageReply::Kind::answer) return reply->body;
    return std::unexpected(std::move(reply->body));
  }
  return std::unexpected(std::string(name) + " is not supported by this shell");
}

// One call from the packaged UI, answered before the next one starts.
tavlo::app::CommandAnswer run_call(tavlo::app::Dispatcher& dispatcher,
                                   const PluginServices& services, std::string command,
                                   std::optional<tavlo::records::json::Value> payload) {
  using namespace tavlo::app;
  if (auto plugin = run_plugin_call(services, command, payload)) return std::move(*plugin);
  CommandCall call;
  call.webview_label = "main";
  call.main_frame_uri = std::string(kPackagedUiAddress);
  call.command = std::move(command);
  if (payload) call.payload = std::move(*payload);  // else: no argument object at all
  std::promise<CommandAnswer> answered;
  auto answer = answered.get_future();
  call.responder = Responder([&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
  handle_ipc_call(dispatcher, std::move(call));
  return answer.get();
}

std::optional<tavlo::records::json::Value> parse_args(std::string_view text) {
  auto args = tavlo::app::parse_request_text(text);
  if (!args) {
    std::cerr << "tavlo-invoke: JSON-ARGS is "
              << (args.error().too_large ? "too large: " : "not JSON: ") << args.error().reason
              << '\n';
    return std::nullopt;
  }
  return std::move(*args);
}

// Index jobs are bounded (files, chunks, bytes); an hour is far beyond any of them.
void wait_for_jobs(tavlo::app::IndexJobs& jobs) {
  if (!tavlo::app::indexing::wait_for_index_queue(jobs, std::chrono::hours(1)))
    std::cerr << "tavlo-invoke: index jobs still running after an hour\n";
}

// Runs standard input's calls in order; see the head of this file.
int run_batch(tavlo::app::Dispatcher& dispatcher, const PluginServices& services,
              tavlo::app::IndexJobs& jobs) {
  std::string line;
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    const auto start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    const auto end = line.find_first_of(" \t", start);
    std::string command = line.substr(start, end == std::string::npos ? end : end - start);
    std::optional<tavlo::records::json::Value> payload;
    const auto rest = end == std::string::npos ? end : line.find_first_not_of(" \t\r", end);
    if (rest != std::string::npos) {
      payload = parse_args(std::string_view(line).substr(rest));
      if (!payload) {
        std::cerr << "tavlo-invoke: line " << number << " is not a call\n";
        return 2;
      }
    }
    if (command == "list_index_status") wait_for_jobs(jobs);
    const auto result = run_call(dispatcher, services, std::move(command), std::move(payload));
    if (result)
      std::cout << *result << '\n';
    else
      std::cout << "error: " << result.error() << '\n';
    std::cout.flush();
  }
  return 0;
}

std::string_view kind_name(tavlo::app::CommandKind kind) {
  switch (kind) {
    case tavlo::app::CommandKind::sync:
      return "sync";
    case tavlo::app::CommandKind::async:
      return "async";
    case tavlo::app::CommandKind::async_pool:
      return "async, pool";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavlo::app;
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    const CommandRegistry registry = application_commands();
    for (const auto& e : registry.entries())
      std::cout << e.spec.name << '\t' << kind_name(e.spec.kind) << '\t'
                << (e.available ? "available" : "not available yet") << '\n';
    // The database's commands, called as "plugin:helvodb|{name}"; each runs as a task.
    for (const std::string_view name : tavlo::helvodb_commands::kHelvoDbCommandNames) {
      std::cout << "plugin:" << tavlo::helvodb_commands::kHelvoDbServiceName << '|' << name
                << "\tasync\tavailable\n";
    }
    return 0;
  }
  if (argc < 4 || std::string_view(argv[1]) != "--app-data") return usage();
  // The feed options come between DIR and the call.
  std::optional<std::string> feed, key;
  int next = 3;
  while (next + 1 < argc) {
    const std::string_view option = argv[next];
    if (option == "--alpha-ui-feed") {
      feed = argv[next + 1];
    } else if (option == "--alpha-ui-key") {
      key = argv[next + 1];
    } else {
      break;
    }
    next += 2;
  }
  const int call_args = argc - next;  // COMMAND [JSON-ARGS], or --batch
  if (call_args != 1 && call_args != 2) return usage();

  // The application-data directory, resolved once for the run: made absolute, so that every
  // path stored from it (the Garden's locator, for one) names the same folder from anywhere.
  if (std::string_view(argv[2]).empty()) {
    std::cerr << "tavlo-invoke: --app-data needs a directory, not an empty text\n";
    return 2;
  }
  std::error_code ec;
  const std::filesystem::path app_data = std::filesystem::absolute(argv[2], ec);
  if (ec) {
    std::cerr << "tavlo-invoke: cannot resolve the application-data directory " << argv[2] << ": "
              << ec.message() << '\n';
    return 2;
  }
  // One program at a time on the folder (the window, another tavlo-invoke): the run waits a
  // moment for the other to finish, then stops.
  const auto app_data_lock = lock_app_data_dir(app_data);
  if (!app_data_lock) {
    std::cerr << "tavlo-invoke: " << app_data_lock.error().message << '\n';
    return 2;
  }
  // What killed runs left behind goes first, as when the window starts.
  for (const std::string& failed :
       sweep_start_up_leftovers(app_data, std::chrono::system_clock::now())) {
    std::cerr << "tavlo-invoke: leftover could not be removed: " << failed << '\n';
  }
  const bool batch = std::string_view(argv[next]) == "--batch";
  if (batch && call_args != 1) return usage();
  std::optional<tavlo::records::json::Value> payload;
  if (call_args == 2 && !(payload = parse_args(argv[next + 1]))) return 2;

  const CommandRegistry registry = application_commands();
  // Page titles are fetched as in the window; the embedded browser needs the window.
  install_network_page_title_fetch();
  CommandAnswer result;
  {
    // Like the desktop, the runner has no scoped-storage service.
    auto states = make_headless_states();
    // The database service's state, as setup registers it; the runner shows no events.
    manage_helvodb_state(*states, helvodb_directory(app_data), nullptr);
    if (feed || key) {
      states->get<AlphaUiCoordinator>()->feed_override =
          AlphaUiCoordinator::FeedOverride{feed.value_or(std::string(kAlphaUiFeedBase)),
                                           key.value_or(std::string(kUpdaterPublicKey))};
    }
    // The coordinator starts as in the application, but in the background: only sync_now and
    // finish_pending_sync run attempts, and the run ends without waiting for a due time.
    AppHandle app{app_data, std::move(states),
                  std::make_shared<tavlo::scoped_storage::UnsupportedScopedStorage>(),
                  make_garden_cache_holder()};
    auto sync_deps = default_auto_sync_deps(app);
    sync_deps.foreground = false;
    if (auto started = start_auto_sync_coordinator(*app.states->get<AutoSyncCoordinator>(),
                                                   app_data, std::move(sync_deps));
        !started) {
      std::cerr << "tavlo-invoke: " << started.error() << '\n';
      return 2;
    }
    const std::shared_ptr<IndexJobs> jobs = app.states->get<IndexJobs>();
    const PluginServices services{tavlo::helvodb_commands::make_helvodb_service(
                                      app.states->get<tavlo::helvodb_commands::HelvoDbState>()),
                                  app.scoped_backend};
    Dispatcher dispatcher(registry, std::move(app));
    if (batch) {
      const int status = run_batch(dispatcher, services, *jobs);
      wait_for_jobs(*jobs);
      return status;
    }
    result = run_call(dispatcher, services, argv[next], std::move(payload));
    wait_for_jobs(*jobs);
  }
  if (result) {
    std::cout << *result << '\n';
    return 0;
  }
  std::cout << result.error() << '\n';
  return 1;
}
