/*
 * Maps user-typed option texts to engine values by normalizing the text first and then comparing
 * it with lower-case literals. Input is decoded to code points, so trimming and case mapping see
 * whole characters, and is then encoded back to UTF-8. Metric and storage mode names are trimmed
 * as well as lower-cased, while search quality is only lower-cased and may carry numbers after a
 * colon. The two functions ending in from_str wrap the optional parsers and add a refusal text.
 */
#include "helvodb/core/options.h"

#include <utf8proc.h>

#include <string>
#include <vector>

namespace helvodb {
namespace {

// Expects a decoded code point, never a raw byte: 0x85 and 0xA0 also occur as continuation bytes
// inside other UTF-8 characters.
bool is_white_space(utf8proc_int32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
      (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
      c == 0x3000) {
    return true;
  }
  return false;
}

// Code points of `text`; an invalid byte becomes U+FFFD so that nothing is dropped silently.
std::vector<utf8proc_int32_t> code_points(std::string_view text) {
  std::vector<utf8proc_int32_t> out;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // Advancing one byte after a decoding error guarantees that the loop ends and resumes at the
    // next byte: "a", 0xFF, "b" yields three code points with U+FFFD in the middle.
    if (n <= 0) {
      c = 0xFFFD;
      n = 1;
    }
    out.push_back(c);
    p += n;
    left -= n;
  }
  return out;
}

void append_utf8(std::string& out, utf8proc_int32_t c) {
  // Four bytes hold the longest UTF-8 form of a code point.
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string lower(const std::vector<utf8proc_int32_t>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    // Full lower-casing differs from the simple mapping only for U+0130 (I with dot above).
    if (cps[i] == 0x130) {
      // One code point becomes two here, so the result can hold more characters than the input
      // range.
      append_utf8(out, 'i');
      append_utf8(out, 0x307);
    } else {
      append_utf8(out, utf8proc_tolower(cps[i]));
    }
  }
  return out;
}

// Digits with at most one leading "+", fitting 64 bits.
std::optional<std::uint64_t> read_number(std::string_view part) {
  // Only one sign is removed, so "++5" fails at the digit test and a lone "+" is refused as empty.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string trim_and_lower(std::string_view text) {
  auto cps = code_points(text);
  // The kept range is half-open. For text that is all white space, from reaches to, the backward
  // loop does not run and the result is empty.
  std::size_t from = 0, to = cps.size();
  while (from < to && is_white_space(cps[from])) ++from;
  while (to > from && is_white_space(cps[to - 1])) --to;
  return lower(cps, from, to);
}

std::optional<DistanceMetric> parse_distance_metric(std::string_view text) {
  const std::string t = trim_and_lower(text);
  if (t == "cosine") return DistanceMetric::Cosine;
  if (t == "euclidean" || t == "l2") return DistanceMetric::Euclidean;
  if (t == "dot" || t == "dotproduct" || t == "inner" || t == "ip")
    return DistanceMetric::DotProduct;
  if (t == "hamming") return DistanceMetric::Hamming;
  if (t == "jaccard") return DistanceMetric::Jaccard;
  return std::nullopt;
}

std::expected<DistanceMetric, std::string> distance_metric_from_str(std::string_view text) {
  if (auto m = parse_distance_metric(text)) return *m;
  return std::unexpected(
      std::string("Unknown metric. Use: cosine, euclidean, l2, dot, dotproduct, inner, ip, "
                  "hamming, jaccard"));
}

std::optional<StorageMode> parse_storage_mode(std::string_view text) {
  const std::string t = trim_and_lower(text);
  if (t == "full" || t == "f32") return StorageMode::Full;
  if (t == "sq8" || t == "int8") return StorageMode::SQ8;
  if (t == "binary" || t == "bit") return StorageMode::Binary;
  if (t == "pq" || t == "product_quantization") return StorageMode::ProductQuantization;
  if (t == "rabitq") return StorageMode::RaBitQ;
  return std::nullopt;
}

std::expected<StorageMode, std::string> storage_mode_from_str(std::string_view text) {
  if (auto m = parse_storage_mode(text)) return *m;
  // Quotes the caller's text, not the normalized form, so the user sees exactly what was typed,
  // including spaces and capitals.
  return std::unexpected("Unknown storage mode '" + std::string(text) +
                         "'. Valid options: full, f32, sq8, int8, binary, bit, pq, "
                         "product_quantization, rabitq");
}

std::optional<SearchQuality> parse_search_quality(std::string_view text) {
  // Without the trimming step, " fast" matches nothing here, although " cosine" is accepted as a
  // metric.
  const auto cps = code_points(text);
  const std::string t = lower(cps, 0, cps.size());
  if (t == "fast") return quality::Fast{};
  if (t == "balanced") return quality::Balanced{};
  if (t == "accurate") return quality::Accurate{};
  if (t == "perfect") return quality::Perfect{};
  if (t == "auto" || t == "autotune" || t == "auto_tune") return quality::AutoTune{};
  constexpr std::string_view kCustom = "custom:";
  constexpr std::string_view kAdaptive = "adaptive:";
  // A view into t, so prefixes are matched after lower-casing and "CUSTOM:+64" gives Custom with
  // 64. It must not outlive t.
  std::string_view v = t;
  if (v.starts_with(kCustom)) {
    if (auto n = read_number(v.substr(kCustom.size()))) return quality::Custom{*n};
    return std::nullopt;
  }
  if (v.starts_with(kAdaptive)) {
    v.remove_prefix(kAdaptive.size());
    // For "adaptive:32:512" the remaining text is "32:512", the colon is at 2 and the parts are
    // "32" and "512". A second colon, as in "adaptive:1:2:3", is refused.
    const std::size_t colon = v.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view second = v.substr(colon + 1);
    if (second.find(':') != std::string_view::npos) return std::nullopt;
    auto min = read_number(v.substr(0, colon));
    auto max = read_number(second);
    // Keeps the rule that max is never below min; equal bounds are accepted.
    if (!min || !max || *max < *min) return std::nullopt;
    return quality::Adaptive{*min, *max};
  }
  return std::nullopt;
}

}  // namespace helvodb
