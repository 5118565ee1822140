#pragma once
// The vector distance kernels, written once over a lane policy. Each kernel's summation order is
// fixed (it decides the float result for a given level and length), so the same body is compiled
// twice: with the processor's intrinsics (in a file built for that instruction set) and with a
// plain-array emulation that performs the same lane operations one lane at a time. Both give the
// same bits, which lets tests run every band on any machine.
//
// A policy `Ops` provides: `V`, `kWidth`, zero, load, load_masked (16-lane policies only), add,
// sub, mul, fmadd(a, b, acc) = a*b + acc rounded once, lane_min / lane_max (the second operand
// when either is NaN), differ_ones (1.0 where exactly one of a > 0.5, b > 0.5), differ_count (how
// many lanes differ so) and store. Horizontal sums and scalar remainders are plain float code in
// this header; the sources that include it are compiled without floating-point contraction.
// The short loops over accumulator sets are unrolled by pragma: left rolled (as -O2 leaves
// them), the accumulators live on the stack and every fold waits on a store and a reload.

#include <cstddef>
#include <cstdint>

// Everything here has internal linkage: each kernel source compiles its own copy with its own
// instruction-set flags, and the linker must never pick a copy built for another processor.
namespace helvodb::simd::bodies {
namespace {

// The horizontal sums below fix each kernel's last additions. A policy may give the same
// additions in registers (`Ops::hsum8` / `Ops::hsum16`, same pairs, same order, so the same bits);
// through memory every distance ends on a store and eight or sixteen dependent reloads.
template <class Ops>
[[gnu::always_inline]] inline float hsum8(typename Ops::V v) {
  if constexpr (requires { Ops::hsum8(v); }) return Ops::hsum8(v);
  float l[8];
  Ops::store(l, v);
  float s[4];
  for (int i = 0; i < 4; ++i) s[i] = l[i] + l[i + 4];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

template <class Ops>
[[gnu::always_inline]] inline float hsum16(typename Ops::V v) {
  if constexpr (requires { Ops::hsum16(v); }) return Ops::hsum16(v);
  float l[16];
  Ops::store(l, v);
  float u[8];
  for (int i = 0; i < 8; ++i) u[i] = l[i] + l[i + 8];
  float w[4];
  for (int i = 0; i < 4; ++i) w[i] = u[i] + u[i + 4];
  return (w[0] + w[2]) + (w[1] + w[3]);
}

template <class Ops>
float hsum(typename Ops::V v) {
  if constexpr (Ops::kWidth == 8) {
    return hsum8<Ops>(v);
  } else {
    return hsum16<Ops>(v);
  }
}

// Asymmetric distance of one PQ code against a lookup table of k values per subspace: eight
// subspaces per gather into one accumulator (lane t sums subspaces t, t + 8, ...), then the
// remaining subspaces one by one. Needs `Ops::gather(table, indices)` of eight lanes.
template <class Ops>
float adc8(const float* table, std::size_t table_len, const std::uint16_t* codes,
           std::size_t /*codes_len*/, std::size_t m, std::size_t k) {
  typename Ops::V acc = Ops::zero();
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    std::int32_t idx[8];
    for (std::size_t t = 0; t < 8; ++t) {
      idx[t] = static_cast<std::int32_t>(codes[j + t]) + static_cast<std::int32_t>((j + t) * k);
    }
    acc = Ops::add(acc, Ops::gather(table, idx));
  }
  float s = hsum8<Ops>(acc);
  for (; j < m; ++j) {
    const std::size_t at = j * k + codes[j];
    if (at >= table_len) __builtin_trap();  // the caller broke the bounds it must guarantee
    s = s + table[at];
  }
  return s;
}

// The two product quantities: the lane fold (one rounding), the lane term and the scalar term.
struct DotTerm {
  template <class Ops>
  static typename Ops::V fold(typename Ops::V a, typename Ops::V b, typename Ops::V acc) {
    return Ops::fmadd(a, b, acc);
  }
  template <class Ops>
  static typename Ops::V lanes(typename Ops::V a, typename Ops::V b) {
    return Ops::mul(a, b);
  }
  static float scalar(float a, float b) { return a * b; }
};

struct L2Term {
  template <class Ops>
  static typename Ops::V fold(typename Ops::V a, typename Ops::V b, typename Ops::V acc) {
    typename Ops::V d = Ops::sub(a, b);
    return Ops::fmadd(d, d, acc);
  }
  template <class Ops>
  static typename Ops::V lanes(typename Ops::V a, typename Ops::V b) {
    typename Ops::V d = Ops::sub(a, b);
    return Ops::mul(d, d);
  }
  static float scalar(float a, float b) {
    float d = a - b;
    return d * d;
  }
};

// The tail rule for the m < 8 elements after the last full group of 8, added into s.
template <class Term>
float tail8(float s, const float* a, const float* b, std::size_t m) {
  if (m >= 4) {
    s = s + (((Term::scalar(a[0], b[0]) + Term::scalar(a[1], b[1])) + Term::scalar(a[2], b[2])) +
             Term::scalar(a[3], b[3]));
    for (std::size_t i = 4; i < m; ++i) s = s + Term::scalar(a[i], b[i]);
  } else if (m >= 2) {
    s = s + (Term::scalar(a[0], b[0]) + Term::scalar(a[1], b[1]));
    if (m == 3) s = s + Term::scalar(a[2], b[2]);
  } else if (m == 1) {
    s = s + Term::scalar(a[0], b[0]);
  }
  return s;
}

float nan_ignoring_min(float a, float b) { return __builtin_fminf(a, b); }
float nan_ignoring_max(float a, float b) { return __builtin_fmaxf(a, b); }

float finish_cosine_vector(float d, float p, float q) {
  float product = q * p;
  if (product < 0x1p-46f) return 0.0f;
  float r = d / __builtin_sqrtf(product);
  if (r < -1.0f) r = -1.0f;
  if (r > 1.0f) r = 1.0f;
  return r;
}

float finish_jaccard(float sum_min, float sum_max) {
  if (sum_max == 0.0f) return 1.0f;
  return sum_min / sum_max;
}

// ---- 8-lane kernels ----

template <class Ops, class Term>
float product_1acc8(const float* a, std::size_t n, const float* b) {
  auto acc = Ops::zero();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    acc = Term::template fold<Ops>(Ops::load(a + i), Ops::load(b + i), acc);
  return tail8<Term>(hsum8<Ops>(acc), a + i, b + i, n - i);
}

template <class Ops, class Term>
float product_2acc8(const float* a, std::size_t n, const float* b) {
  auto acc0 = Ops::zero();
  auto acc1 = Ops::zero();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = Term::template fold<Ops>(Ops::load(a + i), Ops::load(b + i), acc0);
    acc1 = Term::template fold<Ops>(Ops::load(a + i + 8), Ops::load(b + i + 8), acc1);
  }
  float s = hsum8<Ops>(Ops::add(acc0, acc1));
  if (n - i >= 8) {
    s = s + hsum8<Ops>(Term::template lanes<Ops>(Ops::load(a + i), Ops::load(b + i)));
    i += 8;
  }
  return tail8<Term>(s, a + i, b + i, n - i);
}

template <class Ops, class Term>
void blocks_4acc8(const float* a, const float* b, std::size_t n, std::size_t& i,
                  typename Ops::V& combined) {
  typename Ops::V acc[4] = {Ops::zero(), Ops::zero(), Ops::zero(), Ops::zero()};
  for (; i + 32 <= n; i += 32) {
#pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
      acc[k] = Term::template fold<Ops>(Ops::load(a + i + 8 * k), Ops::load(b + i + 8 * k), acc[k]);
    }
  }
  combined = Ops::add(Ops::add(acc[0], acc[1]), Ops::add(acc[2], acc[3]));
}

template <class Ops>
float squared_l2_4acc8(const float* a, std::size_t n, const float* b) {
  std::size_t i = 0;
  typename Ops::V combined;
  blocks_4acc8<Ops, L2Term>(a, b, n, i, combined);
  float s = hsum8<Ops>(combined);
  for (; i < n; ++i) s = s + L2Term::scalar(a[i], b[i]);
  return s;
}

// Fewer than 16 products: a group of 8 when present, then the tail rule.
template <class Ops>
float dot_run8(const float* a, const float* b, std::size_t m) {
  float s = 0.0f;
  if (m >= 8) {
    s = s + hsum8<Ops>(Ops::mul(Ops::load(a), Ops::load(b)));
    a += 8;
    b += 8;
    m -= 8;
  }
  return tail8<DotTerm>(s, a, b, m);
}

template <class Ops>
float dot_4acc8(const float* a, std::size_t n, const float* b) {
  std::size_t i = 0;
  typename Ops::V combined;
  blocks_4acc8<Ops, DotTerm>(a, b, n, i, combined);
  float m = hsum8<Ops>(combined);
  std::size_t r = n - i;
  float rest;
  if (r >= 16) {
    auto p0 = Ops::mul(Ops::load(a + i), Ops::load(b + i));
    auto p1 = Ops::mul(Ops::load(a + i + 8), Ops::load(b + i + 8));
    rest = 0.0f + hsum8<Ops>(Ops::add(p0, p1));
    if (r > 16) rest = rest + dot_run8<Ops>(a + i + 16, b + i + 16, r - 16);
  } else {
    rest = dot_run8<Ops>(a + i, b + i, r);
  }
  return m + rest;
}

template <class Ops, int Sets>
float cosine8(const float* a, std::size_t n, const float* b) {
  using V = typename Ops::V;
  V d[Sets], p[Sets], q[Sets];
  for (int k = 0; k < Sets; ++k) d[k] = p[k] = q[k] = Ops::zero();
  std::size_t i = 0;
  for (; i + 8 * Sets <= n; i += 8 * Sets) {
#pragma GCC unroll 8
    for (int k = 0; k < Sets; ++k) {
      V va = Ops::load(a + i + 8 * k);
      V vb = Ops::load(b + i + 8 * k);
      d[k] = Ops::fmadd(va, vb, d[k]);
      p[k] = Ops::fmadd(va, va, p[k]);
      q[k] = Ops::fmadd(vb, vb, q[k]);
    }
  }
  V cd, cp, cq;
  if constexpr (Sets == 2) {
    cd = Ops::add(d[0], d[1]);
    cp = Ops::add(p[0], p[1]);
    cq = Ops::add(q[0], q[1]);
  } else {
    cd = Ops::add(Ops::add(d[0], d[1]), Ops::add(d[2], d[3]));
    cp = Ops::add(Ops::add(p[0], p[1]), Ops::add(p[2], p[3]));
    cq = Ops::add(Ops::add(q[0], q[1]), Ops::add(q[2], q[3]));
  }
  for (; i + 8 <= n; i += 8) {
    V va = Ops::load(a + i);
    V vb = Ops::load(b + i);
    cd = Ops::fmadd(va, vb, cd);
    cp = Ops::fmadd(va, va, cp);
    cq = Ops::fmadd(vb, vb, cq);
  }
  float sd = hsum8<Ops>(cd);
  float sp = hsum8<Ops>(cp);
  float sq = hsum8<Ops>(cq);
  for (; i < n; ++i) {
    sd = sd + a[i] * b[i];
    sp = sp + a[i] * a[i];
    sq = sq + b[i] * b[i];
  }
  return finish_cosine_vector(sd, sp, sq);
}

bool differs(float a, float b) { return (a > 0.5f) != (b > 0.5f); }

template <class Ops>
float hamming8(const float* a, std::size_t n, const float* b) {
  using V = typename Ops::V;
  V c[4] = {Ops::zero(), Ops::zero(), Ops::zero(), Ops::zero()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
#pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
      c[k] = Ops::add(c[k], Ops::differ_ones(Ops::load(a + i + 8 * k), Ops::load(b + i + 8 * k)));
    }
  }
  V combined = Ops::add(Ops::add(c[0], c[1]), Ops::add(c[2], c[3]));
  for (; i + 8 <= n; i += 8) {
    combined = Ops::add(combined, Ops::differ_ones(Ops::load(a + i), Ops::load(b + i)));
  }
  float s = hsum8<Ops>(combined);
  for (; i < n; ++i) {
    if (differs(a[i], b[i])) s = s + 1.0f;
  }
  return s;
}

template <class Ops>
float jaccard8(const float* a, std::size_t n, const float* b) {
  using V = typename Ops::V;
  V mn[4], mx[4];
  for (int k = 0; k < 4; ++k) mn[k] = mx[k] = Ops::zero();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
#pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
      V va = Ops::load(a + i + 8 * k);
      V vb = Ops::load(b + i + 8 * k);
      mn[k] = Ops::add(mn[k], Ops::lane_min(va, vb));
      mx[k] = Ops::add(mx[k], Ops::lane_max(va, vb));
    }
  }
  V cmn = Ops::add(Ops::add(mn[0], mn[1]), Ops::add(mn[2], mn[3]));
  V cmx = Ops::add(Ops::add(mx[0], mx[1]), Ops::add(mx[2], mx[3]));
  for (; i + 8 <= n; i += 8) {
    V va = Ops::load(a + i);
    V vb = Ops::load(b + i);
    cmn = Ops::add(cmn, Ops::lane_min(va, vb));
    cmx = Ops::add(cmx, Ops::lane_max(va, vb));
  }
  float smin = hsum8<Ops>(cmn);
  float smax = hsum8<Ops>(cmx);
  for (; i < n; ++i) {
    smin = smin + nan_ignoring_min(a[i], b[i]);
    smax = smax + nan_ignoring_max(a[i], b[i]);
  }
  return finish_jaccard(smin, smax);
}

// ---- 16-lane kernels ----

// Combines K accumulators in the fixed pairing: (0+1)+(2+3) for 4, ((0+4)+(1+5))+((2+6)+(3+7))
// for 8.
template <class Ops, int K>
typename Ops::V combine16(const typename Ops::V* acc) {
  if constexpr (K == 1) {
    return acc[0];
  } else if constexpr (K == 4) {
    return Ops::add(Ops::add(acc[0], acc[1]), Ops::add(acc[2], acc[3]));
  } else {
    return Ops::add(Ops::add(Ops::add(acc[0], acc[4]), Ops::add(acc[1], acc[5])),
                    Ops::add(Ops::add(acc[2], acc[6]), Ops::add(acc[3], acc[7])));
  }
}

template <class Ops, class Term, int K>
float product16(const float* a, std::size_t n, const float* b) {
  using V = typename Ops::V;
  V acc[K];
  for (int k = 0; k < K; ++k) acc[k] = Ops::zero();
  std::size_t i = 0;
  for (; i + 16 * K <= n; i += 16 * K) {
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      acc[k] =
          Term::template fold<Ops>(Ops::load(a + i + 16 * k), Ops::load(b + i + 16 * k), acc[k]);
    }
  }
  V c = combine16<Ops, K>(acc);
  for (; i + 16 <= n; i += 16) c = Term::template fold<Ops>(Ops::load(a + i), Ops::load(b + i), c);
  if (i < n) {
    c = Term::template fold<Ops>(Ops::load_masked(a + i, n - i), Ops::load_masked(b + i, n - i), c);
  }
  return hsum16<Ops>(c);
}

template <class Ops>
void cosine_fold(typename Ops::V va, typename Ops::V vb, typename Ops::V& d, typename Ops::V& p,
                 typename Ops::V& q) {
  d = Ops::fmadd(va, vb, d);
  p = Ops::fmadd(va, va, p);
  q = Ops::fmadd(vb, vb, q);
}

template <class Ops, int K>
float cosine16_wide(const float* a, std::size_t n, const float* b) {
  using V = typename Ops::V;
  V d[K], p[K], q[K];
  for (int k = 0; k < K; ++k) d[k] = p[k] = q[k] = Ops::zero();
  std::size_t i = 0;
  for (; i + 16 * K <= n; i += 16 * K) {
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      cosine_fold<Ops>(Ops::load(a + i + 16 * k), Ops::load(b + i + 16 * k), d[k], p[k], q[k]);
    }
  }
  V cd = combine16<Ops, K>(d);
  V cp = combine16<Ops, K>(p);
  V cq = combine16<Ops, K>(q);
  for (; i + 16 <= n; i += 16) cosine_fold<Ops>(Ops::load(a + i), Ops::load(b + i), cd, cp, cq);
  if (i < n) {
    cosine_fold<Ops>(Ops::load_masked(a + i, n - i), Ops::load_masked(b + i, n - i), cd, cp, cq);
  }
  return finish_cosine_vector(hsum16<Ops>(cd), hsum16<Ops>(cp), hsum16<Ops>(cq));
}

template <class Ops>
float cosine16_two_sets(const float* a, std::size_t n, const float* b) {
  using V = typename Ops::V;
  V d[2], p[2], q[2];
  for (int k = 0; k < 2; ++k) d[k] = p[k] = q[k] = Ops::zero();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
#pragma GCC unroll 8
    for (int k = 0; k < 2; ++k) {
      cosine_fold<Ops>(Ops::load(a + i + 16 * k), Ops::load(b + i + 16 * k), d[k], p[k], q[k]);
    }
  }
  std::size_t r = n - i;
  if (r > 0) {
    std::size_t first = r < 16 ? r : 16;
    cosine_fold<Ops>(Ops::load_masked(a + i, first), Ops::load_masked(b + i, first), d[0], p[0],
                     q[0]);
    if (r > 16) {
      cosine_fold<Ops>(Ops::load_masked(a + i + 16, r - 16), Ops::load_masked(b + i + 16, r - 16),
                       d[1], p[1], q[1]);
    }
  }
  return finish_cosine_vector(hsum16<Ops>(Ops::add(d[0], d[1])), hsum16<Ops>(Ops::add(p[0], p[1])),
                              hsum16<Ops>(Ops::add(q[0], q[1])));
}

template <class Ops>
float jaccard16_single(const float* a, std::size_t n, const float* b) {
  auto mn = Ops::zero();
  auto mx = Ops::zero();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    auto va = Ops::load(a + i);
    auto vb = Ops::load(b + i);
    mn = Ops::add(mn, Ops::lane_min(va, vb));
    mx = Ops::add(mx, Ops::lane_max(va, vb));
  }
  float tail_min = 0.0f;
  float tail_max = 0.0f;
  for (; i < n; ++i) {
    tail_min = tail_min + nan_ignoring_min(a[i], b[i]);
    tail_max = tail_max + nan_ignoring_max(a[i], b[i]);
  }
  return finish_jaccard(hsum16<Ops>(mn) + tail_min, hsum16<Ops>(mx) + tail_max);
}

template <class Ops, int K>
float jaccard16_wide(const float* a, std::size_t n, const float* b) {
  using V = typename Ops::V;
  V mn[K], mx[K];
  for (int k = 0; k < K; ++k) mn[k] = mx[k] = Ops::zero();
  std::size_t i = 0;
  for (; i + 16 * K <= n; i += 16 * K) {
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      V va = Ops::load(a + i + 16 * k);
      V vb = Ops::load(b + i + 16 * k);
      mn[k] = Ops::add(mn[k], Ops::lane_min(va, vb));
      mx[k] = Ops::add(mx[k], Ops::lane_max(va, vb));
    }
  }
  V cmn = combine16<Ops, K>(mn);
  V cmx = combine16<Ops, K>(mx);
  auto fold = [&](V va, V vb) {
    cmn = Ops::add(cmn, Ops::lane_min(va, vb));
    cmx = Ops::add(cmx, Ops::lane_max(va, vb));
  };
  for (; i + 16 <= n; i += 16) fold(Ops::load(a + i), Ops::load(b + i));
  if (i < n) fold(Ops::load_masked(a + i, n - i), Ops::load_masked(b + i, n - i));
  return finish_jaccard(hsum16<Ops>(cmn), hsum16<Ops>(cmx));
}

template <class Ops, int K>
float hamming16(const float* a, std::size_t n, const float* b) {
  std::uint64_t counters[K] = {};
  std::size_t i = 0;
  for (; i + 16 * K <= n; i += 16 * K) {
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      counters[k] += Ops::differ_count(Ops::load(a + i + 16 * k), Ops::load(b + i + 16 * k));
    }
  }
  std::uint64_t groups = 0;
  for (int k = 0; k < K; ++k) groups += counters[k];
  for (; i + 16 <= n; i += 16) groups += Ops::differ_count(Ops::load(a + i), Ops::load(b + i));
  std::uint64_t rest = 0;
  for (; i < n; ++i) rest += differs(a[i], b[i]) ? 1 : 0;
  return static_cast<float>(groups) + static_cast<float>(rest);
}

}  // namespace
}  // namespace helvodb::simd::bodies
