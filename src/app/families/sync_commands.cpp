// The coordinator commands: run an attempt now, have every change so far carried by an attempt
// that starts after the request, ask for an automatic attempt, say whether the application is
// in the foreground, read the last activity. None touches sync files: each sends a request to
// the auto-sync coordinator or reads its shared state.

#include <future>

#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "app/sync/garden_sync_run.h"
#include "records/sync/sync_status.h"

namespace tavlo::app {

namespace {

struct SetSyncForegroundRequest {
  bool foreground = false;

  static constexpr std::string_view record_name = "SetSyncForegroundRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("foreground", &SetSyncForegroundRequest::foreground));
  }
};

std::expected<void, std::string> send(const AppHandle& app, AutoSyncRequest request) {
  auto coordinator = managed_state<AutoSyncCoordinator>(app);
  if (!coordinator) return std::unexpected(std::string(AutoSyncCoordinator::kNotStarted));
  return coordinator->signal(std::move(request));
}

// Sends a request with a responder and waits for the outcome without a time limit. A send error
// is the outcome's error; a responder dropped unanswered answers `stopped`.
SyncOutcome ask(const AppHandle& app, AutoSyncRequest::Kind kind, std::string_view stopped) {
  std::promise<SyncOutcome> reply;
  std::future<SyncOutcome> answer = reply.get_future();
  if (auto sent = send(app, AutoSyncRequest{kind, false, std::move(reply)}); !sent)
    return std::unexpected(sent.error());
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(stopped));
  }
}

CommandAnswer sync_now(const CommandRequest& request) {
  SyncOutcome outcome = ask(request.app, AutoSyncRequest::Kind::sync_now,
                            "Auto-sync coordinator stopped before completing the request");
  if (!outcome) return std::unexpected(outcome.error());
  return records::sync_run_result_to_json(*outcome);
}

CommandAnswer finish_pending_sync(const CommandRequest& request) {
  SyncOutcome outcome = ask(request.app, AutoSyncRequest::Kind::finish_pending,
                            "Auto-sync coordinator stopped before finishing pending Sync");
  if (!outcome) return std::unexpected(outcome.error());
  return std::string("null");
}

CommandAnswer request_auto_sync(const CommandRequest& request) {
  TAVLO_TRY(send(request.app, AutoSyncRequest::sync_requested()));
  return std::string("null");
}

CommandAnswer set_sync_foreground(const CommandRequest& request,
                                  const SetSyncForegroundRequest& args) {
  TAVLO_TRY(send(request.app, AutoSyncRequest::foreground(args.foreground)));
  return std::string("null");
}

CommandAnswer get_sync_activity(const CommandRequest& request) {
  auto coordinator = managed_state<AutoSyncCoordinator>(request.app);
  if (!coordinator) return std::string("null");
  auto activity = TAVLO_TRY(coordinator->last_activity());
  if (!activity) return std::string("null");
  return records::sync_activity_to_json(*activity);
}

}  // namespace

void register_sync_commands(CommandRegistry& registry) {
  registry.define("sync_now", bind_args<>(sync_now));
  registry.define("finish_pending_sync", bind_args<>(finish_pending_sync));
  registry.define("request_auto_sync", bind_args<>(request_auto_sync));
  registry.define("set_sync_foreground", bind_args<SetSyncForegroundRequest>(set_sync_foreground));
  registry.define("get_sync_activity", bind_args<>(get_sync_activity));
}

}  // namespace tavlo::app
