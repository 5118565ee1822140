#pragma once
// The named vector kernels of the two vector levels, gathered in tables so that the dispatcher
// (distance.cpp) and the tests can reach either the processor's own form or its lane-exact
// emulation. Every float kernel reads n elements of a and as many of b; callers pass equal
// lengths.

#include <cstddef>
#include <cstdint>

namespace helvodb::simd {

using KernelFn = float (*)(const float* a, std::size_t n, const float* b, std::size_t len_b);
using WordsFn = std::uint64_t (*)(const std::uint64_t* a, std::size_t n, const std::uint64_t* b,
                                  std::size_t len_b);
// The sum over subspaces j < m of table[j * k + codes[j]]. The caller guarantees codes_len >= m,
// every code < k and m * k <= table_len < 2^31.
using AdcFn = float (*)(const float* table, std::size_t table_len, const std::uint16_t* codes,
                        std::size_t codes_len, std::size_t m, std::size_t k);

struct Avx2Kernels {
  KernelFn dot_avx2;
  KernelFn dot_avx2_2acc;
  KernelFn dot_avx2_4acc;
  KernelFn squared_l2_avx2;
  KernelFn squared_l2_avx2_2acc;
  KernelFn squared_l2_avx2_4acc;
  KernelFn cosine_avx2;
  KernelFn cosine_avx2_4acc;
  KernelFn hamming_avx2;
  KernelFn jaccard_avx2;
  WordsFn hamming_words_avx2;
  AdcFn adc_distance;
};

struct Avx512Kernels {
  KernelFn dot_avx512;
  KernelFn dot_avx512_4acc;
  KernelFn dot_avx512_8acc;
  KernelFn squared_l2_avx512;
  KernelFn squared_l2_avx512_4acc;
  KernelFn squared_l2_avx512_8acc;
  KernelFn cosine_avx512;
  KernelFn cosine_avx512_4acc;
  KernelFn cosine_avx512_8acc;
  KernelFn hamming_avx512;
  KernelFn hamming_avx512_4acc;
  KernelFn jaccard_avx512;
  KernelFn jaccard_avx512_4acc;
  KernelFn jaccard_avx512_8acc;
  WordsFn hamming_words_avx512;
  WordsFn hamming_words_avx512_vpopcnt;
};

// Compiled for AVX2/FMA and for AVX-512F/VPOPCNTDQ respectively; call only on a processor that
// has those instruction sets.
extern const Avx2Kernels kAvx2Native;
extern const Avx512Kernels kAvx512Native;
// The same kernels one lane at a time in portable code; same results, bit for bit.
extern const Avx2Kernels kAvx2Emulated;
extern const Avx512Kernels kAvx512Emulated;

}  // namespace helvodb::simd
