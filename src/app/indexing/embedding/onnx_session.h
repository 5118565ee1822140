#pragma once
// A sentence-embedding model's inference session on the CPU, over ONNX Runtime's C interface:
// one process-wide environment, a session made from the model file, and runs on one token
// sequence at a time. The model's inputs must be among input_ids, attention_mask and
// token_type_ids (64-bit integers, [batch, sequence]); its output is "last_hidden_state" (or its
// only output) of 32-bit floats, [batch, sequence, hidden] or already pooled [batch, hidden].

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavlo::app::embedding {

// The output of one run, owned until this is destroyed.
class OnnxOutput {
 public:
  OnnxOutput() = default;
  OnnxOutput(OnnxOutput&&) noexcept;
  OnnxOutput& operator=(OnnxOutput&&) noexcept;
  ~OnnxOutput();

  const std::vector<std::int64_t>& shape() const { return shape_; }
  std::span<const float> values() const { return values_; }

 private:
  friend class OnnxSession;
  void* value_ = nullptr;  // OrtValue*
  std::vector<std::int64_t> shape_;
  std::span<const float> values_;
};

class OnnxSession {
 public:
  // Loads the model; errors (a missing file, a model that is not ONNX, an input we cannot give,
  // an output that is not floats) are kind unavailable with ONNX Runtime's text.
  // `threads` 0: one per CPU the calling thread may run on, none pinned (they inherit its
  // affinity).
  static Result<OnnxSession> open(const std::filesystem::path& model_file, int threads = 0);

  OnnxSession(OnnxSession&&) noexcept;
  OnnxSession& operator=(OnnxSession&&) noexcept;
  ~OnnxSession();

  // One sequence (batch of one): ids, attention mask and token types of equal length.
  Result<OnnxOutput> run(std::span<const std::int64_t> ids, std::span<const std::int64_t> mask,
                         std::span<const std::int64_t> type_ids) const;

  // The version text of the loaded runtime.
  static std::string runtime_version();

 private:
  OnnxSession() = default;
  enum class Input : std::uint8_t { ids, mask, type_ids };
  void* session_ = nullptr;  // OrtSession*
  std::vector<std::string> input_names_;
  std::vector<Input> inputs_;
  std::string output_name_;
};

}  // namespace tavlo::app::embedding
