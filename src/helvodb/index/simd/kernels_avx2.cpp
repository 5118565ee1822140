// The AVX2/FMA kernels. Built with -mavx2 -mfma for this file only; reached only through the
// dispatcher after the processor reported both instruction sets.

#include <immintrin.h>

#include "helvodb/index/simd/kernel_tables.h"

namespace helvodb::simd {
namespace {

struct Avx2Ops {
  static constexpr int kWidth = 8;
  using V = __m256;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V fmadd(V a, V b, V acc) { return _mm256_fmadd_ps(a, b, acc); }
  static V lane_min(V a, V b) { return _mm256_min_ps(a, b); }
  static V lane_max(V a, V b) { return _mm256_max_ps(a, b); }
  static V differ_ones(V a, V b) {
    const V half = _mm256_set1_ps(0.5f);
    V x = _mm256_xor_ps(_mm256_cmp_ps(a, half, _CMP_GT_OQ), _mm256_cmp_ps(b, half, _CMP_GT_OQ));
    return _mm256_and_ps(x, _mm256_set1_ps(1.0f));
  }
  static void store(float* out, V v) { _mm256_storeu_ps(out, v); }
  // hsum8's additions: s = low 4 + high 4 lanes, then (s0 + s1) + (s2 + s3).
  static float hsum8(V v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(s, _mm_movehdup_ps(s));  // s0 + s1 in lane 0, s2 + s3 in 2
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
  }
  static V gather(const float* table, const std::int32_t* idx) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx));
    const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), table, at, all, 4);
  }
};

}  // namespace

const Avx2Kernels kAvx2Native = bodies::Avx2Table<Avx2Ops>::make();

}  // namespace helvodb::simd
