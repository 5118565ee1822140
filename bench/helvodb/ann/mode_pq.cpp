// The product-quantiser comparison (--pq): our ProductQuantizer beside FAISS IndexPQ with the
// same m (48) and k (256, 8 bits), on the two 384-dimensional sets. Both train on the same
// training rows (the first --train rows of the base, 65,536 by default), encode every base row
// on all threads, and answer every query by exhaustive asymmetric distance (a lookup table per
// query, summed over the codes) on all threads; recall@10 is against the exact answers. The rows
// are normalised, so the L2 ranking of the codes is the cosine ranking of the truth.

#include <faiss/IndexPQ.h>
#include <omp.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ann_data.h"
#include "ann_process.h"
#include "helvodb/index/quantization/product_quantizer.h"

namespace ann {
namespace {

// Compares two product quantisers on the time to train, the time to encode, search speed and
// recall. The parent prepares a data set with its exact answers, writes it to a file and starts
// one child per library on that file. A child prints its figures as key and value lines, which the
// parent parses back into numbers and turns into a table and ratios. The order of the child's
// arguments and the key names are the contract between the two sides.
constexpr std::size_t kK = 10;
constexpr std::size_t kSubspaces = 48;
constexpr std::size_t kCentroids = 256;
const char* const kPqDatasets[] = {"mixture", "fashion-projected"};
constexpr const char* kFashionDir = "/usr/share/datasets/fashion-mnist";

// The k smallest of `distances` as ids, ascending.
void top_k(const std::vector<float>& distances, std::size_t k, std::uint64_t* out) {
  std::vector<std::uint32_t> order(distances.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  const std::size_t keep = std::min(k, order.size());
  // Sorts just the first keep places and leaves the rest in no set order. Equal distances fall
  // back to the lower row number, so the result doesn't depend on the sort. With fewer than k
  // distances, the tail of out is left untouched.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](std::uint32_t a, std::uint32_t b) {
                      return distances[a] != distances[b] ? distances[a] < distances[b] : a < b;
                    });
  for (std::size_t i = 0; i < keep; ++i) out[i] = order[i];
}

// The first three are seconds as the child measured them; rates are worked out later from the row
// and query counts.
struct Figures {
  double train = 0;
  double encode = 0;
  double search = 0;
  double recall = 0;
};

void child_helvodb(const Dataset& d, std::size_t train_rows, unsigned threads) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  // train takes a vector per row, so the rows are copied out of the flat base before the clock
  // starts.
  std::vector<std::vector<float>> training(train_rows);
  for (std::size_t i = 0; i < train_rows; ++i) {
    training[i].assign(d.row(i), d.row(i) + d.dimension);
  }
  auto start = std::chrono::steady_clock::now();
  auto pq = helvodb::ProductQuantizer::train(training, kSubspaces, kCentroids);
  std::printf("train %.4f\n", seconds_since(start));
  if (!pq) {
    std::fprintf(stderr, "training failed: %s\n", pq.error().message().c_str());
    return;
  }
  start = std::chrono::steady_clock::now();
  auto codes = pq->encode_batch(d.base, d.base_count);
  std::printf("encode %.4f\n", seconds_since(start));
  std::fflush(stdout);

  const std::size_t m = kSubspaces;
  // Sized up front so that parallel queries write to separate ranges of ten and need no lock.
  std::vector<std::uint64_t> found(d.query_count * kK);
  start = std::chrono::steady_clock::now();
  tbb::parallel_for(std::size_t{0}, d.query_count, [&](std::size_t q) {
    // The table holds the distance from the query's part in each subspace to that subspace's
    // centroids, so a row costs 48 lookups instead of 384 coordinate differences.
    const auto table = pq->compute_distance_table({d.query(q), d.dimension});
    std::vector<float> distances(d.base_count);
    for (std::size_t i = 0; i < d.base_count; ++i) {
      const std::uint16_t* c = codes->data() + i * m;
      float sum = 0.0f;
      // The table is flat, 256 entries per subspace: code 5 in subspace 2 reads entry 2 * 256 + 5
      // = 517.
      for (std::size_t j = 0; j < m; ++j) sum += table[j * kCentroids + c[j]];
      distances[i] = sum;
    }
    top_k(distances, kK, found.data() + q * kK);
  });
  std::printf("search %.4f\n", seconds_since(start));
  std::printf("recall %.5f\n", recall_at_10(d, found, kK));
}

void child_faiss(const Dataset& d, std::size_t train_rows, unsigned threads) {
  omp_set_num_threads(static_cast<int>(threads));
  // 8 bits per code give 256 centroids, the same as kCentroids; 384 dimensions over 48 subspaces
  // leave 8 per subspace.
  faiss::IndexPQ index(static_cast<int>(d.dimension), kSubspaces, 8, faiss::METRIC_L2);
  auto start = std::chrono::steady_clock::now();
  index.train(static_cast<faiss::Index::idx_t>(train_rows), d.base.data());
  std::printf("train %.4f\n", seconds_since(start));
  std::vector<std::uint8_t> codes(d.base_count * index.pq.code_size);
  start = std::chrono::steady_clock::now();
  // Encodes through the quantiser directly, so the timing leaves out the index's own storage work.
  index.pq.compute_codes(d.base.data(), codes.data(), static_cast<std::size_t>(d.base_count));
  std::printf("encode %.4f\n", seconds_since(start));
  std::fflush(stdout);
  // The index needs its own codes for searching; this second encoding stays outside both timings.
  index.add(static_cast<faiss::Index::idx_t>(d.base_count), d.base.data());
  std::vector<float> distances(d.query_count * kK);
  std::vector<faiss::Index::idx_t> labels(d.query_count * kK);
  start = std::chrono::steady_clock::now();
  index.search(static_cast<faiss::Index::idx_t>(d.query_count), d.queries.data(),
               static_cast<faiss::Index::idx_t>(kK), distances.data(), labels.data());
  std::printf("search %.4f\n", seconds_since(start));
  // Labels are signed, and the -1 that marks an empty place becomes the all-ones id here.
  std::vector<std::uint64_t> found(labels.begin(), labels.end());
  std::printf("recall %.5f\n", recall_at_10(d, found, kK));
}

Figures parse(const ChildReport& report) {
  auto number = [&](const char* key) {
    auto it = report.find(key);
    // A figure the child did not print reads as 0, which the table's rate columns also show as 0.
    return it == report.end() ? 0.0 : std::stod(it->second);
  };
  return {number("train"), number("encode"), number("search"), number("recall")};
}

}  // namespace

int run_pq_mode(const Options& options) {
  std::printf("bench_helvodb_ann --pq: m %zu, k %zu, %u threads, exhaustive ADC, k %zu%s\n",
              kSubspaces, kCentroids, options.threads, kK,
              options.base || options.queries ? " (reduced sizes: --base/--queries)" : "");
  std::unique_ptr<Dataset> fashion;
  for (const char* name : kPqDatasets) {
    if (!options.datasets.empty() && std::find(options.datasets.begin(), options.datasets.end(),
                                               name) == options.datasets.end()) {
      continue;
    }
    Dataset d;
    if (std::string(name) == "mixture") {
      d = gaussian_mixture(100000, 1000);
    } else {
      // Loaded on first need and kept unchanged; the projection makes a new data set, so shrinking
      // d leaves the source whole.
      if (!fashion) fashion = std::make_unique<Dataset>(fashion_mnist(kFashionDir));
      d = fashion_projected(*fashion);
      shrink(d, 0, 1000);
    }
    shrink(d, options.base, options.queries);
    // The exact answers must follow the last shrink, as they depend on which rows and queries
    // remain.
    compute_truth(d, options.threads);
    // Clamped to the rows left after shrinking: 65,536 asked of a 10,000-row base trains on
    // 10,000.
    const std::size_t train_rows = std::min(options.train, d.base_count);
    const auto file = options.work_dir / (std::string(name) + ".bin");
    write_dataset(d, file);
    std::map<std::string, Figures> figures;
    for (const char* library : {"helvodb", "faiss"}) {
      // The words after "pq" must keep the order in which run_pq_child reads them.
      figures[library] =
          parse(run_child(options, {"pq", library, file.string(), std::to_string(train_rows),
                                    std::to_string(options.threads)}));
    }
    // Both children have read the file by now, and the report needs only what is in memory.
    std::filesystem::remove(file);

    std::printf("\n== %s: %zu x %zu, %zu queries, %zu training rows\n", d.name.c_str(),
                d.base_count, d.dimension, d.query_count, train_rows);
    std::printf("%-9s %10s %14s %12s %10s\n", "library", "train s", "encode rows/s", "ADC QPS",
                "recall@10");
    for (const auto& [lib, f] : figures) {
      std::printf("%-9s %10.2f %14.0f %12.1f %10.4f\n", lib.c_str(), f.train,
                  f.encode > 0 ? static_cast<double>(d.base_count) / f.encode : 0.0,
                  f.search > 0 ? static_cast<double>(d.query_count) / f.search : 0.0, f.recall);
    }
    const Figures& o = figures["helvodb"];
    const Figures& p = figures["faiss"];
    print_ratio("training time helvodb/faiss", o.train, p.train, 1.0, false);
    // Both sides encode the same rows, so the row count cancels out: 2 s against 4 s gives 0.5 /
    // 0.25 = 2.
    print_ratio("encoding rows/s helvodb/faiss", 1.0 / o.encode, 1.0 / p.encode, 1.0, true);
    print_ratio("ADC recall@10 helvodb/faiss", o.recall, p.recall, 1.0, true);
    std::fflush(stdout);
  }
  return 0;
}

// args: library, data file, training rows, threads.
int run_pq_child(const std::vector<std::string>& args) {
  // Returns 2 for missing arguments or an unknown library, before any measuring.
  if (args.size() < 4) return 2;
  const Dataset d = read_dataset(args[1]);
  const std::size_t train_rows = std::stoul(args[2]);
  const unsigned threads = static_cast<unsigned>(std::stoul(args[3]));
  if (args[0] == "helvodb") {
    child_helvodb(d, train_rows, threads);
  } else if (args[0] == "faiss") {
    child_faiss(d, train_rows, threads);
  } else {
    return 2;
  }
  return 0;
}

}  // namespace ann
