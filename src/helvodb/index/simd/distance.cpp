/*
 * Computes distances and similarities between float vectors with a kernel picked by processor
 * level, operation and length. The length-checked `simd_*` entry points go through `run`, which
 * reads the active `Dispatch`, lets `choose` pick a function and calls it on the raw pointers.
 * That state is shared by the whole process: `g_active` points into `g_tables`, which is filled
 * once on first use, and later changes only when a level is forced. A `DistanceEngine` copies its
 * function pointers at creation instead, so forcing a level afterwards leaves it unchanged.
 */
#include "helvodb/index/simd/distance.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace helvodb {
namespace {

// Which tables a level runs with. Built once per level and processor; never freed.
struct Dispatch {
  SimdLevel level;
  const simd::Avx2Kernels* avx2;
  const simd::Avx512Kernels* avx512;
  bool vpopcnt;
};

// AVX2 alone is not enough, because the kernels fold with fused multiply-add, which the processor
// reports as a separate feature.
bool cpu_has_avx2_fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
bool cpu_has_avx512f() { return __builtin_cpu_supports("avx512f"); }
bool cpu_has_vpopcntdq() { return __builtin_cpu_supports("avx512vpopcntdq"); }

// Tests the widest level first, since a processor with AVX-512F normally passes the AVX2 test too.
SimdLevel detect() {
  __builtin_cpu_init();
  if (cpu_has_avx512f()) return SimdLevel::Avx512;
  if (cpu_has_avx2_fma()) return SimdLevel::Avx2;
  return SimdLevel::Scalar;
}

// The level does not decide which tables are native; the processor does. Both pointers are set for
// every level, which lets `avx512_choice` fall back to `d.avx2` without a null check.
Dispatch make_dispatch(SimdLevel level) {
  const bool native_avx2 = cpu_has_avx2_fma();
  const bool native_avx512 = cpu_has_avx512f() && cpu_has_vpopcntdq();
  return Dispatch{
      level,
      native_avx2 ? &simd::kAvx2Native : &simd::kAvx2Emulated,
      native_avx512 ? &simd::kAvx512Native : &simd::kAvx512Emulated,
      // The emulated table's per-word count is portable, so a forced level may always use it.
      native_avx512 || !cpu_has_avx512f(),
  };
}

std::once_flag g_detect_once;
SimdLevel g_detected = SimdLevel::Scalar;
// Indexed by the numeric value of `SimdLevel`, so the size must follow the number of enumerators.
Dispatch g_tables[3];
std::atomic<const Dispatch*> g_active{nullptr};

// After the first use this costs one acquire load. The pointer never returns to null, so the
// second load can be dereferenced once `ensure_simd_dispatch` has returned.
const Dispatch& active() {
  const Dispatch* d = g_active.load(std::memory_order_acquire);
  if (d != nullptr) return *d;
  ensure_simd_dispatch();
  return *g_active.load(std::memory_order_acquire);
}

// Lengths of the two operands; the scalar forms work on the common prefix.
std::size_t common(std::size_t n, std::size_t len_b) { return n < len_b ? n : len_b; }

KernelChoice scalar_choice(KernelOp op) {
  switch (op) {
    case KernelOp::Dot:
      return {"dot_scalar", &dot_scalar};
    case KernelOp::SquaredL2:
      return {"squared_l2_scalar", &squared_l2_scalar};
    case KernelOp::Cosine:
      return {"cosine_scalar", &cosine_scalar};
    case KernelOp::Hamming:
      return {"hamming_scalar", &hamming_scalar};
    case KernelOp::Jaccard:
      return {"jaccard_scalar", &jaccard_scalar};
  }
  // Reached only by a value outside the enumerators.
  return {"dot_scalar", &dot_scalar};
}

// Below 8 elements there is no full group of eight lanes, so the scalar form runs. For Dot, n = 7
// gives dot_scalar, 100 gives dot_avx2_2acc and 300 gives dot_avx2_4acc. The bands differ in
// summation order, so moving a threshold can change the last bits of results.
KernelChoice avx2_choice(const simd::Avx2Kernels& k, KernelOp op, std::size_t n) {
  if (n < 8) return scalar_choice(op);
  switch (op) {
    case KernelOp::Dot:
      if (n >= 256) return {"dot_avx2_4acc", k.dot_avx2_4acc};
      if (n >= 64) return {"dot_avx2_2acc", k.dot_avx2_2acc};
      return {"dot_avx2", k.dot_avx2};
    case KernelOp::SquaredL2:
      if (n >= 256) return {"squared_l2_avx2_4acc", k.squared_l2_avx2_4acc};
      if (n >= 64) return {"squared_l2_avx2_2acc", k.squared_l2_avx2_2acc};
      return {"squared_l2_avx2", k.squared_l2_avx2};
    case KernelOp::Cosine:
      if (n >= 512) return {"cosine_avx2_4acc", k.cosine_avx2_4acc};
      return {"cosine_avx2", k.cosine_avx2};
    case KernelOp::Hamming:
      return {"hamming_avx2", k.hamming_avx2};
    case KernelOp::Jaccard:
      return {"jaccard_avx2", k.jaccard_avx2};
  }
  return scalar_choice(op);
}

// Dot and squared L2 have no lower limit here, so even n = 5 takes a 512-bit kernel. Under 16
// elements Hamming and Jaccard go through the AVX2 bands: n = 12 gives hamming_avx2, n = 5 gives
// hamming_scalar.
KernelChoice avx512_choice(const Dispatch& d, KernelOp op, std::size_t n) {
  const simd::Avx512Kernels& k = *d.avx512;
  switch (op) {
    case KernelOp::Dot:
      if (n >= 1024) return {"dot_avx512_8acc", k.dot_avx512_8acc};
      if (n >= 512) return {"dot_avx512_4acc", k.dot_avx512_4acc};
      return {"dot_avx512", k.dot_avx512};
    case KernelOp::SquaredL2:
      if (n >= 1024) return {"squared_l2_avx512_8acc", k.squared_l2_avx512_8acc};
      if (n >= 512) return {"squared_l2_avx512_4acc", k.squared_l2_avx512_4acc};
      return {"squared_l2_avx512", k.squared_l2_avx512};
    case KernelOp::Cosine:
      if (n >= 1024) return {"cosine_avx512_8acc", k.cosine_avx512_8acc};
      if (n >= 512) return {"cosine_avx512_4acc", k.cosine_avx512_4acc};
      if (n >= 16) return {"cosine_avx512", k.cosine_avx512};
      // Cosine skips the AVX2 band, so n = 12 is scalar at this level but cosine_avx2 at the Avx2
      // level.
      return scalar_choice(op);
    case KernelOp::Hamming:
      if (n >= 512) return {"hamming_avx512_4acc", k.hamming_avx512_4acc};
      if (n >= 16) return {"hamming_avx512", k.hamming_avx512};
      return avx2_choice(*d.avx2, op, n);
    case KernelOp::Jaccard:
      if (n >= 1024) return {"jaccard_avx512_8acc", k.jaccard_avx512_8acc};
      if (n >= 512) return {"jaccard_avx512_4acc", k.jaccard_avx512_4acc};
      if (n >= 16) return {"jaccard_avx512", k.jaccard_avx512};
      return avx2_choice(*d.avx2, op, n);
  }
  return scalar_choice(op);
}

KernelChoice choose(const Dispatch& d, KernelOp op, std::size_t n) {
  switch (d.level) {
    case SimdLevel::Avx512:
      return avx512_choice(d, op, n);
    case SimdLevel::Avx2:
      return avx2_choice(*d.avx2, op, n);
    case SimdLevel::Scalar:
      break;
  }
  return scalar_choice(op);
}

// The vector bodies take a single count for both pointers, so the lengths must agree before `run`
// passes them on.
void require_same_length(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) {
    contract_violation("Vector dimensions must match: " + std::to_string(a.size()) + " vs " +
                       std::to_string(b.size()));
  }
}

void require_same_length_counted(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) {
    contract_violation("Vector length mismatch: " + std::to_string(a.size()) + " vs " +
                       std::to_string(b.size()));
  }
}

// Returns the raw kernel value, which for SquaredL2 is still squared. Callers check the lengths
// first, as the kernel is chosen from `a` alone.
float run(KernelOp op, std::span<const float> a, std::span<const float> b) {
  return choose(active(), op, a.size()).fn(a.data(), a.size(), b.data(), b.size());
}

}  // namespace

void contract_violation(std::string_view message) {
  // A string_view need not end in a null character, so the precision argument bounds the read.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

void ensure_simd_dispatch() {
  // Concurrent first callers wait here until the tables are complete.
  std::call_once(g_detect_once, [] {
    g_detected = detect();
    // Every level gets a table, even one the processor lacks, so forcing a level only has to swap
    // a pointer.
    for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Avx2, SimdLevel::Avx512}) {
      g_tables[static_cast<int>(level)] = make_dispatch(level);
    }
    const Dispatch* expected = nullptr;
    // Publishes the detected table only while none is active. The release half makes the filled
    // `g_tables` visible to the acquire load in `active`.
    g_active.compare_exchange_strong(expected, &g_tables[static_cast<int>(g_detected)],
                                     std::memory_order_acq_rel);
  });
}

SimdLevel simd_level() { return active().level; }

SimdLevel detected_simd_level() {
  ensure_simd_dispatch();
  return g_detected;
}

void force_simd_level_for_testing(SimdLevel level) {
  // The tables must be filled before a pointer to one of them is stored.
  ensure_simd_dispatch();
  g_active.store(&g_tables[static_cast<int>(level)], std::memory_order_release);
}

void reset_simd_level_for_testing() { force_simd_level_for_testing(detected_simd_level()); }

float dot_scalar(const float* a, std::size_t n, const float* b, std::size_t len_b) {
  n = common(n, len_b);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum = sum + a[i] * b[i];
  return sum;
}

float squared_l2_scalar(const float* a, std::size_t n, const float* b, std::size_t len_b) {
  n = common(n, len_b);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    sum = sum + d * d;
  }
  return sum;
}

float cosine_scalar(const float* a, std::size_t n, const float* b, std::size_t len_b) {
  n = common(n, len_b);
  float d = 0.0f;
  float p = 0.0f;
  float q = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    d = d + a[i] * b[i];
    p = p + a[i] * a[i];
    q = q + b[i] * b[i];
  }
  // Covers empty input as well, and keeps the division below from being 0 / 0.
  if (p == 0.0f || q == 0.0f) return 0.0f;
  // Separate roots keep the denominator in float range: with p = q = 1e-30 the product p * q would
  // underflow to zero, while the roots multiply to about 1e-30.
  float r = d / (std::sqrt(p) * std::sqrt(q));
  // Rounding can push parallel vectors slightly past 1. A NaN fails both comparisons and is
  // returned as it is.
  if (r < -1.0f) r = -1.0f;
  if (r > 1.0f) r = 1.0f;
  return r;
}

float hamming_scalar(const float* a, std::size_t n, const float* b, std::size_t len_b) {
  n = common(n, len_b);
  std::uint64_t count = 0;
  // Each element becomes a bit by a strict comparison, so exactly 0.5 and NaN both count as 0. For
  // {0.5, 0.9} against {0.6, 1.0} only the first pair differs, giving 1.
  for (std::size_t i = 0; i < n; ++i) count += ((a[i] > 0.5f) != (b[i] > 0.5f)) ? 1 : 0;
  return static_cast<float>(count);
}

float jaccard_scalar(const float* a, std::size_t n, const float* b, std::size_t len_b) {
  n = common(n, len_b);
  float smin = 0.0f;
  float smax = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // fmin and fmax return the other operand when one is NaN, so a single NaN does not spoil the
    // sums. For {1, 0, 2} and {1, 1, 0} the sums are 1 and 4, giving 0.25.
    smin = smin + std::fmin(a[i], b[i]);
    smax = smax + std::fmax(a[i], b[i]);
  }
  // Two empty or all-zero vectors count as identical.
  if (smax == 0.0f) return 1.0f;
  return smin / smax;
}

KernelChoice choose_kernel(KernelOp op, std::size_t n) { return choose(active(), op, n); }

float simd_dot(std::span<const float> a, std::span<const float> b) {
  require_same_length(a, b);
  return run(KernelOp::Dot, a, b);
}

float simd_cosine(std::span<const float> a, std::span<const float> b) {
  require_same_length(a, b);
  return run(KernelOp::Cosine, a, b);
}

float simd_euclidean(std::span<const float> a, std::span<const float> b) {
  require_same_length(a, b);
  // The root is taken only here; the engine keeps the squared value, which ranks neighbours the
  // same way. For {0, 0} and {3, 4} this returns 5 and the engine 25.
  return std::sqrt(run(KernelOp::SquaredL2, a, b));
}

float simd_hamming(std::span<const float> a, std::span<const float> b) {
  require_same_length_counted(a, b);
  return run(KernelOp::Hamming, a, b);
}

float simd_jaccard(std::span<const float> a, std::span<const float> b) {
  require_same_length_counted(a, b);
  return run(KernelOp::Jaccard, a, b);
}

float simd_distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return simd_cosine(a, b);
    case DistanceMetric::Euclidean:
      return simd_euclidean(a, b);
    case DistanceMetric::DotProduct:
      return simd_dot(a, b);
    case DistanceMetric::Hamming:
      return simd_hamming(a, b);
    case DistanceMetric::Jaccard:
      return simd_jaccard(a, b);
  }
  return 0.0f;
}

float simd_adc_distance(std::span<const float> table, std::span<const std::uint16_t> codes,
                        std::size_t m, std::size_t k) {
  const Dispatch& d = active();
  // Both vector levels use the AVX2 table's kernel.
  if (d.level != SimdLevel::Scalar) {
    return d.avx2->adc_distance(table.data(), table.size(), codes.data(), codes.size(), m, k);
  }
  float s = 0.0f;
  // Row j starts at j * k: with k = 256 and codes {3, 5} the loop adds table[3] and table[261].
  for (std::size_t j = 0; j < m; ++j) s += table[j * k + codes[j]];
  return s;
}

std::uint64_t simd_hamming_words(std::span<const std::uint64_t> a,
                                 std::span<const std::uint64_t> b) {
  const Dispatch& d = active();
  const std::size_t w = a.size();
  // Eight 64-bit words fill one 512-bit register and four fill a 256-bit one. At the Avx512 level,
  // 6 words therefore go to the AVX2 kernel and 3 to the loop.
  if (d.level == SimdLevel::Avx512 && w >= 8) {
    return d.vpopcnt ? d.avx512->hamming_words_avx512_vpopcnt(a.data(), w, b.data(), b.size())
                     : d.avx512->hamming_words_avx512(a.data(), w, b.data(), b.size());
  }
  if (d.level != SimdLevel::Scalar && w >= 4) {
    return d.avx2->hamming_words_avx2(a.data(), w, b.data(), b.size());
  }
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < w; ++i) {
    count += static_cast<std::uint32_t>(__builtin_popcountll(a[i] ^ b[i]));
  }
  return count;
}

DistanceEngine DistanceEngine::create(DistanceMetric metric, std::size_t dimension) {
  // One snapshot serves all five choices, so they come from the same level. The initializers are
  // positional and share one function type, so a swapped pair would still compile; keep them in
  // the order of the fields.
  const Dispatch& d = active();
  return DistanceEngine{
      choose(d, KernelOp::Dot, dimension).fn,
      choose(d, KernelOp::SquaredL2, dimension).fn,
      choose(d, KernelOp::Cosine, dimension).fn,
      choose(d, KernelOp::Hamming, dimension).fn,
      choose(d, KernelOp::Jaccard, dimension).fn,
      dimension,
      metric,
  };
}

float DistanceEngine::distance(std::span<const float> query, std::span<const float> vector) const {
  require_same_length(query, vector);
  // With the check above, this proves both lengths equal `dimension`, the count
  // `distance_unchecked` passes for both pointers and the length the kernels were chosen for.
  if (query.size() != dimension) {
    contract_violation("Vector dimension mismatch with engine: " + std::to_string(query.size()) +
                       " vs " + std::to_string(dimension));
  }
  return distance_unchecked(query.data(), vector.data());
}

DistanceBatch DistanceEngine::batch_distances(
    std::span<const float> query, std::span<const std::span<const float>> candidates) const {
  DistanceBatch out;
  out.reserve(candidates.size());
  // Longer vectors look further ahead: 4 candidates up to size 64, 8 at 128, and 16 from 256 on.
  const std::size_t ahead = query.size() < 64 ? 4 : std::min<std::size_t>(query.size() / 16, 16);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Stops prefetching near the end of the list and skips empty spans, which have no data to
    // fetch.
    if (i + ahead < candidates.size() && !candidates[i + ahead].empty()) {
      __builtin_prefetch(candidates[i + ahead].data(), 0, 3);
    }
    // The lengths are checked again for each candidate, so one of the wrong size aborts the
    // process. With no candidates the query is never checked and the batch is empty.
    out.push_back(distance(query, candidates[i]));
  }
  return out;
}

}  // namespace helvodb
