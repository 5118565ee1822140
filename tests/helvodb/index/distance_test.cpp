// Distance kernels: the band each length selects at every level, native kernels against their
// lane-exact emulation, the reference values of each metric, the engine's graph distances and
// batch scoring, and the contract checks.

#include "helvodb/index/simd/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace helvodb {
namespace {

// Tests that loop over this list pin each level with ForcedLevel, so selection is checked for all
// three levels and not just for the one the host would pick.
constexpr SimdLevel kLevels[] = {SimdLevel::Scalar, SimdLevel::Avx2, SimdLevel::Avx512};

// Scope guard around a setting that outlives the object: without the reset in the destructor, a
// forced level would carry over into later tests. It saves no previous level, so use one guard per
// scope and do not nest them. Create it before DistanceEngine::create, because an engine carries
// its kernel pointers as fields.
class ForcedLevel {
 public:
  explicit ForcedLevel(SimdLevel level) { force_simd_level_for_testing(level); }
  ~ForcedLevel() { reset_simd_level_for_testing(); }
};

// Values come from the caller's generator, so a fixed seed repeats the data, but adding or moving
// a call shifts every vector drawn after it.
std::vector<float> random_vector(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// One row of the selection table: at `level`, `op` over `n` elements must resolve to the kernel
// called `name`.
struct BandCase {
  SimdLevel level;
  KernelOp op;
  std::size_t n;
  const char* name;
};

// Rows sit on both sides of a bound. At Avx2, Dot with 63 elements still takes the
// single-accumulator kernel and 64 moves to two; 255 stays with two and 256 moves to four.
TEST(KernelBandTest, SwitchesExactlyAtTheBounds) {
  using enum KernelOp;
  // The floors differ between operations. At Avx512, Dot takes the vector kernel even for 0
  // elements, while Cosine stays scalar up to 15. Hamming and Jaccard pass through the Avx2 kernel
  // in between: 7 is scalar, 15 is Avx2 and 16 is Avx512.
  const BandCase cases[] = {
      {SimdLevel::Scalar, Dot, 4096, "dot_scalar"},
      {SimdLevel::Scalar, Cosine, 16, "cosine_scalar"},
      {SimdLevel::Avx2, Dot, 7, "dot_scalar"},
      {SimdLevel::Avx2, Dot, 8, "dot_avx2"},
      {SimdLevel::Avx2, Dot, 63, "dot_avx2"},
      {SimdLevel::Avx2, Dot, 64, "dot_avx2_2acc"},
      {SimdLevel::Avx2, Dot, 255, "dot_avx2_2acc"},
      {SimdLevel::Avx2, Dot, 256, "dot_avx2_4acc"},
      {SimdLevel::Avx2, SquaredL2, 7, "squared_l2_scalar"},
      {SimdLevel::Avx2, SquaredL2, 8, "squared_l2_avx2"},
      {SimdLevel::Avx2, SquaredL2, 64, "squared_l2_avx2_2acc"},
      {SimdLevel::Avx2, SquaredL2, 256, "squared_l2_avx2_4acc"},
      {SimdLevel::Avx2, Cosine, 7, "cosine_scalar"},
      {SimdLevel::Avx2, Cosine, 8, "cosine_avx2"},
      {SimdLevel::Avx2, Cosine, 511, "cosine_avx2"},
      {SimdLevel::Avx2, Cosine, 512, "cosine_avx2_4acc"},
      {SimdLevel::Avx2, Hamming, 7, "hamming_scalar"},
      {SimdLevel::Avx2, Hamming, 8, "hamming_avx2"},
      {SimdLevel::Avx2, Hamming, 4096, "hamming_avx2"},
      {SimdLevel::Avx2, Jaccard, 7, "jaccard_scalar"},
      {SimdLevel::Avx2, Jaccard, 8, "jaccard_avx2"},
      {SimdLevel::Avx512, Dot, 0, "dot_avx512"},
      {SimdLevel::Avx512, Dot, 511, "dot_avx512"},
      {SimdLevel::Avx512, Dot, 512, "dot_avx512_4acc"},
      {SimdLevel::Avx512, Dot, 1023, "dot_avx512_4acc"},
      {SimdLevel::Avx512, Dot, 1024, "dot_avx512_8acc"},
      {SimdLevel::Avx512, SquaredL2, 3, "squared_l2_avx512"},
      {SimdLevel::Avx512, SquaredL2, 512, "squared_l2_avx512_4acc"},
      {SimdLevel::Avx512, SquaredL2, 1024, "squared_l2_avx512_8acc"},
      {SimdLevel::Avx512, Cosine, 15, "cosine_scalar"},
      {SimdLevel::Avx512, Cosine, 16, "cosine_avx512"},
      {SimdLevel::Avx512, Cosine, 511, "cosine_avx512"},
      {SimdLevel::Avx512, Cosine, 512, "cosine_avx512_4acc"},
      {SimdLevel::Avx512, Cosine, 1023, "cosine_avx512_4acc"},
      {SimdLevel::Avx512, Cosine, 1024, "cosine_avx512_8acc"},
      {SimdLevel::Avx512, Hamming, 7, "hamming_scalar"},
      {SimdLevel::Avx512, Hamming, 8, "hamming_avx2"},
      {SimdLevel::Avx512, Hamming, 15, "hamming_avx2"},
      {SimdLevel::Avx512, Hamming, 16, "hamming_avx512"},
      {SimdLevel::Avx512, Hamming, 511, "hamming_avx512"},
      {SimdLevel::Avx512, Hamming, 512, "hamming_avx512_4acc"},
      {SimdLevel::Avx512, Jaccard, 7, "jaccard_scalar"},
      {SimdLevel::Avx512, Jaccard, 15, "jaccard_avx2"},
      {SimdLevel::Avx512, Jaccard, 16, "jaccard_avx512"},
      {SimdLevel::Avx512, Jaccard, 512, "jaccard_avx512_4acc"},
      {SimdLevel::Avx512, Jaccard, 1023, "jaccard_avx512_4acc"},
      {SimdLevel::Avx512, Jaccard, 1024, "jaccard_avx512_8acc"},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    // Lives for one iteration, so the level is undone before the next row, also when the SquaredL2
    // case leaves through `continue`.
    ForcedLevel forced(c.level);
    const KernelChoice choice = choose_kernel(c.op, c.n);
    EXPECT_EQ(choice.name, c.name) << "n " << c.n;
    // The engine picks the same entry for its dimension.
    const DistanceEngine engine = DistanceEngine::create(DistanceMetric::Cosine, c.n);
    // Indexed by the numeric value of KernelOp, so this order must follow the enumerators;
    // reordering one without the other would compare the wrong entries. All five pointers are
    // filled in although the engine is created for Cosine each time.
    const simd::KernelFn entries[] = {engine.dot_fn, engine.squared_l2_fn, engine.cosine_fn,
                                      engine.hamming_fn, engine.jaccard_fn};
    EXPECT_EQ(entries[static_cast<int>(c.op)], choice.fn) << c.name;
    // And the per-call dispatcher runs it.
    const auto a = random_vector(rng, c.n);
    const auto b = random_vector(rng, c.n);
    // Calls the chosen kernel itself, giving the value that the dispatcher must reproduce on the
    // same inputs.
    const float direct = choice.fn(a.data(), a.size(), b.data(), b.size());
    float dispatched = 0.0f;
    switch (c.op) {
      case Dot:
        dispatched = simd_dot(a, b);
        break;
      // The kernel returns the squared distance while simd_euclidean returns its root, so this
      // case compares against sqrt(direct) and skips the shared comparison after the switch.
      case SquaredL2:
        dispatched = simd_euclidean(a, b);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(dispatched),
                  std::bit_cast<std::uint32_t>(std::sqrt(direct)));
        continue;
      case Cosine:
        dispatched = simd_cosine(a, b);
        break;
      case Hamming:
        dispatched = simd_hamming(a, b);
        break;
      case Jaccard:
        dispatched = simd_jaccard(a, b);
        break;
    }
    // Comparing the bits is stricter than float equality: it tells 0.0 from -0.0, and a NaN with
    // the same bits would still match.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(dispatched), std::bit_cast<std::uint32_t>(direct))
        << c.name;
  }
}

// Every length from 0 to 80 gives each possible remainder for steps of 8, 16, 32 and 64 elements,
// including inputs with no full step at all.
std::vector<std::size_t> lengths_to_compare() {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  // Long lengths on and beside the 256, 512 and 1024 bounds, plus awkward remainders: 287 is 256 +
  // 31, the longest tail after steps of 32, and 1153 is one element past nine blocks of 128.
  for (std::size_t n : {255, 256, 272, 280, 287, 511, 512, 528, 530, 1023, 1024, 1040, 1055, 1153})
    lengths.push_back(n);
  return lengths;
}

// Inputs that make summation order visible: widely spread magnitudes, both signs, some around 0.5.
std::vector<float> spread_vector(std::mt19937& rng, std::size_t n) {
  // With exponents from -12 to 12, two products can differ by a factor of 2^48 or so, far beyond
  // the 24 significant bits of a float. Adding them in another order then tends to change the last
  // bits, which is what the bitwise comparisons need.
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::vector<float> v(n);
  for (auto& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
  // Both inputs get exactly 0.5 at the same positions, the value that must not count as greater
  // than 0.5. A stride of 7 shares no factor with 8 or 16, so over a long vector the boundary
  // value visits every lane.
  for (std::size_t i = 0; i < n; i += 7) v[i] = 0.5f;
  return v;
}

// Reseeds on entry, so each kernel pair sees the same vectors. It runs every length in the list,
// also those the dispatcher would send elsewhere, so a four-accumulator kernel must cope with 5
// elements, or with none.
void expect_same_bits(simd::KernelFn native, simd::KernelFn emulated, const char* name) {
  std::mt19937 rng(42);
  for (std::size_t n : lengths_to_compare()) {
    for (int round = 0; round < 3; ++round) {
      const auto a = spread_vector(rng, n);
      const auto b = spread_vector(rng, n);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(native(a.data(), n, b.data(), n)),
                std::bit_cast<std::uint32_t>(emulated(a.data(), n, b.data(), n)))
          << name << " n " << n;
    }
  }
}

// Bit counts are exact, so plain equality is enough. Lengths 0 to 39 go through every remainder
// for groups of four and eight words several times.
void expect_same_words(simd::WordsFn native, simd::WordsFn emulated, const char* name) {
  std::mt19937_64 rng(3);
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint64_t> a(n), b(n);
    for (auto& w : a) w = rng();
    for (auto& w : b) w = rng();
    EXPECT_EQ(native(a.data(), n, b.data(), n), emulated(a.data(), n, b.data(), n)) << name;
  }
}

TEST(KernelEmulationTest, Avx2NativeEqualsEmulationBitForBit) {
  // Must come before any native kernel is called: executing AVX2 or FMA instructions on a
  // processor without them ends the process with an illegal instruction, where a skip only ends
  // this test.
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    GTEST_SKIP() << "processor lacks AVX2/FMA; the emulation alone runs elsewhere";
  }
  const auto& n = simd::kAvx2Native;
  const auto& e = simd::kAvx2Emulated;
// Picks the same member from both tables through the local `n` and `e`, and turns its name into
// text for the failure message.
#define TAVLO_SAME(field) expect_same_bits(n.field, e.field, #field)
  TAVLO_SAME(dot_avx2);
  TAVLO_SAME(dot_avx2_2acc);
  TAVLO_SAME(dot_avx2_4acc);
  TAVLO_SAME(squared_l2_avx2);
  TAVLO_SAME(squared_l2_avx2_2acc);
  TAVLO_SAME(squared_l2_avx2_4acc);
  TAVLO_SAME(cosine_avx2);
  TAVLO_SAME(cosine_avx2_4acc);
  TAVLO_SAME(hamming_avx2);
  TAVLO_SAME(jaccard_avx2);
#undef TAVLO_SAME
  expect_same_words(n.hamming_words_avx2, e.hamming_words_avx2, "hamming_words_avx2");
}

TEST(KernelEmulationTest, Avx512NativeEqualsEmulationBitForBit) {
  // The whole test asks for VPOPCNTDQ because one entry at the end needs it, so a processor with
  // AVX-512F alone skips the float kernels here as well.
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vpopcntdq")) {
    GTEST_SKIP() << "processor lacks AVX-512F/VPOPCNTDQ; the emulation alone runs here";
  }
  const auto& n = simd::kAvx512Native;
  const auto& e = simd::kAvx512Emulated;
#define TAVLO_SAME(field) expect_same_bits(n.field, e.field, #field)
  TAVLO_SAME(dot_avx512);
  TAVLO_SAME(dot_avx512_4acc);
  TAVLO_SAME(dot_avx512_8acc);
  TAVLO_SAME(squared_l2_avx512);
  TAVLO_SAME(squared_l2_avx512_4acc);
  TAVLO_SAME(squared_l2_avx512_8acc);
  TAVLO_SAME(cosine_avx512);
  TAVLO_SAME(cosine_avx512_4acc);
  TAVLO_SAME(cosine_avx512_8acc);
  TAVLO_SAME(hamming_avx512);
  TAVLO_SAME(hamming_avx512_4acc);
  TAVLO_SAME(jaccard_avx512);
  TAVLO_SAME(jaccard_avx512_4acc);
  TAVLO_SAME(jaccard_avx512_8acc);
#undef TAVLO_SAME
  expect_same_words(n.hamming_words_avx512, e.hamming_words_avx512, "hamming_words_avx512");
  // Compared with the emulation already used for the plain AVX-512 word kernel: both must return
  // the same count, however they obtain it.
  expect_same_words(n.hamming_words_avx512_vpopcnt, e.hamming_words_avx512,
                    "hamming_words_avx512_vpopcnt");
}

// The fixed orders, written out for a few lengths against the emulation.
float hsum8(const float* v) {
  // Adds the upper four lanes onto the lower four, then sums pairs: ((v0+v4)+(v1+v5)) +
  // ((v2+v6)+(v3+v7)). Float addition is not associative, so this order is part of the expected
  // result and must not be simplified to a running sum.
  float s[4];
  for (int i = 0; i < 4; ++i) s[i] = v[i] + v[i + 4];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

TEST(KernelOrderTest, DotAvx2FifteenIsOneGroupThenTheTailRule) {
  std::mt19937 rng(5);
  const auto a = spread_vector(rng, 15);
  const auto b = spread_vector(rng, 15);
  float lanes[8];
  // The 15 elements split into one group of 8 and a tail of 7. The group goes through a fused
  // multiply-add onto zeroed lanes, as the first step of an accumulator does.
  for (int i = 0; i < 8; ++i) lanes[i] = std::fma(a[i], b[i], 0.0f);
  float s = hsum8(lanes);
  // In the tail, the first four products are summed among themselves and join `s` as one value;
  // the remaining three join one at a time. Adding all seven straight to `s` would round at other
  // places and could miss the expected bits.
  float t[7];
  for (int i = 0; i < 7; ++i) t[i] = a[8 + i] * b[8 + i];
  s = s + (((t[0] + t[1]) + t[2]) + t[3]);
  s = s + t[4];
  s = s + t[5];
  s = s + t[6];
  // Uses the emulated table, so the order is checked on any processor; the native kernel is tied
  // to the same order by the emulation tests.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(simd::kAvx2Emulated.dot_avx2(a.data(), 15, b.data(), 15)),
            std::bit_cast<std::uint32_t>(s));
}

TEST(KernelOrderTest, DotAvx2FourAccumulatorsCascade) {
  std::mt19937 rng(6);
  const auto a = spread_vector(rng, 280);
  const auto b = spread_vector(rng, 280);
  // The 280 elements split into 256 for the main loop and 24 for the remainder. Accumulator k
  // takes elements 8k to 8k+7 of each block of 32, so every lane receives eight fused additions.
  float acc[4][8] = {};
  for (std::size_t i = 0; i + 32 <= 256; i += 32) {
    for (int k = 0; k < 4; ++k) {
      for (int l = 0; l < 8; ++l) {
        acc[k][l] = std::fma(a[i + 8 * k + l], b[i + 8 * k + l], acc[k][l]);
      }
    }
  }
  float combined[8];
  // The accumulators are joined lane by lane and in pairs before the horizontal sum; chaining them
  // one after another would be a different rounding order.
  for (int l = 0; l < 8; ++l) combined[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
  const float m = hsum8(combined);
  float p[8];
  // The remaining 24 elements stay out of the accumulators: 16 are taken as two groups of products
  // added lane by lane, then the last 8 follow alone.
  for (int l = 0; l < 8; ++l) p[l] = a[256 + l] * b[256 + l] + a[264 + l] * b[264 + l];
  float r = 0.0f + hsum8(p);
  float last[8];
  for (int l = 0; l < 8; ++l) last[l] = a[272 + l] * b[272 + l];
  // The remainder is summed completely in `r` before it meets `m`. Adding its two parts to `m` one
  // by one could change the last bit.
  r = r + (0.0f + hsum8(last));
  EXPECT_EQ(
      std::bit_cast<std::uint32_t>(simd::kAvx2Emulated.dot_avx2_4acc(a.data(), 280, b.data(), 280)),
      std::bit_cast<std::uint32_t>(m + r));
}

TEST(KernelOrderTest, VectorKernelsStayCloseToTheReference) {
  std::mt19937 rng(11);
  for (SimdLevel level : kLevels) {
    ForcedLevel forced(level);
    for (std::size_t n : lengths_to_compare()) {
      const auto a = random_vector(rng, n);
      const auto b = random_vector(rng, n);
      // Rounding error grows with the number of terms, so the bound does too: about 1e-4 at length
      // 0 and 0.1025 at 1024. Cosine and Jaccard use fixed bounds instead, and Hamming, a whole
      // count, must match exactly.
      const float tolerance = 1e-4f * static_cast<float>(n + 1);
      EXPECT_NEAR(simd_dot(a, b), dot_scalar(a.data(), n, b.data(), n), tolerance) << n;
      EXPECT_NEAR(simd_euclidean(a, b), std::sqrt(squared_l2_scalar(a.data(), n, b.data(), n)),
                  tolerance)
          << n;
      EXPECT_NEAR(simd_cosine(a, b), cosine_scalar(a.data(), n, b.data(), n), 1e-5f) << n;
      EXPECT_EQ(simd_hamming(a, b), hamming_scalar(a.data(), n, b.data(), n)) << n;
      EXPECT_NEAR(simd_jaccard(a, b), jaccard_scalar(a.data(), n, b.data(), n), 1e-4f) << n;
    }
  }
}

TEST(DistanceValuesTest, ReferenceValuesAtEveryLevel) {
  const std::vector<float> zero2 = {0.0f, 0.0f};
  const std::vector<float> p34 = {3.0f, 4.0f};
  for (SimdLevel level : kLevels) {
    ForcedLevel forced(level);
    EXPECT_EQ(simd_euclidean(zero2, p34), 5.0f);
    // The engine reports 3*3 + 4*4 = 25 without the root that simd_euclidean takes. The root does
    // not change which of two distances is smaller, so ranking is unaffected.
    EXPECT_EQ(DistanceEngine::create(DistanceMetric::Euclidean, 2).distance(zero2, p34), 25.0f);
    const std::vector<float> a = {1.0f, 2.0f};
    // The product is 1*3 + 2*4 = 11, negated so that a larger product becomes a smaller distance.
    EXPECT_EQ(DistanceEngine::create(DistanceMetric::DotProduct, 2).distance(a, p34), -11.0f);
    // Only values strictly above 0.5 count as set. 0.5 against 0.6 therefore differs in both
    // positions, while 0.5 against 0.0 on the next line does not differ.
    EXPECT_EQ(simd_hamming(std::vector<float>{0.5f, 0.6f}, std::vector<float>{0.6f, 0.5f}), 2.0f);
    EXPECT_EQ(simd_hamming(std::vector<float>{0.5f}, std::vector<float>{0.0f}), 0.0f);
    // Zero vectors have no direction and no set elements, so their results are conventions:
    // Jaccard similarity 1 and cosine 0, hence distances 0 and 1. The lengths reach scalar and
    // vector kernels, and length 0 must follow the same conventions.
    for (std::size_t n : {0, 2, 8, 16, 40, 1024}) {
      const std::vector<float> zeros(n, 0.0f);
      std::vector<float> ones(n, 1.0f);
      EXPECT_EQ(simd_jaccard(zeros, zeros), 1.0f) << n;
      EXPECT_EQ(DistanceEngine::create(DistanceMetric::Jaccard, n).distance(zeros, zeros), 0.0f);
      EXPECT_EQ(simd_cosine(zeros, ones), 0.0f) << n;
      EXPECT_EQ(DistanceEngine::create(DistanceMetric::Cosine, n).distance(zeros, ones), 1.0f);
    }
    // Hamming over floats: NaN is never greater than 0.5.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> h(20, 0.6f), g(20, 0.4f);
    // h reads as all set and g as all clear. A NaN in g also reads as clear, so position 3 still
    // differs and the count stays 20.
    g[3] = nan;
    EXPECT_EQ(simd_hamming(h, g), 20.0f);
    // A NaN in h now reads as clear too and agrees with the clear g[4], which lowers the count to
    // 19.
    h[4] = nan;
    EXPECT_EQ(simd_hamming(h, g), 19.0f);
  }
}

TEST(DistanceValuesTest, CosineClampsAndTinyVectorsAtVectorLevels) {
  std::mt19937 rng(9);
  for (SimdLevel level : kLevels) {
    ForcedLevel forced(level);
    // Rounding can push the cosine of a vector with itself slightly above 1, and the engine's 1 -
    // cosine would then go negative. The lengths reach every cosine kernel: at Avx512, 17, 600 and
    // 1100 take one, four and eight accumulators.
    for (std::size_t n : {3, 8, 17, 300, 600, 1100}) {
      const auto a = random_vector(rng, n);
      EXPECT_LE(simd_cosine(a, a), 1.0f);
      EXPECT_GE(DistanceEngine::create(DistanceMetric::Cosine, n).distance(a, a), 0.0f);
    }
  }
  // Squared norms multiplying to less than the square of machine epsilon read as zero in the
  // vector kernels; the reference form gives the true cosine.
  std::vector<float> tiny(8, 0.0f);
  // The squared norm is 1e-8, so the product of both norms is 1e-16, below the squared float
  // epsilon of about 1.4e-14.
  tiny[0] = 1e-4f;
  EXPECT_EQ(simd::kAvx2Emulated.cosine_avx2(tiny.data(), 8, tiny.data(), 8), 0.0f);
  EXPECT_EQ(cosine_scalar(tiny.data(), 8, tiny.data(), 8), 1.0f);
  std::vector<float> a8(8, 0.6f), b8(8, 0.4f);
  EXPECT_EQ(simd::kAvx2Emulated.hamming_avx2(a8.data(), 8, b8.data(), 8), 8.0f);
}

TEST(HammingWordsTest, CountsAtEveryLevelAndWidth) {
  for (SimdLevel level : kLevels) {
    ForcedLevel forced(level);
    // Widths on both sides of four and eight words, so leftover words are counted too; 17 is two
    // groups of eight plus one. Width 0 must give 0.
    for (std::size_t w : {0, 1, 3, 4, 5, 7, 8, 9, 17}) {
      std::vector<std::uint64_t> ones(w, ~std::uint64_t{0}), zeros(w, 0);
      EXPECT_EQ(simd_hamming_words(ones, zeros), 64 * w);
    }
    // The differing bits are 1011 ^ 0001 = 1010 (two), 1 ^ 0 (one) and F0 ^ 0F = FF (eight). The
    // last pair sits in word 8, past the first group of eight, so dropping the leftover would give
    // 3 instead of 11.
    std::vector<std::uint64_t> a = {0b1011, 1, 0, 0, 0, 0, 0, 0, 0xF0};
    std::vector<std::uint64_t> b = {0b0001, 0, 0, 0, 0, 0, 0, 0, 0x0F};
    EXPECT_EQ(simd_hamming_words(a, b), 2u + 1u + 8u);
  }
  // The per-word count and the byte-table count agree.
  std::vector<std::uint64_t> ones(9, ~std::uint64_t{0}), zeros(9, 0);
  EXPECT_EQ(simd::kAvx512Emulated.hamming_words_avx512(ones.data(), 8, zeros.data(), 8), 512u);
  EXPECT_EQ(simd::kAvx512Emulated.hamming_words_avx512(ones.data(), 9, zeros.data(), 9), 576u);
}

// Lane t of the gathering kernel sums subspaces t, t + 8, ...; the leftover subspaces follow
// one by one. m = 3 never gathers, 8 gathers once, 9 and 20 mix both.
TEST(AdcDistanceTest, GatherOrderAndLevels) {
  std::mt19937 rng(77);
  for (std::size_t m : {3, 8, 9, 20}) {
    SCOPED_TRACE(m);
    const std::size_t k = 16;
    const std::vector<float> table = random_vector(rng, m * k);
    std::vector<std::uint16_t> codes(m);
    // Every code stays below k, because subspace j reads table[j * k + code] and a larger code
    // would land in the next subspace's row.
    for (std::size_t j = 0; j < m; ++j) codes[j] = static_cast<std::uint16_t>(rng() % k);
    float lanes[8] = {};
    std::size_t j = 0;
    // For m = 20, lane 0 sums subspaces 0 and 8, and subspaces 16 to 19 are added singly
    // afterwards. For m = 3 the lanes stay zero and the singles start from 0.
    for (; j + 8 <= m; j += 8) {
      for (std::size_t t = 0; t < 8; ++t) lanes[t] += table[(j + t) * k + codes[j + t]];
    }
    float expected = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) +
                     ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
    for (; j < m; ++j) expected += table[j * k + codes[j]];
    const float emulated =
        simd::kAvx2Emulated.adc_distance(table.data(), table.size(), codes.data(), m, m, k);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(emulated), std::bit_cast<std::uint32_t>(expected));
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(simd::kAvx2Native.adc_distance(
                    table.data(), table.size(), codes.data(), m, m, k)),
                std::bit_cast<std::uint32_t>(expected));
    }
    // The scalar level adds strictly from left to right, so its last bits may differ from the lane
    // order. Each level is therefore held to its own expected sum, and Avx512 shares the Avx2 one.
    float scalar = 0.0f;
    for (std::size_t i = 0; i < m; ++i) scalar += table[i * k + codes[i]];
    for (SimdLevel level : kLevels) {
      ForcedLevel forced(level);
      const float got = simd_adc_distance(table, codes, m, k);
      EXPECT_EQ(got, level == SimdLevel::Scalar ? scalar : expected);
    }
  }
}

TEST(DistanceEngineTest, BatchDistancesInCandidateOrder) {
  std::mt19937 rng(13);
  for (SimdLevel level : kLevels) {
    ForcedLevel forced(level);
    for (DistanceMetric metric :
         {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct,
          DistanceMetric::Hamming, DistanceMetric::Jaccard}) {
      const DistanceEngine engine = DistanceEngine::create(metric, 96);
      const auto query = random_vector(rng, 96);
      EXPECT_TRUE(engine.batch_distances(query, {}).empty());
      std::vector<std::vector<float>> rows;
      for (int i = 0; i < 33; ++i) rows.push_back(random_vector(rng, 96));
      // The views borrow the rows' storage, so `rows` must stay alive and unchanged until the last
      // comparison.
      std::vector<std::span<const float>> views(rows.begin(), rows.end());
      // 32 candidates must fit the batch's inline storage; the full set has one more, so results
      // are checked on both sides of that size.
      const DistanceBatch small = engine.batch_distances(query, std::span(views).first(32));
      EXPECT_TRUE(small.inline_storage());
      const DistanceBatch all = engine.batch_distances(query, views);
      ASSERT_EQ(all.size(), 33u);
      for (std::size_t i = 0; i < 33; ++i) {
        // Exact equality: batch scoring may not use another summation order than a single distance
        // call, whatever the metric.
        EXPECT_EQ(all[i], engine.distance(query, rows[i]));
        if (i < 32) {
          EXPECT_EQ(small[i], all[i]);
        }
      }
    }
  }
}

// Each statement runs in a child process, whose error output is matched against the text, so one
// abort does not stop the later checks. The swapped arguments in the Hamming and Jaccard cases fix
// the order of the two lengths in the message.
TEST(DistanceContractDeathTest, MismatchedLengthsAbortWithTheirMessage) {
  const std::vector<float> two = {1.0f, 2.0f};
  const std::vector<float> three = {1.0f, 2.0f, 3.0f};
  EXPECT_DEATH(simd_dot(two, three), "Vector dimensions must match");
  EXPECT_DEATH(simd_euclidean(two, three), "Vector dimensions must match");
  EXPECT_DEATH(simd_hamming(two, three), "Vector length mismatch: 2 vs 3");
  EXPECT_DEATH(simd_jaccard(three, two), "Vector length mismatch: 3 vs 2");
  const DistanceEngine engine = DistanceEngine::create(DistanceMetric::Cosine, 3);
  // The two vectors agree with each other, so only the comparison with the engine's dimension of 3
  // can fail here.
  EXPECT_DEATH(engine.distance(two, two), "Vector dimension mismatch with engine");
  // The query fits the engine and the candidate does not, so the message shows which of the two
  // checks ran.
  std::vector<std::span<const float>> candidates = {std::span<const float>(two)};
  // The candidate check comes before the engine check.
  EXPECT_DEATH(engine.batch_distances(three, candidates), "Vector dimensions must match");
}

}  // namespace
}  // namespace helvodb
