#pragma once
// Our tokenizer over a model's "tokenizer.json": the added (special) tokens, a normaliser
// (BertNormalizer, Replace, Sequence), a pre-tokeniser (BertPreTokenizer, Split, Sequence), the
// WordPiece model and the TemplateProcessing post-processor. Any other step is refused by its
// name. Every token keeps the byte range of the original text it came from, through every
// normalisation, so a range always starts and ends between two characters of that text.
//
// A Tokenizer is cheap to copy (its tables are shared and never change) and safe to use from
// several threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo::app::embedding {

// Bound on a tokenizer description read from disk.
inline constexpr std::uint64_t kTokenizerFileLimit = 32ull << 20;

struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  // Byte range of each token in the encoded text; a template's special token has [0, 0).
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> ends;

  std::size_t size() const { return ids.size(); }
};

struct EncodeOptions {
  bool add_special_tokens = true;  // apply the post-processor's template
  // Longest encoding, special tokens included; the text's tokens are cut at the end to fit.
  std::optional<std::size_t> max_length;
};

class Tokenizer {
 public:
  // Reads a description. A malformed one is kind invalid_input ("Invalid tokenizer description:
  // {what}"), an unsupported step too ("Unsupported tokenizer {part}: {type}").
  static Result<Tokenizer> from_json(std::string_view description);

  // Encodes UTF-8 text; text that is not UTF-8, or over 4 GiB, is refused (invalid_input).
  Result<Encoding> encode(std::string_view text, const EncodeOptions& options) const;

  // The id of the padding token of the description, or of "[PAD]", or 0.
  std::int64_t pad_id() const;

  struct Tables;  // the description's steps and vocabulary (tokenizer.cpp)

 private:
  std::shared_ptr<const Tables> tables_;
};

}  // namespace tavlo::app::embedding
