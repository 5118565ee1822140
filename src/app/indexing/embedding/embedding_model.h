#pragma once
// A loaded sentence-embedding model: its tokenizer and its inference session, and the embedding
// of texts into one L2-normalised vector each, pooled from the first (CLS) position.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/indexing/embedding/onnx_session.h"
#include "app/indexing/embedding/tokenizer.h"
#include "base/error.h"

namespace tavlo::app::embedding {

// What a search query is wrapped in before it is embedded; passages are embedded as they are.
inline constexpr std::string_view kQueryInstruction =
    "Represent this sentence for searching relevant passages: ";

class EmbeddingModel {
 public:
  // `dimension` is the vector length the model must give; `max_tokens` bounds every input,
  // special tokens included.
  EmbeddingModel(Tokenizer tokenizer, OnnxSession session, std::size_t dimension,
                 std::size_t max_tokens);

  const Tokenizer& tokenizer() const { return tokenizer_; }
  const OnnxSession& session() const { return session_; }
  std::size_t dimension() const { return dimension_; }
  std::size_t max_tokens() const { return max_tokens_; }

  // One vector per text, in order; each text is cut to max_tokens tokens.
  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) const;
  Result<std::vector<float>> embed_text(std::string_view text) const;
  // The query's vector: kQueryInstruction followed by the query.
  Result<std::vector<float>> embed_query(std::string_view query) const;
  // The vector of one encoded text (ids, type ids; every token attended to).
  Result<std::vector<float>> embed_encoding(const Encoding& encoding) const;

 private:
  Tokenizer tokenizer_;
  OnnxSession session_;
  std::size_t dimension_;
  std::size_t max_tokens_;
};

}  // namespace tavlo::app::embedding
