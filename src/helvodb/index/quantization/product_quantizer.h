#pragma once
// The product quantiser: a vector of dimension D is cut into m sub-vectors of D / m values, and
// each is replaced by the index of its nearest centroid among the k of that subspace's table.
// An OPQ quantiser also holds a D x D rotation applied before the cut. Codes are 16-bit, so k is
// at most 65535. Training (k-means++ seeding, then Lloyd iterations, per subspace on oneTBB) is a
// pure function of the training vectors: every subspace has its own seeded generator, so the
// codebook does not depend on scheduling or thread count.
//
// "codebook.pq" is the compact encoding of the codebook's six fields (see PqCodebook), at most
// 256 MiB; a missing file is no quantiser.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helvodb/core/error.h"

namespace helvodb {

inline constexpr std::uint64_t kQuantizerFileCap = 268435456;

// The codebook as it is stored, in file order. Loaded codebooks may be ragged until validate().
struct PqCodebook {
  // m tables of k centroids of subspace_dim values.
  std::vector<std::vector<std::vector<float>>> centroids;
  std::uint64_t dimension = 0;
  std::uint64_t num_subspaces = 0;
  std::uint64_t num_centroids = 0;
  std::uint64_t subspace_dim = 0;
  // Row-major D x D; row r gives output coordinate r.
  std::optional<std::vector<float>> rotation;

  // The shape checks of a stored codebook, in order; IndexCorrupted.
  HelvoResult<void> validate() const;
  bool operator==(const PqCodebook&) const = default;
};

std::string encode_pq_codebook(const PqCodebook& book);
// The decoder's own error text on failure.
std::expected<PqCodebook, std::string> decode_pq_codebook(std::string_view bytes);

// y = R x, each output a sequential f32 sum from 0 in increasing input order.
std::vector<float> apply_rotation(std::span<const float> rotation, std::span<const float> x);

// Training vectors of one dimension, checked in order; answers (D, D / m).
HelvoResult<std::pair<std::size_t, std::size_t>> validate_pq_training(
    std::span<const std::vector<float>> vectors, std::size_t m, std::size_t k);

// k centroids of subspace s (d values each), by k-means++ seeding from a generator seeded with
// s + 42 and at most 50 Lloyd iterations.
std::vector<std::vector<float>> kmeans_plus_plus(std::span<const std::vector<float>> vectors,
                                                 std::size_t s, std::size_t d, std::size_t k);

class ProductQuantizer {
 public:
  // Validates the codebook first.
  static HelvoResult<ProductQuantizer> from_codebook(PqCodebook book);
  static HelvoResult<ProductQuantizer> train(std::span<const std::vector<float>> vectors,
                                             std::size_t m, std::size_t k);

  // m codes; InvalidQuantizerConfig when the length is not D.
  HelvoResult<std::vector<std::uint16_t>> encode(std::span<const float> vector) const;
  // Codes of `count` vectors of D values back to back, m per vector, on the thread pool.
  HelvoResult<std::vector<std::uint16_t>> encode_batch(std::span<const float> rows,
                                                       std::size_t count) const;
  // The concatenated centroids (in the rotated space when there is a rotation).
  HelvoResult<std::vector<float>> decode(std::span<const std::uint16_t> codes) const;
  // m x k squared distances of the query's sub-vectors to every centroid, subspace-major.
  std::vector<float> compute_distance_table(std::span<const float> query) const;

  // "codebook.pq" in `dir`: none when absent.
  static HelvoResult<std::optional<ProductQuantizer>> load(const std::filesystem::path& dir);
  HelvoResult<void> save(const std::filesystem::path& dir) const;

  // The same codebook with `rotation` attached (validated).
  HelvoResult<ProductQuantizer> with_rotation(std::vector<float> rotation) const;

  const PqCodebook& codebook() const { return book_; }
  std::size_t dimension() const { return static_cast<std::size_t>(book_.dimension); }
  std::size_t num_subspaces() const { return static_cast<std::size_t>(book_.num_subspaces); }
  std::size_t num_centroids() const { return static_cast<std::size_t>(book_.num_centroids); }
  std::size_t subspace_dim() const { return static_cast<std::size_t>(book_.subspace_dim); }
  const std::optional<std::vector<float>>& rotation() const { return book_.rotation; }

 private:
  explicit ProductQuantizer(PqCodebook book);
  void encode_into(std::span<const float> vector, std::uint16_t* out, float* scratch) const;

  PqCodebook book_;
  // Per subspace, value i of every centroid side by side (s rows of k), so that the distances to
  // all centroids are summed lane by lane, each in the same order as a single distance.
  std::vector<float> transposed_;
};

// Squared Euclidean distances of `x` (d values) to every centroid of a transposed table (d rows
// of k), each summed from 0 in increasing value order, into `out` (k values).
void squared_distances_to_all(const float* x, const float* table, std::size_t d, std::size_t k,
                              float* out);

// Reads a whole quantiser file of at most kQuantizerFileCap bytes ("{label} file is {} bytes,
// exceeds cap {}", IndexCorrupted); none when it cannot be looked up.
HelvoResult<std::optional<std::string>> read_quantizer_file(const std::filesystem::path& path,
                                                            std::string_view label);

}  // namespace helvodb
