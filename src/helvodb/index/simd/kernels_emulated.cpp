// The vector kernels one lane at a time: a lane array, a fused multiply-add per lane and the
// processor's lane minimum and maximum (the second operand when either is NaN).

#include <cstring>

#include "helvodb/index/simd/kernel_tables.h"

namespace helvodb::simd {
namespace {

// W is 8 for the AVX2 table and 16 for the AVX-512 one. Members of a class template are
// instantiated only when used, so one policy can carry the operations of both widths.
template <int W>
struct EmulatedOps {
  static constexpr int kWidth = W;
  struct V {
    float l[W];
  };
  // Calls f for lanes 0 to W - 1 before returning, which is why the callers' lambdas may capture
  // their by-value parameters by reference.
  template <class F>
  static V each(F f) {
    V r;
    for (int i = 0; i < W; ++i) r.l[i] = f(i);
    return r;
  }
  static V zero() {
    return each([](int) { return 0.0f; });
  }
  static V load(const float* p) {
    return each([p](int i) { return p[i]; });
  }
  static V load_masked(const float* p, std::size_t r) {
    // Lanes from r on become 0 without p being read there, so a tail shorter than W does not read
    // past its array.
    return each([p, r](int i) { return static_cast<std::size_t>(i) < r ? p[i] : 0.0f; });
  }
  static V add(V a, V b) {
    return each([&](int i) { return a.l[i] + b.l[i]; });
  }
  static V sub(V a, V b) {
    return each([&](int i) { return a.l[i] - b.l[i]; });
  }
  static V mul(V a, V b) {
    return each([&](int i) { return a.l[i] * b.l[i]; });
  }
  static V fmadd(V a, V b, V acc) {
    // The fused form rounds once. With a = b = 1 + 2^-12 and acc = -(1 + 2^-11) it gives 2^-24,
    // while a separate multiply and add would round the product first and give 0.
    return each([&](int i) { return __builtin_fmaf(a.l[i], b.l[i], acc.l[i]); });
  }
  static V lane_min(V a, V b) {
    // The comparison is false for a NaN on either side and for zeros of opposite sign, so b is the
    // answer in these cases. Swapping the operands would change results.
    return each([&](int i) { return a.l[i] < b.l[i] ? a.l[i] : b.l[i]; });
  }
  static V lane_max(V a, V b) {
    return each([&](int i) { return a.l[i] > b.l[i] ? a.l[i] : b.l[i]; });
  }
  static V differ_ones(V a, V b) {
    return each([&](int i) { return bodies::differs(a.l[i], b.l[i]) ? 1.0f : 0.0f; });
  }
  static std::uint64_t differ_count(V a, V b) {
    std::uint64_t count = 0;
    for (int i = 0; i < W; ++i) count += bodies::differs(a.l[i], b.l[i]) ? 1 : 0;
    return count;
  }
  static void store(float* out, V v) { std::memcpy(out, v.l, sizeof(v.l)); }
  static V gather(const float* table, const std::int32_t* idx) {
    return each([&](int i) { return table[idx[i]]; });
  }
};

}  // namespace

const Avx2Kernels kAvx2Emulated = bodies::Avx2Table<EmulatedOps<8>>::make();
// Both word-count fields of this table end up with the same portable function.
const Avx512Kernels kAvx512Emulated =
    bodies::Avx512Table<EmulatedOps<16>>::make(&bodies::xor_popcount_words<8>);

}  // namespace helvodb::simd
