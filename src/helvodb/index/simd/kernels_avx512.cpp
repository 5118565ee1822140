// The AVX-512 kernels. Built with -mavx512f -mavx512vpopcntdq for this file only; reached only
// through the dispatcher after the processor reported AVX-512F (and, for the per-word population
// count, VPOPCNTDQ).

// GCC 12's AVX-512 headers build some intrinsics from a deliberately undefined register and
// then warn about it at every use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "helvodb/index/simd/kernel_tables.h"

namespace helvodb::simd {
namespace {

struct Avx512Ops {
  static constexpr int kWidth = 16;
  using V = __m512;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static V load_masked(const float* p, std::size_t r) {
    return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << r) - 1u), p);
  }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V fmadd(V a, V b, V acc) { return _mm512_fmadd_ps(a, b, acc); }
  static V lane_min(V a, V b) { return _mm512_min_ps(a, b); }
  static V lane_max(V a, V b) { return _mm512_max_ps(a, b); }
  static std::uint64_t differ_count(V a, V b) {
    const V half = _mm512_set1_ps(0.5f);
    unsigned mask = static_cast<unsigned>(_mm512_cmp_ps_mask(a, half, _CMP_GT_OQ) ^
                                          _mm512_cmp_ps_mask(b, half, _CMP_GT_OQ));
    return static_cast<std::uint64_t>(__builtin_popcount(mask));
  }
  static void store(float* out, V v) { _mm512_storeu_ps(out, v); }
  // hsum16's additions: u = low 8 + high 8 lanes, w = low 4 + high 4 of u,
  // then (w0 + w2) + (w1 + w3).
  static float hsum16(V v) {
    const __m256 high = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    const __m256 u = _mm256_add_ps(_mm512_castps512_ps256(v), high);
    const __m128 w = _mm_add_ps(_mm256_castps256_ps128(u), _mm256_extractf128_ps(u, 1));
    const __m128 pairs = _mm_add_ps(w, _mm_movehl_ps(w, w));  // w0 + w2, w1 + w3
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
  }
};

std::uint64_t hamming_words_vpopcnt(const std::uint64_t* a, std::size_t n, const std::uint64_t* b,
                                    std::size_t /*len_b*/) {
  __m512i counts = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m512i x = _mm512_xor_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i));
    counts = _mm512_add_epi64(counts, _mm512_popcnt_epi64(x));
  }
  std::uint64_t total = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(counts));
  for (; i < n; ++i) total += static_cast<std::uint64_t>(__builtin_popcountll(a[i] ^ b[i]));
  return total;
}

}  // namespace

const Avx512Kernels kAvx512Native = bodies::Avx512Table<Avx512Ops>::make(&hamming_words_vpopcnt);

}  // namespace helvodb::simd
