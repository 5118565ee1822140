// The application: start-up in a fixed order, then the GUI event loop until the application
// quits. Without a display, or without an application-data directory, it says so and exits with
// status 1. The switches for tests and measurements are the shell's (app/shell/e2e_hooks.h).

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/alpha_ui/alpha_ui_scheme.h"
#include "app/assets/packaged_assets.h"
#include "app/commands/command_registry.h"
#include "app/commands/dispatcher.h"
#include "app/config/app_config.h"
#include "app/indexing/index_jobs.h"
#include "app/indexing/index_watcher.h"
#include "app/indexing/portable_import.h"
#include "app/lifecycle/error_reporting.h"
#include "app/setup/app_data_lock.h"
#include "app/setup/garden_cache_holder.h"
#include "app/setup/helvodb_service.h"
#include "app/setup/setup_step.h"
#include "app/shell/desktop_shell.h"
#include "app/shell/window_paper.h"
#include "app/state/managed_states.h"
#include "app/sync/auto_sync_task.h"
#include "app/web/web_browser.h"
#include "base/durable_write.h"
#include "base/error.h"
#include "base/uuid.h"
#include "helvodb_commands/helvodb_service.h"
#include "scoped_storage/scoped_storage.h"
#include "scoped_storage/scoped_storage_service.h"

namespace {

using namespace tavlo::app;

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;  // bytes

// Builds the application context on a thread of its own with an 8 MiB stack; the asset map is
// moved into it and the context comes back.
AppContext build_context_on_own_thread(AssetProvider assets) {
  struct Job {
    AssetProvider assets;
    std::optional<AppContext> context;
  } job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        auto* job = static_cast<Job*>(p);
        try {
          job->context.emplace(generate_context(std::move(job->assets)));
        } catch (const std::exception& e) {
          std::fprintf(stderr,
                       "tavlo: the generated application context failed during creation: %s\n",
                       e.what());
          std::_Exit(101);
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

// The "helvodb" service: its commands run on the service's own workers; a name that is not one
// of them is refused as the shell refuses an unknown command. A failed command is rejected with
// its error object's JSON text, an unreadable argument with the plain text.
ServiceHandler helvodb_service_handler(std::shared_ptr<tavlo::helvodb_commands::HelvoDbService> s) {
  return [s](std::string_view command, const tavlo::records::json::Value& args, Responder r) {
    auto reply = std::make_shared<Responder>(std::move(r));
    const bool handled =
        s->invoke(command, args, [reply](tavlo::helvodb_commands::CommandReply answer) {
          using Kind = tavlo::helvodb_commands::CommandReply::Kind;
          if (answer.kind == Kind::answer) {
            reply->resolve(std::move(answer.body));
          } else {
            reply->reject(std::move(answer.body));
          }
        });
    if (!handled) reply->reject("Command " + std::string(command) + " not found");
  };
}

// The "scoped-storage" service over the run's backend; "pick_folder" waits for the backend, so
// it runs on a thread of its own.
ServiceHandler scoped_storage_service_handler(
    std::shared_ptr<tavlo::scoped_storage::ScopedStorage> backend) {
  using tavlo::scoped_storage::ScopedStorageReply;
  auto run = [backend](const std::string& command, const tavlo::records::json::Value& args,
                       Responder& r) {
    auto reply = tavlo::scoped_storage::scoped_storage_invoke_handler(*backend, command, args);
    if (!reply) return r.reject("Command " + command + " not found");
    if (reply->kind == ScopedStorageReply::Kind::answer) return r.resolve(std::move(reply->body));
    r.reject(std::move(reply->body));
  };
  return [run](std::string_view command, const tavlo::records::json::Value& args, Responder r) {
    if (!tavlo::scoped_storage::scoped_storage_command_is_async(command)) {
      return run(std::string(command), args, r);
    }
    std::thread([run, command = std::string(command), args, r = std::move(r)]() mutable {
      run(command, args, r);
    }).detach();
  };
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Error reporting: off unless the compiled-in document is valid.
  auto diagnostics = configure_error_reporting(embedded_error_reporting_document());

  // 2. The shell with its defaults.
  DesktopShell shell(&argc, &argv);
  if (!shell.available()) {
    std::fprintf(stderr,
                 "tavlo: cannot open a display (on a machine without one: xvfb-run -a make run)\n");
    return 1;
  }

  // The application-data directory, resolved once for the whole run; without it nothing can be
  // kept, so the run stops here with the text setup would have failed with.
  const auto resolved_app_data = tavlo::app_data_dir();
  if (!resolved_app_data) {
    std::fprintf(stderr, "Failed to setup app: %s\n", resolved_app_data.error().message.c_str());
    return 1;
  }
  const std::filesystem::path app_data = *resolved_app_data;
  // Held for the whole run: a second program on the same folder waits, then stops.
  const auto app_data_lock = tavlo::app::lock_app_data_dir(app_data);
  if (!app_data_lock) {
    std::fprintf(stderr, "Failed to setup app: %s\n", app_data_lock.error().message.c_str());
    return 1;
  }
  // The desktop has no scoped-storage service: a Garden in a granted folder is refused.
  const std::shared_ptr<tavlo::scoped_storage::ScopedStorage> scoped_backend =
      std::make_shared<tavlo::scoped_storage::UnsupportedScopedStorage>();

  // 3.-6. The managed state objects, in their order; the "alpha-ui" scheme between 11 and 12.
  // The scheme is registered before the coordinator is handed out; it first serves once the
  // event loop runs, by which time `alpha_ui` holds the coordinator.
  auto alpha_ui = std::make_shared<std::shared_ptr<AlphaUiCoordinator>>();
  auto states = make_managed_states(diagnostics, tavlo::new_time_uuid_text(), [&shell, alpha_ui] {
    shell.register_scheme(
        "alpha-ui", [alpha_ui](const SchemeRequest& request, SchemeResponder respond) {
          respond(serve_alpha_ui_protocol(**alpha_ui, request.method, request.url));
        });
  });
  *alpha_ui = states->get<AlphaUiCoordinator>();
  auto must = [](std::expected<void, std::string> done) {
    if (!done) {
      std::fprintf(stderr, "error while building application: %s\n", done.error().c_str());
      std::_Exit(101);
    }
  };
  shell.manage_states(states);

  // 7. Services: dialog and opener are the shell's own; scoped storage has its own dispatcher.
  must(shell.register_service("scoped-storage", scoped_storage_service_handler(scoped_backend)));

  // 8. The application menu and its listener.
  shell.install_menu();

  // 9. Global shortcut (registered by setup), process and updater services.
  shell.register_global_shortcut_service();

  // The embedded browser runs on this shell; page titles are fetched over the network.
  install_web_browser_slot(
      [&shell](const BrowserAction& action) { return run_web_browser_action(shell, action); });
  install_network_page_title_fetch();

  // 10. The IPC gate in front of the dispatcher, and the setup step.
  const CommandRegistry registry = application_commands();
  // One holder of the current Garden's caches for the commands and the sync attempts alike.
  const auto garden_caches = make_garden_cache_holder();
  Dispatcher dispatcher(registry, AppHandle{app_data, states, scoped_backend, garden_caches});
  shell.install_ipc_gate(&dispatcher);
  shell.keep_window_paper(app_data / tavlo::app::kWindowPaperFile);
  shell.add_setup_step([&shell, &app_data, &scoped_backend, states,
                        garden_caches](ShellServices&) -> std::expected<void, std::string> {
    SetupHooks hooks;
    hooks.hide_menu_bar = [&shell] { return shell.hide_main_menu_bar(); };
    hooks.app_data_dir = [&app_data]() -> tavlo::Result<std::filesystem::path> { return app_data; };
    hooks.scoped_backend = scoped_backend;
    // A Garden of 50,000 notes takes milliseconds to watch: not on the setup's way, and long
    // done when the first search lists the notes (which would wait for it).
    hooks.watch_garden_notes = [&app_data, &scoped_backend, garden_caches] {
      std::thread([holder = garden_caches, dir = app_data, backend = scoped_backend] {
        tavlo::app::watch_current_garden_notes(*holder, dir, backend);
      }).detach();
    };
    hooks.register_database_service = [&shell, states](const std::filesystem::path& dir) {
      // Collection events go to the window "main", like every other event of the native side.
      manage_helvodb_state(*states, dir, [&shell](std::string_view event, std::string payload) {
        return shell.emit_to_main(event, std::move(payload));
      });
      return shell.register_service(
          "helvodb", helvodb_service_handler(tavlo::helvodb_commands::make_helvodb_service(
                         states->get<tavlo::helvodb_commands::HelvoDbState>())));
    };
    hooks.start_auto_sync = [&shell, &app_data, &scoped_backend, states,
                             garden_caches]() -> std::expected<void, std::string> {
      auto deps =
          default_auto_sync_deps(AppHandle{app_data, states, scoped_backend, garden_caches});
      // "sync-activity" goes to the window "main" only (the embedded browser gets no events).
      deps.emit_activity = [&shell](const std::string& json) {
        (void)shell.emit_to_main("sync-activity", json);
      };
      TAVLO_TRY(start_auto_sync_coordinator(*states->get<AutoSyncCoordinator>(), app_data,
                                            std::move(deps)));
      return {};
    };
    // "index:progress" goes to the window "main"; the repositories of the registry are queued
    // once, in registry order, and the watcher follows the registry.
    states->get<IndexJobs>()->emit_progress = [&shell](const std::string& json) {
      (void)shell.emit_to_main("index:progress", json);
    };
    const tavlo::app::indexing::IndexContext index_context{app_data, states->get<IndexJobs>()};
    hooks.queue_repositories = [index_context](const std::filesystem::path&) {
      tavlo::app::indexing::queue_registered_repositories(index_context);
    };
    hooks.start_portable_index_import = [index_context, &scoped_backend] {
      tavlo::app::indexing::start_portable_index_check(index_context.app_data_dir, scoped_backend,
                                                       index_context.jobs);
    };
    hooks.start_index_watcher = [index_context]() -> std::expected<void, std::string> {
      if (auto started = tavlo::app::indexing::start_index_watcher(index_context); !started)
        return std::unexpected(started.error().message);
      return {};
    };
    hooks.listen_lifecycle = [&shell] { shell.listen_lifecycle_answers(); };
    hooks.register_global_shortcut = [&shell] { shell.register_global_shortcut(); };
    return run_setup(hooks);
  });

  // 11.-12. The context on its own thread, then the application from it.
  shell.build(build_context_on_own_thread(packaged_assets()));

  // 13. The event loop; its status is the process's. Nothing is cleaned up after it.
  const int status = shell.run();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
