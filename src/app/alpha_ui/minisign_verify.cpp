/*
 * Parses minisign key and signature text into fixed-size fields and checks a message against them
 * with libsodium. Parsing judges the form alone: line count, comment prefixes, decoded lengths and
 * the algorithm mark. A parsed signature therefore proves nothing, and its trusted comment is not
 * authenticated until verify_minisign has returned true for it. That function compares the key
 * ids, then checks the signature over the message digest, then the one over signature and comment.
 */
#include "app/alpha_ui/minisign_verify.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/base64.h"

namespace tavlo::app {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::unexpected<Error> malformed() {
  return fail(ErrorKind::invalid_input, "malformed minisign text");
}

// The lines of `text`, each without its "\n" (and a "\r" before it); a final line without a
// newline counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\nb\n" gives two lines, since nothing follows the last newline, but "a\nb\n\n" gives three.
  // The parsers compare the count exactly, so an extra blank line at the end makes the text
  // malformed. The views point into `text`.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // Copies N bytes without looking at the length, so callers must have checked that `bytes` holds
  // at least N.
  std::memcpy(out.data(), bytes.data(), N);
}

bool sodium_ready() {
  // sodium_init returns 0 on first success, 1 when already initialised and -1 on failure. The
  // static runs it once, even with several threads, and a failure is kept for the life of the
  // process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return malformed();
  const auto raw = base64_decode(lines[1]);
  // 42 = 2 mark + 8 id + 32 key bytes. The fixed offsets below rely on this exact size.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return malformed();
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return malformed();
  const auto raw = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  // 74 = 2 mark + 8 id + 64 signature bytes. Both sizes must hold before the copies below, which
  // do not check them.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return malformed();
  MinisignSignature sig;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm != "Ed") {
    return malformed();
  }
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  // Kept byte for byte, spaces included, because the global signature covers exactly this text;
  // trimming it would make verification fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(sig.global_signature, *global);
  return sig;
}

bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view message) {
  if (!sodium_ready() || !signature.prehashed || signature.key_id != key.key_id) return false;
  // crypto_generichash is BLAKE2b and its largest output is 64 bytes, the 512-bit digest the
  // prehashed form signs. The null key with length 0 selects the unkeyed hash.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0)
    return false;
  // The signed text is the 64 raw signature bytes followed directly by the comment, so a 20-byte
  // comment gives 84 bytes.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(global_message.data()),
                                     global_message.size(), key.key.data()) == 0;
}

}  // namespace tavlo::app
