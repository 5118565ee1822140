/*
 * Builds benchmark data as flat row-major float arrays, finds the exact neighbours and scores
 * approximate answers against them. Rows come from gzipped image files, from a random projection
 * of those images, or from a generated mixture. The order matters: load or generate, shrink if
 * wanted, compute the truth, then write the file, because the truth holds row numbers of the base
 * as it stood at that moment. A reader gets the same arrays back and passes its found ids to the
 * recall function. Random data uses fixed seeds, so repeated runs of one build compare equal
 * inputs.
 */
#include "ann_data.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "helvodb/index/simd/distance.h"

namespace ann {
namespace {

// Collects the output in 64 KiB pieces because the unpacked size is not known beforehand. A read
// error ends the loop just as end of file does, so callers must check the length, as idx_images
// does.
std::vector<unsigned char> gunzip(const std::filesystem::path& file) {
  gzFile f = gzopen(file.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + file.string());
  std::vector<unsigned char> out;
  unsigned char buffer[1 << 16];
  int n = 0;
  while ((n = gzread(f, buffer, sizeof(buffer))) > 0) out.insert(out.end(), buffer, buffer + n);
  gzclose(f);
  return out;
}

// Widening each byte before the shift keeps a high first byte out of the sign bit of int. The
// bytes 00 00 EA 60 give 60000.
std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Images of an IDX3 file as floats, one row each.
std::vector<float> idx_images(const std::filesystem::path& file, std::size_t& count,
                              std::size_t& dimension) {
  const auto bytes = gunzip(file);
  if (bytes.size() < 16 || big_endian(bytes.data()) != 0x00000803) {
    throw std::runtime_error(file.string() + " is not an IDX3 image file");
  }
  count = big_endian(bytes.data() + 4);
  // The header is four 32-bit numbers: magic, count, rows, columns. Images of 28 by 28 give
  // dimension 784; widening to size_t first keeps the product from wrapping at 32 bits.
  dimension = std::size_t{big_endian(bytes.data() + 8)} * big_endian(bytes.data() + 12);
  if (bytes.size() < 16 + count * dimension) throw std::runtime_error(file.string() + " is short");
  std::vector<float> out(count * dimension);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[16 + i];
  return out;
}

// Scales each row to unit length, summing in double to limit rounding: (3, 4) has sum 25 and
// becomes (0.6, 0.8).
void normalise_rows(std::vector<float>& rows, std::size_t dimension) {
  for (std::size_t i = 0; i < rows.size(); i += dimension) {
    double s = 0;
    for (std::size_t j = 0; j < dimension; ++j) s += double(rows[i + j]) * rows[i + j];
    // A row of zeros has no direction and stays as it is; dividing by its length would fill it
    // with NaN.
    if (s <= 0) continue;
    const float inv = static_cast<float>(1.0 / std::sqrt(s));
    for (std::size_t j = 0; j < dimension; ++j) rows[i + j] *= inv;
  }
}

// Worker w takes items w, w + t, w + 2t and so on: with 10 items and 4 threads, worker 1 gets 1, 5
// and 9. There is no locking, so the body must write only to places that belong to its own item. A
// thread count of 0 counts as 1.
template <class Body>
void parallel_for(std::size_t n, unsigned threads, Body body) {
  std::vector<std::thread> pool;
  const unsigned t = std::max(1u, threads);
  for (unsigned w = 0; w < t; ++w) {
    pool.emplace_back([&, w] {
      for (std::size_t i = w; i < n; i += t) body(i);
    });
  }
  for (auto& th : pool) th.join();
}

// Multiplies each row by a matrix stored as `to` rows of `from` floats. Each item fills only its
// own output row, which is what parallel_for requires.
std::vector<float> project(const std::vector<float>& rows, std::size_t from, std::size_t to,
                           const std::vector<float>& matrix) {
  const std::size_t n = rows.size() / from;
  std::vector<float> out(n * to);
  parallel_for(n, std::thread::hardware_concurrency(), [&](std::size_t i) {
    const float* r = rows.data() + i * from;
    for (std::size_t o = 0; o < to; ++o) {
      const float* m = matrix.data() + o * from;
      float s = 0;
      for (std::size_t j = 0; j < from; ++j) s += m[j] * r[j];
      out[i * to + o] = s;
    }
  });
  return out;
}

}  // namespace

Dataset fashion_mnist(const std::filesystem::path& dir) {
  Dataset d;
  d.name = "fashion-mnist-784-euclidean";
  d.metric = Metric::Euclidean;
  d.m = 16;
  d.ef_construction = 200;
  std::size_t dq = 0;
  d.base = idx_images(dir / "train-images-idx3-ubyte.gz", d.base_count, d.dimension);
  d.queries = idx_images(dir / "t10k-images-idx3-ubyte.gz", d.query_count, dq);
  // Distances between base and queries need equal lengths, and the rest of the code keeps just one
  // dimension for both.
  if (dq != d.dimension) throw std::runtime_error("train and t10k images differ in size");
  return d;
}

Dataset fashion_projected(const Dataset& fashion) {
  Dataset d;
  d.name = "fashion-mnist-384-cosine";
  d.metric = Metric::Cosine;
  d.m = 32;
  d.ef_construction = 400;
  d.dimension = 384;
  d.base_count = fashion.base_count;
  d.query_count = fashion.query_count;
  std::mt19937_64 rng(0x7a11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> matrix(d.dimension * fashion.dimension);
  for (float& x : matrix) x = normal(rng);
  // Base and queries must go through the same matrix, or distances between them would mean
  // nothing.
  d.base = project(fashion.base, fashion.dimension, d.dimension, matrix);
  d.queries = project(fashion.queries, fashion.dimension, d.dimension, matrix);
  normalise_rows(d.base, d.dimension);
  normalise_rows(d.queries, d.dimension);
  return d;
}

Dataset gaussian_mixture(std::size_t base_count, std::size_t query_count) {
  Dataset d;
  d.name = "mixture-384-cosine";
  d.metric = Metric::Cosine;
  d.m = 32;
  d.ef_construction = 400;
  d.dimension = 384;
  d.base_count = base_count;
  d.query_count = query_count;
  constexpr std::size_t kClusters = 100;
  std::mt19937_64 rng(384100);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(kClusters * d.dimension);
  for (float& x : centres) x = normal(rng);
  std::uniform_int_distribution<std::size_t> pick(0, kClusters - 1);
  std::vector<float> all((base_count + query_count) * d.dimension);
  // Each point is a randomly picked centre plus noise of 0.6 per coordinate. Queries are the rows
  // after the base in the same sequence, so they share its centres without being copies of base
  // rows.
  for (std::size_t i = 0; i < base_count + query_count; ++i) {
    const float* c = centres.data() + pick(rng) * d.dimension;
    for (std::size_t j = 0; j < d.dimension; ++j) {
      all[i * d.dimension + j] = c[j] + 0.6f * normal(rng);
    }
  }
  normalise_rows(all, d.dimension);
  d.base.assign(all.begin(), all.begin() + base_count * d.dimension);
  d.queries.assign(all.begin() + base_count * d.dimension, all.end());
  return d;
}

// Leaves the truth untouched, so run it before compute_truth; otherwise stored ids could point at
// rows that were cut. A limit at or above the current count changes nothing.
void shrink(Dataset& d, std::size_t base, std::size_t queries) {
  if (base != 0 && base < d.base_count) {
    d.base_count = base;
    d.base.resize(base * d.dimension);
  }
  if (queries != 0 && queries < d.query_count) {
    d.query_count = queries;
    d.queries.resize(queries * d.dimension);
  }
}

void compute_truth(Dataset& d, unsigned threads) {
  d.truth.assign(d.query_count * kTruthK, 0);
  // Cosine sets use the dot product, which ranks like cosine only because their rows were
  // normalised when built.
  const auto engine = helvodb::DistanceEngine::create(d.metric == Metric::Euclidean
                                                          ? helvodb::DistanceMetric::Euclidean
                                                          : helvodb::DistanceMetric::DotProduct,
                                                      d.dimension);
  parallel_for(d.query_count, threads, [&](std::size_t q) {
    std::vector<std::pair<float, std::uint32_t>> best;
    best.reserve(kTruthK + 1);
    for (std::size_t i = 0; i < d.base_count; ++i) {
      const float dist = engine.distance_unchecked(d.query(q), d.row(i));
      // Once the list is full, a row must beat the worst entry to get in, so on equal distance the
      // lower row number stays.
      if (best.size() == kTruthK && !(dist < best.back().first)) continue;
      // Pairs sort by distance, then by row number, which keeps the list ordered and the result
      // the same for any thread count.
      auto at = std::upper_bound(best.begin(), best.end(), std::make_pair(dist, std::uint32_t(i)));
      best.insert(at, {dist, static_cast<std::uint32_t>(i)});
      if (best.size() > kTruthK) best.pop_back();
    }
    for (std::size_t j = 0; j < best.size(); ++j) d.truth[q * kTruthK + j] = best[j].second;
  });
}

double recall_at_10(const Dataset& d, const std::vector<std::uint64_t>& found, std::size_t k) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < d.query_count; ++q) {
    const std::uint32_t* t = d.truth.data() + q * kTruthK;
    for (std::size_t j = 0; j < kTruthK; ++j) {
      // Only the first ten of the k ids for a query count. Ids are compared as 64-bit values, so
      // the ~0 marker for a missing answer matches no 32-bit truth id.
      const std::uint64_t id = found[q * k + j];
      hits += std::find(t, t + kTruthK, id) != t + kTruthK;
    }
  }
  return static_cast<double>(hits) / static_cast<double>(d.query_count * kTruthK);
}

namespace {
// Written to disk as raw memory, 64 bytes of name and six 8-byte numbers, so writer and reader
// must agree on layout and byte order. Changing a field here changes the file format.
struct Header {
  char name[64];
  std::uint64_t metric, dimension, base_count, query_count, m, ef_construction;
};
}  // namespace

void write_dataset(const Dataset& d, const std::filesystem::path& file) {
  Header h{};
  // Longer names are cut to 63 characters so that the terminator fits.
  std::snprintf(h.name, sizeof(h.name), "%s", d.name.c_str());
  h.metric = d.metric == Metric::Cosine;
  h.dimension = d.dimension;
  h.base_count = d.base_count;
  h.query_count = d.query_count;
  h.m = d.m;
  h.ef_construction = d.ef_construction;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&h), sizeof(h));
  out.write(reinterpret_cast<const char*>(d.base.data()), d.base.size() * sizeof(float));
  out.write(reinterpret_cast<const char*>(d.queries.data()), d.queries.size() * sizeof(float));
  out.write(reinterpret_cast<const char*>(d.truth.data()), d.truth.size() * sizeof(std::uint32_t));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

Dataset read_dataset(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  Header h{};
  in.read(reinterpret_cast<char*>(&h), sizeof(h));
  Dataset d;
  d.name = std::string(h.name, strnlen(h.name, sizeof(h.name)));
  d.metric = h.metric ? Metric::Cosine : Metric::Euclidean;
  d.dimension = h.dimension;
  d.base_count = h.base_count;
  d.query_count = h.query_count;
  d.m = h.m;
  d.ef_construction = h.ef_construction;
  // The header's counts set the array sizes, so they must be restored before the reads below. If
  // the file cannot be opened, the header stays zero, the arrays stay empty and the final check
  // throws.
  d.base.resize(d.base_count * d.dimension);
  d.queries.resize(d.query_count * d.dimension);
  d.truth.resize(d.query_count * kTruthK);
  in.read(reinterpret_cast<char*>(d.base.data()), d.base.size() * sizeof(float));
  in.read(reinterpret_cast<char*>(d.queries.data()), d.queries.size() * sizeof(float));
  in.read(reinterpret_cast<char*>(d.truth.data()), d.truth.size() * sizeof(std::uint32_t));
  // A failed read leaves the stream in a failed state, so this one check covers the header and all
  // three arrays.
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return d;
}

}  // namespace ann
