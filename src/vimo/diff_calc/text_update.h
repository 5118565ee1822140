#pragma once
// Whole-text updates: make a text hold a given new string through the few inserts and deletes
// that a diff finds, by Unicode scalar values (the character update) or by whole lines (the line
// update), so that saving records only what changed. Every edit is applied to the target as the
// diff reports it; positions and lengths count Unicode scalar values.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vimo/core/errors.h"

namespace vimo {

// What an update edits: the text handler, or a plain buffer.
class TextEditTarget {
 public:
  virtual ~TextEditTarget() = default;
  virtual VimoResult<> insert(std::size_t pos, std::string_view text) = 0;
  virtual VimoResult<> remove(std::size_t pos, std::size_t len) = 0;
};

struct TextUpdateOptions {
  // Absent: the diff runs to its end.
  std::optional<double> time_limit_ms;
  bool prefer_grouped_edits = false;
};

// The time limit passed; the edits made before it stay in the text.
struct TextUpdateTimeout {
  std::string message() const { return "Timeout"; }
  bool operator==(const TextUpdateTimeout&) const = default;
};

// A timeout, or the error of an edit the target refused (the update stops there; the edits
// before it stay).
using TextUpdateError = std::variant<TextUpdateTimeout, VimoError>;
using TextUpdateResult = std::expected<void, TextUpdateError>;

// `current` is the target's content, read once by the caller; both texts are valid UTF-8.
TextUpdateResult update_text(TextEditTarget& target, std::string_view current,
                             std::string_view next, const TextUpdateOptions& options);
TextUpdateResult update_text_by_line(TextEditTarget& target, std::string_view current,
                                     std::string_view next, const TextUpdateOptions& options);

}  // namespace vimo
