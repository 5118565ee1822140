#include "domain/relay_address.h"

#include <algorithm>

namespace tavlo::domain {

namespace {

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  // Five digits is at most 99999, so the sum below cannot overflow 32 bits. Leading zeros count as
  // digits: "00080" gives 80, while "000080" is refused for its length.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_loopback_host(std::string_view host) {
  // An exact, case-sensitive match: the IPv6 form is compared with its brackets because parse_url
  // keeps them in the host.
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  // Only printable ASCII: a control character, a space or a backslash could be read differently
  // by the HTTP client than by this parser.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7F || c == '\\';
      })) {
    return std::nullopt;
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedUrl out;
  out.scheme = std::string(url.substr(0, sep));
  for (std::size_t i = 0; i < out.scheme.size(); ++i) {
    if (!is_scheme_char(out.scheme[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  // The authority must be cut off before "@" and ":" are looked for, since both may also occur in
  // a path or query.
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // The last "@" ends the user information: everything before it is never a host.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    // An "@" with nothing before it still sets userinfo, to an empty string, so check_relay_url
    // refuses that address too.
    out.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // Splitting at the first colon leaves further colons in the port text, where parse_port
    // rejects them as non-digits.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (host.empty() || host == "[]") return std::nullopt;
  out.host = std::string(host);
  if (has_port) {
    out.port = parse_port(port_text);
    // A colon with no digits after it fails here instead of passing for an address without a port.
    if (!out.port) return std::nullopt;
  }

  const std::size_t query = tail.find('?');
  const std::size_t fragment = tail.find('#');
  // A "?" after "#" belongs to the fragment. With neither present both offsets are npos, and the
  // path is the whole tail.
  out.has_query = query != std::string_view::npos && query < fragment;
  out.has_fragment = fragment != std::string_view::npos;
  out.path = std::string(tail.substr(0, std::min(query, fragment)));
  return out;
}

Result<> check_relay_url(std::string_view url) {
  bool allowed = url.starts_with("https://");  // TLS protects the secret whatever follows
  if (!allowed && url.starts_with("http://")) {
    const std::optional<ParsedUrl> parsed = parse_url(url);
    allowed = parsed && parsed->scheme == "http" && !parsed->userinfo && parsed->port &&
              is_loopback_host(parsed->host);
  }
  if (!allowed) return fail(std::string(kRelayUrlSchemeMessage));
  if (url.find_first_of("?#") != std::string_view::npos) {
    return fail(std::string(kRelayUrlQueryMessage));
  }
  return {};
}

}  // namespace tavlo::domain
