// The RaBitQ quantiser: training (centroid, orthonormal rotation, reproducible bytes), encoding,
// the distance estimate against exact distances, the code store, and "rabitq.idx" with its
// checks, size cap and damaged copies.

#include "helvodb/index/quantization/rabitq.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "helvodb/core/compact_codec.h"
#include "support/hostile_input.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

using tavlo::testing::TempDir;

// Centres are drawn at four times the unit noise of the points, so the groups stand well apart.
// Row i belongs to centre i % clusters: with 8 clusters, rows 3, 11 and 19 share centre 3. Another
// seed moves the centres as well as the noise, so sets built from two seeds do not share their
// groups.
std::vector<std::vector<float>> clustered(std::size_t n, std::size_t d, std::uint32_t seed,
                                          std::size_t clusters = 8) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(d));
  for (auto& c : centres)
    for (float& x : c) x = 4.0f * normal(rng);
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = centres[i % clusters];
    for (std::size_t j = 0; j < d; ++j) out[i][j] = c[j] + normal(rng);
  }
  return out;
}

// Gives views, not copies: `rows` must outlive the result and must not be resized while it is in
// use.
std::vector<std::span<const float>> spans(const std::vector<std::vector<float>>& rows) {
  return {rows.begin(), rows.end()};
}

// The default seed is what makes two calls on the same rows comparable byte for byte. The streamed
// error text is evaluated only when the expectation fails, so error() is not asked of a good
// result.
RaBitQIndex trained(const std::vector<std::vector<float>>& rows, std::uint64_t seed = 42) {
  auto index = RaBitQIndex::train(spans(rows), seed);
  EXPECT_TRUE(index) << index.error().message();
  return std::move(*index);
}

// A file that cannot be opened reads as an empty string, so a caller comparing two files also has
// to check the size.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncating drops what an earlier case left under the same name, and the stream closes on return,
// so a load right after sees exactly these bytes.
void write_all(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sums in double, so that the reference distance gathers little rounding over many dimensions. `b`
// must be at least as long as `a`, whose size bounds the loop.
float euclidean(std::span<const float> a, std::span<const float> b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += double(a[i] - b[i]) * double(a[i] - b[i]);
  return static_cast<float>(std::sqrt(s));
}

TEST(RaBitQTrainTest, RejectsBadTrainingSets) {
  const std::vector<std::vector<float>> none;
  const std::vector<std::vector<float>> zero_width = {{}, {}};
  const std::vector<std::vector<float>> ragged = {{1, 2, 3}, {1, 2}};
  struct Case {
    const std::vector<std::vector<float>>* rows;
    const char* message;
  };
  // Three different refusals: no rows at all, rows that agree on a width of zero, and rows of
  // widths 3 and 2.
  const Case cases[] = {
      {&none, "[HELVO-028] Invalid quantizer config: cannot train RaBitQ with empty dataset"},
      {&zero_width, "[HELVO-028] Invalid quantizer config: vectors must have non-zero dimension"},
      {&ragged, "[HELVO-028] Invalid quantizer config: all vectors must share the same dimension"},
  };
  for (const auto& c : cases) {
    auto index = RaBitQIndex::train(spans(*c.rows), 42);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message(), c.message);
  }
}

TEST(RaBitQTrainTest, CentroidAndOrthonormalRotation) {
  const auto rows = clustered(300, 48, 1);
  const RaBitQIndex index = trained(rows);
  ASSERT_EQ(index.dimension(), 48u);
  ASSERT_EQ(index.rotation().size(), 48u * 48u);
  for (std::size_t j = 0; j < 48; ++j) {
    double mean = 0;
    for (const auto& r : rows) mean += r[j];
    EXPECT_NEAR(index.centroid()[j], mean / 300.0, 1e-4);
  }
  // Rows of the stored rotation are orthonormal: it keeps lengths and angles.
  const auto& r = index.rotation();
  for (std::size_t a = 0; a < 48; ++a) {
    // The dot product is symmetric, so starting at b = a covers each pair once: 48 * 49 / 2 = 1176
    // pairs. The diagonal asks for unit length, the rest for right angles.
    for (std::size_t b = a; b < 48; ++b) {
      double dot = 0;
      for (std::size_t i = 0; i < 48; ++i) dot += double(r[a * 48 + i]) * r[b * 48 + i];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-4) << a << "," << b;
    }
  }
  // Another seed, another rotation; the same seed, the same one.
  EXPECT_NE(trained(rows, 7).rotation(), r);
  EXPECT_EQ(trained(rows, 42).rotation(), r);
}

TEST(RaBitQTrainTest, SeedFortyTwoTwiceGivesTheSameFile) {
  const auto rows = clustered(500, 96, 3);
  TempDir first("rabitq-a");
  TempDir second("rabitq-b");
  ASSERT_TRUE(trained(rows).save(first.path()));
  ASSERT_TRUE(trained(rows).save(second.path()));
  // The expected size is 2 + 36864 + 1 + 384 + 1 = 37252 bytes. 9216 needs two varint bytes, 96
  // needs one. Checking it first also keeps two unreadable files from passing as equal.
  const std::string a = read_all(first / "rabitq.idx");
  const std::string b = read_all(second / "rabitq.idx");
  // Varint 9216, 9216 floats, varint 96, 96 floats, varint 96.
  EXPECT_EQ(a.size(), 2u + 4u * 96 * 96 + 1 + 4 * 96 + 1);
  EXPECT_EQ(a, b);
  // No temporary file may remain beside the index once save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(first / "rabitq.idx.tmp"));
}

// The mean of one vector is that vector, so its residual is zero and has no direction. encode
// still answers, with clear bits, norm 0 and factor 1, while encode_residual gives nothing, and a
// caller has to handle that for a query.
TEST(RaBitQEncodeTest, SingleVectorIsItsOwnCentroid) {
  const std::vector<std::vector<float>> one = {{0.5f, -1.0f, 2.0f, 3.5f}};
  const RaBitQIndex index = trained(one);
  EXPECT_EQ(index.centroid(), one[0]);
  auto code = index.encode(one[0]);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->bits, std::vector<std::uint64_t>{0});
  EXPECT_EQ(code->norm, 0.0f);
  EXPECT_EQ(code->factor, 1.0f);
  EXPECT_FALSE(index.encode_residual(one[0]));

  const std::vector<float> wrong = {1, 2, 3};
  auto refused = index.encode(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "[HELVO-028] Invalid quantizer config: RaBitQ encode: expected dimension 4, got 3");
}

TEST(RaBitQEncodeTest, CodeWordsAndFactor) {
  // 64 fills one word exactly, 65 puts a single bit into a second word, and 130 leaves two bits in
  // a third.
  for (std::size_t d : {64u, 65u, 130u}) {
    const auto rows = clustered(200, d, 5);
    const RaBitQIndex index = trained(rows);
    auto code = index.encode(rows[3]);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->bits.size(), rabitq_words(d));
    // At a multiple of 64 the last word is full and the shift would be 0, testing real code bits
    // instead of the unused ones.
    if (d % 64 != 0) {
      EXPECT_EQ(code->bits.back() >> (d % 64), 0u) << d;
    }
    if (d == 65) {
      EXPECT_LE(code->bits[1], 1u);
    }
    EXPECT_NEAR(code->norm, euclidean(rows[3], index.centroid()), 1e-3);
    // The factor is <sign / sqrt(D), unit rotated residual>: positive and at most 1.
    EXPECT_GT(code->factor, 0.5f);
    // The factor is the sum of the absolute coordinates over sqrt(D), so it reaches 1 only when
    // all coordinates are equally large; the margin is for rounding. The lower bound of 0.5 holds
    // for this data, not in general: a residual along one rotated axis would give 1 / sqrt(64) =
    // 0.125.
    EXPECT_LE(code->factor, 1.0f + 1e-5f);

    RaBitQCodeStore store = RaBitQCodeStore::with_capacity(d, 4);
    RaBitQCode noisy = *code;
    // Sets the unused high bits too: at d = 65 the code carries 128 ones, and the store must keep
    // 65 of them.
    for (auto& w : noisy.bits) w = ~std::uint64_t{0};
    store.append(*code);
    store.append(noisy);
    ASSERT_EQ(store.len(), 2u);
    // Presence follows the number of appended codes, not the capacity of 4: slots 0 and 1 exist,
    // slot 2 does not.
    EXPECT_TRUE(store.has(1));
    EXPECT_FALSE(store.has(2));
    EXPECT_EQ(store.words(0)[0], code->bits[0]);
    std::size_t ones = 0;
    for (auto w : store.words(1)) ones += std::popcount(w);
    EXPECT_EQ(ones, d) << "bits above the dimension are cleared on append";
    EXPECT_EQ(store.norm(0), code->norm);
    EXPECT_EQ(store.factor(1), code->factor);
  }
}

// The two ends of the law of cosines, with norms 3 and 5. Full agreement counts as cosine 1:
// sqrt(9 + 25 - 30) = 2. Full disagreement counts as -1: sqrt(9 + 25 + 30) = 8. Equal norms in
// full agreement give 0. With 128 dimensions both words are full, so the complement flips no
// unused bit.
TEST(RaBitQEstimateTest, AllAgreeAndAllDisagree) {
  RaBitQResidual q;
  // The fields are set by hand, so squared_norm has to be kept equal to norm * norm.
  q.bits = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  q.norm = 3.0f;
  q.squared_norm = 9.0f;
  const std::vector<std::uint64_t> same = q.bits;
  const std::vector<std::uint64_t> opposite = {~q.bits[0], ~q.bits[1]};
  EXPECT_FLOAT_EQ(RaBitQIndex::estimate_distance(128, q, same, 5.0f), 2.0f);
  EXPECT_FLOAT_EQ(RaBitQIndex::estimate_distance(128, q, opposite, 5.0f), 8.0f);
  EXPECT_FLOAT_EQ(RaBitQIndex::estimate_distance(128, q, same, 3.0f), 0.0f);
}

TEST(RaBitQEstimateTest, FollowsExactDistances) {
  const std::size_t d = 128;
  const auto rows = clustered(2000, d, 11);
  const auto queries = clustered(50, d, 12);
  const RaBitQIndex index = trained(rows);
  RaBitQCodeStore store = RaBitQCodeStore::with_capacity(d, rows.size());
  // Appending in row order makes slot i the code of rows[i], which the loops below rely on.
  for (const auto& r : rows) store.append(*index.encode(r));

  std::size_t found = 0;
  double correlation_sum = 0;
  for (const auto& q : queries) {
    auto residual = index.encode_residual(q);
    ASSERT_TRUE(residual);
    std::vector<float> exact(rows.size());
    std::vector<float> estimate(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      exact[i] = euclidean(q, rows[i]);
      estimate[i] = RaBitQIndex::estimate_distance(d, *residual, store.words(i), store.norm(i));
    }
    // The true nearest is among the 60 best estimates (the rescoring width for k = 10).
    const std::size_t nearest = std::min_element(exact.begin(), exact.end()) - exact.begin();
    // Counts the rows estimated strictly closer than the true nearest. Fewer than 60 puts it in
    // the first 60, with ties counted in its favour.
    std::size_t better = 0;
    for (float e : estimate) better += e < estimate[nearest];
    found += better < 60;
    // Pearson correlation of estimate and exact distance over all rows, taken for each query and
    // averaged after the loop.
    double me = 0, mx = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      me += estimate[i];
      mx += exact[i];
    }
    me /= rows.size();
    mx /= rows.size();
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      sxy += (estimate[i] - me) * (exact[i] - mx);
      sxx += (exact[i] - mx) * (exact[i] - mx);
      syy += (estimate[i] - me) * (estimate[i] - me);
    }
    correlation_sum += sxy / std::sqrt(sxx * syy);
  }
  // Chance would place it there for 3% of the queries.
  EXPECT_GE(found, 20u);
  // A stored vector used as the query agrees with its own code everywhere: estimate 0 (but for
  // the rounding of norm² against the summed squares).
  for (std::size_t i = 0; i < 20; ++i) {
    auto self = index.encode_residual(rows[i]);
    ASSERT_TRUE(self);
    // The square root magnifies rounding: a relative error of 1e-7 in the squares becomes about
    // 3e-4 of the norm. The bound is therefore relative to the norm and not near float precision.
    EXPECT_LT(RaBitQIndex::estimate_distance(d, *self, store.words(i), store.norm(i)),
              1e-3f * store.norm(i));
  }
  // One bit a side: a coarse estimate, but clearly tied to the distance.
  EXPECT_GT(correlation_sum / queries.size(), 0.5);
}

TEST(RaBitQFileTest, RoundTripAndMissingFile) {
  TempDir dir("rabitq-file");
  // A missing file is not an error: the load succeeds and holds no index. That is why later loads
  // are checked on both levels, `loaded && *loaded`.
  auto missing = RaBitQIndex::load(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  const RaBitQIndex index = trained(clustered(100, 20, 4));
  ASSERT_TRUE(index.save(dir.path()));
  auto loaded = RaBitQIndex::load(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->rotation(), index.rotation());
  EXPECT_EQ((*loaded)->centroid(), index.centroid());
  EXPECT_EQ((*loaded)->dimension(), 20u);

  // Bytes after the dimension are ignored.
  write_all(dir / "rabitq.idx", index.serialize() + "trailing");
  loaded = RaBitQIndex::load(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->centroid(), index.centroid());
}

TEST(RaBitQFileTest, FileOverTheCapIsRefusedUnread) {
  TempDir dir("rabitq-cap");
  {
    // Sparse: the size is what is checked, nothing is read.
    const int fd = ::open((dir / "rabitq.idx").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // One byte over the cap of 268435456, the smallest size that must be refused.
    ASSERT_EQ(::ftruncate(fd, 268435457), 0);
    ::close(fd);
  }
  auto loaded = RaBitQIndex::load(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "[HELVO-008] Index corrupted: RaBitQ index file is 268435457 bytes, exceeds cap "
            "268435456");
}

// Writes the fields in the order the loader reads them, each list led by its count, and checks
// nothing, so the counts and the dimension can contradict each other.
std::string file_of(const std::vector<float>& rotation, const std::vector<float>& centroid,
                    std::uint64_t d) {
  std::string out;
  write_f32_list(out, rotation);
  write_f32_list(out, centroid);
  write_varint_u64(out, d);
  return out;
}

TEST(RaBitQFileTest, InconsistentFilesAreRejected) {
  const std::vector<float> r9(9, 0.5f), r8(8, 0.5f), c3(3, 1.0f), c4(4, 1.0f);
  struct Case {
    std::string bytes;
    const char* message;
  };
  // Zero dimension is reported ahead of any length mismatch, as in the first case, where neither
  // list fits 0. The next two each break one length: 4 against 3, and 8 against 3 * 3 = 9. The
  // last file is a bare count with no floats behind it, which fails in decoding and so comes back
  // as an IO error, not as corruption.
  const Case cases[] = {
      {file_of(r9, c3, 0), "[HELVO-008] Index corrupted: RaBitQ index has zero dimension"},
      {file_of(r9, c4, 3),
       "[HELVO-008] Index corrupted: RaBitQ centroid has 4 elements, expected dimension 3"},
      {file_of(r8, c3, 3),
       "[HELVO-008] Index corrupted: RaBitQ rotation has 8 elements, expected dimension^2 = 9"},
      {file_of(r9, {}, 0), "[HELVO-008] Index corrupted: RaBitQ index has zero dimension"},
      {std::string("\x09", 1),
       "[HELVO-011] IO error: failed to deserialize RaBitQ index: input ended early: a count of 9 "
       "with 0 bytes left"},
  };
  TempDir dir("rabitq-bad");
  for (const auto& c : cases) {
    write_all(dir / "rabitq.idx", c.bytes);
    auto loaded = RaBitQIndex::load(dir.path());
    ASSERT_FALSE(loaded) << c.message;
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

TEST(RaBitQFileTest, DamagedCopiesGiveAnIndexOrAnError) {
  // Six dimensions keep the file at 1 + 144 + 1 + 24 + 1 = 171 bytes, small enough to damage at
  // every position.
  const std::string valid = trained(clustered(50, 6, 9)).serialize();
  // Damage inside a float can go unnoticed and still yield an index, so success is allowed. What
  // must hold then is that both lists match the dimension, since code indexing the rotation as d *
  // d relies on it.
  auto check = [](std::string_view bytes) {
    auto index = RaBitQIndex::deserialize(bytes);
    if (!index) {
      // Io covers bytes that cannot be decoded, IndexCorrupted covers decoded fields that
      // contradict each other. No other kind of error is accepted.
      EXPECT_TRUE(index.error().is<herr::Io>() || index.error().is<herr::IndexCorrupted>());
      return;
    }
    EXPECT_EQ(index->centroid().size(), index->dimension());
    EXPECT_EQ(index->rotation().size(), index->dimension() * index->dimension());
  };
  tavlo::testing::for_each_truncation(std::string_view(valid), check);
  tavlo::testing::for_each_byte_flip(
      valid, {0x01, 0x80, 0xff}, [&](std::string_view damaged, std::size_t) { check(damaged); });
  tavlo::testing::Damage damage;
  // Splicing is added to the edits that Damage already holds and does not replace them.
  damage.edits.push_back(tavlo::testing::Edit::splice);
  tavlo::testing::for_each_mutation(valid, 2000, damage, 451,
                                    [&](const std::string& damaged) { check(damaged); });
}

}  // namespace
}  // namespace helvodb
