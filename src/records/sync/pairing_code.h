#pragma once
// The pairing code that lets a second device join a sync Garden, and the join choice that says
// what happens to the joining device's notes. The code text is the compact JSON object of the
// five pairing fields in UTF-8, then base64url without padding; it carries the Garden key and
// the relay capability, so no error here tells which part of a code is wrong.

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "domain/sync_rules.h"
#include "records/json/value.h"
#include "records/read_error.h"
#include "records/record.h"

namespace tavlo::records {

template <>
struct RecordDescription<domain::PairingCode> {
  static constexpr std::string_view record_name = "PairingCode";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields() {
    using P = domain::PairingCode;
    return std::make_tuple(required("protocolVersion", &P::protocol_version),
                           required("relayUrl", &P::relay_url), required("gardenId", &P::garden_id),
                           required("capability", &P::capability),
                           required("gardenKey", &P::garden_key));
  }
};

inline constexpr std::string_view kInvalidPairingCodeMessage = "Invalid pairing code";

// Checks the fields with the pairing rule and fails with its message; otherwise the code text.
Result<std::string> encode_pairing_code(const domain::PairingCode& code);
// Surrounding Unicode white space is ignored. Any encoding or JSON fault fails with
// "Invalid pairing code"; a decoded code that fails the pairing rule fails with its message.
Result<domain::PairingCode> decode_pairing_code(std::string_view text);

enum class JoinChoice {
  merge,          // keep the current notes and merge them with the joined Garden's
  deleteCurrent,  // clear the synchronized folders first
};

constexpr auto enum_variants(std::type_identity<JoinChoice>) {
  return std::array{Variant<JoinChoice>{"merge", JoinChoice::merge},
                    Variant<JoinChoice>{"deleteCurrent", JoinChoice::deleteCurrent}};
}

// The "choice" of a join request: the name, or an object of one key (a name) whose value is
// null.
std::expected<JoinChoice, ReadError> join_choice_from_json(const json::Value& value);

}  // namespace tavlo::records
