// "collection.stats.json": save and load, failed steps that leave the previous file, hostile
// files that read as no statistics, and the histogram upkeep of point writes and deletes.

#include "helvodb/collection/statistics_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_fault_injection.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/frame_log.h"
#include "records/json/text_reader.h"
#include "support/files.h"
#include "support/hostile_input.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

namespace fs = std::filesystem;
using tavlo::testing::get_file;
using tavlo::testing::put_file;

// For literals known to be valid JSON only: the parse result is dereferenced without a check.
JsonValue json(std::string_view text) { return *tavlo::records::json::parse(text); }

// Statistics whose field "price" has one bucket per value: [1, 5) 2, [5, 7) 3, [7, 8) 1,
// [8, 10) 1, [10, next_up(10)) 1.
CollectionStats priced() {
  CollectionStats s;
  s.total_points = 8;
  s.row_count = 8;
  ColumnStats c;
  c.name = "price";
  c.distinct_count = 4;
  c.distinct_values = 4;
  // The column goes in first and its histogram is then built by name. Afterwards both column_stats
  // and field_stats hold "price", which the tests below rely on when they change or read the two
  // maps together.
  s.add_column_stats(c);
  // The eight values are sorted, and their five distinct values fit well within 64 buckets, so
  // none share one: the three 5s make bucket 1 with count 3. The last bucket ends at next_up(10)
  // because upper bounds are exclusive and 10 must still fall inside.
  s.build_column_histogram("price", {1, 1, 5, 5, 5, 7, 8, 10}, 64);
  s.index_stats.emplace("hnsw_primary", IndexStats{"hnsw_primary", "HNSW", 8, 0, 0});
  s.last_analyzed_epoch_ms = 99;
  // Comes last because the factors are calculated from the statistics filled in above.
  s.calibrated_cost_factors = calibrate_cost_factors(s);
  return s;
}

// The bucket is a zero-based position in the list above, so 1 means [5, 7) and 2 means [7, 8). The
// at calls throw on a missing column or bucket, which fails the test instead of reading out of
// range.
std::uint64_t bucket_count(const CollectionStats& s, bool field_map, std::size_t bucket) {
  const auto& map = field_map ? s.field_stats : s.column_stats;
  return map.at("price").histogram->buckets.at(bucket).count;
}

// Counts the renames the stores ask for while it lives.
struct RenameCounter {
  int renames = 0;
  RenameCounter() {
    // The hook keeps a pointer to this object, so the counter has to stay where it was built until
    // its destructor runs.
    tavlo::observe_fs_calls_for_testing([this](tavlo::FsCall call) {
      // A rename is the step that puts a finished file in place, so a count of 0 means that no new
      // file was installed.
      if (call == tavlo::FsCall::rename) ++renames;
    });
  }
  // An empty observer replaces the hook; otherwise later file calls would go through a pointer to
  // a destroyed counter.
  ~RenameCounter() { tavlo::observe_fs_calls_for_testing({}); }
};

TEST(StatisticsFileTest, SaveWritesThePrettyFormAndLoadsItBack) {
  tavlo::testing::TempDir dir("helvo-stats");
  StatisticsFile file(dir.path());
  // A file that does not exist yet reads as no statistics, not as an error.
  EXPECT_EQ(file.load(), std::nullopt);
  const CollectionStats s = priced();
  ASSERT_TRUE(file.save(s).has_value());
  // Comparing the bytes with the serialiser's own text pins the format on disk, which a save and
  // load round trip alone would not.
  EXPECT_EQ(get_file(dir.path() / "collection.stats.json"), collection_stats_to_json(s));
  EXPECT_FALSE(fs::exists(dir.path() / ".stats.json.tmp"));
  EXPECT_EQ(file.load(), s);

  CollectionStats later = s;
  // The second save meets an existing file and must replace it completely.
  later.total_points = 9;
  ASSERT_TRUE(file.save(later).has_value());
  EXPECT_EQ(file.load(), later);
}

TEST(StatisticsFileTest, AFailedStepLeavesThePreviousFileAndNoTemporary) {
  tavlo::testing::TempDir dir("helvo-stats");
  StatisticsFile file(dir.path());
  ASSERT_TRUE(file.save(priced()).has_value());
  const std::string before = get_file(file.path());
  CollectionStats other = priced();
  // The new statistics differ from the saved ones, so if any of them reached the file the byte
  // comparison below would show it.
  other.total_points = 1000;
  // Each turn fails one step of the save: making the temporary, filling it, syncing it and
  // renaming it. The file from the first save has to survive all four.
  for (tavlo::FsCall call : {tavlo::FsCall::create, tavlo::FsCall::append, tavlo::FsCall::fsync,
                             tavlo::FsCall::rename}) {
    tavlo::inject_fs_fault_for_testing(call, 1, EIO);
    auto saved = file.save(other);
    // Cleared before anything else is checked, so that the fault cannot reach the file reads below
    // or stay armed when an assertion ends the test early.
    EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().message().find("[HELVO-011] IO error: "), std::string::npos)
        << saved.error().message();
    EXPECT_EQ(get_file(file.path()), before);
    EXPECT_FALSE(fs::exists(dir.path() / ".stats.json.tmp"));
  }
}

TEST(StatisticsFileTest, HostileFilesReadAsNoStatisticsAndAreNotRewritten) {
  tavlo::testing::TempDir dir("helvo-stats");
  StatisticsFile file(dir.path());
  const std::string valid = collection_stats_to_json(priced());
  const JsonValue write = json(R"({"price": 5})");

  // The list covers empty and cut text, valid JSON that is not an object, text after the end and
  // leading bytes that are not UTF-8. The 100,000 nested brackets are balanced, so only their
  // depth can be refused; they come once as the whole document and once inside a known field,
  // since a parser that recursed without a limit could exhaust the stack in either place.
  std::vector<std::string> hostile = {
      "",
      "{",
      "null",
      "[]",
      std::string(100'000, '[') + std::string(100'000, ']'),
      R"({"total_points": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
      valid + " x",
      std::string("\xff\xfe", 2) + valid,
      valid.substr(0, valid.size() / 2),
      // A non-finite bound is written as null and refused.
      [] {
        CollectionStats s = priced();
        // Only the column_stats copy is changed, so one bad bound in one of the two maps is enough
        // to refuse the whole file.
        s.column_stats.at("price").histogram->buckets.back().upper_bound =
            std::numeric_limits<double>::infinity();
        return collection_stats_to_json(s);
      }(),
  };
  // The damaged copies join the same list and go through the same loop as the handwritten cases.
  tavlo::testing::for_each_mutation(
      valid, 300, tavlo::testing::Damage{}, 47,
      [&](const std::string& damaged) { hostile.push_back(damaged); });

  for (const std::string& bytes : hostile) {
    put_file(file.path(), bytes);
    const auto loaded = file.load();
    if (loaded) {
      // A mutation that still parses is a file like any other; it loads as written back.
      EXPECT_EQ(collection_stats_from_json(collection_stats_to_json(*loaded)), *loaded);
      continue;
    }
    // Created after put_file, so that only what update_histograms does is counted. The two checks
    // complete each other: the rename count catches a rewrite with identical bytes, the byte
    // comparison a change made in place.
    RenameCounter counter;
    // A price of 5 would fall into [5, 7) of the valid statistics, so the update has something to
    // write if the file is wrongly accepted.
    file.update_histograms({}, {&write});
    EXPECT_EQ(counter.renames, 0);
    EXPECT_EQ(get_file(file.path()), bytes);
  }

  // Something other than a regular file in its place.
  fs::remove(file.path());
  fs::create_directory(file.path());
  EXPECT_EQ(file.load(), std::nullopt);
  // With a directory in the file's place the update just has to return. The remove that follows
  // also needs that directory to be empty, as fs::remove throws on a full one.
  file.update_histograms({}, {&write});
  fs::remove(file.path());
  // The link's target receives valid statistics before the load, so the refusal is due to the link
  // itself and not to a missing or broken target.
  fs::create_symlink(dir.path() / "elsewhere.json", file.path());
  put_file(dir.path() / "elsewhere.json", valid);
  EXPECT_EQ(file.load(), std::nullopt);
}

TEST(StatisticsFileTest, WritesAndDeletesMoveBucketCountsInBothMaps) {
  tavlo::testing::TempDir dir("helvo-stats");
  StatisticsFile file(dir.path());
  // The extra member "name" has no column in the saved statistics and must not disturb the update
  // of "price".
  const JsonValue five = json(R"({"price": 5, "name": "x"})");
  const JsonValue seven = json(R"({"price": 7})");

  // Before any ANALYZE nothing is created.
  file.update_histograms({&five}, {&seven});
  EXPECT_FALSE(fs::exists(file.path()));

  ASSERT_TRUE(file.save(priced()).has_value());
  // Replacing a price of 5 by one of 7.
  file.update_histograms({&five, nullptr}, {&seven});
  auto after = file.load();
  ASSERT_TRUE(after.has_value());
  // The first list holds the payloads taken away, the second those written. Removing 5 lowers
  // bucket 1 from 3 to 2 and adding 7 raises bucket 2 from 1 to 2, in each map.
  for (bool field_map : {false, true}) {
    EXPECT_EQ(bucket_count(*after, field_map, 1), 2u);  // [5, 7) held 3
    EXPECT_EQ(bucket_count(*after, field_map, 2), 2u);  // [7, 8) held 1
    const auto& map = field_map ? after->field_stats : after->column_stats;
    // One removal and one addition make 2; the null entry in the first list adds nothing.
    EXPECT_EQ(map.at("price").histogram->incremental_updates, 2u);
    EXPECT_EQ(map.at("price").histogram->total_count, 8u);
  }
  // Nothing else of the file changes.
  CollectionStats expected = *after;
  // Putting the original histograms back into both maps undoes the expected change, so the
  // comparison with priced() exposes a difference in any other field.
  for (auto* map : {&expected.field_stats, &expected.column_stats}) {
    *map->at("price").histogram = *priced().column_stats.at("price").histogram;
  }
  EXPECT_EQ(expected, priced());

  // A delete takes removals only; a value outside every bucket changes no bucket, yet the file
  // is written again.
  const JsonValue outside = json(R"({"price": -3})");
  {
    // The inner scope ends the counting before the load. The value -3 lies below 1, the lowest
    // bound, so no bucket can take it.
    RenameCounter counter;
    file.update_histograms({&outside}, {});
    EXPECT_EQ(counter.renames, 1);
  }
  EXPECT_EQ(file.load(), after);
}

TEST(StatisticsFileTest, HistogramsWithoutBucketsAreNeverRewritten) {
  tavlo::testing::TempDir dir("helvo-stats");
  StatisticsFile file(dir.path());
  CollectionStats s = priced();
  // The histogram is present but has no buckets, which is a different case from a column without a
  // histogram.
  for (auto* map : {&s.field_stats, &s.column_stats}) map->at("price").histogram = Histogram{};
  ASSERT_TRUE(file.save(s).has_value());
  const JsonValue write = json(R"({"price": 5})");
  // Starts after the save, whose own rename would otherwise be counted.
  RenameCounter counter;
  file.update_histograms({&write}, {&write});
  EXPECT_EQ(counter.renames, 0);
  EXPECT_EQ(file.load(), s);
}

TEST(StatisticsFileTest, AFailedRewriteIsLoggedAndLeavesThePreviousFile) {
  tavlo::testing::TempDir dir("helvo-stats");
  StatisticsFile file(dir.path());
  ASSERT_TRUE(file.save(priced()).has_value());
  const std::string before = get_file(file.path());
  const JsonValue write = json(R"({"price": 5})");
  for (const tavlo::FsCall call :
       {tavlo::FsCall::append, tavlo::FsCall::fsync, tavlo::FsCall::rename}) {
    // A new capture for each turn, so a warning from an earlier fault cannot satisfy this one.
    LogCapture log;
    tavlo::inject_fs_fault_for_testing(call, 1, EIO);
    file.update_histograms({}, {&write});
    EXPECT_TRUE(tavlo::clear_fs_fault_for_testing());
    EXPECT_EQ(get_file(file.path()), before);
    // Looks at every name in the folder, so a leftover is found whatever the temporary was called.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename(), fs::path(file.path()).filename()) << "a temporary is left";
    }
    bool warned = false;
    for (const LogRecord& r : log.records()) {
      // One record has to meet all three conditions: the level, the opening words and the text for
      // EIO. The update hands no error to this caller, so the log is where the failure shows.
      warned = warned || (r.level == LogLevel::warn &&
                          r.message.starts_with("Failed to write stats file: ") &&
                          r.message.find(IoError::from_errno(EIO).message) != std::string::npos);
    }
    EXPECT_TRUE(warned) << static_cast<int>(call);
  }
}

// has_histograms keeps its answer between calls: each step below changes the file by another
// writer than the one asked (this object's save, a second object of the same folder, a whole-file
// install by path, a rewrite in place keeping the inode, a removal) and the answer follows it.
TEST(StatisticsFileTest, TheHistogramAnswerFollowsEveryWriterOfTheFile) {
  tavlo::testing::TempDir dir("helvo-stats");
  StatisticsFile file(dir.path());
  StatisticsFile other(dir.path());
  CollectionStats bare = priced();
  // The column stays and only its histogram goes, in both maps, so that neither can still supply
  // one.
  for (auto* map : {&bare.field_stats, &bare.column_stats}) map->at("price").histogram.reset();
  const std::string with = collection_stats_to_json(priced());
  const std::string without = collection_stats_to_json(bare);
  struct Step {
    const char* what;
    std::function<void()> change;
    bool histograms;
  };
  // The steps run in order on one folder, and each expected answer is the opposite of the one
  // before it: false, true, false and so on. An answer kept too long therefore fails at the very
  // next step; a step added here should keep that alternation.
  const std::vector<Step> steps = {
      {"no file", [] {}, false},
      {"saved here", [&] { ASSERT_TRUE(file.save(priced()).has_value()); }, true},
      {"saved by another", [&] { ASSERT_TRUE(other.save(bare).has_value()); }, false},
      {"installed by path", [&] { ASSERT_TRUE(atomic_write_file(file.path(), with)); }, true},
      {"rewritten in place",
       [&] {
         // Truncating and refilling keeps the same inode, so a kept answer checked by file
         // identity alone would go stale. The stream closes when the lambda returns, which puts
         // the bytes in the file before the answer is asked.
         std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
         out << without;
       },
       false},
      {"rewritten in place again",
       [&] {
         std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
         out << with;
       },
       true},
      {"not json", [&] { put_file(file.path(), "{"); }, false},
      {"saved again", [&] { ASSERT_TRUE(file.save(priced()).has_value()); }, true},
      {"removed", [&] { fs::remove(file.path()); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // An ASSERT failing inside a step returns from its lambda only; the checks below still run,
    // under the step's trace name.
    step.change();
    EXPECT_EQ(file.has_histograms(), step.histograms);
    EXPECT_EQ(file.has_histograms(), step.histograms);  // the kept answer
    // The second object was asked in the previous step too, so it may hold an outdated answer of
    // its own and must also notice the change.
    EXPECT_EQ(other.has_histograms(), step.histograms);
  }
}

TEST(StatisticsFileTest, ConcurrentWritersNeverLoseAnUpdate) {
  tavlo::testing::TempDir dir("helvo-stats");
  StatisticsFile file(dir.path());
  ASSERT_TRUE(file.save(priced()).has_value());
  const JsonValue five = json(R"({"price": 5})");
  std::vector<std::thread> threads;
  // All four threads share one StatisticsFile. Each update reads the counts, adds one and replaces
  // the file, so two overlapping updates starting from the same counts would lose one of them.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) file.update_histograms({}, {&five});
    });
  }
  for (auto& th : threads) th.join();
  const auto after = file.load();
  ASSERT_TRUE(after.has_value());
  // Bucket [5, 7) starts at 3, and 4 threads with 10 updates each add 40, which makes 43.
  EXPECT_EQ(bucket_count(*after, false, 1), 43u);
  EXPECT_EQ(after->field_stats.at("price").histogram->incremental_updates, 40u);
  EXPECT_FALSE(fs::exists(dir.path() / ".stats.json.tmp"));
}

}  // namespace
}  // namespace helvodb
