#pragma once
// The data sets of the nearest-neighbour benchmark, their exact answers, and the files through
// which the parent hands both to the per-library child processes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ann {

enum class Metric { Euclidean, Cosine };

struct Dataset {
  std::string name;
  Metric metric = Metric::Euclidean;
  std::size_t dimension = 0;
  std::size_t base_count = 0;
  std::size_t query_count = 0;
  std::size_t m = 16;                 // graph degree parameter
  std::size_t ef_construction = 200;  //
  std::vector<float> base;            // base_count x dimension
  std::vector<float> queries;         // query_count x dimension
  std::vector<std::uint32_t> truth;   // query_count x kTruthK ids of the exact nearest

  const float* row(std::size_t i) const { return base.data() + i * dimension; }
  const float* query(std::size_t i) const { return queries.data() + i * dimension; }
};

inline constexpr std::size_t kTruthK = 10;

// Fashion-MNIST from the gzipped IDX files: 60,000 train images as base, 10,000 t10k as queries,
// pixels as floats 0..255; Euclidean, M 16, ef_construction 200.
Dataset fashion_mnist(const std::filesystem::path& dir);
// The same images projected to 384 dimensions by a fixed-seed Gaussian matrix and normalised;
// cosine, M 32, ef_construction 400.
Dataset fashion_projected(const Dataset& fashion);
// A 384-dimensional Gaussian mixture (fixed seed), normalised, 1,000 held-out queries drawn from
// the same mixture; cosine, M 32, ef_construction 400.
Dataset gaussian_mixture(std::size_t base_count, std::size_t query_count);

// Keeps the first `base` rows and `queries` queries (0: all).
void shrink(Dataset& d, std::size_t base, std::size_t queries);

// The exact kTruthK nearest of every query by brute force, on `threads` threads.
void compute_truth(Dataset& d, unsigned threads);

// recall@10 of `found` (query_count x k ids, k >= 10) against the truth.
double recall_at_10(const Dataset& d, const std::vector<std::uint64_t>& found, std::size_t k);

// One raw file per data set: header, base, queries, truth.
void write_dataset(const Dataset& d, const std::filesystem::path& file);
Dataset read_dataset(const std::filesystem::path& file);

}  // namespace ann
