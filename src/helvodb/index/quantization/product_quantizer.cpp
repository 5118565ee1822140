/*
 * Cuts vectors into equal pieces, learns a set of centroids for each piece position with k-means,
 * and replaces each piece by the index of its nearest centroid. A codebook comes either from
 * train, which builds one k-means run per subspace in parallel, or from bytes, which pass through
 * decode_pq_codebook and then validate. The constructor lays the centroids out a second time in
 * transposed form; encoding and distance tables read that copy, while decode and save read the
 * codebook. Where a rotation is set, it is applied to the whole vector before it is cut into
 * pieces.
 */
#include "helvodb/index/quantization/product_quantizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "helvodb/core/chacha12.h"
#include "helvodb/core/compact_codec.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {
namespace {

constexpr float kLargestFinite = std::numeric_limits<float>::max();

HelvoError corrupted(std::string text) { return herr::IndexCorrupted{std::move(text)}; }
HelvoError bad_config(std::string text) { return herr::InvalidQuantizerConfig{std::move(text)}; }

float squared_distance(const float* a, const float* b, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float diff = a[i] - b[i];
    sum += diff * diff;
  }
  return sum;
}

// The index of the smallest value, strictly smaller replacing; NaN never wins, and a row of
// NaN or infinity answers 0.
std::size_t argmin_strict(const float* values, std::size_t n) {
  float best = kLargestFinite;
  std::size_t at = 0;
  for (std::size_t c = 0; c < n; ++c) {
    if (values[c] < best) {
      best = values[c];
      at = c;
    }
  }
  return at;
}

// Centroids of one table side by side: row i holds value i of every centroid.
std::vector<float> transpose_table(const std::vector<std::vector<float>>& table, std::size_t d) {
  const std::size_t k = table.size();
  std::vector<float> out(k * d);
  for (std::size_t c = 0; c < k; ++c) {
    // Centroids (1,2) and (3,4) come out as 1, 3, 2, 4: first value 0 of both, then value 1 of
    // both.
    for (std::size_t i = 0; i < d; ++i) out[i * k + c] = table[c][i];
  }
  return out;
}

}  // namespace

// Takes one dimension at a time and adds its squared difference to all k sums, so the inner loop
// runs over adjacent floats. `table` must have the layout of transpose_table and `out` room for k
// values. With x = (1,1) and the table 1, 3, 2, 4 the sums are 0 and 4 after the first dimension,
// 1 and 13 after the second.
void squared_distances_to_all(const float* x, const float* table, std::size_t d, std::size_t k,
                              float* out) {
  std::fill(out, out + k, 0.0f);
  for (std::size_t i = 0; i < d; ++i) {
    const float xi = x[i];
    const float* row = table + i * k;
    for (std::size_t c = 0; c < k; ++c) {
      const float diff = xi - row[c];
      out[c] += diff * diff;
    }
  }
}

// Value r of the result is the dot product of row r with x. The matrix must hold n x n values for
// an x of n values; nothing is checked here, and PqCodebook::validate ensures it for vectors of
// the codebook's dimension. The matrix 0, 1, 1, 0 turns (3,5) into (5,3).
std::vector<float> apply_rotation(std::span<const float> rotation, std::span<const float> x) {
  const std::size_t n = x.size();
  std::vector<float> y(n, 0.0f);
  for (std::size_t r = 0; r < n; ++r) {
    const float* row = rotation.data() + r * n;
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += row[i] * x[i];
    y[r] = sum;
  }
  return y;
}

// The constructor, encoding and distance tables index by these counts without bounds checks, so
// each count has to match the nested lists before a decoded codebook is used.
HelvoResult<void> PqCodebook::validate() const {
  const std::uint64_t m = num_subspaces, k = num_centroids, s = subspace_dim;
  if (m == 0 || k == 0 || s == 0) {
    return helvo_fail(corrupted("PQ codebook has zero subspaces, centroids, or subspace_dim"));
  }
  // Codes are stored as 16-bit values; with 65535 centroids the highest index is 65534.
  if (k > 65535) {
    return helvo_fail(
        corrupted("PQ codebook num_centroids " + std::to_string(k) + " exceeds u16::MAX (65535)"));
  }
  std::uint64_t product = 0;
  // The counts may come from a file, and a wrapped product could match by accident: 2^32 times
  // 2^32 would wrap to 0 and agree with a dimension of 0.
  if (__builtin_mul_overflow(s, m, &product)) {
    return helvo_fail(corrupted("PQ codebook subspace_dim " + std::to_string(s) +
                                " * num_subspaces " + std::to_string(m) + " overflows usize"));
  }
  if (product != dimension) {
    return helvo_fail(corrupted("PQ codebook dimension " + std::to_string(dimension) +
                                " != num_subspaces " + std::to_string(m) + " * subspace_dim " +
                                std::to_string(s)));
  }
  if (centroids.size() != m) {
    return helvo_fail(corrupted("PQ codebook has " + std::to_string(centroids.size()) +
                                " centroid tables, expected num_subspaces " + std::to_string(m)));
  }
  for (std::size_t j = 0; j < centroids.size(); ++j) {
    if (centroids[j].size() != k) {
      return helvo_fail(corrupted("PQ subspace " + std::to_string(j) + " has " +
                                  std::to_string(centroids[j].size()) + " centroids, expected " +
                                  std::to_string(k)));
    }
  }
  for (std::size_t j = 0; j < centroids.size(); ++j) {
    for (std::size_t c = 0; c < centroids[j].size(); ++c) {
      if (centroids[j][c].size() != s) {
        return helvo_fail(corrupted("PQ subspace " + std::to_string(j) + " centroid " +
                                    std::to_string(c) + " has wrong length, expected " +
                                    std::to_string(s)));
      }
    }
  }
  // apply_rotation reads dimension x dimension floats, so a shorter list would be read past its
  // end.
  if (rotation) {
    std::uint64_t squared = 0;
    if (__builtin_mul_overflow(dimension, dimension, &squared)) {
      return helvo_fail(corrupted("OPQ rotation dimension " + std::to_string(dimension) +
                                  " squared overflows usize"));
    }
    if (rotation->size() != squared) {
      return helvo_fail(corrupted("OPQ rotation has " + std::to_string(rotation->size()) +
                                  " elements, expected dimension^2 = " + std::to_string(squared)));
    }
  }
  return {};
}

// The field order is the file format and must stay the same as in decode_pq_codebook. The nested
// lists carry their own lengths, and the four counts after them repeat that information, which
// lets validate compare the two.
std::string encode_pq_codebook(const PqCodebook& book) {
  std::string out;
  write_length_prefix(out, book.centroids.size());
  for (const auto& table : book.centroids) {
    write_length_prefix(out, table.size());
    for (const auto& centroid : table) write_f32_list(out, centroid);
  }
  write_varint_u64(out, book.dimension);
  write_varint_u64(out, book.num_subspaces);
  write_varint_u64(out, book.num_centroids);
  write_varint_u64(out, book.subspace_dim);
  write_bool(out, book.rotation.has_value());
  if (book.rotation) write_f32_list(out, *book.rotation);
  return out;
}

// Parses without judging whether the counts fit together; from_codebook does that. The error is
// the reader's own message.
std::expected<PqCodebook, std::string> decode_pq_codebook(std::string_view bytes) {
  CompactReader r(bytes);
  PqCodebook book;
  std::uint64_t tables = 0;
  auto failed = [&r] { return std::unexpected<std::string>(r.error().message); };
  if (!r.count(tables, 1)) return failed();
  book.centroids.reserve(CompactReader::reserve_for(tables, sizeof(book.centroids[0])));
  for (std::uint64_t t = 0; t < tables; ++t) {
    std::uint64_t count = 0;
    if (!r.count(count, 1)) return failed();
    auto& table = book.centroids.emplace_back();
    // Reserving changes the capacity alone; entries are added one by one as they are parsed, so a
    // count larger than the data ends in a read error.
    table.reserve(CompactReader::reserve_for(count, sizeof(table[0])));
    for (std::uint64_t c = 0; c < count; ++c) {
      if (!decode_f32_list(r, table.emplace_back())) return failed();
    }
  }
  bool present = false;
  // The chain of || reads the fields from left to right and stops at the first failure, so its
  // order is the order of the bytes.
  if (!r.u64(book.dimension) || !r.u64(book.num_subspaces) || !r.u64(book.num_centroids) ||
      !r.u64(book.subspace_dim) || !r.optional_marker(present)) {
    return failed();
  }
  if (present) {
    if (!decode_f32_list(r, book.rotation.emplace())) return failed();
  }
  return book;
}

HelvoResult<std::optional<std::string>> read_quantizer_file(const std::filesystem::path& path,
                                                            std::string_view label) {
  struct stat st {};
  // A failing stat answers an empty optional, which the loaders pass on as nothing saved. From the
  // open on, failures are errors.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  auto fd = file_ops::open_file(path, O_RDONLY);
  if (!fd) return helvo_fail(fd.error());
  auto size = file_ops::file_length(fd->get());
  if (!size) return helvo_fail(size.error());
  // The length is taken from the open descriptor, the same one that is read below, and is checked
  // before a buffer of that size is allocated.
  if (*size > kQuantizerFileCap) {
    return helvo_fail(corrupted(std::string(label) + " file is " + std::to_string(*size) +
                                " bytes, exceeds cap " + std::to_string(kQuantizerFileCap)));
  }
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  if (auto read = file_ops::pread_exact(fd->get(), bytes.data(), bytes.size(), 0); !read) {
    return helvo_fail(read.error());
  }
  return std::optional<std::string>(std::move(bytes));
}

// Relies on a codebook whose tables already have the stated shape. The k x s block of subspace j
// starts at j * k * s: with m = 2, k = 256 and s = 4 there are 2048 floats, and subspace 1 starts
// at 1024.
ProductQuantizer::ProductQuantizer(PqCodebook book) : book_(std::move(book)) {
  const std::size_t m = num_subspaces(), k = num_centroids(), s = subspace_dim();
  transposed_.reserve(m * k * s);
  for (std::size_t j = 0; j < m; ++j) {
    const auto t = transpose_table(book_.centroids[j], s);
    transposed_.insert(transposed_.end(), t.begin(), t.end());
  }
}

// Codebooks read from bytes or given a new rotation enter here, so a wrong shape becomes an error
// before the constructor touches it.
HelvoResult<ProductQuantizer> ProductQuantizer::from_codebook(PqCodebook book) {
  if (auto ok = book.validate(); !ok) return helvo_fail(ok.error());
  return ProductQuantizer(std::move(book));
}

// Works on a copy, so this quantiser keeps its state; a rotation already present is replaced. One
// whose length is not dimension^2 is refused by validate.
HelvoResult<ProductQuantizer> ProductQuantizer::with_rotation(std::vector<float> rotation) const {
  PqCodebook book = book_;
  book.rotation = std::move(rotation);
  return from_codebook(std::move(book));
}

// The caller guarantees dimension() values in `vector`, room for num_subspaces() codes in `out`
// and num_centroids() floats in `scratch`. The buffer is passed in so that a batch can reuse it
// from row to row.
void ProductQuantizer::encode_into(std::span<const float> vector, std::uint16_t* out,
                                   float* scratch) const {
  const std::size_t m = num_subspaces(), k = num_centroids(), s = subspace_dim();
  // Declared outside the branch because y points into it until the loop ends.
  std::vector<float> rotated;
  const float* y = vector.data();
  if (book_.rotation) {
    rotated = apply_rotation(*book_.rotation, vector);
    y = rotated.data();
  }
  for (std::size_t j = 0; j < m; ++j) {
    squared_distances_to_all(y + j * s, transposed_.data() + j * k * s, s, k, scratch);
    // The cast loses nothing, since k is at most 65535. Of equally near centroids the lowest index
    // is taken.
    out[j] = static_cast<std::uint16_t>(argmin_strict(scratch, k));
  }
}

HelvoResult<std::vector<std::uint16_t>> ProductQuantizer::encode(
    std::span<const float> vector) const {
  if (vector.size() != dimension()) {
    return helvo_fail(bad_config("vector dimension mismatch: expected " +
                                 std::to_string(dimension()) + ", got " +
                                 std::to_string(vector.size())));
  }
  std::vector<std::uint16_t> codes(num_subspaces());
  std::vector<float> scratch(num_centroids());
  encode_into(vector, codes.data(), scratch.data());
  return codes;
}

HelvoResult<std::vector<std::uint16_t>> ProductQuantizer::encode_batch(std::span<const float> rows,
                                                                       std::size_t count) const {
  const std::size_t d = dimension(), m = num_subspaces();
  // A count of 0 skips the division and leads to an empty result.
  if (count != 0 && rows.size() / count != d) {
    return helvo_fail(bad_config("vector dimension mismatch: expected " + std::to_string(d) +
                                 ", got " + std::to_string(rows.size() / count)));
  }
  std::vector<std::uint16_t> codes(count * m);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 64),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      // Ranges run at the same time, so each has its own scratch buffer. Row i
                      // writes its codes at i * m, where no other row writes.
                      std::vector<float> scratch(num_centroids());
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        encode_into(rows.subspan(i * d, d), codes.data() + i * m, scratch.data());
                      }
                    });
  return codes;
}

// Joins the chosen centroids in subspace order. They lie in the space the codes were measured in,
// which is the rotated one when a rotation is set.
HelvoResult<std::vector<float>> ProductQuantizer::decode(
    std::span<const std::uint16_t> codes) const {
  const std::size_t m = num_subspaces();
  if (codes.size() != m) {
    return helvo_fail(bad_config("code count mismatch: expected " + std::to_string(m) + ", got " +
                                 std::to_string(codes.size())));
  }
  std::vector<float> out;
  out.reserve(dimension());
  for (std::size_t j = 0; j < m; ++j) {
    const auto& table = book_.centroids[j];
    // Codes come from the caller and may belong to another codebook, so each index is checked
    // before the lookup.
    if (codes[j] >= table.size()) {
      return helvo_fail(bad_config("code index " + std::to_string(codes[j]) +
                                   " out of range for subspace " + std::to_string(j) + " (max " +
                                   std::to_string(table.size() - 1) + ")"));
    }
    const auto& centroid = table[codes[j]];
    out.insert(out.end(), centroid.begin(), centroid.end());
  }
  return out;
}

// Row j of the result holds the squared distances from piece j of the query to the k centroids of
// subspace j. The distance to an encoded vector is then a sum of m lookups at j * k + code: with m
// = 2 and k = 3, the codes 2 and 1 read entries 2 and 4. The query must have dimension() values
// and is passed unrotated, as for encode.
std::vector<float> ProductQuantizer::compute_distance_table(std::span<const float> query) const {
  const std::size_t m = num_subspaces(), k = num_centroids(), s = subspace_dim();
  std::vector<float> rotated;
  const float* q = query.data();
  if (book_.rotation) {
    rotated = apply_rotation(*book_.rotation, query);
    q = rotated.data();
  }
  std::vector<float> table(m * k);
  for (std::size_t j = 0; j < m; ++j) {
    squared_distances_to_all(q + j * s, transposed_.data() + j * k * s, s, k, table.data() + j * k);
  }
  return table;
}

// No file is a success with an empty optional. Bytes that cannot be parsed give an IoError, while
// a codebook that parses but whose counts disagree gives the error from validate.
HelvoResult<std::optional<ProductQuantizer>> ProductQuantizer::load(
    const std::filesystem::path& dir) {
  auto bytes = read_quantizer_file(dir / "codebook.pq", "PQ codebook");
  if (!bytes) return helvo_fail(bytes.error());
  if (!*bytes) return std::optional<ProductQuantizer>{};
  auto book = decode_pq_codebook(**bytes);
  if (!book) {
    return helvo_fail(IoError::invalid_data("failed to deserialize PQ codebook: " + book.error()));
  }
  auto pq = from_codebook(std::move(*book));
  if (!pq) return helvo_fail(pq.error());
  return std::optional<ProductQuantizer>(std::move(*pq));
}

HelvoResult<void> ProductQuantizer::save(const std::filesystem::path& dir) const {
  // A rotation is part of these bytes, so load restores it without rotation.opq.
  if (auto written = atomic_write_file(dir / "codebook.pq", encode_pq_codebook(book_)); !written) {
    return helvo_fail(written.error());
  }
  return {};
}

// Answers the full dimension and the length of one piece: 128 values in 8 subspaces give 128 and
// 16. The order of the checks matters, as front() needs a non-empty set and d % m a non-zero m.
HelvoResult<std::pair<std::size_t, std::size_t>> validate_pq_training(
    std::span<const std::vector<float>> vectors, std::size_t m, std::size_t k) {
  if (vectors.empty()) return helvo_fail(bad_config("cannot train PQ with empty dataset"));
  if (m == 0) return helvo_fail(bad_config("num_subspaces must be > 0"));
  if (k == 0) return helvo_fail(bad_config("num_centroids must be > 0"));
  if (k >= 65536) return helvo_fail(bad_config("num_centroids must fit in u16 (max 65535)"));
  const std::size_t d = vectors.front().size();
  if (d == 0) return helvo_fail(bad_config("vectors must have non-zero dimension"));
  for (const auto& v : vectors) {
    if (v.size() != d) return helvo_fail(bad_config("all vectors must share the same dimension"));
  }
  if (d % m != 0) return helvo_fail(bad_config("dimension must be divisible by num_subspaces"));
  // Having at least k vectors lets the seeding in kmeans_plus_plus take its k centroids without
  // the padding loop.
  if (vectors.size() < k) {
    return helvo_fail(bad_config("num_centroids (" + std::to_string(k) +
                                 ") exceeds number of training vectors (" +
                                 std::to_string(vectors.size()) + ")"));
  }
  return std::pair{d, d / m};
}

// Clusters one piece position: s is the index of the subspace and d its length, so values s * d up
// to (s + 1) * d of each vector are copied into one dense block first.
std::vector<std::vector<float>> kmeans_plus_plus(std::span<const std::vector<float>> vectors,
                                                 std::size_t s, std::size_t d, std::size_t k) {
  const std::size_t n = vectors.size();
  std::vector<float> samples(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(vectors[i].data() + s * d, d, samples.data() + i * d);
  }
  auto sample = [&](std::size_t i) { return samples.data() + i * d; };
  // Each subspace has a generator of its own, so the result does not depend on how train's
  // parallel tasks are scheduled. Adding or moving a draw changes every later one, and with it the
  // trained codebook.
  ChaCha12 rng(static_cast<std::uint64_t>(s) + 42);

  // Seeding: k-means++ over the smallest distance of each sample to the chosen centroids.
  const std::size_t target_count = std::min(n, k);
  std::vector<std::vector<float>> centroids;
  centroids.reserve(k);
  {
    const float* first = sample(static_cast<std::size_t>(rng.next_index(n)));
    centroids.emplace_back(first, first + d);
  }
  std::vector<float> nearest(n, kLargestFinite);
  while (centroids.size() < target_count) {
    // `nearest` already covers the earlier centroids, so one comparison per sample with the newest
    // one brings it up to date.
    const float* newest = centroids.back().data();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const float dist = squared_distance(sample(i), newest, d);
      if (dist < nearest[i]) nearest[i] = dist;
      sum += static_cast<double>(nearest[i]);
    }
    // A sum of zero means each sample sits on a chosen centroid, as with many duplicates, and a
    // draw weighted by distance has nothing left to choose from. The missing centroids are filled
    // with samples in order.
    if (sum <= 0.0) {
      log_warn(
          "k-means++: all samples coincide with existing centroids; using sequential fallback — "
          "degenerate centroids likely",
          {{"remaining", static_cast<std::uint64_t>(target_count - centroids.size())},
           {"existing", static_cast<std::uint64_t>(centroids.size())}});
      for (std::size_t h = centroids.size(); h < target_count; ++h) {
        const float* copy = sample(h % n);
        centroids.emplace_back(copy, copy + d);
      }
      break;
    }
    // Picks a sample with a chance proportional to its squared distance. With distances 0, 1 and 3
    // and a draw of 0.5 the target is 2; the running sums are 0, 1 and 4, so sample 2 is chosen.
    const double target = sum * rng.next_f64();
    double running = 0.0;
    std::size_t pick = n - 1;
    for (std::size_t i = 0; i < n; ++i) {
      running += static_cast<double>(nearest[i]);
      if (running >= target) {
        pick = i;
        break;
      }
    }
    centroids.emplace_back(sample(pick), sample(pick) + d);
  }
  // With fewer samples than centroids the samples are repeated: for n = 3 and k = 5, centroids 3
  // and 4 copy samples 0 and 1.
  for (std::size_t j = centroids.size(); j < k; ++j) {
    centroids.emplace_back(sample(j % n), sample(j % n) + d);
  }

  // Lloyd iterations.
  std::vector<std::uint32_t> assignment(n, 0);
  std::vector<float> distances(k);
  std::vector<std::size_t> counts(k);
  std::vector<float> sums(k * d);
  for (int iteration = 0; iteration < 50; ++iteration) {
    // Rebuilt in each round because the centroids have moved since the last one.
    const std::vector<float> table = transpose_table(centroids, d);
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      squared_distances_to_all(sample(i), table.data(), d, k, distances.data());
      const auto best = static_cast<std::uint32_t>(argmin_strict(distances.data(), k));
      // Assignments start at 0, so a first pass that puts every sample on centroid 0 counts as
      // unchanged, and the loop ends after that round's update.
      if (best != assignment[i]) {
        assignment[i] = best;
        changed = true;
      }
    }
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = assignment[i];
      ++counts[c];
      float* to = sums.data() + c * d;
      const float* from = sample(i);
      for (std::size_t v = 0; v < d; ++v) to[v] += from[v];
    }
    std::size_t largest = 0;
    for (std::size_t c = 0; c < k; ++c) {
      // Among equal counts the higher index wins: 5, 5, 2 gives 1.
      if (counts[c] >= counts[largest]) largest = c;
    }
    std::vector<std::vector<float>> next(k, std::vector<float>(d));
    for (std::size_t c = 0; c < k; ++c) {
      // An empty cluster has no mean, and dividing by its count would be a division by zero. The
      // next loop places it.
      if (counts[c] == 0) continue;
      const float inverse = 1.0f / static_cast<float>(counts[c]);
      for (std::size_t v = 0; v < d; ++v) next[c][v] = sums[c * d + v] * inverse;
    }
    // An empty cluster moves next to the previous centroid of the largest one, with a small random
    // offset per value, so that it can take over some of those samples in the next round.
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] != 0) continue;
      for (std::size_t v = 0; v < d; ++v) {
        next[c][v] = centroids[largest][v] + rng.next_f32() * 0.0001f;
      }
    }
    float shift = 0.0f;
    for (std::size_t c = 0; c < k; ++c) {
      float moved = std::sqrt(squared_distance(centroids[c].data(), next[c].data(), d));
      float norm_sq = 0.0f;
      for (std::size_t v = 0; v < d; ++v) norm_sq += centroids[c][v] * centroids[c][v];
      const float norm = std::sqrt(norm_sq);
      // Movement is measured relative to the old centroid's length, or as an absolute distance
      // when that length is close to zero. A centroid (3,4) that moves to (3,4.1) has shifted by
      // 0.1 / 5 = 0.02, which is above the 0.01 limit, so another round follows.
      if (norm > 1.1920929e-7f) moved /= norm;
      if (moved > shift) shift = moved;
    }
    // Replaced before the test, so the last computed means are the ones returned.
    centroids = std::move(next);
    if (!changed || shift < 0.01f) break;
  }
  return centroids;
}

HelvoResult<ProductQuantizer> ProductQuantizer::train(std::span<const std::vector<float>> vectors,
                                                      std::size_t m, std::size_t k) {
  auto shape = validate_pq_training(vectors, m, k);
  if (!shape) return helvo_fail(shape.error());
  const auto [dimension, d] = *shape;
  PqCodebook book;
  // The slots exist before the tasks start, so each task assigns its own and the outer vector does
  // not reallocate under them.
  book.centroids.resize(m);
  tbb::parallel_for(std::size_t{0}, m,
                    [&](std::size_t s) { book.centroids[s] = kmeans_plus_plus(vectors, s, d, k); });
  // The size in bytes of the table compute_distance_table builds for a query. 8 subspaces of 256
  // centroids need exactly 8192 and pass silently; 16 need 16384 and log a warning, after which
  // training goes on.
  const std::uint64_t lut_bytes = static_cast<std::uint64_t>(m) * k * 4;
  if (lut_bytes > 8192) {
    log_warn("PQ LUT size " + std::to_string(lut_bytes) +
             " bytes exceeds L1-friendly 8KB threshold");
  }
  book.dimension = dimension;
  book.num_subspaces = m;
  book.num_centroids = k;
  book.subspace_dim = d;
  // No validate is needed here: the checks above and the k-means results give the shapes the
  // constructor expects. The rotation stays unset, and train_opq adds one afterwards.
  return ProductQuantizer(std::move(book));
}

}  // namespace helvodb
