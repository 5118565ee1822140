#pragma once
// Distances between float vectors: the scalar reference forms, the per-call dispatchers that pick
// a kernel by processor level and length, and `DistanceEngine`, the kernel table a graph picks
// once for its dimension. Dispatcher results are similarities for Cosine, DotProduct and Jaccard
// and distances for Euclidean and Hamming; engine distances are always smaller-is-closer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "helvodb/core/options.h"
#include "helvodb/index/simd/kernels.h"
#include "helvodb/index/small_vector.h"

namespace helvodb {

enum class SimdLevel : std::uint8_t { Scalar, Avx2, Avx512 };

// The process-wide level: detected on first use, then fixed.
void ensure_simd_dispatch();
SimdLevel simd_level();
// The level the processor supports, whatever is forced.
SimdLevel detected_simd_level();

// Tests only: every dispatcher and engine built afterwards runs at `level`, with the native kernels
// when the processor has them and their lane-exact emulation otherwise. Not for use while other
// threads compute distances.
void force_simd_level_for_testing(SimdLevel level);
// Drops a forced level, back to the detected one.
void reset_simd_level_for_testing();

// The reference forms; they read the common prefix of the two inputs.
float dot_scalar(const float* a, std::size_t n, const float* b, std::size_t len_b);
float squared_l2_scalar(const float* a, std::size_t n, const float* b, std::size_t len_b);
float cosine_scalar(const float* a, std::size_t n, const float* b, std::size_t len_b);
float hamming_scalar(const float* a, std::size_t n, const float* b, std::size_t len_b);
float jaccard_scalar(const float* a, std::size_t n, const float* b, std::size_t len_b);

enum class KernelOp : std::uint8_t { Dot, SquaredL2, Cosine, Hamming, Jaccard };

struct KernelChoice {
  std::string_view name;
  simd::KernelFn fn;
};
// The kernel the dispatch table picks for `op` at the current level for a first operand of length
// n.
KernelChoice choose_kernel(KernelOp op, std::size_t n);

float simd_dot(std::span<const float> a, std::span<const float> b);
float simd_cosine(std::span<const float> a, std::span<const float> b);
float simd_euclidean(std::span<const float> a, std::span<const float> b);
float simd_hamming(std::span<const float> a, std::span<const float> b);
float simd_jaccard(std::span<const float> a, std::span<const float> b);
float simd_distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b);
// Population count of the XOR of two equally long word sequences.
std::uint64_t simd_hamming_words(std::span<const std::uint64_t> a,
                                 std::span<const std::uint64_t> b);

// The asymmetric distance of one PQ code: the sum over subspaces j < m of
// table[j * k + codes[j]], through the gathering kernel at the two vector levels and as a plain
// loop in subspace order otherwise. The caller guarantees codes.size() >= m, every code < k and
// m * k <= table.size() < 2^31.
float simd_adc_distance(std::span<const float> table, std::span<const std::uint16_t> codes,
                        std::size_t m, std::size_t k);

using DistanceBatch = SmallVector<float, 32>;

// Cosine similarity from a dot product and the two sums of squares, finished as the cosine
// kernels finish theirs (0 when either vector is zero, clamped to [-1, 1]).
inline float cosine_from_parts(float dot, float squared_a, float squared_b) {
  const float product = squared_b * squared_a;
  if (product < 0x1p-46f) return 0.0f;
  const float r = dot / __builtin_sqrtf(product);
  return r < -1.0f ? -1.0f : (r > 1.0f ? 1.0f : r);
}

// The kernels of one graph, chosen for its dimension on the machine that builds or loads it.
struct DistanceEngine {
  simd::KernelFn dot_fn;
  simd::KernelFn squared_l2_fn;
  simd::KernelFn cosine_fn;
  simd::KernelFn hamming_fn;
  simd::KernelFn jaccard_fn;
  std::size_t dimension;
  DistanceMetric metric;

  static DistanceEngine create(DistanceMetric metric, std::size_t dimension);

  // Graph distance, smaller is closer: 1 - cosine, squared L2, -dot, Hamming count, 1 - Jaccard.
  float distance(std::span<const float> query, std::span<const float> vector) const;
  // Without the length checks; the caller has checked both lengths against `dimension`.
  float distance_unchecked(const float* query, const float* vector) const {
    switch (metric) {
      case DistanceMetric::Cosine:
        return 1.0f - cosine_fn(query, dimension, vector, dimension);
      case DistanceMetric::Euclidean:
        return squared_l2_fn(query, dimension, vector, dimension);
      case DistanceMetric::DotProduct:
        return -dot_fn(query, dimension, vector, dimension);
      case DistanceMetric::Hamming:
        return hamming_fn(query, dimension, vector, dimension);
      case DistanceMetric::Jaccard:
        return 1.0f - jaccard_fn(query, dimension, vector, dimension);
    }
    return 0.0f;
  }
  // One distance per candidate, in candidate order, prefetching a few candidates ahead.
  DistanceBatch batch_distances(std::span<const float> query,
                                std::span<const std::span<const float>> candidates) const;
};

// Aborts with the message: a broken internal contract, not a user error.
[[noreturn]] void contract_violation(std::string_view message);

}  // namespace helvodb
