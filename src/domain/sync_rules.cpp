/*
 * Decides which bundles, pairing codes, paths and presence texts are acceptable for sync. The
 * validators run their checks in a fixed order and return the first failure, building on small
 * text predicates that neither allocate nor keep state. Changing a rule here changes what is
 * accepted on both the sending and the receiving side.
 */
#include "domain/sync_rules.h"

#include <algorithm>

#include "base/base64.h"
#include "domain/relay_address.h"

namespace tavlo::domain {

namespace {

bool is_web_stem_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

bool is_web_path_under(std::string_view path, std::string_view prefix) {
  constexpr std::string_view suffix = ".md";
  // This guarantees a nonempty stem and keeps the subtraction below from underflowing:
  // "web/index/.md" is exactly prefix plus suffix and is refused.
  if (path.size() <= prefix.size() + suffix.size()) return false;
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  // The 3 is the length of suffix. As "/" is not a stem character, deeper directories are refused
  // too.
  const std::string_view stem = path.substr(prefix.size(), path.size() - prefix.size() - 3);
  return std::all_of(stem.begin(), stem.end(), is_web_stem_char);
}

bool has_only_plain_components(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Without a further slash the count is huge and substr clamps it to the end. An empty path, a
    // doubled slash and a trailing slash each produce an empty component and fail.
    const std::string_view component = path.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool repeats_word(std::string_view text, std::string_view word) {
  // The word must not be empty, since its size is the divisor.
  if (text.empty() || text.size() % word.size() != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += word.size()) {
    if (text.substr(i, word.size()) != word) return false;
  }
  return true;
}

}  // namespace

bool is_identity_token(std::string_view text) {
  return text.size() == kIdentityTokenLength && is_base64url_alphabet(text);
}

bool is_web_sync_path(std::string_view path) {
  return is_web_path_under(path, "web/history/") || is_web_path_under(path, "web/index/");
}

Result<> validate_plain_bundle(const PlainBundle& bundle) {
  if (bundle.protocol_version != kSyncProtocolVersion || bundle.changes.empty()) {
    return fail("Invalid empty or unsupported sync bundle");
  }
  if (!is_identity_token(bundle.device_id)) return fail("Invalid device identity");
  for (const DocumentChange& change : bundle.changes) {
    const std::string_view path = change.path;
    // The prefix test alone would admit "notes/../x.md"; the component check below is what refuses
    // it.
    const bool known_area =
        path.starts_with("notes/") || path.starts_with("daily/") || is_web_sync_path(path);
    if (!known_area || !path.ends_with(".md")) {
      return fail("Sync bundles may contain only note and daily Markdown paths");
    }
    if (!has_only_plain_components(path)) return fail("Invalid synchronized note path");
    if (!is_strict_base64url(change.vimo)) return fail("Invalid Vimo update encoding");
  }
  return {};
}

Result<> validate_pairing_code(const PairingCode& code) {
  if (code.protocol_version != kSyncProtocolVersion) {
    return fail("Unsupported sync protocol version");
  }
  if (!is_identity_token(code.garden_id)) return fail("Invalid Garden identity");
  if (!is_identity_token(code.capability)) return fail("Invalid Relay capability");
  if (!is_identity_token(code.garden_key)) return fail("Invalid Garden key");
  // Checked last, and its error is passed on unchanged.
  return check_relay_url(code.relay_url);
}

PairingCodeSummary pairing_code_summary(const PairingCode& code) {
  return PairingCodeSummary{code.relay_url, code.garden_id};
}

Result<SyncPresenceState> decode_sync_presence_state(std::string_view text) {
  // "presentpresent" reads as present, while "presentdeleted" has a fitting length but matches
  // neither word.
  if (repeats_word(text, "present")) return SyncPresenceState::present;
  if (repeats_word(text, "deleted")) return SyncPresenceState::deleted;
  return fail("Invalid sync presence state");
}

}  // namespace tavlo::domain
