/*
 * Finds the byte ranges where a tokenizer step's pattern matches, either by plain substring search
 * or with an Oniguruma regular expression. A pattern holds a compiled regex or, when that pointer
 * is null, a literal, and the search branches on it. The library is initialised on the first
 * compile, so a regex search cannot precede it.
 */
#include "app/indexing/embedding/text_pattern.h"

#include <oniguruma.h>

#include <mutex>

namespace tavlo::app::embedding {
namespace {

// Backtracking bounds for patterns that come from a downloaded file: a pathological pattern
// fails the encoding instead of running for minutes.
constexpr unsigned long kRetryLimitInMatch = 10'000'000;
// Bounds the retries of one whole search, summed over the start positions it tries; the limit
// above bounds the attempt at a single position.
constexpr unsigned long kRetryLimitInSearch = 50'000'000;

void init_oniguruma_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    onig_set_retry_limit_in_match(kRetryLimitInMatch);
    onig_set_retry_limit_in_search(kRetryLimitInSearch);
  });
}

std::string onig_message(int code, OnigErrorInfo* info = nullptr) {
  OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN] = {};
  if (info != nullptr)
    onig_error_code_to_str(text, code, info);
  else
    onig_error_code_to_str(text, code);
  return reinterpret_cast<const char*>(text);
}

struct RegionDeleter {
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

}  // namespace

struct TextPattern::Compiled {
  OnigRegex regex = nullptr;
  // Runs when the last pattern sharing this regex goes away.
  ~Compiled() {
    if (regex != nullptr) onig_free(regex);
  }
};

TextPattern TextPattern::literal(std::string text) {
  TextPattern pattern;
  pattern.literal_ = std::move(text);
  return pattern;
}

Result<TextPattern> TextPattern::regex(std::string_view source) {
  init_oniguruma_once();
  auto compiled = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(source.data());
  const int rc = onig_new(&compiled->regex, begin, begin + source.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    // The destructor frees a non-null handle, so a failed compile must leave none behind.
    compiled->regex = nullptr;
    return fail(ErrorKind::invalid_input, "Invalid tokenizer pattern: " + onig_message(rc, &info));
  }
  TextPattern pattern;
  pattern.regex_ = std::move(compiled);
  return pattern;
}

Result<void> TextPattern::find_all(std::string_view text, std::vector<ByteSpan>& out) const {
  if (!regex_) {
    // An empty literal would be found again at the same offset without end, since the step below
    // is its length.
    if (literal_.empty()) return {};
    for (std::size_t at = text.find(literal_); at != std::string_view::npos;
         at = text.find(literal_, at + literal_.size()))
      out.emplace_back(at, at + literal_.size());
    return {};
  }
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  if (!region) return fail(ErrorKind::other, "Out of memory");
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t from = 0;
  while (from <= text.size()) {
    // The full text is passed with a moving start, so look-behind and anchors still see what
    // precedes `from`.
    const int at =
        onig_search(regex_->regex, begin, end, begin + from, end, region.get(), ONIG_OPTION_NONE);
    // Mismatch is itself a negative code, so it has to be told apart before the error test.
    if (at == ONIG_MISMATCH) break;
    if (at < 0)
      return fail(ErrorKind::invalid_input, "Tokenizer pattern failed: " + onig_message(at));
    const auto start = static_cast<std::size_t>(region->beg[0]);
    const auto stop = static_cast<std::size_t>(region->end[0]);
    if (stop > start) {
      out.emplace_back(start, stop);
      from = stop;
      continue;
    }
    // An empty match: step over one whole character so the next search starts on a boundary.
    if (start >= text.size()) break;
    // With "é" (2 bytes) at offset 0, an empty match there moves `from` to 2, not 1.
    std::size_t next = start + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    from = next;
  }
  return {};
}

}  // namespace tavlo::app::embedding
