#include "base/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/hex.h"
#include "base/utf8.h"

namespace tavlo {
namespace {

using Fail = std::unexpected<UrlError>;

// ---- character classes ----

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool equals_ci(std::string_view text, std::string_view lower_text) {
  return text.size() == lower_text.size() && starts_with_ci(text, lower_text);
}

// The schemes browsers parse with hosts, backslashes as slashes and default ports.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Characters that end a path segment, the authority or the host.
bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// ---- percent-encoding ----

// A set of ASCII characters to percent-encode; bytes from 0x80 up are always encoded.
using EncodeSet = std::array<bool, 128>;

constexpr EncodeSet make_set(std::string_view extra) {
  EncodeSet set{};
  for (std::size_t c = 0; c < 0x20; ++c) set[c] = true;
  set[0x7F] = true;
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr EncodeSet kC0ControlSet = make_set("");
constexpr EncodeSet kFragmentSet = make_set(" \"<>`");
constexpr EncodeSet kQuerySet = make_set(" \"#<>");
constexpr EncodeSet kSpecialQuerySet = make_set(" \"#<>'");
// Browsers leave '^' in paths as it is; the text must match what they report.
constexpr EncodeSet kPathSet = make_set(" \"#<>?`{}");
constexpr EncodeSet kUserinfoSet = make_set(" \"#<>?`{}/:;=@[\\]^|");

void percent_encode(std::string_view text, const EncodeSet& set, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !set[u]) {
      out += c;
    } else {
      out += '%';
      out += kDigits[u >> 4];
      out += kDigits[u & 0xF];
    }
  }
}

// ---- IPv4 ----

// Parts and whole addresses stop growing past this, so long digit runs cannot overflow.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Nothing on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min(value * radix + static_cast<unsigned>(digit), kNumberCap);
  }
  return value;
}

// Whether a domain is meant as an IPv4 address: its last label (before an optional final dot) is
// all digits or parses as an IPv4 number.
bool ends_in_a_number(std::string_view domain) {
  if (domain.ends_with('.')) {
    if (domain.size() == 1) return false;
    domain.remove_suffix(1);
  }
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view text) {
  if (text.ends_with('.') && text.size() > 1) text.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    if (count == 4) return Fail(UrlError::invalid_host);
    auto number = parse_ipv4_number(text.substr(0, dot));
    if (!number) return Fail(UrlError::invalid_host);
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  std::uint64_t address = numbers[count - 1];
  if (address >= (std::uint64_t{1} << (8 * (5 - count)))) return Fail(UrlError::invalid_host);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return Fail(UrlError::invalid_host);
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- IPv6 ----

// `text` is what stands between the brackets; answers "[...]" in the compressed form.
std::expected<std::string, UrlError> parse_ipv6(std::string_view text) {
  const auto fail = Fail(UrlError::invalid_ipv6);
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };

  if (at(0) == ':') {
    if (at(1) != ':') return fail;
    i = 2;
    compress = ++piece;
  }
  while (i < n) {
    if (piece == 8) return fail;
    if (text[i] == ':') {
      if (compress) return fail;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_digit_value(at(i)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return fail;
      i -= length;
      int numbers_seen = 0;
      while (i < n) {
        if (numbers_seen > 0) {
          if (text[i] != '.' || numbers_seen >= 4) return fail;
          ++i;
        }
        if (!is_digit(at(i))) return fail;
        std::optional<unsigned> part;
        while (is_digit(at(i))) {
          const unsigned digit = static_cast<unsigned>(text[i] - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return fail;
          } else {
            *part = *part * 10 + digit;
          }
          if (*part > 255) return fail;
          ++i;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i == n) return fail;
    } else if (i < n) {
      return fail;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }

  // The first longest run of two or more zero pieces is written "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t k = 0; k < 8;) {
    if (pieces[k] != 0) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - k > best_length) {
      best_start = k;
      best_length = end - k;
    }
    k = end;
  }
  std::string out = "[";
  for (std::size_t k = 0; k < 8; ++k) {
    if (k == best_start) {
      out += k == 0 ? "::" : ":";
      k += best_length - 1;
      continue;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (pieces[k] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kDigits[digit];
        started = true;
      }
    }
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ----

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The UTS #46 processor browsers use for host names: nontransitional, bidi and joiner checks on,
// STD3 rules off. Hyphen and DNS length errors are ignored (see domain_to_ascii). Null when ICU
// cannot make one, which fails every non-ASCII host.
const UIDNA* idna() {
  static const std::unique_ptr<UIDNA, IdnaCloser> processor = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) made = nullptr;
    return std::unique_ptr<UIDNA, IdnaCloser>(made);
  }();
  return processor.get();
}

// Errors that the URL rules switch off in UTS #46 (CheckHyphens and VerifyDnsLength false).
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU's cost grows with the product of a name's length and its number of labels, so names that
// need mapping are bounded; DNS names are a few hundred bytes even in their Unicode form.
constexpr std::size_t kMaxIdnaHostBytes = 64 * 1024;

std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  // Plain ASCII names without punycode labels need only lower-casing; this keeps ICU out of the
  // common path.
  bool plain = true;
  for (std::size_t i = 0; i < domain.size() && plain; ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) plain = false;
    if ((i == 0 || domain[i - 1] == '.') &&
        starts_with_ci(std::string_view(domain).substr(i), "xn--")) {
      plain = false;
    }
  }
  if (plain) {
    std::string out = domain;
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
  }
  const UIDNA* processor = idna();
  if (processor == nullptr || domain.size() > kMaxIdnaHostBytes)
    return Fail(UrlError::invalid_host);
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(processor, domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
      return Fail(UrlError::invalid_host);
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return Fail(UrlError::invalid_host);
}

// Host of a special scheme: percent-decoded, mapped to ASCII, checked, and read as IPv4 when it
// ends in a number.
std::expected<std::string, UrlError> parse_domain_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return Fail(UrlError::invalid_ipv6);
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode(text));
  if (!ascii) return ascii;
  if (ascii->empty() || std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_char)) {
    return Fail(UrlError::invalid_host);
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Host of any other scheme: kept as written apart from percent-encoding controls.
std::expected<std::string, UrlError> parse_opaque_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return Fail(UrlError::invalid_ipv6);
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  if (std::any_of(text.begin(), text.end(), is_forbidden_host_char)) {
    return Fail(UrlError::invalid_host);
  }
  std::string out;
  percent_encode(text, kC0ControlSet, out);
  return out;
}

// ---- the parser ----

class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)) {}

  std::expected<Url, UrlError> run() {
    std::string_view rest = input_;
    std::size_t colon = 0;
    if (rest.empty() || !is_alpha(rest[0])) return Fail(UrlError::missing_scheme);
    while (colon < rest.size() &&
           (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
            rest[colon] == '-' || rest[colon] == '.')) {
      ++colon;
    }
    if (colon == rest.size() || rest[colon] != ':') return Fail(UrlError::missing_scheme);
    url_.scheme.resize(colon);
    std::transform(rest.begin(), rest.begin() + colon, url_.scheme.begin(), lower);
    rest.remove_prefix(colon + 1);
    special_ = is_special(url_.scheme);

    if (url_.scheme == "file") {
      if (auto done = parse_file(rest); !done) return Fail(done.error());
    } else if (special_) {
      // Any run of slashes and backslashes leads to the authority ("http:x" is "http://x/").
      while (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
      if (auto done = parse_authority(rest); !done) return Fail(done.error());
      if (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
      parse_path(rest);
    } else if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      if (auto done = parse_authority(rest); !done) return Fail(done.error());
      if (rest.starts_with('/')) {
        rest.remove_prefix(1);
        parse_path(rest);
      } else {
        parse_query_and_fragment(rest);
      }
    } else if (rest.starts_with('/')) {
      rest.remove_prefix(1);
      parse_path(rest);
    } else {
      const std::size_t end = std::min(rest.find('?'), rest.find('#'));
      percent_encode(rest.substr(0, end), kC0ControlSet, url_.path);
      rest.remove_prefix(std::min(end, rest.size()));
      parse_query_and_fragment(rest);
    }
    return std::move(url_);
  }

  // `input_` as a reference relative to `base` (which has no scheme of its own in `input_`, or
  // the base's special scheme followed by something other than two slashes).
  std::expected<Url, UrlError> run_relative(const Url& base) {
    std::string_view rest = input_;
    url_.scheme = base.scheme;
    special_ = is_special(url_.scheme);
    const bool opaque_base = !base.host && !base.path.starts_with('/');
    if (opaque_base && !rest.starts_with('#')) return Fail(UrlError::missing_scheme);
    if (!rest.empty() && is_slash(rest[0], special_) && rest.size() > 1 &&
        is_slash(rest[1], special_)) {
      // "//host/path": only the scheme comes from the base.
      return Parser(url_.scheme + ":" + std::string(rest)).run();
    }
    url_.username = base.username;
    url_.password = base.password;
    url_.host = base.host;
    url_.port = base.port;
    if (!rest.empty() && is_slash(rest[0], special_)) {
      rest.remove_prefix(1);
      parse_path(rest);
      return std::move(url_);
    }
    url_.path = base.path;
    if (rest.empty() || rest.starts_with('#')) url_.query = base.query;
    if (rest.empty() || rest.starts_with('?') || rest.starts_with('#')) {
      parse_query_and_fragment(rest);
      return std::move(url_);
    }
    shorten_path();
    parse_path(rest);
    return std::move(url_);
  }

 private:
  // "file:" always has a host, empty for the local machine.
  std::expected<void, UrlError> parse_file(std::string_view rest) {
    url_.host = "";
    if (rest.empty() || !is_slash(rest[0], true)) return parse_path(rest);
    rest.remove_prefix(1);
    if (rest.empty() || !is_slash(rest[0], true)) return parse_path(rest);
    rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end], true) && rest[end] != '?' &&
           rest[end] != '#') {
      ++end;
    }
    const std::string_view host = rest.substr(0, end);
    // "file://C:/x" names a drive, not a host.
    if (is_windows_drive_letter(host)) return parse_path(rest);
    if (!host.empty()) {
      auto parsed = parse_domain_host(host);
      if (!parsed) return Fail(parsed.error());
      if (*parsed != "localhost") url_.host = std::move(*parsed);
    }
    rest.remove_prefix(end);
    if (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
    return parse_path(rest);
  }

  // Reads [userinfo@]host[:port] from the front of `rest` and leaves what follows.
  std::expected<void, UrlError> parse_authority(std::string_view& rest) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end], special_) && rest[end] != '?' &&
           rest[end] != '#') {
      ++end;
    }
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    // The last '@' ends the user information; earlier ones belong to it.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      percent_encode(userinfo.substr(0, colon), kUserinfoSet, url_.username);
      if (colon != std::string_view::npos) {
        percent_encode(userinfo.substr(colon + 1), kUserinfoSet, url_.password);
      }
      authority.remove_prefix(at + 1);
      if (authority.empty()) return Fail(UrlError::missing_host);
    }

    // A ':' inside "[...]" is part of an IPv6 address, not the port separator.
    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      const char c = authority[i];
      if (c == ':' && !in_brackets) {
        colon = i;
        break;
      }
      if (c == '[') in_brackets = true;
      if (c == ']') in_brackets = false;
    }
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() && (special_ || colon != std::string_view::npos)) {
      return Fail(UrlError::missing_host);
    }
    auto parsed = special_ ? parse_domain_host(host) : parse_opaque_host(host);
    if (!parsed) return Fail(parsed.error());
    url_.host = std::move(*parsed);

    if (colon == std::string_view::npos) return {};
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty()) return {};
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return Fail(UrlError::invalid_port);
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return Fail(UrlError::invalid_port);
    }
    if (default_port(url_.scheme) != value) url_.port = static_cast<std::uint16_t>(value);
    return {};
  }

  static bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
  }

  static bool is_single_dot(std::string_view segment) {
    return segment == "." || equals_ci(segment, "%2e");
  }

  static bool is_double_dot(std::string_view segment) {
    return segment == ".." || equals_ci(segment, ".%2e") || equals_ci(segment, "%2e.") ||
           equals_ci(segment, "%2e%2e");
  }

  // Drops the last segment; a "file:" drive letter on its own stays.
  void shorten_path() {
    std::string& path = url_.path;
    if (url_.scheme == "file" && path.size() == 3 && path[0] == '/' && is_alpha(path[1]) &&
        path[2] == ':') {
      return;
    }
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.erase(slash);
  }

  // Segments from the front of `rest` (which starts just after the path's first slash, if any)
  // up to '?' or '#', with dot segments resolved as they come: each segment is appended and
  // removed at most once, so hostile runs of "../" stay linear.
  std::expected<void, UrlError> parse_path(std::string_view rest) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t end = pos;
      while (end < rest.size() && !is_slash(rest[end], special_) && rest[end] != '?' &&
             rest[end] != '#') {
        ++end;
      }
      const std::string_view segment = rest.substr(pos, end - pos);
      const bool more = end < rest.size() && is_slash(rest[end], special_);
      if (is_double_dot(segment)) {
        shorten_path();
        if (!more) url_.path += '/';
      } else if (is_single_dot(segment)) {
        if (!more) url_.path += '/';
      } else {
        const bool drive =
            url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(segment);
        url_.path += '/';
        const std::size_t start = url_.path.size();
        percent_encode(segment, kPathSet, url_.path);
        if (drive) url_.path[start + 1] = ':';
      }
      if (!more) {
        pos = end;
        break;
      }
      pos = end + 1;
    }
    parse_query_and_fragment(rest.substr(pos));
    return {};
  }

  // `rest` is empty or starts with '?' or '#'.
  void parse_query_and_fragment(std::string_view rest) {
    if (rest.starts_with('?')) {
      const std::size_t hash = rest.find('#');
      url_.query.emplace();
      percent_encode(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1),
                     special_ ? kSpecialQuerySet : kQuerySet, *url_.query);
      rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
    }
    if (rest.starts_with('#')) {
      url_.fragment.emplace();
      percent_encode(rest.substr(1), kFragmentSet, *url_.fragment);
    }
  }

  std::string input_;
  Url url_;
  bool special_ = false;
};

// Leading and trailing controls and spaces go; tabs and line breaks go wherever they are.
std::string clean_input(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::expected<Url, UrlError> parse_url(std::string_view text) {
  if (!is_valid_utf8(text)) return Fail(UrlError::invalid_encoding);
  return Parser(clean_input(text)).run();
}

std::expected<Url, UrlError> resolve_url(const Url& base, std::string_view reference) {
  if (!is_valid_utf8(reference)) return Fail(UrlError::invalid_encoding);
  std::string input = clean_input(reference);
  // A scheme of its own makes the reference absolute, except the base's own special scheme
  // without "//" after it ("http:x" against an http base is the relative "x").
  std::size_t colon = 0;
  if (!input.empty() && is_alpha(input[0])) {
    while (colon < input.size() &&
           (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
            input[colon] == '-' || input[colon] == '.')) {
      ++colon;
    }
    if (colon < input.size() && input[colon] == ':') {
      std::string scheme = input.substr(0, colon);
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
      const std::string_view after = std::string_view(input).substr(colon + 1);
      if (scheme != base.scheme || !is_special(scheme) || scheme == "file" ||
          after.starts_with("//")) {
        return Parser(std::move(input)).run();
      }
      input.erase(0, colon + 1);
    }
  }
  return Parser(std::move(input)).run_relative(base);
}

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (path.starts_with("//")) {
    // Without "/." the path's empty first segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

}  // namespace tavlo
