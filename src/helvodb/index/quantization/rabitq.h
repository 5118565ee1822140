#pragma once
// The RaBitQ quantiser: every vector becomes one sign bit per dimension of its rotated residual
// (vector minus the training centroid) plus two f32 corrections, so a graph walk compares a query
// with stored vectors by XOR and popcount. The rotation is a random orthonormal matrix drawn from
// ChaCha12 with a fixed seed, so training the same data twice gives the same file byte for byte.
//
// "rabitq.idx" (no header, no checksum): varint rotation length (D²), the rotation as f32, varint
// centroid length (D), the centroid as f32, varint D. At most kRaBitQFileCap bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/core/error.h"

namespace helvodb {

inline constexpr std::uint64_t kRaBitQFileCap = 268435456;
inline constexpr const char* kRaBitQFileName = "rabitq.idx";

// Words of sign bits for D dimensions.
inline std::size_t rabitq_words(std::size_t dimension) { return (dimension + 63) / 64; }

// A vector's residual as the estimator needs it (queries keep it whole).
struct RaBitQResidual {
  std::vector<std::uint64_t> bits;  // bit l set when rotated[l] >= 0
  std::vector<float> rotated;       // the rotated unit residual
  float squared_norm = 0.0f;
  float norm = 0.0f;
};

struct RaBitQCode {
  std::vector<std::uint64_t> bits;  // bits at positions D and above are zero
  float norm = 0.0f;                // |v - centroid|
  float factor = 0.0f;              // <sign vector / sqrt(D), rotated unit residual>
};

class RaBitQIndex {
 public:
  // Centroid of the vectors and a random rotation from ChaCha12(seed). Every vector must have the
  // length of the first, which must be non-zero.
  static HelvoResult<RaBitQIndex> train(std::span<const std::span<const float>> vectors,
                                        std::uint64_t seed);
  // From parts already checked by the caller (rotation D², centroid D, D >= 1).
  RaBitQIndex(std::vector<float> rotation, std::vector<float> centroid, std::size_t dimension);

  HelvoResult<RaBitQCode> encode(std::span<const float> vector) const;
  // Nothing when the vector equals the centroid (within f32 epsilon) or is empty. A vector
  // shorter than the dimension is a broken contract.
  std::optional<RaBitQResidual> encode_residual(std::span<const float> vector) const;
  // Estimated Euclidean distance between the query behind `query` and a stored vector with sign
  // words `code` (at least as many words as the query's) and residual norm `norm`.
  static float estimate_distance(std::size_t dimension, const RaBitQResidual& query,
                                 std::span<const std::uint64_t> code, float norm);

  // Writes "rabitq.idx" in `directory` through "rabitq.idx.tmp" and a rename.
  HelvoResult<void> save(const std::filesystem::path& directory) const;
  // Nothing when the directory holds no "rabitq.idx".
  static HelvoResult<std::optional<RaBitQIndex>> load(const std::filesystem::path& directory);
  // The file's bytes, and their reading (trailing bytes are ignored).
  std::string serialize() const;
  static HelvoResult<RaBitQIndex> deserialize(std::string_view bytes);

  std::size_t dimension() const { return dimension_; }
  const std::vector<float>& centroid() const { return centroid_; }
  // D × D, row-major; row l is what a residual is dotted with to give rotated value l.
  const std::vector<float>& rotation() const { return rotation_; }

 private:
  std::vector<float> rotation_;
  std::vector<float> centroid_;
  std::size_t dimension_;
};

// The codes of one graph, in node order: sign words back to back and a (norm, factor) pair each.
class RaBitQCodeStore {
 public:
  static RaBitQCodeStore with_capacity(std::size_t dimension, std::size_t capacity);

  // Appends a code (its last word cleared above the dimension).
  void append(const RaBitQCode& code);

  std::size_t len() const { return count_; }
  std::size_t dimension() const { return dimension_; }
  std::size_t words_per_code() const { return words_; }
  // Whether node n has a code.
  bool has(std::size_t n) const { return n < count_ && n < factors_.size(); }
  std::span<const std::uint64_t> words(std::size_t n) const {
    return {words_store_.data() + n * words_, words_};
  }
  float norm(std::size_t n) const { return factors_[n].norm; }
  float factor(std::size_t n) const { return factors_[n].factor; }

 private:
  struct Factors {
    float norm;
    float factor;
  };
  std::vector<std::uint64_t> words_store_;
  std::vector<Factors> factors_;
  std::size_t words_ = 0;
  std::size_t dimension_ = 0;
  std::size_t count_ = 0;
};

}  // namespace helvodb
