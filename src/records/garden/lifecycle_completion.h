#pragma once
// The payload of "editor-session:complete-lifecycle" and "editor-session:cancel-lifecycle": which
// held request (closing the window, quitting) the UI answers. The same shape goes out with
// "editor-session:guard-transition".

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

enum class LifecycleRequest : std::uint8_t { close, quit };
constexpr auto enum_variants(std::type_identity<LifecycleRequest>) {
  return std::array{Variant<LifecycleRequest>{"close", LifecycleRequest::close},
                    Variant<LifecycleRequest>{"quit", LifecycleRequest::quit}};
}

struct LifecycleCompletion {
  LifecycleRequest request = LifecycleRequest::close;

  static constexpr std::string_view record_name = "LifecycleCompletion";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(required("request", &LifecycleCompletion::request));
  }
  bool operator==(const LifecycleCompletion&) const = default;
};

// From the event's payload text (object or one-value array; white space around it).
std::expected<LifecycleCompletion, ReadError> lifecycle_completion_from_json(
    std::string_view payload);
// {"request":"close"} or {"request":"quit"}.
std::string lifecycle_completion_to_json(const LifecycleCompletion& completion);

}  // namespace tavlo::records
