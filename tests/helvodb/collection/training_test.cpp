// Quantiser training for a collection: the answer row, the files and configuration it leaves,
// the codes of stored vectors re-encoded with the new codebook, and failures that change nothing.

#include "helvodb/collection/training.h"

#include <gtest/gtest.h>

#include <random>

#include "collection_fixture.h"
#include "helvodb/core/log.h"
#include "helvodb/index/hnsw/rabitq_backend.h"
#include "helvodb/index/quantization/opq.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::open_collection;
using testing::put_point;
using testing::vector_config;

// A fixed seed repeats the same vectors in every run with one library. The standard leaves the
// algorithm of normal_distribution open, so tests should not depend on particular values.
std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0F, 1.0F);
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (auto& v : out) {
    for (float& x : v) x = dist(rng);
  }
  return out;
}

// The answer has the shape of a search result, but everything it says is in the payload; the id,
// vector and score are just empty placeholders. An absent payload makes value() throw.
std::string row_text(const std::vector<SearchResult>& rows) {
  EXPECT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].point.id, 0U);
  EXPECT_TRUE(rows[0].point.vector.empty());
  EXPECT_EQ(rows[0].score, 0.0F);
  return json_value_text(rows[0].point.payload.value());
}

// Every stored point has the code the installed quantiser gives its vector.
void expect_codes_match(const Collection& c, const std::vector<std::vector<float>>& stored) {
  const auto& pq = c.pq_quantizer->get();
  ASSERT_TRUE(pq.has_value());
  const auto& codes = c.pq_codes->get();
  // Equal sizes rule out leftover codes for points that are not stored; the loop then finds any
  // that are missing or wrong.
  ASSERT_EQ(codes.size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Point ids start at 1, so the vector at index i belongs to point i + 1, as the caller stored
    // it.
    EXPECT_EQ(codes.at(i + 1), pq->encode(stored[i]).value()) << "point " << i + 1;
  }
}

TEST(TrainingTest, PqAndOpqReencodeEveryStoredVector) {
  tavlo::testing::TempDir dir;
  Collection c = open_collection(dir.path(), vector_config(128));
  const auto stored = random_vectors(50, 128, 1);
  // Stored before any quantiser exists, so these points can only get their codes from the training
  // itself.
  for (std::size_t i = 0; i < stored.size(); ++i) put_point(c, i + 1, stored[i]);
  const auto training = random_vectors(1000, 128, 2);

  auto rows = train_pq_for_collection(c, training, {.m = 8, .k = 256, .oversampling = 4});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // The codebook size is m times k, 8 * 256 = 2048. The 1000 vectors are the training set, not the
  // 50 stored points.
  EXPECT_EQ(row_text(*rows),
            R"({"codebook_size":2048,"k":256,"m":8,"status":"trained","training_vectors":1000,)"
            R"("type":"pq"})");
  EXPECT_TRUE(fs::exists(dir / "codebook.pq"));
  // Plain PQ has no rotation, so only the OPQ run further down may create this file.
  EXPECT_FALSE(fs::exists(dir / "rotation.opq"));
  // Read back from disk, so this checks the saved configuration rather than the one in memory.
  const CollectionConfig saved = load_config(dir.path()).value();
  EXPECT_EQ(saved.storage_mode, StorageMode::ProductQuantization);
  EXPECT_EQ(saved.pq_rescore_oversampling, std::optional<std::uint32_t>(4));
  expect_codes_match(c, stored);
  // A copy, not a reference, because the next training replaces the codes it is compared with.
  const auto first_codes = c.pq_codes->get();

  // Retraining replaces codebook and codes together; the new rotation is saved too.
  rows = train_opq_for_collection(c, random_vectors(600, 128, 3),
                                  {.m = 16, .k = 64, .oversampling = 0});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // Now 16 * 64 = 1024, from the 600 vectors of the second training.
  EXPECT_EQ(row_text(*rows),
            R"({"codebook_size":1024,"k":64,"m":16,"status":"trained","training_vectors":600,)"
            R"("type":"opq"})");
  // The rotation is a square matrix over the full vector length, 128 * 128 = 16,384 values.
  EXPECT_EQ(load_opq_rotation(dir.path()).value().value().size(), 128U * 128U);
  expect_codes_match(c, stored);
  // Together with the check above this shows that the codes were replaced and not just left
  // matching an unchanged quantiser.
  EXPECT_NE(c.pq_codes->get(), first_codes);
  // An oversampling of 0 is kept as such (rescoring off).
  EXPECT_EQ(load_config(dir.path()).value().pq_rescore_oversampling,
            std::optional<std::uint32_t>(0));
}

TEST(TrainingTest, FailuresLeaveTheCollectionUnchanged) {
  tavlo::testing::TempDir dir;
  Collection c = open_collection(dir.path(), vector_config(8));
  // Writes a configuration first, so that the load after the failed training has a file to read
  // and compare.
  ASSERT_TRUE(c.save_config().has_value());
  put_point(c, 1, std::vector<float>(8, 1.0F));
  // 256 centroids cannot be trained from 100 vectors, so the request is refused on the count
  // alone.
  auto refused = train_pq_for_collection(c, random_vectors(100, 8, 4), {.m = 2, .k = 256});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "[HELVO-029] Training failed: [HELVO-028] Invalid quantizer config: num_centroids "
            "(256) exceeds number of training vectors (100)");
  EXPECT_FALSE(fs::exists(dir / "codebook.pq"));
  // The storage mode is checked on disk and in memory, since a failure between the two updates
  // could leave them disagreeing.
  EXPECT_EQ(load_config(dir.path()).value().storage_mode, StorageMode::Full);
  EXPECT_EQ(c.config().storage_mode, StorageMode::Full);
  EXPECT_FALSE(c.pq_quantizer->get().has_value());
  EXPECT_TRUE(c.pq_codes->get().empty());

  // Training vectors of another length than the stored ones: refused before any file is saved.
  auto other = train_pq_for_collection(c, random_vectors(300, 4, 5), {.m = 2, .k = 16});
  // 300 vectors are plenty for 16 centroids and m = 2 divides the length 4, so what remains to
  // refuse is that the stored vector has 8 values.
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().message().starts_with("[HELVO-029] Training failed: "));
  EXPECT_FALSE(fs::exists(dir / "codebook.pq"));
  EXPECT_FALSE(c.pq_quantizer->get().has_value());
}

TEST(TrainingTest, RabitqInstallsIntoARabitqIndexOnly) {
  const auto training = random_vectors(1000, 128, 6);
  for (StorageMode mode : {StorageMode::Full, StorageMode::RaBitQ}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // One capture per mode, so the note logged for the first collection cannot be found in the
    // second turn.
    LogCapture log;
    tavlo::testing::TempDir dir;
    CollectionConfig config = vector_config(128);
    // Set before the collection is opened, because the index gets its backend at that point;
    // training later does not swap it.
    config.storage_mode = mode;
    Collection c = open_collection(dir.path(), config);
    put_point(c, 1, training[0]);
    auto rows = train_rabitq_for_collection(c, training, 1000, JsonValue(128));
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(row_text(*rows),
              R"({"dimension":128,"status":"trained","training_vectors":1000,"type":"rabitq"})");
    EXPECT_TRUE(fs::exists(dir / "rabitq.idx"));
    const CollectionConfig saved = load_config(dir.path()).value();
    // RaBitQ is saved for both modes, even when the collection started as Full. That is what lets
    // the training take effect at the next open. The oversampling of 4 is saved as well, though
    // the call does not mention it.
    EXPECT_EQ(saved.storage_mode, StorageMode::RaBitQ);
    EXPECT_EQ(saved.pq_rescore_oversampling, std::optional<std::uint32_t>(4));
    bool deferred_note = false;
    for (const LogRecord& r : log.records()) {
      deferred_note |=
          r.message == "RaBitQ trained on a Standard-backend collection; takes effect at next open";
    }
    // Null when the index uses another backend. A RaBitQ index must hold the new quantiser at once
    // and log no note, while a Full one keeps its backend and logs that the change is deferred.
    const RaBitQBackend* backend = c.index->get()->rabitq_backend();
    if (mode == StorageMode::RaBitQ) {
      ASSERT_NE(backend, nullptr);
      EXPECT_NE(backend->quantizer(), nullptr);
      EXPECT_FALSE(deferred_note);
    } else {
      EXPECT_EQ(backend, nullptr);
      EXPECT_TRUE(deferred_note);
    }
  }
}

}  // namespace
}  // namespace helvodb
