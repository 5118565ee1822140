#include "base/utf8.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavlo {

#if defined(__x86_64__)
namespace {

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// How many bytes of the ASCII run that `s` (of `n` bytes) begins with are found in 128-byte
// steps of 32-byte vectors; the rest is left to the loops below. A first listing checks every
// note file whole, and most are ASCII from their first byte to their last.
__attribute__((target("avx2"))) std::size_t wide_ascii_prefix(const unsigned char* s,
                                                              std::size_t n) {
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const auto* at = reinterpret_cast<const __m256i*>(s + i);
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(at), _mm256_loadu_si256(at + 1)),
                        _mm256_or_si256(_mm256_loadu_si256(at + 2), _mm256_loadu_si256(at + 3)));
    if (_mm256_movemask_epi8(any) != 0) break;
  }
  return i;
}

}  // namespace
#endif

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
#if defined(__x86_64__)
  // Once, from the first byte: a text that is not ASCII goes on with the loops below.
  if (n >= 128 && has_avx2()) i = wide_ascii_prefix(s, n);
#endif
  while (i < n) {
    // ASCII fast path over long ASCII runs (note texts are mostly ASCII, are checked several
    // times per save, and a Garden's first listing checks every one): 64 bytes at a time where
    // the processor has 16-byte vectors (a byte's high bit is its lane's sign), else 32, then
    // eight.
#if defined(__SSE2__)
    while (i + 64 <= n) {
      const auto* at = reinterpret_cast<const __m128i*>(s + i);
      const __m128i any =
          _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                       _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
#endif
    while (i + 32 <= n) {
      std::uint64_t words[4];
      __builtin_memcpy(words, s + i, sizeof words);
      if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t word;
      __builtin_memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return Utf8Fault{i, 1};
    }
    // Walk the continuation bytes; the fault length is the valid prefix of the sequence
    // (at least 1), which is how the error texts count it.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, 0};
      const unsigned char b = s[i + k];
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Fault& fault) {
  if (fault.error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(fault.error_len) + " bytes from index " +
         std::to_string(fault.valid_up_to);
}

std::string lossy_utf8(std::string_view bytes) {
  auto fault = find_utf8_fault(bytes);
  if (!fault) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (fault) {
    out.append(bytes.substr(0, fault->valid_up_to));
    append_utf8(out, U'\uFFFD');
    if (fault->error_len == 0) return out;  // the input ended inside the character
    bytes.remove_prefix(fault->valid_up_to + fault->error_len);
    fault = find_utf8_fault(bytes);
  }
  out.append(bytes);
  return out;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string_view first_scalar_values(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back off over continuation bytes to the start of the character the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace tavlo
