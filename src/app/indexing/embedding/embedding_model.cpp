/*
 * Turns a text into one unit-length vector. The tokenizer produces ids, the ONNX session runs on
 * them, and embed_encoding checks, copies and normalises the output; the other embedding methods
 * all end there. The methods are const and keep nothing between calls.
 */
#include "app/indexing/embedding/embedding_model.h"

#include <cmath>
#include <utility>

namespace tavlo::app::embedding {

EmbeddingModel::EmbeddingModel(Tokenizer tokenizer, OnnxSession session, std::size_t dimension,
                               std::size_t max_tokens)
    : tokenizer_(std::move(tokenizer)),
      session_(std::move(session)),
      dimension_(dimension),
      max_tokens_(max_tokens) {}

Result<std::vector<float>> EmbeddingModel::embed_encoding(const Encoding& encoding) const {
  if (encoding.ids.empty()) return fail(ErrorKind::invalid_input, "Nothing to embed");
  const std::vector<std::int64_t> mask(encoding.ids.size(), 1);
  const OnnxOutput output = TAVLO_TRY(session_.run(encoding.ids, mask, encoding.type_ids));
  const auto& shape = output.shape();
  // [1, sequence, hidden]: the first position; [1, hidden]: already pooled.
  const bool pooled = shape.size() == 2;
  // The rank is tested first, so shape[0] and shape.back() are not read from an empty shape.
  if ((shape.size() != 3 && !pooled) || shape[0] != 1 || (!pooled && shape[1] < 1) ||
      shape.back() != static_cast<std::int64_t>(dimension_) || output.values().size() < dimension_)
    return fail(ErrorKind::unavailable, "The embedding model's output has an unexpected shape");
  // Values lie row by row: for [1, 12, 384] the first 384 floats are the first position, for [1,
  // 384] the whole output.
  std::vector<float> vector(output.values().begin(), output.values().begin() + dimension_);
  double sum = 0;
  for (float v : vector) sum += static_cast<double>(v) * v;
  // A NaN or infinity in any element carries into the sum, so one test covers the vector.
  if (!std::isfinite(sum))
    return fail(ErrorKind::unavailable, "The embedding model's output is not finite");
  // (3, 4) has sum 25 and norm 5 and becomes (0.6, 0.8); the floor keeps an all-zero vector at
  // zero instead of dividing by zero.
  const double norm = std::max(std::sqrt(sum), 1e-12);
  for (float& v : vector) v = static_cast<float>(v / norm);
  return vector;
}

Result<std::vector<float>> EmbeddingModel::embed_text(std::string_view text) const {
  const Encoding encoding = TAVLO_TRY(tokenizer_.encode(text, {true, max_tokens_}));
  return embed_encoding(encoding);
}

Result<std::vector<std::vector<float>>> EmbeddingModel::embed(
    std::span<const std::string> texts) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(TAVLO_TRY(embed_text(text)));
  return out;
}

Result<std::vector<float>> EmbeddingModel::embed_query(std::string_view query) const {
  // The instruction uses up part of max_tokens_, so a long query is cut sooner than a passage.
  std::string text(kQueryInstruction);
  text += query;
  return embed_text(text);
}

}  // namespace tavlo::app::embedding
