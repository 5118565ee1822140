// The payload log and its snapshot.

#include "helvodb/storage/payload_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "base/hash.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/open_report.h"
#include "records/json/text_reader.h"
#include "storage_helpers.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {
namespace fs = std::filesystem;
using testing::hex;
using testing::read_bytes;

// The parse result is dereferenced without a check, so the text passed here must be valid JSON.
JsonValue parse(std::string_view text) { return *tavlo::records::json::parse(text); }

// A failed open is reported with its message and yields nullptr. The expectation doesn't stop the
// test, so a caller that goes on without its own ASSERT_TRUE would dereference null.
std::unique_ptr<LogPayloadStorage> open_store(const fs::path& dir) {
  auto s = LogPayloadStorage::open(dir);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

TEST(PayloadRecordsTest, GoldenBytes) {
  // The keys go in as b, a and come out as a, b: the encoder writes a canonical order, so equal
  // objects give equal bytes. Layout: marker C3, 8-byte little-endian id, 4-byte length (0F = 15),
  // the JSON text from offset 13, then a 4-byte checksum, 13 + 15 + 4 = 32 bytes.
  const std::string record = *encode_payload_record(5, parse(R"({"b":1,"a":"x"})"));
  EXPECT_EQ(hex(record.substr(0, 13)), "C3 05 00 00 00 00 00 00 00 0F 00 00 00");
  EXPECT_EQ(record.substr(13, 15), R"({"a":"x","b":1})");
  EXPECT_EQ(record.size(), 17u + 15);
  // The checksum covers all that precedes it, marker, id and length included, so damage to the
  // header is caught as well as damage to the payload.
  std::uint32_t crc = 0;
  std::memcpy(&crc, record.data() + 28, 4);
  EXPECT_EQ(crc, tavlo::crc32(std::string_view(record).substr(0, 28)));
  // A delete has no length or payload: marker C4, the id, and a checksum make 1 + 8 + 4 = 13
  // bytes.
  EXPECT_EQ(hex(encode_payload_delete(5).substr(0, 9)), "C4 05 00 00 00 00 00 00 00");
  EXPECT_EQ(encode_payload_delete(5).size(), 13u);

  // A map value is the offset of a record's length field, not of its start: a first record at 0
  // gives 1 + 8 = 9, and with 32-byte records the next ones give 41 and 73.
  PayloadMap map = {{1, 9}, {2, 41}, {3, 73}};
  const std::string snap = encode_payload_snapshot(100, map);
  EXPECT_EQ(snap.size(), 25u + 16 * 3);
  // Magic, version 1, log position 100 (64 hex) and entry count 3 take 4 + 1 + 8 + 8 = 21 bytes.
  // Entries of 16 bytes follow, and 4 more bytes complete the fixed 25.
  EXPECT_EQ(hex(snap.substr(0, 21)),
            "48 53 4E 50 01 64 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00");
  auto back = decode_payload_snapshot(snap);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, map);
  EXPECT_EQ(back->second, 100u);
}

TEST(PayloadSnapshotTest, DamagedSnapshotsFallBackToFullReplay) {
  tavlo::testing::TempDir dir;
  {
    auto s = open_store(dir.path());
    for (std::uint64_t id = 0; id < 20; ++id) {
      ASSERT_TRUE(s->store(id, parse(R"({"n":)" + std::to_string(id) + "}")).has_value());
    }
    // The snapshot holds ids 0 to 19. The store of 20 and the removal of 3 come after it, so a
    // valid snapshot alone gives a wrong answer for both: the log's tail must be replayed on top.
    ASSERT_TRUE(s->write_snapshot().has_value());
    ASSERT_TRUE(s->store(20, parse(R"({"late":true})")).has_value());
    ASSERT_TRUE(s->remove(3).has_value());
  }
  const std::string good = read_bytes(dir.path() / "payloads.snapshot");
  ASSERT_EQ(good.size(), 25u + 16 * 20);
  // Byte 4 is the version, right after the magic.
  auto flipped_version = good;
  flipped_version[4] = 2;
  // Byte 30 lies inside the first entry (offsets 21 to 36), so header and size still hold and the
  // checksum alone can tell.
  auto flipped_bit = good;
  flipped_bit[30] ^= 0x10;
  // Byte 13 is the lowest byte of the count: 20 becomes 255, and 255 entries would need 4080 bytes
  // where the whole snapshot has 345.
  auto big_n = good;
  big_n[13] = static_cast<char>(0xFF);
  struct Case {
    const char* name;
    std::string bytes;
    const char* refusal;
  };
  // The messages also pin the order of the checks. A changed magic, version or count breaks the
  // checksum too, yet must be reported by its own message, so the checksum has to be compared
  // after them. 24 bytes is one short of an empty snapshot.
  const Case cases[] = {
      {"24 bytes", good.substr(0, 24), "Snapshot too small"},
      {"other magic", "XSNP" + good.substr(4), "Invalid magic"},
      {"version 2", flipped_version, "Unsupported version"},
      {"n too large", big_n, "Entry count exceeds data size"},
      {"one extra byte", good + "x", "Size mismatch"},
      {"a flipped bit", flipped_bit, "CRC mismatch"},
      {"valid", good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_payload_snapshot(c.bytes);
    // An empty refusal marks the one case that must decode.
    if (*c.refusal == '\0') {
      EXPECT_TRUE(decoded.has_value());
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message, c.refusal);
      EXPECT_EQ(decoded.error().kind, IoErrorKind::invalid_data);
    }
    // Whatever the snapshot's state, the opened store must answer the same: a refused one costs a
    // replay of the whole log, not data. Ids 0 to 20 less the removed 3 leave 20.
    testing::write_bytes_to(dir.path() / "payloads.snapshot", c.bytes);
    auto s = open_store(dir.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ids().size(), 20u);
    // Retrieve answers in two layers: the outer result tells whether the read worked, the inner
    // optional whether the id has a payload. An absent id is a success with an empty optional.
    EXPECT_FALSE(s->retrieve(3)->has_value());
    EXPECT_EQ(s->retrieve(20)->value(), parse(R"({"late":true})"));
    EXPECT_EQ(s->retrieve(19)->value(), parse(R"({"n":19})"));
    // Position 0 shows that the refused snapshot was not used. The condition also keeps decoded
    // from being read when it holds an error.
    EXPECT_EQ(s->last_snapshot_position(), *c.refusal == '\0' ? decoded->second : 0u);
  }
}

TEST(PayloadStorageTest, StoreRetrieveDeleteAndReplay) {
  tavlo::testing::TempDir dir;
  // The subdirectory does not exist yet, so opening has to create it along with an empty log.
  const fs::path d = dir.path() / "c";
  {
    auto s = open_store(d);
    EXPECT_TRUE(fs::exists(d / "payloads.log"));
    EXPECT_TRUE(s->ids().empty());
    ASSERT_TRUE(s->store(1, parse(R"({"v":1})")).has_value());
    ASSERT_TRUE(s->store(1, parse(R"({"v":2})")).has_value());
    EXPECT_EQ(s->retrieve(1)->value(), parse(R"({"v":2})"));
    const auto size = fs::file_size(d / "payloads.log");
    ASSERT_TRUE(s->remove(42).has_value());  // no payload: nothing written
    EXPECT_EQ(fs::file_size(d / "payloads.log"), size);
    // Id 2 occurs twice in one batch and the later entry wins. Its payload, JSON null, is a held
    // value and differs from having no payload, which is what id 3 shows after its removal.
    ASSERT_TRUE(
        s->store_batch({{2, parse("[1,2]")}, {3, parse("\"t\"")}, {2, parse("null")}}).has_value());
    ASSERT_TRUE(s->remove(3).has_value());
    EXPECT_EQ(s->retrieve(2)->value(), parse("null"));
    EXPECT_FALSE(s->retrieve(3)->has_value());
  }
  auto s = open_store(d);
  auto ids = s->ids();
  // The order of ids() is not part of what is tested here, so the list is sorted before the
  // comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(s->retrieve(1)->value(), parse(R"({"v":2})"));
  // After a replay the log length must equal the file size, because the next record is appended
  // there.
  EXPECT_EQ(s->log_length(), fs::file_size(d / "payloads.log"));
}

// The in-place walk lists what ids() lists, stops when told, and may read payloads meanwhile
// while a writer on another thread waits for it.
TEST(PayloadStorageTest, ForEachIdWalksTheMapAndStopsEarly) {
  tavlo::testing::TempDir dir;
  auto s = open_store(dir.path());
  for (std::uint64_t id = 1; id <= 50; ++id) {
    // The payload equals its id, which lets the walk below check that it reads the right record.
    ASSERT_TRUE(s->store(id, JsonValue(static_cast<std::uint64_t>(id))).has_value());
  }
  ASSERT_TRUE(s->remove(7).has_value());
  EXPECT_EQ(s->count(), 49u);
  std::vector<std::uint64_t> walked;
  s->for_each_id([&](std::uint64_t id) {
    walked.push_back(id);
    return true;
  });
  // Compared unsorted: with no write in between, the walk and ids() must agree in order too.
  EXPECT_EQ(walked, s->ids());
  std::size_t visits = 0;
  std::thread writer;
  s->for_each_id([&](std::uint64_t id) {
    if (++visits == 1) {
      // The writer starts during the first visit, and the pause gives it time to begin waiting.
      // The retrieve calls that follow must still get through with a writer queued; a read that
      // lined up behind it would hang the test.
      writer = std::thread([&] { EXPECT_TRUE(s->store(99, parse("99")).has_value()); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto read = s->retrieve(id);
    EXPECT_TRUE(read && *read && (*read)->as_unsigned() == id);
    // False on the third visit ends the walk, so exactly 3 of the 49 ids are visited.
    return visits < 3;
  });
  // Joined after the walk has returned: the writer waits for the walk to end, so a join inside the
  // callback would block both.
  writer.join();
  EXPECT_EQ(visits, 3u);
  EXPECT_EQ(s->retrieve(99)->value(), parse("99"));
}

TEST(PayloadStorageTest, OlderRecordsDamageAndUnknownMarkers) {
  tavlo::testing::TempDir dir;
  std::string log;
  // An older store record without checksum, then an older delete of another id.
  log += std::string("\x01\x07\0\0\0\0\0\0\0\x02\0\0\0", 13) + "[]";
  log += std::string("\x01\x08\0\0\0\0\0\0\0\x01\0\0\0", 13) + "1";
  log += std::string("\x02\x08\0\0\0\0\0\0\0", 9);
  std::string bad = *encode_payload_record(7, parse("3"));
  bad[13] = '4';  // checksum no longer matches: skipped, 7 keeps its older payload
  log += bad;
  std::string bad_delete = encode_payload_delete(7);
  // Byte 12 is the last byte of the delete's checksum, so the delete is refused and id 7 stays.
  bad_delete[12] ^= 1;
  log += bad_delete;
  const std::size_t good_end = log.size();
  // 07 is no known marker, so no record length can be taken from it; the replay has to search on
  // for the next whole record, that of id 9.
  log += "\x07 then anything";
  log += *encode_payload_record(9, parse("9"));
  testing::write_bytes_to(dir.path() / "payloads.log", log);
  OpenReport report;
  // The report has to be in place before the open, since the losses are noted during the replay.
  ScopedOpenReport reporting(&report);
  auto s = open_store(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->retrieve(7)->value(), JsonValue(JsonArray{}));
  EXPECT_FALSE(s->retrieve(8)->has_value());
  // The damage hides nothing after it: the replay goes on at the next whole record.
  EXPECT_EQ(s->retrieve(9)->value(), parse("9"));
  const auto losses = report.take();
  // Three damaged stretches in a row are reported as one. The older records take 15 + 14 + 9 = 38
  // bytes, so the loss starts at offset 38 and spans 18 + 13 + 15 = 46 bytes.
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0], "payloads.log: damaged bytes skipped at offset " +
                           std::to_string(good_end - bad.size() - bad_delete.size()) + " (" +
                           std::to_string(bad.size() + bad_delete.size() + 15) +
                           " bytes); the payloads they held are lost");
  // Opening leaves the damaged bytes in the file; it neither cuts nor rewrites the log.
  EXPECT_EQ(fs::file_size(dir.path() / "payloads.log"), log.size());
  // A later write lands right after the last whole record and is found on the next open.
  ASSERT_TRUE(s->store(10, parse("10")).has_value());
  s.reset();
  EXPECT_EQ(open_store(dir.path())->retrieve(10)->value(), parse("10"));
}

TEST(PayloadStorageTest, RetrieveRefusesPositionsPastTheFile) {
  // A snapshot that names a record beyond the log (the log lost its tail), or a position whose
  // length field reads past the log's end: refused, not read.
  for (const std::uint64_t position : {std::uint64_t{1000}, std::uint64_t{0}}) {
    SCOPED_TRACE("position " + std::to_string(position));
    tavlo::testing::TempDir dir;
    auto s = open_store(dir.path());
    ASSERT_TRUE(s->store(1, parse(R"({"a":1})")).has_value());
    ASSERT_TRUE(s->write_snapshot().has_value());
    s.reset();
    // The snapshot claims to cover the log up to its end, so the open finds no tail to replay and
    // the wrong position stays in the map.
    testing::write_bytes_to(
        dir.path() / "payloads.snapshot",
        encode_payload_snapshot(fs::file_size(dir.path() / "payloads.log"), {{1, position}}));
    auto t = open_store(dir.path());
    auto r = t->retrieve(1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
    // A record appended since is read whole: the length bound follows the log's growth.
    ASSERT_TRUE(t->store(2, parse(R"({"b":[1,2,3]})")).has_value());
    EXPECT_EQ(t->retrieve(2)->value(), parse(R"({"b":[1,2,3]})"));
    // Read together, the refused record answers none and the other its payload.
    const std::uint64_t both[] = {1, 2};
    const auto read = t->retrieve_readable(both);
    // One answer per requested id, in request order: a record that can't be read becomes an empty
    // optional and doesn't fail the whole call, unlike retrieve.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_FALSE(read[0].has_value());
    EXPECT_EQ(read[1], parse(R"({"b":[1,2,3]})"));
  }
}

// Many payloads read at once answer what one retrieve per id answers: records of every size
// (from a few bytes to past the shared read's span), far apart and adjacent, overwritten and
// removed, named in any order, twice, or never stored.
TEST(PayloadStorageTest, RetrieveReadableAgreesWithRetrieve) {
  // A fresh seed on each run, printed and put in the trace so that a failing run can be repeated.
  const std::uint64_t seed = std::random_device{}();
  std::printf("RetrieveReadableAgreesWithRetrieve seed %llu\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  tavlo::testing::TempDir dir;
  auto s = open_store(dir.path());
  constexpr std::uint64_t kIds = 300;
  // Later rounds store about two thirds of the ids again and remove about a tenth, so live records
  // end up scattered among overwritten and deleted ones.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<std::uint64_t, JsonValue>> batch;
    for (std::uint64_t id = 0; id < kIds; ++id) {
      if (rng() % 3 == 0) continue;
      // Mostly small; some larger than the gap between shared reads, a few past their span.
      const std::uint64_t pick = rng() % 100;
      const std::size_t len =
          pick < 80 ? rng() % 40 : (pick < 97 ? 3000 + rng() % 6000 : (1 << 20) + rng() % 5000);
      batch.emplace_back(id, JsonValue(std::string(len, static_cast<char>('a' + rng() % 26))));
    }
    ASSERT_TRUE(s->store_batch(batch).has_value());
    std::vector<std::uint64_t> gone;
    for (std::uint64_t id = 0; id < kIds; ++id) {
      if (rng() % 10 == 0) gone.push_back(id);
    }
    ASSERT_TRUE(s->remove_batch(gone).has_value());
  }
  for (int query = 0; query < 20; ++query) {
    std::vector<std::uint64_t> ids;
    const std::size_t n = rng() % 400;
    // Ids 300 to 319 are never stored, repeats are likely, and a count of 0 makes an empty
    // request.
    for (std::size_t i = 0; i < n; ++i) ids.push_back(rng() % (kIds + 20));
    const auto read = s->retrieve_readable(ids);
    ASSERT_EQ(read.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto one = s->retrieve(ids[i]);
      ASSERT_TRUE(one.has_value());
      ASSERT_EQ(read[i], *one) << "id " << ids[i];
    }
  }
}

// A batch removal against a plain map: repeated and absent ids, the records it appends (one per
// removed id, in id order), and a reopen agreeing with both.
TEST(PayloadStorageTest, BatchRemovalMatchesAPlainMap) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("BatchRemovalMatchesAPlainMap seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  tavlo::testing::TempDir dir;
  auto s = open_store(dir.path());
  std::map<std::uint64_t, std::int64_t> model;
  constexpr std::uint64_t kIds = 500;
  for (int round = 0; round < 12; ++round) {
    std::vector<std::pair<std::uint64_t, JsonValue>> batch;
    for (std::uint64_t id = 0; id < kIds; ++id) {
      if (rng() % 3 != 0) continue;
      const auto v = static_cast<std::int64_t>(rng() % 1000);
      batch.emplace_back(id, JsonValue(v));
      // The model changes along with the store, so it holds the expected state after every batch.
      model[id] = v;
    }
    // The second argument is drawn at random here and at the removal: none of the results checked
    // below may depend on it.
    ASSERT_TRUE(s->store_batch(batch, rng() % 2 == 0).has_value());
    std::vector<std::uint64_t> gone;
    const std::size_t n = rng() % 300;
    for (std::size_t i = 0; i < n; ++i) gone.push_back(rng() % (kIds + 50));
    std::vector<std::uint64_t> held;
    for (std::uint64_t id : gone) {
      // Erase returns 0 for an absent id and for the second occurrence of a repeated one, so held
      // gets just the ids that should produce a delete record.
      if (model.erase(id) != 0) held.push_back(id);
    }
    std::ranges::sort(held);
    const std::uint64_t before = s->log_length();
    ASSERT_TRUE(s->remove_batch(gone, rng() % 2 == 0).has_value());
    std::string expected;
    for (std::uint64_t id : held) expected += encode_payload_delete(id);
    const std::string log = read_bytes(dir.path() / "payloads.log");
    // The exact size shows that skipped ids write nothing, and that the records are in the file
    // once the call has returned.
    ASSERT_EQ(log.size(), before + expected.size());
    EXPECT_EQ(log.substr(before), expected);
    ASSERT_EQ(s->count(), model.size());
    for (std::uint64_t id = 0; id < kIds + 50; ++id) {
      auto got = s->retrieve(id);
      ASSERT_TRUE(got.has_value());
      const auto it = model.find(id);
      ASSERT_EQ(got->has_value(), it != model.end()) << "id " << id;
      if (it != model.end()) ASSERT_EQ(**got, JsonValue(it->second)) << "id " << id;
    }
    // Rounds 3, 7 and 11 end with a snapshot. The large batch below is logged after the last of
    // these, so the final reopen has to join a snapshot with a long tail.
    if (round % 4 == 3) ASSERT_TRUE(s->write_snapshot().has_value());
  }
  // A batch large enough to be encoded in pieces side by side.
  {
    std::vector<std::pair<std::uint64_t, JsonValue>> batch;
    for (std::uint64_t id = kIds; id < kIds + 40000; ++id) batch.emplace_back(id, JsonValue(1));
    ASSERT_TRUE(s->store_batch(batch).has_value());
    std::vector<std::uint64_t> gone;
    // The decrement in the condition walks the unsigned ids from 40499 down to 500 without
    // wrapping. The request is thus in descending order, while the log must still list the deletes
    // ascending.
    for (std::uint64_t id = kIds + 40000; id-- > kIds;) {
      if (rng() % 8 != 0) gone.push_back(id);
    }
    // One repeated id, which held leaves out again: it must not get a second delete record.
    gone.push_back(gone.front());
    std::vector<std::uint64_t> held(gone.begin(), gone.end() - 1);
    std::ranges::sort(held);
    for (std::uint64_t id = kIds; id < kIds + 40000; ++id) model[id] = 1;
    for (std::uint64_t id : held) model.erase(id);
    const std::uint64_t before = s->log_length();
    ASSERT_TRUE(s->remove_batch(gone, false).has_value());
    std::string expected;
    for (std::uint64_t id : held) expected += encode_payload_delete(id);
    EXPECT_EQ(read_bytes(dir.path() / "payloads.log").substr(before), expected);
    EXPECT_EQ(s->count(), model.size());
  }
  s.reset();
  auto again = open_store(dir.path());
  std::vector<std::uint64_t> listed = again->ids();
  std::ranges::sort(listed);
  std::vector<std::uint64_t> expected;
  for (const auto& [id, v] : model) expected.push_back(id);
  EXPECT_EQ(listed, expected);
}

// A removal prepared and committed apart: until the commit the store and its log are as they
// were (also for good, when it is never committed), and a store changed in between is removed
// from as it is at the commit, both for a removal that builds the map again (most of a small
// store) and for one that takes the ids out (a few of a large one).
TEST(PayloadStorageTest, APreparedRemovalTakesEffectAtItsCommit) {
  enum class Between { nothing, stores, never_committed };
  // Of 4 stored ids the removal takes half; of 200, three at most.
  for (const std::uint64_t stored : {4, 200}) {
    for (const Between between : {Between::nothing, Between::stores, Between::never_committed}) {
      SCOPED_TRACE(std::to_string(stored) + " stored, case " +
                   std::to_string(static_cast<int>(between)));
      tavlo::testing::TempDir dir;
      auto s = open_store(dir.path());
      std::map<std::uint64_t, std::string> model;
      std::vector<std::pair<std::uint64_t, JsonValue>> batch;
      for (std::uint64_t id = 1; id <= stored; ++id) {
        batch.emplace_back(id, parse(std::to_string(id)));
        model[id] = std::to_string(id);
      }
      ASSERT_TRUE(s->store_batch(batch).has_value());
      // Out of order, with 1 repeated and 500 never stored. Id 9 is absent when 4 are stored,
      // unless the stores in between add it.
      const std::vector<std::uint64_t> ids = {3, 1, 9, 1, 500};
      auto removal = s->prepare_removal(ids);
      EXPECT_EQ(s->count(), stored);
      EXPECT_TRUE(s->contains(1));
      EXPECT_TRUE(s->contains(3));
      if (between == Between::stores) {
        // A payload replaced, a new one, and one of the ids to remove stored after all.
        ASSERT_TRUE(
            s->store_batch({{2, parse("20")}, {9, parse("90")}, {600, parse("6")}}).has_value());
        model[2] = "20";
        model[9] = "90";
        model[600] = "6";
      }
      // Read after the stores in between, so that what follows it is the commit's own output.
      const std::string log_before = read_bytes(dir.path() / "payloads.log");
      if (between == Between::never_committed) {
        // Dropping the prepared removal must leave no trace in the log.
        removal = {};
        EXPECT_EQ(read_bytes(dir.path() / "payloads.log"), log_before);
      } else {
        // The commit gets the same ids as the preparation and must go by the map as it now stands.
        // With 4 stored and nothing in between it appends deletes for 1 and 3; with the stores in
        // between, for 9 too.
        ASSERT_TRUE(s->commit_removal(ids, std::move(removal), false).has_value());
        std::string expected = log_before;
        for (std::uint64_t id : {1, 3, 9}) {
          if (model.erase(id) != 0) expected += encode_payload_delete(id);
        }
        EXPECT_EQ(read_bytes(dir.path() / "payloads.log"), expected);
      }
      ASSERT_EQ(s->count(), model.size());
      // The range reaches past 500 and 600, so the id that was never stored and the one added in
      // between are both checked.
      for (std::uint64_t id = 0; id <= 700; ++id) {
        auto got = s->retrieve(id);
        ASSERT_TRUE(got.has_value());
        const auto it = model.find(id);
        ASSERT_EQ(got->has_value(), it != model.end()) << "id " << id;
        if (it != model.end()) EXPECT_EQ(**got, parse(it->second)) << "id " << id;
        EXPECT_EQ(s->holds(id), it != model.end()) << "id " << id;
      }
      s.reset();
      auto again = open_store(dir.path());
      EXPECT_EQ(again->count(), model.size());
    }
  }
}

TEST(PayloadStorageTest, AutoSnapshotAfterTenMebibytes) {
  tavlo::testing::TempDir dir;
  auto s = open_store(dir.path());
  const std::string big(1 << 20, 'p');
  std::vector<std::pair<std::uint64_t, JsonValue>> items;
  // A record takes 1048576 + 2 quotes + 17 = 1048595 bytes. Nine make 9437355, below the 10485760
  // of ten mebibytes; the tenth brings 10485950, just above it, so the snapshot must appear with
  // that store.
  for (std::uint64_t id = 0; id < 9; ++id) items.emplace_back(id, JsonValue(big));
  ASSERT_TRUE(s->store_batch(items).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "payloads.snapshot"));
  ASSERT_TRUE(s->store(100, JsonValue(big)).has_value());
  ASSERT_TRUE(fs::exists(dir.path() / "payloads.snapshot"));
  auto snap = decode_payload_snapshot(read_bytes(dir.path() / "payloads.snapshot"));
  ASSERT_TRUE(snap.has_value());
  // The snapshot covers the record that triggered it: its position is the log's end and its map
  // has all 10 ids.
  EXPECT_EQ(snap->second, s->log_length());
  EXPECT_EQ(snap->first.size(), 10u);
  // Too small to cause another snapshot, so after the reopen the position is unchanged and id 101
  // must come from the log's tail.
  ASSERT_TRUE(s->store(101, parse("1")).has_value());
  s.reset();
  auto again = open_store(dir.path());
  EXPECT_EQ(again->last_snapshot_position(), snap->second);
  EXPECT_EQ(again->retrieve(101)->value(), parse("1"));
  EXPECT_EQ(again->ids().size(), 11u);
}

}  // namespace
}  // namespace helvodb
