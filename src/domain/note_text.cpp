#include "domain/note_text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/utf8.h"

namespace tavlo::domain {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

bool is_cased(char32_t c) {
  if (c == kInvalid) return false;
  const auto cp = static_cast<utf8proc_int32_t>(c);
  return utf8proc_islower(cp) || utf8proc_isupper(cp) ||
         utf8proc_category(cp) == UTF8PROC_CATEGORY_LT;
}

// Case_Ignorable: marks, format characters, modifier letters and symbols, and the word-internal
// punctuation of the word-break rules (apostrophes, full stop, colon, middle dots).
bool is_case_ignorable(char32_t c) {
  if (c == kInvalid) return false;
  switch (c) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0x5E:
    case 0x60:
    case 0xA8:
    case 0xAD:
    case 0xAF:
    case 0xB4:
    case 0xB7:
    case 0xB8:
    case 0x387:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// Final_Sigma: a cased letter (case-ignorables skipped) before, and none after.
bool is_final_sigma(std::string_view text, std::size_t start, std::size_t end) {
  bool cased_before = false;
  for (std::size_t pos = start; pos > 0;) {
    char32_t c = decode_previous(text, pos);
    if (c == kInvalid) break;
    std::size_t len = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    pos -= len;
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t pos = end; pos < text.size();) {
    char32_t c = decode_next(text, pos);
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

}  // namespace

bool is_white_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85) return true;
  if (c < 0xA0 || c == kInvalid) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

char32_t decode_next(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  utf8proc_int32_t cp = 0;
  const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                    static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (len <= 0) {
    ++pos;
    return kInvalid;
  }
  pos += static_cast<std::size_t>(len);
  return static_cast<char32_t>(cp);
}

char32_t decode_previous(std::string_view text, std::size_t end) {
  if (end == 0) return kInvalid;
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  std::size_t pos = start;
  char32_t c = decode_next(text, pos);
  return pos == end ? c : kInvalid;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_next(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    char32_t c = decode_previous(text, end);
    if (c == kInvalid || !is_white_space(c)) break;
    end -= c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return text.substr(begin, end - begin);
}

std::string lowercase(std::string_view text) {
  std::string out;
  append_lowercase(out, text);
  return out;
}

bool is_ascii(std::string_view text) {
  std::size_t pos = 0;
  std::uint64_t any = 0;
#if defined(__SSE2__)
  // Sixty-four bytes a step, their high bits gathered once at the end.
  __m128i high = _mm_setzero_si128();
  for (; pos + 64 <= text.size(); pos += 64) {
    const auto* at = reinterpret_cast<const __m128i*>(text.data() + pos);
    high = _mm_or_si128(
        high, _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                           _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3))));
  }
  if (_mm_movemask_epi8(high) != 0) return false;
#endif
  for (std::uint64_t word = 0; pos + 8 <= text.size(); pos += 8) {
    std::memcpy(&word, text.data() + pos, 8);
    any |= word;
  }
  for (; pos < text.size(); ++pos) any |= static_cast<unsigned char>(text[pos]);
  return (any & 0x8080808080808080ULL) == 0;
}

namespace {

// The byte that lowers to `c` besides `c` itself (its capital), or `c`.
char ascii_capital_of(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool folded_equal(const char* text, std::string_view lowered) {
  for (std::size_t k = 0; k < lowered.size(); ++k)
    if (ascii_lower(text[k]) != lowered[k]) return false;
  return true;
}

}  // namespace

namespace {

#if defined(__x86_64__)
// What the 32-place stretch of find_lowered found: a match, or where it stopped and whether a
// byte it read had its high bit set.
struct WideFind {
  std::size_t found = std::string_view::npos;
  bool high = false;
};

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// find_lowered's loop with 32-byte vectors, from `at` (moved on to the first place it did not
// try) while both loads of a step lie in the text; a note's first listing runs it over every
// note, so it takes half the steps of the 16-byte one. `lowered` holds at least two bytes.
template <bool kCheck>
__attribute__((target("avx2"))) WideFind find_lowered_wide(std::string_view text,
                                                           std::string_view lowered,
                                                           std::size_t last, std::size_t& at) {
  WideFind out;
  const __m256i first = _mm256_set1_epi8(lowered[0]);
  const __m256i first_capital = _mm256_set1_epi8(ascii_capital_of(lowered[0]));
  const __m256i second = _mm256_set1_epi8(lowered[1]);
  const __m256i second_capital = _mm256_set1_epi8(ascii_capital_of(lowered[1]));
  __m256i high = _mm256_setzero_si256();
  for (; at + 32 <= last + 1 && at + 33 <= text.size(); at += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at + 1));
    if constexpr (kCheck) high = _mm256_or_si256(high, a);
    const __m256i hit = _mm256_and_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(a, first_capital)),
        _mm256_or_si256(_mm256_cmpeq_epi8(b, second), _mm256_cmpeq_epi8(b, second_capital)));
    for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit)); mask != 0;
         mask &= mask - 1) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (folded_equal(text.data() + place, lowered)) {
        out.found = place;
        return out;
      }
    }
  }
  if constexpr (kCheck) out.high = _mm256_movemask_epi8(high) != 0;
  return out;
}
#endif

// find_in_ascii_lowered, gathering the high bits of the bytes it reads into `high` when
// `kCheck`: a first match returns at once, so its caller checks the text whole (is_ascii).
template <bool kCheck>
std::size_t find_lowered(std::string_view text, std::string_view lowered, bool* ascii) {
  if (lowered.empty()) return 0;
  if (lowered.size() > text.size()) return std::string_view::npos;
  const std::size_t last = text.size() - lowered.size();  // the last place a match may start
  std::size_t at = 0;
#if defined(__x86_64__)
  if (lowered.size() >= 2 && has_avx2()) {
    const WideFind wide = find_lowered_wide<kCheck>(text, lowered, last, at);
    if (wide.found != std::string_view::npos) return wide.found;
    if constexpr (kCheck) {
      if (wide.high) {
        *ascii = false;
        return std::string_view::npos;
      }
    }
  }
#endif
#if defined(__SSE2__)
  // Sixteen places at a time: those whose first two bytes lower to the needle's are checked.
  if (lowered.size() >= 2) {
    const __m128i first = _mm_set1_epi8(lowered[0]);
    const __m128i first_capital = _mm_set1_epi8(ascii_capital_of(lowered[0]));
    const __m128i second = _mm_set1_epi8(lowered[1]);
    const __m128i second_capital = _mm_set1_epi8(ascii_capital_of(lowered[1]));
    __m128i high = _mm_setzero_si128();
    for (; at + 16 <= last + 1 && at + 17 <= text.size(); at += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + 1));
      if constexpr (kCheck) high = _mm_or_si128(high, a);
      const __m128i hit =
          _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(a, first_capital)),
                        _mm_or_si128(_mm_cmpeq_epi8(b, second), _mm_cmpeq_epi8(b, second_capital)));
      for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
        const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
        if (folded_equal(text.data() + place, lowered)) return place;
      }
    }
    if constexpr (kCheck) {
      // The bytes from `at` on are checked with the rest below.
      if (_mm_movemask_epi8(high) != 0) {
        *ascii = false;
        return std::string_view::npos;
      }
    }
  }
#endif
  if constexpr (kCheck) {
    // The bytes the loop above did not read (all of them without it).
    if (!is_ascii(text.substr(at))) {
      *ascii = false;
      return std::string_view::npos;
    }
  }
  for (; at <= last; ++at)
    if (folded_equal(text.data() + at, lowered)) return at;
  return std::string_view::npos;
}

}  // namespace

std::size_t find_in_ascii_lowered(std::string_view text, std::string_view lowered) {
  return find_lowered<false>(text, lowered, nullptr);
}

AsciiFind find_in_text_if_ascii(std::string_view text, std::string_view lowered) {
  AsciiFind out;
  out.found = find_lowered<true>(text, lowered, &out.ascii);
  // A match returns before the rest is read; an empty or too long needle reads nothing.
  if (out.ascii &&
      (out.found != std::string_view::npos || lowered.empty() || lowered.size() > text.size()))
    out.ascii = is_ascii(text);
  if (!out.ascii) out.found = std::string_view::npos;
  return out;
}

void append_lowercase(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {  // fast path for runs of ASCII
      // The run is lowered straight into the output's room, which is sized for the rest of the
      // text and cut back to what the run filled.
      const std::size_t base = out.size();
      out.resize_and_overwrite(base + (text.size() - pos), [&](char* buffer, std::size_t) {
        char* to = buffer + base;
        // Eight bytes at a time while none has its high bit set: with bytes below 0x80 no sum
        // carries into the next byte, so each byte's high bit tells whether it is >= 'A' and
        // whether it is > 'Z', and the difference marks the capitals that get 0x20.
        for (std::uint64_t word = 0; pos + 8 <= text.size(); pos += 8, to += 8) {
          std::memcpy(&word, text.data() + pos, 8);
          constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
          if ((word & kHigh) != 0) break;
          const std::uint64_t at_least_a = word + 0x3F3F3F3F3F3F3F3FULL;  // 0x80 - 'A'
          const std::uint64_t above_z = word + 0x2525252525252525ULL;     // 0x80 - ('Z' + 1)
          word |= ((at_least_a & ~above_z) & kHigh) >> 2;
          std::memcpy(to, &word, 8);
        }
        for (; pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80; ++pos) {
          const char c = text[pos];
          *to++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        return static_cast<std::size_t>(to - buffer);
      });
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = decode_next(text, pos);
    if (c == kInvalid) {
      out += text[start];
    } else if (c == 0x130) {  // capital I with dot above: i followed by combining dot above
      out += "i\xCC\x87";
    } else if (c == 0x3A3) {
      append_utf8(out, is_final_sigma(text, start, pos) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t piece_start = 0;
  bool in_piece = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const bool space = is_white_space(decode_next(text, pos));
    if (space && in_piece) {
      pieces.push_back(text.substr(piece_start, start - piece_start));
      in_piece = false;
    } else if (!space && !in_piece) {
      piece_start = start;
      in_piece = true;
    }
  }
  if (in_piece) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::string_view first_characters(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) decode_next(text, pos);
  return text.substr(0, pos);
}

}  // namespace tavlo::domain
