// The Alpha UI commands: the launch step, the return to the packaged UI, the health
// confirmation, the status, the release check and the installation (app/alpha_ui), and the
// desktop's refusal of the mobile build's update installation.

#include <cstdint>
#include <string>
#include <tuple>

#include "app/alpha_ui/alpha_ui_runtime.h"
#include "app/commands/command_registry.h"
#include "app/families/command_families.h"
#include "app/families/family_support.h"
#include "records/garden/alpha_ui_records.h"
#include "records/json/writer.h"

namespace tavlo::app {
namespace {

// One record serves both confirm_alpha_ui_healthy and install_alpha_ui, so a change to its fields
// changes what both commands accept. The generation is a required key: the 0 is just the member's
// initial value, not a fallback for a request that leaves it out.
struct AlphaUiGenerationRequest {
  std::uint64_t generation = 0;
  static constexpr std::string_view record_name = "AlphaUiGenerationRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("generation", &AlphaUiGenerationRequest::generation));
  }
};

// The JSON keys are "apkUrl" and "sha256"; the first differs from its member's name, so renaming
// the member leaves the wire format alone while changing the string breaks callers.
struct InstallAlphaUpdateRequest {
  std::string apk_url;
  std::string sha256;
  static constexpr std::string_view record_name = "InstallAlphaUpdateRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("apkUrl", &InstallAlphaUpdateRequest::apk_url),
                           records::required("sha256", &InstallAlphaUpdateRequest::sha256));
  }
};

// The coordinator of the run; every Alpha UI command declares it.
std::expected<std::shared_ptr<AlphaUiCoordinator>, std::string> coordinator_of(
    const CommandRequest& request) {
  // managed_state gives null when the run has no state container at all, as well as when the
  // container yields no coordinator. Both cases end here as an error with the kPoisonedLock text,
  // so code after a successful call can dereference the pointer.
  auto coordinator = managed_state<AlphaUiCoordinator>(request.app);
  if (!coordinator) return std::unexpected(std::string(kPoisonedLock));
  return coordinator;
}

// These two words are part of the answers: resolve_boot sends them as "source" and status as
// "runningSource", so the spelling has to stay the same for both.
std::string_view source_name(bool alpha_ui) { return alpha_ui ? "alphaUi" : "packaged"; }

// Writes the value slot of a key that the caller has already written. An absent value becomes an
// explicit null, so the key is present in the object either way.
template <class T>
void optional_value(records::json::JsonWriter& w, const std::optional<T>& value) {
  if (value) {
    w.value(*value);
  } else {
    w.null();
  }
}

// Both optional fields are written even when empty: a boot with alpha_ui false, no generation and
// no redirect starts {"source":"packaged","generation":null,"redirectUrl":null, and ends with the
// rollback notice.
CommandAnswer resolve_boot(const CommandRequest& request) {
  auto coordinator = TAVLO_TRY(coordinator_of(request));
  // The step finishes before the writer is created, so a failure returns its own error and no
  // partly built object.
  const auto boot = TAVLO_TRY(
      resolve_alpha_ui_runtime(*coordinator, app_data_dir_of(request.app), request.main_frame_uri));
  records::json::JsonWriter w;
  w.begin_object();
  w.key("source");
  w.value(source_name(boot.alpha_ui));
  w.key("generation");
  optional_value(w, boot.generation);
  w.key("redirectUrl");
  optional_value(w, boot.redirect_url);
  w.key("rollbackNotice");
  w.value(boot.rollback_notice);
  w.end_object();
  return w.take();
}

CommandAnswer status(const CommandRequest& request) {
  auto coordinator = TAVLO_TRY(coordinator_of(request));
  const auto s = TAVLO_TRY(alpha_ui_status(*coordinator, app_data_dir_of(request.app)));
  records::json::JsonWriter w;
  w.begin_object();
  w.key("configured");
  w.value(s.configured);
  w.key("runningSource");
  w.value(source_name(s.alpha_ui));
  // This call receives the key "active" as an argument, which is why no w.key precedes it as it
  // does for the other fields.
  records::alpha_ui_release_to_json(w, "active", s.active);
  w.key("rollbackNotice");
  w.value(s.rollback_notice);
  w.end_object();
  return w.take();
}

// {"key": text}
std::string one_text_object(std::string_view key, std::string_view text) {
  records::json::JsonWriter w;
  w.begin_object();
  w.key(key);
  w.value(text);
  w.end_object();
  return w.take();
}

}  // namespace

void register_alpha_ui_commands(CommandRegistry& registry) {
  // An empty bind_args list marks a command without a request record; its body gets the
  // CommandRequest alone.
  registry.define("resolve_alpha_ui_boot", bind_args<>(resolve_boot));
  registry.define("get_alpha_ui_status", bind_args<>(status));
  registry.define("use_packaged_ui",
                  bind_args<>([](const CommandRequest& request) -> CommandAnswer {
                    auto coordinator = TAVLO_TRY(coordinator_of(request));
                    const auto url =
                        TAVLO_TRY(use_packaged_runtime(*coordinator, app_data_dir_of(request.app)));
                    // The body does not navigate by itself: the address goes back in the answer,
                    // and the caller has to act on it.
                    return one_text_object("redirectUrl", url);
                  }));
  registry.define(
      "confirm_alpha_ui_healthy",
      bind_args<AlphaUiGenerationRequest>(
          [](const CommandRequest& request, AlphaUiGenerationRequest r) -> CommandAnswer {
            auto coordinator = TAVLO_TRY(coordinator_of(request));
            TAVLO_TRY(
                confirm_alpha_ui_release(*coordinator, app_data_dir_of(request.app), r.generation));
            // Success carries no data, so the answer is the JSON text null. An empty string would
            // not do, because it is not a JSON document.
            return std::string("null");
          }));
  registry.define("check_alpha_ui", bind_args<>([](const CommandRequest& request) -> CommandAnswer {
                    auto coordinator = TAVLO_TRY(coordinator_of(request));
                    const auto release = TAVLO_TRY(
                        check_alpha_ui_release(*coordinator, app_data_dir_of(request.app)));
                    records::json::JsonWriter w;
                    w.begin_object();
                    // As in status, the helper is given the key, here "release", and the
                    // surrounding object is opened and closed by this body.
                    records::alpha_ui_release_to_json(w, "release", release);
                    w.end_object();
                    return w.take();
                  }));
  registry.define(
      "install_alpha_ui",
      bind_args<AlphaUiGenerationRequest>(
          [](const CommandRequest& request, AlphaUiGenerationRequest r) -> CommandAnswer {
            auto coordinator = TAVLO_TRY(coordinator_of(request));
            const auto url = TAVLO_TRY(
                install_alpha_ui_release(*coordinator, app_data_dir_of(request.app), r.generation));
            return one_text_object("activationUrl", url);
          }));
  registry.define(
      "install_alpha_update",
      bind_args<InstallAlphaUpdateRequest>([](const CommandRequest&,
                                              InstallAlphaUpdateRequest r) -> CommandAnswer {
        // The check comes before the refusal, so a request it rejects gets the check's own error,
        // and one that passes gets the Android message. No path succeeds, and the coordinator is
        // not needed, hence the unnamed CommandRequest. Moving the strings out is fine because r
        // is this call's own copy and is not read again.
        TAVLO_TRY(domain::check_alpha_update_request(std::move(r.apk_url), std::move(r.sha256)));
        return error_answer("Alpha update installation is available on Android");
      }));
}

}  // namespace tavlo::app
