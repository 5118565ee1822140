#include "records/note/front_matter_scan.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "records/yaml/scalars.h"

namespace tavlo::records {

namespace {

// Whether the character at `at` of `s` is one the YAML parser takes as ordinary text on a line:
// no control character (a tab included), no line break other than LF such as U+0085, U+2028 or
// U+2029, no byte-order mark, no non-character, no invalid UTF-8. Advances `at` past it.
bool printable_at(std::string_view s, std::size_t& at) {
  // An ASCII byte is its own character: printable from space to tilde (a tab and a line feed
  // are not).
  if (const auto byte = static_cast<unsigned char>(s[at]); byte < 0x80) {
    ++at;
    return byte >= 0x20 && byte != 0x7F;
  }
  char32_t c = 0;
  const std::size_t n = yaml::decode_utf8(s, at, c);
  if (n == 0 || c == '\t' || c == '\n' || !yaml::is_raw_safe(c)) return false;
  at += n;
  return true;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Whether some byte of `x` is zero.
constexpr bool some_zero(std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; }

// The eight bytes at `at` of `s` as one word, when they are each printable ASCII (space to
// tilde): such a run is taken eight bytes at a time. Each test asks whether some byte is zero
// after a subtraction or an exclusive or; with no high bit set (tested first) a borrow can only
// mark bytes above one that is rightly marked, so each answer is exact.
std::optional<std::uint64_t> printable_word_at(std::string_view s, std::size_t at) {
  if (at + 8 > s.size()) return std::nullopt;
  std::uint64_t word = 0;
  std::memcpy(&word, s.data() + at, 8);
  if ((word & kHigh) != 0) return std::nullopt;
  if (((word - 0x20 * kOnes) & ~word & kHigh) != 0) return std::nullopt;  // a byte below space
  if (some_zero(word ^ (0x7F * kOnes))) return std::nullopt;
  return word;
}

// The same run with no '#' or ':', the bytes a plain value looks at twice.
bool plain_run_at(std::string_view s, std::size_t at) {
  const std::optional<std::uint64_t> word = printable_word_at(s, at);
  return word && !some_zero(*word ^ ('#' * kOnes)) && !some_zero(*word ^ (':' * kOnes));
}

// A quoted text may hold '#' and ':' (an update time does), so its runs are only printable.
bool all_printable(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    if (printable_word_at(s, at)) {
      at += 8;
      continue;
    }
    if (!printable_at(s, at)) return false;
  }
  return true;
}

// A plain value's text is its own when every character is printable and no " #" (a comment)
// and no ": " or final ":" (a mapping value) is in it: one pass over it.
bool plain_text_is_literal(std::string_view value) {
  for (std::size_t at = 0; at < value.size();) {
    // No '#' and no ':' in the run, so neither test below can refuse one of its bytes.
    if (plain_run_at(value, at)) {
      at += 8;
      continue;
    }
    const char c = value[at];
    if (c == '#' && at > 0 && value[at - 1] == ' ') return false;
    if (c == ':' && (at + 1 == value.size() || value[at + 1] == ' ')) return false;
    if (!printable_at(value, at)) return false;
  }
  return true;
}

// The text of a value written after "key: ", when it is one the scanner is sure of: a view of
// `value` where the text is written as it stands (every value of the common form), else of
// `unquoted`, where a single-quoted text with a doubled quote is made. A listing scans every
// note's front matter, so the text is copied only into the field that keeps it.
std::optional<std::string_view> scalar_text(std::string_view value, std::string& unquoted) {
  if (value.empty()) return std::nullopt;  // a null, or a value on the next lines
  const char first = value.front();
  if (first == '\'') {
    // Single quotes: '' stands for one quote; the closing quote ends the line.
    std::string_view text;
    bool built = false;  // a doubled quote was met: the text is made in `unquoted`
    std::size_t at = 1;
    for (;;) {
      const std::size_t quote = value.find('\'', at);
      if (quote == std::string_view::npos) return std::nullopt;  // goes on past the line
      const bool doubled = quote + 1 < value.size() && value[quote + 1] == '\'';
      if (doubled && !built) {
        unquoted.clear();
        built = true;
      }
      if (built) unquoted.append(value.substr(at, quote - at));
      if (doubled) {
        unquoted += '\'';
        at = quote + 2;
        continue;
      }
      if (quote + 1 != value.size()) return std::nullopt;
      text = built ? std::string_view(unquoted) : value.substr(1, quote - 1);
      break;
    }
    if (!all_printable(text)) return std::nullopt;
    return text;
  }
  if (first == '"') {
    // Double quotes without escapes only.
    if (value.size() < 2 || value.back() != '"') return std::nullopt;
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find_first_of("\"\\") != std::string_view::npos || !all_printable(inner))
      return std::nullopt;
    return inner;
  }
  // A plain scalar: no indicator first, no comment, no mapping value inside, no trailing
  // space the parser would trim, and not a spelling of null.
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@` ";
  if (kIndicators.find(first) != std::string_view::npos) return std::nullopt;
  if (value.back() == ' ' || yaml::is_null_text(value) || !plain_text_is_literal(value))
    return std::nullopt;
  return value;
}

// Reads the front matter into `out`, which is left half filled when the form is not the common one.
bool scan_into(std::string_view front_matter, Metadata& out) {
  if (front_matter.ends_with('\n')) front_matter.remove_suffix(1);
  if (front_matter.empty()) return false;
  std::string unquoted;  // a value's text with its doubled quotes made single (scalar_text)
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = front_matter.find('\n', start);
    std::string_view line =
        front_matter.substr(start, end == std::string_view::npos ? end : end - start);
    // A file saved with CRLF line ends: the CR before a line's LF (or at the front matter's
    // end) is part of the break, as for the parser. Any other CR is left to the parser.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    while (value.starts_with(' ')) value.remove_prefix(1);
    const std::optional<std::string_view> text = scalar_text(value, unquoted);
    if (!text) return false;
    std::optional<std::string>* slot = nullptr;
    if (key == "id") {
      slot = &out.id;
    } else if (key == "title") {
      slot = &out.title;
    } else if (key == "date") {
      slot = &out.date;
    } else if (key == "updated_at") {
      slot = &out.updated_at;
    } else if (key == "kind") {
      if (out.kind) return false;
      if (*text == "note") {
        out.kind = domain::NoteKind::note;
      } else if (*text == "daily") {
        out.kind = domain::NoteKind::daily;
      } else {
        return false;
      }
    } else {
      return false;
    }
    if (slot != nullptr) {
      if (*slot) return false;  // a repeated key: the parser decides
      slot->emplace(*text);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<Metadata> scan_simple_note_metadata(std::string_view front_matter) {
  // Made where the caller keeps it (a listing scans every note, and the record is large).
  std::optional<Metadata> out(std::in_place);
  if (!scan_into(front_matter, *out)) out.reset();
  return out;
}

}  // namespace tavlo::records
