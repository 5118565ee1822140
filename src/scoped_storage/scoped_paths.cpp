/*
 * Turns the folder identifiers and paths a caller sends into checked values, or into an error.
 * Paths go through normalize_scoped_path; the optional and the non-empty variants wrap it and
 * differ in how they treat an empty result. Identifiers are trimmed and otherwise kept as given.
 * check_distinct_endpoints compares plain bytes, so it belongs after the other checks. No state is
 * kept between calls.
 */
#include "scoped_storage/scoped_paths.h"

#include <vector>

#include "base/error.h"

namespace tavlo::scoped_storage {

namespace {

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The white-space character of at most three bytes that starts at `text[pos]`, or 0. Every
// White_Space character is at most three bytes long in UTF-8.
std::size_t white_space_length_at(std::string_view text, std::size_t pos) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
  // the ASCII test below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && pos + 1 < text.size() && (byte(pos + 1) & 0xC0) == 0x80) {
    // C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, so the answer is 2.
    return is_white_space(((b0 & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu)) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && pos + 2 < text.size() && (byte(pos + 1) & 0xC0) == 0x80 &&
      (byte(pos + 2) & 0xC0) == 0x80) {
    const char32_t c =
        ((b0 & 0x0Fu) << 12) | ((byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// `text` without leading and trailing white space. Bytes that are not UTF-8 count as other
// characters.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_length_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Try the character ending at `end` for each length a white-space character can have.
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= end - begin && n == 0; ++len) {
      // The length must equal `len` so that the character ends exactly at `end`. A lone
      // continuation byte yields 0, and a longer try then reaches its lead byte.
      if (white_space_length_at(text, end - len) == len) n = len;
    }
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

ScopedResult<std::string> normalize_scoped_path(std::string_view path) {
  auto refuse = [&] {
    return std::unexpected(ScopedStorageError::invalid_path(std::string(path)));
  };
  // A copy, because `refuse` still needs `path` as received. The views in `kept` point into it, so
  // it must not change once splitting starts.
  std::string text(trim_white_space(path));
  if (text.empty()) return std::string();
  // Runs before the checks, so "..\x" is split and refused just like "../x".
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.front() == '/' || text.front() == '~') return refuse();
  if (text.find('\0') != std::string::npos) return refuse();

  std::vector<std::string_view> kept;
  std::string_view rest(text);
  for (std::size_t number = 0;; ++number) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // Parent steps are refused, not resolved: "a/../b" fails too.
    if (segment == "..") return refuse();
    // A drive or scheme prefix ("C:", "content:") is only looked for where the caller wrote it.
    if (number == 0 && segment.find(':') != std::string_view::npos) return refuse();
    // ".\docs//a/" splits into ".", "docs", "", "a" and "", keeps two of them and ends as
    // "docs/a".
    if (!segment.empty() && segment != ".") kept.push_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  std::string out;
  out.reserve(text.size());
  for (std::string_view segment : kept) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

ScopedResult<std::optional<std::string>> normalize_optional_scoped_path(
    const std::optional<std::string>& path) {
  if (!path) return std::optional<std::string>();
  std::string normalized = TAVLO_TRY(normalize_scoped_path(*path));
  // Covers "", blanks, "." and "./", which all normalise to nothing.
  if (normalized.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(normalized));
}

ScopedResult<std::string> check_folder_id(std::string_view folder_id) {
  std::string_view trimmed = trim_white_space(folder_id);
  if (trimmed.empty()) {
    return std::unexpected(ScopedStorageError::invalid_argument("folder_id must not be empty"));
  }
  return std::string(trimmed);
}

ScopedResult<std::string> check_scoped_path(std::string_view path) {
  auto normalized = normalize_scoped_path(path);
  // A refusal from normalize_scoped_path passes through unchanged; only a successful but empty
  // result is replaced.
  if (normalized && normalized->empty()) {
    return std::unexpected(ScopedStorageError::invalid_path("path must not be empty"));
  }
  return normalized;
}

ScopedResult<void> check_distinct_endpoints(std::string_view label, std::string_view from_folder,
                                            std::string_view from_path, std::string_view to_folder,
                                            std::string_view to_path) {
  // Unnormalised input would slip past: "docs/a" and "docs//a" name one file but differ as bytes.
  if (from_folder == to_folder && from_path == to_path) {
    return std::unexpected(ScopedStorageError::invalid_argument(
        std::string(label) + " source and destination must differ"));
  }
  return {};
}

}  // namespace tavlo::scoped_storage
