/*
 * Learns a centroid and a rotation, turns vectors into sign codes with them, and estimates
 * distances from those codes. encode_residual does the shared work of centring, scaling to unit
 * length and rotating; encode then shrinks its result to bits, a norm and a factor, while
 * estimate_distance takes the residual of a query as it is. Query and codes must come from the
 * same centroid and rotation, or their bits cannot be compared. On disk the index passes through
 * serialize and deserialize, and the latter checks the shapes because the constructor checks
 * nothing.
 */
#include "helvodb/index/quantization/rabitq.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "helvodb/core/chacha12.h"
#include "helvodb/core/compact_codec.h"
#include "helvodb/index/simd/distance.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {
namespace {

// An absolute floor on lengths: rows and residuals shorter than this are not divided by their
// norm.
constexpr float kEpsilon = 1.1920929e-7f;

HelvoError quantizer_config(std::string text) {
  return herr::InvalidQuantizerConfig{std::move(text)};
}
HelvoError corrupted(std::string text) { return herr::IndexCorrupted{std::move(text)}; }

// Modified Gram-Schmidt over the rows of a D × D matrix, in f32 with every sum in index order.
// The projections of later rows are independent, so four are computed side by side; each keeps
// its own sequential sum, which leaves the result bit for bit as one row at a time.
void orthonormalise(std::vector<float>& m, std::size_t d) {
  // Row p is final once normalised, and its direction is then removed from the rows below it, so
  // row p + 1 is already orthogonal to rows 0..p when its turn comes.
  for (std::size_t p = 0; p < d; ++p) {
    float* row_p = m.data() + p * d;
    float sum = 0.0f;
    for (std::size_t i = 0; i < d; ++i) sum += row_p[i] * row_p[i];
    const float norm = std::sqrt(sum);
    // A row that earlier projections reduced to almost nothing stays as it is, since dividing by
    // its norm would give infinities or magnified rounding noise.
    if (norm > kEpsilon) {
      for (std::size_t i = 0; i < d; ++i) row_p[i] /= norm;
    }
    std::size_t e = p + 1;
    // With d = 7 and p = 0 this block takes rows 1 to 4 and the loop after it takes rows 5 and 6.
    // The dot products are finished before any value is subtracted, because the subtraction
    // overwrites the rows they read.
    for (; e + 4 <= d; e += 4) {
      float* r0 = m.data() + e * d;
      float* r1 = r0 + d;
      float* r2 = r1 + d;
      float* r3 = r2 + d;
      float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
      for (std::size_t i = 0; i < d; ++i) {
        s0 += row_p[i] * r0[i];
        s1 += row_p[i] * r1[i];
        s2 += row_p[i] * r2[i];
        s3 += row_p[i] * r3[i];
      }
      for (std::size_t i = 0; i < d; ++i) {
        r0[i] -= row_p[i] * s0;
        r1[i] -= row_p[i] * s1;
        r2[i] -= row_p[i] * s2;
        r3[i] -= row_p[i] * s3;
      }
    }
    for (; e < d; ++e) {
      float* r = m.data() + e * d;
      float s = 0.0f;
      for (std::size_t i = 0; i < d; ++i) s += row_p[i] * r[i];
      for (std::size_t i = 0; i < d; ++i) r[i] -= row_p[i] * s;
    }
  }
}

}  // namespace

RaBitQIndex::RaBitQIndex(std::vector<float> rotation, std::vector<float> centroid,
                         std::size_t dimension)
    : rotation_(std::move(rotation)), centroid_(std::move(centroid)), dimension_(dimension) {}

HelvoResult<RaBitQIndex> RaBitQIndex::train(std::span<const std::span<const float>> vectors,
                                            std::uint64_t seed) {
  if (vectors.empty())
    return helvo_fail(quantizer_config("cannot train RaBitQ with empty dataset"));
  const std::size_t d = vectors.front().size();
  if (d == 0) return helvo_fail(quantizer_config("vectors must have non-zero dimension"));
  for (const auto& v : vectors) {
    if (v.size() != d) {
      return helvo_fail(quantizer_config("all vectors must share the same dimension"));
    }
  }

  std::vector<float> centroid(d, 0.0f);
  for (const auto& v : vectors) {
    for (std::size_t i = 0; i < d; ++i) centroid[i] += v[i];
  }
  const float inverse = 1.0f / static_cast<float>(vectors.size());
  for (float& c : centroid) c *= inverse;

  std::vector<float> rows(d * d);
  // The generator fills the matrix in row-major order, one draw per value. Changing the order or
  // number of draws would give a different rotation for the same seed.
  ChaCha12 rng(seed);
  for (float& x : rows) {
    // The top 24 bits fit an f32 exactly, so the result lies in [-1, 1): a draw of 0 gives -1, and
    // 0x80000000 gives 2^23 * 2^-24 * 2 - 1 = 0.
    x = static_cast<float>(rng.next_u32() >> 8) * 0x1p-24f * 2.0f - 1.0f;
  }
  orthonormalise(rows, d);

  std::vector<float> rotation(d * d);
  for (std::size_t l = 0; l < d; ++l) {
    // Stores the transpose: row l of the rotation is column l of the orthonormalised matrix.
    // encode_residual reads the rotation by rows, so the two layouts must change together.
    for (std::size_t j = 0; j < d; ++j) rotation[j * d + l] = rows[l * d + j];
  }
  return RaBitQIndex(std::move(rotation), std::move(centroid), d);
}

std::optional<RaBitQResidual> RaBitQIndex::encode_residual(std::span<const float> v) const {
  const std::size_t m = std::min(v.size(), centroid_.size());
  if (m == 0) return std::nullopt;
  std::vector<float> u(m);
  float s2 = 0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    u[i] = v[i] - centroid_[i];
    s2 += u[i] * u[i];
  }
  const float norm = std::sqrt(s2);
  // Without a usable length there is no direction to take signs from, so the caller has to handle
  // the empty result; encode does so with a zero code.
  if (norm < kEpsilon) return std::nullopt;
  for (float& x : u) x /= norm;
  if (u.size() != dimension_) contract_violation("Vector dimensions must match");

  RaBitQResidual out;
  out.bits.assign(rabitq_words(dimension_), 0);
  out.rotated.resize(dimension_);
  out.squared_norm = s2;
  out.norm = norm;
  for (std::size_t l = 0; l < dimension_; ++l) {
    const float r = simd_dot(std::span(rotation_).subspan(l * dimension_, dimension_), u);
    out.rotated[l] = r;
    // Zero counts as positive, and a NaN fails the comparison and leaves the bit clear.
    if (r >= 0.0f) out.bits[l / 64] |= std::uint64_t{1} << (l % 64);
  }
  return out;
}

HelvoResult<RaBitQCode> RaBitQIndex::encode(std::span<const float> v) const {
  if (v.size() != dimension_) {
    return helvo_fail(quantizer_config("RaBitQ encode: expected dimension " +
                                       std::to_string(dimension_) + ", got " +
                                       std::to_string(v.size())));
  }
  auto residual = encode_residual(v);
  // Norm 0 makes the stored bits irrelevant: the cosine term in estimate_distance vanishes and the
  // estimate becomes the query's own norm.
  if (!residual)
    return RaBitQCode{std::vector<std::uint64_t>(rabitq_words(dimension_), 0), 0.0f, 1.0f};
  const float scale = 1.0f / std::sqrt(static_cast<float>(dimension_));
  float factor = 0.0f;
  for (std::size_t i = 0; i < dimension_; ++i) {
    const bool set = (residual->bits[i / 64] >> (i % 64)) & 1;
    // Sign and value agree, so each term adds |rotated| / sqrt(D). For D = 4 and rotated (0.5,
    // -0.5, 0.5, 0.5) the scale is 0.5 and the factor is 4 * 0.25 = 1, its largest value, reached
    // when the residual lies along its sign vector.
    factor = std::fma(set ? scale : -scale, residual->rotated[i], factor);
  }
  return RaBitQCode{std::move(residual->bits), residual->norm, factor};
}

float RaBitQIndex::estimate_distance(std::size_t dimension, const RaBitQResidual& q,
                                     std::span<const std::uint64_t> code, float x) {
  const std::uint64_t h = simd_hamming_words(q.bits, code.first(q.bits.size()));
  // Differing bits beyond the dimension could push h above it, and the unsigned subtraction would
  // then wrap to a huge count.
  const std::uint64_t agree = h > dimension ? 0 : dimension - h;
  const float d = static_cast<float>(dimension);
  // The share of agreeing signs, mapped to [-1, 1], stands in for the cosine between the
  // residuals. For D = 64 and h = 16, agree is 48 and c = (96 - 64) / 64 = 0.5.
  const float c = std::fma(static_cast<float>(agree), 2.0f, -d) / d;
  const float t = (q.norm * x) * c;
  // Law of cosines: |q|^2 + x^2 - 2|q|xc. With both norms 2 and c = 0.5 this is 8 - 4 = 4, a
  // distance of 2. Rounding can leave it slightly negative, hence the clamp before the root.
  const float e = std::fma(x, x, q.squared_norm) - (t + t);
  const float out = std::sqrt(std::max(e, 0.0f));
  return std::isnan(out) ? 0.0f : out;
}

std::string RaBitQIndex::serialize() const {
  std::string out;
  out.reserve(16 + 4 * (rotation_.size() + centroid_.size()));
  write_f32_list(out, rotation_);
  write_f32_list(out, centroid_);
  write_varint_u64(out, dimension_);
  return out;
}

HelvoResult<RaBitQIndex> RaBitQIndex::deserialize(std::string_view bytes) {
  CompactReader reader(bytes);
  std::vector<float> rotation;
  std::vector<float> centroid;
  std::uint64_t d = 0;
  if (!decode_f32_list(reader, rotation) || !decode_f32_list(reader, centroid) || !reader.u64(d)) {
    return helvo_fail(
        IoError::invalid_data("failed to deserialize RaBitQ index: " + reader.error().message));
  }
  // Zero has to be refused here, as two empty lists would pass both size checks below.
  if (d == 0) return helvo_fail(corrupted("RaBitQ index has zero dimension"));
  if (centroid.size() != d) {
    return helvo_fail(corrupted("RaBitQ centroid has " + std::to_string(centroid.size()) +
                                " elements, expected dimension " + std::to_string(d)));
  }
  std::uint64_t squared = 0;
  // A wrapped square could match a wrong length: d = 2^32 would square to 0 and accept an empty
  // rotation.
  if (__builtin_mul_overflow(d, d, &squared)) {
    return helvo_fail(
        corrupted("RaBitQ rotation dimension " + std::to_string(d) + " squared overflows usize"));
  }
  if (rotation.size() != squared) {
    return helvo_fail(corrupted("RaBitQ rotation has " + std::to_string(rotation.size()) +
                                " elements, expected dimension^2 = " + std::to_string(squared)));
  }
  return RaBitQIndex(std::move(rotation), std::move(centroid), static_cast<std::size_t>(d));
}

HelvoResult<void> RaBitQIndex::save(const std::filesystem::path& directory) const {
  const std::string bytes = serialize();
  if (auto r = atomic_write_file(directory / kRaBitQFileName, bytes); !r) {
    return helvo_fail(r.error());
  }
  return {};
}

HelvoResult<std::optional<RaBitQIndex>> RaBitQIndex::load(const std::filesystem::path& directory) {
  const auto path = directory / kRaBitQFileName;
  std::error_code ec;
  // A failed status lookup also counts as no index; errors after this point are reported to the
  // caller.
  if (!std::filesystem::exists(std::filesystem::status(path, ec)) || ec) {
    return std::optional<RaBitQIndex>{};
  }
  auto fd = file_ops::open_file(path, O_RDONLY);
  if (!fd) return helvo_fail(fd.error());
  auto size = file_ops::file_length(fd->get());
  if (!size) return helvo_fail(size.error());
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (*size > kRaBitQFileCap) {
    return helvo_fail(corrupted("RaBitQ index file is " + std::to_string(*size) +
                                " bytes, exceeds cap " + std::to_string(kRaBitQFileCap)));
  }
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  if (auto read = file_ops::pread_exact(fd->get(), bytes.data(), bytes.size(), 0); !read) {
    return helvo_fail(read.error());
  }
  auto index = deserialize(bytes);
  if (!index) return helvo_fail(index.error());
  return std::optional<RaBitQIndex>(std::move(*index));
}

RaBitQCodeStore RaBitQCodeStore::with_capacity(std::size_t dimension, std::size_t capacity) {
  RaBitQCodeStore store;
  store.dimension_ = dimension;
  store.words_ = rabitq_words(dimension);
  store.words_store_.reserve(capacity * store.words_);
  store.factors_.reserve(capacity);
  return store;
}

void RaBitQCodeStore::append(const RaBitQCode& code) {
  const std::size_t start = words_store_.size();
  for (std::size_t w = 0; w < words_; ++w) {
    // Writes exactly words_ words whatever the code's length, because words(n) finds a code at n *
    // words_.
    words_store_.push_back(w < code.bits.size() ? code.bits[w] : 0);
  }
  // For D = 70 the second word keeps its low 70 % 64 = 6 bits (mask 0x3F). A multiple of 64 must
  // skip this, since its mask would be 0 and erase a full word.
  if (dimension_ % 64 != 0 && words_ > 0) {
    words_store_[start + words_ - 1] &= (std::uint64_t{1} << (dimension_ % 64)) - 1;
  }
  factors_.push_back({code.norm, code.factor});
  ++count_;
}

}  // namespace helvodb
