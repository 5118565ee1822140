// Snapshot files: their byte form, what decoding refuses with which text, the names that list as
// versions, numbering, pruning, serialised saves and power cuts during a save.

#include "helvodb/agent/snapshot_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "support/hostile_input.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace helvodb::agent {
namespace {

namespace fs = std::filesystem;

// Builds snapshots in memory and in temporary directories, damages or interrupts them, and checks
// what can still be read. Most tests start from empty_memory and compare whole sections after a
// decode or load. Expected sizes, names and error texts are written out by hand, while checksums
// come from tavlo::crc32. The manager tests go from single saves to threads and then to simulated
// power cuts, after which a new manager opens each resulting directory.
const std::string kEmptyDoc = R"({"points":[],"edges":[]})";

// The last section is the expiry registry's form without entries: a count of zero in eight bytes.
MemorySnapshotSections empty_memory() {
  return {kEmptyDoc, kEmptyDoc, kEmptyDoc, std::string(8, '\0')};
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// a size comparison fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The buffer holds eight digits and the terminator. Zero padding matters for the expected text:
// 0x1F gives "0000001f".
std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

TEST(SnapshotFileTest, EmptyMemoriesMakeA121ByteFileThatDecodesBack) {
  const std::string bytes = encode_memory_snapshot(empty_memory());
  EXPECT_EQ(kEmptyDoc.size(), 24u);
  // 5 header bytes + 4 * 8 for the lengths + 3 * 24 for the documents + 8 for the TTL section + 4
  // for the checksum = 121.
  EXPECT_EQ(bytes.size(), 121u);
  EXPECT_EQ(bytes.substr(0, 5), std::string("HAMM\x02", 5));
  auto decoded = decode_memory_snapshot(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, empty_memory());
}

TEST(SnapshotFileTest, DecodeRefusalsAndTheirTexts) {
  const std::string good = encode_memory_snapshot(empty_memory());
  // Appends a matching checksum, lowest byte first, so that a body with bad lengths passes the
  // checksum test and reaches the length checks.
  auto with_crc = [](std::string body) {
    const std::uint32_t crc = tavlo::crc32(body);
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
    return body;
  };
  // Header, four zero lengths: the smallest valid file.
  const std::string smallest = with_crc(std::string("HAMM\x02", 5) + std::string(32, '\0'));
  // 5 + 32 + 4 = 41, which makes the 40-byte case below the longest input that is too small.
  ASSERT_EQ(smallest.size(), 41u);
  auto four_empty = decode_memory_snapshot(smallest);
  ASSERT_TRUE(four_empty.has_value());
  EXPECT_EQ(*four_empty, MemorySnapshotSections{});

  // TTL length running into the checksum.
  std::string ttl_long = std::string("HAMM\x02", 5) + std::string(24, '\0');
  // Claims 5 bytes where none are left before the checksum; the checksum's 4 bytes must not be
  // taken as data. The explicit size of 8 is needed because the literal contains zero bytes.
  ttl_long += std::string("\x05\0\0\0\0\0\0\0", 8);
  // Eight 0xff bytes give a length of 2^64 - 1. Added to a nonzero offset it wraps to one less
  // than that offset, so a bound check on the plain sum would let it through.
  std::string semantic_huge =
      std::string("HAMM\x02", 5) + std::string(8, '\xff') + std::string(24, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"40 bytes", good.substr(0, 40), "Corrupted data: Snapshot too small"},
      {"magic", "HAMX" + good.substr(4), "Invalid snapshot magic bytes"},
      {"format", good.substr(0, 4) + "\x03" + good.substr(5), "Unsupported snapshot version: 3"},
      {"ttl runs into the checksum", with_crc(ttl_long), "Corrupted data: TTL data truncated"},
      {"length overflows", with_crc(semantic_huge), "Corrupted data: Semantic data truncated"},
  };
  // The magic and format cases keep the old checksum and still expect their own texts, so those
  // checks must come before the checksum comparison.
  for (const Case& c : cases) {
    auto r = decode_memory_snapshot(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
  }
}

TEST(SnapshotFileTest, EveryFlippedByteIsRefused) {
  MemorySnapshotSections s = empty_memory();
  // A filled section makes the flips fall on real content as well as on the header, lengths and
  // checksum.
  s.semantic = R"({"points":[{"id":1,"vector":[1.0],"payload":{"content":"x"}}],"edges":[]})";
  const std::string good = encode_memory_snapshot(s);
  tavlo::testing::for_each_byte_flip(good, {0x01, 0x80}, [&](std::string_view bad, std::size_t at) {
    auto r = decode_memory_snapshot(bad);
    ASSERT_FALSE(r.has_value()) << "byte " << at;
    // The expected text fixes the order of the checks: magic, format, then checksum. Flips in the
    // length fields also expect the checksum text, so no damaged length may be acted on first.
    if (at < 4) {
      EXPECT_EQ(r.error().message(), "Invalid snapshot magic bytes");
    } else if (at == 4) {
      EXPECT_TRUE(r.error().message().starts_with("Unsupported snapshot version: "));
    } else {
      // Rebuilds the stored checksum from the last four bytes, lowest first. If the flip hit one
      // of them, this value is the changed one; otherwise the computed value is. The message names
      // the stored value as expected.
      const std::uint32_t stored = static_cast<std::uint32_t>(
          static_cast<unsigned char>(bad[bad.size() - 4]) |
          static_cast<unsigned char>(bad[bad.size() - 3]) << 8 |
          static_cast<unsigned char>(bad[bad.size() - 2]) << 16 |
          static_cast<std::uint32_t>(static_cast<unsigned char>(bad[bad.size() - 1])) << 24);
      const std::uint32_t computed = tavlo::crc32(bad.substr(0, bad.size() - 4));
      EXPECT_EQ(r.error().message(),
                "Checksum mismatch: expected " + hex8(stored) + ", got " + hex8(computed));
    }
  });
  // Only the refusal is checked here, since its reason depends on how many bytes are left.
  tavlo::testing::for_each_truncation(good, [&](std::string_view cut) {
    EXPECT_FALSE(decode_memory_snapshot(cut).has_value()) << cut.size();
  });
}

TEST(SnapshotFileTest, WhichNamesListAsVersions) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> version;
  } cases[] = {
      {"snapshot_00000007.hamm", 7},
      {"snapshot_7.hamm", 7},
      {"snapshot_+3.hamm", 3},
      {"snapshot_+5.hamm", 5},
      {"snapshot_18446744073709551615.hamm", 18446744073709551615ULL},
      {"snapshot_18446744073709551616.hamm", std::nullopt},
      {"snapshot_.hamm", std::nullopt},
      {"snapshot_+.hamm", std::nullopt},
      {"snapshot_-1.hamm", std::nullopt},
      {"snapshot_1a.hamm", std::nullopt},
      {"snapshot_00000007.hamm.tmp", std::nullopt},
      {"snapshot_00000001.tmp", std::nullopt},
      {"Snapshot_00000001.hamm", std::nullopt},
      {"snapshot_00000001.hamm.tmp.12.34.0", std::nullopt},
  };
  // Reading is looser than writing: padding is optional and a leading plus is accepted.
  // 18446744073709551615 is the largest 64-bit value, and one more must give no version instead of
  // wrapping to 0.
  for (const Case& c : cases) EXPECT_EQ(snapshot_version_of(c.name), c.version) << c.name;
  EXPECT_EQ(snapshot_file_name(1), "snapshot_00000001.hamm");
  // Eight digits are a minimum width, so a longer number is written whole. Names then no longer
  // sort in version order: this one sorts before "snapshot_99999999.hamm".
  EXPECT_EQ(snapshot_file_name(123456789), "snapshot_123456789.hamm");
}

TEST(SnapshotFileTest, NumberingAndPruning) {
  tavlo::testing::TempDir tmp("helvo-snap");
  SnapshotManager manager(tmp.path() / "a" / "b", 16);
  // Before the first save, listing succeeds with an empty result, whereas loading the latest is an
  // error.
  EXPECT_EQ(manager.list_versions().value(), std::vector<std::uint64_t>{});
  auto none = manager.load_latest();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Corrupted data: No snapshots found");

  ASSERT_EQ(manager.save(empty_memory()).value(), 1u);  // a missing directory is made
  EXPECT_TRUE(fs::exists(tmp.path() / "a" / "b" / "snapshot_00000001.hamm"));
  EXPECT_EQ(read_file(tmp.path() / "a" / "b" / "snapshot_00000001.hamm").size(), 121u);

  // Other files and damaged names are ignored; an unpadded name counts.
  tavlo::testing::TempDir other("helvo-snap");
  SnapshotManager gaps(other.path(), 16);
  for (const char* name : {"snapshot_00000003.hamm", "snapshot_9.hamm", "snapshot_.hamm",
                           "snapshot_00000011.tmp", "notes.txt"}) {
    // The single byte is no valid snapshot, so the listing below depends on the names alone.
    write_file(other.path() / name, "x");
  }
  EXPECT_EQ(gaps.list_versions().value(), (std::vector<std::uint64_t>{3, 9}));
  // The next number is the highest listed plus one, 9 + 1. The gap from 4 to 8 is not filled, and
  // the 11 of the ".tmp" name does not count.
  EXPECT_EQ(gaps.save(empty_memory()).value(), 10u);

  // With 1 to 16 present, the 17th save deletes version 1.
  tavlo::testing::TempDir full("helvo-snap");
  SnapshotManager keep(full.path(), 16);
  for (int i = 1; i <= 16; ++i) ASSERT_EQ(keep.save(empty_memory()).value(), std::uint64_t(i));
  EXPECT_EQ(keep.save(empty_memory()).value(), 17u);
  auto listed = keep.list_versions().value();
  ASSERT_EQ(listed.size(), 16u);
  // Versions are listed in ascending order, so the front is the oldest one kept: 17 saves less the
  // 16 to keep leaves 2 to 17.
  EXPECT_EQ(listed.front(), 2u);
  EXPECT_EQ(listed.back(), 17u);
  EXPECT_FALSE(fs::exists(full.path() / "snapshot_00000001.hamm"));

  // Asking for a pruned version by number gives an IO error, unlike the "No snapshots found" text
  // of an empty directory.
  auto missing = keep.load(1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("IO error: ")) << missing.error().message();
}

TEST(SnapshotFileTest, ASaveRemovesTheTemporaryOfAnInterruptedOne) {
  tavlo::testing::TempDir tmp("helvo-snap");
  SnapshotManager manager(tmp.path(), 16);
  ASSERT_EQ(manager.save(empty_memory()).value(), 1u);
  // Left by a save of version 2 cut short before its rename.
  write_file(tmp.path() / "snapshot_00000002.hamm.tmp.123.4.5", std::string(100, 'x'));
  // Ends in ".tmp" but is not named like a snapshot's temporary, so the cleanup must leave it
  // alone.
  write_file(tmp.path() / "unrelated.tmp", "keep");
  // The leftover does not list as a version, so number 2 is still free.
  ASSERT_EQ(manager.save(empty_memory()).value(), 2u);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    names.insert(entry.path().filename().string());
  }
  // Comparing the full set of names also shows that the second save left no temporary of its own.
  EXPECT_EQ(names, (std::set<std::string>{"snapshot_00000001.hamm", "snapshot_00000002.hamm",
                                          "unrelated.tmp"}));
}

TEST(SnapshotFileTest, SimultaneousSavesTakeDistinctVersions) {
  tavlo::testing::TempDir tmp("helvo-snap");
  SnapshotManager manager(tmp.path(), 16);
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::uint64_t> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      MemorySnapshotSections s = empty_memory();
      s.semantic = R"({"points":[],"edges":[],"t":)" + std::to_string(t) + "}";
      // A failed save is recorded as 0, which is not among the expected versions and so fails the
      // comparison after the joins.
      got[t] = manager.save(s).value_or(0);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::set<std::uint64_t> distinct(got.begin(), got.end());
  // A number handed out twice would make the set smaller than eight.
  EXPECT_EQ(distinct, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Eight saves stay under the limit of 16, so none has been pruned and each must load.
  for (std::uint64_t v : distinct) EXPECT_TRUE(manager.load(v).has_value()) << v;
}

TEST(SnapshotFileTest, PowerCutAtEveryWritePointLeavesTheNewestLoadable) {
  // The fixed seed makes the generator's sequence the same on each run.
  std::mt19937 random(20260101);
  MemorySnapshotSections first = empty_memory();
  MemorySnapshotSections second = empty_memory();
  // Differs from the first contents, so a loaded snapshot shows by its data which save it came
  // from.
  second.semantic = R"({"points":[{"id":4,"vector":[0.5],"payload":null}],"edges":[]})";
  // Two versions present, keep 2: the save of version 3 also prunes version 1.
  auto prepare = [&](const fs::path& dir) {
    SnapshotManager m(dir, 2);
    ASSERT_TRUE(m.save(first).has_value());
    ASSERT_TRUE(m.save(first).has_value());
  };
  int total = 0;
  {
    tavlo::testing::TempDir tmp("helvo-snap-cut");
    prepare(tmp.path());
    // A run without a cut point counts the calls of one save. It is set up after prepare, so the
    // two earlier saves are not included.
    tavlo::testing::PowerCut count(tmp.path());
    SnapshotManager m(tmp.path(), 2);
    ASSERT_TRUE(m.save(second).has_value());
    total = count.calls();
  }
  ASSERT_GT(total, 0);
  // Going one past the last counted call lets the save finish, which covers a power loss just
  // after it returned.
  for (int cut_at = 1; cut_at <= total + 1; ++cut_at) {
    tavlo::testing::TempDir tmp("helvo-snap-cut");
    prepare(tmp.path());
    bool acknowledged = false;
    std::vector<fs::path> outs;
    {
      tavlo::testing::PowerCut cut(tmp.path(), cut_at);
      SnapshotManager m(tmp.path(), 2);
      acknowledged = m.save(second).has_value();
      // Builds four directories for each cut, all drawing from the one generator, so a cut point
      // is tried with more than one draw.
      for (int v = 0; v < 4; ++v) {
        outs.push_back(tmp.path() / ("after-" + std::to_string(v)));
        fs::create_directory(outs.back());
        cut.materialize(outs.back(), random);
      }
    }
    for (const fs::path& out : outs) {
      SnapshotManager after(out, 2);
      auto latest = after.load_latest();
      ASSERT_TRUE(latest.has_value()) << "cut at " << cut_at << ": " << latest.error().message();
      // A save that reported success must survive the cut: version 3 with the new contents is then
      // the only acceptable result.
      if (acknowledged) {
        EXPECT_EQ(latest->first, 3u) << "cut at " << cut_at;
        EXPECT_EQ(latest->second, second) << "cut at " << cut_at;
      } else {
        // Without a reported success either state is valid, but number and contents must belong
        // together. Version 3 with the old contents fails, and so does falling back to version 1.
        EXPECT_TRUE((latest->first == 2 && latest->second == first) ||
                    (latest->first == 3 && latest->second == second))
            << "cut at " << cut_at << ": version " << latest->first;
      }
    }
  }
}

}  // namespace
}  // namespace helvodb::agent
