#pragma once
// The dictation commands. The work belongs to a native dictation service that only the mobile
// build has; on the desktop every command reads and checks its arguments and then fails with
// "Dictation is available on Android only.". The records below are the service's answers on
// every build, since the UI is built against them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/commands/command_call.h"
#include "records/record.h"

namespace tavlo::app {

class CommandRegistry;

inline constexpr std::string_view kDictationUnavailable = "Dictation is available on Android only.";
inline constexpr std::string_view kInvalidPhraseAcknowledgement =
    "Invalid dictation phrase acknowledgement.";
// Phrase acknowledgements must stay below 2^53 so that the UI's numbers hold them exactly.
inline constexpr std::uint64_t kMaxAfterSequence = (std::uint64_t{1} << 53) - 1;

enum class DictationStatus { missing_model, ready, recording, transcribing };
constexpr auto enum_variants(std::type_identity<DictationStatus>) {
  using records::Variant;
  return std::array{Variant<DictationStatus>{"missingModel", DictationStatus::missing_model},
                    Variant<DictationStatus>{"ready", DictationStatus::ready},
                    Variant<DictationStatus>{"recording", DictationStatus::recording},
                    Variant<DictationStatus>{"transcribing", DictationStatus::transcribing}};
}

enum class DictationEndReason { silence, stopped, interrupted, backpressure };
constexpr auto enum_variants(std::type_identity<DictationEndReason>) {
  using records::Variant;
  return std::array{Variant<DictationEndReason>{"silence", DictationEndReason::silence},
                    Variant<DictationEndReason>{"stopped", DictationEndReason::stopped},
                    Variant<DictationEndReason>{"interrupted", DictationEndReason::interrupted},
                    Variant<DictationEndReason>{"backpressure", DictationEndReason::backpressure}};
}

struct DictationState {
  DictationStatus state = DictationStatus::ready;
  std::optional<std::string> text;
  std::optional<double> duration_seconds;  // written as null when not finite
  std::optional<std::uint64_t> sequence;   // phrase number, from 1
  std::optional<bool> listening;
  std::optional<DictationEndReason> ended_reason;
  std::optional<std::string> error;

  static constexpr std::string_view record_name = "DictationState";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using namespace records;
    constexpr auto out = WhenAbsent::leave_out;
    return std::make_tuple(required("state", &DictationState::state),
                           optional("text", &DictationState::text, out),
                           optional("durationSeconds", &DictationState::duration_seconds, out),
                           optional("sequence", &DictationState::sequence, out),
                           optional("listening", &DictationState::listening, out),
                           optional("endedReason", &DictationState::ended_reason, out),
                           optional("error", &DictationState::error, out));
  }
};

struct DictationModel {
  std::string id;
  std::string name;
  std::uint64_t bytes = 0;  // download size
  std::vector<std::string> language_options;
  bool supports_indonesian = false;
  bool downloaded = false;

  static constexpr std::string_view record_name = "DictationModel";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("id", &DictationModel::id),
                           required("name", &DictationModel::name),
                           required("bytes", &DictationModel::bytes),
                           required("languageOptions", &DictationModel::language_options),
                           required("supportsIndonesian", &DictationModel::supports_indonesian),
                           required("downloaded", &DictationModel::downloaded));
  }
};

struct DictationModelCatalogue {
  std::string selected_id;
  std::string language;
  bool busy = false;
  std::vector<DictationModel> models;

  static constexpr std::string_view record_name = "DictationModelCatalogue";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("selectedId", &DictationModelCatalogue::selected_id),
                           required("language", &DictationModelCatalogue::language),
                           required("busy", &DictationModelCatalogue::busy),
                           required("models", &DictationModelCatalogue::models));
  }
};

std::string dictation_state_to_json(const DictationState& state);
std::string dictation_models_to_json(const DictationModelCatalogue& catalogue);

// The desktop build's service call: discards its inputs and fails with the Android-only text.
template <class Answer>
std::expected<Answer, std::string> dictation_unavailable(AppHandle&, std::string_view /*method*/,
                                                         const json::Value& /*payload*/) {
  return std::unexpected(std::string(kDictationUnavailable));
}

// One of the argument-less state methods ("status", "prepare", "start", "stop", "cancel").
std::expected<DictationState, std::string> request_dictation_state(AppHandle& app,
                                                                   std::string_view method);

void register_dictation_commands(CommandRegistry& registry);

}  // namespace tavlo::app
