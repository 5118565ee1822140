#pragma once
// The patterns of a tokenizer description's Split and Replace steps: a literal text, or a
// regular expression compiled with Oniguruma (its default syntax, UTF-8). A pattern is shared by
// the copies of a tokenizer and only read after it is made.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavlo::app::embedding {

// A byte range [first, second) of a text.
using ByteSpan = std::pair<std::size_t, std::size_t>;

class TextPattern {
 public:
  static TextPattern literal(std::string text);
  // A compile error is kind invalid_input: "Invalid tokenizer pattern: {reason}".
  static Result<TextPattern> regex(std::string_view pattern);

  // Every non-empty, non-overlapping match in `text`, left to right, appended to `out`. A search
  // that exceeds the regex engine's retry limits is an error, not a partial answer.
  Result<void> find_all(std::string_view text, std::vector<ByteSpan>& out) const;

 private:
  struct Compiled;
  std::string literal_;
  std::shared_ptr<const Compiled> regex_;
};

}  // namespace tavlo::app::embedding
