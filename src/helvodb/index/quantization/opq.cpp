/*
 * Learns an orthogonal rotation from training vectors, trains a product quantiser behind it, and
 * writes or reads that rotation as a file. Training is one chain: mean and covariance, repeated
 * multiplication of a random basis by the covariance, a sort of the axes by variance, then
 * ProductQuantizer::train on the rotated vectors. Each step relies on what the one before left: an
 * exactly symmetric covariance, then orthonormal rows. A loaded rotation is a bare list of floats,
 * and its length is checked when with_rotation attaches it to a codebook.
 */
#include "helvodb/index/quantization/opq.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "helvodb/core/chacha12.h"
#include "helvodb/core/compact_codec.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {
namespace {

// out = C x for a symmetric C (row-major n x n): out[j] = sum over c of C[j][c] x[c], each sum
// from 0 in increasing c. Row c of C equals its column c bit for bit, so the sums are formed
// lane by lane along rows.
void symmetric_product(const std::vector<double>& c, const double* x, std::size_t n, double* out) {
  std::fill(out, out + n, 0.0);
  for (std::size_t col = 0; col < n; ++col) {
    const double xc = x[col];
    const double* row = c.data() + col * n;
    for (std::size_t j = 0; j < n; ++j) out[j] += row[j] * xc;
  }
}

// The IEEE total order of an f64 as a signed integer key.
std::int64_t total_order_key(double v) {
  // For a negative value the shifted sign becomes a mask of all bits but the top one, so the XOR
  // reverses the order of negatives; positives keep their bits. For example -0.0 gives -1, just
  // below the 0 of +0.0. NaN gets a fixed place too, so a sort by this key has a valid ordering
  // whatever the input.
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

// Row i loses its projection on each earlier row in turn, every dot product using the row as
// already reduced, and is then scaled to length 1. Rows (3,0) and (1,2) become (1,0) and (0,1).
void orthonormalize_rows(std::vector<double>& rows, std::size_t cols) {
  const std::size_t count = cols == 0 ? 0 : rows.size() / cols;
  for (std::size_t i = 0; i < count; ++i) {
    double* row = rows.data() + i * cols;
    for (std::size_t j = 0; j < i; ++j) {
      const double* earlier = rows.data() + j * cols;
      double dot = 0.0;
      for (std::size_t v = 0; v < cols; ++v) dot += row[v] * earlier[v];
      for (std::size_t v = 0; v < cols; ++v) row[v] -= dot * earlier[v];
    }
    double norm_sq = 0.0;
    for (std::size_t v = 0; v < cols; ++v) norm_sq += row[v] * row[v];
    const double norm = std::sqrt(norm_sq);
    // Scaling a row that has almost vanished would blow rounding noise up into an arbitrary
    // direction, or divide by zero.
    if (norm > 1e-12) {
      const double inverse = 1.0 / norm;
      for (std::size_t v = 0; v < cols; ++v) row[v] *= inverse;
    }
  }
}

HelvoResult<ProductQuantizer> train_opq(std::span<const std::vector<float>> vectors, std::size_t m,
                                        std::size_t k, bool use_rotation, unsigned iterations) {
  if (!use_rotation) return ProductQuantizer::train(vectors, m, k);
  auto shape = validate_pq_training(vectors, m, k);
  if (!shape) return helvo_fail(shape.error());
  const std::size_t dim = shape->first;
  const std::size_t n = vectors.size();

  std::vector<double> mean(dim, 0.0);
  for (const auto& v : vectors) {
    for (std::size_t i = 0; i < dim; ++i) mean[i] += static_cast<double>(v[i]);
  }
  const double inverse_n = 1.0 / static_cast<double>(n);
  for (double& x : mean) x *= inverse_n;

  std::vector<double> cov(dim * dim, 0.0);
  std::vector<double> centred(dim);
  for (const auto& v : vectors) {
    for (std::size_t i = 0; i < dim; ++i) centred[i] = static_cast<double>(v[i]) - mean[i];
    for (std::size_t i = 0; i < dim; ++i) {
      double* row = cov.data() + i * dim;
      // The upper triangle is computed and the same product is added to its mirror cell, which
      // makes the two halves equal bit for bit, as symmetric_product requires.
      for (std::size_t j = i; j < dim; ++j) {
        const double e = centred[j] * centred[i];
        row[j] += e;
        if (j != i) cov[j * dim + i] += e;
      }
    }
  }
  for (double& x : cov) x *= inverse_n;

  // The seed depends on the dimension and the number of vectors alone, so training again on the
  // same data starts from the same basis. The products wrap modulo 2^64.
  ChaCha12 rng((static_cast<std::uint64_t>(dim) * 6364136223846793005ULL) ^
               (static_cast<std::uint64_t>(n) * 1442695040888963407ULL));
  std::vector<double> basis(dim * dim);
  for (double& x : basis) x = 2.0 * rng.next_f64() - 1.0;
  orthonormalize_rows(basis, dim);

  std::vector<double> next(dim * dim);
  // With zero iterations the random orthonormal basis itself is measured, sorted and used.
  const std::size_t steps = static_cast<std::size_t>(iterations) * 20;
  for (std::size_t step = 0; step < steps; ++step) {
    // Rows can run in parallel since each reads the old basis and writes its own row of `next`.
    // The orthonormalising afterwards is serial because each row needs the finished earlier ones;
    // without it all rows would drift towards the strongest axis.
    tbb::parallel_for(std::size_t{0}, dim, [&](std::size_t r) {
      symmetric_product(cov, basis.data() + r * dim, dim, next.data() + r * dim);
    });
    orthonormalize_rows(next, dim);
    basis.swap(next);
  }

  std::vector<double> lambda(dim);
  tbb::parallel_for(std::size_t{0}, dim, [&](std::size_t r) {
    std::vector<double> product(dim);
    const double* q = basis.data() + r * dim;
    symmetric_product(cov, q, dim, product.data());
    double sum = 0.0;
    for (std::size_t j = 0; j < dim; ++j) sum += q[j] * product[j];
    // q · Cq for a unit row q is the variance of the data along that axis.
    lambda[r] = sum;
  });
  std::vector<std::size_t> order(dim);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(lambda[a]) > total_order_key(lambda[b]);
  });
  std::vector<float> rotation(dim * dim);
  for (std::size_t r = 0; r < dim; ++r) {
    const double* from = basis.data() + order[r] * dim;
    for (std::size_t c = 0; c < dim; ++c) rotation[r * dim + c] = static_cast<float>(from[c]);
  }

  // The vectors are rotated without subtracting the mean, which served the covariance alone. The
  // quantiser rotates its input the same way when it encodes.
  std::vector<std::vector<float>> rotated(n);
  tbb::parallel_for(std::size_t{0}, n,
                    [&](std::size_t i) { rotated[i] = apply_rotation(rotation, vectors[i]); });
  auto pq = ProductQuantizer::train(rotated, m, k);
  if (!pq) return helvo_fail(pq.error());
  // From here on the quantiser applies the rotation itself, so callers pass it unrotated vectors.
  return pq->with_rotation(std::move(rotation));
}

HelvoResult<std::optional<std::vector<float>>> load_opq_rotation(const std::filesystem::path& dir) {
  auto bytes = read_quantizer_file(dir / "rotation.opq", "OPQ rotation");
  if (!bytes) return helvo_fail(bytes.error());
  // A missing file is a success with an empty optional; unreadable or malformed bytes are errors.
  if (!*bytes) return std::optional<std::vector<float>>{};
  CompactReader reader(**bytes);
  std::vector<float> values;
  if (!decode_f32_list(reader, values)) {
    return helvo_fail(
        IoError::invalid_data("failed to deserialize OPQ rotation: " + reader.error().message));
  }
  return std::optional<std::vector<float>>(std::move(values));
}

HelvoResult<void> save_opq_rotation(const ProductQuantizer& pq, const std::filesystem::path& dir) {
  if (!pq.rotation()) return helvo_fail(IoError::invalid_data("no rotation matrix to save"));
  std::string bytes;
  write_f32_list(bytes, *pq.rotation());
  if (auto written = atomic_write_file(dir / "rotation.opq", bytes); !written) {
    return helvo_fail(written.error());
  }
  return {};
}

}  // namespace helvodb
