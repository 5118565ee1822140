/*
 * Fills the command registry with the dictation bodies, each of which turns decoded arguments into
 * a service method name plus a JSON payload. Status, prepare, start, stop, cancel and poll come
 * back through state_answer; the model commands come back through catalogue_answer, since they
 * return the whole model list. Both helpers end in the JSON writers at the top, so a body never
 * builds answer text itself.
 */
#include "app/commands/dictation_commands.h"

#include "app/commands/command_registry.h"
#include "base/error.h"
#include "records/json/record_json.h"

namespace tavlo::app {

std::string dictation_state_to_json(const DictationState& state) {
  return records::json::to_json(state);
}

std::string dictation_models_to_json(const DictationModelCatalogue& catalogue) {
  return records::json::to_json(catalogue);
}

std::expected<DictationState, std::string> request_dictation_state(AppHandle& app,
                                                                   std::string_view method) {
  // A method without arguments still passes a payload, an empty object, so it has the same shape
  // as the calls that carry fields.
  return dictation_unavailable<DictationState>(app, method, json::Value(json::Object{}));
}

namespace {

// An error passes through TAVLO_TRY as the command's answer; only a success is written as JSON.
CommandAnswer state_answer(std::expected<DictationState, std::string> result) {
  return dictation_state_to_json(TAVLO_TRY(std::move(result)));
}

CommandAnswer catalogue_answer(std::expected<DictationModelCatalogue, std::string> result) {
  return dictation_models_to_json(TAVLO_TRY(std::move(result)));
}

// A body for one of the argument-less state methods.
CommandBody state_command(std::string_view method) {
  // The lambda keeps a view, not a copy, of the method name, and runs long after registration.
  // Callers must pass text that lives as long as the registry, as the string literals below do.
  return bind_args<>([method](const CommandRequest& request) {
    return state_answer(request_dictation_state(request.app, method));
  });
}

}  // namespace

void register_dictation_commands(CommandRegistry& registry) {
  registry.define("dictation_status", state_command("status"));
  registry.define("prepare_dictation", state_command("prepare"));
  registry.define("start_dictation", state_command("start"));
  registry.define("stop_dictation", state_command("stop"));
  registry.define("cancel_dictation", state_command("cancel"));

  registry.define(
      "poll_dictation",
      bind_args<std::uint64_t>([](const CommandRequest& request, std::uint64_t after_sequence) {
        // The bound itself passes: 9007199254740991 is accepted, 9007199254740992 is answered with
        // the acknowledgement error before any payload exists.
        if (after_sequence > kMaxAfterSequence)
          return CommandAnswer(std::unexpected(std::string(kInvalidPhraseAcknowledgement)));
        json::Object payload;
        payload.set("afterSequence", json::Value(after_sequence));
        return state_answer(dictation_unavailable<DictationState>(request.app, "poll",
                                                                  json::Value(std::move(payload))));
      }));

  registry.define("dictation_models", bind_args<>([](const CommandRequest& request) {
                    return catalogue_answer(dictation_unavailable<DictationModelCatalogue>(
                        request.app, "models", json::Value(json::Object{})));
                  }));

  registry.define("download_dictation_model",
                  bind_args<std::string>([](const CommandRequest& request, std::string model_id) {
                    json::Object payload;
                    payload.set("modelId", json::Value(std::move(model_id)));
                    return catalogue_answer(dictation_unavailable<DictationModelCatalogue>(
                        request.app, "downloadModel", json::Value(std::move(payload))));
                  }));

  registry.define(
      "select_dictation_model",
      bind_args<std::string, std::string>(
          [](const CommandRequest& request, std::string model_id, std::string language) {
            // Both parameters are strings, so swapping them would still compile. Their order
            // follows the keys modelId, language in the command table.
            json::Object payload;
            payload.set("modelId", json::Value(std::move(model_id)));
            payload.set("language", json::Value(std::move(language)));
            return catalogue_answer(dictation_unavailable<DictationModelCatalogue>(
                request.app, "selectModel", json::Value(std::move(payload))));
          }));
}

}  // namespace tavlo::app
