/*
 * Decides whether a name may become a collection's directory, going from whole-name checks to a
 * byte-by-byte scan and then the device names. The first broken rule ends the check with its
 * reason.
 */
#include "helvodb/database/collection_name.h"

#include <string>

#include "base/utf8.h"

namespace helvodb {

namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The character that starts at `at`: one byte for ASCII, the whole UTF-8 sequence otherwise, or
// U+FFFD when the bytes there are not valid UTF-8.
std::string character_at(std::string_view name, std::size_t at) {
  const auto lead = static_cast<unsigned char>(name[at]);
  std::size_t length = 1;
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  // substr stops at the end of the name, so a sequence cut short fails the size test: a final lone
  // 0xC3 asks for 2 bytes, gets 1 and is shown as U+FFFD.
  const std::string_view piece = name.substr(at, length);
  if (piece.size() == length && tavlo::is_valid_utf8(piece)) return std::string(piece);
  return "\xEF\xBF\xBD";
}

bool reserved_device_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // "com5" matches, while "COM0" and "COM10" do not.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

HelvoResult<void> validate_collection_name(std::string_view name) {
  auto fail = [&](std::string reason) {
    return helvo_fail(herr::InvalidCollectionName{std::string(name), std::move(reason)});
  };
  if (name.empty()) return fail("must not be empty");
  if (name.size() > kMaxCollectionNameBytes) {
    return fail("exceeds maximum length of " + std::to_string(kMaxCollectionNameBytes) +
                " characters");
  }
  // The scan below would refuse the dots too; testing them first gives these two names their own
  // reason.
  if (name == "." || name == "..") return fail("path traversal is not allowed");
  if (name.front() == '-') return fail("must not start with a hyphen");
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!allowed(name[i])) {
      // Each byte before i passed as ASCII, so i is where a character starts and the reason can
      // quote it whole.
      return fail("contains forbidden character '" + character_at(name, i) +
                  "'; only ASCII letters, digits, underscores, and hyphens are allowed");
    }
  }
  // A dot has been refused by now, so the device names need no comparison with an extension.
  if (reserved_device_name(name)) return fail("is a Windows reserved device name");
  return {};
}

bool reserved_for_agent_memory(std::string_view name) {
  return name == "_semantic_memory" || name == "_episodic_memory" || name == "_procedural_memory";
}

}  // namespace helvodb
