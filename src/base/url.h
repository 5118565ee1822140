#pragma once
// Absolute URLs parsed and written the way web browsers do: the address a web view reports is
// the one `href()` writes, so a page saved from the view and one typed by the user get the same
// text. Complete for http and https (and the other schemes browsers treat as special); other
// schemes parse far enough to report their scheme, so callers can refuse them.
//
// The parser takes no base URL: a relative reference is a parse failure. It works in one pass
// without recursion, in time and memory linear in the input; non-ASCII host names (and names with
// "xn--" labels) go through ICU's UTS #46 mapping, which is quadratic in the number of labels:
// such a name over 64 KiB (after percent-decoding) is refused as an invalid host, where browsers
// would go on mapping it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

enum class UrlError : std::uint8_t {
  invalid_encoding,  // the text is not UTF-8
  missing_scheme,    // no "scheme:" at the start (also every relative reference)
  missing_host,      // a scheme that needs a host has none, or "user@" is followed by nothing
  invalid_host,      // a forbidden character, a failed IDNA mapping or a bad IPv4 address
  invalid_ipv6,      // a "[...]" host that is not an IPv6 address
  invalid_port,      // not decimal digits, or above 65535
};

struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // percent-encoded; empty when absent
  std::string password;  // percent-encoded; empty when absent
  // Serialised host: a lower-case ASCII domain, dotted IPv4, "[...]" IPv6 or, for other schemes,
  // an opaque host. Empty for "file:" without a host; absent for URLs like "mailto:x".
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  // Serialised path: "/a/b" for hierarchical paths (always starting with '/' for special
  // schemes), the opaque text for URLs like "mailto:x".
  std::string path;
  std::optional<std::string> query;     // percent-encoded, without '?'
  std::optional<std::string> fragment;  // percent-encoded, without '#'

  // The serialised URL, always ASCII; parse_url(href()) gives the same URL back.
  std::string href() const;
};

std::expected<Url, UrlError> parse_url(std::string_view text);

// `reference` read against `base`, as a link's href is read against its page: an absolute
// reference parses on its own, "//host/x" takes the base's scheme, "/x", "x", "../x", "?q" and
// "#f" replace the base's path, query or fragment. A base with an opaque path ("mailto:x")
// takes only "#f". "file:" bases follow the same hierarchical rules, without the drive-letter
// special cases browsers keep for them.
std::expected<Url, UrlError> resolve_url(const Url& base, std::string_view reference);

// "%XY" becomes the byte 0xXY (either case); a "%" not followed by two hex digits stays as it is.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace tavlo
