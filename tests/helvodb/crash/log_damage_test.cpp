// Logs cut at every offset and damaged files: open succeeds, every whole record applies, later
// writes land where the next open finds them; decoders answer a value or an error, never crash,
// and never let a stored count size memory.

#include <gtest/gtest.h>

#include "crash_support.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/vector_files.h"
#include "storage_helpers.h"
#include "support/allocation_counter.h"
#include "support/hostile_input.h"
#include "support/temp_dir.h"

namespace helvodb::crash {
namespace {
namespace fs = std::filesystem;

// One vector-log entry and what it does.
struct VectorEntry {
  bool store;
  std::uint64_t id;
  int version;
};

std::vector<VectorEntry> vector_entries() {
  return {{true, 1, 0}, {true, 2, 0},  {false, 1, 0}, {true, 3, 0},  {true, 2, 1},
          {true, 1, 2}, {false, 3, 0}, {true, 4, 0},  {false, 9, 0}, {true, 5, 0}};
}

std::string vector_log(std::vector<std::size_t>& ends) {
  std::string log;
  for (const VectorEntry& e : vector_entries()) {
    if (e.store) {
      const auto v = vec(e.id, e.version);
      append_vector_wal_store_entry(log, e.id, v.data(), v.size());
    } else {
      append_vector_wal_delete_entry(log, e.id);
    }
    ends.push_back(log.size());
  }
  return log;
}

TEST(LogDamageTest, VectorLogCutAtEveryOffset) {
  std::vector<std::size_t> ends;
  const std::string log = vector_log(ends);
  for (std::size_t cut = 0; cut <= log.size(); ++cut) {
    ScratchDir dir;
    testing::write_bytes_to(dir.path() / "vectors.wal", log.substr(0, cut));
    // The payload log a collection always has beside its vector files.
    testing::write_bytes_to(dir.path() / "payloads.log", "");
    State expected;
    const std::vector<VectorEntry> entries = vector_entries();
    for (std::size_t i = 0; i < ends.size() && ends[i] <= cut; ++i) {
      const VectorEntry& e = entries[i];
      if (e.store) {
        expected.vectors[e.id] = vec(e.id, e.version);
      } else {
        expected.vectors.erase(e.id);
      }
    }
    Stores s{dir.path()};
    ASSERT_TRUE(s.open()) << "cut " << cut;
    const std::string where = "vector log cut at " + std::to_string(cut);
    expect_state(s, expected, expected, where);
    // Emptied by the open's checkpoint: to the checkpoint mark once an index holds the entries.
    EXPECT_EQ(fs::file_size(dir.path() / "vectors.wal"),
              fs::exists(dir.path() / "vectors.idx") ? 1u : 0u)
        << where;
    // A torn tail is no damage: nothing is kept beside the log.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << where;
    }
    std::vector<VectorItem> later;
    for (std::uint64_t id = 100; id < 200; ++id) {
      later.emplace_back(id, vec(id));
      expected.vectors[id] = vec(id);
    }
    ASSERT_TRUE(s.vectors->store_batch(later).has_value());
    ASSERT_TRUE(s.vectors->flush().has_value());
    s.close();
    ASSERT_TRUE(s.open());
    expect_state(s, expected, expected, where + ", reopened");
    if (HasFailure()) return;
  }
}

TEST(LogDamageTest, PayloadLogCutAtEveryOffset) {
  std::string log;
  std::vector<std::pair<std::size_t, std::function<void(State&)>>> records;
  auto store = [&](std::uint64_t id, int version) {
    log += *encode_payload_record(id, payload(id, version));
    records.emplace_back(log.size(),
                         [id, version](State& s) { s.payloads[id] = payload(id, version); });
  };
  auto remove = [&](std::uint64_t id) {
    log += encode_payload_delete(id);
    records.emplace_back(log.size(), [id](State& s) { s.payloads.erase(id); });
  };
  store(1, 0);
  store(2, 0);
  remove(1);
  store(3, 0);
  store(2, 1);
  remove(3);
  store(4, 0);
  for (std::size_t cut = 0; cut <= log.size(); ++cut) {
    ScratchDir dir;
    testing::write_bytes_to(dir.path() / "payloads.log", log.substr(0, cut));
    State expected;
    std::size_t whole = 0;
    for (const auto& [end, apply] : records) {
      if (end > cut) break;
      apply(expected);
      whole = end;
    }
    Stores s{dir.path()};
    ASSERT_TRUE(s.open()) << "cut " << cut;
    const std::string where = "payload log cut at " + std::to_string(cut);
    expect_state(s, expected, expected, where);
    EXPECT_EQ(fs::file_size(dir.path() / "payloads.log"), whole) << where;
    std::vector<std::pair<std::uint64_t, JsonValue>> later;
    for (std::uint64_t id = 100; id < 200; ++id) {
      later.emplace_back(id, payload(id));
      expected.payloads[id] = payload(id);
    }
    ASSERT_TRUE(s.payloads->store_batch(later).has_value());
    s.close();
    ASSERT_TRUE(s.open());
    expect_state(s, expected, expected, where + ", reopened");
    if (HasFailure()) return;
  }
}

// Largest single allocation allowed while reading `size` bytes: the input's size, what its
// bytes can decode into, and the error text.
std::size_t allowed(std::size_t size) { return size * 64 + 1024; }

TEST(LogDamageTest, DamagedLogsOpenAndHostileBytesDecode) {
  LogCapture quiet;  // every damaged log warns
  std::vector<std::size_t> ends;
  const std::string vlog = vector_log(ends);
  std::string plog;
  for (std::uint64_t id = 1; id < 6; ++id) plog += *encode_payload_record(id, payload(id));
  plog += encode_payload_delete(2);
  tavlo::testing::Damage damage;
  damage.edits.push_back(tavlo::testing::Edit::flip_bit);
  damage.edits.push_back(tavlo::testing::Edit::splice);
  int round = 0;
  tavlo::testing::for_each_mutation(
      vlog + plog, 150, damage, crash_seed(), [&](const std::string& bad) {
        ScratchDir dir;
        const std::size_t split = std::min(bad.size(), vlog.size());
        testing::write_bytes_to(dir.path() / "vectors.wal", bad.substr(0, split));
        testing::write_bytes_to(dir.path() / "payloads.log", "");
        testing::write_bytes_to(dir.path() / "payloads.log", bad.substr(split));
        // Damage that turns the vector log's first byte into the mark a checkpoint leaves says
        // its entries went into an index that is not there: the open refuses, naming the
        // index, rather than open the store empty.
        if (split > 0 && static_cast<std::uint8_t>(bad[0]) == kVectorWalSkip) {
          auto refused = MmapStorage::open(dir.path(), kDimension);
          ASSERT_FALSE(refused.has_value()) << "round " << round;
          EXPECT_NE(refused.error().message.find("vectors.idx"), std::string::npos)
              << refused.error().message;
          ++round;
          return;
        }
        Stores s{dir.path()};
        ASSERT_TRUE(s.open()) << "round " << round;
        for (std::uint64_t id : s.vectors->ids()) (void)s.vectors->retrieve(id);
        for (std::uint64_t id : s.payloads->ids()) (void)s.payloads->retrieve(id);
        ASSERT_TRUE(s.vectors->store(1000, vec(1000)).has_value());
        ASSERT_TRUE(s.payloads->store(1000, payload(1000)).has_value());
        s.close();
        ASSERT_TRUE(s.open());
        EXPECT_EQ(s.vectors->retrieve(1000)->value(), vec(1000));
        EXPECT_EQ(s.payloads->retrieve(1000)->value(), payload(1000));
        ++round;
      });

  const bool counting = tavlo::testing::allocation_counting_works();
  const std::string index = encode_offset_index({{1, 0}, {2, 16}, {1ULL << 40, 32}});
  const std::string snapshot = encode_payload_snapshot(99, {{1, 9}, {2, 40}});
  auto check = [&](std::string_view bytes) {
    tavlo::testing::reset_largest_allocation();
    (void)decode_offset_index(bytes);
    (void)decode_payload_snapshot(bytes);
    if (counting) {
      EXPECT_LE(tavlo::testing::largest_allocation(), allowed(bytes.size()));
    }
  };
  for (const std::string& valid : {index, snapshot}) {
    tavlo::testing::for_each_truncation(std::string_view(valid), check);
    tavlo::testing::for_each_byte_flip(valid, {0x01, 0x80, 0xFF},
                                       [&](std::string_view d, std::size_t) { check(d); });
    tavlo::testing::for_each_mutation(valid, 300, damage, crash_seed(),
                                      [&](const std::string& d) { check(d); });
  }
  check(std::string("\xFF\xFF\xFF\xFF\x0F", 5));  // four billion pairs promised, none there
}

}  // namespace
}  // namespace helvodb::crash
