/*
 * Fills the two kernel tables from a lane policy Ops, so one set of kernel bodies serves whichever
 * vector type the policy supplies. Each make() instantiates the bodies for that policy and returns
 * a table of plain function pointers. The inner unnamed namespace gives each including source its
 * own copies, so code built with one file's instruction-set flags is not merged with another's.
 */
#pragma once
// Builds the kernel tables of kernels.h from a lane policy; included by the native and the
// emulated sources only.

#include "helvodb/index/simd/kernel_bodies.h"
#include "helvodb/index/simd/kernels.h"

namespace helvodb::simd::bodies {
namespace {

// Population count of the XOR of two word sequences, Block words at a time, then word by word.
template <std::size_t Block>
std::uint64_t xor_popcount_words(const std::uint64_t* a, std::size_t n, const std::uint64_t* b,
                                 std::size_t /*len_b*/) {
  // With n = 10 and Block = 4 the first loop takes words 0 to 3 and 4 to 7, and the last loop
  // takes words 8 and 9. The counts are integers, so the grouping cannot change the total.
  std::uint64_t total = 0;
  std::size_t i = 0;
  for (; i + Block <= n; i += Block) {
    std::uint64_t block = 0;
    for (std::size_t k = 0; k < Block; ++k)
      block += static_cast<std::uint64_t>(__builtin_popcountll(a[i + k] ^ b[i + k]));
    total += block;
  }
  for (; i < n; ++i) total += static_cast<std::uint64_t>(__builtin_popcountll(a[i] ^ b[i]));
  return total;
}

template <class Ops>
struct Avx2Table {
  // F is a template argument, not a runtime one, so each kernel gets a wrapper of its own whose
  // address fits KernelFn. The wrapper drops len_b, which the three-argument bodies do not take.
  template <float (*F)(const float*, std::size_t, const float*)>
  static float entry(const float* a, std::size_t n, const float* b, std::size_t /*len_b*/) {
    return F(a, n, b);
  }
  static constexpr Avx2Kernels make() {
    // The initializers are positional and must follow the field order of Avx2Kernels. Ten fields
    // share the type KernelFn, so two swapped entries would still compile.
    return Avx2Kernels{
        &entry<product_1acc8<Ops, DotTerm>>,
        &entry<product_2acc8<Ops, DotTerm>>,
        &entry<dot_4acc8<Ops>>,
        &entry<product_1acc8<Ops, L2Term>>,
        &entry<product_2acc8<Ops, L2Term>>,
        &entry<squared_l2_4acc8<Ops>>,
        &entry<cosine8<Ops, 2>>,
        &entry<cosine8<Ops, 4>>,
        &entry<hamming8<Ops>>,
        &entry<jaccard8<Ops>>,
        &xor_popcount_words<4>,
        &adc8<Ops>,
    };
  }
};

template <class Ops>
struct Avx512Table {
  template <float (*F)(const float*, std::size_t, const float*)>
  static float entry(const float* a, std::size_t n, const float* b, std::size_t /*len_b*/) {
    return F(a, n, b);
  }
  // The per-word population count comes in as an argument because it depends on more than the lane
  // policy. The order of the entries must match Avx512Kernels here too.
  static constexpr Avx512Kernels make(WordsFn vpopcnt) {
    return Avx512Kernels{
        &entry<product16<Ops, DotTerm, 1>>,
        &entry<product16<Ops, DotTerm, 4>>,
        &entry<product16<Ops, DotTerm, 8>>,
        &entry<product16<Ops, L2Term, 1>>,
        &entry<product16<Ops, L2Term, 4>>,
        &entry<product16<Ops, L2Term, 8>>,
        &entry<cosine16_two_sets<Ops>>,
        &entry<cosine16_wide<Ops, 4>>,
        &entry<cosine16_wide<Ops, 8>>,
        &entry<hamming16<Ops, 1>>,
        &entry<hamming16<Ops, 4>>,
        &entry<jaccard16_single<Ops>>,
        &entry<jaccard16_wide<Ops, 4>>,
        &entry<jaccard16_wide<Ops, 8>>,
        &xor_popcount_words<8>,
        vpopcnt,
    };
  }
};

}  // namespace
}  // namespace helvodb::simd::bodies
