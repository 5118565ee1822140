// The quantisers: product quantiser shape checks, encode/decode/lookup table, the codebook and
// rotation files, seeded training independent of the thread count, the OPQ rotation, binary sign
// codes and SQ8 codes.

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <vector>

#include "helvodb/core/log.h"
#include "helvodb/index/quantization/opq.h"
#include "helvodb/index/quantization/product_quantizer.h"
#include "helvodb/index/quantization/scalar_codes.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

// Works through small fixtures whose answers can be computed by hand. simple_codebook supplies a
// well-formed codebook that tests damage, wrap in a ProductQuantizer or write to disk, while
// random_vectors supplies repeatable training data. Refusals are mostly checked by their full
// message text, so rewording an error or reordering the checks behind it breaks these tests. The
// file tests work in a temporary directory of their own, and the thread-count tests cap TBB for
// the length of one loop pass.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The same n, d and seed give the same vectors on each call with one standard library, so a test
// can train repeatedly on equal data. The generator runs on from one vector to the next, so the
// vectors differ from each other.
std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t d, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (auto& v : out) {
    for (float& x : v) x = normal(gen);
  }
  return out;
}

// m tables of k centroids of s values; centroid c of table j is filled with j * 100 + c.
PqCodebook simple_codebook(std::size_t m, std::size_t k, std::size_t s) {
  PqCodebook book;
  book.centroids.assign(m, std::vector<std::vector<float>>(k, std::vector<float>(s)));
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t i = 0; i < s; ++i) book.centroids[j][c][i] = static_cast<float>(j * 100 + c);
    }
  }
  // The four shape fields must agree with the tables built above, or validate() refuses the book:
  // (2, 3, 4) gives two tables of three centroids and dimension 8. The rotation stays unset, so a
  // test that needs one adds it.
  book.dimension = m * s;
  book.num_subspaces = m;
  book.num_centroids = k;
  book.subspace_dim = s;
  return book;
}

// Turns success into "ok", so a damaged codebook that passes validation shows up as a text
// mismatch and error() is not called on a successful result.
std::string corrupted_text(const HelvoResult<void>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Each case damages a fresh book with dimension 8, so one case can't leak into the next. The order
// matters where two faults meet: zero subspaces with 70000 centroids must report the zero. The
// size check must come before the product is used, since 2^62 * 8 is 2^65 and would wrap to 0 in
// 64 bits.
TEST(ProductQuantizerTest, ValidationChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(PqCodebook&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"zero subspaces first",
       [](PqCodebook& b) {
         b.num_subspaces = 0;
         b.num_centroids = 70000;
       },
       "[HELVO-008] Index corrupted: PQ codebook has zero subspaces, centroids, or subspace_dim"},
      {"k 65536", [](PqCodebook& b) { b.num_centroids = 65536; },
       "[HELVO-008] Index corrupted: PQ codebook num_centroids 65536 exceeds u16::MAX (65535)"},
      {"overflow",
       [](PqCodebook& b) {
         b.subspace_dim = std::uint64_t{1} << 62;
         b.num_subspaces = 8;
       },
       "[HELVO-008] Index corrupted: PQ codebook subspace_dim 4611686018427387904 * "
       "num_subspaces 8 overflows usize"},
      {"dimension", [](PqCodebook& b) { b.dimension = 9; },
       "[HELVO-008] Index corrupted: PQ codebook dimension 9 != num_subspaces 2 * subspace_dim 4"},
      {"tables", [](PqCodebook& b) { b.centroids.pop_back(); },
       "[HELVO-008] Index corrupted: PQ codebook has 1 centroid tables, expected num_subspaces 2"},
      {"centroids", [](PqCodebook& b) { b.centroids[1].pop_back(); },
       "[HELVO-008] Index corrupted: PQ subspace 1 has 2 centroids, expected 3"},
      {"centroid length", [](PqCodebook& b) { b.centroids[1][2].push_back(0.0f); },
       "[HELVO-008] Index corrupted: PQ subspace 1 centroid 2 has wrong length, expected 4"},
      {"rotation length", [](PqCodebook& b) { b.rotation = std::vector<float>(63); },
       "[HELVO-008] Index corrupted: OPQ rotation has 63 elements, expected dimension^2 = 64"},
  };
  for (const auto& c : cases) {
    PqCodebook book = simple_codebook(2, 3, 4);
    c.damage(book);
    EXPECT_EQ(corrupted_text(book.validate()), c.message) << c.name;
  }
  // The upper edge of the centroid count: 65535 passes where 65536 is refused above. The table is
  // really filled with 65535 one-value centroids, because the count is also compared with the
  // table's length.
  PqCodebook most = simple_codebook(1, 1, 1);
  most.num_centroids = 65535;
  most.centroids[0].assign(65535, std::vector<float>(1));
  EXPECT_TRUE(most.validate());
}

// With (2, 3, 2), table 0 holds the values 0, 1, 2 and table 1 holds 100, 101, 102, so a code can
// be read off the input directly.
TEST(ProductQuantizerTest, EncodeDecodeAndLookupTable) {
  auto pq = ProductQuantizer::from_codebook(simple_codebook(2, 3, 2));
  ASSERT_TRUE(pq);
  // Sub-vector 0 nearest centroid 2 (value 2), sub-vector 1 between 101 and 102: ties keep 1.
  auto codes = pq->encode(std::vector<float>{2.1f, 1.9f, 101.5f, 101.5f});
  ASSERT_TRUE(codes);
  EXPECT_EQ(*codes, (std::vector<std::uint16_t>{2, 1}));
  // A NaN sub-vector never finds a nearer centroid than the start.
  EXPECT_EQ(*pq->encode(std::vector<float>{kNaN, 5.0f, 102.0f, 102.0f}),
            (std::vector<std::uint16_t>{0, 2}));
  // The vector length must equal the codebook dimension, here 2 * 2 = 4; a longer vector is
  // refused and not cut down.
  auto too_long = pq->encode(std::vector<float>(5));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(),
            "[HELVO-028] Invalid quantizer config: vector dimension mismatch: expected 4, got 5");

  EXPECT_EQ(*pq->decode(std::vector<std::uint16_t>{1, 2}),
            (std::vector<float>{1.0f, 1.0f, 102.0f, 102.0f}));
  // Codes are checked against each table's own size: with three centroids the highest valid code
  // is 2, and the message names the subspace that failed.
  auto out_of_range = pq->decode(std::vector<std::uint16_t>{0, 3});
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(),
            "[HELVO-028] Invalid quantizer config: code index 3 out of range for subspace 1 (max "
            "2)");
  EXPECT_EQ(pq->decode(std::vector<std::uint16_t>{0}).error().message(),
            "[HELVO-028] Invalid quantizer config: code count mismatch: expected 2, got 1");

  // The lookup table is flat, 4 subspaces times 16 centroids, with a subspace's entries side by
  // side. Entry 17 is 1 * 16 + 1: subspace 1, centroid 1, value 101. It is compared with query
  // values 22.5, 30 and 37.5, giving 6162.25 + 5041 + 4032.25 = 15235.5. Floats hold these numbers
  // exactly, so the test can ask for equality.
  auto wide = ProductQuantizer::from_codebook(simple_codebook(4, 16, 3));
  ASSERT_TRUE(wide);
  std::vector<float> query(12);
  for (std::size_t i = 0; i < query.size(); ++i) query[i] = static_cast<float>(i) * 7.5f;
  const auto table = wide->compute_distance_table(query);
  ASSERT_EQ(table.size(), 64u);
  float expected = 0.0f;
  for (std::size_t i = 3; i < 6; ++i) expected += (query[i] - 101.0f) * (query[i] - 101.0f);
  EXPECT_EQ(table[17], expected);
}

TEST(ProductQuantizerTest, RotationIsAppliedBeforeTheCut) {
  PqCodebook book = simple_codebook(2, 4, 1);
  // Swaps the two coordinates.
  book.rotation = std::vector<float>{0.0f, 1.0f, 1.0f, 0.0f};
  auto pq = ProductQuantizer::from_codebook(book);
  ASSERT_TRUE(pq);
  // Rotated, x becomes {3, 101}, which gives codes 3 and 1. Cut without the rotation it would give
  // 3 and 0, since 3 is nearest to 100 in the second table, so a skipped rotation is noticed.
  const std::vector<float> x = {101.0f, 3.0f};
  EXPECT_EQ(*pq->encode(x), (std::vector<std::uint16_t>{3, 1}));
  auto plain = ProductQuantizer::from_codebook(simple_codebook(2, 4, 1));
  EXPECT_EQ(*pq->encode(x), *plain->encode(apply_rotation(*book.rotation, x)));
  // decode returns the vector in rotated space: {3, 101} and not the original {101, 3}. Whoever
  // compares a decoded vector with an input must rotate the input first.
  EXPECT_EQ(*pq->decode(std::vector<std::uint16_t>{3, 1}), (std::vector<float>{3.0f, 101.0f}));
}

TEST(ProductQuantizerTest, CodebookFileRoundTripAndRefusals) {
  tavlo::testing::TempDir dir;
  // An absent codebook file is not an error: load succeeds and holds no quantiser. Callers
  // therefore have two things to check, the result and then the optional inside it.
  auto none = ProductQuantizer::load(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  PqCodebook book = simple_codebook(2, 3, 2);
  book.rotation = std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  auto pq = ProductQuantizer::from_codebook(book);
  ASSERT_TRUE(pq->save(dir.path()));
  auto loaded = ProductQuantizer::load(dir.path());
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->codebook(), book);

  auto write = [&](const std::string& bytes) {
    std::ofstream(dir.path() / "codebook.pq", std::ios::binary | std::ios::trunc) << bytes;
  };
  // The encoder writes the false count without checking it, so these bytes decode well and are
  // then refused by validation. That is why the error is the corruption code and not the IO code
  // that the cut files give.
  PqCodebook wide = simple_codebook(1, 1, 1);
  wide.num_centroids = 65536;
  write(encode_pq_codebook(wide));
  EXPECT_EQ(
      ProductQuantizer::load(dir.path()).error().message(),
      "[HELVO-008] Index corrupted: PQ codebook num_centroids 65536 exceeds u16::MAX (65535)");

  // Every cut of a valid file is a decode error, never a crash.
  const std::string whole = encode_pq_codebook(book);
  // Starts at 0, so the empty file is covered too, and stops one byte short of the whole file,
  // which would load.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    write(whole.substr(0, n));
    auto r = ProductQuantizer::load(dir.path());
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().message().starts_with(
        "[HELVO-011] IO error: failed to deserialize PQ codebook: "))
        << r.error().message();
  }
  // A rotation tag of 2.
  std::string tag = whole;
  // Counts back from the end, where the rotation lies: 16 floats of 4 bytes, one byte before them,
  // then the tag. Any field added after the rotation, or a longer length prefix, moves this
  // position.
  tag[tag.size() - 1 - 1 - 16 * 4] = '\2';
  write(tag);
  EXPECT_FALSE(ProductQuantizer::load(dir.path()));

  // One byte over the cap is refused before it is read; a sparse file keeps the test small.
  { std::ofstream f(dir.path() / "codebook.pq", std::ios::binary | std::ios::trunc); }
  // resize_file needs an existing file, so the line above creates an empty one and closes it
  // first.
  std::filesystem::resize_file(dir.path() / "codebook.pq", kQuantizerFileCap + 1);
  EXPECT_EQ(ProductQuantizer::load(dir.path()).error().message(),
            "[HELVO-008] Index corrupted: PQ codebook file is 268435457 bytes, exceeds cap "
            "268435456");
}

TEST(PqTrainingTest, ValidationMessages) {
  const auto ten = random_vectors(10, 8, 1);
  struct Case {
    std::vector<std::vector<float>> vectors;
    std::size_t m, k;
    const char* message;
  };
  const std::string prefix = "[HELVO-028] Invalid quantizer config: ";
  // Several inputs break more than one rule, which fixes the order of the checks: 65536 centroids
  // also exceed the ten vectors, yet the u16 limit is reported. Eight dimensions don't divide by
  // 3, and 11 centroids are one more than the data allows.
  const Case cases[] = {
      {{}, 2, 2, "cannot train PQ with empty dataset"},
      {ten, 0, 2, "num_subspaces must be > 0"},
      {ten, 2, 0, "num_centroids must be > 0"},
      {ten, 2, 65536, "num_centroids must fit in u16 (max 65535)"},
      {{{}, {1.0f}}, 1, 1, "vectors must have non-zero dimension"},
      {{{1.0f}, {1.0f, 2.0f}}, 1, 1, "all vectors must share the same dimension"},
      {ten, 3, 2, "dimension must be divisible by num_subspaces"},
      {ten, 2, 11, "num_centroids (11) exceeds number of training vectors (10)"},
  };
  for (const auto& c : cases) {
    auto r = ProductQuantizer::train(c.vectors, c.m, c.k);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), prefix + c.message);
  }
  // As many centroids as vectors is still allowed. Next, 65535 passes the u16 limit and so falls
  // through to the comparison with the ten vectors.
  EXPECT_TRUE(ProductQuantizer::train(ten, 2, 10));
  EXPECT_TRUE(validate_pq_training(ten, 2, 65535)
                  .error()
                  .message()
                  .ends_with("num_centroids (65535) exceeds number of training vectors (10)"));
}

// Six equal samples can seed just one distinct centroid, so of the four asked for, one exists and
// three remain to be filled. The capture has to be in place before training, or the warning is
// missed.
TEST(PqTrainingTest, IdenticalSamplesWarnOnceAndJitter) {
  LogCapture log;
  const std::vector<std::vector<float>> same(6, std::vector<float>{1.0f, 2.0f});
  auto pq = ProductQuantizer::train(same, 1, 4);
  ASSERT_TRUE(pq);
  std::size_t warnings = 0;
  for (const auto& r : log.records()) {
    if (r.message.starts_with("k-means++: all samples coincide")) {
      ++warnings;
      EXPECT_EQ(*r.field("existing"), "1");
      EXPECT_EQ(*r.field("remaining"), "3");
    }
  }
  EXPECT_EQ(warnings, 1u);
  const auto& table = pq->codebook().centroids[0];
  EXPECT_EQ(table[0], (std::vector<float>{1.0f, 2.0f}));
  // The first centroid is the sample itself, and the others may lie above it by less than 0.0001.
  // The extra 1e-6 leaves room for float rounding near 1 and 2.
  for (std::size_t c = 1; c < 4; ++c) {
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_GE(table[c][i], same[0][i]);
      EXPECT_LT(table[c][i], same[0][i] + 0.0001f + 1e-6f);
    }
  }
}

TEST(PqTrainingTest, LookupTableWarningThreshold) {
  // The table takes m * k * 4 bytes: 2048 centroids give exactly 8192, which must stay silent, and
  // 2049 give 8196, which must warn. There are 2049 vectors because training refuses more
  // centroids than samples.
  const auto vectors = random_vectors(2049, 2, 3);
  LogCapture log;
  ASSERT_TRUE(ProductQuantizer::train(vectors, 1, 2048));
  EXPECT_EQ(log.count(LogLevel::warn, "PQ LUT size 8192 bytes exceeds L1-friendly 8KB threshold"),
            0u);
  ASSERT_TRUE(ProductQuantizer::train(vectors, 1, 2049));
  EXPECT_EQ(log.count(LogLevel::warn, "PQ LUT size 8196 bytes exceeds L1-friendly 8KB threshold"),
            1u);
}

TEST(PqTrainingTest, ByteIdenticalWhateverTheThreadCount) {
  const auto vectors = random_vectors(400, 16, 7);
  std::vector<std::string> codebooks, rotations;
  for (std::size_t threads : {1, 2, 8}) {
    // The cap holds while this object lives, so each pass trains under its own limit and the next
    // starts afresh. Comparing encoded bytes catches even a last-bit difference, such as one from
    // summing floats in a thread-dependent order.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto pq = train_opq(vectors, 8, 16, false, 0);
    ASSERT_TRUE(pq);
    codebooks.push_back(encode_pq_codebook(pq->codebook()));
    auto opq = train_opq(vectors, 4, 16, true, 2);
    ASSERT_TRUE(opq);
    rotations.push_back(encode_pq_codebook(opq->codebook()));
  }
  EXPECT_EQ(codebooks[0], codebooks[1]);
  EXPECT_EQ(codebooks[0], codebooks[2]);
  EXPECT_EQ(rotations[0], rotations[1]);
  EXPECT_EQ(rotations[0], rotations[2]);

  // Trained codes reconstruct the data far better than a random codebook would.
  auto pq = ProductQuantizer::train(vectors, 8, 16);
  double error = 0.0, energy = 0.0;
  for (const auto& v : vectors) {
    const auto back = *pq->decode(*pq->encode(v));
    for (std::size_t i = 0; i < v.size(); ++i) {
      error += (v[i] - back[i]) * (v[i] - back[i]);
      energy += v[i] * v[i];
    }
  }
  // Decoding everything to zero would make the error equal to the energy, so the bound asks that
  // the codes recover at least 40 percent of it.
  EXPECT_LT(error, 0.6 * energy);
}

TEST(OpqTest, RotationIsOrthonormalAndFindsTheAxes) {
  // Independent coordinates with standard deviations 1, 8, 3, 5: the rotation's rows are the
  // axes 1, 3, 2, 0 (up to sign).
  std::mt19937 gen(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // The spreads are unequal and far apart so that the order of the axes is clear: 8, 5, 3, 1 sits
  // at positions 1, 3, 2, 0.
  const float sigma[] = {1.0f, 8.0f, 3.0f, 5.0f};
  std::vector<std::vector<float>> vectors(600, std::vector<float>(4));
  for (auto& v : vectors) {
    for (std::size_t i = 0; i < 4; ++i) v[i] = normal(gen) * sigma[i];
  }
  auto opq = train_opq(vectors, 2, 8, true, 10);
  ASSERT_TRUE(opq);
  const auto& r = *opq->rotation();
  ASSERT_EQ(r.size(), 16u);
  for (std::size_t a = 0; a < 4; ++a) {
    for (std::size_t b = 0; b < 4; ++b) {
      float dot = 0.0f;
      for (std::size_t i = 0; i < 4; ++i) dot += r[a * 4 + i] * r[b * 4 + i];
      EXPECT_NEAR(dot, a == b ? 1.0f : 0.0f, 1e-5f) << a << "," << b;
    }
  }
  const std::size_t axes[] = {1, 3, 2, 0};
  // Rows have unit length, so the entry on the expected axis is the cosine of the angle between
  // them; 0.98 allows about 11 degrees for sampling noise. The absolute value is taken because an
  // axis may point either way.
  for (std::size_t row = 0; row < 4; ++row) {
    EXPECT_GT(std::fabs(r[row * 4 + axes[row]]), 0.98f) << row;
  }
  // With the rotation switched off, the iteration count has no effect and the result equals plain
  // training. This equality also relies on training giving the same result on each run.
  auto plain = train_opq(vectors, 2, 8, false, 10);
  EXPECT_FALSE(plain->rotation());
  EXPECT_EQ(plain->codebook(), ProductQuantizer::train(vectors, 2, 8)->codebook());
}

TEST(OpqTest, RotationFile) {
  tavlo::testing::TempDir dir;
  // A missing file again counts as success with nothing inside, hence the double dereference
  // further down where a rotation is expected.
  EXPECT_FALSE(*load_opq_rotation(dir.path()));
  auto plain = ProductQuantizer::from_codebook(simple_codebook(2, 2, 1));
  EXPECT_EQ(save_opq_rotation(*plain, dir.path()).error().message(),
            "[HELVO-011] IO error: no rotation matrix to save");
  auto rotated = plain->with_rotation({0.0f, 1.0f, 1.0f, 0.0f});
  ASSERT_TRUE(save_opq_rotation(*rotated, dir.path()));
  EXPECT_EQ(**load_opq_rotation(dir.path()), (std::vector<float>{0.0f, 1.0f, 1.0f, 0.0f}));
  std::ofstream(dir.path() / "rotation.opq", std::ios::binary | std::ios::trunc) << "\x05\x01";
  EXPECT_TRUE(load_opq_rotation(dir.path())
                  .error()
                  .message()
                  .starts_with("[HELVO-011] IO error: failed to deserialize OPQ rotation: "));
  std::filesystem::resize_file(dir.path() / "rotation.opq", kQuantizerFileCap + 1);
  EXPECT_EQ(load_opq_rotation(dir.path()).error().message(),
            "[HELVO-008] Index corrupted: OPQ rotation file is 268435457 bytes, exceeds cap "
            "268435456");
}

TEST(ScalarCodesTest, BinarySignBits) {
  const std::vector<float> mixed = {-1.0f, 0.0f, 2.0f, kNaN, -0.0f};
  // Bit i stands for value i, lowest bit first, and is set when the value is at least zero. Here
  // 0.0, 2.0 and -0.0 set bits 1, 2 and 4, while -1 and NaN leave theirs clear. Nine values spill
  // into a second byte whose unused bits stay zero.
  EXPECT_EQ(binary_sign_bits(mixed), (std::vector<std::uint8_t>{0b00010110}));
  const std::vector<float> nine(9, 0.5f);
  EXPECT_EQ(binary_sign_bits(nine), (std::vector<std::uint8_t>{0xFF, 0x01}));
  EXPECT_TRUE(binary_sign_bits({}).empty());

  std::vector<std::vector<float>> rows = {mixed, nine, {}};
  std::vector<PointVector> points;
  for (std::size_t i = 0; i < rows.size(); ++i) points.push_back({100 + i, rows[i]});
  // Results must keep the order of the points and their ids whatever the thread count. The stored
  // length, 5 or 9, is needed because the bytes alone can't tell padding from negative values.
  for (std::size_t threads : {1, 4}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const auto codes = quantize_binary_batch(points);
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[0], (BinaryQuantizedVector{100, {0b00010110}, 5}));
    EXPECT_EQ(codes[1], (BinaryQuantizedVector{101, {0xFF, 0x01}, 9}));
    EXPECT_EQ(codes[2], (BinaryQuantizedVector{102, {}, 0}));
  }
}

TEST(ScalarCodesTest, Sq8Codes) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> values;
    std::vector<std::uint8_t> codes;
    float min, max;
  };
  // Codes scale the range from min to max onto 0 to 255: 0.5 in [0, 1] is 127.5 and rounds to 128.
  // NaN is left out of the range and gets 0. A constant vector has no width to divide by, so each
  // value gets 128, as do vectors of NaN alone. With no usable value, min and max stay at plus and
  // minus infinity, so min > max marks that case.
  const Case cases[] = {
      {{0.0f, 0.5f, 1.0f}, {0, 128, 255}, 0.0f, 1.0f},
      {{1.0f, kNaN, 3.0f}, {0, 0, 255}, 1.0f, 3.0f},
      {{2.5f, 2.5f}, {128, 128}, 2.5f, 2.5f},
      {{kNaN, kNaN}, {128, 128}, inf, -inf},
      {{}, {}, inf, -inf},
      {{-1.0f, 1.0f, 0.0f}, {0, 255, 128}, -1.0f, 1.0f},
  };
  for (const auto& c : cases) {
    const Sq8Vector q = sq8_quantize(c.values);
    EXPECT_EQ(q.codes, c.codes);
    EXPECT_EQ(q.min, c.min);
    EXPECT_EQ(q.max, c.max);
  }
}

}  // namespace
}  // namespace helvodb
