#pragma once
// The base address of a sync relay. Plain HTTP would send the relay's access secret in the clear,
// so it is accepted only for a loopback host; the address is parsed, never prefix-matched, so
// "http://localhost:@remote.host/" (user "localhost", host "remote.host") is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo::domain {

// The parts of an absolute "scheme://authority/path" address.
struct ParsedUrl {
  std::string scheme;                   // as written
  std::optional<std::string> userinfo;  // text before "@" in the authority, when there is one
  std::string host;                     // as written; an IPv6 literal keeps its brackets ("[::1]")
  std::optional<std::uint16_t> port;    // none when the authority has no port
  std::string path;                     // from the first "/" after the authority; may be empty
  bool has_query = false;
  bool has_fragment = false;
};

// Splits an absolute address with an authority. Fails on anything it cannot read unambiguously:
// no "://", an empty host, a bad port, characters that are not printable ASCII.
std::optional<ParsedUrl> parse_url(std::string_view url);

inline constexpr std::string_view kRelayUrlSchemeMessage =
    "Relay URL must use HTTPS (HTTP is allowed only for local development)";
inline constexpr std::string_view kRelayUrlQueryMessage =
    "Relay URL must not contain a query or fragment";

// Accepts every address that begins with "https://", and "http://" only when the parsed host is
// exactly "localhost", "127.0.0.1" or "[::1]" with an explicit port and no user information.
// Neither may carry a query or fragment. The scheme is compared case-sensitively.
Result<> check_relay_url(std::string_view url);

}  // namespace tavlo::domain
